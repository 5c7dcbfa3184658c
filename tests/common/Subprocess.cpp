/*
 * Runs child programs under a deadline while a thread gathers their output. Start forks the child
 * and hands the read ends of two pipes to ReadLoop; Running, Signal and Wait go through Reap,
 * which collects the exit status once and sets a time limit for the reader. The calling thread and
 * the reader share m_Result under m_Mutex and the limit through the atomic m_ReadUntilNs.
 */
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

// Steady time as a plain integer, so that a point in time fits the atomic m_ReadUntilNs.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Reads what is available; closes and forgets the descriptor at end of file.
void Drain(int& fd, std::string& into, std::mutex& m) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf));
  if (n > 0) {
    // Locked after the read, so Result does not have to wait for the pipe.
    std::lock_guard<std::mutex> l(m);
    into.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close(fd);
    fd = -1;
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

}  // namespace

// The reader uses this object's members and must be joined before they go; destroying a joinable
// std::thread would end the program.
ChildProcess::~ChildProcess() {
  if (m_Pid > 0 && !m_Reaped) {
    kill(m_Pid, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  StopReader();
}

bool ChildProcess::Start(const std::vector<std::string>& args, const std::string& cwd) {
  if (args.empty() || m_Pid > 0) return false;
  // Built before the fork: other threads may be running, so the child should make only
  // async-signal-safe calls, which rules out allocating.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of other programs started meanwhile; the copies dup2 makes
  // in the child lose the flag and survive its exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent's write ends must be closed, or the reader would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return false;
  }
  m_Pid = pid;
  // Needs no lock, as the reader thread does not exist yet.
  m_Result.started = true;
  int outFd = outPipe[0], errFd = errPipe[0];
  m_Reader = std::make_unique<std::thread>([this, outFd, errFd] { ReadLoop(outFd, errFd); });
  return true;
}

void ChildProcess::ReadLoop(int outFd, int errFd) {
  while (outFd >= 0 || errFd >= 0) {
    // Once the child is gone, whatever it started may still hold the pipes:
    // read what is left for a bounded time only.
    int64_t until = m_ReadUntilNs.load();
    if (until != 0 && NowNs() > until) break;
    pollfd fds[2];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    // The 50 ms timeout brings the loop back to check m_ReadUntilNs even when the pipes are
    // silent.
    if (poll(fds, n, 50) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == outFd)
        Drain(outFd, m_Result.out, m_Mutex);
      else
        Drain(errFd, m_Result.err, m_Mutex);
    }
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
}

void ChildProcess::StopReader() {
  if (!m_Reader) return;
  // A limit already set by Reap stays, so output still in the pipes gets its time; without one the
  // reader is told to stop now.
  if (m_ReadUntilNs.load() == 0) m_ReadUntilNs = NowNs();
  m_Reader->join();
  m_Reader.reset();
}

// Never blocks: with WNOHANG, waitpid returns 0 while the child runs. m_Pid and m_Reaped have no
// lock, so the calls that lead here belong on one thread.
bool ChildProcess::Reap() {
  if (m_Reaped) return true;
  if (m_Pid <= 0) return false;
  int wstatus = 0;
  pid_t done = waitpid(m_Pid, &wstatus, WNOHANG);
  if (done != m_Pid) return false;
  {
    std::lock_guard<std::mutex> l(m_Mutex);
    Record(wstatus, m_Result);
  }
  m_Reaped = true;
  m_ReadUntilNs = NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::seconds(2))
                                .count();
  return true;
}

bool ChildProcess::Running() { return m_Pid > 0 && !Reap(); }

bool ChildProcess::Signal(int sig) {
  // Reaping frees the pid for reuse by the kernel, so a reaped child must not be signalled.
  if (m_Pid <= 0 || Reap()) return false;
  return kill(m_Pid, sig) == 0;
}

bool ChildProcess::Wait(std::chrono::milliseconds deadline) {
  if (m_Pid <= 0) return false;
  const auto until = Clock::now() + deadline;
  while (!Reap()) {
    if (Clock::now() >= until) return false;
    usleep(5000);
  }
  // Joining can outlast the deadline: if a grandchild holds a pipe open, the reader goes on for
  // about 2 s after the child was reaped.
  StopReader();
  return true;
}

ProcessResult ChildProcess::Result() {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Result;
}

ProcessResult RunProcess(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  ChildProcess child;
  if (!child.Start(args)) return ProcessResult();
  bool stopped = false;
  if (!child.Wait(deadline)) {
    stopped = true;
    child.Signal(SIGTERM);
    if (!child.Wait(std::chrono::seconds(2))) {
      child.Signal(SIGKILL);
      child.Wait(std::chrono::seconds(10));
    }
  }
  ProcessResult r = child.Result();
  // Set even if the child then ended in good order: one that exits with 0 on SIGTERM has exited
  // true, status 0 and stoppedByUs true.
  r.stoppedByUs = stopped;
  return r;
}

}  // namespace testutil
