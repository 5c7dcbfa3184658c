// Our Alice and our Bob over loopback TCP, each with its own "NTCP2" and
// "NTCP2e" loops: establishment for every version, Bob's admission of Alice's
// record, and how Bob treats requests he refuses.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>

#include "support/NTCP2SessionTestHelpers.h"
#include "NTCP2TestHelpers.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "data/Identity.h"
#include "data/NetworkSettings.h"

using namespace ntcp2session;
using i2p::transport::NTCP2Session;

namespace {

bool SameSession(const uint8_t* a, const uint8_t* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// A generator seed whose first output keeps (or, with fallback, drops) the
// post-quantum handshake that Alice picks one time in four.
uint32_t SeedForFallback(bool fallback) {
  for (uint32_t seed = 1;; seed++) {
    std::mt19937 g(seed);
    if (((g() & 3) == 0) == fallback) return seed;
  }
}

struct Routers {
  TestRouter alice = MakeTestRouter(true, 0x10);
  TestRouter bob = MakeTestRouter(false, 0x40);
};

}  // namespace

// Bob's record names his port, so he listens first and signs afterwards.
class NTCP2SessionPair : public ::testing::Test {
 protected:
  // Records of loopback routers lie in a reserved range.
  void SetUp() override { i2p::data::SetCheckReserved(false); }
  void TearDown() override {
    aliceHost = nullptr;
    bobHost = nullptr;
    i2p::data::SetCheckReserved(true);
  }
  void Start(int version, const Bytes& aliceRecord, uint32_t aliceSeed = SeedForFallback(false), int aliceVersion = -1) {
    bobHost = std::make_unique<TestHost>(nullptr, version);
    uint16_t port = bobHost->Listen();
    RecordOptions bo;
    bo.port = port;
    bo.pq = bobPq >= 0 ? bobPq : (version > 2 ? version : 0);
    bobRecordBytes = MakeRecord(r.bob, bo);
    bobHost->acceptSessions = bobAccepts;
    bobHost->Serve(MakeLocal(r.bob, bobRecordBytes));
    bobRecord = std::make_shared<i2p::data::RouterInfo>(bobRecordBytes.data(), bobRecordBytes.size());
    ASSERT_FALSE(bobRecord->IsUnreachable());
    aliceHost = std::make_unique<TestHost>(MakeLocal(r.alice, aliceRecord), aliceVersion < 0 ? version : aliceVersion,
                                           aliceSeed);
    alice = aliceHost->Connect(bobRecord);
  }
  Bytes AliceRecord(RecordOptions o = {}) { return MakeRecord(r.alice, o); }
  bool BobAccepted() {
    return bobHost->WaitFor([&] { return !bobHost->accepted.empty(); });
  }
  std::shared_ptr<NTCP2Session> BobSession() {
    std::lock_guard<std::mutex> l(bobHost->mutex);
    return bobHost->accepted.empty() ? nullptr : bobHost->accepted.front();
  }
  bool BothConnected() {
    return bobHost->WaitFor([&] { return !bobHost->connected.empty(); }) &&
           aliceHost->WaitFor([&] { return !aliceHost->connected.empty(); });
  }
  bool BobEnded() {
    return bobHost->WaitFor([&] { return bobHost->removed > 0; });
  }

