// Validating a new address of the peer, and the session's periodic clean-up
// of its receive side, between our Alice and our Bob in memory.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/SSU2MemoryPair.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "transport/ssu2/SSU2Acks.h"

namespace {

using namespace i2p::transport;
using ssu2pair::Bytes;
using Endpoint = boost::asio::ip::udp::endpoint;

class SSU2Path : public ::testing::Test {
 protected:
  void SetUp() override {
    pair.Connect();
    pair.Run();
    ASSERT_TRUE(pair.session->IsEstablished());
    bob = pair.Bob();
    ASSERT_TRUE(bob && bob->IsEstablished());
    pair.bob.sent.clear();
    bob->m_WindowSize = 100;
  }
  // A fresh data packet of Alice's for Bob.
  Bytes FromAlice() {
    pair.TakeFromAlice();
    pair.session->SendQuickAck();
    auto d = pair.TakeFromAlice();
    return d.empty() ? Bytes() : d.back();
  }

  ssu2pair::MemoryPair pair;
  std::shared_ptr<ssu2pair::ProbeSession> bob;
  const Endpoint moved{boost::asio::ip::make_address("45.41.7.7"), 30303};
};

}  // namespace

TEST_F(SSU2Path, APacketFromANewEndpointIsChallengedAndTheAnswerMovesTheSession) {
  testutil::LogCapture log(eLogInfo);
  auto d = FromAlice();
  bob->ProcessData(d.data(), d.size(), moved);
  EXPECT_TRUE(log.Contains("SSU2: Remote endpoint update " + pair.aliceEp.address().to_string() + ":" +
                           std::to_string(pair.aliceEp.port()) + "->45.41.7.7:30303"));
  // the challenge went to the new endpoint; the session stays where it was
  ASSERT_EQ(pair.bob.sent.size(), 1u);
  EXPECT_EQ(pair.bob.sent[0].to, moved);
  EXPECT_EQ(bob->GetRemoteEndpoint(), pair.aliceEp);
  EXPECT_EQ(bob->m_MaxPayloadSize, 1280u - 20 - 8 - 32);
  EXPECT_EQ(bob->m_WindowSize, SSU2_MIN_WINDOW_SIZE);
  ASSERT_TRUE(bob->m_PathChallenge);
  // more from there does not ask again
  d = FromAlice();
  bob->ProcessData(d.data(), d.size(), moved);
  EXPECT_EQ(pair.bob.sent.size(), 1u);
  // Alice answers it; her PathResponse comes from the new endpoint
  auto challenge = pair.bob.sent[0].bytes;
  pair.bob.sent.clear();
  pair.DeliverToAlice(challenge);
  auto answers = pair.TakeFromAlice();
  ASSERT_FALSE(answers.empty());
  for (auto& a : answers) bob->ProcessData(a.data(), a.size(), moved);
  EXPECT_EQ(bob->GetRemoteEndpoint(), moved);
  EXPECT_FALSE(bob->m_PathChallenge);
}

// Only a genuine, new packet counts: a forged one or one repeated from
// elsewhere neither sends a challenge nor touches the window.
TEST_F(SSU2Path, AForgedOrRepeatedPacketFromElsewhereChangesNothing) {
  auto d = FromAlice();
  bob->ProcessData(d.data(), d.size(), pair.aliceEp);
  bob->ProcessData(d.data(), d.size(), moved);  // repeated
  auto forged = FromAlice();
  ASSERT_GT(forged.size(), 16u + 24);
  forged[16] ^= 1;  // the header unmasks, the payload does not authenticate
  bob->ProcessData(forged.data(), forged.size(), moved);
  EXPECT_TRUE(pair.bob.sent.empty());
  EXPECT_FALSE(bob->m_PathChallenge);
  EXPECT_EQ(bob->m_WindowSize, 100u);
  EXPECT_EQ(bob->GetRemoteEndpoint(), pair.aliceEp);
}

TEST_F(SSU2Path, ASenderInAReservedRangeNeverMovesTheSession) {
  pair.bob.reserved.push_back(moved.address());
  auto d = FromAlice();
  bob->ProcessData(d.data(), d.size(), moved);
  EXPECT_TRUE(pair.bob.sent.empty());
  EXPECT_FALSE(bob->m_PathChallenge);
  EXPECT_EQ(bob->GetRemoteEndpoint(), pair.aliceEp);
}

TEST_F(SSU2Path, AChallengeStillOpenAtTheCleanUpEndsTheSession) {
  auto d = FromAlice();
  bob->ProcessData(d.data(), d.size(), moved);
  ASSERT_TRUE(bob->m_PathChallenge);
  pair.bob.sent.clear();
  bob->CleanUp(i2p::util::GetSecondsSinceEpoch());
  EXPECT_EQ(bob->GetState(), eSSU2SessionStateClosing);
  EXPECT_EQ(bob->m_TerminationReason, eSSU2TerminationReasonNormalClose);
  EXPECT_FALSE(pair.bob.sent.empty());  // the Termination
}

