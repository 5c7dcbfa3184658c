/*
 * Starts, awaits and stops child processes with posix_spawn and waitpid. One helper spawns both
 * kinds; they differ in environment, standard input and who reaps them. A pid from StartProcess is
 * the caller's to end through StopProcess, because an ended child stays a zombie until it is
 * waited for.
 */
#include "launcher/Children.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quillgate {

namespace {

constexpr std::chrono::milliseconds STOP_POLL{20};

// The array borrows the strings' own buffers, so program and args must stay alive and unchanged
// until the spawn returns. The closing null is how the child finds the end.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

bool Spawn(const std::string& program, const std::vector<std::string>& args, char* const* envp,
           bool nullInput, pid_t& pid, std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (nullInput) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto argv = Argv(program, args);
  int r = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so r is used here and not errno.
  if (r != 0) {
    error = "fork/exec " + program + ": " + std::strerror(r);
    return false;
  }
  return true;
}

// Returns 0 while the child runs, its pid once this call has reaped it, and -1 when there is no
// such child to wait for.
pid_t WaitNoHang(pid_t pid) {
  int status;
  pid_t r;
  do r = waitpid(pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

bool StartProcess(const std::string& program, const std::vector<std::string>& args, pid_t& pid,
                  std::string& error) {
  return Spawn(program, args, environ, true, pid, error);
}

bool RunProcess(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, std::string& error) {
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  if (!Spawn(program, args, envp.data(), false, pid, error)) return false;
  int status = 0;
  pid_t r;
  do r = waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    error = std::string("wait: ") + std::strerror(errno);
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status))
    error = "exit status " + std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    error = std::string("signal: ") + strsignal(WTERMSIG(status));
  else
    error = "wait status " + std::to_string(status);
  return false;
}

std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  // The "=" is part of the match: setting HOME drops "HOME=/x" but keeps "HOMEPAGE=y".
  const std::string prefix = name + "=";
  for (char** e = environ; e && *e; e++)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  env.push_back(prefix + value);
  return env;
}

void StopProcess(pid_t pid, std::chrono::milliseconds grace) {
  // The pid cannot be reused before it is reaped, so a 0 here means the signal below still reaches
  // our own child.
  if (pid <= 0 || WaitNoHang(pid) != 0) return;  // ended and reaped (or not ours)
  kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    if (WaitNoHang(pid) != 0) return;
    std::this_thread::sleep_for(STOP_POLL);
  }
  // SIGKILL cannot be caught or ignored, so the wait that follows needs no time limit.
  kill(pid, SIGKILL);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace quillgate
