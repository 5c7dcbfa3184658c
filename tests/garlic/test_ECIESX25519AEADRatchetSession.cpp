#include <gtest/gtest.h>

#include <cstring>

#include "RatchetTestDestination.h"
#include "base/ByteOrder.h"
#include "common/LogCapture.h"
#include "crypto/CryptoKey.h"
#include "garlic/RatchetPayload.h"

using namespace i2p::garlic;
using ratchettest::DataMessage;
using ratchettest::Deliver;
using ratchettest::GarlicBody;
using RatchetClock = ratchettest::TestClock;
using RatchetPeer = ratchettest::TestDestination;
using Session = ECIESX25519AEADRatchetSession;

namespace {

// Two destinations and the sessions of one handshake between them.
struct Pair {
  explicit Pair(uint16_t type)
      : type(type),
        alice({type}),
        // a hybrid responder also holds a plain key to fall back on
        bob(type == 4 ? std::vector<uint16_t>{4} : std::vector<uint16_t>{type, 4}) {}

  // New Session from alice, first reply from bob: both Established.
  void Handshake() {
    a = alice.SessionTo(bob, type);
    ASSERT_TRUE(Deliver(bob, a->WrapSingleMessage(DataMessage(100, 1))));
    b = bob.SessionFor(alice.GetEncryptionPublicKey(type));
    ASSERT_TRUE(b);
    ASSERT_TRUE(Deliver(alice, b->WrapSingleMessage(DataMessage(50, 2))));
    ASSERT_EQ(a->GetState(), Session::eSessionStateEstablished);
    ASSERT_TRUE(Deliver(bob, a->WrapSingleMessage(DataMessage(40, 3))));
    ASSERT_EQ(b->GetState(), Session::eSessionStateEstablished);
  }

  uint16_t type;
  RatchetClock clock;
  RatchetPeer alice, bob;
  std::shared_ptr<Session> a, b;
};

bool SameBody(const ratchettest::ReceivedClove& clove, const std::shared_ptr<i2p::I2NPMessage>& m) {
  return clove.body == std::vector<uint8_t>(m->GetPayload(), m->GetPayload() + m->GetPayloadLength());
}

}  // namespace

class RatchetHandshake : public ::testing::TestWithParam<uint16_t> {};

