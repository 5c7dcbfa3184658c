// Our own tunnels once built: latency and slowness, what data does to the
// state of an inbound tunnel, the refusals, sending through an outbound
// tunnel's gateway (read back through the model's hop layers), and the
// zero-hop kinds.

#include <gtest/gtest.h>

#include <cstring>

#include "BuildTestHelpers.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "i2np/I2NPBuilders.h"
#include "router/RouterContext.h"
#include "tunnel/Tunnel.h"

using namespace tunneltest;
using i2p::tunnel::eDeliveryTypeLocal;
using i2p::tunnel::eDeliveryTypeRouter;
using i2p::tunnel::eDeliveryTypeTunnel;
using i2p::tunnel::OutboundTunnel;
using i2p::tunnel::TunnelState;

namespace {

// Fixture for tests on our own tunnels. Built() has the model's hops answer a build and feeds
// their reply to the tunnel. It returns null on any failure, and ASSERT_BUILT turns that into the
// end of the test. What the tunnel sends afterwards is read from m_Transports. Tests that need no
// accepted build make a tunnel straight from a TunnelConfig instead.
class OwnTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { InitTestRouterContext(); }

  // A tunnel of n hops that the model's hops accepted.
  std::shared_ptr<i2p::tunnel::Tunnel> Built(bool inbound, int n, ModelBuild& build) {
    auto answer = BuildThroughModel(*m_Transports, inbound, n, 1, {}, build);
    if (answer.skipped) {
      // A skipped model run is kept apart from a failed one. The text waits in m_Skipped for
      // ASSERT_BUILT, because gtest's fatal macros return void and can't be used in a function
      // that returns a value.
      m_Skipped = answer.error;
      return nullptr;
    }
    EXPECT_TRUE(answer.ok) << answer.error;
    // EXPECT_TRUE doesn't leave the function, so answer.ok is tested again before the reply is
    // used. A reply the tunnel refuses also gives null.
    if (!answer.ok || !build.tunnel->HandleTunnelBuildResponse(build.reply.data(), build.reply.size())) return nullptr;
    // Whatever the build recorded is forgotten, so that a test can expect exact counts, such as
    // one batch after one send.
    m_Transports->Clear();
    return build.tunnel;
  }

  // gtest makes a new fixture object for each test, so the recorder starts empty and the previous
  // transports come back when the test ends.
  ScopedTransports m_Transports;
  std::string m_Skipped;
};

// This is a macro because ASSERT_TRUE must return from the test itself. m_Skipped is looked at
// first, since a skipped build gives a null tunnel too and would otherwise count as a failure.
#define ASSERT_BUILT(t)                                   \
  do {                                                    \
    if (!m_Skipped.empty()) ORACLE_UNAVAILABLE(m_Skipped); \
    ASSERT_TRUE(t);                                       \
  } while (0)

}  // namespace

// Samples are microseconds and the mean is read in milliseconds, rounded to nearest with halves
// going up: 1499 gives 1 and 1500 gives 2. The samples 4000, 2000 and 1000 average about 2333,
// which reads as 2.
TEST_F(OwnTunnelTest, MeanLatencyRoundsToWholeMilliseconds) {
  auto tunnel = std::make_shared<OutboundTunnel>(
      std::make_shared<i2p::tunnel::TunnelConfig>(PeersOf(MakeHops(1)), 1, HashOf(1)));
  EXPECT_FALSE(tunnel->LatencyIsKnown());
  EXPECT_FALSE(tunnel->IsSlow()) << "nothing known is not slow";
  struct Case {
    std::vector<int> samples;
    int mean;
  };
  for (const auto& c : std::vector<Case>{{{1499}, 1}, {{1500}, 2}, {{499}, 0}, {{1000, 3000}, 2}, {{1000, 2001}, 2},
                                         {{4000, 2000, 1000}, 2}}) {
    // Each case needs its own tunnel, because the samples of an earlier case would enter the mean.
    auto t = std::make_shared<OutboundTunnel>(
        std::make_shared<i2p::tunnel::TunnelConfig>(PeersOf(MakeHops(1)), 1, HashOf(1)));
    for (int s : c.samples) t->AddLatencySample(s);
    EXPECT_TRUE(t->LatencyIsKnown());
    EXPECT_EQ(t->GetMeanLatency(), c.mean) << c.samples.size() << " samples from " << c.samples[0];
  }
  // 2400 microseconds count as 2 ms. The range includes both of its ends, so 2 to 2 and 0 to 2 fit
  // while 3 to 10 doesn't.
  tunnel->AddLatencySample(2400);
  EXPECT_TRUE(tunnel->LatencyFitsRange(2, 2));
  EXPECT_TRUE(tunnel->LatencyFitsRange(0, 2));
  EXPECT_FALSE(tunnel->LatencyFitsRange(3, 10));
}

