#ifndef TESTS_GARLIC_RATCHET_MODEL_H
#define TESTS_GARLIC_RATCHET_MODEL_H

// Runs the independent Python model of ratchet garlic messages
// (tests/garlic/py/ratchet_model.py) and reads its JSON answers.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/Hex.h"
#include "common/PyRunner.h"

namespace ratchettest {

using Tree = boost::property_tree::ptree;
using Bytes = std::vector<uint8_t>;

struct ModelResult {
  bool ok = false;
  bool skipped = false;  // python3 or a module the model needs is missing
  std::string error;
  std::vector<Tree> trees;  // one answer per request, in order
};

// Each request is the model's command line (command and options); all run in
// one python3 process, in order, so state files written by one are read by
// the next.
ModelResult RunModel(const std::vector<std::vector<std::string>>& requests);
// Runs tests/garlic/py/<script> with args and reads one JSON object.
ModelResult RunScript(const std::string& script, const std::vector<std::string>& args);

inline std::string Hex(const uint8_t* p, size_t n) { return testutil::ToHex(p, n); }
inline std::string Hex(const Bytes& b) { return testutil::ToHex(b); }
inline Bytes Unhex(const std::string& s) { return testutil::FromHex(s); }

// The model's error text of an answer, empty when it succeeded.
std::string ModelError(const Tree& t);
// True when the answer says the model's cryptography lacks the ML-KEM set.
bool LacksMLKEM(const Tree& t);

}  // namespace ratchettest

// Skips the test when the model could not run for want of python3 or one of
// its modules; fails it on any other error.
#define ASSERT_MODEL_OK(res)                          \
  do {                                                \
    if ((res).skipped) ORACLE_UNAVAILABLE((res).error); \
    ASSERT_TRUE((res).ok) << (res).error;             \
  } while (0)

#endif
