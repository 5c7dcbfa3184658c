#ifndef LAUNCHER_CHILDREN_H
#define LAUNCHER_CHILDREN_H

// The launcher's two child processes: the router, started and left running
// until the launcher stops it, and the browser, run to its end. Both share
// the launcher's standard output and error.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillgate {

// How long a router has to stop after SIGTERM before it gets SIGKILL.
constexpr std::chrono::seconds ROUTER_STOP_GRACE{10};

// Starts program (also its argv[0]) with args and the launcher's
// environment, standard input from the null device; does not wait.
bool StartProcess(const std::string& program, const std::vector<std::string>& args, pid_t& pid,
                  std::string& error);

// Runs program with args and the environment env ("NAME=value" entries)
// until it ends; false with the reason when it cannot be started, ends with
// a failure status ("exit status N") or by a signal ("signal: NAME").
bool RunProcess(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, std::string& error);

// The launcher's environment with name=value in place of any entry of that
// name, at the end.
std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value);

// SIGTERM, then up to grace for the process to end, then SIGKILL; the
// process is reaped either way. Nothing is sent to one that has ended.
void StopProcess(pid_t pid, std::chrono::milliseconds grace);

}  // namespace quillgate

#endif
