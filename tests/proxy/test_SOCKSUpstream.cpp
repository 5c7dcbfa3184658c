// Names outside the overlay through an upstream SOCKS5 proxy: the test
// tools' loopback SOCKS5 proxy (tests/netdb/py/reseed_servers.py socks),
// reached over TCP and, through socat, over a local stream socket, in front
// of a local server that answers each line. Raw clients see their own
// version's answer after the upstream's, the bytes they sent with the
// request reach the server first, and every upstream failure is code 3.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SOCKSTestHelpers.h"
#include "common/LogCapture.h"
#include "common/Loopback.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/Wait.h"

namespace {

using namespace sockstest;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

const Bytes kUpstreamNoAuth = B({5, 1, 0});

std::string Which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

// The name's reply in version 5: type host name, the name and the port.
Bytes NameReply(int code, const std::string& name, uint16_t port) {
  return Cat(Cat(B({5, code, 0, 3, int(name.size())}), name), B({port >> 8, port & 0xff}));
}

class SOCKSUpstreamTest : public SOCKSLinkTest {
 protected:
  void SetUp() override {
    SOCKSLinkTest::SetUp();
    m_Origin = std::make_unique<clienttest::LocalServer>([](tcp::socket& s) {
      auto line = clienttest::ReadUntil(s, "\n");
      boost::system::error_code ec;
      boost::asio::write(s, boost::asio::buffer("pong:" + line), ec);
    });
  }
  void TearDown() override {
    SOCKSLinkTest::TearDown();
    m_Origin.reset();
    if (!m_SocketDir.empty()) std::filesystem::remove_all(m_SocketDir);
  }

