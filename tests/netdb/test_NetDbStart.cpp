// Start and stop of the network database: loading the "netDb" folder, the
// reseed decision, the own record, the save interval, the thread and its
// periodic work.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "StoreTestHelpers.h"
#include "base/FS.h"
#include "common/LogCapture.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "daemon/Wiring.h"
#include "i2np/I2NPBuilders.h"
#include "router/RouterContext.h"
#include "router/RouterServices.h"

namespace {

using namespace storetest;
using namespace std::chrono_literals;

// What a reseed logs when, as in these tests, no reseed servers are set.
const char kReseedText[] = "Reseed: No reseed servers specified";

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Names of the threads of this process.
std::vector<std::string> ThreadNames(const std::string& pid = "self") {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

size_t CountThreads(const std::string& name, const std::string& pid = "self") {
  auto names = ThreadNames(pid);
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 5s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class NetDbStart : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = testutil::MakeTempDir("netdbstart");
    i2p::fs::DetectDataDir(m_Dir);
    SetOptions({});
    i2p::context.SetFloodfill(false);
    i2p::util::WireNetDb(db);  // as the daemon starts it
  }
  void TearDown() override {
    db.Stop();
    i2p::util::UnwireNetDb(db);
    i2p::context.SetFloodfill(false);
    SetOptions({});
    testutil::RemoveTree(m_Dir);
  }

  // Runs the record tool; its output is the identity hash of the record.
  std::string Ritool(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {VANTRO_RITOOL, "write", "--datadir=" + m_Dir};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = testutil::RunProcess(cmd);
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::string PathOf(const std::string& b64) const {
    return m_Dir + "/netDb/r" + b64.substr(0, 1) + "/routerInfo-" + b64 + ".dat";
  }

  // n records of their own routers in the folder, made in this process.
  void WriteRecords(size_t n, const std::string& caps, const std::string& version = "0.9.66") {
    for (size_t i = 0; i < n; i++) {
      auto keys = ritool::NewRouterKeys();
      auto spec = PublishedSpec(caps);
      spec.version = version;
      ASSERT_TRUE(ritool::SaveFile(ritool::NetDbPath(m_Dir, keys.GetPublic()->GetIdentHash()),
                                   ritool::WriteRecord(keys, spec)));
    }
  }

  std::string m_Dir;
  ServiceDoubles services;
  OwnRouter own;
  TestNetDb db;
};

TEST_F(NetDbStart, FolderPreparedByTheRecordToolLoads) {
  const std::string loopback = "127.0.0.3:";
  const std::string old =
      Ritool({"--age=" + std::to_string(181 * 24 * 3600), "--ntcp2=" + loopback + "1000"});
  const std::string foreign = Ritool({"--netid=77", "--ntcp2=" + loopback + "1001"});
  const std::string floodfill =
      Ritool({"--caps=XfR", "--ntcp2=" + loopback + "1002", "--ssu2=" + loopback + "1003"});
  const std::string router = Ritool({"--caps=LR", "--ntcp2=" + loopback + "1004"});
  const std::string garbage = m_Dir + "/netDb/rA/routerInfo-garbage.dat";
  ASSERT_TRUE(ritool::SaveFile(garbage, ritool::Bytes(40, 'x')));
  for (const auto& b64 : {old, foreign, floodfill, router}) ASSERT_TRUE(FileExists(PathOf(b64))) << b64;

  testutil::LogCapture log;
  db.Start();
  log.Flush();
  for (const auto& path : {PathOf(old), PathOf(foreign), garbage}) {
    EXPECT_TRUE(log.Contains("NetDb: RI from " + path + " is invalid or too old. Delete")) << path;
    EXPECT_FALSE(FileExists(path)) << path;
  }
  size_t deletes = 0;
  for (const auto& line : log.Lines())
    if (line.find("is invalid or too old. Delete") != std::string::npos) deletes++;
  EXPECT_EQ(deletes, 3u);
  EXPECT_TRUE(log.Contains("NetDb: 2 routers loaded (1 floodfils)"));
  EXPECT_TRUE(FileExists(PathOf(floodfill)));
  EXPECT_TRUE(FileExists(PathOf(router)));
  IdentHash ff;
  ff.FromBase64(floodfill);
  EXPECT_TRUE(db.HasFloodfill(ff));
  // the own record joins the two
  EXPECT_EQ(db.GetNumRouters(), 3u);
}

TEST_F(NetDbStart, OldVersionsStayOnlyWithHighBandwidth) {
  struct Case {
    std::string version, caps;
    bool kept;
  } cases[] = {{"0.9.57", "LR", false}, {"0.9.57", "OR", true}, {"0.9.58", "LR", true}};
  std::vector<std::pair<IdentHash, bool>> expected;
  for (const auto& c : cases) {
    auto keys = ritool::NewRouterKeys();
    auto spec = PublishedSpec(c.caps);
    spec.version = c.version;
    ASSERT_TRUE(ritool::SaveFile(ritool::NetDbPath(m_Dir, keys.GetPublic()->GetIdentHash()),
                                 ritool::WriteRecord(keys, spec)));
    expected.emplace_back(keys.GetPublic()->GetIdentHash(), c.kept);
  }
  db.Start();
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(cases[i].version + " " + cases[i].caps);
    EXPECT_EQ(db.HasRouter(expected[i].first), expected[i].second);
    EXPECT_EQ(FileExists(ritool::NetDbPath(m_Dir, expected[i].first)), expected[i].second);
  }
}

// A save killed before its rename leaves "<record>.dat.tmp" beside the record:
// complete (newer than the record) or empty. Neither is a record: the loader
// keeps each record as its .dat holds it and removes the leftovers.
TEST_F(NetDbStart, UnfinishedSavesAreRemovedAndTheRecordKept) {
  const uint64_t saved = NowMs() - 2 * kHour, unsaved = NowMs() - kHour;
  std::vector<std::pair<IdentHash, std::string>> records;  // ident, its .dat
  for (bool complete : {true, false}) {
    auto keys = ritool::NewRouterKeys();
    const IdentHash ident = keys.GetPublic()->GetIdentHash();
    const std::string path = ritool::NetDbPath(m_Dir, ident);
    ASSERT_TRUE(ritool::SaveFile(path, ritool::WriteRecord(keys, PublishedSpec("LR", saved))));
    ritool::Bytes tmp;
    if (complete) tmp = ritool::WriteRecord(keys, PublishedSpec("LR", unsaved));
    ASSERT_TRUE(ritool::SaveFile(path + ".tmp", tmp));
    records.emplace_back(ident, path);
  }
  testutil::LogCapture log;
  db.Start();
  log.Flush();
  EXPECT_TRUE(log.Contains("NetDb: 2 routers loaded (0 floodfils)"));
  for (const auto& [ident, path] : records) {
    SCOPED_TRACE(path);
    auto r = db.FindRouter(ident);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetTimestamp(), saved);
    EXPECT_TRUE(FileExists(path));
    EXPECT_FALSE(FileExists(path + ".tmp"));
    EXPECT_TRUE(log.Contains("NetDb: Removing unfinished save " + path + ".tmp"));
    EXPECT_FALSE(log.Contains("NetDb: RI from " + path + ".tmp"));
  }
}

