#include "common/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testutil {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what is available; closes and forgets the descriptor at end of file.
void Drain(int& fd, std::string& into) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf));
  if (n > 0) {
    into.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close(fd);
    fd = -1;
  }
}

void PollOnce(int& outFd, int& errFd, ProcessResult& r, int timeoutMs) {
  pollfd fds[2];
  int n = 0;
  if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
  if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
  if (n == 0) {
    usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    return;
  }
  if (poll(fds, n, timeoutMs) <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (fds[i].fd == outFd) Drain(outFd, r.out);
    else Drain(errFd, r.err);
  }
}

void Record(int wstatus, ProcessResult& r) {
  if (WIFEXITED(wstatus)) {
    r.exited = true;
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.signal = WTERMSIG(wstatus);
  }
}

// Waits for the child until `until`, reading its output meanwhile.
bool WaitUntil(pid_t pid, int& outFd, int& errFd, ProcessResult& r, Clock::time_point until) {
  for (;;) {
    int wstatus = 0;
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) {
      Record(wstatus, r);
      // The child is gone; collect what it left in the pipes (bounded, in
      // case something it started still holds them open).
      const auto drainUntil = Clock::now() + std::chrono::seconds(2);
      while ((outFd >= 0 || errFd >= 0) && Clock::now() < drainUntil)
        PollOnce(outFd, errFd, r, 100);
      return true;
    }
    if (Clock::now() >= until) return false;
    PollOnce(outFd, errFd, r, 20);
  }
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  ProcessResult r;
  if (args.empty()) return r;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return r;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  int outFd = outPipe[0], errFd = errPipe[0];
  if (pid < 0) {
    close(outFd);
    close(errFd);
    return r;
  }
  r.started = true;
  if (!WaitUntil(pid, outFd, errFd, r, Clock::now() + deadline)) {
    r.stoppedByUs = true;
    kill(pid, SIGTERM);
    if (!WaitUntil(pid, outFd, errFd, r, Clock::now() + std::chrono::seconds(2))) {
      kill(pid, SIGKILL);
      int wstatus = 0;
      if (waitpid(pid, &wstatus, 0) == pid) Record(wstatus, r);
    }
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  return r;
}

}  // namespace testutil
