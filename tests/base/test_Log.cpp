#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/Log.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"

namespace {

// Counts how often it is written out, so a test can tell whether a message
// below the level was formatted.
struct Counted {
  int* count;
};
std::ostream& operator<<(std::ostream& os, const Counted& c) {
  ++*c.count;
  return os << "counted";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RecordingSyslog : public i2p::log::SyslogSink {
 public:
  void Open(const std::string& ident, int option, int facility) override {
    opened = ident;
    this->option = option;
    this->facility = facility;
  }
  void Write(int priority, const std::string& line) override {
    std::lock_guard<std::mutex> l(m);
    lines.emplace_back(priority, line);
  }
  void Close() override { closed = true; }
  std::mutex m;
  std::vector<std::pair<int, std::string>> lines;
  std::string opened;
  int option = 0, facility = 0;
  bool closed = false;
};

const std::regex kFileLine(R"(^\d\d:\d\d:\d\d@\d{1,3}/(none|critical|error|warn|info|debug) - .*$)");

}  // namespace

TEST(Log, BelowLevelIsNeverFormattedAndNoneAlwaysPasses) {
  testutil::LogCapture cap(eLogWarning);
  int count = 0;
  LogPrint(eLogDebug, "dbg ", Counted{&count});
  LogPrint(eLogInfo, "inf ", Counted{&count});
  EXPECT_EQ(count, 0);
  LogPrint(eLogWarning, "warn ", Counted{&count});
  EXPECT_EQ(count, 1);
  i2p::log::Logger().SetLogLevel("none");
  LogPrint(eLogNone, "always here");
  LogPrint(eLogCritical, "not here");
  EXPECT_TRUE(cap.WaitFor("always here"));
  cap.Flush();
  EXPECT_FALSE(cap.Contains("not here"));
  EXPECT_FALSE(cap.Contains("dbg"));
}

TEST(Log, LevelNamesAndUnknownLevel) {
  testutil::LogCapture cap(eLogInfo);
  i2p::log::Logger().SetLogLevel("DEBUG");
  EXPECT_EQ(i2p::log::Logger().GetLogLevel(), eLogDebug);
  EXPECT_TRUE(cap.WaitFor("Log: Logging level set to debug"));
  i2p::log::Logger().SetLogLevel("Verbose");
  EXPECT_EQ(i2p::log::Logger().GetLogLevel(), eLogDebug);
  EXPECT_TRUE(cap.WaitFor("Log: Unknown loglevel: verbose"));
}

TEST(Log, FileLinesHaveNoColoursAndReopenAfterRename) {
  std::string dir = testutil::MakeTempDir("log");
  std::string path = dir + "/norvad.log";
  auto& log = i2p::log::Logger();
  log.SetLogLevel("debug");
  log.SendTo(path);
  ASSERT_EQ(log.GetLogType(), eLogFile);
  log.Start();
  LogPrint(eLogInfo, "Test: first ", 1, " line");
  LogPrint(eLogDebug, "Test: second");
  log.Stop();  // writes what is queued
  std::string text = ReadFile(path);
  EXPECT_EQ(text.find('\033'), std::string::npos);
  std::istringstream in(text);
  std::string line;
  int matched = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, kFileLine)) << line;
    matched++;
  }
  EXPECT_GE(matched, 2);
  EXPECT_NE(text.find("/info - Test: first 1 line"), std::string::npos);

  // Rotation: rename, reopen, the new lines go to a new file at the old path.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  log.Start();
  log.Reopen();
  LogPrint(eLogWarning, "Test: after rotation");
  log.Stop();
  EXPECT_NE(ReadFile(path).find("Test: after rotation"), std::string::npos);
  EXPECT_EQ(ReadFile(path + ".1").find("Test: after rotation"), std::string::npos);
  log.SendTo(std::shared_ptr<std::ostream>());
  testutil::RemoveTree(dir);
}

TEST(Log, FailedReopenDropsLinesUntilItSucceeds) {
  std::string dir = testutil::MakeTempDir("logfail");
  std::string path = dir + "/sub/norvad.log";
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  auto& log = i2p::log::Logger();
  log.SetLogLevel("debug");
  log.SendTo(path);
  log.Start();
  LogPrint(eLogInfo, "Test: before");
  log.Stop();
  testutil::RemoveTree(dir + "/sub");
  log.Start();
  log.Reopen();  // the folder is gone: the target stays file, with no stream
  EXPECT_EQ(log.GetLogType(), eLogFile);
  LogPrint(eLogInfo, "Test: dropped");
  log.Stop();
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  log.Start();
  log.Reopen();
  LogPrint(eLogInfo, "Test: back");
  log.Stop();
  std::string text = ReadFile(path);
  EXPECT_EQ(text.find("Test: dropped"), std::string::npos);
  EXPECT_EQ(text.find("Can't open file"), std::string::npos);
  EXPECT_NE(text.find("Test: back"), std::string::npos);
  log.SendTo(std::shared_ptr<std::ostream>());
  testutil::RemoveTree(dir);
}

