// The control interface of a real router process, asked as a user asks it:
// openssl s_client with one bare JSON line per connection.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/Loopback.h"
#include "common/RouterArgs.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "common/Wait.h"

namespace {

using namespace std::chrono_literals;

// Returns the whole file, or an empty string if it cannot be opened, so polling for a log line can
// begin before the router has created its log.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test its own directory, port and router process. SetUp only prepares files; a test
// calls StartRouter with the options it needs, then talks to the router through Send or the
// helpers built on it. A test that runs to its end has stopped the router and waited for it before
// TearDown removes the directory.
class ControlInterfaceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = testutil::MakeTempDir("i2pcontrol-process");
    m_DataDir = m_Dir + "/data";
    m_Log = m_Dir + "/router.log";
    m_Port = testutil::FreeLoopbackPort();
    // A pair made once with openssl: a new 4096-bit key takes seconds.
    std::filesystem::create_directories(m_DataDir);
    const std::string data = testutil::SourceDir() + "/tests/console/data/";
    // The router finds the pair by these names in its data directory; StartRouter waits for the
    // log line that says so.
    std::filesystem::copy_file(data + "control.crt.pem", m_DataDir + "/i2pcontrol.crt.pem");
    std::filesystem::copy_file(data + "control.key.pem", m_DataDir + "/i2pcontrol.key.pem");
  }
  void TearDown() override { testutil::RemoveTree(m_Dir); }

  // Returns once the log shows that the certificate was loaded, or fails after 20 seconds. A
  // failed ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to keep from going on without a router.
  void StartRouter(const std::vector<std::string>& extra = {}) {
    // Tests read the log file back. At debug level it also holds the detailed messages, which
    // makes the search for leaked passwords stricter.
    std::vector<std::string> args = {"--datadir=" + m_DataDir,
                                     "--log=file",              "--logfile=" + m_Log,
                                     "--loglevel=debug",        "--http.enabled=false",
                                     "--i2pcontrol.enabled=true", "--i2pcontrol.address=127.0.0.1",
                                     "--i2pcontrol.port=" + std::to_string(m_Port)};
    // Extra options must not repeat one set above, since the command line refuses an option given
    // twice.
    args.insert(args.end(), extra.begin(), extra.end());
    testutil::AddIsolationArgs(args);
    args.insert(args.begin(), testutil::VantroBinary());
    ASSERT_TRUE(m_Router.Start(args));
    // the pair copied in is the one used: nothing is generated
    ASSERT_TRUE(testutil::WaitUntil(
        [&] { return ReadFile(m_Log).find("I2PControl: Using cert from") != std::string::npos; }, 20s))
        << ReadFile(m_Log);
  }

  // One connection, one line, the whole reply.
  std::string Send(const std::string& line) {
    const std::string file = m_Dir + "/request.json";
    // The temporary stream closes at the end of this statement, so the request is complete on disk
    // before the shell opens it. Going through a file also keeps the JSON quotes out of the shell
    // command.
    std::ofstream(file) << line << "\n";
    // With -quiet, s_client prints no session details, so its output is the reply alone, and it
    // does not quit at the end of its input but stays until the router closes the connection. The
    // 30 seconds limit that wait.
    auto r = testutil::RunProcess({"/bin/sh", "-c",
                                   "/usr/bin/openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(m_Port) +
                                       " < " + file + " 2>/dev/null"},
                                  30s);
    return r.out;
  }

  // Logs in over a connection of its own and returns the digits of the token, which later
  // connections can then use. If the reply has another form, the test is marked as failed and the
  // result is an empty string; ASSERT cannot be used in a function that returns a value.
  std::string Token() {
    std::smatch m;
    auto reply = Send(R"({"id":1,"method":"Authenticate","params":{"API":1,"Password":"brandel"}})");
    EXPECT_TRUE(std::regex_match(reply, m, std::regex(
        "\\{\"id\":1,\"result\":\\{\"API\":1,\"Token\":\"([0-9]+)\"\\},\"jsonrpc\":\"2.0\"\\}\n")))
        << reply;
    return m[1];
  }

  // Makes two connections, one for a fresh token and one for the operation, which is sent as a key
  // with a null value beside the token.
  std::string Manage(const std::string& operation) {
    return Send("{\"id\":1,\"method\":\"RouterManager\",\"params\":{\"Token\":\"" + Token() + "\",\"" + operation +
                "\":null}}");
  }

  // The caller takes since before sending the request, so the measured time includes the exchange
  // itself. Status 0 and the missing pid file together show an orderly exit, not just a dead
  // process.
  void ExpectStoppedAfter(std::chrono::steady_clock::time_point since, std::chrono::milliseconds atLeast) {
    ASSERT_TRUE(m_Router.Wait(20s)) << ReadFile(m_Log);
    EXPECT_GE(std::chrono::steady_clock::now() - since, atLeast);
    auto r = m_Router.Result();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(m_DataDir + "/norvad.pid"));
  }

  std::string m_Dir, m_DataDir, m_Log;
  uint16_t m_Port = 0;
  testutil::ChildProcess m_Router;
};

}  // namespace

