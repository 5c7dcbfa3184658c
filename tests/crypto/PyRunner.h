#ifndef TESTS_CRYPTO_PY_RUNNER_H
#define TESTS_CRYPTO_PY_RUNNER_H

#include <string>
#include <vector>

#include "common/Hex.h"
#include "common/PyRunner.h"

namespace testutil {

// Runs a reference script under tests/crypto/py.
inline PyResult RunPython(const std::string& script, const std::vector<std::string>& requests) {
  return RunPythonScript("crypto/py/" + script, requests);
}

}  // namespace testutil

#endif
