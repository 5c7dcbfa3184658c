// Where a reseed takes its bundle from: reseed.file (a path or an HTTPS
// URL), reseed.zipfile, or rounds over the reseed servers; the check of the
// database for outdated records after a bundle; the database's own reseed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>

#include "ReseedTestHelpers.h"
#include "base/NetUtil.h"
#include "base/StopRequest.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/Loopback.h"
#include "common/TestPaths.h"
#include "netdb/NetDbServices.h"

namespace {

using namespace reseedtest;
using namespace std::chrono_literals;

// When the sample bundle was published (its version), in seconds.
constexpr int64_t kSampleTime = 1763092801;

// Counts lines, not occurrences: a line holding the text twice counts once. The log is flushed
// first so that the lines read include what was logged just before.
size_t CountLines(testutil::LogCapture& log, const std::string& text) {
  log.Flush();
  auto lines = log.Lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// The closing slash matters: the file name is appended straight to this URL.
std::string Server(uint16_t port) { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
std::string ClosedServer() { return Server(testutil::FreeLoopbackPort()); }
// Servers on n different closed ports.
std::vector<std::string> ClosedServers(size_t n) {
  std::vector<std::string> urls;
  // All ports come from one call; asking for them one at a time could hand out the same port
  // twice.
  for (auto port : testutil::FreeLoopbackPorts(n)) urls.push_back(Server(port));
  return urls;
}

class ReseedBootstrap : public ReseedTest {
 protected:
  // The time offset is shared by the whole process, so it is put back to 0 here; otherwise a test
  // that moves the clock would shift the time of those after it.
  void TearDown() override {
    i2p::util::SetTimeOffset(0);
    ReseedTest::TearDown();
  }
  // Packs the fixture's records into a bundle made with signer.key and returns its path, ready to
  // be used as reseed.file or served over HTTPS.
  std::string SignedBundle() {
    auto args = std::vector<std::string>{"--key", CertsDir() + "/signer.key"};
    args.insert(args.end(), Records().begin(), Records().end());
    return Bundle("bundle.su3", args);
  }
};

TEST_F(ReseedBootstrap, FromALocalFile) {
  SetReseedOptions({"--reseed.file=" + SignedBundle()});
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  reseeder.Bootstrap();
  EXPECT_TRUE(HasAll(Records()));
  EXPECT_FALSE(log.Contains("Reseed: Failed to reseed from"));
  // waits holds the seconds of each pause asked for; none means that the file was enough and no
  // rounds were begun.
  EXPECT_TRUE(reseeder.waits.empty());
}

// A good zipfile and a server are offered as well, yet neither may be used: the database stays
// empty and no download is logged. A reseed.file that fails is not followed by the other sources.
TEST_F(ReseedBootstrap, MissingFileIsTheOnlyTry) {
  struct Case {
    const char* file;
  } cases[] = {{"/nonexistent/vantroseeds.su3"}, {"https://"}};  // "https://" alone is a path
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    SetReseedOptions({"--reseed.file=" + std::string(c.file),
                      "--reseed.zipfile=" + SignedBundle(), "--reseed.urls=" + ClosedServer()});
    TestReseeder reseeder(db);
    testutil::LogCapture log;
    reseeder.Bootstrap();
    EXPECT_TRUE(log.Contains(std::string("Reseed: Can't open file ") + c.file));
    EXPECT_TRUE(log.Contains(std::string("Reseed: Failed to reseed from ") + c.file));
    EXPECT_FALSE(log.Contains("Reseed: Downloading SU3 from"));
    EXPECT_EQ(db.GetNumRouters(), 0u);
  }
}

TEST_F(ReseedBootstrap, FromAnHttpsUrl) {
  LoopbackServer server;
  std::string error;
  ASSERT_TRUE(StartHttps(server, {"/seeds/bundle.su3", "file:" + SignedBundle()}, error)) << error;
  // Trust in the test authority lasts as long as this object, so it has to outlive the Bootstrap
  // call below.
  TrustTestCA trust;
  // The port is known only once the server has started, so the URL is put together after that.
  std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/seeds/bundle.su3";
  SetReseedOptions({"--reseed.file=" + url});
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  reseeder.Bootstrap();
  EXPECT_TRUE(log.Contains("Reseed: Downloading SU3 from " + url));
  EXPECT_TRUE(HasAll(Records()));
}

TEST_F(ReseedBootstrap, EachFailingServerIsTriedOnce) {
  struct Case {
    int servers;
    int attempts;
    int left;
  } cases[] = {{3, 3, 0}, {12, 10, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.servers);
    auto urls = ClosedServers(static_cast<size_t>(c.servers));
    std::string list;
    for (const auto& u : urls) list += (list.empty() ? "" : ",") + u;
    SetReseedOptions({"--reseed.urls=" + list});
    TestReseeder reseeder(db);
    testutil::LogCapture log;
    EXPECT_EQ(reseeder.ReseedFromServers(), 0);
    EXPECT_TRUE(log.Contains("Reseed: Failed to reseed from " + std::to_string(c.left) +
                             " servers after " + std::to_string(c.attempts) + " attempts"));
    EXPECT_EQ(CountLines(log, "Reseed: Downloading SU3 from "), static_cast<size_t>(c.attempts));
    int tried = 0;
    for (const auto& u : urls) {
      // The URL ends in a slash after the port, so port 1234 cannot also match the line of port
      // 12345.
      size_t n = CountLines(log, "Reseed: Downloading SU3 from " + u + "i2pseeds.su3");
      // Which servers are picked is left open: with 12 of them, two have a count of 0. The sum
      // below then proves that the attempts went to that many different servers.
      EXPECT_LE(n, 1u) << u;
      tried += static_cast<int>(n);
    }
    EXPECT_EQ(tried, c.attempts);
  }
}

TEST_F(ReseedBootstrap, EmptyPiecesOfTheListAreServersToo) {
  // Split at the commas, the list gives the closed server and two empty pieces, hence 3 attempts
  // with 0 servers left.
  SetReseedOptions({"--reseed.urls=" + ClosedServer() + ",,"});
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  EXPECT_EQ(reseeder.ReseedFromServers(), 0);
  EXPECT_TRUE(log.Contains("Reseed: Failed to reseed from 0 servers after 3 attempts"));
}

TEST_F(ReseedBootstrap, OneWorkingServerAmongFailingOnes) {
  LoopbackServer server;
  std::string error;
  ASSERT_TRUE(StartHttps(server, {"/i2pseeds.su3", "file:" + SignedBundle()}, error)) << error;
  TrustTestCA trust;
  std::string good = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
  auto closed = ClosedServers(2);
  // The good server stands between two closed ones. The order of the tries is not checked, only
  // that a failure does not keep the call from reaching the good one.
  SetReseedOptions({"--reseed.urls=" + closed[0] + "," + good + "," + closed[1]});
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  // On success the result is the number of routers taken from the bundle, here 5.
  EXPECT_EQ(reseeder.ReseedFromServers(), 5);
  EXPECT_TRUE(log.Contains("Reseed: Downloading SU3 from " + good + "i2pseeds.su3"));
  EXPECT_TRUE(HasAll(Records()));
}

TEST_F(ReseedBootstrap, RoundsEvery30SecondsFor180Seconds) {
  SetReseedOptions({"--reseed.urls=" + ClosedServer()});
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  reseeder.Bootstrap();
  // Six pauses of 30 seconds make up the 180. The test's reseeder notes them in waits without
  // sleeping, so the test does not take three minutes.
  EXPECT_EQ(reseeder.waits, std::vector<int>(6, 30));
  EXPECT_EQ(CountLines(log, "Reseed: Failed to reseed from servers. Waiting for 30 seconds"), 6u);
  // One round comes before the first pause and one after each of the 6 pauses, which makes 7.
  EXPECT_EQ(CountLines(log, "Reseed: Failed to reseed from 0 servers after 1 attempts"), 7u);
  EXPECT_TRUE(log.Contains("Reseed: Failed to reseed from servers. Give up"));
}

// The reseeder's own pause, which a stop must cut short.
class PausingReseeder : public TestReseeder {
 public:
  using TestReseeder::TestReseeder;

 protected:
  // The pause is noted before it begins, so waits shows 30 even when a stop cuts it short. The
  // base class's Wait then does the real waiting.
  void Wait(int seconds) override {
    TestReseeder::Wait(seconds);
    Reseeder::Wait(seconds);
  }
};

// A stop asked for during the pause between rounds ends the pause and the
// rounds at once; one asked for before tries no server at all.
TEST_F(ReseedBootstrap, AStopEndsTheRounds) {
  // The scope covers both blocks: the stop asked for in the first still stands in the second,
  // which makes no request of its own.
  StopRequestScope scope;
  auto closed = ClosedServers(2);
  SetReseedOptions({"--reseed.urls=" + closed[0] + "," + closed[1]});
  {
    PausingReseeder reseeder(db);
    testutil::LogCapture log;
    // The future is declared after the reseeder and the log and so is destroyed before them. Its
    // destructor waits for the thread, so even when an ASSERT returns early, Bootstrap does not
    // run on with destroyed objects.
    auto bootstrap = std::async(std::launch::async, [&] { reseeder.Bootstrap(); });
    // Waiting for this line makes sure that the first round has failed and the pause is due before
    // the stop is asked for.
    ASSERT_TRUE(log.WaitFor("Reseed: Failed to reseed from servers. Waiting for 30 seconds", 20s));
    i2p::util::RequestStop();
    // 5 seconds is well under the 30 of the pause, so sitting the pause out would fail here. Once
    // the future is ready, waits can be read without racing the thread.
    ASSERT_EQ(bootstrap.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reseeder.waits, std::vector<int>{30});
    EXPECT_TRUE(log.Contains("Reseed: Abandoned: the router is stopping"));
    EXPECT_FALSE(log.Contains("Give up"));
  }
  {
    TestReseeder reseeder(db);
    testutil::LogCapture log;
    reseeder.Bootstrap();
    EXPECT_TRUE(reseeder.waits.empty());
    EXPECT_FALSE(log.Contains("Reseed: Downloading SU3 from "));
    EXPECT_TRUE(log.Contains("Reseed: Abandoned: the router is stopping"));
  }
}

TEST_F(ReseedBootstrap, OnlyMeshServersWithTheMeshOff) {
  SetReseedOptions({"--reseed.yggurls=http://[300::1]/"});
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  // -1 means that there was no server to try, unlike the 0 returned when servers were tried and
  // failed.
  EXPECT_EQ(reseeder.ReseedFromServers(), -1);
  EXPECT_TRUE(log.Contains("Reseed: No reseed servers specified"));
  // With no servers at all, another round could not help, so Bootstrap gives up without a single
  // pause.
  reseeder.Bootstrap();
  EXPECT_TRUE(reseeder.waits.empty());
  EXPECT_TRUE(log.Contains("Reseed: Failed to reseed from servers. Give up"));
}

TEST_F(ReseedBootstrap, MeshServersNeedAMeshAddress) {
  // the host's interfaces are not the test's to change
  if (!i2p::util::net::GetYggdrasilAddress().is_unspecified())
    GTEST_SKIP() << "this host has a Yggdrasil address";
  SetReseedOptions({"--meshnets.yggdrasil", "--reseed.yggurls=http://[300::1]/"});
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  // Turning the mesh on is not enough: without an address of its own the host still has no usable
  // server, so the result is the same -1 as with the mesh off.
  EXPECT_EQ(reseeder.ReseedFromServers(), -1);
  EXPECT_TRUE(log.Contains("Reseed: No reseed servers specified"));
  EXPECT_FALSE(log.Contains("Reseed: Yggdrasil is supported"));
}

// A record written to dir, as a bundle takes it; its path.
std::string WriteRecordFile(const std::string& dir, const i2p::data::PrivateKeys& keys,
                            const std::string& caps, uint64_t published) {
  auto bytes = ritool::WriteRecord(keys, storetest::PublishedSpec(caps, published));
  // The name carries the router's hash, so records of different routers in one directory do not
  // overwrite each other.
  std::string path = dir + "/routerInfo-" + keys.GetPublic()->GetIdentHash().ToBase64() + ".dat";
  WriteFile(path, bytes);
  return path;
}

i2p::data::IdentHash HashOf(const i2p::data::PrivateKeys& keys) {
  return keys.GetPublic()->GetIdentHash();
}

// A bundle of 10 is refused when more than 5 of its records are older than
// 270 hours. Only the bundle counts, and a refused bundle takes away only
// the routers it brought in: the database's own records stay, old or fresh,
// also one that the bundle updated.
TEST_F(ReseedBootstrap, OutdatedBundleTakesOnlyItsOwnRecordsAway) {
  // 300 hours back, in milliseconds: past the limit of 270 hours, yet newer than the 310 hours of
  // the database's own old records.
  const uint64_t old = storetest::NowMs() - 300 * storetest::kHour;
  struct Case {
    const char* name;
    int oldNew;        // new to the database and outdated (all floodfills)
    bool oldUpdate;    // one more outdated record updating one the database has
    // The expected return value: 0 for a refused bundle, otherwise all 10 records. Exactly 5
    // outdated records are still accepted, since the limit is more than 5.
    int result;
  } cases[] = {
      {"6 of 10 outdated, one an update", 5, true, 0},
      {"6 of 10 outdated", 6, false, 0},
      {"5 of 10 outdated", 5, false, 10},
      {"fresh bundle", 0, false, 10},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.ClearRouterInfos();
    // An empty list takes nothing away, so the count returned is 0.
    ASSERT_EQ(db.RemoveRouters({}), 0u);
    // The database before: 2 fresh and 6 old records (more than half of
    // 10), two of them floodfills.
    std::vector<i2p::data::IdentHash> before;
    std::vector<i2p::data::PrivateKeys> beforeKeys;
    // Records 0 and 2 are fresh and the other 6 are old. Since 0 and 1 are the floodfills, there
    // is one fresh and one old floodfill, and the old one is what the update case replaces.
    auto isOldBefore = [](int i) { return i != 0 && i != 2; };
    for (int i = 0; i < 8; i++) {
      beforeKeys.push_back(ritool::NewRouterKeys());
      // Old records are published at 300 + 10 = 310 hours ago, so the bundle's copy at 300 hours
      // counts as an update. Fresh ones are given 0 as their time.
      auto bytes = ritool::WriteRecord(
          beforeKeys.back(),
          storetest::PublishedSpec(i < 2 ? "XfR" : "LR", isOldBefore(i) ? old - 10 * storetest::kHour : 0));
      auto r = std::make_shared<i2p::data::RouterInfo>(bytes.data(), bytes.size());
      // The second argument has to agree with the caps written above: the first two records, with
      // "XfR", are put in as floodfills.
      db.Put(r, i < 2);
      before.push_back(r->GetIdentHash());
    }
    // The bundle.
    std::string dir = m_Work + "/case" + std::to_string(n++);
    std::filesystem::create_directories(dir);
    std::vector<std::string> files;
    std::vector<i2p::data::IdentHash> brought;
    // With 5 new outdated records and the update, fresh is 10 - 5 - 1 = 4. The loop then writes 9
    // records, 0 to 3 fresh and 4 to 8 outdated, and the update makes the tenth record and the
    // sixth outdated one.
    int fresh = 10 - c.oldNew - (c.oldUpdate ? 1 : 0);
    for (int i = 0; i < 10 - (c.oldUpdate ? 1 : 0); i++) {
      auto keys = ritool::NewRouterKeys();
      bool isOld = i >= fresh;
      files.push_back(WriteRecordFile(dir, keys, isOld ? "XfR" : "LR", isOld ? old : 0));
      // The updated router is left out of brought because the database had it before, so it must
      // survive a refusal.
      brought.push_back(HashOf(keys));
    }
    // newer than the database's copy (published 310 hours ago), still outdated
    if (c.oldUpdate) files.push_back(WriteRecordFile(dir, beforeKeys[1], "XfR", old));
    auto args = std::vector<std::string>{"--out", dir + "/bundle.su3"};
    args.insert(args.end(), files.begin(), files.end());
    std::string error;
    ASSERT_TRUE(MakeBundle(args, error)) << error;

    // Taken before the bundle is read, as the base for the counts at the end.
    size_t floodfillsBefore = db.GetNumFloodfills();
    TestReseeder reseeder(db);
    testutil::LogCapture log;
    EXPECT_EQ(reseeder.ProcessSU3File(dir + "/bundle.su3"), c.result);
    EXPECT_EQ(log.Contains("Reseed: Mammoth's shit\n\t   *_____*"), c.result == 0);
    // the database's own old records are not judged
    for (int i = 0; i < 8; i++) {
      // Fresh records have nothing to report, and record 1 is skipped in the update case because
      // there it is judged as part of the bundle.
      if (!isOldBefore(i) || (c.oldUpdate && i == 1)) continue;
      EXPECT_FALSE(log.Contains("Reseed: Router " + before[i].ToBase64() + " is outdated"));
    }
    if (c.oldUpdate) {
      // The hours are the age of the bundle's copy: 300, not the 310 of the copy it replaced, and
      // not the excess over 270.
      EXPECT_TRUE(log.Contains("Reseed: Router " + before[1].ToBase64() + " is outdated by 300 hours"));
    }
    for (const auto& h : before) EXPECT_TRUE(db.HasRouter(h)) << h.ToBase64();
    EXPECT_TRUE(db.HasFloodfill(before[0]));
    EXPECT_TRUE(db.HasFloodfill(before[1]));
    for (const auto& h : brought) {
      EXPECT_EQ(db.HasRouter(h), c.result != 0) << h.ToBase64();
      // A refused router must leave the floodfills as well as the routers; all outdated newcomers
      // are floodfills, so a leftover would show here.
      EXPECT_FALSE(c.result == 0 && db.HasFloodfill(h)) << h.ToBase64();
    }
    if (c.result == 0) {
      EXPECT_EQ(db.GetNumRouters(), before.size());
      EXPECT_EQ(db.GetNumFloodfills(), floodfillsBefore);
    } else {
      // For 5 of 10 outdated this is 8 + 10 = 18 routers and 2 + 5 = 7 floodfills, as the fresh
      // newcomers carry "LR" and add no floodfill.
      EXPECT_EQ(db.GetNumRouters(), before.size() + brought.size());
      EXPECT_EQ(db.GetNumFloodfills(), floodfillsBefore + static_cast<size_t>(c.oldNew));
    }
  }
}

// The sample's records are a year old by now: the whole bundle is outdated.
// In its own time all 100 are taken.
TEST_F(ReseedBootstrap, SampleBundleNowAndThen) {
  const std::string sample = testutil::FixturesDir() + "/i2pseeds-sample.su3";
  {
    TestReseeder reseeder(db);
    testutil::LogCapture log;
    // This refusal has to come before the clock is moved, and it must leave the database empty, or
    // the count of 100 below would prove nothing.
    EXPECT_EQ(reseeder.ProcessSU3File(sample), 0);
    EXPECT_TRUE(log.Contains("Reseed: Mammoth's shit"));
    EXPECT_EQ(db.GetNumRouters(), 0u);
  }
  // The offset is the wanted time less the present one, negative for a past time. The router's
  // clock then reads one hour after the bundle was published, so its records are judged by their
  // age at that moment.
  i2p::util::SetTimeOffset(kSampleTime + 3600 - static_cast<int64_t>(std::time(nullptr)));
  TestReseeder reseeder(db);
  EXPECT_EQ(reseeder.ProcessSU3File(sample), 100);
  EXPECT_EQ(db.GetNumRouters(), 100u);
}

// The database makes its reseeder once, with the certificates of the folder.
TEST_F(ReseedBootstrap, DatabaseReseed) {
  CertificatesFolder certs({CertsDir() + "/signer.crt"});
  SetReseedOptions({"--reseed.verify=true", "--reseed.file=" + SignedBundle()});
  testutil::LogCapture log;
  db.Reseed();
  EXPECT_TRUE(log.Contains("Reseed: 1 certificates loaded"));
  EXPECT_TRUE(HasAll(Records()));
  // The routers are cleared so that finding them again proves the second reseed did its work, and
  // the log is cleared so that the line about certificates can only come from the second call.
  db.ClearRouterInfos();
  log.Clear();
  db.Reseed();
  EXPECT_FALSE(log.Contains("certificates loaded"));
  EXPECT_TRUE(HasAll(Records()));
}

}  // namespace
