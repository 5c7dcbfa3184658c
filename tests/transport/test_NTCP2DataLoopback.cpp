// Our Alice and our Bob after a real handshake pass many I2NP messages of
// every size in both directions; each must arrive whole and exactly once.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <array>
#include <map>
#include <random>

#include "support/NTCP2SessionTestHelpers.h"
#include "data/NetworkSettings.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"

using namespace ntcp2session;

namespace {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(const uint8_t* p, size_t n) {
  Digest d;
  SHA256(p, n, d.data());
  return d;
}

// Finds the smallest seed whose first draw does not have both low bits clear, which about one draw
// in four has. Seed 1 draws 1791095845, whose low bits are 01, so the search ends there.
uint32_t SeedKeepingPostQuantum() {
  for (uint32_t seed = 1;; seed++) {
    std::mt19937 g(seed);
    if ((g() & 3) != 0) return seed;
  }
}

// What both receivers got, keyed by message ID. The mutex is needed because the handler fills it
// while the test thread polls the count.
struct Arrivals {
  std::mutex mutex;
  std::map<uint32_t, Digest> byID;
  int duplicates = 0;
};

class NTCP2DataLoopback : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    i2p::data::SetCheckReserved(false);
    i2p::I2NPRouterEntries e;
    // The handler holds its own reference to the arrivals, so it does not depend on the fixture
    // being alive.
    auto a = arrivals;
    e.ProcessGarlicMessage = [a](std::shared_ptr<i2p::I2NPMessage> m) {
      std::lock_guard<std::mutex> l(a->mutex);
      // emplace keeps the first digest for an ID, so a repeated message raises duplicates and
      // never replaces what arrived first.
      if (!a->byID.emplace(m->GetMsgID(), Sha256(m->GetPayload(), m->GetPayloadLength())).second) a->duplicates++;
    };
    i2p::SetI2NPRouterEntries(e);
  }
  void TearDown() override {
    // The session and both hosts are released before the handler is removed, so that it stays in
    // place while they shut down.
    alice = nullptr;
    aliceHost = nullptr;
    bobHost = nullptr;
    i2p::SetI2NPRouterEntries({});
    i2p::data::SetCheckReserved(true);
  }
  size_t Arrived() {
    std::lock_guard<std::mutex> l(arrivals->mutex);
    return arrivals->byID.size();
  }

  TestRouter ra = MakeTestRouter(true, 0x10), rb = MakeTestRouter(false, 0x40);
  std::unique_ptr<TestHost> bobHost, aliceHost;
  std::shared_ptr<ProbedSession> alice;
  std::shared_ptr<Arrivals> arrivals = std::make_shared<Arrivals>();
};

}  // namespace

TEST_P(NTCP2DataLoopback, TwoThousandMessagesEachWayArriveIntact) {
  int version = GetParam();
  // Bob's host starts without a local router, because his record has to carry the port that Listen
  // returns; Serve hands the finished record over afterwards.
  bobHost = std::make_unique<TestHost>(nullptr, version);
  RecordOptions bo;
  bo.port = bobHost->Listen();
  bo.pq = version > 2 ? version : 0;
  Bytes bobRecordBytes = MakeRecord(rb, bo);
  bobHost->Serve(MakeLocal(rb, bobRecordBytes));
  auto bobRecord = std::make_shared<i2p::data::RouterInfo>(bobRecordBytes.data(), bobRecordBytes.size());
  aliceHost = std::make_unique<TestHost>(MakeLocal(ra, MakeRecord(ra, {})), version, SeedKeepingPostQuantum());
  alice = aliceHost->Connect(bobRecord);
  // Each side reports its connection separately, so both are awaited before either session is used
  // for sending.
  ASSERT_TRUE(bobHost->WaitFor([&] { return !bobHost->connected.empty(); }));
  ASSERT_TRUE(aliceHost->WaitFor([&] { return !aliceHost->connected.empty(); }));
  std::shared_ptr<i2p::transport::NTCP2Session> bob;
  {
    std::lock_guard<std::mutex> l(bobHost->mutex);
    bob = bobHost->connected.front();
  }
  EXPECT_EQ(alice->GetVersion(), version);

  // Mostly small messages, one in eight up to the largest, and both ends of
  // the range; IDs tell the direction apart.
  constexpr int N = 2000;
  // The fixed seed makes sizes and contents the same on every run.
  std::mt19937 rng(7);
  std::map<uint32_t, Digest> sent;
  auto make = [&](uint32_t id, int i) {
    // Message 0 has 1 byte and message 1 has 60000. Later ones have 1 to 60000 bytes when the draw
    // is divisible by 8, otherwise 1 to 1500.
    size_t len = i == 0 ? 1 : i == 1 ? 60000 : (rng() % 8 == 0 ? 1 + rng() % 60000 : 1 + rng() % 1500);
    std::vector<uint8_t> payload(len);
    for (auto& b : payload) b = uint8_t(rng());
    sent[id] = Sha256(payload.data(), len);
    return i2p::CreateI2NPMessage(i2p::eI2NPGarlic, payload.data(), len, id);
  };
  constexpr int ROUND = 100;  // well inside the send queue's limits
  for (int start = 0; start < N; start += ROUND) {
    std::list<std::shared_ptr<i2p::I2NPMessage> > toBob, toAlice;
    for (int i = start; i < start + ROUND; i++) {
      // Messages to Bob have IDs 1 to 2000 and those to Alice 100001 to 102000, so the two
      // directions never collide in the one map that both receivers fill.
      toBob.push_back(make(1 + i, i));
      toAlice.push_back(make(100001 + i, i));
    }
    alice->SendI2NPMessages(toBob);
    bob->SendI2NPMessages(toAlice);
    // Counts both directions since the start: 200 after the first round and 4000 after the last.
    size_t want = 2 * size_t(start + ROUND);
    // Waits up to about 10 seconds per round. Only distinct IDs are counted, so a duplicate cannot
    // make up for a lost message.
    for (int w = 0; w < 1000 && Arrived() < want; w++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Arrived(), want) << "round at " << start;
  }
  std::lock_guard<std::mutex> l(arrivals->mutex);
  EXPECT_EQ(arrivals->duplicates, 0);
  // Equal maps mean that the same IDs arrived, each with the digest taken before sending, so a
  // lost, foreign or altered message fails here.
  EXPECT_TRUE(arrivals->byID == sent);
  EXPECT_TRUE(alice->IsEstablished() && bob->IsEstablished());
}

// Version 2 leaves pq in Bob's record at 0, while version 4 sets it to 4.
INSTANTIATE_TEST_SUITE_P(Versions, NTCP2DataLoopback, ::testing::Values(2, 4));