// The local delay is in milliseconds and the samples are in microseconds, so a delay of 1000 moves
// the limit from 750000 to 750000 + 1000 * 1000 = 1750000. The limit itself is still not slow. As
// one microsecond more is slow, the comparison can't use the mean rounded to milliseconds, which
// would be 750 in both cases.
TEST_F(OwnTunnelTest, ThreeHopsAreSlowAbove750MillisecondsPlusTheLocalDelay) {
  struct Case {
    int localDelay, latency;
    bool slow;
  };
  for (const auto& c : std::vector<Case>{{0, 750000, false}, {0, 750001, true}, {1000, 1750000, false},
                                         {1000, 1750001, true}}) {
    ModelBuild again;
    // A new tunnel per case keeps the mean equal to the one sample added below.
    auto t = Built(false, 3, again);
    ASSERT_BUILT(t);
    m_Transports->localDelay = c.localDelay;
    t->AddLatencySample(c.latency);
    EXPECT_EQ(t->IsSlow(), c.slow) << c.latency << " with a delay of " << c.localDelay;
  }
}

// Arriving data proves that a failed tunnel works, so Failed goes back to Established. TestFailed
// and Expiring must stay as they are. One tunnel serves all cases, since SetState overwrites what
// the case before left.
TEST_F(OwnTunnelTest, DataRevivesAFailedInboundTunnelButNotAnExpiringOne) {
  ModelBuild build;
  auto tunnel = Built(true, 1, build);
  ASSERT_BUILT(tunnel);
  struct Case {
    TunnelState before, after;
  };
  for (const auto& c : std::vector<Case>{{i2p::tunnel::eTunnelStateFailed, i2p::tunnel::eTunnelStateEstablished},
                                         {i2p::tunnel::eTunnelStateTestFailed, i2p::tunnel::eTunnelStateTestFailed},
                                         {i2p::tunnel::eTunnelStateExpiring, i2p::tunnel::eTunnelStateExpiring}}) {
    tunnel->SetState(c.before);
    tunnel->HandleTunnelDataMsg(EmptyEndpointTunnelData());
    EXPECT_EQ(tunnel->GetState(), c.after) << "from " << static_cast<int>(c.before);
  }
}

TEST_F(OwnTunnelTest, WhatComesThroughAnInboundTunnelIsDeliveredAsFromIt) {
  ModelBuild build;
  auto tunnel = Built(true, 2, build);
  ASSERT_BUILT(tunnel);
  LocalDeliveries local;
  auto garlic = MakeMessage(300, i2p::eI2NPGarlic);
  // Type 0 is local delivery. Without a message ID the item is a whole, unfragmented message, and
  // 300 bytes fit in one payload.
  auto plain = TunnelDataWriter().First(0, Whole(*garlic)).Finish(tunnel->GetTunnelID());
  Bytes layered;
  // The layers are put on with the keys the model's hops hold, so the message can be read only if
  // the tunnel derived the same keys during the build.
  ASSERT_MODEL_OK(ModelLayers("encrypt", build.KeysJson(), PayloadOf(*plain), layered));
  std::memcpy(plain->GetPayload(), layered.data(), layered.size());
  tunnel->HandleTunnelDataMsg(std::move(plain));
  auto got = local.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Whole(*got[0]), Whole(*garlic));
  auto inbound = std::dynamic_pointer_cast<i2p::tunnel::InboundTunnel>(tunnel);
  // The delivered message must name the tunnel it came through, compared here through the view
  // type that fromTunnel holds.
  EXPECT_EQ(got[0]->fromTunnel, std::static_pointer_cast<i2p::I2NPTunnelView>(inbound));
  // The count is of TunnelData payloads, 1028 bytes each, and not of the 300-byte message inside.
  EXPECT_EQ(inbound->GetNumReceivedBytes(), 1028u);
}

