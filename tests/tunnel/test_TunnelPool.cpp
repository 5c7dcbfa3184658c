// A pool's settings and its choice of tunnels: the constructor's limits,
// explicit peers, reconfiguration, the random pick among the newer half of
// a list with its fall-backs, the inbound tunnels of a lease set and the
// replacement of a stream's tunnel.

#include <gtest/gtest.h>

#include <set>

#include "BuildTestHelpers.h"
#include "PoolTestHelpers.h"
#include "common/LogCapture.h"
#include "tunnel/TunnelPool.h"

using namespace tunneltest;
using i2p::tunnel::InboundTunnel;
using i2p::tunnel::OutboundTunnel;
using i2p::tunnel::TunnelPool;

namespace {

// Builds pools through a PoolManager, fills them with prepared tunnels by calling TunnelCreated,
// and checks which tunnels the pool then hands out. Age, latency, transports and state are set on
// the tunnels beforehand, so each test controls what the selection sees. As the selection is
// random, tests repeat the call and either expect the same answer each time or collect the answers
// in a set. SetUp prepares the router context before a test makes its pool, and the scoped
// transports and netdb are members declared ahead of the manager, so they outlive it.
class TunnelPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { InitTestRouterContext(); }
  std::shared_ptr<TunnelPool> Pool(int ibHops = 2, int obHops = 2, int ibNum = 3, int obNum = 3, int ibVar = 0,
                                   int obVar = 0) {
    return m_Manager.CreateTunnelPool(ibHops, obHops, ibNum, obNum, ibVar, obVar, false);
  }

  ScopedTransports m_Transports;
  ScopedNetDb m_NetDb;
  PoolManager m_Manager;
};

TEST_F(TunnelPoolTest, ConstructorCapsLengthsAndQuantities) {
  // Lengths of 10 are cut to 8 hops and quantities of 20 to 16 tunnels, separately for each
  // direction.
  auto pool = Pool(10, 10, 20, 20);
  EXPECT_EQ(pool->GetNumInboundHops(), 8);
  EXPECT_EQ(pool->GetNumOutboundHops(), 8);
  EXPECT_EQ(pool->GetNumInboundTunnels(), 16);
  EXPECT_EQ(pool->GetNumOutboundTunnels(), 16);
  EXPECT_TRUE(pool->IsActive());
  EXPECT_FALSE(pool->HasLatencyRequirement());
  EXPECT_FALSE(pool->IsExploratory());
}

TEST_F(TunnelPoolTest, ConstructorKeepsVariedLengthsBetweenOneAndFourHops) {
  struct Case {
    int hops, variance, expected;
  };
  // The expected value is the variance after clamping, so that hops plus variance stays between 1
  // and 4. For 3 and -5 the sum would be -2, so the variance becomes 1 - 3 = -2. For 2 and 3 it
  // would be 5, so it becomes 4 - 2 = 2. Pools of 0 hops, or of 5 with a positive variance, have
  // no room to vary and get 0.
  for (auto c : {Case{3, -5, -2}, Case{0, -1, 0}, Case{2, 3, 2}, Case{3, 2, 1}, Case{5, 1, 0}, Case{1, -1, 0},
                 Case{3, -1, -1}, Case{2, 1, 1}}) {
    SCOPED_TRACE(std::to_string(c.hops) + " hops, variance " + std::to_string(c.variance));
    auto pool = Pool(c.hops, c.hops, 1, 1, c.variance, c.variance);
    EXPECT_EQ(pool->GetInboundVariance(), c.expected);
    EXPECT_EQ(pool->GetOutboundVariance(), c.expected);
  }
}

TEST_F(TunnelPoolTest, FirstManageTimeIsWithinTenSeconds) {
  // Read before the pool is made, so the lower bound holds even if the second changes in between.
  uint64_t now = i2p::util::GetSecondsSinceEpoch();
  auto pool = Pool();
  EXPECT_GE(pool->GetNextManageTime(), now);
  EXPECT_LE(pool->GetNextManageTime(), now + 10);
}

