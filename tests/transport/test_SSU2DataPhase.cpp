// The sending side of an established SSU2 session between our Alice and our
// Bob in memory: the window, whole and fragmented messages, the Ack block
// that rides along, resending at multiples of the time-out, the end of a
// session whose packet is never acknowledged, and the queues' time limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "support/SSU2MemoryPair.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"

namespace {

using namespace i2p::transport;
using ssu2pair::Bytes;
using ssu2pair::ProbeSession;

// The messages that reach Bob's router, by ID, with their payloads.
class DataDeliveries {
 public:
  DataDeliveries() {
    i2p::I2NPRouterEntries e;
    e.ProcessDeliveryStatusMessage = [this](std::shared_ptr<i2p::I2NPMessage> m) {
      ids.push_back(m->GetMsgID());
      payloads.emplace_back(m->GetPayload(), m->GetPayload() + m->GetPayloadLength());
    };
    i2p::SetI2NPRouterEntries(e);
  }
  ~DataDeliveries() { i2p::SetI2NPRouterEntries({}); }
  std::vector<uint32_t> ids;
  std::vector<Bytes> payloads;
};

// A DeliveryStatus message whose short form is shortLen bytes; dropped
// counts its drop callback when one is given.
std::shared_ptr<i2p::I2NPMessage> TestMessage(size_t shortLen, uint32_t msgID, int* dropped = nullptr) {
  const size_t payloadLen = shortLen - i2p::I2NP_SHORT_HEADER_SIZE;
  auto msg = i2p::NewI2NPMessage(payloadLen);
  for (size_t i = 0; i < payloadLen; i++) msg->GetPayload()[i] = static_cast<uint8_t>(i * 13 + msgID);
  msg->end += payloadLen;
  msg->FillI2NPMessageHeader(i2p::eI2NPDeliveryStatus, msgID);
  if (dropped) msg->dropCallback = [dropped] { (*dropped)++; };
  return msg;
}

Bytes PayloadOf(const std::shared_ptr<i2p::I2NPMessage>& msg) {
  return Bytes(msg->GetPayload(), msg->GetPayload() + msg->GetPayloadLength());
}

// The block types of a payload, in order.
std::vector<int> PayloadBlocks(const Bytes& payload) {
  std::vector<int> types;
  for (size_t at = 0; at + 3 <= payload.size(); at += 3 + bufbe16toh(payload.data() + at + 1))
    types.push_back(payload[at]);
  return types;
}

class SSU2DataPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    pair.Connect();
    pair.Run();
    ASSERT_TRUE(pair.session->IsEstablished());
    ASSERT_TRUE(pair.Bob() && pair.Bob()->IsEstablished());
    alice = pair.session;
    alice->payloads.clear();
    pair.alice.sent.clear();
    maxPayload = alice->m_MaxPayloadSize;
  }

  void Queue(std::shared_ptr<i2p::I2NPMessage> msg) {
    std::list<std::shared_ptr<i2p::I2NPMessage> > msgs{std::move(msg)};
    alice->SendI2NPMessages(msgs);
    pair.alice.Poll();
  }
  // Packets that only take room in the window.
  void Outstanding(size_t count, uint64_t sendTime) {
    for (size_t i = 0; i < count; i++) {
      auto p = std::make_shared<SSU2SentPacket>();
      p->payloadSize = 20;
      p->sendTime = sendTime;
      alice->m_SentPackets[100000 + static_cast<uint32_t>(i)] = p;
    }
  }

  DataDeliveries delivered;
  ssu2pair::MemoryPair pair;
  std::shared_ptr<ProbeSession> alice;
  size_t maxPayload = 0;
};

}  // namespace

TEST_F(SSU2DataPhase, AWindowOf16With17OutstandingSendsNothing) {
  alice->m_WindowSize = SSU2_MIN_WINDOW_SIZE;
  Outstanding(17, i2p::util::GetMillisecondsSinceEpoch());
  Queue(TestMessage(100, 1));
  EXPECT_TRUE(alice->payloads.empty());
  EXPECT_EQ(alice->m_SendQueue.size(), 1u);
  EXPECT_FALSE(alice->SendQueue());
  // one fewer: window + 1 may be outstanding
  alice->m_SentPackets.erase(alice->m_SentPackets.begin());
  EXPECT_TRUE(alice->SendQueue());
  ASSERT_EQ(alice->payloads.size(), 1u);
  EXPECT_EQ(PayloadBlocks(alice->payloads[0].payload), (std::vector<int>{eSSU2BlkAck, eSSU2BlkI2NPMessage, eSSU2BlkPadding}));
  EXPECT_EQ(alice->payloads[0].flags, 1);  // the last packet asks for the Ack
  EXPECT_EQ(alice->m_SentPackets.size(), 17u);
}

