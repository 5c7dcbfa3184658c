// The router's life cycle seen from outside: real vantro processes, each with
// its own data folder, logging to a file that the test reads.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "version.h"
#include "common/Loopback.h"
#include "common/Wait.h"
#include "common/RouterArgs.h"

namespace {

using testutil::BusyPort;

// Gives the shared helper a default deadline of five seconds, which the waits below use unless
// they pass their own.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  return testutil::WaitUntil(pred, deadline);
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so callers can poll for a file that does
// not exist yet. Reading to the end of the stream also suits /proc files, whose reported size is
// of no use.
std::string ReadDaemonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// With the error code overload a failed lookup counts as "not there" instead of throwing.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  // The whole file is read again on each try. A text that ends in a newline matches only once its
  // line has been written completely.
  return WaitUntil([&] { return ReadDaemonFile(path).find(text) != std::string::npos; }, deadline);
}

// The texts of a log file's lines ("level - text" with time and thread cut off).
std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadDaemonFile(path));
  std::string line;
  while (std::getline(in, line)) {
    // Cuts at the first slash only, so slashes in the text itself, as in paths, are kept. A line
    // without a slash is taken whole.
    auto slash = line.find('/');
    lines.push_back(slash == std::string::npos ? line : line.substr(slash + 1));
  }
  return lines;
}

// Compares whole lines, so "info - Graceful shutdown" does not match a line that goes on after
// these words. HasText below finds a text anywhere in the file.
bool HasLine(const std::string& path, const std::string& levelAndText) {
  for (const auto& l : LogLines(path))
    if (l == levelAndText) return true;
  return false;
}

bool HasText(const std::string& path, const std::string& text) {
  return ReadDaemonFile(path).find(text) != std::string::npos;
}

// The command line of a test router: every default below can be replaced by
// an extra argument of the same name ("--name=value").
std::vector<std::string> RouterArgs(const std::string& datadir, const std::string& logfile,
                                    const std::vector<std::string>& extra) {
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"datadir", datadir},      {"nettime.enabled", "false"}, {"http.enabled", "false"},
      {"log", "file"},           {"logfile", logfile},         {"loglevel", "debug"},
  };
  std::vector<std::string> args;
  for (const auto& [name, value] : defaults) {
    bool replaced = false;
    // rfind at position 0 tests for a prefix. The "=" belongs to it, so that an extra
    // "--logfile=x" replaces "logfile" but not "log".
    for (const auto& e : extra) replaced = replaced || e.rfind("--" + name + "=", 0) == 0;
    if (!replaced && !value.empty()) args.push_back("--" + name + "=" + value);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  testutil::AddIsolationArgs(args);
  // The program path goes to the front last, so the steps above deal with options alone.
  args.insert(args.begin(), testutil::VantroBinary());
  return args;
}

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = testutil::MakeTempDir("daemon");
    m_DataDir = m_Dir + "/data";
    m_Log = m_Dir + "/router.log";
    // Where the router puts its pid file when no --pidfile is given.
    m_PidFile = m_DataDir + "/norvad.pid";
  }
  void TearDown() override { testutil::RemoveTree(m_Dir); }

  std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const {
    return RouterArgs(m_DataDir, m_Log, extra);
  }
  // Starts a router and waits until it has started its services and entered
  // its main loop (the loop's thread name is set).
  void StartRouter(testutil::ChildProcess& p, const std::vector<std::string>& extra = {}) {
    // An ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop their own test as well.
    ASSERT_TRUE(p.Start(Args(extra)));
    ASSERT_TRUE(WaitForText(m_Log, "Daemon: Starting Client")) << ReadDaemonFile(m_Log);
#ifdef __linux__
    // The log line above is written before the main loop is entered, so a signal sent right after
    // it could come too early. The kernel shows the thread name in comm, followed by a newline.
    ASSERT_TRUE(WaitUntil([&] {
      return ReadDaemonFile("/proc/" + std::to_string(p.Pid()) + "/comm") == "norvad-daemon\n";
    })) << "main loop not entered";
#endif
  }
  // Tells a normal exit from death by a signal: a crash fails on "exited" and names the signal,
  // instead of showing up as an odd status.
  void ExpectExit(testutil::ChildProcess& p, int status, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    ASSERT_TRUE(p.Wait(deadline)) << "still running\n" << ReadDaemonFile(m_Log);
    auto r = p.Result();
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, status) << r.err;
  }
  // The orderly end: status 0 alone would not show that the stop sequence ran, so its log line is
  // checked too.
  void StopRouter(testutil::ChildProcess& p) {
    ASSERT_TRUE(p.Signal(SIGTERM));
    ExpectExit(p, 0);
    EXPECT_TRUE(HasLine(m_Log, "info - Daemon: Shutting down"));
  }

  std::string m_Dir, m_DataDir, m_Log, m_PidFile;
};

