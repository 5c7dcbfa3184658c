// UDP tunnels of the tunnel files between real routers: a floodfill, a
// router whose "udpserver" section fronts a loopback UDP echo, and a router
// whose "udpclient" section reaches it by the server's b32 address. Two local
// programs send a thousand datagrams of every size through the client
// tunnel; each echo comes back byte-exact to the port it came from, the echo
// sees the client destination from its own loopback address, and a silent
// client tunnel keeps its remote with an empty datagram every 30 seconds.
//
// Both tunnels have keys of their own: the shared destination's datagram
// endpoint has other default receivers, and a client tunnel there would
// never hear its answers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "common/Subprocess.h"
#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kEchoPort = 7000;    // the UDP echo behind the server tunnel
constexpr uint16_t kTunnelPort = 7001;  // the client tunnel's local endpoint
constexpr uint16_t kInPort = 5000;      // the server tunnel's destination port
constexpr int kDatagrams = 1000;
constexpr size_t kMaxSize = 1400;
constexpr size_t kInFlight = 8;  // datagrams sent but not yet echoed

const char* const kNewKeys = "Clients: New private keys file \\S+/";
const char* const kKeysOf = "\\.dat for ([a-z2-7]{52})\\.b32\\.i2p";

const char* const kUDPZeroHops =
    "inbound.length=0\noutbound.length=0\ninbound.quantity=2\noutbound.quantity=2\n";

// Prints the sender and size of every datagram before it echoes it.
const char* const kEcho =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)\n"
    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
    "print('ECHO READY', flush=True)\n"
    "while True:\n"
    "    data, addr = s.recvfrom(65536)\n"
    "    print('FROM', addr[0], addr[1], len(data), flush=True)\n"
    "    s.sendto(data, addr)\n";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// 127.a.b.c with a, b, c the first three bytes of the hash whose base32
// form (RFC 4648, lower case, no padding) is b32.
std::string LoopbackFor(const std::string& b32) {
  uint32_t bits = 0;
  for (int i = 0; i < 5; i++) {
    const char c = b32.at(i);
    const uint32_t v = c >= 'a' && c <= 'z' ? c - 'a' : c - '2' + 26;
    bits = (bits << 5) | v;
  }
  bits >>= 1;  // 25 bits read, 24 wanted
  return "127." + std::to_string(bits >> 16) + "." + std::to_string((bits >> 8) & 0xff) + "." +
         std::to_string(bits & 0xff);
}

// What two local programs saw of their traffic through the client tunnel.
struct Traffic {
  bool opened = false;
  bool firstEchoes = false;     // each program heard its first probe back
  int sent = 0;                 // of the paced datagrams
  int echoed = 0;               // came back byte-exact to their own port
  int wrong = 0;                // came back to a port that had not sent them, or changed
  int strangers = 0;            // from anyone but the tunnel's endpoint
  std::string error;
};

// A UDP socket on 127.0.0.1 and an ephemeral port; -1 on failure.
int OpenLocal() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in TunnelEndpoint() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(kTunnelPort);
  return a;
}

bool SendTo(int fd, const std::string& data) {
  const auto to = TunnelEndpoint();
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
         ssize_t(data.size());
}

