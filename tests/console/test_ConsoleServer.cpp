// The console's server over real loopback connections: one reply per
// connection, the fixed headers and the Host check, heads gathered over
// reads and bounded in size and time, an abandoned request, the generated
// password, and its stop.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ConsoleTestHelpers.h"
#include "base/Config.h"
#include "common/LogCapture.h"
#include "common/Loopback.h"
#include "console/HTTPServer.h"
#include "console/RequestHandler.h"

namespace {

using namespace std::chrono_literals;
using consoletest::Get;
using consoletest::Replies;
using consoletest::Talk;

class ConsoleServer : public ::testing::Test {
 protected:
  void SetUp() override { consoletest::SetOptions(); }
  void TearDown() override { consoletest::SetOptions(); }

  // A started server of marker parts; head waits of headTimeout.
  void StartServer(std::chrono::milliseconds headTimeout = i2p::http::CONSOLE_HEAD_TIMEOUT) {
    m_Port = testutil::FreeLoopbackPort();
    ASSERT_NE(m_Port, 0);
    m_Server = std::make_unique<i2p::http::HTTPServer>("127.0.0.1", m_Port, consoletest::MarkerSite(m_Control),
                                                       headTimeout);
    m_Server->Start();
  }

  consoletest::RecordingControl m_Control;
  std::unique_ptr<i2p::http::HTTPServer> m_Server;
  uint16_t m_Port = 0;
};

TEST_F(ConsoleServer, AnswersWhileStartedAndRefusesAfterStop) {
  StartServer();
  for (int i = 0; i < 2; i++) {  // every connection, not only the first
    auto ex = Talk(m_Port, {Get("/")});
    ASSERT_TRUE(ex.closed) << ex.received;
    auto replies = Replies(ex.received);
    ASSERT_EQ(replies.size(), 1u) << ex.received;
    EXPECT_EQ(replies[0].code, 200);
    EXPECT_EQ(replies[0].body, "[head][main][tail]");
  }
  m_Server->Stop();
  EXPECT_FALSE(Talk(m_Port, {Get("/")}).connected);
  m_Server->Stop();  // harmless
  m_Server.reset();
  EXPECT_FALSE(Talk(m_Port, {Get("/")}).connected);
}

TEST_F(ConsoleServer, EveryReplyCarriesTheFixedHeadersAndAStrangeHostGets403) {
  StartServer();
  struct Case {
    std::string request;
    int code;
    std::string refresh;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Get("/"), 200, "10", "[head][main][tail]"},
      {Get("/", {"Host: 127.0.0.1:" + std::to_string(m_Port)}), 200, "10", "[head][main][tail]"},
      {Get("/?page=tunnels"), 200, "", "[head][tunnels 0][tail]"},
      {Get("/?page=nothing"), 400, "", "[head]<b>ERROR:</b>&nbsp;Unknown page: nothing<br>\r\n[tail]"},
      {Get("/", {"Host: 127.0.0.10"}), 403, "", "host mismatch"},
      {Get("/", {"Host: localhost.example"}), 403, "", "host mismatch"},
      {Get("/", {}), 403, "", "host mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto replies = Replies(Talk(m_Port, {c.request}).received);
    ASSERT_EQ(replies.size(), 1u);
    const auto& r = replies[0];
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.get_header("Refresh"), c.refresh);
    EXPECT_EQ(r.get_header("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(r.get_header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.get_header("X-XSS-Protection"), "1; mode=block");
    EXPECT_EQ(r.get_header("Content-Type"), "text/html");
    EXPECT_EQ(r.get_header("Content-Length"), std::to_string(r.body.size()));
  }
}

TEST_F(ConsoleServer, OneReplyPerConnectionForAWholeHeadOnly) {
  StartServer();
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    size_t replies;
    bool closed;  // within the wait
  };
  const std::string head = Get("/?page=tunnels");
  const std::vector<Case> cases = {
      {"split over two writes", {head.substr(0, 10), head.substr(10)}, 1, true},
      {"two requests in one write", {head + Get("/?page=commands")}, 1, true},
      // a malformed head is dropped, and the connection waits for another
      {"two words", {"GET /\r\n\r\n"}, 0, false},
      {"two words, then a request", {"GET /\r\n\r\n", head}, 1, true},
      {"the limit without an empty line", {std::string(i2p::http::CONSOLE_MAX_HEAD, 'a')}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = Talk(m_Port, c.parts, 1500ms);
    auto replies = Replies(ex.received);
    EXPECT_EQ(replies.size(), c.replies) << ex.received;
    EXPECT_EQ(ex.closed, c.closed);
    if (c.replies) EXPECT_EQ(replies[0].body, "[head][tunnels 0][tail]");
    if (!c.replies) EXPECT_EQ(ex.received, "");
  }
}

TEST_F(ConsoleServer, AHeadNotWholeInTimeIsClosedWithoutReply) {
  StartServer(300ms);
  auto ex = Talk(m_Port, {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"}, 5s);
  EXPECT_TRUE(ex.closed);
  EXPECT_EQ(ex.received, "");
  // a whole head in time is answered as usual
  auto ok = Talk(m_Port, {Get("/")}, 5s);
  EXPECT_EQ(Replies(ok.received).size(), 1u);
}

TEST_F(ConsoleServer, ANumberThatIsNoneAbandonsTheRequestAndTheServerGoesOn) {
  StartServer();
  testutil::LogCapture log;
  auto ex = Talk(m_Port, {Get("/?cmd=terminate&token=abc")}, 3s);
  EXPECT_TRUE(ex.closed);
  EXPECT_EQ(ex.received, "");
  EXPECT_TRUE(log.WaitFor("HTTPServer: Runtime exception: "));
  EXPECT_TRUE(m_Control.calls.empty());
  auto next = Talk(m_Port, {Get("/")});
  ASSERT_EQ(Replies(next.received).size(), 1u);
}

TEST_F(ConsoleServer, AGeneratedPasswordIsRequiredAndNeverLogged) {
  consoletest::SetOptions({"--http.auth=true"});
  testutil::LogCapture log;
  StartServer();
  std::string password;
  ASSERT_TRUE(i2p::config::GetOption("http.pass", password));
  EXPECT_TRUE(std::regex_match(password, std::regex("[0-9A-Za-z]{16}"))) << password;

  auto without = Replies(Talk(m_Port, {Get("/")}).received);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].code, 401);
  EXPECT_EQ(without[0].get_header("WWW-Authenticate"), "Basic realm=\"WebAdmin\"");
  const std::string credentials = i2p::http::CreateBasicAuthorizationString("norvad", password);
  auto with = Replies(Talk(m_Port, {Get("/", {"Host: 127.0.0.1", "Authorization: " + credentials})}).received);
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with[0].code, 200);
  // in the target: accepted, and masked in the log
  auto inTarget = Replies(
      Talk(m_Port, {Get("http://norvad:" + password + "@127.0.0.1:" + std::to_string(m_Port) + "/?page=tunnels")})
          .received);
  ASSERT_EQ(inTarget.size(), 1u);
  EXPECT_EQ(inTarget[0].code, 200);
  EXPECT_TRUE(log.WaitFor("HTTPServer: Request: http://***:***@127.0.0.1"));
  EXPECT_TRUE(log.Contains("HTTPServer: Auth failure from 127.0.0.1"));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
  // a password of the configuration is kept
  m_Server.reset();
  consoletest::SetOptions({"--http.auth=true", "--http.pass=given"});
  StartServer();
  ASSERT_TRUE(i2p::config::GetOption("http.pass", password));
  EXPECT_EQ(password, "given");
}

}  // namespace