// With both transports off the start fails soon after the options are applied. The tests of
// start-up lines use this to get short runs that end by themselves with status 1.
const std::vector<std::string> kNoTransports = {"--ntcp2.enabled=false", "--ssu2.enabled=false"};

TEST_F(DaemonProcess, NoTransportEndsWithStatusOne) {
  testutil::ChildProcess p;
  ASSERT_TRUE(p.Start(Args(kNoTransports)));
  ExpectExit(p, 1);
  // The failure is reported in the log and by the status, while standard error stays empty.
  EXPECT_EQ(p.Result().err, "");
  EXPECT_TRUE(HasLine(m_Log, "info - Daemon: SSU2 disabled"));
  EXPECT_TRUE(HasLine(m_Log, "info - Daemon: NTCP2 disabled"));
  EXPECT_TRUE(HasLine(m_Log, "critical - Daemon: Failed to start Transports")) << ReadDaemonFile(m_Log);
  EXPECT_FALSE(HasText(m_Log, "Daemon: Transports started"));
  EXPECT_FALSE(HasText(m_Log, "Daemon: Starting Tunnels"));
  // a failed start has no stop sequence, and its pid file stays behind
  EXPECT_FALSE(HasText(m_Log, "Daemon: Shutting down"));
  EXPECT_EQ(ReadDaemonFile(m_PidFile), std::to_string(p.Pid()) + "\n");
}