TEST_F(SSU2Path, TheCleanUpForgetsMessageIDsByCountAgeAndSilence) {
  const uint32_t now = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch());
  bob->SetLastActivityTimestamp(now);
  bob->m_ReceivedI2NPMsgIDs = {{1, now - 11}, {2, now - 10}, {3, now}};
  bob->CleanUp(now);
  EXPECT_EQ(bob->m_ReceivedI2NPMsgIDs.size(), 2u);  // 10 seconds are kept
  EXPECT_EQ(bob->m_ReceivedI2NPMsgIDs.count(1), 0u);
  for (uint32_t id = 10; id < 5011; id++) bob->m_ReceivedI2NPMsgIDs[id] = now;
  bob->CleanUp(now);
  EXPECT_TRUE(bob->m_ReceivedI2NPMsgIDs.empty());  // more than 5,000
  bob->m_ReceivedI2NPMsgIDs = {{1, now}};
  bob->SetLastActivityTimestamp(now - 21);
  bob->CleanUp(now);
  EXPECT_TRUE(bob->m_ReceivedI2NPMsgIDs.empty());  // 20 seconds of silence
}

TEST_F(SSU2Path, TheCleanUpDropsRelayNoncesAfterTenSeconds) {
  testutil::LogCapture log(eLogInfo);
  const uint64_t now = i2p::util::GetSecondsSinceEpoch();
  bob->SetLastActivityTimestamp(now);
  bob->m_RelaySessions[7] = {nullptr, now - 11};
  bob->m_RelaySessions[8] = {nullptr, now - 10};
  bob->CleanUp(now);
  EXPECT_EQ(bob->m_RelaySessions.count(7), 0u);
  EXPECT_EQ(bob->m_RelaySessions.count(8), 1u);
  EXPECT_TRUE(log.Contains("SSU2: Relay nonce 7 was not responded in 10 seconds, deleted"));
}

namespace {

struct GapCase {
  const char* name;
  std::vector<uint32_t> received;  // after 1 .. 10 in sequence
  uint32_t receivePacketNum;       // after the second clean-up
  size_t left;                     // numbers still out of sequence
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint32_t> Every(uint32_t from, uint32_t to, uint32_t step) {
  std::vector<uint32_t> v;
  for (uint32_t n = from; n <= to; n += step) v.push_back(n);
  return v;
}

class SSU2GapCleanUp : public ::testing::TestWithParam<GapCase> {};

}  // namespace

// Gaps the peer never fills: with more than 64 numbers pending, or a spread
// over 511, up to 8 gaps per clean-up count as received, and beyond 1020
// numbers all of them; only numbers known at the clean-up before count, so
// the first pass only takes note.
TEST_P(SSU2GapCleanUp, GapsOlderThanThePreviousCleanUpAreSkipped) {
  const auto& c = GetParam();
  SSU2ReceivedPackets r;
  for (uint32_t n = 1; n <= 10; n++) r.Update(n);
  for (uint32_t n : c.received) r.Update(n);
  const auto before = r.GetOutOfSequencePackets();
  r.CleanUp();
  EXPECT_EQ(r.GetReceivePacketNum(), 10u);
  EXPECT_EQ(r.GetOutOfSequencePackets(), before);
  r.CleanUp();
  EXPECT_EQ(r.GetReceivePacketNum(), c.receivePacketNum);
  EXPECT_EQ(r.GetOutOfSequencePackets().size(), c.left);
  // what was skipped counts as received: a late one is a duplicate
  EXPECT_FALSE(r.Update(c.receivePacketNum));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SSU2GapCleanUp,
    ::testing::Values(
        // 64 pending numbers: nothing to do
        GapCase{"SixtyFourPending", Every(12, 12 + 63 * 2, 2), 10, 64},
        // 65 pending, every other number: one gap is enough
        GapCase{"SixtyFivePending", Every(12, 12 + 64 * 2, 2), 12, 64},
        // 100 pending: 8 gaps per pass at most
        GapCase{"EightGapsAtMost", Every(12, 12 + 99 * 2, 2), 26, 92},
        // few numbers, but one more than 511 above: the gap below it goes
        GapCase{"SpreadOver511", {100, 522}, 100, 1},
        GapCase{"SpreadOf511", {100, 521}, 10, 2},
        // beyond 1020 after 8 gaps: everything known counts as received
        GapCase{"MoreThan1020", Every(12, 12 + 1100 * 2, 2), 12 + 1100 * 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });
