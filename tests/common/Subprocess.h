#ifndef TESTS_COMMON_SUBPROCESS_H
#define TESTS_COMMON_SUBPROCESS_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// A child process that runs while the test goes on: its pid is known, it can
// be signalled and waited for with a deadline, and its output is collected
// meanwhile by a reader thread (so a chatty child never blocks on a full pipe).
// Standard input is /dev/null. Only this child is ever signalled; one still
// running when the object goes away gets SIGKILL and is reaped.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // args[0] is the program path; cwd, when not empty, is the child's working
  // folder. False when the pipes or the fork failed.
  bool Start(const std::vector<std::string>& args, const std::string& cwd = "");
  pid_t Pid() const { return m_Pid; }
  // True until the child has ended (reaps it when it has).
  bool Running();
  // Sends sig to the child; false once it has been reaped.
  bool Signal(int sig);
  // Waits up to deadline for the child to end; true when it has. Its output
  // is then complete in Result().
  bool Wait(std::chrono::milliseconds deadline);
  // Exit status and output; out and err grow while the child runs.
  ProcessResult Result();

 private:
  bool Reap();  // true once the child has ended and been reaped
  void ReadLoop(int outFd, int errFd);
  void StopReader();

  pid_t m_Pid = -1;
  bool m_Reaped = false;
  std::mutex m_Mutex;  // guards m_Result
  ProcessResult m_Result;
  std::atomic<int64_t> m_ReadUntilNs{0};  // 0 while the child runs
  std::unique_ptr<std::thread> m_Reader;
};

// Runs `args` (args[0] is the program path) with standard input from
// /dev/null and both output streams captured. A process still running at the
// deadline gets SIGTERM, then SIGKILL if it does not end within two seconds;
// only the child started here is ever signalled. The deadline is generous:
// under sanitizers on a busy machine a Python oracle alone can take seconds.
ProcessResult RunProcess(const std::vector<std::string>& args,
                         std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace testutil

#endif
