// Reseeding of real routers in the loopback test network: from a local
// signed bundle, from an HTTPS reseed server trusted through the test CA,
// through a redirect, through SOCKS5 and HTTP proxies, and a round in which
// every server fails. The bundles hold records of routers that do not
// run (loopback addresses, network 77), never real ones.
//
// A download that fails while the router reseeds from its server list
// starts rounds that block its start for three minutes; cases that expect a
// failure name one URL through reseed.file instead, which is tried once.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/PyRunner.h"
#include "common/Wait.h"
#include "e2e/ReseedSetup.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRecords = 5;
// Hosts of the routers in the bundles: far above those that run.
constexpr int kFirstRecordHost = 200;

class ReseedNetwork : public e2e::NetworkTest {
 protected:
  void SetUp() override {
    e2e::NetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (e2e::FindProgram("python3").empty() || e2e::FindProgram("openssl").empty())
      ORACLE_UNAVAILABLE("python3 and openssl are needed to make bundles and run the servers");
    m_Work = Net().Dir() + "/bundles";
    std::string error;
    ASSERT_TRUE(e2e::MakeRecords(m_Work, kRecords, kFirstRecordHost, m_Records, error)) << error;
  }

  // A bundle of the records signed by key (of ReseedCertsDir()), under the
  // test signer's name.
  std::string Bundle(const std::string& name, const std::string& key = "signer.key") {
    std::string out = m_Work + "/" + name;
    std::string error;
    EXPECT_TRUE(e2e::MakeBundle(out, {"--key", e2e::ReseedCertsDir() + "/" + key}, m_Records, error))
        << error;
    return out;
  }

  // A router that reseeds only with a valid signature of the test signer.
  e2e::TestRouter& AddRouter(int index) {
    auto& r = Net().AddRouter(index);
    r.SetOption("reseed.verify", "true");
    EXPECT_TRUE(e2e::InstallReseedCertificate(r, "signer.crt"));
    return r;
  }

  // A router that trusts the test CA, as a router trusts the system's.
  e2e::TestRouter& AddTrustingRouter(int index) {
    auto& r = AddRouter(index);
    r.SetEnvironment("SSL_CERT_FILE", e2e::ReseedCertsDir() + "/ca.crt");
    return r;
  }

  void StartHttps(e2e::ReseedServer& server, std::vector<std::string> routes,
                  const std::string& cert = "server") {
    std::string error;
    ASSERT_TRUE(e2e::StartHttpsServer(Net(), server, cert, routes, error)) << error;
  }

  // Every record of the bundle reached the router's database, and the
  // router went on to start its services.
  void ExpectReseeded(e2e::TestRouter& r) {
    ASSERT_TRUE(r.WaitUntilStarted(40s)) << r.Describe();
    for (const auto& rec : m_Records)
      EXPECT_TRUE(r.HasLog("NetDb: RouterInfo added: " + rec.hash)) << rec.hash << "\n" << r.Describe();
    EXPECT_TRUE(r.HasLog("Reseed: 1 certificates loaded")) << r.Describe();
    EXPECT_FALSE(r.HasLog("Reseed: Failed to reseed")) << r.Describe();
  }

  // The router tried once, added nothing and started all the same.
  void ExpectFailedOnce(e2e::TestRouter& r, const std::string& what) {
    ASSERT_TRUE(r.WaitUntilStarted(40s)) << r.Describe();
    EXPECT_TRUE(r.HasLog("Reseed: Failed to reseed from " + what + "\n")) << r.Describe();
    EXPECT_FALSE(r.HasLog("NetDb: RouterInfo added: ")) << r.Describe();
    EXPECT_FALSE(r.HasLog("Reseed: Failed to reseed from servers")) << r.Describe();
  }

  static std::string Url(const e2e::ReseedServer& server, const std::string& path,
                         const std::string& host = "localhost") {
    return "https://" + host + ":" + std::to_string(server.Port()) + path;
  }

  std::string m_Work;
  std::vector<e2e::TestRecord> m_Records;
};