// New Session, two replies (the second arriving after the first established
// the session), then Existing Session both ways.
TEST_P(RatchetHandshake, NewSessionRepliesAndExistingSessionBothWays) {
  testutil::LogCapture log;
  Pair p(GetParam());
  auto a = p.alice.SessionTo(p.bob, p.type);
  auto first = DataMessage(100, 1);
  auto ns = a->WrapSingleMessage(first);
  ASSERT_TRUE(ns);
  size_t hybridExtra = p.type > 4 ? i2p::crypto::GetMLKEMPublicKeyLen(p.type) + 16 : 0;
  EXPECT_GE(GarlicBody(ns).size(), 96 + hybridExtra);
  EXPECT_EQ(a->GetState(), Session::eSessionStateNewSessionSent);
  EXPECT_FALSE(a->IsReadyToSend());
  EXPECT_FALSE(a->WrapSingleMessage(DataMessage(10)));  // nothing until a reply
  EXPECT_FALSE(p.alice.SessionFor(p.bob.GetEncryptionPublicKey(p.type)));  // not yet registered

  ASSERT_TRUE(Deliver(p.bob, ns));
  // the New Session carried alice's lease set and the message
  ASSERT_EQ(p.bob.cloves.size(), 2u);
  EXPECT_EQ(p.bob.cloves[0].type, i2p::eI2NPDatabaseStore);
  EXPECT_TRUE(SameBody(p.bob.cloves[1], first));
  auto b = p.bob.SessionFor(p.alice.GetEncryptionPublicKey(p.type));
  ASSERT_TRUE(b);
  EXPECT_EQ(b, p.bob.cloves[1].session);
  EXPECT_EQ(b->GetState(), Session::eSessionStateNewSessionReceived);
  EXPECT_EQ(b->GetRemoteStaticKeyType(), p.type);
  EXPECT_EQ(0, std::memcmp(b->GetRemoteStaticKey(), p.alice.GetEncryptionPublicKey(p.type), 32));
  EXPECT_FALSE(p.bob.responseTimerRequests.empty());  // a reply is due

  auto reply1 = DataMessage(50, 2), reply2 = DataMessage(60, 3);
  auto nsr1 = b->WrapSingleMessage(reply1);
  auto nsr2 = b->WrapSingleMessage(reply2);
  ASSERT_TRUE(nsr1 && nsr2);
  EXPECT_EQ(b->GetState(), Session::eSessionStateNewSessionReplySent);
  auto body1 = GarlicBody(nsr1), body2 = GarlicBody(nsr2);
  EXPECT_NE(std::vector<uint8_t>(body1.begin(), body1.begin() + 8),
            std::vector<uint8_t>(body2.begin(), body2.begin() + 8));  // tags differ
  EXPECT_EQ(std::vector<uint8_t>(body1.begin() + 8, body1.begin() + 40),
            std::vector<uint8_t>(body2.begin() + 8, body2.begin() + 40));  // one ephemeral key

  ASSERT_TRUE(Deliver(p.alice, nsr1));
  EXPECT_EQ(a->GetState(), Session::eSessionStateEstablished);
  EXPECT_EQ(p.alice.SessionFor(p.bob.GetEncryptionPublicKey(p.type)), a);
  EXPECT_EQ(a->GetLeaseSetUpdateStatus(), eLeaseSetUpToDate);
  EXPECT_TRUE(SameBody(p.alice.cloves.back(), reply1));
  // the repeated reply after Established: read again from the saved state
  ASSERT_TRUE(Deliver(p.alice, nsr2));
  EXPECT_TRUE(SameBody(p.alice.cloves.back(), reply2));
  EXPECT_TRUE(log.WaitFor("Garlic: Check for out of order NSR with index 1"));

  auto es1 = DataMessage(70, 4);
  ASSERT_TRUE(Deliver(p.bob, a->WrapSingleMessage(es1)));
  EXPECT_TRUE(SameBody(p.bob.cloves.back(), es1));
  EXPECT_EQ(b->GetState(), Session::eSessionStateEstablished);
  auto es2 = DataMessage(80, 5);
  ASSERT_TRUE(Deliver(p.alice, b->WrapSingleMessage(es2)));
  EXPECT_TRUE(SameBody(p.alice.cloves.back(), es2));
  EXPECT_EQ(p.alice.cloves.back().session, a);
}

// A one-time New Session has no sender: it is read, its clove delivered, and
// no session is registered to answer it.
TEST_P(RatchetHandshake, OneTimeNewSessionWithoutStaticKey) {
  Pair p(GetParam());
  auto o = std::make_shared<Session>(&p.alice, false);
  o->SetRemoteStaticKey(p.type, p.bob.GetEncryptionPublicKey(p.type));
  auto msg = DataMessage(30, 9);
  auto ns = o->WrapOneTimeMessage(msg);
  ASSERT_TRUE(ns);
  EXPECT_EQ(o->GetState(), Session::eSessionStateNewSessionSent);
  ASSERT_TRUE(Deliver(p.bob, ns));
  ASSERT_EQ(p.bob.cloves.size(), 1u);  // no lease set either
  EXPECT_TRUE(SameBody(p.bob.cloves[0], msg));
  EXPECT_TRUE(p.bob.GetECIESx25519Sessions().empty());
  auto from = p.bob.cloves[0].session;
  ASSERT_TRUE(from);
  uint8_t zero[32] = {};
  EXPECT_EQ(0, std::memcmp(from->GetRemoteStaticKey(), zero, 32));
}


// A destination whose highest type is hybrid reads a plain New Session as type 4.
TEST(RatchetSession, HybridResponderFallsBackToPlainNewSession) {
  RatchetClock clock;
  RatchetPeer alice({4}), bob({6, 4});
  auto a = alice.SessionTo(bob, 4);
  ASSERT_TRUE(Deliver(bob, a->WrapSingleMessage(DataMessage(20))));
  auto b = bob.SessionFor(alice.GetEncryptionPublicKey(4));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetRemoteStaticKeyType(), 4);
  ASSERT_TRUE(Deliver(alice, b->WrapSingleMessage(DataMessage(20))));
  EXPECT_EQ(a->GetState(), Session::eSessionStateEstablished);
}

