// Acknowledgements: the Ack block written from the received packet numbers
// (against the independent reading of the Python peer), the walk of a
// received block, and what an acknowledgement does to the sent packets, the
// round-trip time, the retransmission time-out and the window.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "support/SSU2MemoryPair.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/Hex.h"
#include "common/PyRunner.h"
#include "transport/ssu2/SSU2Acks.h"

namespace {

using namespace i2p::transport;
using Ranges = std::vector<std::pair<int, int> >;

// One reception history and the block expected for it. The block acknowledges ackThrough and the
// acnt numbers below it, then each pair in ranges gives a count of missing and a count of received
// numbers, going down. Number 0 counts as received: after 1 to 10 in order, acnt is 10 and not 9.
struct AckCase {
  const char* name;
  uint32_t inSequence;            // 1 .. inSequence arrived in order
  std::vector<uint32_t> above;    // then these
  size_t room;
  uint32_t ackThrough, acnt;
  Ranges ranges;
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint32_t> Numbers(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t n = from; n <= to; n++) v.push_back(n);
  return v;
}

SSU2ReceivedPackets Received(uint32_t inSequence, const std::vector<uint32_t>& above) {
  SSU2ReceivedPackets r;
  for (uint32_t n = 1; n <= inSequence; n++) r.Update(n);
  for (uint32_t n : above) r.Update(n);
  return r;
}

// The pairs start at byte 8, after the type, the two-byte size, the four-byte ack-through and the
// acnt byte.
Ranges RangesOf(const uint8_t* block, size_t size) {
  Ranges out;
  for (size_t i = 8; i + 1 < size; i += 2) out.push_back({block[i], block[i + 1]});
  return out;
}

std::string Request(const AckCase& c) {
  std::ostringstream s;
  s << "{\"cmd\": \"ack_block\", \"receive_pn\": " << c.inSequence << ", \"room\": " << c.room << ", \"received\": [";
  for (size_t i = 0; i < c.above.size(); i++) s << (i ? ", " : "") << c.above[i];
  s << "]}";
  return s.str();
}

class SSU2AckBlocks : public ::testing::TestWithParam<AckCase> {};

}  // namespace

TEST_P(SSU2AckBlocks, WrittenAsTheRangesSay) {
  const auto& c = GetParam();
  auto r = Received(c.inSequence, c.above);
  uint8_t block[100];
  const size_t size = r.CreateAckBlock(block, c.room);
  ASSERT_GE(size, SSU2_ACK_BLOCK_MIN_SIZE);
  EXPECT_EQ(block[0], 12);
  // The size field leaves out the three bytes of type and size, whereas CreateAckBlock returns the
  // whole length.
  EXPECT_EQ(bufbe16toh(block + 1), size - 3);
  EXPECT_EQ(bufbe32toh(block + 3), c.ackThrough);
  EXPECT_EQ(block[7], c.acnt);
  EXPECT_EQ(RangesOf(block, size), c.ranges);
}

// Counts are single bytes, so longer stretches are split. With 1 and 300 received, the 298 missing
// numbers become 255 missing with 0 received, then 43 missing with 2 received (1 and 0). With 3 to
// 303 received, acnt 255 reaches down to 48, a pair with 0 missing adds the 45 numbers from 47 to
// 3, and {1, 2} skips 2 and takes 1 and 0. A room of 10 holds the 8 fixed bytes and one pair, so
// the pair nearest the top is kept.
const std::vector<AckCase> kAckCases = {
    AckCase{"InOrder1To10", 10, {}, 1500, 10, 10, {}},
    AckCase{"OneGap", 5, {8, 9, 10}, 1500, 10, 2, {{2, 6}}},
    AckCase{"GapOf298", 1, {300}, 1500, 300, 0, {{255, 0}, {43, 2}}},
    AckCase{"RunOf300BelowTheTop", 1, Numbers(3, 303), 1500, 303, 255, {{0, 45}, {1, 2}}},
    AckCase{"TwoGaps", 2, {5, 8}, 1500, 8, 0, {{2, 1}, {2, 3}}},
    AckCase{"TwoGapsInRoom10", 2, {5, 8}, 10, 8, 0, {{2, 1}}},
    AckCase{"NothingYet", 0, {}, 1500, 0, 0, {}},
    AckCase{"LongInOrder", 400, {}, 1500, 400, 255, {}}};