// Runs inside the namespace: the probes until each program's first echo,
// then the paced datagrams, each program's outstanding ones kept apart.
void RunTraffic(Traffic& t) {
  int fds[2] = {OpenLocal(), OpenLocal()};
  if (fds[0] < 0 || fds[1] < 0) {
    t.error = "cannot open the local sockets";
    for (int fd : fds)
      if (fd >= 0) close(fd);
    return;
  }
  t.opened = true;
  std::set<std::string> probes;  // late echoes of these are not counted
  std::multiset<std::string> outstanding[2];
  std::vector<char> buf(65536);
  const auto tunnel = TunnelEndpoint();

  // One datagram read from either socket within timeout ms: the index of the
  // socket, -1 when none came.
  auto receive = [&](int timeout, std::string& data) -> int {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (poll(p, 2, timeout) <= 0) return -1;
    for (int i = 0; i < 2; i++) {
      if (!(p[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      ssize_t n = recvfrom(fds[i], buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) continue;
      if (from.sin_addr.s_addr != tunnel.sin_addr.s_addr || from.sin_port != tunnel.sin_port) {
        t.strangers++;
        continue;
      }
      data.assign(buf.data(), size_t(n));
      return i;
    }
    return -1;
  };
  // Takes an echo off the outstanding ones of the socket that got it.
  auto account = [&](int i, const std::string& data) {
    if (probes.count(data)) return;
    auto it = outstanding[i].find(data);
    if (it == outstanding[i].end()) {
      t.wrong++;
      return;
    }
    outstanding[i].erase(it);
    t.echoed++;
  };

  // Sends probes from program i, one every 1.5 s, until one comes back.
  auto echoOnce = [&](int i, const std::string& tag, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (int n = 0; Clock::now() < deadline; n++) {
      const std::string probe = tag + " " + std::to_string(i) + " " + std::to_string(n);
      probes.insert(probe);
      SendTo(fds[i], probe);
      const auto next = Clock::now() + 1500ms;
      std::string data;
      while (Clock::now() < next) {
        int at = receive(100, data);
        if (at == i && data == probe) return true;
        if (at >= 0) account(at, data);
      }
    }
    return false;
  };

  // The first datagrams wait for the remote's lease set and the first
  // acknowledgement; until then the tunnel drops what it cannot send.
  t.firstEchoes = echoOnce(0, "probe", 180s) && echoOnce(1, "probe", 60s);

  if (t.firstEchoes) {
    std::mt19937 rng(34);
    std::uniform_int_distribution<size_t> size(1, kMaxSize);
    auto lastProgress = Clock::now();
    while (t.echoed + t.wrong < kDatagrams && Clock::now() - lastProgress < 30s) {
      if (t.sent < kDatagrams && outstanding[0].size() + outstanding[1].size() < kInFlight) {
        const int i = rng() & 1;
        std::string data(size(rng), '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        if (!SendTo(fds[i], data)) {
          t.error = "cannot send datagram " + std::to_string(t.sent);
          break;
        }
        outstanding[i].insert(data);
        t.sent++;
        continue;
      }
      std::string data;
      int at = receive(100, data);
      if (at >= 0) {
        account(at, data);
        lastProgress = Clock::now();
      }
    }
    // whatever else may still come
    std::string data;
    for (int at; (at = receive(500, data)) >= 0;) account(at, data);
    // The client tunnel answers acknowledgement requests from the port it
    // sent from last, so the server session of the other program may be
    // left waiting, and its probes (each answered with a repliable
    // datagram) would stand in for the keep-alive. One paced exchange per
    // program, the client's datagram carrying its latest "acked", leaves
    // nothing outstanding at either session.
    for (int i = 0; i < 2; i++) {
      std::this_thread::sleep_for(300ms);
      if (!echoOnce(i, "settle", 30s)) t.error = "no echo of the settling exchange of program " + std::to_string(i);
    }
  }
  for (int fd : fds) close(fd);
}

class UDPTunnelNetwork : public e2e::HarnessNetworkTest {};

}  // namespace

TEST_F(UDPTunnelNetwork, DatagramsReturnToTheirOwnPortAndASilentClientKeepsAlive) {
  auto routers = AddZeroHopNTCP2Routers(2, 4, 1);
  auto& server = *routers[1];
  auto& client = *routers[2];
  ASSERT_NO_FATAL_FAILURE(ExchangeRecords(routers));

  const std::string echoScript = Net().Dir() + "/echo.py";
  e2e::WriteWholeFile(echoScript, kEcho);
  auto echo = Net().Start({"python3", "-u", echoScript, std::to_string(kEchoPort)});
  ASSERT_TRUE(echo);
  ASSERT_TRUE(testutil::WaitUntil([&] { return echo->Result().out.find("ECHO READY") != std::string::npos; }, 20s))
      << echo->Result().err;

  e2e::WriteWholeFile(server.DataDir() + "/tunnels.conf",
                      "[echo]\ntype=udpserver\nhost=127.0.0.1\nport=" + std::to_string(kEchoPort) + "\ninport=" +
                          std::to_string(kInPort) + "\nkeys=udp-server.dat\n" + kUDPZeroHops);
  for (auto* r : {routers[0], &server}) ASSERT_TRUE(r->Start()) << r->Describe();
  ASSERT_TRUE(server.WaitForLog("Clients: I2P Server Forward created for UDP Endpoint 127.0.0.1:" +
                                    std::to_string(kEchoPort),
                                30s))
      << server.Describe();
  const std::string web = e2e::FirstMatch(server.Log(), kNewKeys + std::string("udp-server") + kKeysOf);
  ASSERT_FALSE(web.empty()) << server.Describe();
  ASSERT_TRUE(server.WaitForLog("Destination: Publishing LeaseSet confirmed for " + web, 120s)) << server.Describe();

  e2e::WriteWholeFile(client.DataDir() + "/tunnels.conf",
                      "[echo]\ntype=udpclient\naddress=127.0.0.1\nport=" + std::to_string(kTunnelPort) +
                          "\ndestination=" + web + ".b32.i2p\ndestinationport=" + std::to_string(kInPort) +
                          "\nkeys=udp-client.dat\nkeepaliveinterval=30\n" + kUDPZeroHops);
  ASSERT_TRUE(client.Start()) << client.Describe();
  ASSERT_TRUE(client.WaitForLog("Clients: 1 I2P client tunnels created", 30s)) << client.Describe();
  const std::string me = e2e::FirstMatch(client.Log(), kNewKeys + std::string("udp-client") + kKeysOf);
  ASSERT_FALSE(me.empty()) << client.Describe();
  ASSERT_TRUE(client.WaitForLog("UDP Tunnel: Resolved " + web + ".b32.i2p to " + web, 30s)) << client.Describe();

  Traffic traffic;
  ASSERT_TRUE(Net().RunInside([&] { RunTraffic(traffic); }));
  const auto trafficEnd = Clock::now();
  ASSERT_TRUE(traffic.opened) << traffic.error;
  ASSERT_TRUE(traffic.firstEchoes) << client.Describe() << server.Describe();
  EXPECT_TRUE(traffic.error.empty()) << traffic.error;
  EXPECT_EQ(traffic.sent, kDatagrams);
  EXPECT_EQ(traffic.echoed, kDatagrams) << client.Describe() << server.Describe();
  EXPECT_EQ(traffic.wrong, 0);
  EXPECT_EQ(traffic.strangers, 0);

  // The echo saw one peer, from the loopback address of the client's hash,
  // through one session socket per local program.
  const std::string expected = LoopbackFor(me);
  std::set<std::string> senders, ports;
  size_t lines = 0;
  {
    std::istringstream out(echo->Result().out);
    std::string word, host, port;
    size_t len = 0;
    while (out >> word) {
      if (word != "FROM") continue;
      out >> host >> port >> len;
      senders.insert(host);
      ports.insert(port);
      lines++;
    }
  }
  EXPECT_GE(lines, size_t(kDatagrams));
  EXPECT_EQ(senders, std::set<std::string>{expected});
  EXPECT_EQ(ports.size(), 2u);

  // Silence: no keep-alive while the last datagram is younger than 30
  // seconds, then an empty one to the server's port.
  const std::string keepAlive = "UDP Client: Send 0 to " + web + ":" + std::to_string(kInPort);
  const size_t before = Count(client.Log(), keepAlive);
  std::this_thread::sleep_until(trafficEnd + 20s);
  EXPECT_EQ(Count(client.Log(), keepAlive), before);
  EXPECT_TRUE(testutil::WaitUntil([&] { return Count(client.Log(), keepAlive) > before; }, 60s))
      << client.Describe();

  for (auto* r : routers) {
    EXPECT_TRUE(r->Running()) << r->Describe();
    EXPECT_FALSE(r->HasLog("Runtime exception")) << r->Describe();
  }
  for (auto* r : routers) EXPECT_TRUE(r->Stop(20s)) << r->Describe();
}
