// Where a reseed takes its bundle from: reseed.file (a path or an HTTPS
// URL), reseed.zipfile, or rounds over the reseed servers; the check of the
// database for outdated records after a bundle; the database's own reseed.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "ReseedTestHelpers.h"
#include "base/NetUtil.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"
#include "netdb/NetDbServices.h"

namespace {

using namespace reseedtest;

// When the sample bundle was published (its version), in seconds.
constexpr int64_t kSampleTime = 1763092801;

size_t CountLines(testutil::LogCapture& log, const std::string& text) {
  log.Flush();
  auto lines = log.Lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

std::string ClosedServer() { return "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/"; }

class ReseedBootstrap : public ReseedTest {
 protected:
  void TearDown() override {
    i2p::util::SetTimeOffset(0);
    ReseedTest::TearDown();
  }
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
  EXPECT_TRUE(reseeder.waits.empty());
}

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
  TrustTestCA trust;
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
    std::vector<std::string> urls;
    std::string list;
    for (int i = 0; i < c.servers; i++) {
      urls.push_back(ClosedServer());
      list += (i ? "," : "") + urls.back();
    }
    SetReseedOptions({"--reseed.urls=" + list});
    TestReseeder reseeder(db);
    testutil::LogCapture log;
    EXPECT_EQ(reseeder.ReseedFromServers(), 0);
    EXPECT_TRUE(log.Contains("Reseed: Failed to reseed from " + std::to_string(c.left) +
                             " servers after " + std::to_string(c.attempts) + " attempts"));
    EXPECT_EQ(CountLines(log, "Reseed: Downloading SU3 from "), static_cast<size_t>(c.attempts));
    int tried = 0;
    for (const auto& u : urls) {
      size_t n = CountLines(log, "Reseed: Downloading SU3 from " + u + "i2pseeds.su3");
      EXPECT_LE(n, 1u) << u;
      tried += static_cast<int>(n);
    }
    EXPECT_EQ(tried, c.attempts);
  }
}

TEST_F(ReseedBootstrap, EmptyPiecesOfTheListAreServersToo) {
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
  SetReseedOptions({"--reseed.urls=" + ClosedServer() + "," + good + "," + ClosedServer()});
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  EXPECT_EQ(reseeder.ReseedFromServers(), 5);
  EXPECT_TRUE(log.Contains("Reseed: Downloading SU3 from " + good + "i2pseeds.su3"));
  EXPECT_TRUE(HasAll(Records()));
}

TEST_F(ReseedBootstrap, RoundsEvery30SecondsFor180Seconds) {
  SetReseedOptions({"--reseed.urls=" + ClosedServer()});
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  reseeder.Bootstrap();
  EXPECT_EQ(reseeder.waits, std::vector<int>(6, 30));
  EXPECT_EQ(CountLines(log, "Reseed: Failed to reseed from servers. Waiting for 30 seconds"), 6u);
  EXPECT_EQ(CountLines(log, "Reseed: Failed to reseed from 0 servers after 1 attempts"), 7u);
  EXPECT_TRUE(log.Contains("Reseed: Failed to reseed from servers. Give up"));
}

TEST_F(ReseedBootstrap, OnlyMeshServersWithTheMeshOff) {
  SetReseedOptions({"--reseed.yggurls=http://[300::1]/"});
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  EXPECT_EQ(reseeder.ReseedFromServers(), -1);
  EXPECT_TRUE(log.Contains("Reseed: No reseed servers specified"));
  reseeder.Bootstrap();
  EXPECT_TRUE(reseeder.waits.empty());
  EXPECT_TRUE(log.Contains("Reseed: Failed to reseed from servers. Give up"));
}

TEST_F(ReseedBootstrap, MeshServersNeedAMeshAddress) {
  if (!i2p::util::net::GetYggdrasilAddress().is_unspecified())
    GTEST_SKIP() << "this host has a Yggdrasil address";
  SetReseedOptions({"--meshnets.yggdrasil", "--reseed.yggurls=http://[300::1]/"});
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  EXPECT_EQ(reseeder.ReseedFromServers(), -1);
  EXPECT_TRUE(log.Contains("Reseed: No reseed servers specified"));
  EXPECT_FALSE(log.Contains("Reseed: Yggdrasil is supported"));
}

// 10 fresh records into a database holding old ones: more than half as many
// old ones as new ones empties it.
TEST_F(ReseedBootstrap, OutdatedRecordsInTheDatabase) {
  Records(10);
  auto bundle = SignedBundle();
  struct Case {
    int old;
    int result;
    size_t left;
  } cases[] = {{6, 0, 0}, {5, 10, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old);
    db.ClearRouterInfos();
    std::vector<std::string> oldHashes;
    for (int i = 0; i < c.old; i++) {
      auto keys = ritool::NewRouterKeys();
      auto bytes = ritool::WriteRecord(keys, storetest::PublishedSpec("LR", storetest::NowMs() - 300 * storetest::kHour));
      db.Put(std::make_shared<i2p::data::RouterInfo>(bytes.data(), bytes.size()));
      oldHashes.push_back(keys.GetPublic()->GetIdentHash().ToBase64());
    }
    TestReseeder reseeder(db);
    testutil::LogCapture log;
    EXPECT_EQ(reseeder.ProcessSU3File(bundle), c.result);
    EXPECT_EQ(db.GetNumRouters(), c.left);
    for (const auto& h : oldHashes)
      EXPECT_TRUE(log.Contains("Reseed: Router " + h + " is outdated by 300 hours"));
    EXPECT_EQ(log.Contains("Reseed: Mammoth's shit\n\t   *_____*"), c.result == 0);
  }
}

// The sample's records are a year old by now: the whole bundle is outdated.
// In its own time all 100 are taken.
TEST_F(ReseedBootstrap, SampleBundleNowAndThen) {
  const std::string sample = testutil::FixturesDir() + "/i2pseeds-sample.su3";
  {
    TestReseeder reseeder(db);
    testutil::LogCapture log;
    EXPECT_EQ(reseeder.ProcessSU3File(sample), 0);
    EXPECT_TRUE(log.Contains("Reseed: Mammoth's shit"));
    EXPECT_EQ(db.GetNumRouters(), 0u);
  }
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
  db.ClearRouterInfos();
  log.Clear();
  db.Reseed();
  EXPECT_FALSE(log.Contains("certificates loaded"));
  EXPECT_TRUE(HasAll(Records()));
}

}  // namespace
