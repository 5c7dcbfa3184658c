// The synchronisation steps against the loopback API stub over HTTPS:
// which files each step writes, what a failed download leaves (the old
// files, no ".tmp"), and the registration and heartbeat bodies.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "e2e/ReseedSetup.h"
#include "launcher/FakeWebApi.h"
#include "launcher/LauncherTestHelpers.h"
#include "launcher/Sync.h"

namespace {

using namespace launchertest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The zero bytes come from a counted string because a plain literal would end at the first of
// them. 6 + 10 + 8 makes 24 bytes, so a copy that stopped at a zero would show when the files are
// compared.
const std::string SU3 = std::string("I2Psu3") + std::string(10, '\0') + "a bundle";

// The real client with every time-out cut to one second: a slow body then
// fails a step in a second, as it fails the launcher's in fifteen.
class ShortTimeouts : public quillgate::WebApi {
 public:
  // Keeps only a reference, so the wrapped client must outlive it. Serve replaces m_Api, hence a
  // new wrapper has to be made after each Serve.
  explicit ShortTimeouts(quillgate::WebApi& api) : m_Api(api) {}
  bool Get(const std::string& path, std::chrono::milliseconds timeout, std::string& body,
           std::string& error) override {
    return m_Api.Get(path, std::min<std::chrono::milliseconds>(timeout, 1s), body, error);
  }
  bool PostJSON(const std::string& path, const nlohmann::json& payload, std::chrono::milliseconds timeout) override {
    return m_Api.PostJSON(path, payload, std::min<std::chrono::milliseconds>(timeout, 1s));
  }

 private:
  quillgate::WebApi& m_Api;
};

class SyncSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::FindProgram("python3").empty()) ORACLE_UNAVAILABLE("python3 runs the API stub");
    m_Dir = testutil::MakeTempDir("sync");
    m_Served = m_Dir + "/served";
    m_Data = m_Dir + "/data";
    fs::create_directories(m_Data);
    WriteFile(m_Served + "/cert", ReadFile(CertsDir() + "/signer.crt"));
    WriteFile(m_Served + "/su3", SU3);
  }
  void TearDown() override {
    // The stub goes first because it serves files out of m_Dir. After a failure the folder stays
    // on disk, so what the steps wrote can be looked at.
    m_Stub.reset();
    if (!HasFailure()) testutil::RemoveTree(m_Dir);
  }

  // The stub with every API path answered as given (file:... from served/).
  void Serve(const std::string& cert, const std::string& su3, const std::string& log) {
    // Each call puts a new stub in place of the last, so the request counts start again and a loop
    // can expect exactly 1 per round.
    m_Stub = std::make_unique<ApiStub>();
    std::string error;
    // An ASSERT in a helper returns only from the helper, which is why the tests wrap Serve in
    // ASSERT_NO_FATAL_FAILURE. Without that they would go on with the previous client, or with
    // none.
    ASSERT_TRUE(m_Stub->Start(nullptr, "https", 0,
                             {"/api/domain-cert", cert, "/api/reseed.su3", su3, "/api/domains/log", log}, error))
        << error;
    m_Api = std::make_unique<quillgate::HttpsWebApi>(m_Stub->Base(), CertsDir() + "/ca.crt");
  }
  std::string File(const char* name) { return "file:" + m_Served + "/" + name; }

  std::string m_Dir, m_Served, m_Data;
  std::unique_ptr<ApiStub> m_Stub;
  std::unique_ptr<quillgate::HttpsWebApi> m_Api;
};

