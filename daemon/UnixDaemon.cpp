#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "base/Config.h"
#include "base/FS.h"
#include "base/Log.h"
#include "base/StopRequest.h"
#include "base/Thread.h"
#include "client/ClientContext.h"
#include "daemon/Daemon.h"
#include "daemon/UnixDaemonControl.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"

namespace i2p {
namespace util {

namespace {

// The handler only records the signal and wakes the main loop through a pipe;
// everything a signal sets off runs on the main thread.
// Counts, not flags: two SIGINTs before the loop looks must act twice.
std::atomic<uint32_t> g_PendingSignals[32];
int g_SignalPipe[2] = {-1, -1};

const int kHandledSignals[] = {SIGHUP, SIGUSR1, SIGABRT, SIGTERM, SIGINT, SIGPIPE, SIGTSTP, SIGCONT};

// While the services start, the main thread does not look at signals; a
// stop is then asked for directly. SIGINT stops at once as well: no transit
// tunnel can be under way before the start is done.
std::atomic<bool> g_Starting{false};

void SignalHandler(int sig) {
  int saved = errno;
  if (g_Starting && (sig == SIGINT || sig == SIGTERM || sig == SIGABRT)) RequestStop();
  if (sig > 0 && sig < 32) g_PendingSignals[sig].fetch_add(1);
  if (g_SignalPipe[1] >= 0) {
    char c = 0;
    ssize_t r = write(g_SignalPipe[1], &c, 1);
    (void)r;
  }
  errno = saved;
}

// Without the wake-up pipe the handlers are still installed: the main loop
// then sees a signal at its next tick instead of at once.
void InstallSignalHandlers() {
  if (g_SignalPipe[0] < 0) {
    if (pipe(g_SignalPipe) == 0) {
      for (int fd : g_SignalPipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    } else {
      LogPrint(eLogWarning, "Daemon: Can't create signal pipe: ", strerror(errno));
      g_SignalPipe[0] = g_SignalPipe[1] = -1;
    }
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kHandledSignals) sigaction(sig, &sa, nullptr);
}

// Waits for a signal or the end of the time slice; drains the wake-up pipe.
void WaitForSignal(int timeoutMs) {
  if (g_SignalPipe[0] < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return;
  }
  struct pollfd pfd = {g_SignalPipe[0], POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) > 0) {
    char buf[64];
    while (read(g_SignalPipe[0], buf, sizeof buf) > 0) {
    }
  }
}

void SetOpenFilesLimit() {
  uint16_t nfiles = 0;
  i2p::config::GetOption("limits.openfiles", nfiles);
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (nfiles == 0) {
    LogPrint(eLogInfo, "Daemon: Using system limit in ", limit.rlim_cur, " max open files");
  } else if (nfiles <= limit.rlim_max) {
    limit.rlim_cur = nfiles;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
      LogPrint(eLogInfo, "Daemon: Set max number of open files to ", nfiles, " (system limit is ",
               limit.rlim_max, ")");
    else
      LogPrint(eLogError, "Daemon: Can't set max number of open files: ", strerror(errno));
  } else
    LogPrint(eLogError, "Daemon: limits.openfiles exceeds system limit: ", limit.rlim_max);
}

void SetCoreSizeLimit() {
  uint32_t cfsize = 0;
  i2p::config::GetOption("limits.coresize", cfsize);
  if (cfsize == 0) return;
  rlim_t bytes = static_cast<rlim_t>(cfsize) * 1024;  // in rlim_t: no 32-bit overflow
  struct rlimit limit;
  getrlimit(RLIMIT_CORE, &limit);
  if (bytes <= limit.rlim_max) {
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_CORE, &limit) != 0)
      LogPrint(eLogError, "Daemon: Can't set max size of coredump: ", strerror(errno));
    else
      LogPrint(eLogInfo, "Daemon: Set max size of core files to ", cfsize, "Kb");
  } else
    LogPrint(eLogError, "Daemon: limits.coresize exceeds system limit: ", limit.rlim_max);
}

}  // namespace

bool GracefulShutdownTick(std::atomic<int>& interval, const std::function<int()>& countTransit) {
  int left = interval.load();
  while (left > 0 && !interval.compare_exchange_weak(left, left - 1)) {
  }
  if (left <= 0) return false;  // no graceful shutdown under way
  return left - 1 == 0 || countTransit() == 0;
}

