// SSU2 through a SOCKS5 UDP relay: the control exchange against a scripted
// proxy (refusals, which of them are retried and when), and the server's
// datagrams wrapped for and unwrapped from a relay socket of the test's own.
// The "SSU2" loop is not started: the test thread runs what is posted to it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "SSU2TestHelpers.h"
#include "ScriptedPeer.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "transport/Transports.h"
#include "transport/ssu2/SSU2Proxy.h"

namespace {

using namespace std::chrono_literals;
using namespace proxytest;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using i2p::transport::SSU2ProxyClient;

const Bytes kGreeting = B({5, 1, 0});
const Bytes kAssociate = B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0});

Bytes Port(uint16_t port) { return B({port >> 8, port & 0xFF}); }

// A port of 127.0.0.1 where nothing listens.
uint16_t ClosedPort() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

tcp::endpoint Loopback(uint16_t port) { return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

// A proxy that checks the greeting and the request, answers with reply after
// the method choice and then holds the connection until the client goes.
ScriptedPeer::Script Proxy(Bytes methodChoice, Bytes reply, bool* requestSeen = nullptr) {
  return [=](ScriptedPeer& p) {
    if (p.Read(3) != kGreeting || !p.Write(methodChoice)) return;
    if (methodChoice != B({5, 0})) {
      p.ReadToEnd();
      return;
    }
    const bool ok = p.Read(10) == kAssociate;
    if (requestSeen) *requestSeen = ok;
    if (ok && p.Write(reply)) p.ReadToEnd();
  };
}

class ProxyControl : public ::testing::Test {
 protected:
  std::unique_ptr<SSU2ProxyClient> Client(uint16_t port, std::chrono::milliseconds retry = 30s) {
    return std::make_unique<SSU2ProxyClient>(
        io, Loopback(port),
        [this](const udp::endpoint& relay) {
          relays++;
          this->relay = relay;
        },
        [this] { losses++; }, retry);
  }
  // Runs the loop on this thread until pred or the deadline.
  bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io.run_one_for(10ms);
    }
    return true;
  }
  // Runs what the client's closing leaves queued, then lets it go.
  void Done(std::unique_ptr<SSU2ProxyClient>& client) {
    client->Stop();
    io.poll();
    client.reset();
  }
  // Runs the loop for a while, for what must not happen.
  void RunFor(std::chrono::milliseconds span) {
    RunUntil([] { return false; }, span);
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  testutil::LogCapture log;
  int relays = 0, losses = 0;
  std::optional<udp::endpoint> relay;
};

TEST_F(ProxyControl, AssociationNamesTheRelay) {
  ScriptedPeer proxy;
  bool requestSeen = false;
  const uint16_t port = proxy.Listen(Proxy(B({5, 0}), B({5, 0, 0, 1, 127, 0, 0, 9}) + Port(4321), &requestSeen));
  ASSERT_NE(port, 0);
  auto client = Client(port);
  client->ConnectToProxy();
  ASSERT_TRUE(RunUntil([&] { return relays == 1; })) << relays;
  EXPECT_EQ(*relay, udp::endpoint(boost::asio::ip::make_address("127.0.0.9"), 4321));
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(losses, 0);
  Done(client);
  proxy.Join();
  EXPECT_TRUE(requestSeen);
}

// RFC 1928: a relay named as 0.0.0.0 is at the proxy's own address.
TEST_F(ProxyControl, UnspecifiedRelayIsTheProxysAddress) {
  ScriptedPeer proxy;
  const uint16_t port = proxy.Listen(Proxy(B({5, 0}), B({5, 0, 0, 1, 0, 0, 0, 0}) + Port(4321)));
  ASSERT_NE(port, 0);
  auto client = Client(port);
  client->ConnectToProxy();
  ASSERT_TRUE(RunUntil([&] { return relays == 1; }));
  EXPECT_EQ(*relay, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 4321));
  Done(client);
}

