#ifndef TESTS_TOOLS_RECORD_WRITER_H
#define TESTS_TOOLS_RECORD_WRITER_H

// Router records for tests, written by the own-record code with chosen
// fields: publication time, version, caps, network id, addresses and
// introducers, optionally with a spoiled signature. Used by the ritool
// program and linked into tests that need many records.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/PrivateKeys.h"
#include "data/RouterInfo.h"
#include "data/Tag.h"

namespace ritool {

using Bytes = std::vector<uint8_t>;

struct AddressSpec {
  bool ssu2 = false;  // NTCP2 otherwise
  std::string host;   // empty: an address without host, not published
  int port = 0;
  bool v6 = false;  // family of an address without host
  // Address caps letters ('4', '6', 'B' peer testing, 'C' introducer) in
  // place of those the writer gives; empty keeps them.
  std::string caps;
  std::vector<i2p::data::RouterInfo::Introducer> introducers;  // SSU2 only
};

struct RecordSpec {
  std::optional<uint64_t> published;  // ms since the epoch; now when absent
  std::string version = "0.9.66";
  std::string caps = "LR";  // empty: no caps property
  std::string netId = "2";  // empty: no netId property
  std::vector<AddressSpec> addresses;
  std::vector<std::pair<std::string, std::string>> properties;  // more properties
  bool spoilSignature = false;
};

// Ed25519 signing and X25519 encryption keys, as routers use.
i2p::data::PrivateKeys NewRouterKeys();
// Reads keys from path; when the file is missing, makes new ones and saves
// them there. False when the file exists but holds no keys.
bool LoadOrCreateKeys(const std::string& path, i2p::data::PrivateKeys& keys);

// Everything after the identity and before the signature; empty when an
// address cannot be written.
Bytes WriteBody(const RecordSpec& spec);
// The signed record; empty when the record would not fit.
Bytes WriteRecord(const i2p::data::PrivateKeys& keys, const RecordSpec& spec);

// Where the network database keeps the record of ident below dataDir.
std::string NetDbPath(const std::string& dataDir, const i2p::data::IdentHash& ident);
// Creates missing parent folders.
bool SaveFile(const std::string& path, const Bytes& bytes);
bool ReadFile(const std::string& path, Bytes& bytes);

// One "name: value" line per field of a record, signature check included.
std::string DumpRecord(const Bytes& bytes);

// "host:port", "[v6host]:port"; false when it does not parse.
bool ParseHostPort(const std::string& text, std::string& host, int& port);
// "hash:tag:expiry" with the hash in I2P base64.
bool ParseIntroducer(const std::string& text, i2p::data::RouterInfo::Introducer& introducer);

}  // namespace ritool

#endif
