// Transit tunnels: which kind a request's flags make, what each kind does
// with its traffic and counts (the layer checked against the model's), the
// refusals, and the upkeep that removes expired and idle ones.

#include <gtest/gtest.h>

#include <cstring>

#include "BuildTestHelpers.h"
#include "TestTunnels.h"
#include "base/ByteOrder.h"
#include "common/Hex.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "i2np/I2NPBuilders.h"
#include "tunnel/TransitTunnel.h"

using namespace tunneltest;
using i2p::tunnel::CreateTransitTunnel;
using i2p::tunnel::TransitTunnel;
using i2p::tunnel::TransitTunnelEndpoint;
using i2p::tunnel::TransitTunnelGateway;
using i2p::tunnel::TransitTunnelParticipant;
using i2p::tunnel::TransitTunnels;

namespace {

// Each object draws fresh random keys. Json writes them as an array holding one hop, so the model
// layers with the same two keys that Make gives the tunnel under test.
struct Keys {
  i2p::data::Tag<32> layer, iv;
  Keys() {
    layer.Randomize();
    iv.Randomize();
  }
  std::string Json() const {
    return "[{\"layer_key\": " + Quote(testutil::ToHex(layer.data(), 32)) +
           ", \"iv_key\": " + Quote(testutil::ToHex(iv.data(), 32)) + "}]";
  }
};

// The next hop is fixed at HashOf(20) with tunnel ID 11, and the tests compare against those
// constants. A test that holds several tunnels at once must pass its own id, because the default
// is 10.
std::shared_ptr<TransitTunnel> Make(bool gateway, bool endpoint, const Keys& keys, uint32_t id = 10) {
  return CreateTransitTunnel(id, HashOf(20), 11, keys.layer, keys.iv, gateway, endpoint);
}

// The header is filled before the expiration is set, so the caller's value is the one that stays.
// The fixed message ID 0x55667788 lets a test see that forwarding replaced it.
MessagePtr TunnelDataWithPayload(const Bytes& payload, uint64_t expiration) {
  auto msg = i2p::CreateEmptyTunnelDataMsg(false);
  std::memcpy(msg->GetPayload(), payload.data(), payload.size());
  msg->FillI2NPMessageHeader(i2p::eI2NPTunnelData, 0x55667788);
  msg->SetExpiration(expiration);
  msg->UpdateChks();
  return msg;
}

// gtest builds a new fixture for each test, so what one test sends is not counted in another.
class TransitTunnelTest : public ::testing::Test {
 protected:
  ScopedTransports m_Transports;
};

}  // namespace

TEST_F(TransitTunnelTest, FlagsChooseTheKind) {
  Keys keys;
  struct Case {
    bool gateway, endpoint;
    const char* kind;
    const char* line;
  };
  // With both flags set the endpoint wins, which is why the last two rows expect the same kind and
  // the same log line.
  for (const auto& c : std::vector<Case>{{false, false, "participant", "TransitTunnel: 10->11 created"},
                                         {true, false, "gateway", "TransitTunnel: gateway 10 created"},
                                         {false, true, "endpoint", "TransitTunnel: endpoint 10 created"},
                                         {true, true, "endpoint", "TransitTunnel: endpoint 10 created"}}) {
    SCOPED_TRACE(std::to_string(c.gateway) + std::to_string(c.endpoint));
    // The capture has to exist before Make, since the line is logged while the tunnel is being
    // created.
    testutil::LogCapture log;
    auto t = Make(c.gateway, c.endpoint, keys);
    EXPECT_TRUE(log.WaitFor(c.line));
    // A tunnel that matches none of the three casts becomes "?", which equals no expected kind and
    // so fails the comparison below.
    std::string kind = std::dynamic_pointer_cast<TransitTunnelParticipant>(t) ? "participant"
                       : std::dynamic_pointer_cast<TransitTunnelGateway>(t) ? "gateway"
                       : std::dynamic_pointer_cast<TransitTunnelEndpoint>(t) ? "endpoint"
                                                                              : "?";
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(t->GetTunnelID(), 10u);
    EXPECT_EQ(t->GetNextTunnelID(), 11u);
    EXPECT_EQ(t->GetNumTransmittedBytes(), 0u);
  }
}