  // The loopback SOCKS5 proxy with its own arguments; its port, or 0.
  uint16_t StartUpstream(const std::vector<std::string>& extra, std::unique_ptr<testutil::ChildProcess>& p) {
    std::vector<std::string> args = {Which("python3"),
                                     std::string(VANTRO_SOURCE_DIR) + "/tests/netdb/py/reseed_servers.py", "socks",
                                     "--lifetime", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    p = std::make_unique<testutil::ChildProcess>();
    if (!p->Start(args)) return 0;
    testutil::WaitUntil([&] { return testutil::ListeningPort(p->Result().out) || !p->Running(); }, 60s);
    return testutil::ListeningPort(p->Result().out);
  }
  // A client of the proxy that asks for name:port in version 5 with data
  // in the same write; the answer it got to the request.
  std::string Connect5(const std::string& name, uint16_t port, const std::string& data,
                       std::shared_ptr<tcp::socket>* keep = nullptr) {
    auto s = Dial();
    Send(*s, Cat(Cat(kUpstreamNoAuth, Request5(name, port)), data));
    auto got = Read(*s, 2 + 7 + name.size());
    if (keep) *keep = s;
    // past the method choice
    return got.compare(0, 2, Str(B({5, 0}))) == 0 ? got.substr(2) : got;
  }

  std::unique_ptr<clienttest::LocalServer> m_Origin;
  std::string m_SocketDir;
};

TEST_F(SOCKSUpstreamTest, OverTcpAndALocalSocketClientsReachTheServerWithTheirFirstBytes) {
  if (Which("python3").empty()) ORACLE_UNAVAILABLE("python3 is not installed");
  std::unique_ptr<testutil::ChildProcess> upstream;
  const uint16_t port = StartUpstream({}, upstream);
  ASSERT_NE(port, 0) << (upstream ? upstream->Result().err : "");
  const std::string socat = Which("socat");
  if (socat.empty()) ORACLE_UNAVAILABLE("socat is not installed (scripts/install-deps.sh installs it)");
  m_SocketDir = std::filesystem::temp_directory_path() / ("socks-upstream-" + std::to_string(getpid()));
  std::filesystem::create_directories(m_SocketDir);
  const std::string path = m_SocketDir + "/upstream.sock";
  testutil::ChildProcess relay;
  ASSERT_TRUE(relay.Start({socat, "UNIX-LISTEN:" + path + ",fork", "TCP:127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(testutil::WaitUntil([&] { return std::filesystem::exists(path); }, 20s));

  const uint16_t origin = m_Origin->Port();
  struct Via {
    const char* what;
    std::string address;
    uint16_t port;
  };
  for (const auto& via : {Via{"TCP", "127.0.0.1", port}, Via{"a local socket", path, 0}}) {
    SCOPED_TRACE(via.what);
    testutil::LogCapture log;
    StartProxy(0, true, via.address, via.port);
    std::shared_ptr<tcp::socket> s;
    EXPECT_EQ(Hex(Connect5("localhost", origin, "first\n", &s)), Hex(NameReply(0, "localhost", origin)));
    EXPECT_EQ(Read(*s, 11), "pong:first\n");
    EXPECT_TRUE(Ended(*s));
    EXPECT_TRUE(log.Contains(via.port ? "SOCKS: Connected to upstream proxy" : "SOCKS: Connected to local upstream proxy"));

    // SOCKS4a gets its own version's answer
    auto v4 = Dial();
    Send(*v4, Cat(B({4, 1, origin >> 8, origin & 0xff, 0, 0, 0, 1, 0}), std::string("localhost\0", 10)));
    EXPECT_EQ(Hex(Read(*v4, 8)), Hex(B({0, 90, origin >> 8, origin & 0xff, 0, 0, 0, 1})));
    Send(*v4, Cat(Bytes(), "four\n"));
    EXPECT_EQ(Read(*v4, 10), "pong:four\n");

    // the upstream refuses a target that is not on loopback
    EXPECT_EQ(Hex(Connect5("example.invalid", 80, "")), Hex(NameReply(3, "example.invalid", 80)));
    EXPECT_TRUE(log.Contains("SOCKS: Upstream proxy failure: "));
  }
  // the upstream saw only version 5 requests by name
  EXPECT_NE(upstream->Result().out.find("SOCKS localhost:" + std::to_string(origin) + " atyp 3 cmd 1"), std::string::npos)
      << upstream->Result().out;
  EXPECT_EQ(upstream->Result().out.find("GREETING 4"), std::string::npos);
  relay.Signal(SIGTERM);
}

TEST_F(SOCKSUpstreamTest, EveryUpstreamFailureIsCodeThree) {
  if (Which("python3").empty()) ORACLE_UNAVAILABLE("python3 is not installed");
  std::unique_ptr<testutil::ChildProcess> refusing;
  const uint16_t port = StartUpstream({"--reply", "5"}, refusing);
  ASSERT_NE(port, 0);
  const uint16_t origin = m_Origin->Port();
  testutil::LogCapture log;

  StartProxy(0, true, "127.0.0.1", port);
  EXPECT_EQ(Hex(Connect5("localhost", origin, "")), Hex(NameReply(3, "localhost", origin)));
  // SOCKS4 codes stay at 90 and above
  auto v4 = Dial();
  Send(*v4, Cat(B({4, 1, 0, 80, 0, 0, 0, 1, 0}), std::string("localhost\0", 10)));
  EXPECT_EQ(Hex(Read(*v4, 8)), Hex(B({0, 91, 0, 80, 0, 0, 0, 1})));

  // nothing listens there
  const uint16_t dead = testutil::FreeLoopbackPort();
  StartProxy(0, true, "127.0.0.1", dead);
  EXPECT_EQ(Hex(Connect5("localhost", origin, "")), Hex(NameReply(3, "localhost", origin)));
  EXPECT_TRUE(log.Contains("SOCKS: Could not connect to upstream proxy: "));

  // no such socket
  StartProxy(0, true, "/nonexistent/upstream.sock", 0);
  EXPECT_EQ(Hex(Connect5("localhost", origin, "")), Hex(NameReply(3, "localhost", origin)));
  EXPECT_TRUE(log.Contains("SOCKS: Could not connect to local upstream proxy: "));

  // a local socket with no path: refused at once
  StartProxy();
  m_Proxy->SetUpstreamProxy("", 0);
  EXPECT_EQ(Hex(Connect5("localhost", origin, "")), Hex(NameReply(8, "localhost", origin)));
  EXPECT_TRUE(log.Contains("SOCKS: Incorrect upstream proxy address"));
  // enabled with an empty address at construction, there is no upstream
  StartProxy(0, true, "", 0);
  EXPECT_FALSE(m_Proxy->IsOutproxyEnabled());

  // overlay names never go upstream
  StartProxy(0, true, "127.0.0.1", port);
  auto s = Dial();
  NoAuth(*s);
  Send(*s, Request5("site.i2p", 80));
  EXPECT_EQ(Hex(Read(*s, 10)), Hex(B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(refusing->Result().out.find("site.i2p"), std::string::npos);
}

}  // namespace
