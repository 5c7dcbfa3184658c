/*
 * Runs the SNTP client against scripted servers on loopback, and checks its endpoint choice and
 * server list splitting directly. A FakeServer thread receives each request, records it, asks the
 * test's script for answers and sends each one from the socket the answer names. The client is
 * pointed at that server's port by the settings from Fast and told by Reach which address families
 * it may use. Results are read from the process-wide time offset, the server's request count and
 * captured log lines. Because the offset outlives a single test, the fixture sets it to zero
 * before and after each one.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/NTPTimeSync.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/Wait.h"

namespace util = i2p::util;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// The default deadline is long against the 50 ms intervals in Fast, so a merely slow machine has
// time to get there.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  return testutil::WaitUntil(pred, deadline);
}

// Seconds from 1900, where NTP counts from, to 1970: 25567 days of 86400 seconds.
constexpr uint32_t kNtpToUnix = 2208988800u;

// Reads the system clock itself, not the adjusted time, so offsets built from it do not depend on
// what an earlier reply has set.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes v high byte first, as NTP fields are sent; each assignment keeps the low 8 bits of the
// shifted value. The caller must leave four bytes from at.
void PutBE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = v >> 24;
  b[at + 1] = v >> 16;
  b[at + 2] = v >> 8;
  b[at + 3] = v;
}

// An RFC 4330 server reply: version 4, the given mode and stratum, and the
// seconds of the receive (bytes 32..35) and transmit (bytes 40..43) stamps.
std::vector<uint8_t> Reply(uint32_t receive, uint32_t transmit, uint8_t mode = 4,
                           uint8_t stratum = 2) {
  std::vector<uint8_t> b(48, 0);
  // Leap bits 0, then version, then mode: with mode 4 the byte is 0x24.
  b[0] = (4 << 3) | mode;
  b[1] = stratum;
  b[2] = 6;  // poll
  b[3] = 0xEC;  // precision
  std::memcpy(&b[12], "GPS", 3);  // reference id
  PutBE32(b, 32, receive);
  b[36] = 0x12;  // fractions are never read
  PutBE32(b, 40, transmit);
  b[44] = 0x34;
  return b;
}

// A reply putting the server's clock `offset` seconds from ours.
std::vector<uint8_t> ReplyWithOffset(int64_t offset) {
  // The sum is made in 64 bits and then cut to the 32-bit seconds field. Both stamps get the same
  // value, so it does not matter here which of them the client uses.
  uint32_t t = static_cast<uint32_t>(Now() + offset + kNtpToUnix);
  return Reply(t, t);
}

// A UDP socket bound to a loopback address, port 0 for any.
class Socket {
 public:
  // A colon in the text selects IPv6. When the socket cannot be made or bound, the descriptor
  // stays -1 and the port 0; the constructor does not throw, so callers have to ask Ok().
  Socket(const char* addr, uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len;
    if (std::strchr(addr, ':')) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(port);
      inet_pton(AF_INET6, addr, &s6->sin6_addr);
      len = sizeof(*s6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(port);
      inet_pton(AF_INET, addr, &s4->sin_addr);
      len = sizeof(*s4);
    }
    m_Fd = socket(ss.ss_family, SOCK_DGRAM, 0);
    if (m_Fd >= 0 && bind(m_Fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close(m_Fd);
      m_Fd = -1;
    }
    if (m_Fd >= 0) {
      socklen_t l = sizeof(ss);
      // Port 0 lets the system choose, so the real port has to be read back after the bind.
      getsockname(m_Fd, reinterpret_cast<sockaddr*>(&ss), &l);
      m_Port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
  }
  ~Socket() {
    if (m_Fd >= 0) close(m_Fd);
  }
  bool Ok() const { return m_Fd >= 0; }
  int Fd() const { return m_Fd; }
  uint16_t Port() const { return m_Port; }

 private:
  int m_Fd = -1;
  uint16_t m_Port = 0;
};

// Which socket a scripted answer leaves from.
enum class From { Server, OtherPort, OtherAddress };
struct Answer {
  From from;
  std::vector<uint8_t> bytes;
  // As a server does: the request's transmit time becomes the reply's
  // originate time.
  bool echo = true;
};

// Where the originate and transmit times start in the 48-byte packet; each is 8 bytes, seconds and
// then fraction, so the transmit time ends the packet.
constexpr size_t kOriginate = 24, kTransmit = 40;

// A scripted SNTP server on loopback. For every request it asks `script`
// (request number from 0, request bytes) what to send back, in order.
class FakeServer {
 public:
  using Script = std::function<std::vector<Answer>(int, const std::vector<uint8_t>&)>;

  explicit FakeServer(const char* addr = "127.0.0.1")
      : m_Server(addr, 0), m_OtherPort(addr, 0), m_OtherAddress("127.0.0.2", m_Server.Port()) {}
  // The loop looks at the flag at least every 20 ms while idle. The join must come before the
  // members go, since the thread uses the sockets and the script. A server that was never run has
  // no thread to join.
  ~FakeServer() {
    m_Stop = true;
    if (m_Thread.joinable()) m_Thread.join();
  }

  bool Ok() const { return m_Server.Ok() && m_OtherPort.Ok(); }
  bool CanSendFromOtherAddress() const { return m_OtherAddress.Ok(); }
  uint16_t Port() const { return m_Server.Port(); }

  // The script is stored before the thread starts, so the thread can read it without a lock. Call
  // this once per server: assigning over a std::thread that is still joinable terminates the
  // process.
  void Run(Script script) {
    m_Script = std::move(script);
    m_Thread = std::thread([this] { Loop(); });
  }

  int Requests() const { return m_Count; }
  // Returns a copy made under the lock, as the thread may still be adding requests.
  std::vector<std::vector<uint8_t>> RequestBytes() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Requests;
  }

 private:
  void Loop() {
    while (!m_Stop) {
      pollfd p{m_Server.Fd(), POLLIN, 0};
      // The short timeout is what lets the loop notice m_Stop when no request arrives.
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      sockaddr_storage peer{};
      socklen_t plen = sizeof(peer);
      ssize_t n = recvfrom(m_Server.Fd(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &plen);
      if (n < 0) continue;
      std::vector<uint8_t> req(buf, buf + n);
      {
        std::lock_guard<std::mutex> l(m_Mutex);
        m_Requests.push_back(req);
      }
      // Counted after the request is stored, so a test that sees a count of n finds at least n
      // entries in RequestBytes. Requests that the script leaves unanswered count too.
      int index = m_Count++;
      for (auto a : m_Script(index, req)) {
        // Replies too short to hold an originate time are sent as they are. A 36-byte reply still
        // gets the echo, so its length is what is wrong with it, not a missing echo.
        if (a.echo && a.bytes.size() >= kOriginate + 8 && req.size() >= kTransmit + 8)
          std::copy(req.begin() + kTransmit, req.begin() + kTransmit + 8, a.bytes.begin() + kOriginate);
        // The socket used decides the source address and port that the client sees.
        const Socket& s = a.from == From::Server      ? m_Server
                          : a.from == From::OtherPort ? m_OtherPort
                                                      : m_OtherAddress;
        sendto(s.Fd(), a.bytes.data(), a.bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
      }
    }
  }

  // The order matters: members are built as declared, and m_OtherAddress takes the port that
  // m_Server was given. The two then differ in address alone.
  Socket m_Server, m_OtherPort, m_OtherAddress;
  Script m_Script;
  std::thread m_Thread;
  std::atomic<bool> m_Stop{false};
  std::atomic<int> m_Count{0};
  std::mutex m_Mutex;
  std::vector<std::vector<uint8_t>> m_Requests;
};

// Settings for one server with intervals short enough for a test: a new query every 50 ms, and
// four waits of 50 ms for a reply, about 200 ms in all.
util::NTPTimeSync::Settings Fast(const std::string& server, uint16_t port) {
  util::NTPTimeSync::Settings s;
  s.servers = {server};
  s.port = port;
  s.syncInterval = 50ms;
  s.replyPolls = 4;
  s.replyPollInterval = 50ms;
  return s;
}

util::NTPReachabilityFn Reach(bool v4, bool v6, bool mesh) {
  return [=] { return util::NTPReachability{v4, v6, mesh}; };
}

bool OffsetNear(int64_t want) {
  int64_t o = util::GetTimeOffset();
  return o >= want - 1 && o <= want + 1;  // the two clocks may read on either side of a second
}

// Runs one query with a deadline, so that a hang fails the test instead of stalling it.
bool QueryWithin(util::NTPTimeSync& sync, const std::string& server,
                 std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  // Calls the query directly, without Start, so that a test gets a single query and can expect
  // exactly one request at the server.
  auto f = std::async(std::launch::async, [&] { sync.SyncTimeWithNTP(server); });
  return f.wait_for(deadline) == std::future_status::ready;
}

class NTP : public ::testing::Test {
 protected:
  void SetUp() override { util::SetTimeOffset(0); }
  void TearDown() override { util::SetTimeOffset(0); }
};

// Whether a thread of this process carries the name (Linux shows it in /proc).
bool ThreadNamed(const std::string& name) {
#if defined(__linux__)
  // With the error code, a missing /proc gives an empty range instead of an exception, and the
  // answer is then false.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread may end while the list is being walked; its file then cannot be read and it is
    // passed over.
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
#else
  (void)name;
  // The name cannot be looked up here, so the check is made to pass.
  return true;
#endif
}

}  // namespace

TEST_F(NTP, OffsetIsSetAndThenReplacedByALaterReply) {
  FakeServer server;
  ASSERT_TRUE(server.Ok());
  std::atomic<bool> secondRound{false};
  server.Run([&](int index, const std::vector<uint8_t>&) -> std::vector<Answer> {
    if (index == 0) return {{From::Server, ReplyWithOffset(1000)}};
    // Without this the next query, 50 ms later, could replace the offset of 1000 before the test
    // had seen it.
    if (!secondRound) return {};  // hold later queries until the test has looked
    return {{From::Server, ReplyWithOffset(-500)}};
  });
  util::SetTimeOffset(77);  // replaced, not added to

  testutil::LogCapture log;
  util::NTPTimeSync sync(Fast("127.0.0.1", server.Port()), Reach(true, false, false));
  sync.Start();
  ASSERT_TRUE(WaitUntil([] { return OffsetNear(1000); })) << util::GetTimeOffset();
  // Checked while the thread is known to be running, since the name goes away with it at Stop.
  EXPECT_TRUE(ThreadNamed("Timesync"));
  secondRound = true;
  ASSERT_TRUE(WaitUntil([] { return OffsetNear(-500); })) << util::GetTimeOffset();
  // Stopped before the requests are examined, so that the count taken below is final.
  sync.Stop();

  EXPECT_TRUE(log.WaitFor("Timestamp: NTP time sync starting"));
  EXPECT_TRUE(log.WaitFor("Timestamp: NTP request to 127.0.0.1"));
  EXPECT_TRUE(log.WaitFor("Timestamp: 127.0.0.1 time offset from system time is "));
  EXPECT_TRUE(log.WaitFor("Timestamp: NTP time sync stopping"));

  // Every request is the 48-byte client packet: version 3, mode 3, and
  // nothing but a transmit time of random bytes, new for each request.
  auto requests = server.RequestBytes();
  ASSERT_GE(requests.size(), 2u);
  std::vector<uint8_t> expected(48, 0);
  // In bits 00 011 011: no leap warning, version 3, mode 3 (client).
  expected[0] = 0x1B;
  std::set<std::vector<uint8_t>> transmitTimes;
  for (auto r : requests) {
    ASSERT_EQ(r.size(), 48u);
    transmitTimes.emplace(r.begin() + kTransmit, r.end());
    // The random part is kept in the set first and then cleared in this copy, so the rest of the
    // packet can be compared byte for byte.
    std::fill(r.begin() + kTransmit, r.end(), 0);
    EXPECT_EQ(r, expected);
  }
  // A set drops repeats, so equal sizes mean that no two requests had the same transmit time.
  EXPECT_EQ(transmitTimes.size(), requests.size());

  // Stopped: no further queries.
  int count = server.Requests();
  // Four times the sync interval, so a loop that was still running would have sent more.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.Requests(), count);
}

TEST_F(NTP, ReplyOneSecondAfterTheUnixEpoch) {
  FakeServer server;
  ASSERT_TRUE(server.Ok());
  server.Run([](int, const std::vector<uint8_t>&) -> std::vector<Answer> {
    // The two stamps are far apart, so the result shows which one sets the clock: the receive time
    // brings it to second 1, while the transmit time would give 100000000. It is also the smallest
    // receive time accepted, as the next test has 1970 exactly refused.
    return {{From::Server, Reply(kNtpToUnix + 1, kNtpToUnix + 100000000)}};
  });
  util::NTPTimeSync sync(Fast("127.0.0.1", server.Port()), Reach(true, false, false));
  ASSERT_TRUE(QueryWithin(sync, "127.0.0.1"));
  uint64_t t = util::GetSecondsSinceEpoch();
  EXPECT_GE(t, 1u);
  // One second of slack, as the clock may tick between the reply and this reading.
  EXPECT_LE(t, 2u);
}

TEST_F(NTP, BrokenRepliesLeaveTheClockAlone) {
  // An hour ahead, so a broken reply that was accepted would move the offset to about 3600.
  const uint32_t good = static_cast<uint32_t>(Now() + 3600 + kNtpToUnix);
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"client mode", Reply(good, good, 3)},
      {"broadcast mode", Reply(good, good, 5)},
      {"symmetric mode", Reply(good, good, 1)},
      {"stratum 0 (kiss code)", Reply(good, good, 4, 0)},
      {"zero transmit time", Reply(good, 0)},
      {"transmit time before 1970", Reply(good, 1000)},
      {"zero receive time", Reply(0, good)},
      {"receive time at 1970 exactly", Reply(kNtpToUnix, good)},
      {"receive time before 1970", Reply(123456, good)},
      {"47 bytes", [&] { auto b = Reply(good, good); b.pop_back(); return b; }()},
      {"36 bytes", [&] { auto b = Reply(good, good); b.resize(36); return b; }()},
      {"empty datagram", {}},
  };
  testutil::LogCapture log;
  for (const auto& c : cases) {
    FakeServer server;
    ASSERT_TRUE(server.Ok());
    auto bytes = c.bytes;
    server.Run([bytes](int, const std::vector<uint8_t>&) -> std::vector<Answer> {
      return {{From::Server, bytes}};
    });
    // Not zero, so that an offset reset to zero is told apart from one left alone.
    util::SetTimeOffset(-42);
    auto settings = Fast("127.0.0.1", server.Port());
    // No usable reply ever comes, so each case waits out its polls; halving the interval keeps the
    // whole table quick.
    settings.replyPollInterval = 25ms;
    util::NTPTimeSync sync(settings, Reach(true, false, false));
    ASSERT_TRUE(QueryWithin(sync, "127.0.0.1")) << c.what;
    // Shows that the query did reach the server, so the unchanged clock is due to the reply and
    // not to a query that was never sent.
    EXPECT_EQ(server.Requests(), 1) << c.what;
    EXPECT_EQ(util::GetTimeOffset(), -42) << c.what;
  }
  EXPECT_TRUE(log.WaitFor("Timestamp: NTP reply from 127.0.0.1 dropped: "));
  EXPECT_FALSE(log.Contains("time offset from system time"));
}

TEST_F(NTP, OnlyTheQueriedServerIsBelieved) {
  FakeServer server;
  ASSERT_TRUE(server.Ok());
  bool otherAddress = server.CanSendFromOtherAddress();
  server.Run([otherAddress](int, const std::vector<uint8_t>&) -> std::vector<Answer> {
    std::vector<Answer> a;
    // The wrong answers go out first and each carries its own offset, so a client that believed
    // one of them would be caught by the value: 5000 or 6000 instead of 300.
    a.push_back({From::OtherPort, ReplyWithOffset(5000)});
    if (otherAddress) a.push_back({From::OtherAddress, ReplyWithOffset(6000)});
    a.push_back({From::Server, Reply(0, 0, 4, 0)});  // dropped, the wait goes on
    a.push_back({From::Server, ReplyWithOffset(300)});
    return a;
  });
  testutil::LogCapture log;
  util::NTPTimeSync sync(Fast("127.0.0.1", server.Port()), Reach(true, false, false));
  ASSERT_TRUE(QueryWithin(sync, "127.0.0.1"));
  EXPECT_TRUE(OffsetNear(300)) << util::GetTimeOffset();
  EXPECT_TRUE(log.WaitFor("Timestamp: NTP reply from unexpected sender 127.0.0.1:"));
  // which loopback addresses bind is the host's setup; the other port was checked
  if (!otherAddress) GTEST_SKIP() << "127.0.0.2 cannot be bound here; only the other port was tried";
  EXPECT_TRUE(log.WaitFor("unexpected sender 127.0.0.2:"));
}

// RFC 4330, section 5: a reply whose originate time is not the request's
// transmit time answers some other request, or none; the wait goes on for
// the right one.
TEST_F(NTP, ReplyMustEchoTheRequest) {
  // With flip -1 the originate time stays zero. Otherwise the request's transmit time is copied in
  // and the lowest bit of byte flip is inverted: byte 0 is the top of the seconds, byte 7 the end
  // of the fraction. A client comparing only one half would let one of these through.
  auto wrong = [](const std::vector<uint8_t>& req, int flip) {
    auto b = ReplyWithOffset(4000);
    if (flip >= 0) {
      std::copy(req.begin() + kTransmit, req.end(), b.begin() + kOriginate);
      b[kOriginate + flip] ^= 1;
    }
    // The echo is turned off, or the server would overwrite the wrong originate time with the
    // right one.
    return Answer{From::Server, b, false};
  };
  // First with wrong replies alone, where the offset must stay 5, then with a right one behind
  // them, which must still be taken.
  for (bool rightOneFollows : {false, true}) {
    SCOPED_TRACE(rightOneFollows);
    FakeServer server;
    ASSERT_TRUE(server.Ok());
    server.Run([&](int, const std::vector<uint8_t>& req) -> std::vector<Answer> {
      // no originate time; the seconds, then the fraction, one bit off
      std::vector<Answer> a = {wrong(req, -1), wrong(req, 0), wrong(req, 7)};
      if (rightOneFollows) a.push_back({From::Server, ReplyWithOffset(-700)});
      return a;
    });
    util::SetTimeOffset(5);
    testutil::LogCapture log;
    util::NTPTimeSync sync(Fast("127.0.0.1", server.Port()), Reach(true, false, false));
    ASSERT_TRUE(QueryWithin(sync, "127.0.0.1"));
    // Dropped replies do not make the client ask again.
    EXPECT_EQ(server.Requests(), 1);
    EXPECT_TRUE(log.WaitFor("Timestamp: NTP reply from 127.0.0.1 dropped: originate time is not the request's"));
    if (rightOneFollows)
      EXPECT_TRUE(OffsetNear(-700)) << util::GetTimeOffset();
    else
      EXPECT_EQ(util::GetTimeOffset(), 5);
  }
}

TEST_F(NTP, NoReplyChangesNothing) {
  FakeServer server;
  ASSERT_TRUE(server.Ok());
  server.Run([](int, const std::vector<uint8_t>&) -> std::vector<Answer> { return {}; });
  util::SetTimeOffset(12);
  testutil::LogCapture log;
  util::NTPTimeSync sync(Fast("127.0.0.1", server.Port()), Reach(true, false, false));
  ASSERT_TRUE(QueryWithin(sync, "127.0.0.1"));
  EXPECT_EQ(server.Requests(), 1);
  EXPECT_EQ(util::GetTimeOffset(), 12);
  // Flushed before checking that lines are absent; a line still on its way would otherwise be
  // missed.
  log.Flush();
  EXPECT_FALSE(log.Contains("time offset from system time"));
  // Silence from a server is not reported as an error.
  EXPECT_FALSE(log.Contains("NTP error"));
}

TEST_F(NTP, EndpointChoiceFollowsReachableFamilies) {
  // The unspecified addresses stand first, so a choice by family alone would pick them. 300::1
  // comes before 2001:db8::1 and is passed over when only v6 is set: a mesh address does not count
  // as ordinary IPv6.
  std::vector<udp::endpoint> eps = {
      {make_address("0.0.0.0"), 123},     {make_address("::"), 123},
      {make_address("300::1"), 123},      {make_address("2001:db8::1"), 123},
      {make_address("192.0.2.1"), 123},   {make_address("201:abcd::2"), 123},
  };
  struct {
    util::NTPReachability reach;
    const char* want;  // nullptr: none
  } cases[] = {
      {{true, false, false}, "192.0.2.1"},
      {{false, true, false}, "2001:db8::1"},
      {{false, false, true}, "300::1"},
      {{true, true, false}, "2001:db8::1"},  // the first usable one in resolver order
      {{false, true, true}, "300::1"},
      {{false, false, false}, nullptr},
  };
  for (const auto& c : cases) {
    auto ep = util::NTPTimeSync::PickEndpoint(eps, c.reach);
    // Gives the case as three digits in the order v4, v6, mesh, for instance "011".
    std::string label = std::to_string(c.reach.v4) + std::to_string(c.reach.v6) + std::to_string(c.reach.mesh);
    if (!c.want) {
      EXPECT_FALSE(ep) << label;
    } else {
      // An ASSERT, since the next line dereferences the result.
      ASSERT_TRUE(ep) << label;
      EXPECT_EQ(ep->address(), make_address(c.want)) << label;
    }
  }
  std::vector<udp::endpoint> unspecified = {{make_address("0.0.0.0"), 123}, {make_address("::"), 123}};
  // Even with everything reachable, an unspecified address is never picked.
  EXPECT_FALSE(util::NTPTimeSync::PickEndpoint(unspecified, {true, true, true}));
}

TEST_F(NTP, UnreachableFamilyIsNotQueried) {
  FakeServer server;
  ASSERT_TRUE(server.Ok());
  server.Run([](int, const std::vector<uint8_t>&) -> std::vector<Answer> {
    return {{From::Server, ReplyWithOffset(99)}};
  });
  testutil::LogCapture log;
  // IPv6 and mesh only: an IPv4 server is out of reach.
  util::NTPTimeSync sync(Fast("127.0.0.1", server.Port()), Reach(false, true, true));
  ASSERT_TRUE(QueryWithin(sync, "127.0.0.1"));
  EXPECT_TRUE(log.WaitFor("Timestamp: can't find compatible address for 127.0.0.1"));
  // The server would have answered with an offset of 99, so both the count and the offset show
  // that nothing was sent.
  EXPECT_EQ(server.Requests(), 0);
  EXPECT_EQ(util::GetTimeOffset(), 0);

  // No reachability source at all counts as nothing reachable.
  util::NTPTimeSync unwired(Fast("127.0.0.1", server.Port()), nullptr);
  ASSERT_TRUE(QueryWithin(unwired, "127.0.0.1"));
  EXPECT_EQ(server.Requests(), 0);
}

TEST_F(NTP, IPv6LoopbackServer) {
  FakeServer server("::1");
  // a host without IPv6 loopback is not the test's to change
  if (!server.Ok()) GTEST_SKIP() << "no IPv6 loopback here";
  server.Run([](int, const std::vector<uint8_t>&) -> std::vector<Answer> {
    return {{From::Server, ReplyWithOffset(-250)}};
  });
  testutil::LogCapture log;
  util::NTPTimeSync v4only(Fast("::1", server.Port()), Reach(true, false, true));
  ASSERT_TRUE(QueryWithin(v4only, "::1"));  // ::1 is no mesh address either
  EXPECT_TRUE(log.WaitFor("Timestamp: can't find compatible address for ::1"));
  // Checked before the second client starts, because that one does query the same server.
  EXPECT_EQ(server.Requests(), 0);

  util::NTPTimeSync v6(Fast("::1", server.Port()), Reach(false, true, false));
  ASSERT_TRUE(QueryWithin(v6, "::1"));
  EXPECT_TRUE(OffsetNear(-250)) << util::GetTimeOffset();
}

TEST_F(NTP, EmptyServerNameFailsAtResolution) {
  testutil::LogCapture log;
  util::NTPTimeSync::Settings s = Fast("", 1);
  // Splitting empty text gives one empty name and not an empty list, so a lookup is still tried,
  // and fails.
  s.servers = util::NTPTimeSync::SplitServerList("");
  ASSERT_EQ(s.servers.size(), 1u);
  {
    // Every family is reachable, so the failure can only come from the lookup and not from the
    // choice of address.
    util::NTPTimeSync sync(s, Reach(true, true, true));
    sync.Start();
    EXPECT_TRUE(log.WaitFor("Timestamp: Couldn't resolve address "));
  }  // the destructor stops the thread
  EXPECT_TRUE(log.WaitFor("Timestamp: NTP time sync stopping"));
  EXPECT_FALSE(log.Contains("can't find compatible address"));
  EXPECT_EQ(util::GetTimeOffset(), 0);

  // A settings list left empty behaves the same.
  util::NTPTimeSync::Settings none = Fast("", 1);
  none.servers.clear();
  // Drops the lines of the first run; otherwise its message would satisfy the wait below.
  log.Clear();
  util::NTPTimeSync sync(none, Reach(true, true, true));
  sync.Start();
  EXPECT_TRUE(log.WaitFor("Timestamp: Couldn't resolve address "));
  sync.Stop();
}

// A list with n commas gives n + 1 names, and empty ones are kept: "a,,b," has three commas and
// gives four.
TEST(NTPServerList, SplitAtEveryComma) {
  using L = std::vector<std::string>;
  EXPECT_EQ(util::NTPTimeSync::SplitServerList(""), L{""});
  EXPECT_EQ(util::NTPTimeSync::SplitServerList("a.pool"), L{"a.pool"});
  // The extra parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments at its commas.
  EXPECT_EQ(util::NTPTimeSync::SplitServerList("a,b,c"), (L{"a", "b", "c"}));
  EXPECT_EQ(util::NTPTimeSync::SplitServerList("a,,b,"), (L{"a", "", "b", ""}));
  EXPECT_EQ(util::NTPTimeSync::SplitServerList(","), (L{"", ""}));
}