TEST_P(RatchetHandshake, RoundTripsWithAcknowledgementsAndLeaseSetUpdate) {
  Pair p(GetParam());
  p.Handshake();
  int confirmedA = 0, confirmedB = 0;
  bool leaseSetSent = false;
  for (int i = 0; i < 200; i++) {
    p.clock.Advance(1000);
    if (i == 100) p.alice.SetLeaseSetUpdated(true);
    auto toBob = DataMessage(30 + i % 50, static_cast<uint8_t>(i));
    size_t before = p.bob.cloves.size();
    ASSERT_TRUE(Deliver(p.bob, p.a->WrapSingleMessage(toBob))) << i;
    if (i == 100) {
      // the lease set went out with an ack request under this message's ID
      EXPECT_EQ(p.a->GetLeaseSetUpdateStatus(), eLeaseSetSubmitted);
      EXPECT_EQ(p.a->GetLeaseSetUpdateMsgID(), p.a->GetAckRequestMsgID());
      ASSERT_EQ(p.bob.cloves.size(), before + 2);
      EXPECT_EQ(p.bob.cloves[before].type, i2p::eI2NPDatabaseStore);
      leaseSetSent = true;
    }
    ASSERT_TRUE(SameBody(p.bob.cloves.back(), toBob));
    bool aWaits = p.a->GetAckRequestMsgID() != 0;
    auto toAlice = DataMessage(20, static_cast<uint8_t>(i + 1));
    ASSERT_TRUE(Deliver(p.alice, p.b->WrapSingleMessage(toAlice))) << i;
    ASSERT_TRUE(SameBody(p.alice.cloves.back(), toAlice));
    if (aWaits) {  // bob's answer carried the ack
      EXPECT_EQ(p.a->GetAckRequestMsgID(), 0u) << i;
      confirmedA++;
    }
    if (p.b->GetAckRequestMsgID()) {  // and alice's next message acknowledges bob's request
      ASSERT_TRUE(Deliver(p.bob, p.a->WrapSingleMessage(DataMessage(10))));
      EXPECT_EQ(p.b->GetAckRequestMsgID(), 0u) << i;
      confirmedB++;
    }
    if (i == 100) {
      EXPECT_EQ(p.a->GetLeaseSetUpdateStatus(), eLeaseSetUpToDate);
    }
  }
  EXPECT_TRUE(leaseSetSent);
  // one unsolicited request every 33 s, each answered by the next message back
  EXPECT_GE(confirmedA, 5);
  EXPECT_GE(confirmedB, 5);
  EXPECT_EQ(p.a->GetAckRequestNumAttempts(), 0);
  EXPECT_FALSE(p.a->CleanupUnconfirmedTags());
}

// A lease set sent and not acknowledged within 4000 ms goes out again; the
// ack request it rides with asks the peer's destination for a response.
TEST(RatchetSession, UnconfirmedLeaseSetIsSentAgain) {
  Pair p(4);
  p.Handshake();
  p.alice.SetLeaseSetUpdated(true);
  ASSERT_TRUE(p.a->WrapSingleMessage(DataMessage(10)));  // lost
  EXPECT_EQ(p.a->GetLeaseSetUpdateStatus(), eLeaseSetSubmitted);
  uint32_t firstID = p.a->GetLeaseSetUpdateMsgID();
  p.clock.Advance(4000);
  size_t before = p.bob.cloves.size();
  ASSERT_TRUE(Deliver(p.bob, p.a->WrapSingleMessage(DataMessage(10))));
  EXPECT_EQ(p.bob.cloves.size(), before + 1);  // not yet: exactly 4000 ms
  p.clock.Advance(1);
  size_t requests = p.bob.responseTimerRequests.size();
  before = p.bob.cloves.size();
  ASSERT_TRUE(Deliver(p.bob, p.a->WrapSingleMessage(DataMessage(10))));
  ASSERT_EQ(p.bob.cloves.size(), before + 2);
  EXPECT_EQ(p.bob.cloves[before].type, i2p::eI2NPDatabaseStore);
  EXPECT_NE(p.a->GetLeaseSetUpdateMsgID(), firstID);
  EXPECT_GT(p.bob.responseTimerRequests.size(), requests);
  EXPECT_TRUE(p.b->IsResponseRequired());
  auto ack = p.b->WrapSingleMessage(nullptr);  // the ack alone
  ASSERT_TRUE(ack);
  p.alice.HandleGarlicMessage(ack);
  EXPECT_EQ(p.a->GetLeaseSetUpdateStatus(), eLeaseSetUpToDate);
  EXPECT_FALSE(p.b->IsResponseRequired());
}

