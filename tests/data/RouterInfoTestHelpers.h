#ifndef TESTS_DATA_ROUTER_INFO_TEST_HELPERS_H
#define TESTS_DATA_ROUTER_INFO_TEST_HELPERS_H

// Builders of router records byte by byte (so that tests can make records the
// writer never would), the independent Python reader, and a comparison of a
// parsed record with what that reader saw.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "data/PrivateKeys.h"
#include "data/RouterInfo.h"

namespace ritest {

using Bytes = std::vector<uint8_t>;
using Items = std::vector<std::pair<std::string, std::string>>;
using Tree = boost::property_tree::ptree;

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

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);

// The option items of every address block of a record, in written order,
// and the cost bytes; read without the code under test.
struct WrittenAddress {
  uint8_t cost = 0;
  std::string style;
  Items options;
  Bytes rawOptions;  // used in place of options when not empty
};
bool WalkRecord(const Bytes& record, size_t identityLen, std::vector<WrittenAddress>& addresses,
                Items& properties);

// Path of python3 from PATH; empty when there is none.
std::string FindPython();

// Runs tests/data/py/routerinfo.py over the files, one JSON object each.
struct PyReading {
  bool ok = false;
  bool skipped = false;
  std::string error;
  std::vector<Tree> records;
};
PyReading ReadWithPython(const std::vector<std::string>& files,
                         const std::vector<std::string>& extraArgs = {});

// Compares fields, bits, slots and addresses with the Python reading; returns
// the differences, empty when they agree.
std::vector<std::string> CompareWithPy(const i2p::data::RouterInfo& ri, const Tree& py);

// Reads the properties as well: a record parsed with Update keeps them.
class PropertyRecorder : public i2p::data::RouterInfo {
 public:
  void SetProperty(std::string_view key, std::string_view value) override {
    properties[std::string(key)] = std::string(value);
  }
  void ClearProperties() override { properties.clear(); }
  std::map<std::string, std::string> properties;
};

}  // namespace ritest

#endif