TEST_F(ControlInterfaceProcess, AuthenticateRouterInfoAndShutdown) {
  ASSERT_NO_FATAL_FAILURE(StartRouter());
  // A wrong password gets an empty result, not an error object.
  EXPECT_EQ(Send(R"({"id":1,"method":"Authenticate","params":{"API":1,"Password":"Zq8wrongpass"}})"),
            "{\"id\":1,\"result\":{},\"jsonrpc\":\"2.0\"}\n");
  // Without a token the request is refused with a null id. Calling rfind from position 0 tests for
  // a prefix only, which leaves the wording of the error message open.
  EXPECT_EQ(Send(R"({"id":1,"method":"RouterInfo","params":{"i2p.router.uptime":null}})")
                .rfind("{\"id\":null,\"error\":{\"code\":-32002,", 0),
            0u);
  // Values must come back in the order of the keys asked for. The status is a quoted string, while
  // the uptime and peer count are bare numbers.
  auto reply = Send("{\"id\":4,\"method\":\"RouterInfo\",\"params\":{\"Token\":\"" + Token() +
                    "\",\"i2p.router.uptime\":null,\"i2p.router.status\":null,\"i2p.router.version\":null,"
                    "\"i2p.router.net.bw.inbound.1s\":null,\"i2p.router.netdb.knownpeers\":null}}");
  EXPECT_TRUE(std::regex_match(reply, std::regex(
      "\\{\"id\":4,\"result\":\\{\"i2p.router.uptime\":[0-9]+,\"i2p.router.status\":\"[01]\","
      "\"i2p.router.version\":\"[0-9.]+\",\"i2p.router.net.bw.inbound.1s\":[0-9]+\\.[0-9]{2},"
      "\"i2p.router.netdb.knownpeers\":[0-9]+\\},\"jsonrpc\":\"2.0\"\\}\n")))
      << reply;
  auto since = std::chrono::steady_clock::now();
  EXPECT_EQ(Manage("Shutdown"), "{\"id\":1,\"result\":{\"Shutdown\":null},\"jsonrpc\":\"2.0\"}\n");
  // The router must not quit at once: the reply still has to reach the client.
  ExpectStoppedAfter(since, 900ms);
  // Read after the process has ended, so the search for the passwords covers the log up to
  // shutdown.
  auto log = ReadFile(m_Log);
  EXPECT_NE(log.find("I2PControl: Shutdown requested"), std::string::npos);
  // neither the password nor a wrong one reaches the log
  EXPECT_EQ(log.find("brandel"), std::string::npos);
  EXPECT_EQ(log.find("Zq8wrongpass"), std::string::npos);
}

