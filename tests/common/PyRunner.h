#ifndef TESTS_COMMON_PY_RUNNER_H
#define TESTS_COMMON_PY_RUNNER_H

#include <string>
#include <vector>

namespace testutil {

// Output of a reference script: one line per request.
struct PyResult {
  bool ok = false;
  bool skipped = false;  // python3 or a module the script needs is missing
  std::string error;     // why it failed or was skipped
  std::vector<std::string> lines;
};

// Runs `python3 <script>` (a path below tests/ in the source tree) with the
// requests on its standard input, one per line. A first line starting with
// "SKIP" marks the result skipped; with errorLinesFail, any line starting with
// "ERROR" fails it.
PyResult RunPythonScript(const std::string& script, const std::vector<std::string>& requests,
                         bool errorLinesFail = false);

// True under VANTRO_REQUIRE_ORACLES=1, as CI runs the tests: there an
// oracle that cannot run fails the test instead of skipping it.
bool OraclesRequired();

}  // namespace testutil

// For a test whose independent oracle cannot run (python3, its
// cryptography with ML-KEM, the openssl program, node with its packages):
// skips with why (a message, or a << chain), or under
// VANTRO_REQUIRE_ORACLES=1 fails with it. Returns from the calling function
// either way.
#define ORACLE_UNAVAILABLE(why)                                                         \
  do {                                                                                  \
    if (testutil::OraclesRequired())                                                    \
      FAIL() << "oracle missing, and VANTRO_REQUIRE_ORACLES=1 requires it: " << why;    \
    else                                                                                \
      GTEST_SKIP() << why;                                                              \
  } while (0)

// Skips the test (see ORACLE_UNAVAILABLE) when the script could not run for
// want of python3 or one of its modules; fails it on any other error.
#define ASSERT_PY_OK(res)                                   \
  do {                                                      \
    if ((res).skipped) ORACLE_UNAVAILABLE((res).error);     \
    ASSERT_TRUE((res).ok) << (res).error;                   \
  } while (0)

#endif