TEST_F(SSU2DataPhase, SeveralMessagesShareAPacketAndOnlyTheLastOneAsksForTheAck) {
  std::list<std::shared_ptr<i2p::I2NPMessage> > msgs;
  for (uint32_t id = 1; id <= 5; id++) msgs.push_back(TestMessage(500, id));
  alice->SendI2NPMessages(msgs);
  pair.alice.Poll();
  ASSERT_EQ(alice->payloads.size(), 3u);  // 2 + 2 + 1 messages
  EXPECT_EQ(alice->payloads[0].flags, 0);
  EXPECT_EQ(alice->payloads[1].flags, 0);
  EXPECT_EQ(alice->payloads[2].flags, 1);
  for (const auto& p : alice->payloads) {
    EXPECT_EQ(PayloadBlocks(p.payload)[0], eSSU2BlkAck);
    EXPECT_LE(p.payload.size(), maxPayload);
  }
  pair.Run();
  EXPECT_EQ(delivered.ids, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(alice->m_SentPackets.empty());  // Bob acknowledged them all
}

TEST_F(SSU2DataPhase, AMessageOfTheMaxPayloadLessThreeGoesWholeOneByteMoreInFragments) {
  auto whole = TestMessage(maxPayload - 3, 21);
  Queue(whole);
  ASSERT_EQ(alice->payloads.size(), 1u);
  // it left no room for an Ack block
  EXPECT_EQ(PayloadBlocks(alice->payloads[0].payload), (std::vector<int>{eSSU2BlkI2NPMessage}));
  EXPECT_EQ(alice->payloads[0].payload.size(), maxPayload);
  alice->payloads.clear();
  auto cut = TestMessage(maxPayload - 2, 22);
  Queue(cut);
  ASSERT_GE(alice->payloads.size(), 2u);
  EXPECT_EQ(PayloadBlocks(alice->payloads[0].payload), (std::vector<int>{eSSU2BlkAck, eSSU2BlkFirstFragment}));
  for (size_t i = 1; i < alice->payloads.size(); i++)
    EXPECT_EQ(PayloadBlocks(alice->payloads[i].payload)[0], eSSU2BlkFollowOnFragment);
  for (const auto& p : alice->payloads) EXPECT_LE(p.payload.size(), maxPayload);
  pair.Run();
  ASSERT_EQ(delivered.ids, (std::vector<uint32_t>{21, 22}));
  EXPECT_EQ(delivered.payloads[0], PayloadOf(whole));
  EXPECT_EQ(delivered.payloads[1], PayloadOf(cut));
}

// The largest message a session carries, in packets of varying size; the
// last one asks for the Ack.
TEST_F(SSU2DataPhase, ALargeMessageArrivesWholeFromItsFragments) {
  for (uint32_t id = 31; id < 36; id++) {
    SCOPED_TRACE(id);
    alice->payloads.clear();
    auto msg = TestMessage(i2p::I2NP_MAX_MESSAGE_SIZE - 2 - 16 + 9 - (id - 31) * 1000, id);
    Queue(msg);
    ASSERT_GT(alice->payloads.size(), 40u);
    std::set<size_t> sizes;
    for (const auto& p : alice->payloads) {
      EXPECT_LE(p.payload.size(), maxPayload);
      sizes.insert(p.payload.size());
    }
    EXPECT_EQ(alice->payloads.back().flags, 1);
    EXPECT_GT(sizes.size(), 2u);  // shrunk at random
    pair.Run();
    ASSERT_EQ(delivered.ids.size(), id - 30);
    EXPECT_EQ(delivered.payloads.back(), PayloadOf(msg));
  }
}

TEST_F(SSU2DataPhase, AnAckBlockWithoutRoomIsCutToAnEvenSizeOrLeftOut) {
  // every other number: an Ack block of many ranges
  alice->UpdateReceivePacketNum(1);
  for (uint32_t n = 3; n < 80; n += 2) alice->UpdateReceivePacketNum(n);
  uint8_t block[100];
  const size_t ackSize = alice->CreateAckBlock(block, maxPayload);
  ASSERT_GT(ackSize, 40u);
  // the message leaves 21 bytes: an Ack block of 20
  Queue(TestMessage(maxPayload - 21 - 3, 41));
  ASSERT_EQ(alice->payloads.size(), 1u);
  const Bytes& cut = alice->payloads[0].payload;
  EXPECT_EQ(PayloadBlocks(cut), (std::vector<int>{eSSU2BlkAck, eSSU2BlkI2NPMessage}));
  EXPECT_EQ(bufbe16toh(cut.data() + 1), 17);
  EXPECT_EQ(cut.size(), maxPayload - 1);
  EXPECT_EQ(std::memcmp(cut.data() + 3, block + 3, 17), 0);  // the same block, its last ranges cut
  alice->payloads.clear();
  // L + 8 >= the max payload: no Ack block at all
  Queue(TestMessage(maxPayload - 8 - 3, 42));
  ASSERT_EQ(alice->payloads.size(), 1u);
  EXPECT_EQ(PayloadBlocks(alice->payloads[0].payload), (std::vector<int>{eSSU2BlkI2NPMessage}));
  pair.Run();
  EXPECT_EQ(delivered.ids, (std::vector<uint32_t>{41, 42}));
}

TEST_F(SSU2DataPhase, ResendsComeAtMultiplesOfTheTimeOutUntilTheSeventhEndsTheSession) {
  testutil::LogCapture log(eLogInfo);
  alice->m_RTO = 100;
  alice->m_WindowSize = 200;
  Queue(TestMessage(300, 51));
  ASSERT_EQ(alice->payloads.size(), 1u);
  const auto first = alice->payloads[0];
  uint64_t t = alice->m_SentPackets.begin()->second->sendTime;
  // one that waits behind a full window, and its sender wants to know
  int dropped = 0;
  auto waiting = TestMessage(300, 52, &dropped);
  waiting->SetEnqueueTime(i2p::util::GetMonotonicMicroseconds());
  alice->m_SendQueue.push_back(waiting);
  const size_t windows[] = {100, 50, 25, 16, 16, 16};
  uint32_t lastNum = first.packetNum;
  for (int k = 1; k <= 6; k++) {
    SCOPED_TRACE(k);
    t += k * alice->m_RTO;
    EXPECT_EQ(alice->Resend(t - 1), 0u);
    alice->payloads.clear();
    EXPECT_EQ(alice->Resend(t), 1u);
    ASSERT_EQ(alice->payloads.size(), 1u);
    EXPECT_EQ(alice->payloads[0].payload, first.payload);
    EXPECT_GT(alice->payloads[0].packetNum, lastNum);
    lastNum = alice->payloads[0].packetNum;
    EXPECT_EQ(alice->payloads[0].flags, k > 2 ? 1 : 0);
    EXPECT_EQ(alice->m_SentPackets.count(lastNum), 1u);
    EXPECT_EQ(alice->m_LastResendTime, t);
    EXPECT_EQ(alice->m_WindowSize, windows[k - 1]);
  }
  t += 7 * alice->m_RTO;
  EXPECT_EQ(alice->Resend(t - 1), 0u);
  EXPECT_TRUE(alice->IsEstablished());
  alice->payloads.clear();
  EXPECT_EQ(alice->Resend(t), 0u);
  EXPECT_TRUE(log.Contains("SSU2: Packet was not Acked after 6 attempts. Terminate session"));
  EXPECT_EQ(alice->GetState(), eSSU2SessionStateClosing);
  EXPECT_EQ(alice->m_TerminationReason, eSSU2TerminationReasonTooManyResends);
  EXPECT_EQ(dropped, 1);
  EXPECT_TRUE(alice->m_SendQueue.empty());
  EXPECT_TRUE(alice->m_SentPackets.empty());
  ASSERT_EQ(alice->payloads.size(), 1u);  // the Termination
  EXPECT_EQ(PayloadBlocks(alice->payloads[0].payload)[0], eSSU2BlkTermination);
  EXPECT_EQ(alice->payloads[0].payload[11], eSSU2TerminationReasonTooManyResends);
}

// A peer slower than the time-out acknowledges the numbers a packet first
// went out under after it has been resent under new ones: such a late
// acknowledgement still tells the packet arrived, and the session lives on
// although no acknowledgement ever names the packet's last number.
TEST_F(SSU2DataPhase, ALateAckOfAnEarlierSendAcknowledgesTheResentPacket) {
  uint64_t t = 0;  // resend times only grow
  for (int acked = 0; acked < 3; acked++) {
    SCOPED_TRACE(acked);
    alice->m_RTO = 100;
    Queue(TestMessage(300, 61 + acked));
    ASSERT_EQ(alice->m_SentPackets.size(), 1u);
    std::vector<uint32_t> numbers{alice->m_SentPackets.begin()->first};
    t = std::max(t, alice->m_SentPackets.begin()->second->sendTime);
    for (int k = 1; k <= 3; k++) {
      t += k * alice->m_RTO;
      ASSERT_EQ(alice->Resend(t), 1u);
      numbers.push_back(alice->m_SentPackets.begin()->first);
    }
    // an Ack block naming only the earlier number
    uint8_t ack[5];
    htobe32buf(ack, numbers[acked]);
    ack[4] = 0;
    alice->HandleAck(ack, sizeof(ack));
    EXPECT_TRUE(alice->m_SentPackets.empty());
    // nothing is left to resend until the session would have ended
    for (int k = 4; k <= 7; k++) EXPECT_EQ(alice->Resend(t += k * alice->m_RTO), 0u);
    EXPECT_TRUE(alice->IsEstablished());
  }
}

// An acknowledgement of an earlier number of a packet that was acknowledged
// since, under its last number, touches none of those sent later.
TEST_F(SSU2DataPhase, AStaleAckOfAnEarlierSendLeavesTheOtherPacketsAlone) {
  alice->m_RTO = 100;
  Queue(TestMessage(300, 71));
  const uint32_t firstSend = alice->m_SentPackets.begin()->first;
  uint64_t t = alice->m_SentPackets.begin()->second->sendTime + alice->m_RTO;
  ASSERT_EQ(alice->Resend(t), 1u);
  const uint32_t resent = alice->m_SentPackets.begin()->first;
  alice->HandleAckRange(resent, resent, 0);
  ASSERT_TRUE(alice->m_SentPackets.empty());
  EXPECT_TRUE(alice->m_EarlierSends.empty());  // nothing kept for a packet that went
  Queue(TestMessage(300, 72));
  ASSERT_EQ(alice->m_SentPackets.size(), 1u);
  alice->HandleAckRange(firstSend, firstSend, 0);
  EXPECT_EQ(alice->m_SentPackets.size(), 1u);
}

// A packet acknowledged under one of its earlier numbers leaves nothing
// behind: its other earlier numbers, acknowledged later, touch no packet.
TEST_F(SSU2DataPhase, APacketAckedUnderAnEarlierNumberForgetsAllItsSends) {
  alice->m_RTO = 100;
  Queue(TestMessage(300, 73));
  std::vector<uint32_t> numbers{alice->m_SentPackets.begin()->first};
  uint64_t t = alice->m_SentPackets.begin()->second->sendTime;
  for (int k = 1; k <= 3; k++) {
    ASSERT_EQ(alice->Resend(t += k * alice->m_RTO), 1u);
    numbers.push_back(alice->m_SentPackets.begin()->first);
  }
  EXPECT_EQ(alice->m_EarlierSends.size(), 3u);
  alice->HandleAckRange(numbers[1], numbers[1], 0);
  EXPECT_TRUE(alice->m_SentPackets.empty());
  EXPECT_TRUE(alice->m_EarlierSends.empty());
  EXPECT_EQ(alice->m_WindowSize, SSU2_MIN_WINDOW_SIZE + 1);
}

// A peer of ours takes a gap in what it received as received once it has
// waited for it through a clean-up tick (23 s or more), and its Ack block
// then names that number: an acknowledgement of a send that old proves
// nothing, and the packet stays outstanding under its last number.
TEST_F(SSU2DataPhase, AnAckOfAnEarlierSendTenSecondsOldNoLongerCounts) {
  struct Case {
    uint64_t age;  // ms the first send lies back
    bool acked;
  };
  for (const Case c : {Case{5000, true}, Case{9000, true}, Case{11000, false}, Case{30000, false}}) {
    SCOPED_TRACE(c.age);
    alice->m_SentPackets.clear();
    alice->m_EarlierSends.clear();
    alice->m_RTO = 100;
    Queue(TestMessage(300, 74));
    ASSERT_EQ(alice->m_SentPackets.size(), 1u);
    const uint32_t firstSend = alice->m_SentPackets.begin()->first;
    const uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
    alice->m_SentPackets.begin()->second->sendTime = now - c.age;
    ASSERT_EQ(alice->Resend(now), 1u);
    const uint32_t resent = alice->m_SentPackets.begin()->first;
    uint8_t ack[5];
    htobe32buf(ack, firstSend);
    ack[4] = 0;
    alice->HandleAck(ack, sizeof(ack));
    EXPECT_EQ(alice->m_SentPackets.empty(), c.acked);
    if (!c.acked) EXPECT_EQ(alice->m_SentPackets.count(resent), 1u);
  }
}

TEST_F(SSU2DataPhase, AResendFourMillisecondsBackDoesNothing) {
  const uint64_t t = i2p::util::GetMillisecondsSinceEpoch() + 100000;
  EXPECT_EQ(alice->Resend(t), 0u);  // nothing outstanding yet
  alice->m_RTO = 100;
  Outstanding(1, t - 1000);  // long due
  EXPECT_EQ(alice->Resend(t - 4), 0u);
  EXPECT_TRUE(alice->payloads.empty());
  EXPECT_EQ(alice->Resend(t - 3), 1u);
  EXPECT_EQ(alice->payloads.size(), 1u);
}

TEST_F(SSU2DataPhase, MessagesQueuedMoreThanFourSecondsAgoAreDroppedWithTheirCallbacks) {
  int dropped = 0;
  auto old = TestMessage(100, 61, &dropped);
  old->SetEnqueueTime(i2p::util::GetMonotonicMicroseconds() - SSU2_SEND_QUEUE_EXPIRATION_TIMEOUT - 1000);
  alice->m_SendQueue.push_back(old);
  auto expired = TestMessage(100, 62, &dropped);
  expired->SetExpiration(i2p::util::GetMillisecondsSinceEpoch() - 2 * i2p::I2NP_MESSAGE_CLOCK_SKEW);
  expired->SetEnqueueTime(i2p::util::GetMonotonicMicroseconds());
  alice->m_SendQueue.push_back(expired);
  auto fresh = TestMessage(100, 63, &dropped);
  fresh->SetEnqueueTime(i2p::util::GetMonotonicMicroseconds());
  alice->m_SendQueue.push_back(fresh);
  EXPECT_TRUE(alice->SendQueue());
  EXPECT_EQ(dropped, 2);
  EXPECT_TRUE(alice->m_SendQueue.empty());
  pair.Run();
  EXPECT_EQ(delivered.ids, (std::vector<uint32_t>{63}));
}

// A flush resends exactly what a full resend pass would at its time: the
// packets due by their own send times, resend counts and the RTO of the
// moment, while packets are sent, acknowledged and resent and the RTO falls
// and rises between flushes (the flush keeps a bound of the earliest due
// time instead of walking every packet).
TEST_F(SSU2DataPhase, AFlushResendsWhatAFullPassWouldFindDue) {
  std::mt19937 rng(55);
  uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  uint32_t msgID = 900;
  size_t resends = 0;
  for (int step = 0; step < 400; step++) {
    SCOPED_TRACE(step);
    switch (rng() % 6) {
      case 0:  // sent now, at the real clock's time, which lies behind ours
        Queue(TestMessage(200, ++msgID));
        break;
      case 1:
        alice->m_RTO = 100 + rng() % 400;
        break;
      case 2:
        if (!alice->m_SentPackets.empty()) {
          auto it = alice->m_SentPackets.begin();
          std::advance(it, rng() % alice->m_SentPackets.size());
          alice->HandleAckRange(it->first, it->first, 0);
        }
        break;
      default:
        now += rng() % 150;
    }
    // a packet resent that often would end the session
    for (auto it = alice->m_SentPackets.begin(); it != alice->m_SentPackets.end();)
      it = it->second->numResends >= 4 ? alice->m_SentPackets.erase(it) : std::next(it);
    size_t due = 0;
    for (const auto& [num, packet] : alice->m_SentPackets)
      if (now >= packet->sendTime + (packet->numResends + 1) * alice->m_RTO) due++;
    const size_t sentBefore = pair.alice.sent.size();
    alice->ResendIfDue(now);
    EXPECT_EQ(pair.alice.sent.size() - sentBefore, due);
    resends += due;
  }
  EXPECT_GT(resends, 20u);  // the walk had packets to find
}

// A queue that empties without an Ack going out reports its new size: those
// who wait for it to drain would otherwise wait on a session with nothing to do.
TEST_F(SSU2DataPhase, AQueueThatEmptiesWithoutAnAckReportsItsSize) {
  Outstanding(alice->m_WindowSize + 1, i2p::util::GetMillisecondsSinceEpoch());
  int dropped = 0;
  auto msg = TestMessage(100, 64, &dropped);
  Queue(msg);
  ASSERT_EQ(alice->GetSendQueueSize(), 1u);
  alice->m_SentPackets.clear();  // all acknowledged
  msg->SetEnqueueTime(i2p::util::GetMonotonicMicroseconds() - SSU2_SEND_QUEUE_EXPIRATION_TIMEOUT - 1000);
  alice->FlushData();
  EXPECT_EQ(dropped, 1);
  EXPECT_TRUE(alice->m_SendQueue.empty());
  EXPECT_EQ(alice->GetSendQueueSize(), 0u);
}

TEST_F(SSU2DataPhase, ASemiFullQueueRefusesOnlyTheMessagesWithACallback) {
  testutil::LogCapture log(eLogWarning);
  // nothing leaves: the window is full
  alice->m_WindowSize = SSU2_MIN_WINDOW_SIZE;
  Outstanding(17, i2p::util::GetMillisecondsSinceEpoch());
  auto lagging = TestMessage(100, 71);
  lagging->SetEnqueueTime(i2p::util::GetMonotonicMicroseconds() - alice->m_MsgLocalSemiExpirationTimeout - 500000);
  alice->m_SendQueue.push_back(lagging);
  int dropped = 0;
  auto replaceable = TestMessage(100, 72, &dropped);
  auto plain = TestMessage(100, 73);
  std::list<std::shared_ptr<i2p::I2NPMessage> > msgs{replaceable, plain};
  alice->SendI2NPMessages(msgs);
  pair.alice.Poll();
  EXPECT_EQ(dropped, 1);
  ASSERT_EQ(alice->m_SendQueue.size(), 2u);
  EXPECT_EQ(alice->m_SendQueue.back(), plain);
  EXPECT_EQ(alice->GetSendQueueSize(), 2u);
  EXPECT_TRUE(log.Contains("SSU2: Outgoing messages queue to "));
  EXPECT_TRUE(log.Contains(" is semi-full (size = 1, lag = "));
  // once the queue moves again every message is taken
  alice->m_SendQueue.clear();
  dropped = 0;
  std::list<std::shared_ptr<i2p::I2NPMessage> > more{TestMessage(100, 74, &dropped)};
  alice->SendI2NPMessages(more);
  pair.alice.Poll();
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(alice->m_SendQueue.size(), 1u);
}

TEST_F(SSU2DataPhase, TerminationDropsWhatIsQueuedAndWhatComesLater) {
  int dropped = 0;
  alice->m_WindowSize = SSU2_MIN_WINDOW_SIZE;
  Outstanding(17, i2p::util::GetMillisecondsSinceEpoch());
  Queue(TestMessage(100, 81, &dropped));
  alice->Terminate();
  EXPECT_EQ(dropped, 1);
  EXPECT_TRUE(alice->m_SentPackets.empty());
  std::list<std::shared_ptr<i2p::I2NPMessage> > late{TestMessage(100, 82, &dropped)};
  alice->SendI2NPMessages(late);
  EXPECT_TRUE(late.empty());
  pair.alice.Poll();
  EXPECT_EQ(dropped, 2);
  // a message put in by another thread while the session ended, after its
  // queues were dropped
  std::list<std::shared_ptr<i2p::I2NPMessage> > raced{TestMessage(100, 83, &dropped)};
  alice->m_IntermediateQueue.Put(raced);
  alice->PostI2NPMessages();
  EXPECT_EQ(dropped, 3);
}

// The clock held for one test, released however the test ends.
class LossyPathClock {
 public:
  LossyPathClock() { i2p::util::HoldClock(); }
  ~LossyPathClock() { i2p::util::ReleaseClock(); }
  LossyPathClock(const LossyPathClock&) = delete;
  LossyPathClock& operator=(const LossyPathClock&) = delete;
};

// Both ways over a path that loses, repeats and reorders datagrams, in rounds
// that each carry what both sides sent and then run both resend passes: every
// message arrives once, whole, and both sessions live.
//
// The rounds keep their own time: the clock stands while a round carries
// datagrams and moves roundMs between rounds, however long the machine takes
// over one. Alice and Bob share this thread, so on the real clock a starved
// round let Bob resend a packet two or three times over while Alice, not run
// until the round's second half, could answer none of those sends: seven
// sends passed with three the peer never saw, and the session ended. A
// router's peer runs beside it and answers each send.
void CarryOverALossyPath(uint64_t roundMs) {
  ssu2pair::MemoryPair pair;
  pair.Connect();
  pair.Run();
  ASSERT_TRUE(pair.session->IsEstablished());
  LossyPathClock clock;
  auto bob = pair.Bob();
  ASSERT_TRUE(bob && bob->IsEstablished());
  DataDeliveries delivered;
  std::mt19937 rng(7);
  constexpr uint32_t kCount = 300;
  uint32_t nextA = 1, nextB = 100001;
  std::vector<Bytes> heldA, heldB;
  auto lossy = [&](std::vector<Bytes> in, std::vector<Bytes>& held) {
    std::vector<Bytes> out;
    for (auto& d : in) {
      const int r = rng() % 100;
      if (r < 10) continue;
      if (r < 15) {
        held.push_back(d);
        continue;
      }
      out.push_back(d);
      if (r < 20) out.push_back(d);
      if (!held.empty() && rng() % 2) {
        out.push_back(held.back());
        held.pop_back();
      }
    }
    return out;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (delivered.ids.size() < 2 * kCount && std::chrono::steady_clock::now() < deadline) {
    if (nextA <= kCount && pair.session->m_SendQueue.empty()) {
      std::list<std::shared_ptr<i2p::I2NPMessage> > m{TestMessage(9 + (nextA * 7919) % 60000, nextA)};
      nextA++;
      pair.session->SendI2NPMessages(m);
    }
    if (nextB <= 100000 + kCount && bob->m_SendQueue.empty()) {
      std::list<std::shared_ptr<i2p::I2NPMessage> > m{TestMessage(9 + (nextB * 104729) % 60000, nextB)};
      nextB++;
      bob->SendI2NPMessages(m);
    }
    pair.alice.Poll();
    pair.bob.Poll();
    for (auto& d : lossy(pair.TakeFromAlice(), heldA)) pair.DeliverToBob(std::move(d));
    for (auto& d : lossy(pair.TakeFromBob(), heldB)) pair.DeliverToAlice(std::move(d));
    const uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
    pair.session->Resend(now);
    bob->Resend(now);
    ASSERT_TRUE(pair.session->IsEstablished());
    ASSERT_TRUE(bob->IsEstablished());
    i2p::util::AdvanceHeldClock(roundMs);
  }
  std::set<uint32_t> ids(delivered.ids.begin(), delivered.ids.end());
  EXPECT_EQ(ids.size(), delivered.ids.size());
  EXPECT_EQ(ids.size(), 2 * kCount);
}

// Rounds of about the real clock's on an idle machine.
TEST(SSU2LossyPath, EveryMessageArrivesOnce) { CarryOverALossyPath(5); }

// A starved router: each batch of datagrams and each resend pass a second
// after the one before, while the peer answers in between. Every resend comes
// after the answer to the send before could be read, so only lost datagrams
// count towards the end of a session.
TEST(SSU2LossyPath, EveryMessageArrivesOnceWhenEachRoundTakesASecond) { CarryOverALossyPath(1000); }
