#ifndef TESTS_DATA_ROUTER_INFO_TEST_HELPERS_H
#define TESTS_DATA_ROUTER_INFO_TEST_HELPERS_H

// The byte-by-byte record builders (support/RecordBytes.h), the independent
// Python reader, and a comparison of a parsed record with what that reader
// saw.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "data/PrivateKeys.h"
#include "data/RouterInfo.h"
#include "support/RecordBytes.h"

namespace ritest {

using Tree = boost::property_tree::ptree;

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
