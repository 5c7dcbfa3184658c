// The SOCKS proxy of router B in the site fixture (tests/e2e/CurlNetwork.h):
// curl through SOCKS4a and SOCKS5 (also with a user and password) and the
// npm "socks" client reach the site by name; IPv4 targets are refused; UDP
// associations take ports 4447, 4448 and 4447 again and carry datagrams of
// 1 to 1,400 bytes to the UDP echo behind router A and back. Names outside
// the overlay go to Debian's microsocks, over TCP and then over a local
// socket (socat), and reach a local origin; an upstream that cannot reach
// the target makes the answer code 3.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/Loopback.h"
#include "common/Subprocess.h"
#include "common/Wait.h"
#include "e2e/CurlNetwork.h"
#include "e2e/ReseedSetup.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

constexpr uint16_t kSocksPort = 4447;
constexpr uint16_t kMicrosocksPort = 1080;

using Bytes = std::vector<uint8_t>;

Bytes Request5(const std::string& name, uint16_t port, int cmd) {
  Bytes b = {5, 1, 0, 5, uint8_t(cmd), 0, 3, uint8_t(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
  return b;
}

// A blocking client of B's proxy inside the namespace; reads give up after
// 30 seconds.
struct RawClient {
  boost::asio::io_context io;
  tcp::socket s{io};
  bool Open(const std::string& host) {
    boost::system::error_code ec;
    s.connect(tcp::endpoint(boost::asio::ip::make_address(host), kSocksPort), ec);
    timeval tv{30, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return !ec;
  }
  std::string Exchange(const Bytes& out, size_t in) {
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(out), ec);
    std::string got(in, '\0');
    got.resize(boost::asio::read(s, boost::asio::buffer(got), ec));
    return got;
  }
};

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// What the UDP test saw inside the namespace.
struct UdpTraffic {
  std::vector<uint16_t> ports;  // of the three associations, as answered
  bool firstEcho = false;
  int sent = 0, echoed = 0;
  std::string error;
};

void RunUdp(const std::string& proxyHost, UdpTraffic& t) {
  auto associate = [&](RawClient& c) -> uint16_t {
    if (!c.Open(proxyHost)) return 0;
    auto reply = c.Exchange(Request5("echo.i2p", e2e::kSiteUdpPort, 3), 12);
    if (reply.size() != 12 || reply.compare(0, 6, Str({5, 0, 5, 0, 0, 1})) != 0) return 0;
    return uint16_t(uint8_t(reply[10]) << 8 | uint8_t(reply[11]));
  };
  RawClient first, second;
  t.ports.push_back(associate(first));
  t.ports.push_back(associate(second));
  first.s.close();
  std::this_thread::sleep_for(500ms);  // the proxy's end of the first association
  RawClient third;
  t.ports.push_back(associate(third));
  if (t.ports.back() != kSocksPort) return;

  boost::asio::io_context io;
  udp::socket local(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const udp::endpoint to(boost::asio::ip::make_address(proxyHost), t.ports.back());
  std::vector<char> buf(65536);
  auto await = [&](const std::string& data, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{local.native_handle(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = local.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (!ec && std::string(buf.data(), n) == data) return true;
    }
    return false;
  };
  // the first datagrams wait for the lease set and the first answer
  for (int i = 0; i < 120 && !t.firstEcho; i++) {
    const std::string probe = "probe " + std::to_string(i);
    local.send_to(boost::asio::buffer(probe), to);
    t.firstEcho = await(probe, 1500);
  }
  if (!t.firstEcho) return;
  std::mt19937 rng(48);
  std::uniform_int_distribution<size_t> size(1, 1400);
  for (int i = 0; i < 60; i++) {
    std::string data(i == 0 ? 1 : i == 1 ? 1400 : size(rng), '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    local.send_to(boost::asio::buffer(data), to);
    t.sent++;
    // one at a time: a datagram the tunnel drops is sent again, and a late echo is not counted twice
    for (int attempt = 0; attempt < 5; attempt++) {
      if (await(data, 3000)) {
        t.echoed++;
        break;
      }
      local.send_to(boost::asio::buffer(data), to);
    }
  }
}

class SOCKSProxyNetwork : public e2e::CurlNetworkTest {
 protected:
  std::string Proxy(const std::string& scheme) { return scheme + "://" + m_SiteClient->Host() + ":4447"; }
  void UseProxy(bool outproxy, const std::string& address, uint16_t port) {
    auto& b = *m_SiteClient;
    b.SetOption("socksproxy.enabled", "true");
    b.SetOption("socksproxy.address", b.Host());
    b.SetOption("socksproxy.port", std::to_string(kSocksPort));
    e2e::ZeroHopOptions(b, "socksproxy.");
    b.SetOption("socksproxy.outproxy.enabled", outproxy ? "true" : "false");
    b.SetOption("socksproxy.outproxy", address);
    b.SetOption("socksproxy.outproxyport", std::to_string(port));
  }
  // curl through the proxy; the body, and curl's status in status.
  std::string Get(const std::vector<std::string>& args, int* status = nullptr, std::string* err = nullptr) {
    std::vector<std::string> cmd = {m_Curl, "-sS", "--max-time", "60"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = Net().Run(cmd, 70s);
    if (status) *status = r.exited ? r.status : -1;
    if (err) *err = r.err;
    return r.out;
  }
};

}  // namespace

TEST_F(SOCKSProxyNetwork, CurlNodeAndUdpReachTheSiteAndOtherNamesGoUpstream) {
  const std::string node = e2e::FindProgram("node");
  const std::string client = std::string(VANTRO_SOURCE_DIR) + "/tests/proxy/node/socks_client.mjs";
  if (node.empty() || !std::filesystem::exists(std::string(VANTRO_SOURCE_DIR) + "/tests/proxy/node/node_modules/socks"))
    ORACLE_UNAVAILABLE("node or the npm socks library is missing (scripts/install-deps.sh installs them)");
  const std::string microsocks = e2e::FindProgram("microsocks"), socat = e2e::FindProgram("socat");
  if (microsocks.empty() || socat.empty())
    ORACLE_UNAVAILABLE("microsocks or socat is missing (scripts/install-deps.sh installs them)");
  ASSERT_NO_FATAL_FAILURE(SetUpSite({true, {}}));
  auto upstream = Net().Start({microsocks, "-i", "127.0.0.1", "-p", std::to_string(kMicrosocksPort)});
  ASSERT_TRUE(upstream);
  UseProxy(true, "127.0.0.1", kMicrosocksPort);
  ASSERT_NO_FATAL_FAILURE(StartSiteClient());
  auto& b = *m_SiteClient;
  ASSERT_TRUE(b.WaitForLog("Clients: Starting SOCKS Proxy at " + b.Host() + ":4447", 30s)) << b.Describe();

  // The first fetch waits for the site's lease set.
  int status = -1;
  std::string body;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        body = Get({"-x", Proxy("socks5h"), "http://site.i2p/first"}, &status);
        return status == 0;
      },
      120s))
      << b.Describe();
  EXPECT_EQ(body, "site:/first");
  EXPECT_EQ(Get({"-x", Proxy("socks4a"), "http://site.i2p/4a"}, &status), "site:/4a");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Get({"-x", Proxy("socks5h"), "--proxy-user", "u:p", "http://site.i2p/user"}, &status), "site:/user");
  EXPECT_EQ(status, 0);
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i & 0xff);
  EXPECT_TRUE(Get({"-x", Proxy("socks5h"), "http://site.i2p/size/1048576"}, &status) == big);
  EXPECT_EQ(status, 0);
  // IPv4 targets: 8 in version 5, 91 in version 4
  std::string err;
  const std::string local = "http://127.0.0.1:" + std::to_string(m_OriginPort) + "/";
  Get({"-x", Proxy("socks5"), local}, &status, &err);
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("(8)"), std::string::npos) << err;
  Get({"-x", Proxy("socks4"), local}, &status, &err);
  EXPECT_NE(status, 0);
  EXPECT_NE(err.find("(91)"), std::string::npos) << err;

  // the npm client, in version 5 with a user and password and in 4a with a user ID
  for (std::vector<std::string> extra : {std::vector<std::string>{"5", "site.i2p", "80", "/node5", "u", "p"},
                                         std::vector<std::string>{"4", "site.i2p", "80", "/node4", "someone"}}) {
    std::vector<std::string> cmd = {node, client, b.Host(), "4447"};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    auto r = Net().Run(cmd, 90s);
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    EXPECT_NE(r.out.find("HTTP/1.1 200 OK"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("site:" + extra[3]), std::string::npos) << r.out;
  }

  // UDP associations
  UdpTraffic udp;
  ASSERT_TRUE(Net().RunInside([&] { RunUdp(b.Host(), udp); }));
  EXPECT_EQ(udp.ports, (std::vector<uint16_t>{4447, 4448, 4447}));
  EXPECT_TRUE(udp.firstEcho) << b.Describe() << UdpEchoOutput();
  EXPECT_EQ(udp.sent, 60);
  EXPECT_EQ(udp.echoed, udp.sent);
  EXPECT_NE(UdpEchoOutput().find(" 1400\n"), std::string::npos);

  // Names outside the overlay: microsocks over TCP.
  const std::string origin = "http://localhost:" + std::to_string(m_OriginPort) + "/up";
  const size_t headsBefore = OriginHeads().size();
  EXPECT_EQ(Get({"-x", Proxy("socks5h"), origin}, &status), "site:/up");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(OriginHeads().size(), headsBefore + 1);
  EXPECT_TRUE(b.HasLog("SOCKS: Connected to upstream proxy")) << b.Describe();
  struct Raw {
    std::string name;
    uint16_t port;
    int code;
  };
  const uint16_t closed = 1;  // nothing listens there
  for (const auto& raw : {Raw{"localhost", m_OriginPort, 0}, Raw{"localhost", closed, 3},
                          Raw{"nosuch.invalid", 80, 3}}) {
    std::string reply;
    ASSERT_TRUE(Net().RunInside([&] {
      RawClient c;
      if (c.Open(b.Host())) reply = c.Exchange(Request5(raw.name, raw.port, 1), 2 + 7 + raw.name.size());
    }));
    Bytes expected = {5, 0, 5, uint8_t(raw.code), 0, 3, uint8_t(raw.name.size())};
    expected.insert(expected.end(), raw.name.begin(), raw.name.end());
    expected.push_back(uint8_t(raw.port >> 8));
    expected.push_back(uint8_t(raw.port));
    EXPECT_EQ(reply, Str(expected)) << raw.name << ":" << raw.port;
  }

  // The same over a local socket.
  ASSERT_TRUE(b.Stop(20s)) << b.Describe();
  const std::string path = Net().Dir() + "/upstream.sock";
  auto relay = Net().Start({socat, "UNIX-LISTEN:" + path + ",fork", "TCP:127.0.0.1:" + std::to_string(kMicrosocksPort)});
  ASSERT_TRUE(relay);
  ASSERT_TRUE(testutil::WaitUntil([&] { return std::filesystem::exists(path); }, 20s));
  UseProxy(true, path, 0);
  ASSERT_NO_FATAL_FAILURE(StartSiteClient());
  ASSERT_TRUE(b.WaitForLog("Clients: Starting SOCKS Proxy at", 30s)) << b.Describe();
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        body = Get({"-x", Proxy("socks5h"), origin + "2"}, &status);
        return status == 0;
      },
      30s))
      << b.Describe();
  EXPECT_EQ(body, "site:/up2");
  EXPECT_TRUE(b.HasLog("SOCKS: Connected to local upstream proxy")) << b.Describe();

  for (auto* r : m_SiteRouters) {
    EXPECT_TRUE(r->Running()) << r->Describe();
    EXPECT_FALSE(r->HasLog("Runtime exception")) << r->Describe();
  }
  for (auto* r : m_SiteRouters) EXPECT_TRUE(r->Stop(20s)) << r->Describe();
}