// Loaded records keep no bytes in memory; they are read again on demand.
TEST_F(NetDbStart, LoadedRecordsKeepNoBuffer) {
  auto keys = ritool::NewRouterKeys();
  auto bytes = ritool::WriteRecord(keys, PublishedSpec());
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  ASSERT_TRUE(ritool::SaveFile(ritool::NetDbPath(m_Dir, ident), bytes));
  db.Start();
  auto r = db.FindRouter(ident);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetBuffer(), nullptr);
  ASSERT_TRUE(db.PopulateRouterInfoBuffer(r));
  ASSERT_NE(r->GetBuffer(), nullptr);
  EXPECT_EQ(ritool::Bytes(r->GetBuffer(), r->GetBuffer() + r->GetBufferLen()), bytes);
  EXPECT_FALSE(db.PopulateRouterInfoBuffer(nullptr));
}

// The system call a thread of this process is blocked in, -1 when it runs or
// cannot be told.
long BlockedSyscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

// A record's file is read without the table lock: while the read waits on the
// disk, here on a FIFO whose opening waits for a writer, the table answers
// other threads.
TEST_F(NetDbStart, RecordFileIsReadOutsideTheTableLock) {
  auto keys = ritool::NewRouterKeys();
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  const std::string path = ritool::NetDbPath(m_Dir, ident);
  ASSERT_TRUE(ritool::SaveFile(path, ritool::WriteRecord(keys, PublishedSpec())));
  db.Start();
  auto r = db.FindRouter(ident);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->GetBuffer(), nullptr);
  ASSERT_EQ(std::remove(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);

  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    db.PopulateRouterInfoBuffer(r);
  });
  bool inOpen = WaitUntil([&] { return tid && BlockedSyscall(tid) == SYS_openat; }, 10s);
  auto finding = std::async(std::launch::async, [&] { return db.FindRouter(ident) != nullptr; });
  bool answered = finding.wait_for(5s) == std::future_status::ready;
  // the writer's end lets the reader go on, whatever happened
  int fd = open(path.c_str(), O_WRONLY);
  if (fd >= 0) close(fd);
  reader.join();
  EXPECT_TRUE(finding.get());
  ASSERT_TRUE(inOpen) << "the reader never waited on the file";
  EXPECT_TRUE(answered) << "the table waited for the disk";
}

