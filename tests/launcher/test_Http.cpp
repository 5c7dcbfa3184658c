// The launcher's HTTP client against the loopback stub (reseed_servers.py):
// only a final 200 is a body, redirects only to https, the time-out covers
// the whole exchange, proxy variables are ignored, bodies have a bound.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "common/Loopback.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "e2e/ReseedSetup.h"
#include "launcher/Http.h"
#include "launcher/LauncherTestHelpers.h"

namespace {

using namespace launchertest;
using namespace std::chrono_literals;

// Each test gets a stub of its own on a free port and a body file of 9 bytes. Requests go through
// Get, which passes m_Options as it stands, so a test changes a limit by setting the member before
// its next call.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = testutil::MakeTempDir("http");
    WriteFile(m_Dir + "/body", "the body\n");
    std::string error;
    // The stub picks its port only when it starts, so the redirect targets carry {port} for the
    // script to fill in.
    bool started = m_Https.Start(nullptr, "https", 0,
                                 {"/ok", "file:" + m_Dir + "/body", "/missing", "status:404", "/error", "status:500",
                                  "/created", "status:201", "/to-ok", "redirect:302:https://127.0.0.1:{port}/ok",
                                  "/to-http", "redirect:302:http://127.0.0.1:{port}/ok", "/loop",
                                  "redirect:302:https://127.0.0.1:{port}/loop", "/stall", "stall", "/trickle",
                                  "trickle", "/endless", "endless", "/chunked", "chunked:" + m_Dir + "/body"},
                                 error);
    // Only a missing python3 counts as an absent oracle; a stub that fails to start for another
    // reason fails the test below.
    if (!started && e2e::FindProgram("python3").empty()) ORACLE_UNAVAILABLE("python3 runs the stub: " << error);
    ASSERT_TRUE(started) << error;
    m_Options.caFile = CertsDir() + "/ca.crt";
  }
  void TearDown() override {
    m_Https.Stop();
    // After a failure the folder is left in place for inspection.
    if (!HasFailure()) testutil::RemoveTree(m_Dir);
  }

  bool Get(const std::string& path, std::string& body, std::string& error,
           std::chrono::milliseconds timeout = 10s) {
    return quillgate::HttpGetBytes(m_Https.Base() + path, timeout, m_Options, body, error);
  }

  std::string m_Dir;
  ApiStub m_Https;
  quillgate::HttpOptions m_Options;
};

TEST_F(HttpClient, OnlyAFinal200IsABody) {
  std::string body, error;
  EXPECT_TRUE(Get("/ok", body, error)) << error;
  EXPECT_EQ(body, "the body\n");
  EXPECT_TRUE(Get("/chunked", body, error)) << error;
  EXPECT_EQ(body, "the body\n");
  EXPECT_TRUE(Get("/to-ok", body, error)) << error;
  EXPECT_EQ(body, "the body\n");
  for (auto [path, status] : {std::pair{"/missing", 404}, {"/error", 500}, {"/created", 201}}) {
    // The marker shows that a failing request does not write to the caller's body.
    body = "untouched";
    EXPECT_FALSE(Get(path, body, error)) << path;
    EXPECT_EQ(error, "HTTP " + std::to_string(status) + " de " + m_Https.Base() + path);
    EXPECT_EQ(body, "untouched");
  }
  EXPECT_FALSE(Get("/to-http", body, error));
  // Waiting for 12 requests when 11 are expected uses up the whole second on purpose, so that one
  // redirect too many would have time to show.
  EXPECT_FALSE(Get("/loop", body, error));
  // (the stub's last lines may still be on their way)
  EXPECT_EQ(m_Https.WaitForCount("REQUEST GET /loop", 12, 1s), 11u) << "the first request and ten redirects";
}