TEST_F(ReseedNetwork, FromASignedLocalBundle) {
  auto& good = AddRouter(2);
  const std::string bundle = Bundle("seeds.su3");
  good.SetOption("reseed.file", bundle);
  good.SetOption("persist.netdbinterval", "15");  // the shortest: the first save 15 s after start
  // Nothing listens at the records' addresses, and a record whose router
  // could not be reached is not saved: trusting only a router that does not
  // exist keeps the router's tunnel builds away from them until the save.
  good.SetOption("trust.enabled", "true");
  good.SetOption("trust.routers", std::string(43, 'A') + "=");
  // Signed by another key under the same signer's name.
  auto& forged = AddRouter(3);
  const std::string forgery = Bundle("forged.su3", "other_signer.key");
  forged.SetOption("reseed.file", forgery);
  for (auto* r : {&good, &forged}) ASSERT_TRUE(r->Start()) << r->Describe();

  ExpectReseeded(good);
  for (const auto& rec : m_Records)
    EXPECT_TRUE(good.HasLog("Reseed: Processing file routerInfo-" + rec.hash + ".dat ")) << good.Describe();

  ExpectFailedOnce(forged, forgery);
  EXPECT_TRUE(forged.HasLog("Reseed: SU3 signature verification failed")) << forged.Describe();
  EXPECT_TRUE(forged.HasLog("Reseed: SU3 verification failed")) << forged.Describe();

  // The records are kept in netDb/ as they came in the bundle.
  ASSERT_TRUE(good.WaitForLog("NetDb: Saved ", 40s)) << good.Describe();
  for (const auto& rec : m_Records) {
    const std::string file = e2e::NetDbFile(good, rec.hash);
    EXPECT_TRUE(testutil::WaitUntil([&] { return fs::exists(file); }, 10s)) << file << "\n" << good.Describe();
    EXPECT_EQ(e2e::ReadWholeFile(file), e2e::ReadWholeFile(rec.path)) << file;
  }
  EXPECT_TRUE(good.Stop()) << good.Describe();
  EXPECT_TRUE(forged.Stop()) << forged.Describe();
}