  Routers r;
  std::unique_ptr<TestHost> bobHost, aliceHost;
  Bytes bobRecordBytes;
  std::shared_ptr<i2p::data::RouterInfo> bobRecord;
  std::shared_ptr<ProbedSession> alice;
  bool bobAccepts = true;
  int bobPq = -1;  // what Bob's record announces, -1: his version
};

namespace {
class NTCP2SessionVersions : public NTCP2SessionPair, public ::testing::WithParamInterface<int> {};
}  // namespace

TEST_P(NTCP2SessionVersions, EstablishWithEqualKeys) {
  int version = GetParam();
  testutil::LogCapture logs;
  Start(version, AliceRecord());
  ASSERT_TRUE(BothConnected());
  auto bob = std::static_pointer_cast<ProbedSession>(BobSession());
  ASSERT_TRUE(bob && alice->IsEstablished() && bob->IsEstablished());
  EXPECT_EQ(alice->GetVersion(), version);
  EXPECT_EQ(bob->GetVersion(), version);
  const auto& a = alice->GetDataPhaseKeys();
  const auto& b = bob->GetDataPhaseKeys();
  EXPECT_TRUE(SameSession(a.kab, b.kab, 32) && SameSession(a.kba, b.kba, 32));
  EXPECT_TRUE(SameSession(a.sipab, b.sipab, 24) && SameSession(a.sipba, b.sipba, 24));
  ASSERT_TRUE(bob->GetRemoteIdentity());
  EXPECT_EQ(bob->GetRemoteIdentity()->GetIdentHash(), r.alice.hash);
  EXPECT_TRUE(alice->IsOutgoing());
  EXPECT_FALSE(bob->IsOutgoing());
  EXPECT_GE(bob->GetTerminationTimeout(), 115);
  EXPECT_LE(bob->GetTerminationTimeout(), 124);
  // Bob, as an incoming session, sends his record first; Alice decrypts it.
  EXPECT_TRUE(logs.WaitFor("NTCP2: RouterInfo block of " + std::to_string(bobRecordBytes.size() + 1) +
                           " bytes received"));
  {
    std::lock_guard<std::mutex> l(bobHost->mutex);
    ASSERT_EQ(bobHost->registered.size(), 1u);
    EXPECT_TRUE(bobHost->bans.empty());
  }
  // Ending one side ends the other; ending twice counts once.
  alice->Done();
  alice->Done();
  EXPECT_TRUE(BobEnded());
  EXPECT_TRUE(aliceHost->WaitFor([&] { return aliceHost->removed > 0; }));
  EXPECT_FALSE(alice->IsEstablished());
  EXPECT_TRUE(alice->IsTerminated());
  logs.Flush();
  std::lock_guard<std::mutex> l(aliceHost->mutex);
  EXPECT_EQ(aliceHost->disconnected, 1);
  EXPECT_EQ(aliceHost->removed, 1);
}

INSTANTIATE_TEST_SUITE_P(Versions, NTCP2SessionVersions, ::testing::Values(2, 3, 4, 5));

// One post-quantum connection in four is made with the plain handshake.
TEST_F(NTCP2SessionPair, PostQuantumAliceFallsBackByChance) {
  Start(4, AliceRecord(), SeedForFallback(true));
  ASSERT_TRUE(BothConnected());
  EXPECT_EQ(alice->GetVersion(), 2);
  EXPECT_EQ(BobSession()->GetVersion(), 2);
}

// A plain Alice at a post-quantum Bob: he answers plainly.
TEST_F(NTCP2SessionPair, PlainAliceAtPostQuantumBob) {
  Start(4, AliceRecord(), SeedForFallback(false), 2);
  ASSERT_TRUE(BothConnected());
  EXPECT_EQ(BobSession()->GetVersion(), 2);
}

// A Bob running the plain version whose record still announces ML-KEM
// refuses the request bit; Alice hears nothing and ends at his close.
TEST_F(NTCP2SessionPair, PlainBobRefusesPostQuantumRequest) {
  testutil::LogCapture logs;
  bobPq = 4;
  Start(2, AliceRecord(), SeedForFallback(false), 4);
  ASSERT_TRUE(BobEnded());
  EXPECT_TRUE(logs.WaitFor("NTCP2: SessionRequest ML-KEM requested but not supported"));
  EXPECT_TRUE(aliceHost->WaitFor([&] { return aliceHost->removed > 0; }));
  logs.Flush();
  EXPECT_FALSE(logs.Contains("NTCP2: SessionCreated sent"));
}

namespace {
struct AdmissionCase {
  const char* name;
  RecordOptions alice;
  bool wrongStaticKey;
  int reason;        // termination reason Alice receives, -1: closed without one, 0: admitted
  bool banned;
  const char* log;   // Bob's log line, or null
};
void PrintTo(const AdmissionCase& c, std::ostream* os) { *os << c.name; }
class NTCP2SessionAdmission : public NTCP2SessionPair, public ::testing::WithParamInterface<AdmissionCase> {};

RecordOptions Opt(std::function<void(RecordOptions&)> f) {
  RecordOptions o;
  f(o);
  return o;
}
}  // namespace

TEST_P(NTCP2SessionAdmission, BobJudgesAlicesRecord) {
  const auto c = GetParam();
  testutil::LogCapture logs;
  Bytes record = c.wrongStaticKey ? MakeRecord(r.alice, c.alice, MakeTestRouter(true, 0x77).staticKeys->GetPublicKey())
                                  : MakeRecord(r.alice, c.alice);
  Start(2, record);
  if (c.reason == 0) {
    ASSERT_TRUE(BothConnected());
    return;
  }
  ASSERT_TRUE(BobEnded());
  if (c.log) {
    EXPECT_TRUE(logs.WaitFor(c.log)) << c.log;
  }
  if (c.reason > 0) {
    EXPECT_TRUE(logs.WaitFor("NTCP2: Termination received with reason " + std::to_string(c.reason)));
  }
  EXPECT_TRUE(aliceHost->WaitFor([&] { return aliceHost->removed > 0; }));
  logs.Flush();
  if (c.reason < 0) {
    EXPECT_FALSE(logs.Contains("NTCP2: Termination received"));
  }
  std::lock_guard<std::mutex> l(bobHost->mutex);
  EXPECT_TRUE(bobHost->connected.empty());
  EXPECT_EQ(bobHost->bans.size(), c.banned ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Records, NTCP2SessionAdmission,
    ::testing::Values(
        AdmissionCase{"age_89_min", Opt([](auto& o) { o.ageMs = 89 * 60000; }), false, 0, false, nullptr},
        AdmissionCase{"age_91_min", Opt([](auto& o) { o.ageMs = 91 * 60000; }), false, 13, false,
                      "NTCP2: RouterInfo is too old in SessionConfirmed for 5460 seconds"},
        AdmissionCase{"future_1_min", Opt([](auto& o) { o.ageMs = -60000; }), false, 0, false, nullptr},
        AdmissionCase{"future_3_min", Opt([](auto& o) { o.ageMs = -180000; }), false, 13, false,
                      "NTCP2: RouterInfo is from future for "},
        AdmissionCase{"version_957", Opt([](auto& o) { o.version = "0.9.57"; o.caps = "LR"; }), false, 17, false,
                      "NTCP2: Router version 957 is too old in SessionConfirmed"},
        AdmissionCase{"version_957_high_bandwidth", Opt([](auto& o) { o.version = "0.9.57"; o.caps = "XR"; }), false,
                      0, false, nullptr},
        AdmissionCase{"published_same_host", Opt([](auto& o) { o.port = 12345; }), false, 0, false, nullptr},
        AdmissionCase{"published_other_host", Opt([](auto& o) { o.port = 12345; o.host = "127.0.0.2"; }), false, 17,
                      false, "NTCP2: Host mismatch between published address 127.0.0.2 and actual endpoint 127.0.0.1"},
        AdmissionCase{"wrong_key_published", Opt([](auto& o) { o.port = 12345; }), true, -1, true,
                      "NTCP2: Wrong static key in SessionConfirmed"},
        AdmissionCase{"wrong_key_unpublished", RecordOptions{}, true, -1, false,
                      "NTCP2: Wrong static key in SessionConfirmed"},
        AdmissionCase{"no_ipv4_address", Opt([](auto& o) { o.host = "::1"; }), false, -1, false,
                      "NTCP2: Address not found in SessionConfirmed"}),
    [](const ::testing::TestParamInfo<AdmissionCase>& info) { return std::string(info.param.name); });

// A record that no longer verifies ends with reason 15 and is not stored.
TEST_F(NTCP2SessionPair, ForgedRecordRefused) {
  testutil::LogCapture logs;
  Bytes record = AliceRecord();
  record[record.size() - 10] ^= 1;  // in the signature
  Start(2, record);
  ASSERT_TRUE(BobEnded());
  EXPECT_TRUE(logs.WaitFor("NTCP2: RouterInfo verification failed in SessionConfirmed from 127.0.0.1:"));
  EXPECT_TRUE(logs.WaitFor("NTCP2: Termination received with reason 15"));
  std::lock_guard<std::mutex> l(bobHost->mutex);
  EXPECT_TRUE(bobHost->stored.empty());
}

// The server may refuse the session (a newer one to the same router): Bob
// closes without a termination block.
TEST_F(NTCP2SessionPair, RefusedRegistrationCloses) {
  testutil::LogCapture logs;
  bobAccepts = false;
  Start(2, AliceRecord());
  ASSERT_TRUE(BobEnded());
  std::lock_guard<std::mutex> l(bobHost->mutex);
  EXPECT_TRUE(bobHost->connected.empty());
}

namespace {

// A plain loopback client socket with deadlines on every wait.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    m_Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(m_Fd);
      m_Fd = -1;
    }
  }
  ~RawClient() {
    if (m_Fd >= 0) ::close(m_Fd);
  }
  bool Ok() const { return m_Fd >= 0; }
  bool Send(const Bytes& b) { return ::send(m_Fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  // Exactly n bytes, or fewer at end of stream or deadline.
  Bytes Read(size_t n, int timeoutMs = 5000) {
    Bytes out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      pollfd p{m_Fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      uint8_t buf[4096];
      ssize_t k = ::recv(m_Fd, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (k <= 0) break;
      out.insert(out.end(), buf, buf + k);
    }
    return out;
  }
  // Whether the peer closes (end of stream or reset) within the time.
  bool ClosedWithin(int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      pollfd p{m_Fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      uint8_t buf[256];
      ssize_t k = ::recv(m_Fd, buf, sizeof(buf), 0);
      if (k <= 0) return true;
    }
  }

 private:
  int m_Fd = -1;
};

// The generator's first output modulo 287 is how much more a refused
// SessionRequest gets to read.
uint32_t SeedForProbingRead(bool zero) {
  for (uint32_t seed = 1;; seed++) {
    std::mt19937 g(seed);
    size_t n = g() % 287;
    if (zero ? n == 0 : (n >= 20 && n <= 200)) return seed;
  }
}

struct Listening {
  TestRouter router = MakeTestRouter(false, 0x40);
  std::unique_ptr<TestHost> host;
  std::shared_ptr<i2p::transport::NTCP2LocalRouter> local;
  uint16_t port = 0;
  explicit Listening(int version, uint32_t seed = 1) {
    host = std::make_unique<TestHost>(nullptr, version, seed);
    RecordOptions o;
    o.port = port = host->Listen();
    local = MakeLocal(router, MakeRecord(router, o));
    host->Serve(local);
  }
};

}  // namespace

// Bytes that are no SessionRequest get no answer: Bob reads what his
// generator allows (0 to 286 bytes more) and only then closes.
TEST_F(NTCP2SessionPair, RefusedRequestReadsSomethingThenCloses) {
  testutil::LogCapture logs;
  uint32_t seed = SeedForProbingRead(false);
  size_t n = std::mt19937(seed)() % 287;
  Listening bob(2, seed);
  RawClient c(bob.port);
  ASSERT_TRUE(c.Ok());
  Bytes junk(64 + n - 1);
  for (size_t i = 0; i < junk.size(); i++) junk[i] = uint8_t(i * 37 + 11);
  ASSERT_TRUE(c.Send(junk));
  EXPECT_FALSE(c.ClosedWithin(300)) << "closed before " << n << " more bytes";
  ASSERT_TRUE(c.Send({0x55}));
  EXPECT_TRUE(c.ClosedWithin(5000));
  logs.Flush();
  EXPECT_FALSE(logs.Contains("NTCP2: SessionCreated sent"));
}

TEST_F(NTCP2SessionPair, RefusedRequestWithNothingToReadClosesAtOnce) {
  Listening bob(2, SeedForProbingRead(true));
  RawClient c(bob.port);
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(c.Send(Bytes(64, 0xA5)));
  EXPECT_TRUE(c.ClosedWithin(5000));
}

// Bob answers a SessionRequest from a clock more than 60 seconds off, so
// that Alice learns his time, and closes; Alice refuses his SessionCreated.
TEST_F(NTCP2SessionPair, ClockSkewBobAnswersThenClosesAliceRefuses) {
  for (int64_t offsetMs : {-61500, 61500, -30000}) {
    testutil::LogCapture logs;
    Listening bob(2);
    auto aliceLocal = ntcp2test::MakeLocalRouter(0x10);
    auto alice = ntcp2test::MakeAlice(aliceLocal, *bob.local, 2);
    alice->nowMs = i2p::util::GetMillisecondsSinceEpoch() + offsetMs;
    std::mt19937 rng(1);
    ASSERT_TRUE(alice->CreateSessionRequestMessage(rng));
    RawClient c(bob.port);
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(c.Send(Bytes(alice->GetBuffer(), alice->GetBuffer() + alice->GetBufferLen())));
    Bytes created = c.Read(64);
    ASSERT_EQ(created.size(), 64u) << offsetMs;
    std::memcpy(alice->GetBuffer(), created.data(), 64);
    uint16_t padding = 0;
    bool skewed = offsetMs != -30000;
    EXPECT_EQ(alice->ProcessSessionCreatedMessage(padding), !skewed) << offsetMs;
    if (skewed) {
      EXPECT_TRUE(logs.WaitFor("NTCP2: SessionRequest time difference "));
      EXPECT_TRUE(logs.WaitFor("NTCP2: SessionCreated time difference "));
      c.Read(padding, 2000);
      EXPECT_TRUE(c.ClosedWithin(5000));
    } else {
      // Bob waits for SessionConfirmed.
      c.Read(padding, 2000);
      EXPECT_FALSE(c.ClosedWithin(300));
    }
  }
}

namespace {

// Alice's host, which holds her "NTCP2" loop, once she has handed a step to
// her establisher loop, until Bob is connected: her SessionConfirmed write
// then completes behind the hold, and she is ended there, as a session that
// a duplicate incoming one replaced is ended while that write completes.
class EndingAliceHost : public TestHost {
 public:
  using TestHost::TestHost;
  // its sessions end while this part of it still exists
  ~EndingAliceHost() override { Stop(); }
  boost::asio::io_context& GetEstablisherService() override {
    // the first hand-over is ClientLogin's: nothing is on its way to Bob yet
    if (GetService().get_executor().running_in_this_thread() && !ended && handOvers++ > 0)
      boost::asio::post(GetService(), [this] { HoldThenEnd(); });
    return TestHost::GetEstablisherService();
  }
  void HoldThenEnd() {
    // A hold after SessionCreated's read, when padding follows, sees no Bob
    // connected by its deadline: it lets the padding's read run, and the
    // next hold ends her.
    if (ended || !bob || !bob->WaitFor([&] { return !bob->connected.empty(); }, std::chrono::seconds(10))) return;
    ended = true;
    session->Terminate();
  }
  std::shared_ptr<ProbedSession> session;
  TestHost* bob = nullptr;
  std::atomic<bool> ended{false};
  int handOvers = 0;  // on the "NTCP2" loop only
};

}  // namespace

// A session ended before its SessionConfirmed write's handler runs stays
// ended and unreported: reported connected after its end, the transports
// kept it as that router's session, and everything sent there was lost.
TEST_F(NTCP2SessionPair, EndedWhileSessionConfirmedCompletesIsNotReportedConnected) {
  testutil::LogCapture logs;
  bobHost = std::make_unique<TestHost>(nullptr, 2);
  RecordOptions bo;
  bo.port = bobHost->Listen();
  bobRecordBytes = MakeRecord(r.bob, bo);
  bobHost->Serve(MakeLocal(r.bob, bobRecordBytes));
  bobRecord = std::make_shared<i2p::data::RouterInfo>(bobRecordBytes.data(), bobRecordBytes.size());
  auto host = std::make_unique<EndingAliceHost>(MakeLocal(r.alice, AliceRecord()), 2, SeedForFallback(false));
  auto* ending = host.get();
  ending->bob = bobHost.get();
  auto session = ending->Connect(bobRecord);
  // on the loop, before anything that the connection hands over there
  boost::asio::post(ending->GetService(), [ending, session] { ending->session = session; });
  aliceHost = std::move(host);
  ASSERT_TRUE(bobHost->WaitFor([&] { return !bobHost->connected.empty(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(aliceHost->WaitFor([&] { return aliceHost->disconnected > 0; }, std::chrono::seconds(30)));
  EXPECT_TRUE(ending->ended);
  EXPECT_TRUE(logs.WaitFor("NTCP2: SessionConfirmed sent"));
  // whatever the loop still had runs before the count
  std::promise<void> drained;
  boost::asio::post(aliceHost->GetService(), [&drained] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(session->IsTerminated());
  EXPECT_FALSE(session->IsEstablished());
  std::lock_guard<std::mutex> l(aliceHost->mutex);
  EXPECT_TRUE(aliceHost->connected.empty());
  EXPECT_EQ(aliceHost->disconnected, 1);
}
