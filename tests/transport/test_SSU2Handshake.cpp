// The SSU2 handshake between our own Alice and Bob: in memory, where every
// datagram can be held back, repeated or forged, and through two real
// servers over loopback UDP: one reaching the other, and both reaching each
// other at the same moment.

#include <gtest/gtest.h>

#include <cstring>
#include <list>

#include "support/SSU2LoopbackServer.h"
#include "support/SSU2MemoryPair.h"
#include "base/ByteOrder.h"
#include "common/LogCapture.h"
#include "crypto/HKDF.h"
#include "data/NetworkSettings.h"
#include "i2np/I2NPProtocol.h"

namespace {

using namespace std::chrono_literals;
using namespace i2p::transport;
using ssu2pair::Bytes;
using ssu2pair::MemoryPair;
using ssu2pair::PairOptions;

struct SSU2VersionCase {
  const char* name;
  int alice, bob, expected;
};

class SSU2HandshakeVersions : public ::testing::TestWithParam<SSU2VersionCase> {};

// The header of a datagram sent by Alice after the handshake, unmasked.
SSU2Header AliceDataHeader(const MemoryPair& pair, const Bytes& d) {
  SSU2Header h;
  std::memcpy(h.buf, d.data(), SSU2_HEADER_SIZE);
  MaskHeader(h, pair.bob.introKey, pair.session->SendKey().data() + 32, d.data() + d.size());
  return h;
}

}  // namespace

TEST_P(SSU2HandshakeVersions, BothSidesEstablishWithTheSameKeys) {
  const auto& c = GetParam();
  testutil::LogCapture logs;
  PairOptions o;
  o.aliceVersion = c.alice;
  o.bobVersion = c.bob;
  MemoryPair pair(o);
  pair.Connect();
  pair.Run();
  ASSERT_TRUE(pair.session->IsEstablished()) << static_cast<int>(pair.session->GetState());
  auto bob = pair.Bob();
  ASSERT_TRUE(bob && bob->IsEstablished());
  EXPECT_EQ(pair.session->GetVersion(), c.expected);
  EXPECT_EQ(bob->GetVersion(), c.expected);
  EXPECT_EQ(pair.session->SendKey(), bob->ReceiveKey());
  EXPECT_EQ(pair.session->ReceiveKey(), bob->SendKey());
  EXPECT_NE(pair.session->SendKey(), pair.session->ReceiveKey());
  EXPECT_EQ(pair.alice.connected, 1);
  EXPECT_EQ(pair.bob.connected, 1);
  ASSERT_TRUE(bob->GetRemoteIdentity());
  EXPECT_EQ(bob->GetRemoteIdentity()->GetIdentHash(), pair.alice.GetIdentHash());
  EXPECT_TRUE(pair.bob.FindSession(pair.alice.GetIdentHash()));
  // the first connection asked for its token, and got the next one
  EXPECT_TRUE(logs.Contains("SSU2: New token"));
  EXPECT_EQ(pair.alice.outgoingTokens.at(pair.bobEp).second, pair.bob.incomingTokens.at(pair.aliceEp).second - 2);
  EXPECT_EQ(pair.alice.outgoingTokens.at(pair.bobEp).first, pair.bob.incomingTokens.at(pair.aliceEp).first);
}