// The start line is logged at level "none" and so must appear whatever the log level is. The flags
// of a case say which of three sample lines, one per level, must be there as well.
TEST_F(DaemonProcess, StartLineAtEveryLevel) {
  const std::string startLine =
      std::string("none - norvad v") + VANTRO_VERSION + " (" + I2P_VERSION + ") starting...";
  struct Case {
    const char* level;
    bool critical, info, debug;
  };
  const std::vector<Case> cases = {
      {"none", false, false, false},  {"critical", true, false, false},
      {"error", true, false, false},  {"warn", true, false, false},
      {"info", true, true, false},    {"debug", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const std::string log = m_Dir + "/" + c.level + ".log";
    auto args = kNoTransports;
    args.push_back(std::string("--loglevel=") + c.level);
    args.push_back("--logfile=" + log);
    // The runs share one data folder. Each failed start leaves its pid file behind, and the next
    // run has to take it over.
    auto r = testutil::RunProcess(RouterArgs(m_DataDir, log, args), 5s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(HasLine(log, startLine)) << ReadDaemonFile(log);
    EXPECT_EQ(HasLine(log, "critical - Daemon: Failed to start Transports"), c.critical);
    EXPECT_EQ(HasLine(log, "info - Daemon: Starting NetDB"), c.info);
    EXPECT_EQ(HasText(log, "debug - FS: Data directory: " + m_DataDir + "\n"), c.debug);
    if (std::string(c.level) == "none") {
      EXPECT_EQ(LogLines(log).size(), 1u) << ReadDaemonFile(log);
    }
  }
}

// Options that the initialisation hands to the router context and the services,
// seen in the lines it writes (the start fails early, which is quick).
TEST_F(DaemonProcess, StartUpOptionsReachTheirSetters) {
  // "lines" must each match a whole log line, while "absent" holds texts that may not occur
  // anywhere in the log.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  // the limits are inherited from this process
  struct rlimit files {}, core {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  // The case that sets 256 open files needs a hard limit at least that high.
  ASSERT_GE(files.rlim_max, 256u);
  // The expected texts are built from the limits read above. The core size is given in Kb, so a
  // value of 1 needs a hard limit of 1024 bytes or more; below that the error line with the limit
  // is expected. For a floodfill the default of 25000 transit tunnels is doubled to 50000, while
  // 25000 given explicitly is not and leaves no line about a new maximum.
  std::vector<Case> cases = {
      {{"--floodfill"},
       {"info - Daemon: Router configured as floodfill",
        "debug - Tunnel: Max number of transit tunnels set to 50000",
        "info - Daemon: Floodfill bandwidth set to 'extra'"},
       {}},
      {{"--floodfill", "--limits.transittunnels=25000"},
       {"info - Daemon: Router configured as floodfill"},
       {"Max number of transit tunnels set to"}},
      {{"--limits.transittunnels=1"}, {"debug - Tunnel: Max number of transit tunnels set to 2"}, {}},
      {{"--bandwidth=P"}, {"info - Daemon: Bandwidth set to 2048KBps"}, {}},
      {{"--bandwidth=3000gb"}, {"info - Daemon: Unexpected bandwidth 3000gb. Set to 'low'"}, {}},
      {{"--family=myfam"}, {"info - Daemon: Router family set to myfam"}, {}},
      {{"--trust.enabled=true", "--trust.hidden=true"},
       {"info - Daemon: Explicit trust enabled",
        "error - Daemon: No trusted routers of families specified",
        "info - Daemon: Hidden mode enabled"},
       {}},
      {{"--trust.hidden=true"}, {}, {"Hidden mode", "Explicit trust"}},
      {{}, {"info - Daemon: Using system limit in " + std::to_string(files.rlim_cur) + " max open files"}, {}},
      {{"--limits.openfiles=256"},
       {"info - Daemon: Set max number of open files to 256 (system limit is " +
        std::to_string(files.rlim_max) + ")"},
       {"Using system limit"}},
      {{"--limits.coresize=1"},
       {core.rlim_max >= 1024
            ? "info - Daemon: Set max size of core files to 1Kb"
            : "error - Daemon: limits.coresize exceeds system limit: " + std::to_string(core.rlim_max)},
       {}},
  };
  // With a hard limit of 65535 or more this value would not exceed it, so the case is added only
  // where the error can occur.
  if (files.rlim_max < 65535)
    cases.push_back({{"--limits.openfiles=65535"},
                     {"error - Daemon: limits.openfiles exceeds system limit: " +
                      std::to_string(files.rlim_max)},
                     {}});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args.front());
    // Each case logs to its own file; otherwise lines of an earlier case could satisfy a check or
    // break an "absent" one.
    const std::string log = m_Dir + "/case" + std::to_string(++n) + ".log";
    auto args = kNoTransports;
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testutil::RunProcess(RouterArgs(m_DataDir, log, args), 5s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const auto& l : c.lines) EXPECT_TRUE(HasLine(log, l)) << l << "\n" << ReadDaemonFile(log);
    for (const auto& t : c.absent) EXPECT_FALSE(HasText(log, t)) << t;
  }
}

TEST_F(DaemonProcess, PidFileHoldsPidAndGoesOnSigterm) {
  testutil::ChildProcess p;
  ASSERT_NO_FATAL_FAILURE(StartRouter(p));
  EXPECT_EQ(ReadDaemonFile(m_PidFile), std::to_string(p.Pid()) + "\n");
  struct stat st {};
  ASSERT_EQ(stat(m_PidFile.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with set-id and sticky.
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  StopRouter(p);
  EXPECT_FALSE(Exists(m_PidFile));
}

TEST_F(DaemonProcess, StalePidFileIsTakenOver) {
  // left by a router that died: longer than the new content, and unlocked
  const std::string pidfile = m_Dir + "/custom.pid";
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // the router starts.
  std::ofstream(pidfile) << "123456789\n";
  testutil::ChildProcess p;
  ASSERT_NO_FATAL_FAILURE(StartRouter(p, {"--pidfile=" + pidfile}));
  // The whole content is compared: if the old text were overwritten without being cut off, its
  // last digits would still follow the new pid.
  EXPECT_EQ(ReadDaemonFile(pidfile), std::to_string(p.Pid()) + "\n");
  EXPECT_FALSE(Exists(m_PidFile));
  StopRouter(p);
  EXPECT_FALSE(Exists(pidfile));
}

TEST_F(DaemonProcess, PidFileThatCannotBeCreated) {
  // The parent folders do not exist, so creating the file fails with ENOENT, whose text the
  // message must carry.
  const std::string pidfile = m_Dir + "/no/such/folder/norvad.pid";
  auto r = testutil::RunProcess(RouterArgs(m_DataDir, m_Log, {"--pidfile=" + pidfile}), 5s);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "norvad: Could not create pid file " + pidfile + ": " + strerror(ENOENT) + "\n");
  // The router gives up before it starts its first service.
  EXPECT_FALSE(HasText(m_Log, "Daemon: Starting NetDB"));
}

TEST_F(DaemonProcess, SecondInstanceCannotLockThePidFile) {
  testutil::ChildProcess first;
  ASSERT_NO_FATAL_FAILURE(StartRouter(first));
  const std::string content = ReadDaemonFile(m_PidFile);
  ASSERT_EQ(content, std::to_string(first.Pid()) + "\n");
  // Keeps the inode number, to tell later whether the file is still the same one or was replaced
  // by another of the same name.
  struct stat before {};
  ASSERT_EQ(stat(m_PidFile.c_str(), &before), 0);

  // The second router shares the data folder, and so the pid file, but gets its own log to keep
  // the first one's lines apart.
  const std::string secondLog = m_Dir + "/second.log";
  auto r = testutil::RunProcess(RouterArgs(m_DataDir, secondLog, {}), 5s);
  ASSERT_TRUE(r.exited) << "second router did not end";
  EXPECT_EQ(r.status, 1);
  const std::string prefix = "norvad: Could not lock pid file " + m_PidFile + ": ";
  // Only the beginning is fixed, since the system's error text for a held lock is not the same
  // everywhere.
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  // The one extra character is the newline, so something must stand between the prefix and the end
  // of the line.
  EXPECT_GT(r.err.size(), prefix.size() + 1) << "no error text";
  // If the first newline is also the last character, the message is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;

  struct stat after {};
  ASSERT_EQ(stat(m_PidFile.c_str(), &after), 0);
  // Same inode and same content: the losing router neither removed the file nor emptied it before
  // it found the lock taken.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadDaemonFile(m_PidFile), content);
  EXPECT_TRUE(first.Running());
  StopRouter(first);
}

TEST_F(DaemonProcess, SigintWithTransitEndsOnceNoTransitTunnelIsLeft) {
  testutil::ChildProcess p;
  ASSERT_NO_FATAL_FAILURE(StartRouter(p));
  ASSERT_TRUE(p.Signal(SIGINT));
  EXPECT_TRUE(WaitForText(m_Log, "/info - Graceful shutdown after 600 seconds\n"));
  // no transit tunnel exists, so the next tick of the main loop ends it
  ExpectExit(p, 0, 3s);
  auto lines = LogLines(m_Log);
  auto graceful = std::find(lines.begin(), lines.end(), "info - Graceful shutdown");
  auto shutdown = std::find(lines.begin(), lines.end(), "info - Daemon: Shutting down");
  EXPECT_NE(graceful, lines.end());
  EXPECT_NE(shutdown, lines.end());
  // Both iterators point into the same vector, so this compares the positions of the two lines:
  // the graceful shutdown is logged before the stop sequence.
  EXPECT_LT(graceful, shutdown);
  EXPECT_FALSE(Exists(m_PidFile));
}

TEST_F(DaemonProcess, NotransitStaysUpAndTheFirstSigintStops) {
  testutil::ChildProcess p;
  ASSERT_NO_FATAL_FAILURE(StartRouter(p, {"--notransit"}));
  // two and a half ticks of the main loop: no graceful shutdown, so no end
  EXPECT_FALSE(p.Wait(2500ms)) << ReadDaemonFile(m_Log);
  // A router that takes no transit has nothing to wait for, so SIGINT stops it at once instead of
  // starting the countdown.
  ASSERT_TRUE(p.Signal(SIGINT));
  ExpectExit(p, 0, 3s);
  EXPECT_FALSE(HasText(m_Log, "Graceful shutdown"));
  EXPECT_TRUE(HasLine(m_Log, "info - Daemon: Shutting down"));
}

TEST_F(DaemonProcess, Usr1ReopensTheLogHupReloadsPipeIsIgnored) {
  testutil::ChildProcess p;
  ASSERT_NO_FATAL_FAILURE(StartRouter(p));
  const std::string old = m_Log + ".1";
  // Renaming does not affect the open file: the router goes on writing to the old one until
  // SIGUSR1 makes it open the configured path again. That the path exists again is the sign that
  // it did.
  std::filesystem::rename(m_Log, old);
  ASSERT_TRUE(p.Signal(SIGUSR1));
  ASSERT_TRUE(WaitUntil([&] { return Exists(m_Log); })) << "log file not reopened";

  // Each signal is sent only after the effect of the one before has been seen, which fixes the
  // order and the file in which the lines appear.
  ASSERT_TRUE(p.Signal(SIGHUP));
  EXPECT_TRUE(WaitForText(m_Log, "/info - Daemon: Got SIGHUP, reopening tunnel configuration...\n"));
  EXPECT_TRUE(WaitForText(m_Log, "Clients: Reloading configuration"));
  // The default action of SIGPIPE ends a process, so the router must still be running afterwards.
  ASSERT_TRUE(p.Signal(SIGPIPE));
  EXPECT_TRUE(WaitForText(m_Log, "/info - SIGPIPE received\n"));
  EXPECT_TRUE(p.Running());
  StopRouter(p);

  // the SIGUSR1 line itself may land on either side of the switch
  EXPECT_TRUE(HasText(old, "/info - Daemon: Got SIGUSR1, reopening logs...\n") ||
              HasText(m_Log, "/info - Daemon: Got SIGUSR1, reopening logs...\n"));
  EXPECT_TRUE(HasText(old, "Daemon: Starting Client"));
  // Lines written after the switch may not turn up in the old file, or the router would still hold
  // it open for writing.
  EXPECT_FALSE(HasText(old, "SIGHUP"));
  EXPECT_FALSE(HasText(old, "Shutting down"));
}

TEST_F(DaemonProcess, ServicesStartAndStopInOrder) {
  const auto ports = testutil::FreeLoopbackPorts(2);
  ASSERT_EQ(ports.size(), 2u);
  const uint16_t httpPort = ports[0], controlPort = ports[1];
  const std::string http = "127.0.0.1:" + std::to_string(httpPort);
  const std::string control = "127.0.0.1:" + std::to_string(controlPort);
  // the control interface's pair, made once: a new 4096-bit key takes seconds
  std::filesystem::create_directories(m_DataDir);
  for (const char* f : {"crt", "key"})
    std::filesystem::copy_file(testutil::SourceDir() + "/tests/console/data/control." + f + ".pem",
                               m_DataDir + "/i2pcontrol." + f + ".pem");
  testutil::ChildProcess p;
  ASSERT_TRUE(p.Start(Args({"--http.enabled=true", "--http.address=127.0.0.1",
                            "--http.port=" + std::to_string(httpPort), "--i2pcontrol.enabled=true",
                            "--i2pcontrol.address=127.0.0.1",
                            "--i2pcontrol.port=" + std::to_string(controlPort), "--upnp.enabled=true"})));
  // StartRouter would wait for the client line only. The control interface is started after the
  // client, so its line is awaited before the router is stopped.
  ASSERT_TRUE(WaitForText(m_Log, "Daemon: Starting I2PControl")) << ReadDaemonFile(m_Log);
  StopRouter(p);

  std::vector<std::string> daemon;
  size_t upnpAt = 0, i = 0;
  // Collects the daemon's start and stop lines in the order they were logged. i counts those
  // collected so far, so upnpAt tells how many came before the latest UPnP line.
  for (const auto& l : LogLines(m_Log)) {
    auto text = l.substr(l.find(" - ") + 3);
    if (text.rfind("UPnP: ", 0) == 0) upnpAt = i;
    if (text.rfind("Daemon: Starting ", 0) == 0 || text.rfind("Daemon: Stopping ", 0) == 0 ||
        text == "Daemon: Shutting down" || text == "Daemon: Transports started") {
      daemon.push_back(text);
      i++;
    }
  }
  const std::vector<std::string> expected = {
      "Daemon: Starting NetDB",
      "Daemon: Starting Transports",
      "Daemon: Transports started",
      "Daemon: Starting Webconsole at " + http,
      "Daemon: Starting Tunnels",
      "Daemon: Starting Router context",
      "Daemon: Starting Client",
      "Daemon: Starting I2PControl at " + control,
      "Daemon: Shutting down",
      "Daemon: Stopping Client",
      "Daemon: Stopping Router context",
      "Daemon: Stopping Tunnels",
      "Daemon: Stopping Transports",
      "Daemon: Stopping NetDB",
      "Daemon: Stopping HTTP Server",
      "Daemon: Stopping I2PControl",
  };
  // Comparing the complete list catches a missing or additional step as well as a changed order.
  EXPECT_EQ(daemon, expected) << ReadDaemonFile(m_Log);
  // One collected line came before it: the NetDB start. Without any UPnP line the value would
  // still be 0, and the check would fail too.
  EXPECT_EQ(upnpAt, 1u) << "port mapping starts between the database and the transports";
}

TEST_F(DaemonProcess, ConsoleThatCannotStartIsSkipped) {
  // Occupies a port for the length of the test, so that no server of the router can bind to it.
  BusyPort busy;
  ASSERT_NE(busy.Port(), 0);
  const std::string port = std::to_string(busy.Port());
  // Two ways to fail: in the first case both servers want a port already in use, in the second
  // neither address can be parsed, 256 being too large for a part of an IPv4 address.
  const std::vector<std::vector<std::string>> cases = {
      {"--http.enabled=true", "--http.port=" + port, "--i2pcontrol.enabled=true",
       "--i2pcontrol.port=" + port},
      {"--http.enabled=true", "--http.address=not-an-address", "--i2pcontrol.enabled=true",
       "--i2pcontrol.address=256.0.0.1", "--i2pcontrol.port=" + port},
  };
  for (const auto& extra : cases) {
    SCOPED_TRACE(extra[1]);
    // Removes the log of the case before, whose lines would end the waits below too early.
    std::filesystem::remove(m_Log);
    testutil::ChildProcess p;
    ASSERT_TRUE(p.Start(Args(extra)));
    EXPECT_TRUE(WaitForText(m_Log, "/critical - Daemon: Failed to start Webconsole: ")) << ReadDaemonFile(m_Log);
    EXPECT_TRUE(WaitForText(m_Log, "/critical - Daemon: Failed to start I2PControl: ")) << ReadDaemonFile(m_Log);
    // the router goes on without them
    EXPECT_TRUE(HasLine(m_Log, "info - Daemon: Starting Tunnels"));
    EXPECT_TRUE(HasLine(m_Log, "info - Daemon: Starting Client"));
    EXPECT_TRUE(p.Running());
    StopRouter(p);
    // A server that did not start must not appear in the stop sequence either.
    EXPECT_FALSE(HasText(m_Log, "Daemon: Stopping HTTP Server"));
    EXPECT_FALSE(HasText(m_Log, "Daemon: Stopping I2PControl"));
  }
}

#ifdef __linux__
// A detached router is a grandchild; as a subreaper this test process gets it
// back when its parent ends, so it can reap it and read its exit status.
class Subreaper {
 public:
  Subreaper() { m_Ok = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
  ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  bool Ok() const { return m_Ok; }

 private:
  bool m_Ok = false;
};

// The detached router, once its pid is known: killed and reaped if the test
// ends early, and only when the pid is still that router.
class Detached {
 public:
  Detached(pid_t pid, std::string cwd) : m_Pid(pid), m_Cwd(std::move(cwd)) {}
  ~Detached() {
    if (m_Reaped || !IsOurs()) return;
    kill(m_Pid, SIGKILL);
    // A killed child stays a zombie until it is waited for, so the kill is followed by a wait.
    Wait(5s);
  }
  // Its working folder is the data folder of this test.
  bool IsOurs() const {
    // If the link cannot be read, for instance because the process is gone, the path comes back
    // empty and does not equal the data folder.
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(m_Pid) + "/cwd", ec).string() ==
           m_Cwd;
  }
  bool Wait(std::chrono::milliseconds deadline) {
    return WaitUntil(
        [&] {
          int ws = 0;
          // WNOHANG makes this a poll: waitpid returns 0 while the router still runs, and another
          // try follows until the deadline.
          if (waitpid(m_Pid, &ws, WNOHANG) != m_Pid) return false;
          m_Reaped = true;
          // Death by a signal is mapped as shells do it, SIGKILL (9) giving 137, so it cannot be
          // taken for exit status 0.
          m_Status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
          return true;
        },
        deadline);
  }
  int Status() const { return m_Status; }

 private:
  pid_t m_Pid;
  std::string m_Cwd;
  bool m_Reaped = false;
  int m_Status = -1;
};

// Returns what follows the key on the first line starting with it, or an empty string. The key
// includes the separator: "Umask:\t" on a line "Umask:\t0027" gives "0027".
std::string ProcField(pid_t pid, const std::string& file, const std::string& key) {
  std::istringstream in(ReadDaemonFile("/proc/" + std::to_string(pid) + "/" + file));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return "";
}

TEST_F(DaemonProcess, DetachedRouter) {
  // Must be set up before the router starts: the detached process is handed to the subreaper at
  // the moment its parent ends.
  Subreaper subreaper;
  ASSERT_TRUE(subreaper.Ok());
  struct Case {
    const char* name;
    bool relative;                  // data folder given relative to the working folder
    std::vector<std::string> log;   // log options
    std::string logfile;            // where the lines must go, relative to m_Dir
  };
  // The first two cases give no log options and so show where a detached router logs by itself.
  // The third checks that a relative log path refers to the folder the router was started from and
  // not to the data folder it changes to.
  const std::vector<Case> cases = {
      {"absolute data folder", false, {}, "data/norvad.log"},
      {"relative data folder", true, {}, "data/norvad.log"},
      {"relative log file", true, {"--log=file", "--logfile=daemon.log"}, "daemon.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pid file from the case before would otherwise be read as that of the new router.
    testutil::RemoveTree(m_DataDir);
    const std::string log = m_Dir + "/" + c.logfile;
    std::filesystem::remove(log);
    // The command line is put together here because RouterArgs would add a log file of its own,
    // which the first two cases must do without.
    std::vector<std::string> args = {"--datadir=" + (c.relative ? std::string("data") : m_DataDir),
                                     "--http.enabled=false", "--daemon", "--loglevel=info"};
    args.insert(args.end(), c.log.begin(), c.log.end());
    testutil::AddIsolationArgs(args);
    args.insert(args.begin(), testutil::VantroBinary());

    testutil::ChildProcess parent;
    ASSERT_TRUE(parent.Start(args, m_Dir));
    // The process started here ends as soon as the router is detached, and its status 0 stands for
    // the detaching alone.
    ASSERT_TRUE(parent.Wait(5s));
    EXPECT_TRUE(parent.Result().exited);
    EXPECT_EQ(parent.Result().status, 0) << parent.Result().err;

    ASSERT_TRUE(WaitUntil([&] {
      auto s = ReadDaemonFile(m_PidFile);
      // The newline is the last character of the file, so its presence means that the pid has been
      // written in full.
      return !s.empty() && s.back() == '\n';
    })) << "no pid file";
    const pid_t pid = static_cast<pid_t>(std::stol(ReadDaemonFile(m_PidFile)));
    ASSERT_GT(pid, 0);
    ASSERT_NE(pid, parent.Pid());
    // From here on a failed ASSERT leaves the test through the destructor, which does away with
    // the router.
    Detached router(pid, m_DataDir);
    // Polled, because a pid file alone does not show that the process has already changed its
    // working folder.
    ASSERT_TRUE(WaitUntil([&] { return router.IsOurs(); }, 2s))
        << "pid " << pid << " is not a router in " << m_DataDir;

    ASSERT_TRUE(WaitForText(log, "Daemon: Starting Client")) << ReadDaemonFile(log);
    EXPECT_TRUE(HasText(log, "none - norvad v"));
    EXPECT_TRUE(HasText(log, "Log: Sending messages to " + log));
    if (c.logfile != "data/norvad.log") {
      EXPECT_FALSE(Exists(m_DataDir + "/" + c.logfile)) << "log split over two files";
    }
    // detached: own session, the data folder as working folder (IsOurs), umask 027
    EXPECT_EQ(ProcField(pid, "status", "Umask:\t"), "0027");
    // A session whose id equals the pid is led by the process itself, so the router no longer
    // belongs to the session of the test.
    EXPECT_EQ(getsid(pid), pid);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Waiting directly for the router works only because the subreaper made it a child of this
    // process.
    ASSERT_TRUE(router.Wait(5s)) << "detached router did not stop";
    EXPECT_EQ(router.Status(), 0);
    EXPECT_TRUE(HasText(log, "/info - Daemon: Shutting down\n"));
    EXPECT_FALSE(Exists(m_PidFile));
  }
}
#endif

}  // namespace
