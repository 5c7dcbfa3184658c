// One stream's receive path and flow control: reordering, gaps, duplicates,
// which closes and resets count, and the worked numbers of the round-trip
// estimators, the window and the resends. Packets are handed to a stream of
// a linked pair directly; the stream's inner steps are reached through
// StreamTestAccess.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <cmath>
#include <cstring>
#include <thread>

#include "StreamPairTestHelpers.h"
#include "common/LogCapture.h"
#include "data/LeaseSet.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"

using namespace streamtest;
using i2p::stream::Packet;
using i2p::stream::Stream;
using i2p::stream::StreamTestAccess;

namespace {

class StreamFlowTest : public StreamPairTest {
 protected:
  // A fresh pair for a case of a table, with nothing carried from now on:
  // what the client's stream does is the test's packet's doing alone.
  void EstablishAnew() {
    EndPair();
    Establish();
    m_Link->SetFaults({1.0, 0, 0, 0});
  }
  // With the server's packets lost from now on: one acknowledgement (the
  // first one's budget is ten packets, later ones count the time since the
  // previous one), then n packets saved at the client, every other number
  // from last + 2 on, last being the number received in order.
  int32_t SaveEveryOtherNumber(StreamTestAccess& a, int n) {
    m_Link->SetFaults({1.0, 0, 0, 0});
    int32_t last = a.LastReceived();
    a.SendQuickAck();
    for (int i = 0; i < n; i++) a.Save(FromServer(last + 2 + 2 * i, "z"));
    return last;
  }
  // The delay-request value of the last acknowledgement the client sent,
  // or -1.
  int LastAckDelayFromClient(int* numNacks = nullptr, uint32_t* ackThrough = nullptr) {
    auto carried = Carried();
    for (auto it = carried.rbegin(); it != carried.rend(); ++it) {
      if (it->side != 0) continue;
      Packet p;
      it->View(p);
      if (p.GetSeqn()) continue;
      if (numNacks) *numNacks = p.GetNACKCount();
      if (ackThrough) *ackThrough = p.GetAckThrough();
      if (p.GetFlags() & i2p::stream::PACKET_FLAG_DELAY_REQUESTED) return bufbe16toh(p.GetOptionData());
      return -1;
    }
    return -2;
  }
};

TEST_F(StreamFlowTest, PacketsAheadAreSavedAndDeliveredInOrder) {
  Establish();
  // The server's first packet was 0; its "hi" reply is not sent, so 1 is next.
  m_Link->SetFaults({1.0, 0, 0, 0});  // nothing more reaches either side
  StreamTestAccess a(*m_Client);
  int32_t last = a.LastReceived();
  m_Client->HandleNextPacket(FromServer(last + 2, "B"));
  m_Client->HandleNextPacket(FromServer(last + 3, "C"));
  m_Client->HandleNextPacket(FromServer(last + 3, "C"));  // a second copy
  EXPECT_EQ(a.NumSaved(), 2u);
  EXPECT_TRUE(m_Sink->data.empty());
  m_Client->HandleNextPacket(FromServer(last + 1, "A"));
  EXPECT_EQ(a.NumSaved(), 0u);
  ASSERT_TRUE(Run([&] { return m_Sink->data.size() >= 3; }, 5000));
  EXPECT_EQ(m_Sink->data, "ABC");
  EXPECT_EQ(a.LastReceived(), last + 3);
}

TEST_F(StreamFlowTest, A256AheadIsDroppedAndSignalledA255AheadIsSaved) {
  Establish();
  StreamTestAccess a(*m_Client);
  int32_t last = a.LastReceived();
  m_Client->HandleNextPacket(FromServer(last + 256, "x"));
  EXPECT_EQ(a.NumSaved(), 0u);
  // The signal rides on the next acknowledgement, now or when it is due.
  EXPECT_TRUE(Run([&] { return LastAckDelayFromClient() == i2p::stream::DELAY_CHOKING_OUT_OF_WINDOW; }, 5000));
  m_Client->HandleNextPacket(FromServer(last + 255, "y"));
  EXPECT_EQ(a.NumSaved(), 1u);
}

TEST_F(StreamFlowTest, AnAcknowledgementNeeding256NacksIsCutAndChokes) {
  Establish();
  StreamTestAccess a(*m_Client);
  // Every other number from last + 2 to last + 254 (127 gaps), then one
  // that would need 145 more.
  int32_t last = SaveEveryOtherNumber(a, 127);
  a.Save(FromServer(last + 400, "z"));
  testutil::LogCapture log;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a budget of at least one
  a.SendQuickAck();
  EXPECT_TRUE(log.Contains("Streaming: Number of NACKs exceeds 256. seqn="));
  int numNacks = 0;
  uint32_t ackThrough = 0;
  EXPECT_EQ(LastAckDelayFromClient(&numNacks, &ackThrough), i2p::stream::DELAY_CHOKING);
  EXPECT_EQ(numNacks, 127);
  EXPECT_EQ(ackThrough, static_cast<uint32_t>(last + 2 + 2 * 126));
}

// The longest acknowledgement: 255 NACKs, 22 + 1020 bytes and nothing else.
TEST_F(StreamFlowTest, AnAcknowledgementWith255NacksIs22Plus1020Bytes) {
  Establish();
  StreamTestAccess a(*m_Client);
  int32_t last = SaveEveryOtherNumber(a, 255);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a budget beyond the 510 numbers
  a.SendQuickAck();
  auto carried = Carried();
  ASSERT_FALSE(carried.empty());
  ASSERT_EQ(carried.back().side, 0);
  Packet p;
  carried.back().View(p);
  EXPECT_EQ(p.len, 22u + 1020u);
  ASSERT_TRUE(p.IsWellFormed());
  EXPECT_EQ(p.GetSeqn(), 0u);
  EXPECT_EQ(p.GetFlags(), 0);
  EXPECT_EQ(p.GetOptionSize(), 0);
  EXPECT_EQ(p.GetAckThrough(), static_cast<uint32_t>(last + 2 + 2 * 254));
  ASSERT_EQ(p.GetNACKCount(), 255);
  for (int i = 0; i < 255; i++) ASSERT_EQ(p.GetNACK(i), static_cast<uint32_t>(last + 1 + 2 * i)) << i;
}

// CLOSE and RESET count only when signed by the remote side, or when they
// come over a ratchet session whose key is that of the remote lease set.
// A close that counts is answered with the stream's own close.
TEST_F(StreamFlowTest, CloseAndResetNeedASignatureOrTheLeaseSetsSessionKey) {
  enum Auth { kNone, kSigned, kBadSignature, kMatchingSession, kOtherSession };
  struct Case {
    const char* name;
    uint16_t flag;
    Auth auth;
    const char* refusal;  // the line of a refused packet, or null
  } cases[] = {
      {"unsigned close", i2p::stream::PACKET_FLAG_CLOSE, kNone, "Streaming: Missing signature, sSID="},
      {"close with a bad signature", i2p::stream::PACKET_FLAG_CLOSE, kBadSignature,
       "Streaming: Signature verification failed, sSID="},
      {"unsigned reset", i2p::stream::PACKET_FLAG_RESET, kNone, "Streaming: Missing signature, sSID="},
      {"close over another key's session", i2p::stream::PACKET_FLAG_CLOSE, kOtherSession,
       "Streaming: Remote LeaseSet static key mismatch for stream from "},
      {"unsigned close over the lease set's session", i2p::stream::PACKET_FLAG_CLOSE, kMatchingSession, nullptr},
      {"signed close", i2p::stream::PACKET_FLAG_CLOSE, kSigned, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EstablishAnew();
    StreamTestAccess a(*m_Client);
    bool signs = c.auth == kSigned || c.auth == kBadSignature;
    Packet* p = FromServer(a.LastReceived() + 1, "", c.flag | (signs ? i2p::stream::PACKET_FLAG_SIGNATURE_INCLUDED : 0));
    if (signs) {
      htobe16buf(p->buf + 20, 64);
      memset(p->buf + 22, 0, 64);
      p->len = 22 + 64;
      uint8_t signature[64];
      m_Link->Side(1)->Sign(p->buf, static_cast<int>(p->len), signature);
      if (c.auth == kBadSignature) signature[5] ^= 1;
      memcpy(p->buf + 22, signature, sizeof(signature));
    }
    if (c.auth == kMatchingSession || c.auth == kOtherSession)
      p->from = SessionFromServer(*m_Client->GetRemoteLeaseSet(), c.auth == kMatchingSession);
    testutil::LogCapture log;
    m_Client->HandleNextPacket(p);
    desttest::Drain(m_Io);
    bool answered = false;
    for (const auto& carried : Carried()) {
      Packet q;
      answered |= carried.side == 0 && (carried.View(q)->GetFlags() & i2p::stream::PACKET_FLAG_CLOSE);
    }
    if (c.refusal) {
      EXPECT_TRUE(log.Contains(c.refusal));
      EXPECT_FALSE(answered);
    } else
      EXPECT_TRUE(answered);
  }
}

// A reset over a ratchet session counts only when the session's key is the
// one the remote's lease set gives. A stream that knows no lease set holds
// the reset while it looks one up. A reset that does not prove to be the
// remote's ends nothing: the number it took is still the server's, or, when
// no lease set is to be found, the stream closes as any stream does that
// cannot reach its remote, and its reader is not told of a reset. A remote
// that publishes its lease set encrypted is looked up by its blinded key,
// the only one a floodfill files it under.
TEST_F(StreamFlowTest, AResetCountsOnlyOverTheRemoteLeaseSetsKey) {
  enum LeaseSetState { kKnown, kFoundLater, kNotFound };
  enum Outcome { kGoesOn, kReset, kClosedUnreset };
  struct Case {
    const char* name;
    LeaseSetState leaseSet;
    bool matchingKey;
    bool encrypted;
    const char* refusal;  // the line of a refused reset, or null
    Outcome outcome;
  } cases[] = {
      {"another key, lease set known", kKnown, false, false,
       "Streaming: Remote LeaseSet static key mismatch for stream from ", kGoesOn},
      {"the remote's key, lease set known", kKnown, true, false, nullptr, kReset},
      {"another key, lease set found after the reset", kFoundLater, false, false,
       "Streaming: Remote LeaseSet static key mismatch for stream from ", kGoesOn},
      {"the remote's key, lease set found after the reset", kFoundLater, true, false, nullptr, kReset},
      {"the remote's key, lease set not found", kNotFound, true, false, "Streaming: Missing signature, sSID=",
       kClosedUnreset},
      {"another key, encrypted lease set found after the reset", kFoundLater, false, true,
       "Streaming: Remote LeaseSet static key mismatch for stream from ", kGoesOn},
      {"the remote's key, encrypted lease set found after the reset", kFoundLater, true, true, nullptr, kReset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desttest::ScopedDestinationNetDb netDb;
    // A floodfill to ask, whose answer the test gives; without one a lookup fails at once.
    if (c.leaseSet == kFoundLater) netDb->AddFloodfill(tunneltest::MakeRouterRecord());
    EstablishUnstoredAtClient(20, c.encrypted);
    m_Link->SetFaults({1.0, 0, 0, 0});
    StreamTestAccess a(*m_Client);
    auto remote = m_Client->GetRemoteLeaseSet();
    ASSERT_TRUE(remote);
    if (c.leaseSet != kKnown) a.ForgetRemoteLeaseSet();
    uint32_t seqn = a.LastReceived() + 1;
    Packet* p = FromServer(seqn, "", i2p::stream::PACKET_FLAG_RESET);
    p->from = SessionFromServer(*remote, c.matchingKey);
    testutil::LogCapture log;
    m_Client->HandleNextPacket(p);
    desttest::Drain(m_Io);
    if (c.leaseSet == kFoundLater) {
      EXPECT_EQ(m_Client->GetStatus(), i2p::stream::eStreamStatusOpen) << "reset before the lease set came";
      // the lookup's answer
      if (c.encrypted)
        AnswerWithEncryptedLeaseSet();
      else
        m_Link->ShareLeaseSet(1);
      desttest::Drain(m_Io);
    }
    if (c.refusal) EXPECT_TRUE(log.Contains(c.refusal));
    switch (c.outcome) {
      case kGoesOn:
        EXPECT_EQ(m_Client->GetStatus(), i2p::stream::eStreamStatusOpen);
        m_Client->HandleNextPacket(FromServer(seqn, "still open"));
        EXPECT_TRUE(Run([&] { return m_Sink->data.size() >= 10; }, 5000));
        EXPECT_EQ(m_Sink->data, "still open");
        break;
      case kReset:
        EXPECT_EQ(m_Client->GetStatus(), i2p::stream::eStreamStatusTerminated);
        EXPECT_TRUE(Run([&] { return m_Sink->done; }, 5000));
        EXPECT_EQ(m_Sink->error, boost::asio::error::connection_reset);
        break;
      case kClosedUnreset:
        EXPECT_TRUE(Run([&] { return m_Sink->done; }, 5000));
        EXPECT_EQ(m_Sink->error, boost::asio::error::operation_aborted);
        EXPECT_TRUE(log.Contains("Streaming: LeaseSet "));
        break;
    }
    EndPair();
  }
}

// A stream that had to let its remote's encrypted lease set go (all its
// leases ended) asks for it again by its blinded key when it next sends,
// so the floodfill's answer comes back into the cache.
TEST_F(StreamFlowTest, AForgottenEncryptedLeaseSetIsLookedUpByItsBlindedKey) {
  desttest::ScopedDestinationNetDb netDb;
  netDb->AddFloodfill(tunneltest::MakeRouterRecord());
  EstablishUnstoredAtClient(20, true);
  m_Link->SetFaults({1.0, 0, 0, 0});
  StreamTestAccess a(*m_Client);
  a.ForgetRemoteLeaseSet();
  const auto server = m_Link->Side(1)->GetIdentHash();
  ASSERT_FALSE(m_Link->Side(0)->FindLeaseSet(server));
  testutil::LogCapture log;
  m_Client->Send(reinterpret_cast<const uint8_t*>("x"), 1);
  EXPECT_TRUE(Run([&] { return log.Contains("Streaming: LeaseSet "); }, 5000));
  // the lookup that line announces is posted to the destination's thread:
  // it must be under way before its answer comes
  desttest::Drain(m_Io);
  AnswerWithEncryptedLeaseSet();
  desttest::Drain(m_Io);
  EXPECT_FALSE(log.Contains("Destination: Couldn't find request for encrypted LeaseSet2"));
  auto found = m_Link->Side(0)->FindLeaseSet(server);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->IsPublishedEncrypted());
  EXPECT_EQ(m_Client->GetStatus(), i2p::stream::eStreamStatusOpen);
}

// Once the remote is known, a data packet whose options do not parse or do
// not prove to be the remote's is dropped and ends nothing: the stream stays
// open, none of its bytes are read, the choke it asked for is not taken up,
// and its number stays free for the remote's own packet.
TEST_F(StreamFlowTest, ADataPacketWhoseOptionsFailIsDroppedAndTheStreamGoesOn) {
  enum Auth { kNone, kBadSignature, kOtherSession };
  using namespace i2p::stream;
  struct Case {
    const char* name;
    bool oversized;  // an option size beyond the packet
    uint16_t flags;
    Auth auth;
    const char* line;
  } cases[] = {
      {"option size beyond the packet", true, PACKET_FLAG_DELAY_REQUESTED, kNone,
       "Streaming: Invalid option size 65535 Discarded"},
      {"identity without a signature", false, PACKET_FLAG_DELAY_REQUESTED | PACKET_FLAG_FROM_INCLUDED, kNone,
       "Streaming: Missing signature, sSID="},
      {"identity with a bad signature", false,
       PACKET_FLAG_DELAY_REQUESTED | PACKET_FLAG_FROM_INCLUDED | PACKET_FLAG_SIGNATURE_INCLUDED, kBadSignature,
       "Streaming: Signature verification failed, sSID="},
      {"identity over another key's session", false, PACKET_FLAG_DELAY_REQUESTED | PACKET_FLAG_FROM_INCLUDED,
       kOtherSession, "Streaming: Remote LeaseSet static key mismatch for stream from "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EstablishAnew();
    StreamTestAccess a(*m_Client);
    a.SetAckScheduled(false);  // a delay request counts only then
    const int32_t last = a.LastReceived();
    // The options in their order: the delay (a choke), the sender's identity,
    // room for its signature; then the bytes.
    std::vector<uint8_t> options(2);
    htobe16buf(options.data(), DELAY_CHOKING);
    if (c.flags & PACKET_FLAG_FROM_INCLUDED) {
      auto identity = m_Link->Side(1)->GetIdentity();
      std::vector<uint8_t> id(identity->GetFullLen());
      identity->ToBuffer(id.data(), id.size());
      options.insert(options.end(), id.begin(), id.end());
    }
    size_t signatureAt = 22 + options.size();
    if (c.flags & PACKET_FLAG_SIGNATURE_INCLUDED) options.resize(options.size() + 64, 0);
    const std::string evil = "not the server's";
    Packet* p = FromServer(last + 1, "", c.flags);
    htobe16buf(p->buf + 20, c.oversized ? 0xFFFF : options.size());
    memcpy(p->buf + 22, options.data(), options.size());
    memcpy(p->buf + 22 + options.size(), evil.data(), evil.size());
    p->len = 22 + options.size() + evil.size();
    if (c.auth == kBadSignature) {
      uint8_t signature[64];
      m_Link->Side(1)->Sign(p->buf, static_cast<int>(p->len), signature);
      signature[5] ^= 1;
      memcpy(p->buf + signatureAt, signature, sizeof(signature));
    }
    if (c.auth == kOtherSession) p->from = SessionFromServer(*m_Client->GetRemoteLeaseSet(), false);
    testutil::LogCapture log;
    m_Client->HandleNextPacket(p);
    desttest::Drain(m_Io);
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_EQ(m_Client->GetStatus(), eStreamStatusOpen);
    EXPECT_EQ(a.LastReceived(), last);
    EXPECT_FALSE(a.IsChoked());
    m_Client->HandleNextPacket(FromServer(last + 1, "the server's"));
    EXPECT_TRUE(Run([&] { return m_Sink->data.size() >= 12; }, 5000));
    EXPECT_EQ(m_Sink->data, "the server's");
  }
}

TEST_F(StreamFlowTest, DuplicateOfTheLastPacketChangesTunnelAndLease) {
  Establish();
  StreamTestAccess a(*m_Client);
  auto tunnel = a.Tunnel();
  auto lease = a.Lease();
  ASSERT_TRUE(tunnel && lease);
  int32_t last = a.LastReceived() + 1;
  m_Client->HandleNextPacket(FromServer(last, "new"));
  testutil::LogCapture log;
  m_Client->HandleNextPacket(FromServer(last, "dup"));
  EXPECT_TRUE(log.Contains("Streaming: Duplicate message "));
  EXPECT_NE(a.Tunnel(), tunnel);
  ASSERT_TRUE(a.Lease());
  EXPECT_NE(a.Lease()->tunnelID, lease->tunnelID);
}

TEST_F(StreamFlowTest, SequenceZeroAfterTheFirstPacketIsAnAcknowledgement) {
  Establish();
  testutil::LogCapture log;
  StreamTestAccess a(*m_Client);
  int32_t last = a.LastReceived();
  Packet* p = FromServer(0, "");
  htobe16buf(p->buf + 18, 0);
  m_Client->HandleNextPacket(p);
  EXPECT_TRUE(log.Contains("Streaming: Plain ACK received"));
  EXPECT_EQ(a.LastReceived(), last);
}

TEST_F(StreamFlowTest, RoundTripEstimatesFollowTheWorkedNumbers) {
  Establish();
  StreamTestAccess a(*m_Client);
  a.SetFirstSample();
  a.TakeRttSample(100);
  auto f = m_Client->GetFlowState();
  EXPECT_EQ(f.rtt, 100);
  EXPECT_EQ(f.jitter, 25);
  EXPECT_EQ(f.rto, 100 + 2 * 25 + 200);  // the acknowledgement interval starts at the delay
  a.TakeRttSample(120);
  EXPECT_EQ(m_Client->GetFlowState().rtt, 110);
  a.TakeRttSample(131);  // integer halving of 120 + 131
  EXPECT_EQ(m_Client->GetFlowState().rtt, 125);
}

TEST_F(StreamFlowTest, WindowGrowthAndDropsFollowTheWorkedNumbers) {
  Establish();
  StreamTestAccess a(*m_Client);
  a.Grow(10, 0, 1);
  EXPECT_NEAR(m_Client->GetFlowState().windowSize, 10 + (10 - 0.8) / 10, 1e-4);
  a.Grow(30, 40, 1);
  EXPECT_NEAR(m_Client->GetFlowState().windowSize, 30 + 1 - 30 / 40.2, 1e-4);
  a.Grow(50, 40, 1);
  EXPECT_NEAR(m_Client->GetFlowState().windowSize, 50 + (50 - 40 + 0.2) / 50, 1e-4);
  a.SetWindow(5);
  a.SetRtts(10, 1000, 1);
  a.Drop();
  EXPECT_EQ(a.DropTarget(), 3);
  a.SetChoked(false);
  a.SetWindow(8);
  a.ResetWindow();
  EXPECT_EQ(m_Client->GetFlowState().windowSize, 10);
  EXPECT_EQ(a.DropTarget(), 0);
  a.SetWindow(20);
  a.ResetWindow();
  EXPECT_EQ(m_Client->GetFlowState().windowSize, 20);
  EXPECT_EQ(a.DropTarget(), 10);
  EXPECT_EQ(m_Client->GetFlowState().rto, 9000);
}

TEST_F(StreamFlowTest, ChokeCodesDependOnTheScheduledAcknowledgement) {
  Establish();
  StreamTestAccess a(*m_Client);
  a.SetAckScheduled(false);
  a.SetChoked(true);
  a.SetWindow(20);
  a.DelayRequest(60000);  // ignored while choked
  EXPECT_EQ(a.DropTarget(), 0);
  a.DelayRequest(65535);  // still handled
  EXPECT_TRUE(a.IsRemoteDropped());
  a.SetChoked(false);
  a.SetAckScheduled(true);
  a.DelayRequest(60000);  // nothing while an acknowledgement is scheduled
  EXPECT_FALSE(m_Client->GetFlowState().isChoked);
  a.SetAckScheduled(false);
  a.DelayRequest(61000);
  auto f = m_Client->GetFlowState();
  EXPECT_TRUE(f.isChoked);
  EXPECT_EQ(f.maxWindowSize, 64);
  EXPECT_EQ(a.DropTarget(), 3);
}

TEST_F(StreamFlowTest, ResendsAlternateTunnelAndLeaseThenReset) {
  Establish();
  m_Link->SetFaults({1.0, 0, 0, 0});
  m_Client->Send(reinterpret_cast<const uint8_t*>("lost"), 4);
  ASSERT_TRUE(Run([&] { return m_Client->GetSendQueueSize() > 0; }, 5000));
  StreamTestAccess a(*m_Client);
  testutil::LogCapture log;
  for (int i = 0; i < 10 && m_Client->GetStatus() != i2p::stream::eStreamStatusTerminated; i++)
    a.ExpireResendTimer();
  EXPECT_TRUE(log.Contains("Streaming: Resend #3, another outbound tunnel has been selected for stream with sSID="));
  EXPECT_TRUE(log.Contains("Streaming: Resend #2, another remote lease has been selected for stream with rSID="));
  EXPECT_FALSE(log.Contains("Streaming: Resend #1,"));
  EXPECT_EQ(m_Client->GetFlowState().numResendAttempts, 10);
  a.ExpireResendTimer();
  EXPECT_TRUE(log.Contains("Streaming: packet was not ACKed after 10 attempts, terminate"));
  EXPECT_EQ(m_Client->GetStatus(), i2p::stream::eStreamStatusTerminated);
}

TEST_F(StreamFlowTest, DataBeforeTheFirstPacketResetsAfterTheSynTimeout) {
  MakeLink(5);
  m_Link->SetFaults({1.0, 0, 0, 0});  // the server never answers
  auto client = Connect();
  ASSERT_TRUE(client);
  client->Send(reinterpret_cast<const uint8_t*>("x"), 1);
  ASSERT_TRUE(Run([&] { return client->IsOpen(); }, 5000));
  Packet* p = client->GetLocalDestination().NewPacket();
  memset(p->buf, 0, 22);
  htobe32buf(p->buf, client->GetRecvStreamID());
  htobe32buf(p->buf + 4, 77);
  htobe32buf(p->buf + 8, 3);
  htobe16buf(p->buf + 18, i2p::stream::PACKET_FLAG_NO_ACK);
  p->len = 23;
  testutil::LogCapture log;
  client->HandleNextPacket(p);
  ASSERT_TRUE(Run([&] { return client->GetStatus() == i2p::stream::eStreamStatusTerminated; }, 5000));
  EXPECT_TRUE(log.Contains("Streaming: SYN has not been received after 200 milliseconds after follow on, terminate"));
}

TEST_F(StreamFlowTest, InboundLimitAcknowledgesOnlyTheBudget) {
  Establish();
  m_Link->SetFaults({1.0, 0, 0, 0});
  StreamTestAccess a(*m_Client);
  int32_t last = a.LastReceived();
  a.SetAckScheduled(true);
  for (int i = 1; i <= 20; i++) m_Client->HandleNextPacket(FromServer(last + i, "q"));
  // A budget of 10 packets since nothing was acknowledged yet, then none.
  a.SetInboundPacing(1000000000ULL);
  a.SetAckScheduled(false);
  size_t before = Carried().size();
  a.SendQuickAck();
  uint32_t ackThrough = 0;
  ASSERT_GE(LastAckDelayFromClient(nullptr, &ackThrough), -1);
  EXPECT_EQ(Carried().size(), before + 1);
  EXPECT_GT(static_cast<int32_t>(ackThrough), last);
  EXPECT_LE(static_cast<int32_t>(ackThrough), last + 10);
  before = Carried().size();
  a.SendQuickAck();  // no time has passed: nothing is allowed
  EXPECT_EQ(Carried().size(), before);
}

}  // namespace

namespace {

// All streams to one remote share the garlic session's count of packets
// in flight; a stream that goes gives back what it still held.
TEST_F(StreamFlowTest, PacketsInFlightAreGivenBackToTheSession) {
  Establish();
  auto garlic = m_Link->Side(0)->SessionTo(m_Link->Side(1)->GetIdentHash());
  ASSERT_TRUE(garlic);
  ASSERT_TRUE(Run([&] { return m_Client->GetSendQueueSize() == 0; }, 5000));
  int before = garlic->GetNumSentPackets();
  m_Link->SetFaults({1.0, 0, 0, 0});
  std::string data(3 * 1812, 'd');
  m_Client->Send(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  ASSERT_TRUE(Run([&] { return m_Client->GetSendQueueSize() > 0; }, 5000));
  EXPECT_EQ(garlic->GetNumSentPackets(), before + static_cast<int>(m_Client->GetSendQueueSize()));
  m_Client->Terminate();
  m_Client = nullptr;
  m_Sink = nullptr;
  desttest::Drain(m_Io);
  EXPECT_EQ(garlic->GetNumSentPackets(), before);
}

}  // namespace
