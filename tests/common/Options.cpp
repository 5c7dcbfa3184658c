/*
 * Builds a C-style argv from a list of words and parses it into the global options after clearing
 * earlier values.
 */
#include "common/Options.h"

#include "base/Config.h"

namespace testutil {

void ParseCommandLine(std::vector<std::string> args, const std::string& program) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not grow or move until parsing is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  i2p::config::ClearValues();
  i2p::config::ParseCmdline(static_cast<int>(args.size()), argv.data());
}

}  // namespace testutil