TEST_F(SyncSteps, TheCertificateIsFetchedOnlyWhileMissingAndOnlyIfItIsOne) {
  quillgate::SyncFiles files(m_Data);
  // Each bad answer must cost one request and leave no file, so the next round again starts with
  // the certificate missing.
  for (const char* bad : {"html", "status:404", "status:500"}) {
    SCOPED_TRACE(bad);
    ASSERT_NO_FATAL_FAILURE(Serve(bad, "status:404", "status:404"));
    quillgate::EnsureDomainCert(*m_Api, files.cert);
    EXPECT_EQ(m_Stub->WaitForCount("REQUEST GET /api/domain-cert", 1, 5s), 1u);
    EXPECT_FALSE(Exists(files.cert));
    EXPECT_TRUE(FilesEndingIn(m_Data, ".tmp").empty());
  }
  ASSERT_NO_FATAL_FAILURE(Serve(File("cert"), "status:404", "status:404"));
  quillgate::EnsureDomainCert(*m_Api, files.cert);
  EXPECT_EQ(ReadFile(files.cert), ReadFile(m_Served + "/cert"));
  EXPECT_EQ(Mode(files.cert), 0644);
  // The file exists now, so these two calls must return without a request; the count on this stub
  // stays at the 1 of the call before.
  quillgate::EnsureDomainCert(*m_Api, files.cert);
  quillgate::EnsureDomainCert(*m_Api, files.cert);
  EXPECT_EQ(m_Stub->WaitForCount("REQUEST GET /api/domain-cert", 1, 5s), 1u);
}

TEST_F(SyncSteps, FailedDownloadsKeepTheOldFiles) {
  quillgate::SyncFiles files(m_Data);
  WriteFile(files.reseed, "old bundle");
  WriteFile(files.domainLog, "");
  WriteFile(files.hostsTxt, "");
  // a log that verifies, the body of a slow answer
  auto o = MakeNameLog(m_Served + "/log", {"slow.i2p=" + std::string(516, 'A') + "AA=="});
  if (o.skipped) ORACLE_UNAVAILABLE(o.error);
  ASSERT_TRUE(o.ok) << o.error;
  // The log's own certificate is installed, so a complete log would pass its check and the slow
  // round can fail only for its unfinished body.
  WriteFile(files.cert, ReadFile(m_Served + "/log/cert.pem"));
  // an HTML page with 200 is no bundle and no log; a bundle or a log whose
  // body is still coming at the time-out (the rest only line feeds) is none
  // either
  for (std::string bad : {"html", "status:404", "status:500", "garbage", "slow"}) {
    SCOPED_TRACE(bad);
    if (bad == "slow")
      ASSERT_NO_FATAL_FAILURE(Serve("status:404", "slow:" + m_Served + "/su3", "slow:" + m_Served + "/log/log.jsonl"));
    else
      ASSERT_NO_FATAL_FAILURE(Serve("status:404", bad, bad));
    ShortTimeouts api(*m_Api);
    quillgate::DownloadReseed(api, files.reseed);
    quillgate::DownloadAndVerifyDomainLog(api, files.domainLog, files.cert);
    EXPECT_EQ(m_Stub->WaitForCount("REQUEST GET /api/reseed.su3", 1, 5s), 1u);
    EXPECT_EQ(m_Stub->WaitForCount("REQUEST GET /api/domains/log", 1, 5s), 1u);
    EXPECT_EQ(ReadFile(files.reseed), "old bundle");
    // Checked apart from the content: the old log is empty, so an empty read alone would not prove
    // that the file is still there.
    EXPECT_TRUE(Exists(files.domainLog));
    EXPECT_EQ(ReadFile(files.domainLog), "");
    EXPECT_TRUE(FilesEndingIn(m_Data, ".tmp").empty());
  }
  // the same files served whole replace the old ones
  ASSERT_NO_FATAL_FAILURE(Serve("status:404", File("su3"), File("log/log.jsonl")));
  // Without this last round, steps that never wrote anything would pass the loop above.
  quillgate::DownloadReseed(*m_Api, files.reseed);
  quillgate::DownloadAndVerifyDomainLog(*m_Api, files.domainLog, files.cert);
  EXPECT_EQ(ReadFile(files.reseed), SU3);
  EXPECT_EQ(Mode(files.reseed), 0644);
  EXPECT_EQ(ReadFile(files.domainLog), ReadFile(m_Served + "/log/log.jsonl"));
}

