// Walking a decrypted SSU2 payload: framing errors, the blocks handled by
// the walker itself (I2NP, Termination, relay tags, NewToken, path
// response, Padding) and the padding writer.

#include <gtest/gtest.h>

#include <cstring>

#include "SSU2TestHelpers.h"
#include "ScriptedPeer.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"
#include "support/SSU2SessionTestHelpers.h"

namespace {

using namespace i2p::transport;
using i2p::data::RouterInfo;
using ssu2session::MakeLocalAddress;
using ssu2session::TestHost;
using ssu2test::Bytes;
using ssu2test::Endpoint;
using ssu2test::TestSession;

// Builds SSU2 blocks by hand, each a type byte, a two-byte big-endian body length and the body,
// and feeds them to a session that lives in memory. Walk passes the joined blocks to
// HandlePayload, and the tests then read the session's state, the tables of the test host and the
// captured log. A relay tag block often follows the block under test as a probe: if its tag
// arrives, the walk got past what stood before it. The last tests go the other way and check
// blocks the session writes itself.
Bytes Block(uint8_t type, const Bytes& body) {
  Bytes b = {type, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

using proxytest::operator+;

Bytes RelayTag(uint32_t tag) {
  Bytes body(4);
  htobe32buf(body.data(), tag);
  return Block(eSSU2BlkRelayTag, body);
}

// The reason follows eight bytes left at zero, so it lands at offset 11 of the whole block: 3 of
// header and 8 of body.
Bytes Termination(uint8_t reason) {
  Bytes body(9, 0);
  body[8] = reason;
  return Block(eSSU2BlkTermination, body);
}

// A DeliveryStatus message in short form: type, ID, expiration seconds, body.
Bytes ShortMessage(uint32_t msgID, size_t bodyLen = 12) {
  // The short header takes 9 bytes, 1 + 4 + 4, so the default message is 21 bytes long.
  Bytes m(9 + bodyLen, 0x11);
  m[0] = i2p::eI2NPDeliveryStatus;
  htobe32buf(m.data() + 1, msgID);
  // A minute ahead of the clock, so the message has not expired when it is walked.
  htobe32buf(m.data() + 5, static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + 60));
  return m;
}

// A session of an incoming connection from 10.1.2.3.
struct Fixture {
  Fixture() : session(std::make_shared<TestSession>(host)) {
    session->SetRemoteEndpoint({boost::asio::ip::make_address("10.1.2.3"), 4567});
  }
  void Walk(const Bytes& payload) { session->HandlePayload(payload.data(), payload.size()); }
  // Declared before the session, which is built on a reference to it; members are destroyed in
  // reverse order, so the fixture lets go of its session first.
  TestHost host;
  std::shared_ptr<TestSession> session;
};

TEST(SSU2Blocks, StrayBytesAtTheEndStopTheWalkAfterTheCompleteBlocks) {
  // A block header needs 3 bytes, so neither 1 nor 2 left over can form one.
  for (size_t stray : {1, 2}) {
    SCOPED_TRACE(stray);
    testutil::LogCapture log;
    Fixture f;
    f.Walk(RelayTag(0x01020304) + Bytes(stray, 0x10));
    EXPECT_EQ(f.session->GetRelayTag(), 0x01020304u);
    EXPECT_TRUE(log.WaitFor("SSU2: Unexpected block length "));
  }
}

TEST(SSU2Blocks, ABlockRunningPastTheEndIsNotHandled) {
  testutil::LogCapture log;
  Fixture f;
  Bytes tag = RelayTag(7);
  // The header still announces 4 bytes but only 3 follow; the log line names the announced length.
  tag.pop_back();
  f.Walk(tag);
  EXPECT_EQ(f.session->GetRelayTag(), 0u);
  EXPECT_TRUE(log.WaitFor("SSU2: Unexpected block length 4"));
}

TEST(SSU2Blocks, PaddingInTheMiddleHidesNothing) {
  Fixture f;
  // The first padding is skipped by its length, 3 + 5 bytes, and the last is a bare header that
  // ends exactly with the payload.
  f.Walk(Block(eSSU2BlkPadding, Bytes(5, 0)) + RelayTag(99) + Block(eSSU2BlkPadding, {}));
  EXPECT_EQ(f.session->GetRelayTag(), 99u);
}

TEST(SSU2Blocks, ReservedTypesPassSilentlyUnknownOnesAreWarned) {
  testutil::LogCapture log(eLogWarning);
  Fixture f;
  // Bodies of 1, 0 and 2 bytes: tag 5 is found only if each block is skipped by its own length.
  f.Walk(Block(11, {1}) + Block(14, {}) + Block(20, {2, 3}) + RelayTag(5));
  EXPECT_EQ(f.session->GetRelayTag(), 5u);
  EXPECT_FALSE(log.Contains("SSU2: Unknown block type"));
  f.Walk(Block(99, {4}) + RelayTag(6));
  EXPECT_TRUE(log.WaitFor("SSU2: Unknown block type 99"));
  EXPECT_EQ(f.session->GetRelayTag(), 6u);
}

TEST(SSU2Blocks, TerminationIsAnsweredThenConfirmed) {
  Fixture f;
  f.session->Established();
  f.Walk(Termination(eSSU2TerminationReasonIdleTimeout));
  EXPECT_EQ(f.session->LastTerminationReason(), eSSU2TerminationReasonTerminationReceived);
  EXPECT_EQ(f.session->GetState(), eSSU2SessionStateClosing);
  // The session has answered but is not done yet; it waits for the peer to confirm.
  EXPECT_EQ(f.session->doneCalls, 0);
  // the peer's confirmation
  f.Walk(Termination(eSSU2TerminationReasonTerminationReceived));
  EXPECT_EQ(f.session->GetState(), eSSU2SessionStateClosingConfirmed);
  EXPECT_EQ(f.session->doneCalls, 1);
  // Still the one answer from the first walk. A confirmation that was answered in turn could keep
  // two peers replying to each other.
  EXPECT_EQ(f.session->dataSent.size(), 1u);
  // The last step to Terminated is taken by work that the host runs here, not by the walk.
  f.host.Poll();
  EXPECT_EQ(f.session->GetState(), eSSU2SessionStateTerminated);
}

TEST(SSU2Blocks, TerminationBeforeEstablishedEndsTheSession) {
  Fixture f;
  f.session->SetState(eSSU2SessionStateTokenReceived);
  f.Walk(Termination(eSSU2TerminationReasonClockSkew));
  EXPECT_TRUE(f.session->dataSent.empty());
  EXPECT_EQ(f.session->doneCalls, 1);
  // too short a Termination is not one
  Fixture g;
  g.session->Established();
  // One byte short of the 9 that reach the reason, so the session stays established.
  g.Walk(Block(eSSU2BlkTermination, Bytes(8, 0)));
  EXPECT_EQ(g.session->GetState(), eSSU2SessionStateEstablished);
}

// Each case after "Given" flips one of the three conditions, so a refusal can be put down to that
// condition alone.
struct RelayTagCase {
  const char* name;
  bool tagSet, acceptsTunnels, introducer;
  bool expectNewTag;
};

class SSU2RelayTagRequest : public ::testing::TestWithParam<RelayTagCase> {};

TEST_P(SSU2RelayTagRequest, GivesATagOnlyToAnIntroducerThatAcceptsTransit) {
  const auto& c = GetParam();
  Fixture f;
  f.host.acceptsTunnels = c.acceptsTunnels;
  f.host.localV4 = MakeLocalAddress("10.9.9.9", 12000, 1500, c.introducer ? RouterInfo::eSSUIntroducer : 0);
  // A tag set earlier by the peer must survive the request: 1234 stays and nothing enters the
  // host's relay table.
  if (c.tagSet) f.Walk(RelayTag(1234));
  f.Walk(Block(eSSU2BlkRelayTagRequest, {}));
  if (c.expectNewTag) {
    EXPECT_NE(f.session->GetRelayTag(), 0u);
    // Has to be an ASSERT ahead of the lookup, because operator[] would add an empty entry for a
    // missing tag.
    ASSERT_EQ(f.host.relays.count(f.session->GetRelayTag()), 1u);
    EXPECT_EQ(f.host.relays[f.session->GetRelayTag()].lock(), f.session);
    // and it goes with the session
    f.session->Terminate();
    EXPECT_TRUE(f.host.relays.empty());
  } else {
    EXPECT_EQ(f.session->GetRelayTag(), c.tagSet ? 1234u : 0u);
    EXPECT_TRUE(f.host.relays.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SSU2RelayTagRequest,
                         ::testing::Values(RelayTagCase{"Given", false, true, true, true},
                                           RelayTagCase{"TagAlreadySet", true, true, true, false},
                                           RelayTagCase{"TransitRefused", false, false, true, false},
                                           RelayTagCase{"NotAnIntroducer", false, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Counts the DeliveryStatus messages that reach the router.
class Deliveries {
 public:
  Deliveries() {
    i2p::I2NPRouterEntries e;
    e.ProcessDeliveryStatusMessage = [this](std::shared_ptr<i2p::I2NPMessage> m) { ids.push_back(m->GetMsgID()); };
    i2p::SetI2NPRouterEntries(e);
  }
  // The installed callback holds this object's pointer, so it is replaced before the object goes.
  // The tests declare Deliveries before the Fixture, so it outlives the session.
  ~Deliveries() { i2p::SetI2NPRouterEntries({}); }
  std::vector<uint32_t> ids;
};

TEST(SSU2Blocks, AnI2NPMessageIsHandledOncePerMessageID) {
  Deliveries delivered;
  Fixture f;
  f.Walk(Block(eSSU2BlkI2NPMessage, ShortMessage(501)) + Block(eSSU2BlkI2NPMessage, ShortMessage(502)));
  // The repeat comes in a payload of its own, so the IDs seen must be remembered between walks. A
  // duplicate is dropped without marking the block invalid.
  f.Walk(Block(eSSU2BlkI2NPMessage, ShortMessage(501)));
  EXPECT_EQ(delivered.ids, (std::vector<uint32_t>{501, 502}));
  EXPECT_FALSE(f.session->HasInvalidBlock());
}

TEST(SSU2Blocks, AnI2NPBlockShorterThanItsHeaderIsInvalid) {
  Deliveries delivered;
  Fixture f;
  Bytes shortBlock = ShortMessage(9);
  // One byte short of the 9-byte short header. The block's own length field is correct, so only
  // this block is refused and the walk goes on to tag 3.
  shortBlock.resize(8);
  f.Walk(Block(eSSU2BlkI2NPMessage, shortBlock) + RelayTag(3));
  EXPECT_TRUE(f.session->HasInvalidBlock());
  EXPECT_TRUE(delivered.ids.empty());
  EXPECT_EQ(f.session->GetRelayTag(), 3u);
}

TEST(SSU2Blocks, AnI2NPBlockTooLargeForItsBufferIsInvalid) {
  Deliveries delivered;
  Fixture f;
  // The body alone is as large as the maximum, and the 9 header bytes come on top.
  f.Walk(Block(eSSU2BlkI2NPMessage, ShortMessage(10, i2p::I2NP_MAX_SHORT_MESSAGE_SIZE)));
  EXPECT_TRUE(f.session->HasInvalidBlock());
  EXPECT_TRUE(delivered.ids.empty());
}

TEST(SSU2Blocks, AnI2NPBlockRoundTripsThroughItsWriter) {
  Deliveries delivered;
  Fixture f;
  auto msg = i2p::NewI2NPShortMessage();
  std::memset(msg->GetPayload(), 0x22, 20);
  msg->end += 20;
  // Comes after the payload is written and end is moved, since an I2NP header describes the
  // payload's size and checksum.
  msg->FillI2NPMessageHeader(i2p::eI2NPDeliveryStatus, 777);
  uint8_t buf[64];
  // The block needs 3 + 9 + 20 = 32 bytes and is offered 31; the writer returns 0 instead of
  // cutting the message.
  EXPECT_EQ(f.session->CreateI2NPBlock(buf, 3 + 9 + 19, msg), 0u);  // one byte short
  const size_t n = f.session->CreateI2NPBlock(buf, sizeof(buf), msg);
  ASSERT_EQ(n, 3u + 9 + 20);
  f.session->HandlePayload(buf, n);
  EXPECT_EQ(delivered.ids, (std::vector<uint32_t>{777}));
}

TEST(SSU2Blocks, NewTokenIsKeptForThePeersEndpoint) {
  Fixture f;
  Bytes body(12);
  htobe32buf(body.data(), 123456789);
  // Eight different bytes after the 4 of the expiration, so a token read at a wrong offset would
  // not compare equal.
  for (int i = 0; i < 8; i++) body[4 + i] = static_cast<uint8_t>(i + 1);
  f.Walk(Block(eSSU2BlkNewToken, body));
  ASSERT_EQ(f.host.outgoingTokens.count(f.session->GetRemoteEndpoint()), 1u);
  const auto& entry = f.host.outgoingTokens[f.session->GetRemoteEndpoint()];
  EXPECT_EQ(entry.second, 123456789u);
  EXPECT_EQ(entry.first, buf64toh(body.data() + 4));
  // Emptied so that an entry from the next block, one byte short of the needed 12, would show.
  f.host.outgoingTokens.clear();
  f.Walk(Block(eSSU2BlkNewToken, Bytes(11, 1)));
  EXPECT_TRUE(f.host.outgoingTokens.empty());
}

class ChallengedSession : public TestSession {
 public:
  using TestSession::TestSession;
  // Puts a challenge in place directly, as if it had been sent to that endpoint, without sending
  // anything.
  void Challenge(uint64_t value, const Endpoint& to) {
    m_PathChallenge = std::make_unique<std::pair<uint64_t, Endpoint> >(value, to);
  }
};

TEST(SSU2Blocks, OnlyTheChallengedValueMovesTheSession) {
  TestHost host;
  auto session = std::make_shared<ChallengedSession>(host);
  const Endpoint old(boost::asio::ip::make_address("10.1.2.3"), 4567);
  const Endpoint moved(boost::asio::ip::make_address("10.7.7.7"), 99);
  session->SetRemoteEndpoint(old);
  const uint64_t value = 0x0102030405060708ULL;
  session->Challenge(value, moved);
  Bytes wrong(8);
  htobuf64(wrong.data(), value + 1);
  Bytes payload = Block(eSSU2BlkPathResponse, wrong);
  session->HandlePayload(payload.data(), payload.size());
  EXPECT_EQ(session->GetRemoteEndpoint(), old);
  Bytes right(8);
  htobuf64(right.data(), value);
  payload = Block(eSSU2BlkPathResponse, right);
  // The wrong answer before this one did not use up the challenge, so the right value still moves
  // the session.
  session->HandlePayload(payload.data(), payload.size());
  EXPECT_EQ(session->GetRemoteEndpoint(), moved);
}

TEST(SSU2Blocks, PaddingFitsTheRoomAndTheMinimum) {
  Fixture f;
  uint8_t buf[64];
  // Two bytes cannot hold the 3-byte header; in the next call the minimum of 21 exceeds the room
  // of 20. Both give no block at all.
  EXPECT_EQ(f.session->CreatePaddingBlock(buf, 2, 0), 0u);
  EXPECT_EQ(f.session->CreatePaddingBlock(buf, 20, 21), 0u);
  // The size varies from call to call, so the bounds are checked many times. Both limits count the
  // header: 8 to 20 bytes in all means a body of 5 to 17.
  for (int i = 0; i < 200; i++) {
    std::memset(buf, 0xEE, sizeof(buf));
    const size_t n = f.session->CreatePaddingBlock(buf, 20, 8);
    ASSERT_GE(n, 8u);
    ASSERT_LE(n, 20u);
    EXPECT_EQ(buf[0], eSSU2BlkPadding);
    EXPECT_EQ(bufbe16toh(buf + 1), n - 3);
    for (size_t k = 3; k < n; k++) ASSERT_EQ(buf[k], 0);
    // The 0xEE fill shows that nothing was written past the returned size; n is at most 20, well
    // inside the buffer.
    EXPECT_EQ(buf[n], 0xEE);
  }
  for (int i = 0; i < 200; i++) {
    const size_t n = f.session->CreatePaddingBlock(buf, sizeof(buf));
    ASSERT_GE(n, 3u);
    // With 64 bytes of room the size still stops at 34, a header and at most 31 bytes of padding.
    ASSERT_LE(n, 34u);
  }
}

TEST(SSU2Blocks, ATerminationBlockCarriesTheReason) {
  Fixture f;
  f.session->Established();
  f.session->RequestTermination(eSSU2TerminationReasonRouterShutdown);
  const Bytes& sent = f.session->dataSent.back();
  // Header and 9-byte body, the least that makes the reads up to offset 11 valid.
  ASSERT_GE(sent.size(), 12u);
  EXPECT_EQ(sent[0], eSSU2BlkTermination);
  EXPECT_EQ(bufbe16toh(sent.data() + 1), 9);
  EXPECT_EQ(bufbe64toh(sent.data() + 3), 0u);  // nothing received in sequence yet
  EXPECT_EQ(sent[11], eSSU2TerminationReasonRouterShutdown);
}

}  // namespace