INSTANTIATE_TEST_SUITE_P(Versions, SSU2HandshakeVersions,
                         ::testing::Values(SSU2VersionCase{"Both2", 2, 2, 2}, SSU2VersionCase{"Both3", 3, 3, 3},
                                           SSU2VersionCase{"Both4", 4, 4, 4}, SSU2VersionCase{"Bob3", 4, 3, 3},
                                           SSU2VersionCase{"OnlyAlice4", 3, 4, 4}, SSU2VersionCase{"Alice2", 2, 4, 2},
                                           SSU2VersionCase{"Bob2", 4, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SSU2Handshake, AliceIsEstablishedByBobsFirstAckAndSendsFromNumberOne) {
  MemoryPair pair;
  pair.Connect();
  pair.Exchange(2);  // TokenRequest and Retry, SessionRequest and SessionCreated
  EXPECT_EQ(pair.session->GetState(), eSSU2SessionStateSessionConfirmedSent);
  EXPECT_EQ(pair.session->GetSendPacketNum(), 1u);
  auto confirmed = pair.TakeFromAlice();
  ASSERT_EQ(confirmed.size(), 1u);
  pair.DeliverToBob(confirmed[0]);
  ASSERT_TRUE(pair.Bob()->IsEstablished());
  EXPECT_EQ(pair.session->GetState(), eSSU2SessionStateSessionConfirmedSent);
  auto ack = pair.TakeFromBob();
  ASSERT_EQ(ack.size(), 1u);
  pair.DeliverToAlice(ack[0]);
  EXPECT_TRUE(pair.session->IsEstablished());
  pair.session->SendQuickAck();
  auto data = pair.TakeFromAlice();
  ASSERT_EQ(data.size(), 1u);
  auto h = AliceDataHeader(pair, data[0]);
  EXPECT_EQ(h.GetType(), eSSU2Data);
  EXPECT_EQ(h.GetPacketNum(), 1u);
}

TEST(SSU2Handshake, PacketNumberZeroIsHandledEveryTime) {
  testutil::LogCapture logs;
  MemoryPair pair;
  pair.Connect();
  pair.Exchange(2);  // TokenRequest and Retry, SessionRequest and SessionCreated
  for (auto& d : pair.TakeFromAlice()) pair.DeliverToBob(std::move(d));
  auto ack = pair.TakeFromBob();  // Bob's first data packet: number 0
  ASSERT_EQ(ack.size(), 1u);
  logs.Clear();
  pair.DeliverToAlice(ack[0]);
  pair.DeliverToAlice(ack[0]);
  EXPECT_TRUE(pair.session->IsEstablished());
  size_t acks = 0;
  for (const auto& line : logs.Lines()) acks += line.find("SSU2: Ack") != std::string::npos;
  EXPECT_EQ(acks, 2u);
  // a repeated number above 0 is dropped
  pair.Bob()->SendQuickAck();
  auto second = pair.TakeFromBob();
  ASSERT_EQ(second.size(), 1u);
  logs.Clear();
  pair.DeliverToAlice(second[0]);
  pair.DeliverToAlice(second[0]);
  acks = 0;
  for (const auto& line : logs.Lines()) acks += line.find("SSU2: Ack") != std::string::npos;
  EXPECT_EQ(acks, 1u);
}

TEST(SSU2Handshake, ARecordTooBigForOneDatagramGoesInTwoInEitherOrder) {
  for (bool reversed : {false, true}) {
    PairOptions o;
    o.aliceExtraProperties = 25;
    MemoryPair pair(o);
    ASSERT_GT(pair.alice.record.size(), 2000u);
    pair.Connect();
    pair.Exchange(2);
    EXPECT_TRUE(pair.session->HasSecondFragment());
    auto fragments = pair.TakeFromAlice();
    ASSERT_EQ(fragments.size(), 2u);
    if (reversed) std::swap(fragments[0], fragments[1]);
    pair.DeliverToBob(fragments[0]);
    pair.DeliverToBob(fragments[0]);  // a repeat of the piece kept is ignored
    EXPECT_EQ(pair.Bob()->GetState(), eSSU2SessionStateSessionCreatedSent);
    pair.DeliverToBob(fragments[1]);
    EXPECT_TRUE(pair.Bob()->IsEstablished()) << "reversed " << reversed;
    pair.Run();
    EXPECT_TRUE(pair.session->IsEstablished());
  }
}

TEST(SSU2Handshake, AFragmentUnder32BytesEndsTheHandshake) {
  testutil::LogCapture logs;
  MemoryPair pair;
  pair.Connect();
  pair.Exchange(2);  // TokenRequest and Retry, SessionRequest and SessionCreated
  auto bob = pair.Bob();
  ASSERT_EQ(bob->GetState(), eSSU2SessionStateSessionCreatedSent);
  // a second fragment of 31 bytes, masked as Alice would
  uint8_t kh2[32];
  i2p::crypto::HKDF(bob->ChainingKey(), nullptr, 0, "SessionConfirmed", kh2, 32);
  Bytes d(31, 0x77);
  SSU2Header h;
  h.SetConnID(bob->GetConnID());
  h.SetPacketNum(0);
  h.SetType(eSSU2SessionConfirmed);
  h.buf[13] = 0x12;
  MaskHeader(h, pair.bob.introKey, kh2, d.data() + d.size());
  std::memcpy(d.data(), h.buf, SSU2_HEADER_SIZE);
  EXPECT_FALSE(bob->ProcessSessionConfirmed(d.data(), d.size()));
  EXPECT_TRUE(logs.Contains("SSU2: SessionConfirmed fragment too short 31"));
}

// A record that does not verify ends the handshake before the database
// sees it: one whose signature fails, for a router Bob does not know and for
// one whose good record he holds; and one of another network, even where the
// database would hand it back unstored with the address and static key that
// match Alice's.
TEST(SSU2Handshake, ARecordThatDoesNotVerifyEndsTheHandshake) {
  struct {
    const char* what;
    bool known, otherNetwork;
  } cases[] = {
      {"signature, an unknown router", false, false},
      {"signature, a good record held", true, false},
      {"network 78, handed back unstored", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::LogCapture logs;
    MemoryPair pair;
    const auto alice = pair.alice.GetIdentHash();
    if (c.known) ASSERT_TRUE(pair.bob.AddRouterInfo(pair.alice.record.data(), pair.alice.record.size()));
    if (c.otherNetwork) {
      ssu2session::SSU2RecordOptions a;
      a.staticKey = pair.alice.staticKeys.GetPublicKey();
      a.introKey = pair.alice.introKey;
      a.netId = "78";
      pair.alice.record = ssu2session::MakeSSU2Record(pair.alice.keys, a);
      pair.bob.returnsUnstored = true;
    } else {
      pair.alice.record.back() ^= 0x01;  // the last byte of the signature
    }
    pair.Connect();
    pair.Run();
    EXPECT_TRUE(logs.Contains("SSU2: RouterInfo verification failed in SessionConfirmed from "));
    EXPECT_EQ(pair.bob.connected, 0);
    EXPECT_FALSE(pair.bob.FindSession(alice));
    EXPECT_FALSE(pair.Bob() && pair.Bob()->IsEstablished());
    EXPECT_EQ(pair.bob.FindRouter(alice) != nullptr, c.known);
    EXPECT_TRUE(pair.bob.bans.empty());
  }
}

TEST(SSU2Handshake, ARepeatedRetryDoesNotStartAgain) {
  MemoryPair pair;
  pair.Connect(0x1111);  // a token Bob never issued
  auto request = pair.TakeFromAlice();
  ASSERT_EQ(request.size(), 1u);
  pair.DeliverToBob(request[0]);
  auto retry = pair.TakeFromBob();
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_TRUE(pair.bob.sessions.empty());  // a refused request leaves no session
  pair.DeliverToAlice(retry[0]);
  auto second = pair.TakeFromAlice();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(pair.session->GetState(), eSSU2SessionStateSessionRequestSent);
  // the first SessionRequest again (resent): Bob answers it with the same token
  pair.DeliverToBob(request[0]);
  auto again = pair.TakeFromBob();
  ASSERT_EQ(again.size(), 1u);
  pair.DeliverToAlice(again[0]);
  EXPECT_TRUE(pair.TakeFromAlice().empty());
  EXPECT_EQ(pair.session->GetState(), eSSU2SessionStateSessionRequestSent);
  // the SessionRequest that counts still completes the handshake
  pair.DeliverToBob(second[0]);
  pair.Run();
  EXPECT_TRUE(pair.session->IsEstablished());
}

TEST(SSU2Handshake, ARetryForAnotherConnectionIsIgnored) {
  MemoryPair pair;
  pair.Connect();
  auto tokenRequest = pair.TakeFromAlice();
  ASSERT_EQ(tokenRequest.size(), 1u);
  pair.DeliverToBob(tokenRequest[0]);
  auto retry = pair.TakeFromBob();
  ASSERT_EQ(retry.size(), 1u);
  // the same Retry, as if it named another of Alice's attempts
  const auto source = pair.session->GetSourceConnID();
  pair.session->SetSourceConnID(source + 1);
  pair.DeliverToAlice(retry[0]);
  EXPECT_TRUE(pair.TakeFromAlice().empty());
  EXPECT_EQ(pair.session->GetState(), eSSU2SessionStateUnknown);
  EXPECT_TRUE(pair.alice.outgoingTokens.empty());
  pair.session->SetSourceConnID(source);
  pair.DeliverToAlice(retry[0]);
  EXPECT_EQ(pair.session->GetState(), eSSU2SessionStateSessionRequestSent);
}

TEST(SSU2Handshake, AVersion4RequestToATooSmallPayloadGetsReason20AndNoToken) {
  testutil::LogCapture logs;
  PairOptions o;
  o.aliceVersion = o.bobVersion = 4;
  o.bobMtu = 1317;  // payload 1257
  o.bobPublishesMtu = false;  // Alice knows an older record of Bob
  MemoryPair pair(o);
  ASSERT_GE(pair.session->GetMaxPayloadSize(), 1258u);
  pair.Connect(0x2222);
  auto request = pair.TakeFromAlice();
  ASSERT_EQ(request.size(), 1u);
  pair.DeliverToBob(request[0]);
  auto retry = pair.TakeFromBob();
  ASSERT_EQ(retry.size(), 1u);
  pair.DeliverToAlice(retry[0]);
  EXPECT_TRUE(logs.Contains("SSU2: Termination reason=20"));
  EXPECT_TRUE(logs.Contains("SSU2: Retry token is zero"));
  EXPECT_TRUE(pair.TakeFromAlice().empty());
}

// ---------------------------------------------------------------- two real servers

TEST(SSU2HandshakeLoopback, TwoServersEstablishOverUdp) {
  i2p::data::SetCheckReserved(false);
  testutil::LogCapture logs;
  ssu2loop::RouterSetup setup;
  setup.version = 4;
  ssu2loop::LoopbackServer alice(setup), bob(setup);
  alice.Listen();
  bob.Listen();
  auto session = alice.ConnectTo(bob.Record());
  ASSERT_TRUE(session);
  ASSERT_TRUE(ssu2loop::RunUntil({&alice, &bob}, [&] { return session->IsEstablished() && !bob.connected.empty(); },
                                 20s));
  auto peer = bob.Connected(0);
  EXPECT_EQ(session->GetVersion(), 4);
  EXPECT_EQ(session->SendKey(), peer->ReceiveKey());
  EXPECT_EQ(session->ReceiveKey(), peer->SendKey());
  EXPECT_TRUE(logs.Contains("SSU2: Session with 127.0.0.1:"));
  EXPECT_TRUE(logs.Contains(") established"));
  // the server's tables: Alice is filed by router and no longer pending
  EXPECT_TRUE(alice.FindSession(bob.GetIdentHash()));
  EXPECT_TRUE(bob.FindSession(alice.GetIdentHash()));
  EXPECT_FALSE(alice.FindPendingOutgoingSession(session->GetRemoteEndpoint()));
  i2p::data::SetCheckReserved(true);
}

namespace {

// Whether one of the sessions that server reported up received the message.
bool Received(const ssu2loop::LoopbackServer& server, uint32_t msgID) {
  for (size_t i = 0; i < server.connected.size(); i++)
    if (server.Connected(i)->m_ReceivedI2NPMsgIDs.count(msgID)) return true;
  return false;
}

uint32_t SendTo(ssu2loop::LoopbackServer& from, const i2p::data::IdentHash& to) {
  auto session = from.FindSession(to);
  if (!session || !session->IsEstablished()) return 0;
  const uint8_t payload[16] = {7};
  auto msg = i2p::CreateI2NPMessage(i2p::eI2NPTunnelGateway, payload, sizeof(payload));
  std::list<std::shared_ptr<i2p::I2NPMessage> > msgs = {msg};
  session->SendI2NPMessages(msgs);
  return msg->GetMsgID();
}

}  // namespace

// Both routers reach each other at the same moment: each one's pending
// session gets the other's TokenRequest, which is not the Retry it waits for.
// Taken as a new incoming datagram it opens a session, so both handshakes
// complete; neither side ends the one it does not use, and each side's
// messages arrive over the session it took.
TEST(SSU2HandshakeLoopback, TwoServersReachingEachOtherAtOnceHaveSessionsBothWays) {
  i2p::data::SetCheckReserved(false);
  testutil::LogCapture logs;
  ssu2loop::LoopbackServer alice, bob;
  alice.Listen();
  bob.Listen();
  // both TokenRequests leave before either server reads a datagram
  auto toBob = alice.ConnectTo(bob.Record());
  auto toAlice = bob.ConnectTo(alice.Record());
  ASSERT_TRUE(toBob && toAlice);
  // within the 5-s connect timer, so that an attempt that fails is not retried
  ASSERT_TRUE(ssu2loop::RunUntil(
      {&alice, &bob},
      [&] { return toBob->IsEstablished() && toAlice->IsEstablished() && alice.connected.size() == 2 &&
                   bob.connected.size() == 2; },
      4s))
      << "alice: " << static_cast<int>(toBob->GetState()) << ", " << alice.connected.size()
      << " up; bob: " << static_cast<int>(toAlice->GetState()) << ", " << bob.connected.size() << " up";
  EXPECT_FALSE(logs.Contains(" instead 9"));  // what Retry reading says of anything else
  for (auto* server : {&alice, &bob}) {
    EXPECT_EQ(server->disconnected, 0);
    EXPECT_TRUE(server->unreachable.empty());
    EXPECT_TRUE(server->bans.empty());
    // one session each way
    ASSERT_EQ(server->connected.size(), 2u);
    EXPECT_NE(server->connected[0]->IsOutgoing(), server->connected[1]->IsOutgoing());
  }
  const auto toBobMsg = SendTo(alice, bob.GetIdentHash()), toAliceMsg = SendTo(bob, alice.GetIdentHash());
  ASSERT_TRUE(toBobMsg && toAliceMsg);
  EXPECT_TRUE(ssu2loop::RunUntil({&alice, &bob},
                                 [&] { return Received(bob, toBobMsg) && Received(alice, toAliceMsg); }, 5s));
  i2p::data::SetCheckReserved(true);
}