// Refusals of the protocol are final: the control connection is dropped and
// no new attempt follows.
TEST_F(ProxyControl, RefusalsAreNotRetried) {
  struct Case {
    const char* name;
    Bytes methodChoice, reply;
    std::string line;
  } cases[] = {
      {"method 2", B({5, 2}), {}, "SSU2: Invalid proxy reply"},
      {"version 4 choice", B({4, 0}), {}, "SSU2: Invalid proxy reply"},
      {"reply code 1", B({5, 0}), B({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), "SSU2: Proxy UDP associate error 1"},
      {"reply version 4", B({5, 0}), B({4, 0, 0, 1, 127, 0, 0, 1, 0, 1}), "SSU2: Proxy UDP associate error 0"},
      {"IPv6 relay", B({5, 0}), B({5, 0, 0, 4}) + Bytes(16, 1) + Port(4321),
       "SSU2: Proxy UDP associate unsupported ATYP 4"},
      {"relay by name", B({5, 0}), B({5, 0, 0, 3, 4}) + B("host") + Port(4321),
       "SSU2: Proxy UDP associate unsupported ATYP 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    ScriptedPeer proxy;
    const uint16_t port = proxy.Listen(Proxy(c.methodChoice, c.reply));
    ASSERT_NE(port, 0);
    auto client = Client(port, 50ms);
    client->ConnectToProxy();
    ASSERT_TRUE(RunUntil([&] { return log.Contains(c.line); })) << c.line;
    EXPECT_FALSE(client->IsConnected());
    RunFor(300ms);  // six retry intervals
    EXPECT_FALSE(log.Contains("SSU2: Reconnect to proxy after"));
    EXPECT_EQ(relays, 0);
    Done(client);
  }
}

TEST_F(ProxyControl, RefusedConnectionIsRetriedAfter30Seconds) {
  const uint16_t port = ClosedPort();
  auto client = Client(port);
  client->ConnectToProxy();
  ASSERT_TRUE(RunUntil([&] { return log.Contains("SSU2: Reconnect to proxy after 30 seconds"); }));
  EXPECT_TRUE(log.Contains("SSU2: Can't connect to proxy 127.0.0.1:" + std::to_string(port) + " "));
  EXPECT_FALSE(client->IsConnected());
  // nothing before the 30 seconds are up
  RunFor(300ms);
  EXPECT_FALSE(log.Contains("SSU2: Reconnecting to proxy"));
  Done(client);
}

TEST_F(ProxyControl, RefusedConnectionIsRetriedAgainAndAgain) {
  auto client = Client(ClosedPort(), 20ms);
  client->ConnectToProxy();
  auto attempts = [&] {
    size_t n = 0;
    for (const auto& line : log.Lines()) n += line.find("SSU2: Can't connect to proxy") != std::string::npos;
    return n;
  };
  EXPECT_TRUE(RunUntil([&] { return attempts() >= 3; })) << attempts();
  EXPECT_TRUE(log.Contains("SSU2: Reconnecting to proxy"));
  Done(client);
}

// A proxy that goes away in the middle of the exchange is tried again later.
TEST_F(ProxyControl, ConnectionLostBeforeTheReplyIsRetriedLater) {
  ScriptedPeer proxy;
  const uint16_t port = proxy.Listen([](ScriptedPeer& p) {
    p.Read(3);
    p.Write(B({5, 0}));
    p.Read(10);
    p.Write(B({5, 0, 0}));  // cut short
    p.Close();
  });
  ASSERT_NE(port, 0);
  auto client = Client(port);
  client->ConnectToProxy();
  ASSERT_TRUE(RunUntil([&] { return log.Contains("SSU2: Reconnect to proxy after 30 seconds"); }));
  EXPECT_TRUE(log.Contains("SSU2: Proxy read error "));
  EXPECT_EQ(relays, 0);
  Done(client);
}

// The association lasts as long as its control connection; once the proxy
// closes it, the relay is lost and a new association is asked for at once.
TEST_F(ProxyControl, ClosedControlConnectionReassociatesAtOnce) {
  ScriptedPeer proxy;
  int scripts = 0;
  const uint16_t port = proxy.Listen(
      [&](ScriptedPeer& p) {
        scripts++;
        if (p.Read(3) != kGreeting || !p.Write(B({5, 0})) || p.Read(10) != kAssociate) return;
        p.Write(B({5, 0, 0, 1, 127, 0, 0, 1}) + Port(static_cast<uint16_t>(5000 + scripts)));
        if (scripts == 1)
          p.Close();
        else
          p.ReadToEnd();
      },
      2);
  ASSERT_NE(port, 0);
  auto client = Client(port);
  client->ConnectToProxy();
  ASSERT_TRUE(RunUntil([&] { return relays == 2; })) << relays;
  EXPECT_EQ(losses, 1);
  EXPECT_TRUE(log.Contains("SSU2: Proxy UDP Associate socket error "));
  EXPECT_FALSE(log.Contains("SSU2: Reconnect to proxy after"));
  EXPECT_EQ(relay->port(), 5002);
  Done(client);
}

TEST(SSU2ProxyMTU, RelayHeaderIsTakenFromTheLargestDatagram) {
  struct Case {
    int option;
    bool v4;
    int expected;
  } cases[] = {{0, true, 1490},    {1500, true, 1490}, {1400, true, 1400}, {1490, true, 1490},
               {0, false, 1478},   {1490, false, 1478}, {1280, false, 1280}};
  for (const auto& c : cases)
    EXPECT_EQ(i2p::transport::GetSSU2ProxyMTU(c.option, c.v4), c.expected) << c.option << (c.v4 ? " v4" : " v6");
}

// ---------------------------------------------------------------- the server's datagrams

class ProxyServer : public ssu2test::TestServer {
 public:
  using SSU2Server::ConnectToProxy;
  using SSU2Server::ProcessNextPacketFromProxy;
  using SSU2Server::m_ProxyRelay;
  void UpdateSentBytes(uint64_t numBytes) override { sentBytes += numBytes; }
  uint64_t sentBytes = 0;
};

class SSU2Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    m_CheckReserved = i2p::transport::transports.IsCheckReserved();
    i2p::transport::transports.SetCheckReserved(false);  // 127/8 is a reserved range
  }
  void TearDown() override {
    release = true;
    proxy.Join();
    server.Stop();
    i2p::transport::transports.SetCheckReserved(m_CheckReserved);
  }

  // Associates with a scripted proxy that names relaySocket and closes the
  // control connection once release is set; the server's receive thread
  // reads its socket from then on.
  void Associate() {
    const uint16_t relayPort = relaySocket.local_endpoint().port();
    const uint16_t port = proxy.Listen([this, relayPort](ScriptedPeer& p) {
      if (p.Read(3) != kGreeting || !p.Write(B({5, 0})) || p.Read(10) != kAssociate) return;
      p.Write(B({5, 0, 0, 1, 127, 0, 0, 1}) + Port(relayPort));
      testutil::WaitUntil([this] { return release.load(); }, 20s);
      p.Close();
    });
    ASSERT_NE(port, 0);
    ASSERT_TRUE(server.SetProxy("127.0.0.1", port));
    server.m_ReceiveService.Start();
    server.ConnectToProxy();
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          server.Poll();
          return server.m_ProxyRelay.has_value();
        },
        10s));
    ASSERT_EQ(*server.m_ProxyRelay, relaySocket.local_endpoint());
    ASSERT_NE(server.GetPort(true), 0);
  }
  // What the relay socket receives next, empty after the deadline.
  Bytes RelayReceive(udp::endpoint* from = nullptr) {
    Bytes buf(2000);
    relaySocket.non_blocking(true);
    udp::endpoint sender;
    Bytes out;
    testutil::WaitUntil(
        [&] {
          boost::system::error_code ec;
          size_t n = relaySocket.receive_from(boost::asio::buffer(buf), sender, 0, ec);
          if (ec) return false;
          out.assign(buf.begin(), buf.begin() + n);
          return true;
        },
        5s);
    if (from) *from = sender;
    return out;
  }
  udp::endpoint ServerSocket() const {
    return udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.GetPort(true));
  }

  std::atomic<bool> release{false};
  ProxyServer server;
  ScriptedPeer proxy;
  boost::asio::io_context io;
  udp::socket relaySocket{io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  testutil::LogCapture log;

 private:
  bool m_CheckReserved = true;
};

