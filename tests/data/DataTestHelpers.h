#ifndef TESTS_DATA_DATA_TEST_HELPERS_H
#define TESTS_DATA_DATA_TEST_HELPERS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace datatest {

// Output of a reference script under tests/data/py: one line per request.
struct PyResult {
  bool ok = false;
  bool skipped = false;  // python3 or a module the script needs is missing
  std::string error;
  std::vector<std::string> lines;
};

// Runs `python3 tests/data/py/<script>` with the requests on its standard
// input, one per line.
PyResult RunPython(const std::string& script, const std::vector<std::string>& requests);

// "k=v k=v ..." into a map.
std::map<std::string, std::string> ParseFacts(const std::string& line);

std::string ToHex(const uint8_t* buf, size_t len);
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }
std::vector<uint8_t> FromHex(const std::string& hex);

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& data);

// Full path of a program found on PATH, or empty.
std::string FindProgram(const std::string& name);

}  // namespace datatest

#define ASSERT_PY_OK(res)                           \
  do {                                              \
    if ((res).skipped) GTEST_SKIP() << (res).error; \
    ASSERT_TRUE((res).ok) << (res).error;           \
  } while (0)

#endif