TEST_F(TunnelPoolTest, ExplicitPeersShortenLengthsAndMakeOneTunnelEach) {
  auto pool = Pool(3, 1, 4, 5);
  testutil::LogCapture log(eLogInfo);
  // Two peers allow at most two hops. Inbound shrinks from 3 to 2 and is logged, while outbound
  // with 1 hop already fits and stays silent. The log capture has to exist before this call to see
  // the message.
  pool->SetExplicitPeers({HashOf(1), HashOf(2)});
  EXPECT_TRUE(log.Contains("Tunnels: Inbound tunnel length has been adjusted to 2 for explicit peers"));
  EXPECT_FALSE(log.Contains("Tunnels: Outbound tunnel length has been adjusted"));
  EXPECT_EQ(pool->GetNumInboundHops(), 2);
  EXPECT_EQ(pool->GetNumOutboundHops(), 1);
  EXPECT_EQ(pool->GetNumInboundTunnels(), 1);
  EXPECT_EQ(pool->GetNumOutboundTunnels(), 1);

  auto other = Pool(3, 1, 4, 5);
  // An empty list counts as no explicit peers: lengths and quantities stay as configured.
  other->SetExplicitPeers({});
  EXPECT_EQ(other->GetNumInboundHops(), 3);
  EXPECT_EQ(other->GetNumInboundTunnels(), 4);
  EXPECT_EQ(other->GetNumOutboundTunnels(), 5);
}

TEST_F(TunnelPoolTest, ReconfigureRefusesNonsenseAndCapsOnlyLengths) {
  auto pool = Pool(3, 3, 2, 2, -1, -1);
  // A quantity of 0 or a negative length refuses the whole call. The values checked afterwards are
  // still the constructor's, so nothing is applied halfway.
  EXPECT_FALSE(pool->Reconfigure(2, 2, 0, 3));
  EXPECT_FALSE(pool->Reconfigure(-1, 2, 1, 3));
  EXPECT_EQ(pool->GetNumInboundHops(), 3);
  EXPECT_EQ(pool->GetNumInboundTunnels(), 2);
  // The 12 hops are cut to 8, but 30 tunnels are accepted although the constructor would have
  // stopped at 16.
  EXPECT_TRUE(pool->Reconfigure(12, 1, 30, 30));
  EXPECT_EQ(pool->GetNumInboundHops(), 8);
  EXPECT_EQ(pool->GetNumOutboundHops(), 1);
  EXPECT_EQ(pool->GetNumInboundTunnels(), 30);
  EXPECT_EQ(pool->GetNumOutboundTunnels(), 30);
  EXPECT_EQ(pool->GetInboundVariance(), -1);  // untouched
}

TEST_F(TunnelPoolTest, NextTunnelOfAnEmptyListIsNone) {
  auto pool = Pool();
  EXPECT_EQ(pool->GetNextOutboundTunnel(nullptr, 0xFF), nullptr);
  EXPECT_EQ(pool->GetNextInboundTunnel(nullptr, 0xFF), nullptr);
}

TEST_F(TunnelPoolTest, TheExcludedTunnelIsTheLastResort) {
  auto pool = Pool();
  std::shared_ptr<OutboundTunnel> only = Outbound(2);
  pool->TunnelCreated(only);
  // The excluded tunnel is the only one in the pool, so it is returned after all rather than
  // nothing. That fall-back still needs a usable state: once the tunnel has failed, the answer is
  // null.
  for (int i = 0; i < 10; i++) EXPECT_EQ(pool->GetNextOutboundTunnel(only, 0xFF), only);
  only->SetState(i2p::tunnel::eTunnelStateFailed);
  EXPECT_EQ(pool->GetNextOutboundTunnel(only, 0xFF), nullptr);
}

TEST_F(TunnelPoolTest, ASingleAcceptableTunnelIsAlwaysTaken) {
  auto pool = Pool();
  std::shared_ptr<InboundTunnel> pending = Inbound(2, 0);
  pending->SetState(i2p::tunnel::eTunnelStatePending);
  std::shared_ptr<InboundTunnel> good = Inbound(2, 5);
  // The pending tunnel is the newer of the two, so the walk has to pass over it by its state.
  // Twenty calls rule out a lucky pick.
  pool->TunnelCreated(pending);
  pool->TunnelCreated(good);
  for (int i = 0; i < 20; i++) EXPECT_EQ(pool->GetNextInboundTunnel(nullptr, 0xFF), good);
}