TEST_F(SSU2Proxy, SetProxyTakesOnlyALiteralAddressAndAPort) {
  struct Case {
    const char* address;
    uint16_t port;
    bool accepted;
  } cases[] = {{"127.0.0.1", 1080, true}, {"::1", 1080, true},   {"localhost", 1080, false},
               {"0.0.0.0", 1080, false},  {"::", 1080, false},   {"127.0.0.1", 0, false},
               {"", 1080, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    ProxyServer s;
    EXPECT_EQ(s.SetProxy(c.address, c.port), c.accepted);
    EXPECT_EQ(s.UsesProxy(), c.accepted);
  }
  ProxyServer s;
  log.Clear();
  EXPECT_FALSE(s.SetProxy("proxy.example", 1080));
  EXPECT_TRUE(log.Contains("SSU2: Invalid proxy address proxy.example "));
}

TEST_F(SSU2Proxy, DatagramsGoToTheRelayWithTheirPeersHeader) {
  Associate();
  const Bytes header(16, 0x11), headerX(32, 0x22), payload(100, 0x33);
  struct Case {
    const char* peer;
    Bytes expected;  // the relay's header
  } cases[] = {
      {"127.0.0.7", B({0, 0, 0, 1, 127, 0, 0, 7}) + Port(14007)},
      // an IPv6 peer too goes through the IPv4 relay
      {"2001:db8::7", B({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}) + Port(14007)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    server.sentBytes = 0;
    const udp::endpoint peer(boost::asio::ip::make_address(c.peer), 14007);
    server.Send(header.data(), header.size(), headerX.data(), headerX.size(), payload.data(), payload.size(), peer);
    udp::endpoint from;
    const Bytes got = RelayReceive(&from);
    EXPECT_EQ(got, c.expected + header + headerX + payload);
    EXPECT_EQ(from, ServerSocket());
    // the relay's header is not counted as sent
    EXPECT_EQ(server.sentBytes, header.size() + headerX.size() + payload.size());
  }
  // the two-part form as well
  server.Send(header.data(), header.size(), payload.data(), payload.size(),
              udp::endpoint(boost::asio::ip::make_address("127.0.0.7"), 14007));
  EXPECT_EQ(RelayReceive().size(), 10 + header.size() + payload.size());
}

// What the relay delivers reaches dispatch from the peer its header names;
// a datagram of anyone else, or one the header spoils, goes no further.
TEST_F(SSU2Proxy, DatagramsFromTheRelayComeFromThePeerTheyName) {
  Associate();
  const Bytes datagram = server.DatagramFor(0x1122334455667788ULL, 64);
  relaySocket.send_to(boost::asio::buffer(B({0, 0, 0, 1, 127, 0, 0, 7}) + Port(14007) + datagram), ServerSocket());
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        server.Poll();
        return server.incoming == 1;
      },
      5s));
  EXPECT_EQ(server.lastIncoming->GetRemoteEndpoint(),
            udp::endpoint(boost::asio::ip::make_address("127.0.0.7"), 14007));

  // a stranger that knows our socket speaks for nobody
  udp::socket stranger(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  stranger.send_to(boost::asio::buffer(B({0, 0, 0, 1, 127, 0, 0, 8}) + Port(14008) + datagram), ServerSocket());
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        server.Poll();
        return log.Contains("is not from the proxy relay, dropped");
      },
      5s));
  EXPECT_EQ(server.incoming, 1);
}