TEST_F(OwnTunnelTest, AnOutboundTunnelSendsTheHopsCanRead) {
  ModelBuild build;
  // A cast of a null pointer gives null, so ASSERT_BUILT still catches a failed build.
  auto tunnel = std::dynamic_pointer_cast<OutboundTunnel>(Built(false, 3, build));
  ASSERT_BUILT(tunnel);
  auto msg = MakeMessage(500, i2p::eI2NPData);
  auto target = HashOf(40);
  tunnel->SendTunnelDataMsgTo(target.data(), 321, msg);
  auto sent = m_Transports->Batches();
  ASSERT_EQ(sent.size(), 1u);
  // The gateway sends to the first hop only; the target travels inside the layers.
  EXPECT_EQ(sent[0].to, build.hops[0].ident->GetIdentHash());
  ASSERT_EQ(sent[0].msgs.size(), 1u);
  auto tunnelData = sent[0].msgs.front();
  EXPECT_EQ(tunnelData->GetTypeID(), i2p::eI2NPTunnelData);
  EXPECT_EQ(bufbe32toh(tunnelData->GetPayload()), tunnel->GetNextTunnelID());
  Bytes plain;
  // The gateway removed every hop's layer in advance, so encrypting with the three hops' keys in
  // turn must give the plain payload.
  ASSERT_MODEL_OK(ModelLayers("encrypt", build.KeysJson(), PayloadOf(*tunnelData), plain));
  auto parsed = ParseTunnelData(*MessageWith(i2p::eI2NPTunnelData, plain));
  EXPECT_TRUE(parsed.checksumOk);
  // A message of 500 bytes fits in one payload, so one unfragmented item is expected.
  ASSERT_EQ(parsed.items.size(), 1u);
  EXPECT_EQ(parsed.items[0].deliveryType, eDeliveryTypeTunnel);
  EXPECT_EQ(parsed.items[0].tunnelID, 321u);
  EXPECT_EQ(parsed.items[0].hash, target);
  EXPECT_EQ(parsed.items[0].data, Whole(*msg));
  EXPECT_EQ(tunnel->GetNumSentBytes(), 1028u);
}

// The arguments choose the delivery type. No hash means local, and the ID passed is then ignored
// (5 becomes 0). A hash with a nonzero ID means a tunnel, and a hash with ID 0 means the router
// itself.
TEST_F(OwnTunnelTest, MessageBlocksByTarget) {
  auto hash = HashOf(7);
  auto local = OutboundTunnel::CreateTunnelMessageBlock(nullptr, 5);
  EXPECT_EQ(local.deliveryType, eDeliveryTypeLocal);
  EXPECT_EQ(local.tunnelID, 0u);
  auto tunnel = OutboundTunnel::CreateTunnelMessageBlock(hash.data(), 5);
  EXPECT_EQ(tunnel.deliveryType, eDeliveryTypeTunnel);
  EXPECT_EQ(tunnel.tunnelID, 5u);
  EXPECT_EQ(tunnel.hash, hash);
  auto router = OutboundTunnel::CreateTunnelMessageBlock(hash.data(), 0);
  EXPECT_EQ(router.deliveryType, eDeliveryTypeRouter);
  EXPECT_EQ(router.hash, hash);
}

TEST_F(OwnTunnelTest, WrongWaysIntoOwnTunnelsAreRefused) {
  auto config = std::make_shared<i2p::tunnel::TunnelConfig>(PeersOf(MakeHops(1)), 1, HashOf(1));
  auto outbound = std::make_shared<OutboundTunnel>(config);
  // The capture starts before the calls, since their log lines are the only effect checked here.
  testutil::LogCapture log;
  outbound->HandleTunnelDataMsg(EmptyEndpointTunnelData());
  EXPECT_TRUE(log.WaitFor("Tunnel: Incoming message for outbound tunnel " + std::to_string(outbound->GetTunnelID())));
  auto inbound = std::make_shared<i2p::tunnel::InboundTunnel>(
      std::make_shared<i2p::tunnel::TunnelConfig>(PeersOf(MakeHops(1))));
  inbound->SendTunnelDataMsg(MakeMessage(100));
  EXPECT_TRUE(log.WaitFor("Tunnel: Can't send I2NP messages without delivery instructions"));
}