TEST(RatchetSession, UnansweredAckRequestsGiveUpAfterFourAttempts) {
  Pair p(4);
  p.Handshake();
  p.clock.Advance(34000);
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(p.a->WrapSingleMessage(DataMessage(10)));  // never delivered
    p.clock.Advance(4001);
  }
  EXPECT_EQ(p.a->GetAckRequestNumAttempts(), 4);
  EXPECT_TRUE(p.a->CleanupUnconfirmedTags());
  EXPECT_FALSE(p.a->CleanupUnconfirmedTags());
  EXPECT_EQ(p.a->GetAckRequestMsgID(), 0u);
}

// More than 8192 messages on one tag set start the DH ratchet; each round
// replaces the send tag set once the peer's reverse key comes back.
TEST(RatchetSession, DHRatchetReplacesTagSetsEvery8192Messages) {
  Pair p(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM768);
  p.Handshake();  // index 0 of tag set 0 went out
  auto msg = DataMessage(8);
  auto send = [&](int n) {
    for (int i = 0; i < n; i++) {
      auto m = p.a->WrapSingleMessage(msg);
      ASSERT_TRUE(m);
      p.bob.cloves.clear();
      ASSERT_TRUE(Deliver(p.bob, m));
    }
  };
  send(8191);  // up to index 8191
  EXPECT_FALSE(p.a->IsSendingForwardKey());
  {
    testutil::LogCapture log(eLogDebug);
    send(1);  // index 8192 starts the ratchet, the next messages carry the key
    EXPECT_TRUE(p.a->IsSendingForwardKey());
    EXPECT_FALSE(p.b->IsSendingReverseKey());
    send(1);
    EXPECT_TRUE(p.b->IsSendingReverseKey());
    EXPECT_TRUE(log.WaitFor("Garlic: Next receive tagset 1 created"));

    // a reverse key naming another ID is not taken
    uint8_t payload[64];
    payload[0] = eECIESx25519BlkNextKey;
    htobe16buf(payload + 1, 35);
    payload[3] = ECIESX25519_NEXT_KEY_REVERSE_KEY_FLAG | ECIESX25519_NEXT_KEY_KEY_PRESENT_FLAG;
    htobe16buf(payload + 4, 7);
    std::memcpy(payload + 6, p.bob.GetEncryptionPublicKey(p.type), 32);
    auto tagset = std::make_shared<ReceiveRatchetTagSet>(p.a);
    p.a->HandlePayload(payload, 38, tagset, 0);
    EXPECT_TRUE(log.WaitFor("Garlic: Unexpected next key 7"));
    EXPECT_TRUE(p.a->IsSendingForwardKey());
    EXPECT_EQ(p.a->GetSendTagSet()->GetTagSetID(), 0);

    ASSERT_TRUE(Deliver(p.alice, p.b->WrapSingleMessage(DataMessage(8))));
    EXPECT_TRUE(log.WaitFor("Garlic: Next send tagset 1 created"));
  }
  EXPECT_FALSE(p.a->IsSendingForwardKey());
  EXPECT_EQ(p.a->GetSendTagSet()->GetTagSetID(), 1);
  send(1);  // on the new tag set: bob stops repeating its reverse key
  EXPECT_FALSE(p.b->IsSendingReverseKey());

  for (int id = 2; id <= 3; id++) {
    send(8191);
    EXPECT_FALSE(p.a->IsSendingForwardKey()) << id;
    testutil::LogCapture log(eLogDebug);
    send(2);
    ASSERT_TRUE(p.a->IsSendingForwardKey()) << id;
    EXPECT_TRUE(log.WaitFor("Garlic: Next receive tagset " + std::to_string(id) + " created"));
    ASSERT_TRUE(Deliver(p.alice, p.b->WrapSingleMessage(DataMessage(8))));
    EXPECT_TRUE(log.WaitFor("Garlic: Next send tagset " + std::to_string(id) + " created"));
    EXPECT_EQ(p.a->GetSendTagSet()->GetTagSetID(), id);
    send(1);
    EXPECT_FALSE(p.b->IsSendingReverseKey());
  }
}

