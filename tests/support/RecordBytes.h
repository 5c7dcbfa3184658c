#ifndef TESTS_SUPPORT_RECORD_BYTES_H
#define TESTS_SUPPORT_RECORD_BYTES_H

// Builders of router records byte by byte (so that tests can make records the
// writer never would), with two sets of router keys made once per process and
// the options of ordinary addresses. Free of GoogleTest: benchmarks use them
// too.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "data/PrivateKeys.h"

namespace ritest {

using Bytes = std::vector<uint8_t>;
using Items = std::vector<std::pair<std::string, std::string>>;

struct AddressSpec {
  uint8_t cost = 5;
  uint64_t date = 0;
  std::string style;
  Items options;
  Bytes rawOptions;  // used in place of options when not empty
};

struct RecordSpec {
  uint64_t published = 0;  // 0: now
  std::vector<AddressSpec> addresses;
  uint8_t peers = 0;
  Items properties;
  Bytes rawProperties;  // used in place of properties when not empty
};

// "key=value;" items with their length bytes.
Bytes EncodeItems(const Items& items);
// Everything after the identity, before the signature.
Bytes EncodeBody(const RecordSpec& spec);
// Identity, body and the keys' signature over both.
Bytes SignRecord(const i2p::data::PrivateKeys& keys, const Bytes& body);
Bytes MakeRecord(const RecordSpec& spec);  // signed with TestKeys()

// Ed25519 router keys with an X25519 crypto key, made once per process.
const i2p::data::PrivateKeys& TestKeys();
const i2p::data::PrivateKeys& OtherKeys();

// Options of ordinary addresses and properties of an ordinary record.
std::string B64(const Bytes& bytes);
std::string StaticKey(uint8_t seed);  // base64 of a valid 32-byte X25519 key
Items NTCP2Published(const std::string& host, int port, uint8_t seed = 1);
Items SSU2Published(const std::string& host, int port, uint8_t seed = 2);
Items DefaultProperties(const std::string& caps = "XR", const std::string& version = "0.9.64",
                        const std::string& netId = "2");

}  // namespace ritest

#endif