TEST_F(TunnelPoolTest, FarEndMustShareATransportUnlessOnlySlowTunnelsQualify) {
  auto pool = Pool();
  std::shared_ptr<OutboundTunnel> v4 = Outbound(2, 0, 10, 0x01), v6 = Outbound(2, 1, 10, 0x02);
  pool->TunnelCreated(v4);
  pool->TunnelCreated(v6);
  // The second argument is a bit mask of transports. v4 has 0x01 and shares no bit with 0x02, so
  // only v6 can be chosen, although v4 is newer.
  for (int i = 0; i < 20; i++) EXPECT_EQ(pool->GetNextOutboundTunnel(nullptr, 0x02), v6);

  // Every qualifying tunnel slow: the second walk takes any established one.
  auto slowPool = Pool();
  std::shared_ptr<OutboundTunnel> slow = Outbound(2, 0, 900, 0x02), other = Outbound(2, 1, 10, 0x01);
  ASSERT_TRUE(slow->IsSlow());
  slowPool->TunnelCreated(slow);
  slowPool->TunnelCreated(other);
  std::set<std::shared_ptr<OutboundTunnel> > seen;
  // Both tunnels must turn up, even other, whose 0x01 does not match the mask 0x02. With 64 random
  // picks from two tunnels, missing one of them is very unlikely.
  for (int i = 0; i < 64; i++) seen.insert(slowPool->GetNextOutboundTunnel(nullptr, 0x02));
  EXPECT_EQ(seen, (std::set<std::shared_ptr<OutboundTunnel> >{slow, other}));
}

TEST_F(TunnelPoolTest, TunnelsOutsideTheLatencyRangeAreSkipped) {
  auto pool = Pool();
  pool->RequireLatency(100, 200);
  ASSERT_TRUE(pool->HasLatencyRequirement());
  std::shared_ptr<InboundTunnel> fast = Inbound(2, 0, 50), fits = Inbound(2, 1, 150), unknown = Inbound(2, 2);
  for (const auto& t : {fast, fits, unknown}) pool->TunnelCreated(t);
  std::set<std::shared_ptr<InboundTunnel> > seen;
  // A latency of 50 lies below the required 100 to 200, so fast must never appear. No expectation
  // is set for unknown, whose latency has not been measured.
  for (int i = 0; i < 64; i++) seen.insert(pool->GetNextInboundTunnel(nullptr, 0xFF));
  EXPECT_EQ(seen.count(fast), 0u);
  EXPECT_EQ(seen.count(fits), 1u);
}

TEST_F(TunnelPoolTest, ATestFailedTunnelIsStillHandedOut) {
  auto pool = Pool();
  std::shared_ptr<OutboundTunnel> tunnel = Outbound(2);
  tunnel->SetState(i2p::tunnel::eTunnelStateTestFailed);
  pool->TunnelCreated(tunnel);
  // A failed test alone does not take a tunnel out of the selection, unlike the failed state,
  // which does.
  EXPECT_EQ(pool->GetNextOutboundTunnel(nullptr, 0xFF), tunnel);
}

TEST_F(TunnelPoolTest, TheChoiceComesFromTheNewerHalf) {
  auto pool = Pool();
  std::vector<std::shared_ptr<OutboundTunnel> > tunnels;
  // Ages of 0 to 50 seconds in steps of ten give the list a definite order, newest first, which
  // matches the order of the vector.
  for (uint32_t age = 0; age < 6; age++) {
    tunnels.push_back(Outbound(2, age * 10));
    pool->TunnelCreated(tunnels.back());
  }
  std::set<std::shared_ptr<OutboundTunnel> > seen;
  // With six tunnels the bound is between 0 and 3, so the pick falls among the first four and
  // never on the two oldest. The many calls make it very unlikely that one of the four is missed.
  for (int i = 0; i < 200; i++) seen.insert(pool->GetNextOutboundTunnel(nullptr, 0xFF));
  // bound = rnd % 4: the walk stops once it has passed bound + 1 tunnels
  EXPECT_EQ(seen, (std::set<std::shared_ptr<OutboundTunnel> >(tunnels.begin(), tunnels.begin() + 4)));
}