TEST(Log, StdoutCarriesColours) {
  testing::internal::CaptureStdout();
  i2p::log::Log local;  // a fresh logger writes to the standard output
  local.SetLogLevel("debug");
  local.Start();
  auto msg = std::make_shared<i2p::log::LogMsg>(eLogWarning, std::time(nullptr), std::string("Test: coloured"));
  msg->tid = std::this_thread::get_id();
  local.Append(msg);
  local.Stop();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("/\033[1;33mwarn\033[0m - Test: coloured"), std::string::npos) << out;
}

TEST(Log, SyslogLinesAndPriorities) {
  auto sink = std::make_shared<RecordingSyslog>();
  i2p::log::Log local;
  local.SetSyslogSink(sink);
  local.SetLogLevel("debug");
  local.SendTo("norvad", LOG_DAEMON);
  EXPECT_EQ(sink->opened, "norvad");
  EXPECT_EQ(sink->option, LOG_CONS | LOG_PID);
  EXPECT_EQ(sink->facility, LOG_DAEMON);
  local.Start();
  const LogLevel levels[] = {eLogNone, eLogCritical, eLogError, eLogWarning, eLogInfo, eLogDebug};
  for (auto l : levels) {
    auto msg = std::make_shared<i2p::log::LogMsg>(l, std::time(nullptr), "m" + std::to_string(l));
    msg->tid = std::this_thread::get_id();
    local.Append(msg);
  }
  local.Stop();
  EXPECT_TRUE(sink->closed);
  ASSERT_EQ(sink->lines.size(), 6u);
  const int prio[] = {LOG_CRIT, LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG};
  std::regex form(R"(^\[\d{3}\] m\d$)");
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(sink->lines[i].first, prio[i]);
    EXPECT_TRUE(std::regex_match(sink->lines[i].second, form)) << sink->lines[i].second;
  }
  EXPECT_EQ(i2p::log::GetSyslogPrio(static_cast<LogLevel>(9)), LOG_DEBUG);
}

TEST(Log, SyslogIgnoredAtLevelNone) {
  auto sink = std::make_shared<RecordingSyslog>();
  i2p::log::Log local;
  local.SetSyslogSink(sink);
  local.SetLogLevel("none");
  local.SendTo("norvad", LOG_DAEMON);
  EXPECT_EQ(sink->opened, "");
  EXPECT_EQ(local.GetLogType(), eLogStdout);
}

TEST(Log, ClfTimeFormat) {
  std::ostringstream* raw = new std::ostringstream;
  std::shared_ptr<std::ostream> os(raw);
  i2p::log::Log local;
  local.SetLogLevel("debug");
  local.SetTimeFormat("[%d/%b/%Y:%H:%M:%S %z]");
  local.SendTo(os);
  local.Start();
  auto msg = std::make_shared<i2p::log::LogMsg>(eLogInfo, std::time(nullptr), std::string("x"));
  msg->tid = std::this_thread::get_id();
  local.Append(msg);
  local.Stop();
  std::regex clf(R"(^\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\]@\d{1,3}/info - x\n$)");
  // The level-set line precedes it; take the last line.
  std::string text = raw->str();
  auto pos = text.rfind('\n', text.size() - 2);
  std::string last = pos == std::string::npos ? text : text.substr(pos + 1);
  EXPECT_TRUE(std::regex_match(last, clf)) << last;
}

TEST(Log, ThrowFatalWithoutHookDoesNothing) {
  i2p::log::SetThrowFunction(nullptr);
  i2p::log::ThrowFatal("nothing ", 1);
  std::string got;
  i2p::log::SetThrowFunction([&](const std::string& s) { got = s; });
  i2p::log::ThrowFatal("Unable to start ", "x", ":", 7);
  EXPECT_EQ(got, "Unable to start x:7");
  i2p::log::SetThrowFunction(nullptr);
}

TEST(Log, ManyThreadsLinesAreWhole) {
  testutil::LogCapture cap(eLogDebug);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) LogPrint(eLogDebug, "Test: thread ", t, " line ", i, " end");
    });
  for (auto& th : threads) th.join();
  cap.Flush();
  int count = 0;
  for (auto& l : cap.Lines()) {
    if (l.find("Test: thread") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(l, kFileLine)) << l;
    EXPECT_EQ(l.substr(l.size() - 4), " end");
    count++;
  }
  EXPECT_EQ(count, 800);
}