TEST_F(TransitTunnelTest, AParticipantLayersAndForwardsTheSameBuffersUnderNewIds) {
  Keys keys;
  auto t = Make(false, false, keys);
  uint64_t expiration = i2p::util::GetMillisecondsSinceEpoch() + 5000;
  Bytes first = RandomBytes(1028), second = RandomBytes(1028);
  // The first four bytes of a TunnelData payload are the big-endian tunnel ID, here that of the
  // receiving tunnel. The forwarded copy must show 11 instead.
  htobe32buf(first.data(), 10);
  htobe32buf(second.data(), 10);
  auto a = TunnelDataWithPayload(first, expiration), b = TunnelDataWithPayload(second, expiration);
  // The raw pointer is taken before the move empties a. It serves only for comparing addresses.
  auto* bufferA = a.get();
  t->HandleTunnelDataMsg(std::move(a));
  t->HandleTunnelDataMsg(std::move(b));
  // A participant counts the 16-byte I2NP header too: 1028 + 16 = 1044 for each message, 2088 for
  // both.
  EXPECT_EQ(t->GetNumTransmittedBytes(), 2 * 1044u);
  EXPECT_EQ(m_Transports->NumBatches(), 0u) << "nothing before the flush";
  EXPECT_EQ(t->GetNextPeerName(), i2p::data::GetIdentHashAbbreviation(HashOf(20)));
  // Handling a message only queues it. The flush then sends both queued messages to the next hop
  // as a single batch.
  t->FlushTunnelDataMsgs();
  auto batches = m_Transports->Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].to, HashOf(20));
  ASSERT_EQ(batches[0].msgs.size(), 2u);
  EXPECT_EQ(batches[0].msgs.front().get(), bufferA) << "forwarded in place";
  Bytes want;
  ASSERT_MODEL_OK(ModelLayers("encrypt", keys.Json(), first, want));
  int i = 0;
  for (const auto& msg : batches[0].msgs) {
    SCOPED_TRACE(i);
    // want holds the layered form of the first message until the second one is reached. The
    // comparison therefore also checks that the batch keeps the order of arrival.
    if (i == 1) ASSERT_MODEL_OK(ModelLayers("encrypt", keys.Json(), second, want));
    EXPECT_EQ(bufbe32toh(msg->GetPayload()), 11u);
    // The tunnel ID lies outside the layer encryption and was rewritten, so the comparison starts
    // at byte 4.
    EXPECT_EQ(Bytes(msg->GetPayload() + 4, msg->GetPayload() + 1028), Bytes(want.begin() + 4, want.end()));
    EXPECT_NE(msg->GetMsgID(), 0x55667788u);
    EXPECT_EQ(msg->GetExpiration(), expiration);
    // The checksum is saved before UpdateChks overwrites it in place. Equal values mean that the
    // forwarded header already matched the layered payload.
    uint8_t chks = msg->GetHeader()[i2p::I2NP_HEADER_CHKS_OFFSET];
    msg->UpdateChks();
    EXPECT_EQ(msg->GetHeader()[i2p::I2NP_HEADER_CHKS_OFFSET], chks);
    i++;
  }
  // This counter takes the payloads alone, 2 * 1028 = 2056, while the tunnel's own counter above
  // reached 2088 for the same two messages.
  EXPECT_EQ(m_Transports->totalTransitBytes, 2 * 1028u);
  t->FlushTunnelDataMsgs();
  EXPECT_EQ(m_Transports->NumBatches(), 1u) << "an empty flush sends nothing";
}