TEST_F(TunnelPoolTest, LeaseSetTunnelsHoldTheFirstSlowOneBack) {
  auto pool = Pool();
  std::shared_ptr<InboundTunnel> a = Inbound(2, 0, 900), b = Inbound(2, 1), c = Inbound(2, 2, 900),
                                 d = Inbound(2, 3);
  for (const auto& t : {a, b, c, d}) pool->TunnelCreated(t);
  // The newest tunnel a is slow and is set aside, while c, also slow, is taken because only the
  // first slow one is held back. Although four were asked for, a is not added to the three found.
  EXPECT_EQ(pool->GetInboundTunnels(4), (std::vector<std::shared_ptr<InboundTunnel> >{b, c, d}));
  EXPECT_EQ(pool->GetInboundTunnels(2), (std::vector<std::shared_ptr<InboundTunnel> >{b, c}));

  auto small = Pool();
  small->TunnelCreated(a);
  small->TunnelCreated(b);
  // With b alone the result would be too short, so a is used after all. It goes to the end, behind
  // the older b.
  EXPECT_EQ(small->GetInboundTunnels(4), (std::vector<std::shared_ptr<InboundTunnel> >{b, a}));
}

TEST_F(TunnelPoolTest, NewOutboundTunnelKeepsTheEndpoint) {
  auto pool = Pool();
  auto current = Outbound(2, 0);
  // An established tunnel is its own answer, and the flag is false because nothing changes for the
  // stream.
  EXPECT_EQ(pool->GetNewOutboundTunnel(current), std::make_pair(std::shared_ptr<OutboundTunnel>(current), false));

  auto sameEnd = std::make_shared<BuiltOutboundTunnel>(2, 0xFF, MakeRouterRecord()->GetRouterIdentity());
  sameEnd->SetState(i2p::tunnel::eTunnelStateEstablished);
  auto failed = std::make_shared<BuiltOutboundTunnel>(3, 0xFF, nullptr);
  // a tunnel through other routers to the same endpoint
  auto stillUp = std::make_shared<BuiltOutboundTunnel>(2, 0xFF, nullptr);
  stillUp->SetState(i2p::tunnel::eTunnelStateEstablished);
  pool->TunnelCreated(std::shared_ptr<OutboundTunnel>(stillUp));
  failed->SetState(i2p::tunnel::eTunnelStateFailed);
  // Neither failed nor stillUp was given an endpoint identity, and the flag comes back true.
  // Further down, where both tunnels are built with one endpointIdent, it is false.
  auto result = pool->GetNewOutboundTunnel(failed);
  EXPECT_EQ(result.first, stillUp);
  EXPECT_TRUE(result.second);

  auto endpointIdent = MakeRouterRecord()->GetRouterIdentity();
  auto old = std::make_shared<BuiltOutboundTunnel>(2, 0xFF, endpointIdent);
  auto replacement = std::make_shared<BuiltOutboundTunnel>(3, 0xFF, endpointIdent);
  replacement->SetState(i2p::tunnel::eTunnelStateEstablished);
  pool->TunnelCreated(std::shared_ptr<OutboundTunnel>(replacement));
  old->SetState(i2p::tunnel::eTunnelStateFailed);
  // stillUp is still established in the same pool, so repeated calls show that the tunnel with the
  // matching endpoint is preferred each time and not just picked by chance.
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(pool->GetNewOutboundTunnel(old), std::make_pair(std::shared_ptr<OutboundTunnel>(replacement), false));
}

TEST_F(TunnelPoolTest, LowestLatencyAmongKnownLatencies) {
  auto pool = Pool();
  std::shared_ptr<InboundTunnel> unknown = Inbound(2, 0), slower = Inbound(2, 1, 300), faster = Inbound(2, 2, 100);
  for (const auto& t : {unknown, slower, faster}) pool->TunnelCreated(t);
  // A tunnel without a measured latency must not count as the quickest. If its missing value were
  // read as 0, unknown would win over the 100 of faster.
  EXPECT_EQ(pool->GetLowestLatencyInboundTunnel(nullptr), faster);
  // The excluded tunnel is passed over here, so the next best, with 300, is returned.
  EXPECT_EQ(pool->GetLowestLatencyInboundTunnel(faster), slower);
  EXPECT_EQ(pool->GetLowestLatencyOutboundTunnel(nullptr), nullptr);
}