TEST_F(SSU2Proxy, SpoiltRelayHeadersAreDropped) {
  ProxyServer s;
  const udp::endpoint relay(boost::asio::ip::make_address("127.0.0.1"), 5000);
  s.m_ProxyRelay = relay;
  const Bytes datagram = s.DatagramFor(0x1122334455667788ULL, 64);
  struct Case {
    const char* name;
    Bytes data;
    const char* line;  // logged; nullptr: dropped silently
  } cases[] = {
      {"fragment 1", B({0, 0, 1, 1, 127, 0, 0, 7}) + Port(14007) + datagram,
       "SSU2: Proxy packet fragmentation is not supported"},
      {"name", B({0, 0, 0, 3, 127, 0, 0, 7}) + Port(14007) + datagram, "SSU2: Unknown ATYP 3 from proxy relay"},
      {"9 bytes of IPv4", B({0, 0, 0, 1, 127, 0, 0, 7, 0x36}), nullptr},
      {"21 bytes of IPv6", B({0, 0, 0, 4}) + Bytes(17, 1), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    Bytes d = c.data;
    s.ProcessNextPacketFromProxy(d.data(), d.size(), relay);
    s.Poll();
    log.Flush();
    EXPECT_EQ(s.incoming, 0);
    if (c.line)
      EXPECT_TRUE(log.Contains(c.line));
    else
      for (const auto& line : log.Lines()) EXPECT_EQ(line.find("SSU2:"), std::string::npos) << line;
  }
  // the same datagram with a sound header passes, from an IPv6 peer too
  Bytes d = B({0, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}) + Port(14007) + datagram;
  s.ProcessNextPacketFromProxy(d.data(), d.size(), relay);
  EXPECT_EQ(s.incoming, 1);
  EXPECT_EQ(s.lastIncoming->GetRemoteEndpoint(), udp::endpoint(boost::asio::ip::make_address("2001:db8::7"), 14007));
}

// Once the control connection is gone, nothing more goes to the old relay
// and the socket is closed until a new association names one.
TEST_F(SSU2Proxy, LostAssociationStopsTheDatagrams) {
  Associate();
  release = true;
  proxy.Join();
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        server.Poll();
        return !server.m_ProxyRelay.has_value();
      },
      5s));
  EXPECT_EQ(server.GetPort(true), 0);
  EXPECT_FALSE(server.IsSupported(boost::asio::ip::make_address("127.0.0.7")));
  const Bytes header(16, 0x11), payload(40, 0x33);
  server.Send(header.data(), header.size(), payload.data(), payload.size(),
              udp::endpoint(boost::asio::ip::make_address("127.0.0.7"), 14007));
  EXPECT_EQ(server.sentBytes, 0u);
}

}  // namespace
