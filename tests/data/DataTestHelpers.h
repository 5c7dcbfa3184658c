#ifndef TESTS_DATA_DATA_TEST_HELPERS_H
#define TESTS_DATA_DATA_TEST_HELPERS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/Hex.h"
#include "common/PyRunner.h"

namespace datatest {

using testutil::PyResult;

// Runs a reference script under tests/data/py; a line starting with "ERROR"
// fails the result.
PyResult RunPython(const std::string& script, const std::vector<std::string>& requests);

// "k=v k=v ..." into a map.
std::map<std::string, std::string> ParseFacts(const std::string& line);

using testutil::FromHex;
using testutil::ToHex;

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& data);

// Full path of a program found on PATH, or empty.
std::string FindProgram(const std::string& name);

}  // namespace datatest

#endif