INSTANTIATE_TEST_SUITE_P(Cases, SSU2AckBlocks, ::testing::ValuesIn(kAckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The independent reading writes the same blocks.
TEST(SSU2Acks, TheBlocksAreThePythonPeers) {
  std::vector<std::string> requests;
  for (const auto& c : kAckCases) requests.push_back(Request(c));
  auto res = testutil::RunPythonScript("transport/py/ssu2_driver.py", requests, true);
  ASSERT_PY_OK(res);
  // Answers are matched to cases by position, so there must be exactly one line for each request.
  ASSERT_EQ(res.lines.size(), kAckCases.size());
  for (size_t i = 0; i < kAckCases.size(); i++) {
    const auto& c = kAckCases[i];
    auto r = Received(c.inSequence, c.above);
    uint8_t block[100];
    const size_t size = r.CreateAckBlock(block, c.room);
    EXPECT_NE(res.lines[i].find("\"block\": \"" + testutil::ToHex(block, size) + "\""), std::string::npos)
        << c.name << ": " << res.lines[i];
  }
}

TEST(SSU2Acks, ARunOf300IsWrittenAgainOverCachedRanges) {
  SSU2ReceivedPackets r = Received(1, Numbers(3, 200));
  uint8_t block[100];
  r.CreateAckBlock(block, sizeof(block));  // ranges cached for a run of 198
  for (uint32_t n = 201; n <= 303; n++) r.Update(n);  // the top run grows: the cache stays
  const size_t size = r.CreateAckBlock(block, sizeof(block));
  EXPECT_EQ(bufbe32toh(block + 3), 303u);
  // The run now starts 300 below its top, more than acnt can hold, so {0, 45} has to go in front
  // of the {1, 2} that was already there.
  EXPECT_EQ(block[7], 255);
  EXPECT_EQ(RangesOf(block, size), (Ranges{{0, 45}, {1, 2}}));
}

TEST(SSU2Acks, InSequenceNumbersMergeTheRunAbove) {
  SSU2ReceivedPackets r = Received(5, {7, 8, 10});
  EXPECT_FALSE(r.Update(5));  // a duplicate
  EXPECT_TRUE(r.Update(8));   // taken again: its messages are filtered by ID
  // 6 closes the gap below 7 and 8, so the in-order number jumps from 5 to 8. 10 stays apart
  // because 9 is still missing.
  EXPECT_TRUE(r.Update(6));
  EXPECT_EQ(r.GetReceivePacketNum(), 8u);
  EXPECT_EQ(r.GetOutOfSequencePackets(), std::set<uint32_t>{10});
}

namespace {

// The body begins at ack-through, without the block's type and size bytes.
struct ReadCase {
  const char* name;
  std::vector<uint8_t> body;
  std::vector<std::pair<uint32_t, uint32_t> > ranges;  // (first, last) as walked
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SSU2AckReading : public ::testing::TestWithParam<ReadCase> {};

}  // namespace

TEST_P(SSU2AckReading, WalksWhileTheRangesAreConsistent) {
  const auto& c = GetParam();
  std::vector<std::pair<uint32_t, uint32_t> > walked;
  ReadAckRanges(c.body.data(), c.body.size(), [&](uint32_t first, uint32_t last, size_t) {
    walked.push_back({first, last});
    return true;
  });
  EXPECT_EQ(walked, c.ranges);
}

// In WideGap ack-through is 256 + 44 = 300. Its first pair acknowledges nothing and is walked as
// the empty range (45, 44), whose first exceeds its last, so a callback must cope with that.
// NacksAboveFirstMinusOne skips 9 numbers where only 0 to 7 are left, and AcksBelowZero wants 7
// numbers from 5 down; both stop there and keep the range already walked. An acnt larger than
// ack-through is cut so that the range starts at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SSU2AckReading,
    ::testing::Values(ReadCase{"OneGap", {0, 0, 0, 10, 2, 2, 6}, {{8, 10}, {0, 5}}},
                      ReadCase{"WideGap", {0, 0, 1, 44, 0, 255, 0, 43, 2}, {{300, 300}, {45, 44}, {0, 1}}},
                      ReadCase{"NacksAboveFirstMinusOne", {0, 0, 0, 10, 2, 9, 1}, {{8, 10}}},
                      ReadCase{"AcksBelowZero", {0, 0, 0, 10, 2, 2, 7}, {{8, 10}}},
                      ReadCase{"AcntAboveAckThrough", {0, 0, 0, 3, 9, 0, 1}, {{0, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- on a session

namespace {

// Puts entries straight into the session's table of sent packets, so that acknowledgements can be
// tried with chosen send times and without sending anything.
class SSU2AckSession : public ::testing::Test {
 protected:
  void SetUp() override {
    session = pair.session;
    now = i2p::util::GetMillisecondsSinceEpoch();
  }
  // a reliable packet sent at, resent resends times
  void Sent(uint32_t num, uint64_t at, int resends = 0) {
    auto p = std::make_shared<SSU2SentPacket>();
    p->payloadSize = 10;
    p->sendTime = at;
    p->numResends = resends;
    session->m_SentPackets[num] = p;
  }

  ssu2pair::MemoryPair pair;
  std::shared_ptr<ssu2pair::ProbeSession> session;
  uint64_t now = 0;
};

}  // namespace

TEST_F(SSU2AckSession, TheFirstSampleReplacesTheUnknownRtt) {
  // A negative value means that no round trip has been measured yet.
  ASSERT_LT(session->m_RTT, 0);
  Sent(1, now - 101);
  session->HandleAckRange(1, 1, now);
  EXPECT_DOUBLE_EQ(session->m_RTT, 101.0);
  EXPECT_EQ(session->m_RTO, 181u);  // 101 times the single-precision 1.8, cut
  Sent(2, now - 200);
  session->HandleAckRange(2, 2, now);
  // Later samples weigh one eighth: 88.375 + 25 = 113.375 ms, which makes the time-out 204.
  EXPECT_DOUBLE_EQ(session->m_RTT, 0.875 * 101 + 0.125 * 200);
  EXPECT_EQ(session->m_RTO, static_cast<uint64_t>((0.875 * 101 + 0.125 * 200) * static_cast<double>(1.8f)));
}

TEST_F(SSU2AckSession, TheTimeOutStaysWithin100And2500) {
  Sent(1, now - 30);
  session->HandleAckRange(1, 1, now);
  EXPECT_EQ(session->m_RTO, 100u);
  // Back to unknown, so that the next sample replaces the value. Blended with the 30 ms before it,
  // 2000 would give only 276.25 and a time-out far below the upper limit; on its own it gives
  // about 3600, which is cut to 2500.
  session->m_RTT = -1;
  Sent(2, now - 2000);
  session->HandleAckRange(2, 2, now);
  EXPECT_EQ(session->m_RTO, 2500u);
}

TEST_F(SSU2AckSession, AResentPacketGivesNoSampleAndOnlyTheLowestOneDoes) {
  Sent(1, now - 500, 1);
  // An acknowledgement of a resent packet does not tell which sending it answers, so its age is no
  // measure of the round trip. The packet still leaves the table.
  session->HandleAckRange(1, 1, now);
  EXPECT_LT(session->m_RTT, 0);
  EXPECT_TRUE(session->m_SentPackets.empty());
  Sent(5, now - 300);
  Sent(6, now - 100);
  session->HandleAckRange(5, 6, now);
  // Packet 5 alone is measured. Had 6 been counted as well, the average would have dropped to 275.
  EXPECT_DOUBLE_EQ(session->m_RTT, 300.0);
}

TEST_F(SSU2AckSession, AnAckBlockTakesItsPacketsAndGrowsTheWindow) {
  for (uint32_t n = 1; n <= 10; n++) Sent(n, n < 8 ? now - 500 : now - 50);
  // ack-through 10, acnt 2, then 2 not acknowledged and 6 that are: 0..5
  const uint8_t body[] = {0, 0, 0, 10, 2, 2, 6};
  session->SetState(eSSU2SessionStateEstablished);
  session->HandleAck(body, sizeof(body));
  std::set<uint32_t> left;
  for (const auto& it : session->m_SentPackets) left.insert(it.first);
  EXPECT_EQ(left, (std::set<uint32_t>{6, 7}));
  // One step for each packet taken from the table: 8 to 10 and 1 to 5. The block also covers
  // number 0, which was never in the table and adds nothing.
  EXPECT_EQ(session->m_WindowSize, SSU2_MIN_WINDOW_SIZE + 8);
  // from the first range only: 8 was sent 50 ms before, 1 to 5 long before
  EXPECT_GE(session->m_RTT, 50.0);
  // HandleAck is not given a time, hence bounds and not an exact value. 400 leaves slack for a
  // slow run and is still below the 500 ms age of packets 1 to 7.
  EXPECT_LT(session->m_RTT, 400.0);
  for (uint32_t n = 100; n < 400; n++) Sent(n, now);
  session->HandleAckRange(100, 399, 0);
  // The 300 packets bring the window up to its maximum and not beyond.
  EXPECT_EQ(session->m_WindowSize, SSU2_MAX_WINDOW_SIZE);
}
