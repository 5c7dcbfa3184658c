#ifndef TESTS_CRYPTO_PY_RUNNER_H
#define TESTS_CRYPTO_PY_RUNNER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// Output of a reference script under tests/crypto/py: one line per request.
struct PyResult {
  bool ok = false;
  bool skipped = false;  // python3 or a module the script needs is missing
  std::string error;     // why it failed or was skipped
  std::vector<std::string> lines;
};

// Runs `python3 tests/crypto/py/<script>` with the requests as its standard
// input, one per line.
PyResult RunPython(const std::string& script, const std::vector<std::string>& requests);

std::string ToHex(const uint8_t* buf, size_t len);
std::vector<uint8_t> FromHex(const std::string& hex);

}  // namespace testutil

// Skips the test when the script could not run for want of python3 or one of
// its modules; fails it on any other error.
#define ASSERT_PY_OK(res)                                 \
  do {                                                    \
    if ((res).skipped) GTEST_SKIP() << (res).error;       \
    ASSERT_TRUE((res).ok) << (res).error;                 \
  } while (0)

#endif