TEST_F(ControlInterfaceProcess, GracefulShutdownWithoutTransitStopsAfterASecond) {
  ASSERT_NO_FATAL_FAILURE(StartRouter());
  auto since = std::chrono::steady_clock::now();
  EXPECT_EQ(Manage("ShutdownGraceful"), "{\"id\":1,\"result\":{\"ShutdownGraceful\":null},\"jsonrpc\":\"2.0\"}\n");
  ExpectStoppedAfter(since, 900ms);
  EXPECT_NE(ReadFile(m_Log).find("I2PControl: Graceful shutdown requested, 0 seconds remains"), std::string::npos);
}

namespace {

// Moves on by one character after each match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace

// The reseed runs on the control thread before the reply goes out; a bundle
// that is not there fails it quickly, logged, and the router goes on.
TEST_F(ControlInterfaceProcess, ReseedFromTheReseedFileAnswersAfterIt) {
  const std::string bundle = m_Dir + "/missing.su3";
  ASSERT_NO_FATAL_FAILURE(StartRouter({"--reseed.file=" + bundle}));
  const std::string failed = "Reseed: Can't open file " + bundle;
  std::string token = Token();
  // The same failure may already be in the log from start-up, which has the same reseed file
  // option. Only a count one higher than before ties a failure to this request.
  size_t before = Count(ReadFile(m_Log), failed);
  EXPECT_EQ(Send("{\"id\":1,\"method\":\"RouterManager\",\"params\":{\"Token\":\"" + token + "\",\"Reseed\":null}}"),
            "{\"id\":1,\"result\":{\"Reseed\":null},\"jsonrpc\":\"2.0\"}\n");
  ASSERT_TRUE(testutil::WaitUntil([&] { return Count(ReadFile(m_Log), failed) == before + 1; }, 10s))
      << ReadFile(m_Log);
  auto log = ReadFile(m_Log);
  // Uses the last failure, because an earlier one may precede the request. If the request line
  // were absent, find would give npos, the largest value, and the comparison would fail.
  EXPECT_LT(log.find("I2PControl: Reseed requested"), log.rfind(failed));
  EXPECT_TRUE(m_Router.Running());
  ASSERT_TRUE(m_Router.Signal(SIGTERM));
  ASSERT_TRUE(m_Router.Wait(20s));
}

// Every key of RouterInfo in its form, the services and the bandwidth limit,
// read from the running router's own parts.
TEST_F(ControlInterfaceProcess, RouterInfoServicesAndLimitOfTheRunningRouter) {
  // These options decide the replies expected below: both proxies off, SAM on, and a limit of 64
  // to read back.
  ASSERT_NO_FATAL_FAILURE(StartRouter({"--bandwidth=64", "--httpproxy.enabled=false", "--socksproxy.enabled=false",
                                       "--sam.enabled=true", "--sam.port=" + std::to_string(testutil::FreeLoopbackPort())}));
  const std::string integer = "-?[0-9]+", real = "[0-9]+\\.[0-9]{2}";
  // The loop below asks for 14 keys in each of two requests, so this table must hold exactly 28:
  // with fewer it would read past the end, with more the rest would go unasked.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"i2p.router.uptime", "[0-9]+"}, {"i2p.router.version", "\"[0-9.]+\""}, {"i2p.router.status", "\"[01]\""},
      {"i2p.router.netdb.knownpeers", integer}, {"i2p.router.netdb.activepeers", integer},
      {"i2p.router.netdb.floodfills", integer}, {"i2p.router.netdb.leasesets", integer},
      {"i2p.router.net.bw.inbound.1s", real}, {"i2p.router.net.bw.inbound.15s", real},
      {"i2p.router.net.bw.outbound.1s", real}, {"i2p.router.net.bw.outbound.15s", real},
      {"i2p.router.net.status", integer}, {"i2p.router.net.status.v6", integer},
      {"i2p.router.net.error", integer}, {"i2p.router.net.error.v6", integer},
      {"i2p.router.net.testing", "[01]"}, {"i2p.router.net.testing.v6", "[01]"},
      {"i2p.router.net.tunnels.participating", integer}, {"i2p.router.net.tunnels.inbound", integer},
      {"i2p.router.net.tunnels.outbound", integer}, {"i2p.router.net.tunnels.successrate", integer},
      {"i2p.router.net.tunnels.totalsuccessrate", integer}, {"i2p.router.net.tunnels.queue", integer},
      {"i2p.router.net.tunnels.tbmqueue", integer}, {"i2p.router.net.total.received.bytes", real},
      {"i2p.router.net.total.sent.bytes", real}, {"i2p.router.net.total.transit.bytes", real},
      {"i2p.router.net.bw.transit.15s", real}};
  const std::string token = Token();
  // in two requests: a bare request fits one read of 1024 bytes
  for (size_t half = 0; half < 2; half++) {
    std::string params, pattern;
    for (size_t i = half * 14; i < half * 14 + 14; i++) {
      const auto& [key, form] = keys[i];
      // Each parameter follows the token and so needs a leading comma; in the pattern, commas
      // stand only between entries.
      params += ",\"" + key + "\":null";
      // Escapes the dots so that they match only dots: i2p.router becomes i2p\.router.
      std::string quoted = std::regex_replace(key, std::regex("\\."), "\\.");
      pattern += std::string(pattern.empty() ? "" : ",") + "\"" + quoted + "\":" + form;
    }
    auto reply = Send("{\"id\":2,\"method\":\"RouterInfo\",\"params\":{\"Token\":\"" + token + "\"" + params + "}}");
    EXPECT_TRUE(std::regex_match(reply, std::regex("\\{\"id\":2,\"result\":\\{" + pattern + "\\},\"jsonrpc\":\"2\\.0\"\\}\n")))
        << reply;
  }
  std::string reply;
  // Services that are off still answer, and enabled is the string true or false, not a JSON
  // boolean. With no tunnels or sessions the lists are empty strings.
  reply = Send("{\"id\":3,\"method\":\"ClientServicesInfo\",\"params\":{\"Token\":\"" + token +
               "\",\"I2PTunnel\":null,\"HTTPProxy\":null,\"SOCKS\":null,\"SAM\":null,\"BOB\":null,\"I2CP\":null}}");
  EXPECT_EQ(reply,
            "{\"id\":3,\"result\":{\"I2PTunnel\":{\"client\":\"\",\"server\":\"\"},\"HTTPProxy\":{\"enabled\":\"false\"},"
            "\"SOCKS\":{\"enabled\":\"false\"},\"SAM\":{\"enabled\":\"true\",\"sessions\":\"\"},"
            "\"BOB\":{\"enabled\":\"false\"},\"I2CP\":{\"enabled\":\"false\"}},\"jsonrpc\":\"2.0\"}\n");
  reply = Send("{\"id\":4,\"method\":\"NetworkSetting\",\"params\":{\"Token\":\"" + token +
               "\",\"i2p.router.net.bw.in\":null}}");
  EXPECT_EQ(reply, "{\"id\":4,\"result\":{\"i2p.router.net.bw.in\":64},\"jsonrpc\":\"2.0\"}\n");
  // Null reads a setting and a number writes it. Both directions share one limit: after 300 is
  // written as the inbound value, the outbound one reads 300 in the same reply.
  reply = Send("{\"id\":5,\"method\":\"NetworkSetting\",\"params\":{\"Token\":\"" + token +
               "\",\"i2p.router.net.bw.in\":300,\"i2p.router.net.bw.out\":null}}");
  EXPECT_EQ(reply, "{\"id\":5,\"result\":{\"i2p.router.net.bw.in\":300,\"i2p.router.net.bw.out\":300},\"jsonrpc\":\"2.0\"}\n");
  // The reply alone could merely echo the number; the log line shows that the router's own limit
  // was changed.
  EXPECT_TRUE(testutil::WaitUntil([&] { return ReadFile(m_Log).find("RouterContext: Set bandwidth 300. kb/s") != std::string::npos; }, 5s));
  ASSERT_TRUE(m_Router.Signal(SIGTERM));
  ASSERT_TRUE(m_Router.Wait(20s));
}