// A tag set holds indexes 0 to 65533; the session whose send tag set runs
// out is removed and sends nothing more.
TEST(RatchetSession, ExhaustedSendTagSetEndsTheSession) {
  testutil::LogCapture log(eLogError);
  Pair p(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM512);
  p.Handshake();
  // bob never answers the forward key, so alice stays on tag set 0
  auto msg = DataMessage(8);
  for (int i = 1; i < 65534; i++) ASSERT_TRUE(p.a->WrapSingleMessage(msg)) << i;
  EXPECT_EQ(p.alice.SessionFor(p.bob.GetEncryptionPublicKey(p.type)), p.a);
  EXPECT_EQ(p.a->GetSendTagSet()->GetNextIndex(), 65534);
  EXPECT_FALSE(p.a->WrapSingleMessage(msg));
  EXPECT_TRUE(log.WaitFor("Garlic: Tagset 0 is empty"));
  EXPECT_TRUE(log.WaitFor("Garlic: Can't create new ECIES-X25519-AEAD-Ratchet tag for send tagset"));
  EXPECT_FALSE(p.alice.SessionFor(p.bob.GetEncryptionPublicKey(p.type)));
  EXPECT_TRUE(p.a->IsTerminated());
  EXPECT_FALSE(p.a->WrapSingleMessage(msg));
}

TEST(RatchetSession, RoutingSessionLookupAndRestart) {
  RatchetClock clock;
  RatchetPeer alice({4}), bob({4});
  auto remote = bob.Remote(4);
  EXPECT_FALSE(alice.GetRoutingSession(remote, true, false));  // none stored, none asked for
  auto s = std::dynamic_pointer_cast<Session>(alice.GetRoutingSession(remote, true, true));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetDestination(), bob.GetIdentHash());
  EXPECT_EQ(s->GetLeaseSetUpdateStatus(), eLeaseSetUpdated);
  // not stored until a reply is read
  EXPECT_NE(alice.GetRoutingSession(remote, true, true), s);
  ASSERT_TRUE(Deliver(bob, s->WrapSingleMessage(DataMessage(10))));
  auto b = bob.SessionFor(alice.GetEncryptionPublicKey(4));
  ASSERT_TRUE(Deliver(alice, b->WrapSingleMessage(DataMessage(10))));
  EXPECT_EQ(alice.GetRoutingSession(remote, true, false), s);
  // idle for more than 90 s and older than 120 s: a fresh session
  clock.Advance(121000);
  auto fresh = alice.GetRoutingSession(remote, true, false);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, s);
}

TEST(RatchetSession, Expiry) {
  Pair p(4);
  p.Handshake();
  // bob never learned alice's destination hash: gone 3 s after her last message
  p.clock.Advance(3000);
  p.bob.CleanupExpiredTags();
  EXPECT_TRUE(p.bob.SessionFor(p.alice.GetEncryptionPublicKey(4)));
  p.clock.Advance(1000);
  p.bob.CleanupExpiredTags();
  EXPECT_FALSE(p.bob.SessionFor(p.alice.GetEncryptionPublicKey(4)));
  EXPECT_TRUE(p.b->IsTerminated());
  // its receive tags go with it
  EXPECT_EQ(p.bob.GetNumIncomingECIESx25519Tags(), 0u);
  EXPECT_FALSE(Deliver(p.bob, p.a->WrapSingleMessage(DataMessage(10))));

  // alice holds bob's hash: she keeps the session while she sends on it,
  // though nothing comes back
  EXPECT_TRUE(p.alice.SessionFor(p.bob.GetEncryptionPublicKey(4)));
  p.clock.Advance(586000);
  ASSERT_TRUE(p.a->WrapSingleMessage(DataMessage(10)));
  p.clock.Advance(13000);  // 603 s after her last received message
  p.alice.CleanupExpiredTags();
  EXPECT_TRUE(p.alice.SessionFor(p.bob.GetEncryptionPublicKey(4)));
  p.clock.Advance(467000);  // 480 s after her last payload
  p.alice.CleanupExpiredTags();
  EXPECT_TRUE(p.alice.SessionFor(p.bob.GetEncryptionPublicKey(4)));
  p.clock.Advance(1000);
  p.alice.CleanupExpiredTags();
  EXPECT_FALSE(p.alice.SessionFor(p.bob.GetEncryptionPublicKey(4)));
}