TEST_F(TunnelPoolTest, ListsAreNewestFirstAndExpiredTunnelsLeave) {
  auto pool = Pool();
  std::shared_ptr<InboundTunnel> older = Inbound(2, 50), newer = Inbound(2, 10);
  auto twin = Inbound(2, 10);
  // The same creation time is set on purpose: an ordered container that compared nothing but the
  // time would treat twin as a duplicate of newer and lose it.
  twin->SetCreationTime(newer->GetCreationTime());
  for (const auto& t : {older, newer, std::shared_ptr<InboundTunnel>(twin)}) {
    // The link to the pool is set by hand, so that the checks below can show TunnelExpired and
    // DetachTunnels clearing it.
    t->SetTunnelPool(pool);
    pool->TunnelCreated(t);
  }
  auto list = pool->GetInboundTunnels();
  ASSERT_EQ(list.size(), 3u);  // equal creation times do not collapse
  EXPECT_EQ(*list.rbegin(), older);
  pool->TunnelExpired(older);
  EXPECT_EQ(older->GetTunnelPool(), nullptr);
  EXPECT_EQ(pool->GetInboundTunnels().size(), 2u);
  pool->DetachTunnels();
  EXPECT_TRUE(pool->GetInboundTunnels().empty());
  EXPECT_EQ(newer->GetTunnelPool(), nullptr);
}

TEST_F(TunnelPoolTest, CreatedTunnelsReachOnlyActivePoolsAndRenewTheLeaseSet) {
  auto pool = Pool();
  auto destination = std::make_shared<PoolDestination>();
  pool->SetLocalDestination(destination);
  pool->TunnelCreated(std::shared_ptr<InboundTunnel>(Inbound(2)));
  // Only a new inbound tunnel changes what a lease set publishes, so the outbound one added next
  // leaves the count at 1.
  EXPECT_EQ(destination->leaseSetUpdates, 1);
  pool->TunnelCreated(std::shared_ptr<OutboundTunnel>(Outbound(2)));
  EXPECT_EQ(destination->leaseSetUpdates, 1);
  pool->SetActive(false);
  pool->TunnelCreated(std::shared_ptr<InboundTunnel>(Inbound(2)));
  // An inactive pool does not take the tunnel in, so the list still holds just the first inbound
  // tunnel.
  EXPECT_EQ(pool->GetInboundTunnels().size(), 1u);
}

TEST_F(TunnelPoolTest, ARebuiltInboundTunnelRetiresTheOldOneOfItsGateway) {
  auto pool = Pool();
  auto gateway = MakeRouterRecord()->GetRouterIdentity();
  auto old = std::make_shared<BuiltInboundTunnel>(2, 0xFF, gateway);
  auto unrelated = std::make_shared<BuiltInboundTunnel>(2);
  for (const auto& t : {old, unrelated}) {
    t->SetState(i2p::tunnel::eTunnelStateEstablished);
    pool->TunnelCreated(std::shared_ptr<InboundTunnel>(t));
    // Set after TunnelCreated, because that call clears the flag on the tunnel it receives, as the
    // check on fresh shows.
    t->SetRecreated(true);  // their replacements were asked for
  }
  auto fresh = std::make_shared<BuiltInboundTunnel>(2, 0xFF, gateway);
  fresh->SetState(i2p::tunnel::eTunnelStateEstablished);
  fresh->SetRecreated(true);
  // The flag on fresh makes the pool look for a recreated tunnel with the same gateway. It finds
  // old and lets it expire. unrelated has the flag too but another gateway, so it stays
  // established.
  pool->TunnelCreated(std::shared_ptr<InboundTunnel>(fresh));
  EXPECT_FALSE(fresh->IsRecreated());
  EXPECT_EQ(old->GetState(), i2p::tunnel::eTunnelStateExpiring);
  EXPECT_EQ(unrelated->GetState(), i2p::tunnel::eTunnelStateEstablished);
}

TEST_F(TunnelPoolTest, MessagesWithoutLocalDestinationAreDropped) {
  auto pool = Pool();
  testutil::LogCapture log(eLogWarning);
  pool->ProcessGarlicMessage(MakeMessage(64));
  EXPECT_TRUE(log.Contains("Tunnels: Local destination doesn't exist, dropped"));
  auto destination = std::make_shared<PoolDestination>();
  pool->SetLocalDestination(destination);
  pool->ProcessGarlicMessage(MakeMessage(64));
  pool->ProcessDeliveryStatus(MakeMessage(64, i2p::eI2NPDeliveryStatus));
  // The count is 1 and not 2: the message that came before the destination was set is gone, not
  // kept for later delivery.
  EXPECT_EQ(destination->garlics, 1);
  EXPECT_EQ(destination->statuses, 1);
}

}  // namespace