TEST_F(TransitTunnelTest, AGatewayPacksWholeMessagesForTheNextHop) {
  Keys keys;
  auto t = Make(true, false, keys);
  // 1500 bytes cannot fit into one 1028-byte TunnelData, so the gateway has to fragment. The
  // checks for two sent messages and for a fragmented first item depend on this size.
  auto inner = MakeMessage(1500, i2p::eI2NPData);  // two TunnelData messages
  t->SendTunnelDataMsg(inner);
  EXPECT_EQ(t->GetNextPeerName(), i2p::data::GetIdentHashAbbreviation(HashOf(20)));
  t->FlushTunnelDataMsgs();
  auto sent = m_Transports->TakeAll();
  ASSERT_EQ(sent.size(), 2u);
  // Unlike a participant, a gateway counts payloads without the I2NP header.
  EXPECT_EQ(t->GetNumTransmittedBytes(), 2 * 1028u);
  // the next hop removes our layer and finds the message, local delivery
  Bytes plain;
  // The layer must come off before parsing, because the delivery instructions and their checksum
  // are readable only in the clear. Just the first of the two messages is opened.
  ASSERT_MODEL_OK(ModelLayers("decrypt", keys.Json(), PayloadOf(*sent[0]), plain));
  EXPECT_EQ(bufbe32toh(plain.data()), 11u);
  auto parsed = ParseTunnelData(*MessageWith(i2p::eI2NPTunnelData, plain));
  EXPECT_TRUE(parsed.checksumOk);
  ASSERT_FALSE(parsed.items.empty());
  EXPECT_EQ(parsed.items[0].deliveryType, i2p::tunnel::eDeliveryTypeLocal);
  EXPECT_TRUE(parsed.items[0].fragmented);
}

TEST_F(TransitTunnelTest, AnEndpointRemovesItsLayerAndDelivers) {
  Keys keys;
  auto t = Make(false, true, keys);
  EXPECT_EQ(t->GetNextPeerName(), "") << "nothing sent yet";
  auto inner = MakeMessage(200, i2p::eI2NPData);
  // The instructions name HashOf(30), not the HashOf(20) given to Make. The destination checked
  // below can therefore come only from the decrypted data.
  auto plain = TunnelDataWriter().First(2, Whole(*inner), nullptr, 0, HashOf(30)).Finish(10);
  // the creator took our layer off in advance: ours puts it back
  Bytes precompensated;
  ASSERT_MODEL_OK(ModelLayers("decrypt", keys.Json(), PayloadOf(*plain), precompensated));
  t->HandleTunnelDataMsg(MessageWith(i2p::eI2NPTunnelData, precompensated));
  t->FlushTunnelDataMsgs();
  EXPECT_EQ(t->GetNumTransmittedBytes(), 1028u);
  // The endpoint hands over the reassembled message as a single send, not in a batch as a
  // participant does.
  auto singles = m_Transports->Singles();
  ASSERT_EQ(singles.size(), 1u);
  EXPECT_EQ(singles[0].to, HashOf(30));
  EXPECT_EQ(Whole(*singles[0].msgs.front()), Whole(*inner));
}

TEST_F(TransitTunnelTest, EachKindRefusesTheOtherWayIn) {
  Keys keys;
  struct Case {
    bool gateway, endpoint, data;
    const char* line;
  };
  // A gateway takes traffic through SendTunnelDataMsg, the other two kinds through
  // HandleTunnelDataMsg. The rows are the three wrong pairings, and the 10 in each line is Make's
  // default ID.
  for (const auto& c : std::vector<Case>{
           {true, false, true, "TransitTunnel: Incoming tunnel message is not supported 10"},
           {false, false, false, "TransitTunnel: We are not a gateway for 10"},
           {false, true, false, "TransitTunnel: We are not a gateway for 10"}}) {
    auto t = Make(c.gateway, c.endpoint, keys);
    testutil::LogCapture log;
    if (c.data)
      t->HandleTunnelDataMsg(MessageWith(i2p::eI2NPTunnelData, RandomBytes(1028)));
    else
      t->SendTunnelDataMsg(MakeMessage(100));
    EXPECT_TRUE(log.WaitFor(c.line));
    // The flush shows that the refused message was not queued either. The sum below covers both
    // ways out, batches and single sends.
    t->FlushTunnelDataMsgs();
    EXPECT_EQ(m_Transports->NumBatches() + m_Transports->Singles().size(), 0u);
  }
}

