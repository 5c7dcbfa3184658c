#ifndef TESTS_COMMON_OPTIONS_H
#define TESTS_COMMON_OPTIONS_H

#include <string>
#include <vector>

namespace testutil {

// Clears every option value and parses args as the command line of program;
// the caller may read a configuration file next and then finalises.
void ParseCommandLine(std::vector<std::string> args, const std::string& program = "vantro");

}  // namespace testutil

#endif