TEST_F(OwnTunnelTest, ZeroHopTunnelsDeliverFromHere) {
  LocalDeliveries local;
  i2p::tunnel::ZeroHopsOutboundTunnel out;
  EXPECT_EQ(out.GetNextIdentHash(), i2p::context.GetIdentHash());
  EXPECT_EQ(out.GetEndpointIdentHash(), i2p::context.GetIdentHash());
  EXPECT_EQ(out.GetTunnelID(), out.GetNextTunnelID());
  auto toUs = MakeMessage(200, i2p::eI2NPGarlic);
  auto toTunnel = MakeMessage(300, i2p::eI2NPData);
  auto toRouter = MakeMessage(400, i2p::eI2NPData);
  // The four blocks cover local, tunnel and router delivery and a block without a message, which
  // must be passed over without ending the list.
  out.SendTunnelDataMsgs({Block(toUs), Block(toTunnel, eDeliveryTypeTunnel, HashOf(2), 99),
                          Block(toRouter, eDeliveryTypeRouter, HashOf(3)), Block(nullptr)});
  auto delivered = local.Take();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(Whole(*delivered[0]), Whole(*toUs));
  auto sent = m_Transports->Singles();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, HashOf(2));
  EXPECT_EQ(sent[0].msgs.front()->GetTypeID(), i2p::eI2NPTunnelGateway);
  // A TunnelGateway payload starts with the ID of the tunnel the message is meant for.
  EXPECT_EQ(bufbe32toh(sent[0].msgs.front()->GetPayload()), 99u);
  EXPECT_EQ(sent[1].to, HashOf(3));
  EXPECT_EQ(Whole(*sent[1].msgs.front()), Whole(*toRouter));
  // 200 + 300 + 400: each message counts with its own size whatever its delivery type. The
  // TunnelGateway wrapping adds nothing, nor does the null block.
  EXPECT_EQ(out.GetNumSentBytes(), 900u);

  auto in = std::make_shared<i2p::tunnel::ZeroHopsInboundTunnel>();
  EXPECT_TRUE(in->IsInbound());
  auto garlic = MakeMessage(150, i2p::eI2NPGarlic);
  in->SendTunnelDataMsg(garlic);
  // A null message is ignored: one delivery and 150 bytes are all that is counted below.
  in->SendTunnelDataMsg(nullptr);
  delivered = local.Take();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]->fromTunnel, std::static_pointer_cast<i2p::I2NPTunnelView>(in));
  EXPECT_EQ(in->GetNumReceivedBytes(), 150u);
}

TEST_F(OwnTunnelTest, TheViewsHandedOutLeadBackToTheTunnelsLatency) {
  // Publishing gets tunnels as the garlic layer's and message layer's views
  // and finds their latency by a cast.
  ModelBuild in, out;
  auto inbound = Built(true, 2, in);
  auto outbound = Built(false, 3, out);
  ASSERT_BUILT(inbound && outbound);
  inbound->AddLatencySample(2000);
  std::shared_ptr<const i2p::I2NPTunnelView> view = std::dynamic_pointer_cast<i2p::tunnel::InboundTunnel>(inbound);
  std::shared_ptr<const i2p::garlic::GarlicOutboundTunnel> garlic =
      std::dynamic_pointer_cast<i2p::tunnel::OutboundTunnel>(outbound);
  // The cast depends on the tunnel's concrete type having RouterTunnelLatency as a base. It gives
  // null otherwise, which is why both pointers are asserted before use.
  auto* inLatency = dynamic_cast<const i2p::RouterTunnelLatency*>(view.get());
  auto* outLatency = dynamic_cast<const i2p::RouterTunnelLatency*>(garlic.get());
  ASSERT_TRUE(inLatency && outLatency);
  EXPECT_EQ(inLatency->GetMeanLatency(), 2);
  EXPECT_FALSE(outLatency->LatencyIsKnown());
  // The hop count and the established state are there without a latency sample, so a caller has to
  // ask LatencyIsKnown before using the mean.
  EXPECT_EQ(outLatency->GetNumHops(), 3);
  EXPECT_TRUE(garlic->IsEstablished());
}