TEST_F(NetDbStart, ReseedDecision) {
  struct Case {
    const char* name;
    size_t routers, floodfills;
    std::string caps;  // of all of them
    bool reseed;
  } cases[] = {
      {"empty folder", 0, 0, "", true},
      {"25 routers, 4 floodfills", 21, 4, "XR", true},
      {"25 routers, 5 floodfills", 20, 5, "XR", false},
      // the routers refuse all tunnels, so none can be a hop
      {"25 routers, 5 floodfills, none usable", 20, 5, "XRG", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRecords(c.routers, c.caps);
    WriteRecords(c.floodfills, c.caps.empty() ? "" : c.caps.substr(0, 1) + "f" + c.caps.substr(1));
    testutil::LogCapture log;
    db.Start();
    log.Flush();
    EXPECT_EQ(db.GetNumFloodfills(), c.floodfills);
    EXPECT_EQ(log.Contains(kReseedText), c.reseed);
    db.Stop();
    testutil::RemoveTree(m_Dir + "/netDb");
  }
}

TEST_F(NetDbStart, OwnRecordReplacesItsStaleCopy) {
  for (bool floodfill : {false, true}) {
    SCOPED_TRACE(floodfill ? "floodfill" : "not floodfill");
    // a copy of the own record, an earlier one, in the folder
    auto stale = ritool::WriteRecord(own.GetKeys(), PublishedSpec("XfR", NowMs() - 600000));
    ASSERT_TRUE(ritool::SaveFile(ritool::NetDbPath(m_Dir, own.GetIdentHash()), stale));
    i2p::context.SetFloodfill(floodfill);
    db.Start();
    EXPECT_EQ(db.FindRouter(own.GetIdentHash()), own.GetRecord());
    EXPECT_EQ(db.HasFloodfill(own.GetIdentHash()), floodfill);
    EXPECT_EQ(db.GetNumFloodfills(), floodfill ? 1u : 0u);
    db.Stop();
  }
}

TEST_F(NetDbStart, SaveIntervalIsClamped) {
  struct Case {
    const char* option;
    uint64_t ms;
  } cases[] = {{nullptr, 60000}, {"5", 15000}, {"15", 15000}, {"1800", 1800000}, {"5000", 1800000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option ? c.option : "default");
    if (c.option)
      SetOptions({std::string("--persist.netdbinterval=") + c.option});
    else
      SetOptions({});
    db.Start();
    EXPECT_EQ(db.GetSaveInterval(), c.ms);
    db.Stop();
  }
}

TEST_F(NetDbStart, ThreadLivesFromStartToStop) {
  size_t before = CountThreads("NetDB");
  db.Start();
  // the thread names itself
  EXPECT_TRUE(WaitUntil([&] { return CountThreads("NetDB") == before + 1; }));
  db.Start();  // a second start changes nothing
  EXPECT_EQ(CountThreads("NetDB"), before + 1);
  db.Stop();
  EXPECT_EQ(CountThreads("NetDB"), before);
  db.Stop();
}

// The router context finds the floodfills to publish to, and the counters of
// its record, through the entries the database is wired with, until it is
// unwired after its stop.
TEST_F(NetDbStart, RouterContextReachesTheDatabaseWhileItRuns) {
  WriteRecords(1, "XfR");
  WriteRecords(2, "XR");
  db.Start();
  auto entries = i2p::GetRouterNetDbEntries();
  ASSERT_TRUE(entries->GetClosestFloodfill && entries->GetNumRouters && entries->GetNumLeaseSets);
  EXPECT_EQ(entries->GetNumRouters(), 4u);  // the own record too
  EXPECT_EQ(entries->GetNumLeaseSets(), 0u);
  auto floodfill = entries->GetClosestFloodfill(own.GetIdentHash(), {});
  ASSERT_TRUE(floodfill);
  EXPECT_TRUE(floodfill->IsFloodfill());
  EXPECT_NE(floodfill->GetIdentHash(), own.GetIdentHash());
  EXPECT_FALSE(entries->GetClosestFloodfill(own.GetIdentHash(), {floodfill->GetIdentHash()}));

  db.Stop();
  i2p::util::UnwireNetDb(db);
  entries = i2p::GetRouterNetDbEntries();
  EXPECT_FALSE(entries->GetClosestFloodfill);
  EXPECT_FALSE(entries->GetNumRouters);
  EXPECT_FALSE(entries->GetNumLeaseSets);
}

// Each message wakes the thread for one cycle, so the test steps the loop
// instead of waiting for its one-second time-out.
class NetDbPeriodicWork : public NetDbStart {
 protected:
  void Cycle(int n) {
    for (int i = 0; i < n; i++) db.PostI2NPMsg(i2p::CreateDeliveryStatusMsg(1));
  }
};

TEST_F(NetDbPeriodicWork, SavesOnlyWhileTransportsAreUp) {
  db.Start();
  db.SetSaveInterval(1);
  auto keys = ritool::NewRouterKeys();
  auto bytes = ritool::WriteRecord(keys, PublishedSpec());
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  ASSERT_TRUE(db.AddRouterInfo(ident, bytes.data(), static_cast<int>(bytes.size())));
  const std::string path = ritool::NetDbPath(m_Dir, ident);
  const std::string ownPath = ritool::NetDbPath(m_Dir, own.GetIdentHash());

  testutil::LogCapture log;
  Cycle(5);
  ASSERT_TRUE(WaitUntil([&] {
    size_t n = 0;
    for (const auto& line : log.Lines())
      if (line.find("NetDb: Unexpected message type 10") != std::string::npos) n++;
    return n == 5;
  }));
  EXPECT_FALSE(FileExists(path)) << "saved with the transports down";

  services.up = true;
  // the first cycle with the transports up only starts the save timer
  EXPECT_TRUE(WaitUntil([&] {
    Cycle(1);
    return FileExists(path);
  }));
  // the file may still be being written
  EXPECT_TRUE(WaitUntil([&] {
    ritool::Bytes saved;
    return ritool::ReadFile(path, saved) && saved == bytes;
  }));
  EXPECT_FALSE(FileExists(ownPath));
  EXPECT_TRUE(log.WaitFor("NetDb: Saved 1 new/updated routers"));
}

// The harness is a real router process: its database runs on its own thread.
TEST(NetDbHarness, RouterProcessRunsTheNetDBThread) {
  const std::string dir = testutil::MakeTempDir("netdbharness");
  const std::string log = dir + "/router.log";
  testutil::ChildProcess p;
  ASSERT_TRUE(
      p.Start({VANTRO_HARNESS, "--datadir=" + dir + "/data", "--log=file", "--logfile=" + log,
               "--loglevel=debug", "--nettime.enabled=false", "--reseed.urls", "", "--netid=97",
               "--host=127.0.0.1", "--address4=127.0.0.1"}));
  auto logText = [&log] {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  ASSERT_TRUE(
      WaitUntil([&] { return logText().find("Harness: Running") != std::string::npos; }, 20s))
      << logText();
  const std::string pid = std::to_string(p.Pid());
  // The thread names itself once it runs, which may be after the line above.
  EXPECT_TRUE(WaitUntil([&] { return CountThreads("NetDB", pid) == 1u; }, 10s))
      << CountThreads("NetDB", pid) << " threads named NetDB";
  EXPECT_TRUE(WaitUntil(
      [&] { return logText().find("routers loaded (0 floodfils)") != std::string::npos; }, 10s));
  ASSERT_TRUE(p.Signal(SIGTERM));
  ASSERT_TRUE(p.Wait(20s)) << logText();
  auto r = p.Result();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(logText().find("Harness: Stopped"), std::string::npos);
  testutil::RemoveTree(dir);
}

}  // namespace