TEST_F(ReseedNetwork, FromAnHttpsServerTrustedThroughTheTestCA) {
  e2e::ReseedServer server;
  const std::string bundle = Bundle("seeds.su3");
  StartHttps(server, {"/i2pseeds.su3", "file:" + bundle});
  auto& trusting = AddTrustingRouter(2);
  trusting.SetOption("reseed.urls", Url(server, "/"));
  // The system's trust alone does not know the test CA.
  auto& untrusting = AddRouter(3);
  const std::string url = Url(server, "/i2pseeds.su3");
  untrusting.SetOption("reseed.file", url);
  for (auto* r : {&trusting, &untrusting}) ASSERT_TRUE(r->Start()) << r->Describe();

  ExpectReseeded(trusting);
  EXPECT_TRUE(trusting.HasLog("Reseed: Downloading SU3 from " + url)) << trusting.Describe();
  EXPECT_TRUE(trusting.HasLog("Reseed: Connected to 127.0.0.1")) << trusting.Describe();
  EXPECT_TRUE(trusting.HasLog("Reseed: Got " + std::to_string(fs::file_size(bundle)) +
                              " bytes of data from " + url))
      << trusting.Describe();

  ExpectFailedOnce(untrusting, url);
  EXPECT_TRUE(untrusting.HasLog("Reseed: SSL handshake failed: ")) << untrusting.Describe();
  // Only the trusting router's request got through the handshake.
  EXPECT_EQ(server.Count("REQUEST GET " + url + " HTTP/1.0"), 1u) << server.Output();
  for (auto* r : {&trusting, &untrusting}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

TEST_F(ReseedNetwork, ARedirectIsFollowedOnlyWhenAllowed) {
  e2e::ReseedServer server;
  StartHttps(server, {"/i2pseeds.su3", "file:" + Bundle("seeds.su3"), "/old/i2pseeds.su3",
                      "redirect:302:https://localhost:{port}/i2pseeds.su3"});
  const std::string moved = Url(server, "/old/i2pseeds.su3");
  auto& following = AddTrustingRouter(2);
  following.SetOption("reseed.followredirect", "true");
  following.SetOption("reseed.urls", Url(server, "/old/"));
  auto& staying = AddTrustingRouter(3);
  staying.SetOption("reseed.file", moved);
  for (auto* r : {&following, &staying}) ASSERT_TRUE(r->Start()) << r->Describe();

  ExpectReseeded(following);
  EXPECT_TRUE(following.HasLog("Reseed: Received redirect from " + moved)) << following.Describe();

  ExpectFailedOnce(staying, moved);
  EXPECT_TRUE(staying.HasLog("Reseed: Failed to reseed from " + moved + ", http code 302"))
      << staying.Describe();
  EXPECT_FALSE(staying.HasLog("Reseed: Received redirect")) << staying.Describe();
  EXPECT_EQ(server.Count("REQUEST GET " + moved + " HTTP/1.0"), 2u) << server.Output();
  EXPECT_EQ(server.Count("REQUEST GET " + Url(server, "/i2pseeds.su3") + " HTTP/1.0"), 1u)
      << server.Output();
  for (auto* r : {&following, &staying}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

TEST_F(ReseedNetwork, ThroughSocksAndHttpProxies) {
  e2e::ReseedServer server, socks, http;
  StartHttps(server, {"/i2pseeds.su3", "file:" + Bundle("seeds.su3")});
  std::string error;
  ASSERT_TRUE(socks.Start(Net(), {"socks"}, error)) << error;
  ASSERT_TRUE(http.Start(Net(), {"httpproxy"}, error)) << error;
  // with credentials, which no log line may show
  auto& viaSocks = AddTrustingRouter(2);
  viaSocks.SetOption("reseed.proxy", "socks://alice:hunter2@127.0.0.1:" + std::to_string(socks.Port()));
  auto& viaHttp = AddTrustingRouter(3);
  viaHttp.SetOption("reseed.proxy", "http://alice:hunter2%40x@127.0.0.1:" + std::to_string(http.Port()));
  for (auto* r : {&viaSocks, &viaHttp}) {
    r->SetOption("reseed.urls", Url(server, "/"));
    ASSERT_TRUE(r->Start()) << r->Describe();
  }
  const std::string target = "localhost:" + std::to_string(server.Port());
  for (auto* r : {&viaSocks, &viaHttp}) {
    ExpectReseeded(*r);
    // no connection of its own to the server
    EXPECT_FALSE(r->HasLog("Reseed: Connected to 127.0.0.1")) << r->Describe();
    EXPECT_FALSE(r->HasLog("hunter2")) << r->Describe();
  }
  // The proxies are handed the server's name, not an address.
  EXPECT_EQ(socks.Count("SOCKS " + target + " atyp 3"), 1u) << socks.Output();
  EXPECT_EQ(http.Count("CONNECT CONNECT " + target + " HTTP/1.1"), 1u) << http.Output();
  EXPECT_EQ(http.Count("HEADER Proxy-Authorization: Basic "), 1u) << http.Output();
  EXPECT_EQ(server.Count("REQUEST GET " + Url(server, "/i2pseeds.su3") + " HTTP/1.0"), 2u)
      << server.Output();
  for (auto* r : {&viaSocks, &viaHttp}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

// Three servers that fail each in its own way: one answers 404, one refuses
// connections, one shows a certificate for another name. The round tries
// each once, logs the failure and the router waits for the next round (the
// rounds go on for three minutes, longer than a test may take; the reseed
// unit tests follow them to the end).
TEST_F(ReseedNetwork, ARoundOfFailingServers) {
  e2e::ReseedServer missing, impostor;
  StartHttps(missing, {});  // every path 404
  StartHttps(impostor, {"/i2pseeds.su3", "file:" + Bundle("seeds.su3")}, "wrongname");
  const uint16_t closed = e2e::UnusedPort(Net());
  ASSERT_NE(closed, 0);
  const std::vector<std::string> urls = {Url(missing, "/"), "https://127.0.0.1:" + std::to_string(closed) + "/",
                                         Url(impostor, "/")};
  auto& r = AddTrustingRouter(2);
  r.SetOption("reseed.urls", urls[0] + "," + urls[1] + "," + urls[2]);
  ASSERT_TRUE(r.Start()) << r.Describe();

  ASSERT_TRUE(r.WaitForLog("Reseed: Failed to reseed from servers. Waiting for 30 seconds", 30s))
      << r.Describe();
  EXPECT_TRUE(r.Running()) << r.Describe();
  const std::string round = r.Log();
  EXPECT_NE(round.find("Reseed: Failed to reseed from 0 servers after 3 attempts"), std::string::npos)
      << r.Describe();
  for (const auto& url : urls) {
    const std::string line = "Reseed: Downloading SU3 from " + url + "i2pseeds.su3";
    auto first = round.find(line);
    EXPECT_NE(first, std::string::npos) << url << "\n" << r.Describe();
    EXPECT_EQ(round.find(line, first + 1), std::string::npos) << url << " tried twice\n" << r.Describe();
  }
  EXPECT_NE(round.find("Reseed: Failed to reseed from " + urls[0] + "i2pseeds.su3, http code 404"),
            std::string::npos)
      << r.Describe();
  EXPECT_NE(round.find("Reseed: Failed to connect to 127.0.0.1"), std::string::npos) << r.Describe();
  EXPECT_NE(round.find("Reseed: SSL handshake failed: "), std::string::npos) << r.Describe();
  EXPECT_EQ(round.find("NetDb: RouterInfo added: "), std::string::npos) << r.Describe();
  EXPECT_EQ(impostor.Count("REQUEST GET"), 0u) << impostor.Output();
  EXPECT_TRUE(r.Stop()) << r.Describe();
}

// A stop asked for during the start is obeyed at once: SIGTERM while the
// router waits on a reseed server that never answers, SIGINT while it pauses
// between rounds. The start is cut short and the router stops as on any
// stop, within 5 s (the rounds would hold it for three minutes).
TEST_F(ReseedNetwork, AStopDuringTheStartIsObeyedAtOnce) {
  e2e::ReseedServer silent;
  std::string error;
  ASSERT_TRUE(silent.Start(Net(), {"silent"}, error)) << error;
  const uint16_t closed = e2e::UnusedPort(Net());
  ASSERT_NE(closed, 0);
  auto& downloading = AddTrustingRouter(2);
  downloading.SetOption("reseed.urls", "https://127.0.0.1:" + std::to_string(silent.Port()) + "/");
  auto& pausing = AddTrustingRouter(3);
  pausing.SetOption("reseed.urls", "https://127.0.0.1:" + std::to_string(closed) + "/");
  for (auto* r : {&downloading, &pausing}) ASSERT_TRUE(r->Start()) << r->Describe();

  ASSERT_TRUE(testutil::WaitUntil([&] { return silent.Count("ACCEPTED") > 0; }, 30s)) << downloading.Describe();
  ASSERT_TRUE(pausing.WaitForLog("Reseed: Failed to reseed from servers. Waiting for 30 seconds", 30s))
      << pausing.Describe();
  ASSERT_EQ(kill(downloading.Pid(), SIGTERM), 0);
  ASSERT_EQ(kill(pausing.Pid(), SIGINT), 0);
  for (auto* r : {&downloading, &pausing}) {
    EXPECT_TRUE(testutil::WaitUntil([&] { return !r->Running(); }, 5s)) << r->Describe();
    auto result = r->Result();
    EXPECT_TRUE(result.exited && result.status == 0) << r->Describe();
    EXPECT_TRUE(r->HasLog("Reseed: Abandoned: the router is stopping")) << r->Describe();
    EXPECT_TRUE(r->HasLog("Daemon: Stop requested, start cut short")) << r->Describe();
    EXPECT_FALSE(r->HasLog("Daemon: Starting Transports")) << r->Describe();
    EXPECT_TRUE(r->HasLog("Daemon: Shutting down")) << r->Describe();
    EXPECT_FALSE(r->HasLog("Graceful shutdown")) << r->Describe();
  }
  EXPECT_TRUE(downloading.HasLog("Reseed: SSL handshake failed: ")) << downloading.Describe();
}

}  // namespace
