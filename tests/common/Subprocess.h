#ifndef TESTS_COMMON_SUBPROCESS_H
#define TESTS_COMMON_SUBPROCESS_H

#include <chrono>
#include <string>
#include <vector>

namespace testutil {

struct ProcessResult {
  bool started = false;     // fork and exec succeeded
  bool exited = false;      // ended by itself with an exit status
  int status = -1;          // exit status when exited
  int signal = 0;           // signal that ended it, when it did not exit
  bool stoppedByUs = false; // still running at the deadline, so we sent SIGTERM
  std::string out;          // everything written to standard output
  std::string err;          // everything written to standard error
};

// Runs `args` (args[0] is the program path) with standard input from
// /dev/null and both output streams captured. A process still running at the
// deadline gets SIGTERM, then SIGKILL if it does not end within two seconds;
// only the child started here is ever signalled.
ProcessResult RunProcess(const std::vector<std::string>& args,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace testutil

#endif