// A responder whose reply got no answer gives up 15 s after sending it.
TEST(RatchetSession, UnansweredReplyExpires) {
  RatchetClock clock;
  RatchetPeer alice({4}), bob({4});
  auto a = alice.SessionTo(bob, 4);
  ASSERT_TRUE(Deliver(bob, a->WrapSingleMessage(DataMessage(10))));
  auto b = bob.SessionFor(alice.GetEncryptionPublicKey(4));
  b->SetDestination(alice.GetIdentHash());
  ASSERT_TRUE(b->WrapSingleMessage(DataMessage(10)));
  clock.Advance(15000);
  EXPECT_FALSE(b->CheckExpired(clock.Now() / 1000));
  clock.Advance(1000);
  EXPECT_TRUE(b->CheckExpired(clock.Now() / 1000));
}

// A second New Session from a static key whose session is younger than 120 s
// is read but does not replace it.
TEST(RatchetSession, YoungSessionIsNotReplaced) {
  testutil::LogCapture log(eLogInfo);
  Pair p(4);
  p.Handshake();
  p.clock.Advance(1000);
  auto again = p.alice.SessionTo(p.bob, 4);
  auto msg = DataMessage(33, 8);
  ASSERT_TRUE(Deliver(p.bob, again->WrapSingleMessage(msg)));
  EXPECT_TRUE(SameBody(p.bob.cloves.back(), msg));
  EXPECT_EQ(p.bob.SessionFor(p.alice.GetEncryptionPublicKey(4)), p.b);
  EXPECT_TRUE(log.WaitFor(" already exists"));
  // once it may be restarted, the new one takes its place
  p.clock.Advance(120000);
  auto third = p.alice.SessionTo(p.bob, 4);
  ASSERT_TRUE(Deliver(p.bob, third->WrapSingleMessage(msg)));
  EXPECT_NE(p.bob.SessionFor(p.alice.GetEncryptionPublicKey(4)), p.b);
  EXPECT_TRUE(p.b->IsTerminated());
}

// Incoming New Sessions closer than 200 ms are dropped; a failed one does
// not count.
TEST(RatchetSession, NewSessionsRateLimited) {
  testutil::LogCapture log;
  RatchetClock clock;
  RatchetPeer alice({4}), bob({4}), carol({4});
  ASSERT_TRUE(Deliver(bob, alice.SessionTo(bob, 4)->WrapSingleMessage(DataMessage(10))));
  clock.Advance(200);
  EXPECT_FALSE(Deliver(bob, carol.SessionTo(bob, 4)->WrapSingleMessage(DataMessage(10))));
  EXPECT_TRUE(log.WaitFor("Garlic: Incoming sessions come too often"));
  clock.Advance(1);
  auto garbage = ratchettest::GarlicFromBody(std::vector<uint8_t>(200, 0x11));
  EXPECT_FALSE(Deliver(bob, garbage));
  EXPECT_TRUE(Deliver(bob, carol.SessionTo(bob, 4)->WrapSingleMessage(DataMessage(10))));
}

// A Termination block removes the session; its receive tags stop working.
TEST(RatchetSession, TerminationBlock) {
  Pair p(4);
  p.Handshake();
  uint8_t payload[3] = {eECIESx25519BlkTermination, 0, 0};
  auto tagset = std::make_shared<ReceiveRatchetTagSet>(p.b);
  p.b->HandlePayload(payload, sizeof(payload), tagset, 0);
  EXPECT_TRUE(p.b->IsTerminated());
  EXPECT_FALSE(p.bob.SessionFor(p.alice.GetEncryptionPublicKey(4)));
  EXPECT_NE(tagset->GetExpirationTimestamp(), 0u);
  p.bob.CleanupExpiredTags();
  EXPECT_EQ(p.bob.GetNumIncomingECIESx25519Tags(), 0u);
}

INSTANTIATE_TEST_SUITE_P(CryptoTypes, RatchetHandshake, ::testing::Values(4, 5, 6, 7));