TEST_F(TransitTunnelTest, UpkeepRemovesIdleTunnelsAfter120SecondsAndAllAfter660) {
  tunneltest::TestTunnels owner;
  TransitTunnels transit(owner);
  Keys keys;
  // ManageTransitTunnels gets the time as an argument, so the test moves the clock by hand from t0
  // instead of waiting.
  const uint32_t t0 = 1000000;
  auto idle = Make(false, false, keys, 1);
  auto busy = Make(false, false, keys, 2);
  for (const auto& t : {idle, busy}) {
    t->SetCreationTime(t0);
    ASSERT_TRUE(transit.AddTransitTunnel(t));
  }
  // One handled message is enough to make this tunnel count as used. It needs no flush.
  busy->HandleTunnelDataMsg(MessageWith(i2p::eI2NPTunnelData, RandomBytes(1028)));
  testutil::LogCapture log;
  // A duplicate ID is refused and the tunnel already registered stays, so the count remains 2.
  EXPECT_FALSE(transit.AddTransitTunnel(Make(false, false, keys, 1)));
  EXPECT_TRUE(log.WaitFor("TransitTunnel: Tunnel with id 1 already exists"));
  EXPECT_EQ(transit.GetNumTransitTunnels(), 2u);

  // The idle limit is strict: at 120 seconds an unused tunnel is kept, at 121 it goes.
  transit.ManageTransitTunnels(t0 + 120);
  EXPECT_EQ(transit.GetNumTransitTunnels(), 2u);
  transit.ManageTransitTunnels(t0 + 121);
  EXPECT_EQ(transit.GetNumTransitTunnels(), 1u);
  EXPECT_TRUE(log.WaitFor("TransitTunnel: Transit tunnel with id 1 expired or inactive"));
  // Removal has to reach the owner's table as well, or traffic would still be dispatched to the
  // removed tunnel.
  EXPECT_FALSE(owner.GetTunnel(1));
  EXPECT_TRUE(owner.GetTunnel(2));
  // The age limit is strict too: the used tunnel survives at 660 seconds and is removed at 661.
  transit.ManageTransitTunnels(t0 + 660);
  EXPECT_EQ(transit.GetNumTransitTunnels(), 1u);
  transit.ManageTransitTunnels(t0 + 661);
  EXPECT_EQ(transit.GetNumTransitTunnels(), 0u);
  EXPECT_FALSE(owner.GetTunnel(2));

  // a clock far behind the creation time removes it as well
  auto ahead = Make(false, false, keys, 3);
  ahead->SetCreationTime(t0 + 1000);
  ASSERT_TRUE(transit.AddTransitTunnel(ahead));
  // The clock is 1000 - 339 = 661 seconds behind the creation time, one more than the 660-second
  // lifetime.
  transit.ManageTransitTunnels(t0 + 339);
  EXPECT_EQ(transit.GetNumTransitTunnels(), 0u);
}

TEST_F(TransitTunnelTest, ExpirationTimeoutIsThatOfTheLastToExpire) {
  tunneltest::TestTunnels owner;
  TransitTunnels transit(owner);
  Keys keys;
  EXPECT_EQ(transit.GetTransitTunnelsExpirationTimeout(), 0);
  auto now = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch());
  auto older = Make(false, false, keys, 1), newer = Make(false, false, keys, 2);
  // The lifetime is 660 seconds, so this one has 60 seconds left and the newer one 560. The larger
  // value is the answer.
  older->SetCreationTime(now - 600);
  newer->SetCreationTime(now - 100);
  transit.AddTransitTunnel(older);
  transit.AddTransitTunnel(newer);
  int timeout = transit.GetTransitTunnelsExpirationTimeout();
  // The two seconds of slack cover the time that may pass between reading now and the call.
  EXPECT_GE(timeout, 558);
  EXPECT_LE(timeout, 560);
  // Both are now past their lifetime, with 660 - 700 = -40 and 660 - 800 = -140 seconds left, and
  // the result is 0 rather than a negative number.
  newer->SetCreationTime(now - 700);
  older->SetCreationTime(now - 800);
  EXPECT_EQ(transit.GetTransitTunnelsExpirationTimeout(), 0) << "none positive";
}

TEST_F(TransitTunnelTest, TheQueueTakesOneHundredRequests) {
  tunneltest::TestTunnels owner;
  TransitTunnels transit(owner);  // its thread not started: nothing is taken
  // The 101st request finds the queue full and is dropped, and the null posted after it does not
  // raise the count.
  for (int i = 0; i < 101; i++)
    transit.PostTransitTunnelBuildMsg(MessageWith(i2p::eI2NPShortTunnelBuild, Bytes(1, 0)));
  transit.PostTransitTunnelBuildMsg(nullptr);
  EXPECT_EQ(transit.GetTunnelBuildMsgQueueSize(), 100u);
}