bool DaemonUnix::start() {
  if (isDaemon) {
    pid_t pid = fork();
    if (pid > 0) {
      // The parent's part ends here; the child goes on as the router.
      _exit(0);
    }
    if (pid < 0) {
      LogPrint(eLogError, "Daemon: Could not fork: ", strerror(errno));
      std::cerr << "norvad: Could not fork: " << strerror(errno) << std::endl;
      return false;
    }
    umask(S_IWGRP | S_IRWXO);  // 0027
    if (setsid() < 0) {
      LogPrint(eLogError, "Daemon: Could not create process group.");
      std::cerr << "norvad: Could not create process group." << std::endl;
      return false;
    }
    std::string d = i2p::fs::GetDataDir();
    if (chdir(d.c_str()) != 0) {
      LogPrint(eLogError, "Daemon: Could not chdir: ", strerror(errno));
      std::cerr << "norvad: Could not chdir: " << strerror(errno) << std::endl;
      return false;
    }
    if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) ||
        !freopen("/dev/null", "w", stderr)) {
      // Nowhere left to report to; the router goes on with what it has.
    }
  }

  SetOpenFilesLimit();
  SetCoreSizeLimit();

  i2p::config::GetOption("pidfile", pidfile);
  if (pidfile.empty()) pidfile = i2p::fs::DataDirPath("norvad.pid");
  pidFH = open(pidfile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (pidFH < 0) {
    LogPrint(eLogError, "Daemon: Could not create pid file ", pidfile, ": ", strerror(errno));
    std::cerr << "norvad: Could not create pid file " << pidfile << ": " << strerror(errno) << std::endl;
    return false;
  }
  if (lockf(pidFH, F_TLOCK, 0) != 0) {
    LogPrint(eLogError, "Daemon: Could not lock pid file ", pidfile, ": ", strerror(errno));
    std::cerr << "norvad: Could not lock pid file " << pidfile << ": " << strerror(errno) << std::endl;
    close(pidFH);
    pidFH = -1;
    pidfile.clear();  // the file belongs to the router that holds the lock
    return false;
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(pidFH, 0) != 0 || write(pidFH, pid.c_str(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    LogPrint(eLogCritical, "Daemon: Could not write pidfile ", pidfile, ": ", strerror(errno));
    std::cerr << "norvad: Could not write pidfile " << pidfile << ": " << strerror(errno) << std::endl;
    return false;
  }
  gracefulShutdownInterval = 0;

  ClearStopRequest();
  g_Starting = true;
  InstallSignalHandlers();
  // Before the console and the control interface start: their first request
  // may already be a stop.
  SetDaemonControl(MakeDaemonControl(*this));
  bool started = Daemon_Singleton::start();
  g_Starting = false;
  return started;
}

bool DaemonUnix::stop() {
  if (!pidfile.empty()) i2p::fs::Remove(pidfile);
  bool stopped = Daemon_Singleton::stop();
  SetDaemonControl(nullptr);  // the console and the control interface have stopped
  return stopped;
}

void DaemonUnix::HandleSignal(int sig) {
  switch (sig) {
    case SIGHUP:
      LogPrint(eLogInfo, "Daemon: Got SIGHUP, reopening tunnel configuration...");
      i2p::client::context.ReloadConfig();
      break;
    case SIGUSR1:
      LogPrint(eLogInfo, "Daemon: Got SIGUSR1, reopening logs...");
      i2p::log::Logger().Reopen();
      break;
    case SIGINT:
      if (i2p::context.AcceptsTunnels() && !gracefulShutdownInterval) {
        i2p::context.SetAcceptsTunnels(false);
        gracefulShutdownInterval = 10 * 60;
        LogPrint(eLogInfo, "Graceful shutdown after ", gracefulShutdownInterval, " seconds");
      } else
        running = false;
      break;
    case SIGABRT:
    case SIGTERM:
      running = false;
      break;
    case SIGPIPE:
      LogPrint(eLogInfo, "SIGPIPE received");
      break;
    case SIGTSTP:
      i2p::transport::transports.SetOnline(false);
      break;
    case SIGCONT:
      i2p::transport::transports.SetOnline(true);  // and a peer test for both families
      break;
    default:
      break;
  }
}

void DaemonUnix::run() {
  SetThreadName("norvad-daemon");
  auto countTransit = [] { return i2p::tunnel::tunnels.CountTransitTunnels(); };
  auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // A stop asked for during the start is not a signal to handle again.
  if (IsStopRequested()) running = false;
  while (running) {
    auto now = std::chrono::steady_clock::now();
    if (now < nextTick) {
      WaitForSignal(static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count()) + 1);
    }
    for (int sig : kHandledSignals)
      for (uint32_t n = g_PendingSignals[sig].exchange(0); n > 0; n--) HandleSignal(sig);
    if (!running) break;
    if (std::chrono::steady_clock::now() < nextTick) continue;
    nextTick += std::chrono::seconds(1);
    if (GracefulShutdownTick(gracefulShutdownInterval, countTransit)) {
      LogPrint(eLogInfo, "Graceful shutdown");
      return;
    }
  }
}

}  // namespace util
}  // namespace i2p