TEST_F(SyncSteps, ACycleRegistersTheNodeOnlyOnceItsKeysExist) {
  quillgate::SyncFiles files(m_Data);
  ASSERT_NO_FATAL_FAILURE(Serve(File("cert"), File("su3"), "status:404"));
  quillgate::SyncCycle(*m_Api, files);
  EXPECT_EQ(m_Stub->WaitForCount("REQUEST GET /api/reseed.su3", 1, 5s), 1u);
  EXPECT_TRUE(m_Stub->Posts("/api/nodes/register").empty());
  EXPECT_TRUE(m_Stub->Posts("/api/nodes/heartbeat").empty());
  EXPECT_EQ(m_Stub->Count("REQUEST GET /api/domain-cert"), 0u) << "a cycle never fetches the certificate";

  WriteFile(files.routerKeys, e2e::RandomBytes(391, 7));
  const std::string id = PythonIdent(files.routerKeys);
  if (id.empty()) ORACLE_UNAVAILABLE("name_log.py ident did not run");
  // 43 characters is what a 32-byte hash takes in base64 without padding: 256 bits at 6 bits a
  // character is 42.7, rounded up.
  ASSERT_EQ(id.size(), 43u);
  quillgate::SyncCycle(*m_Api, files);
  // The heartbeat is awaited because it is posted last; once the stub has logged it, the
  // registration has arrived as well.
  EXPECT_EQ(m_Stub->WaitForCount("POST /api/nodes/heartbeat", 1, 5s), 1u);
  // The bodies are compared as text. nlohmann::json writes object keys in sorted order and without
  // spaces, so the fields stand alphabetically here; the one-element vector also rules out a
  // second registration.
  EXPECT_EQ(m_Stub->Posts("/api/nodes/register"),
            std::vector<std::string>{R"({"ip_address":"0.0.0.0","port":17850,"router_ident":")" + id +
                                     R"(","wallet_address":""})"});
  EXPECT_EQ(m_Stub->Posts("/api/nodes/heartbeat"), std::vector<std::string>{R"({"router_ident":")" + id + "\"}"});
  // register before heartbeat
  const std::string out = m_Stub->Output();
  // A missing registration would make the left side npos and fail. A missing heartbeat would pass
  // this line, but the checks above catch it.
  EXPECT_LT(out.find("POST /api/nodes/register"), out.find("POST /api/nodes/heartbeat"));
}

TEST(RouterIdent, IsTheKeysFilesHashAndFollowsEveryByte) {
  const std::string dir = testutil::MakeTempDir("ident");
  const std::string keys = dir + "/router.keys";
  const std::string other = dir + "/other.keys";
  std::string content = e2e::RandomBytes(679, 3);
  WriteFile(keys, content);
  content[678] ^= 1;  // one bit of the last byte
  WriteFile(other, content);
  // The Python script works out the idents independently, one output line per command in the order
  // given, so lines[0] belongs to keys and lines[1] to other.
  auto py = testutil::RunPythonScript("launcher/py/name_log.py", {"ident " + keys, "ident " + other}, true);
  ASSERT_PY_OK(py);
  std::string a, b, error;
  ASSERT_TRUE(quillgate::ComputeRouterIdent(keys, a, error)) << error;
  ASSERT_TRUE(quillgate::ComputeRouterIdent(other, b, error)) << error;
  EXPECT_EQ(a, py.lines[0]);
  EXPECT_EQ(b, py.lines[1]);
  EXPECT_NE(a, b);
  EXPECT_FALSE(quillgate::ComputeRouterIdent(dir + "/missing", a, error));
  testutil::RemoveTree(dir);
}

TEST(SyncOrder, FirstSyncSendsNoRegistrationAndFetchesInOrder) {
  const std::string dir = testutil::MakeTempDir("firstsync");
  quillgate::SyncFiles files(dir);
  // The keys file exists on purpose: the empty posts list then shows that the first sync itself
  // holds back the registration, not that there were no keys yet.
  WriteFile(files.routerKeys, "keys");
  FakeWebApi api;
  api.bodies["/api/domain-cert"] = ReadFile(CertsDir() + "/signer.crt");
  api.bodies["/api/reseed.su3"] = SU3;
  api.bodies["/api/domains/log"] = "";
  quillgate::FirstSync(api, files);
  EXPECT_EQ(api.gets, (std::vector<std::string>{"/api/domain-cert", "/api/reseed.su3", "/api/domains/log"}));
  EXPECT_TRUE(api.posts.empty());
  EXPECT_EQ(ReadFile(files.hostsTxt), "");
  EXPECT_TRUE(Exists(files.hostsTxt));
  testutil::RemoveTree(dir);
}

}  // namespace