TEST_F(HttpClient, OnlyTheGivenRootsAreTrusted) {
  std::string body, error;
  quillgate::HttpOptions system;  // the system's roots do not know the test CA
  // The same address answers when m_Options is used, so only the choice of roots differs here.
  EXPECT_FALSE(quillgate::HttpGetBytes(m_Https.Base() + "/ok", 10s, system, body, error));
  EXPECT_FALSE(error.empty());
  // a plain http address is refused for the web API
  EXPECT_FALSE(quillgate::HttpGetBytes("http://127.0.0.1:" + std::to_string(m_Https.Port()) + "/ok", 10s, m_Options,
                                       body, error));
}

TEST_F(HttpClient, TheTimeOutCoversTheWholeExchange) {
  for (const char* path : {"/stall", "/trickle"}) {
    std::string body = "untouched", error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Get(path, body, error, 1s)) << path;
    const auto took = std::chrono::steady_clock::now() - start;
    // bytes that keep coming do not hold it open
    EXPECT_LT(took, 8s) << path;
    // The lower bound shows that the time-out ended the request and not an early refusal; it lies
    // a little under 1 s to allow for timer rounding.
    EXPECT_GE(took, 900ms) << path;
    EXPECT_EQ(body, "untouched");
  }
}

TEST_F(HttpClient, AnEndlessBodyIsCutAtItsBound) {
  // the launcher's bound, smaller here to keep the test short
  EXPECT_EQ(quillgate::HttpOptions().maxBody, size_t{64} << 20);
  // 1 << 20 is 1048576, the number the message below must carry.
  m_Options.maxBody = 1 << 20;
  std::string body = "untouched", error;
  // The time-out is long so that the size bound is what ends this request.
  EXPECT_FALSE(Get("/endless", body, error, 60s));
  EXPECT_EQ(error, "respuesta de más de 1048576 bytes");
  EXPECT_EQ(body, "untouched");
  // a body of exactly the bound is whole
  m_Options.maxBody = 9;
  // "the body\n" is 8 characters and a line end, 9 bytes in all, so a bound of 9 just admits it
  // and a bound of 8 is one short.
  EXPECT_TRUE(Get("/ok", body, error)) << error;
  EXPECT_EQ(body, "the body\n");
  m_Options.maxBody = 8;
  EXPECT_FALSE(Get("/ok", body, error));
}

TEST_F(HttpClient, ProxyVariablesAreIgnored) {
  // The object holds the port for the length of the test, so a client that did use the proxy would
  // get no body through it.
  testutil::BusyPort deadProxy;  // accepts nothing useful
  const std::string proxy = "http://127.0.0.1:" + std::to_string(deadProxy.Port());
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    setenv(name, proxy.c_str(), 1);
  std::string body, error;
  bool ok = Get("/ok", body, error, 5s);
  // The variables belong to the whole process, so they are removed before the result is checked
  // and cannot reach later tests.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(body, "the body\n");
}

TEST_F(HttpClient, PostCarriesJsonAndAnyStatusIsAnAnswer) {
  long status = 0;
  std::string reply, error;
  ASSERT_TRUE(quillgate::HttpPost(m_Https.Base() + "/api/nodes/heartbeat", R"({"router_ident":"x"})", 10s, m_Options,
                                  status, reply, error))
      << error;
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply, "{}");
  // A 404 still returns true: the return value tells whether an answer came, and status tells
  // which one.
  ASSERT_TRUE(quillgate::HttpPost(m_Https.Base() + "/missing", "{}", 10s, m_Options, status, reply, error)) << error;
  EXPECT_EQ(status, 404);
  EXPECT_EQ(m_Https.WaitForCount("POST /api/nodes/heartbeat {\"router_ident\":\"x\"}", 1, 5s), 1u) << m_Https.Output();
  // Both posts above must carry the header, hence two.
  EXPECT_EQ(m_Https.WaitForCount("HEADER Content-Type: application/json", 2, 5s), 2u) << m_Https.Output();
  // nothing listens: a transport error
  const uint16_t closed = testutil::FreeLoopbackPort();
  // The port was free a moment ago, so the connection is refused and no status exists to report.
  EXPECT_FALSE(quillgate::HttpPost("https://127.0.0.1:" + std::to_string(closed) + "/x", "{}", 5s, m_Options, status,
                                   reply, error));
}

}  // namespace
