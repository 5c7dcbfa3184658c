// Keeping pools and own tunnels alive: the pools' end-to-end tests (sent,
// answered, left unanswered, dropped), their management pass and fill, and
// the manager's upkeep of builds under way, ageing tunnels, rebuilds and the
// tunnels it builds for itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "BuildTestHelpers.h"
#include "PoolTestHelpers.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "i2np/I2NPBuilders.h"
#include "router/RouterContext.h"
#include "tunnel/TunnelPool.h"

using namespace tunneltest;
using i2p::tunnel::InboundTunnel;
using i2p::tunnel::OutboundTunnel;
using i2p::tunnel::TunnelPool;

namespace {

class PoolUpkeepTest : public ::testing::Test {
 protected:
  void SetUp() override { InitTestRouterContext(); }
  std::shared_ptr<TunnelPool> Pool(int ibHops = 2, int obHops = 2, int ibNum = 3, int obNum = 3) {
    auto pool = m_Manager.CreateTunnelPool(ibHops, obHops, ibNum, obNum, 0, 0, false);
    pool->SetLocalDestination(m_Destination);
    return pool;
  }
  // What the test tunnels kept holds their tests' drop handlers, which hold
  // the tunnels.
  void TearDown() override {
    for (const auto& t : m_Outbound) t->TakeSent();
  }
  template <class T>
  std::shared_ptr<T> Join(const std::shared_ptr<TunnelPool>& pool, std::shared_ptr<T> tunnel) {
    tunnel->SetTunnelPool(pool);
    if constexpr (std::is_base_of_v<InboundTunnel, T>) {
      pool->TunnelCreated(std::shared_ptr<InboundTunnel>(tunnel));
    } else {
      m_Outbound.push_back(tunnel);
      pool->TunnelCreated(std::shared_ptr<OutboundTunnel>(tunnel));
    }
    return tunnel;
  }
  static uint64_t Now() { return i2p::util::GetSecondsSinceEpoch(); }

  ScopedTransports m_Transports;
  ScopedNetDb m_NetDb;
  PoolManager m_Manager;
  std::shared_ptr<PoolDestination> m_Destination = std::make_shared<PoolDestination>();
  std::vector<std::shared_ptr<BuiltOutboundTunnel> > m_Outbound;
};

TEST_F(PoolUpkeepTest, APassTestsAsManyPairsAsTheShorterSideHas) {
  auto pool = Pool();
  std::vector<std::shared_ptr<BuiltOutboundTunnel> > outbound;
  for (int i = 0; i < 3; i++) outbound.push_back(Join(pool, Outbound(2, i)));
  auto notYet = Join(pool, Inbound(2, 5));
  notYet->SetState(i2p::tunnel::eTunnelStatePending);
  pool->TestTunnels(Now());
  EXPECT_EQ(pool->GetNumPendingTests(), 0u);  // no established inbound tunnel

  Join(pool, Inbound(2, 0));
  Join(pool, Inbound(2, 1));
  pool->TestTunnels(Now());
  EXPECT_EQ(pool->GetNumPendingTests(), 2u);
  EXPECT_EQ(m_Destination->keys, 2);
  size_t opened = 0;
  for (auto& t : outbound) opened += m_Destination->OpenTests(*t).size();
  EXPECT_EQ(opened, 2u);
}

TEST_F(PoolUpkeepTest, AnAnswerProvesBothTunnelsAndMeasuresThem) {
  auto pool = Pool();
  auto out = Join(pool, Outbound(2));
  auto in = Join(pool, Inbound(3));
  out->SetState(i2p::tunnel::eTunnelStateTestFailed);
  pool->TestTunnels(Now());
  auto tests = m_Destination->OpenTests(*out);
  ASSERT_EQ(tests.size(), 1u);
  // answered as if 50 ms after it left
  EXPECT_TRUE(pool->ProcessTunnelTest(tests[0].first, i2p::util::GetMonotonicMicroseconds() - 50000));
  EXPECT_EQ(out->GetState(), i2p::tunnel::eTunnelStateEstablished);
  EXPECT_EQ(out->GetMeanLatency(), 20);
  EXPECT_EQ(in->GetMeanLatency(), 30);
  EXPECT_FALSE(pool->ProcessTunnelTest(tests[0].first, 0));  // a repeat changes nothing
  EXPECT_EQ(out->GetMeanLatency(), 20);
}

TEST_F(PoolUpkeepTest, ZeroHopTunnelsAndFutureTimestamps) {
  struct Case {
    int obHops, ibHops;
    int64_t ago;  // microseconds; negative: in the future
    int obMs, ibMs;
  };
  for (auto c : {Case{0, 0, 50000, 25, 25}, Case{2, 3, -5000000, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.obHops) + "+" + std::to_string(c.ibHops));
    auto pool = Pool();
    auto out = Join(pool, Outbound(c.obHops));
    auto in = Join(pool, Inbound(c.ibHops));
    pool->TestTunnels(Now());
    auto tests = m_Destination->OpenTests(*out);
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_TRUE(pool->ProcessTunnelTest(tests[0].first, i2p::util::GetMonotonicMicroseconds() - c.ago));
    EXPECT_TRUE(out->LatencyIsKnown());
    EXPECT_EQ(out->GetMeanLatency(), c.obMs);
    EXPECT_EQ(in->GetMeanLatency(), c.ibMs);
  }
}

TEST_F(PoolUpkeepTest, TheAnswerThroughTheDispatcherForm) {
  auto pool = Pool();
  auto out = Join(pool, Outbound(1));
  Join(pool, Inbound(1));
  pool->TestTunnels(Now());
  auto tests = m_Destination->OpenTests(*out);
  ASSERT_EQ(tests.size(), 1u);
  auto msg = i2p::CreateTunnelTestMsg(tests[0].first);
  pool->ProcessTunnelTest(msg);
  EXPECT_EQ(pool->GetNumPendingTests(), 0u);
  EXPECT_TRUE(out->LatencyIsKnown());
}

TEST_F(PoolUpkeepTest, UnansweredTestsFailTunnelsButKeepTheLastOfADirection) {
  auto pool = Pool();
  auto o1 = Join(pool, Outbound(2, 0)), o2 = Join(pool, Outbound(2, 1));
  auto i1 = Join(pool, Inbound(2, 0));
  testutil::LogCapture log(eLogDebug);
  pool->TestTunnels(Now());
  auto pending = m_Destination->OpenTests(*o1);
  auto pending2 = m_Destination->OpenTests(*o2);
  pending.insert(pending.end(), pending2.begin(), pending2.end());
  ASSERT_EQ(pending.size(), 1u);  // one inbound tunnel: one pair
  auto tested = pending2.empty() ? o1 : o2;

  pool->TestTunnels(Now());  // the first goes unanswered
  EXPECT_TRUE(log.Contains("Tunnels: Test of tunnel " + std::to_string(pending[0].first) + " failed"));
  EXPECT_EQ(tested->GetState(), i2p::tunnel::eTunnelStateTestFailed);
  EXPECT_EQ(i1->GetState(), i2p::tunnel::eTunnelStateTestFailed);
  EXPECT_FALSE(pool->ProcessTunnelTest(pending[0].first, i2p::util::GetMonotonicMicroseconds()));  // too late
  EXPECT_EQ(tested->GetState(), i2p::tunnel::eTunnelStateTestFailed);
  // still handed out
  EXPECT_EQ(pool->GetNextInboundTunnel(nullptr, 0xFF), i1);
  int updatesBefore = m_Destination->leaseSetUpdates;

  // Keep testing the same outbound tunnel: the other one leaves the test.
  o1->SetState(i2p::tunnel::eTunnelStateTestFailed);
  o2->SetState(i2p::tunnel::eTunnelStateTestFailed);
  log.Clear();
  pool->TestTunnels(Now());  // the second unanswered test
  // The inbound tunnel is the last of its direction: kept, replaced.
  EXPECT_EQ(i1->GetState(), i2p::tunnel::eTunnelStateTestFailed);
  EXPECT_EQ(pool->GetInboundTunnels().size(), 1u);
  EXPECT_TRUE(log.Contains("Tunnels: Creating destination inbound tunnel..."));
  EXPECT_GT(m_Destination->leaseSetUpdates, updatesBefore);
  // The outbound one of that test had a sibling: failed and gone.
  auto outs = pool->GetOutboundTunnels();
  ASSERT_EQ(outs.size(), 1u);
  auto gone = outs.count(o1) ? o2 : o1;
  EXPECT_EQ(gone->GetState(), i2p::tunnel::eTunnelStateFailed);
}

TEST_F(PoolUpkeepTest, ADroppedTestFailsItsOutboundTunnelAtOnce) {
  auto pool = Pool();
  auto out = Join(pool, Outbound(2));
  auto in = Join(pool, Inbound(2));
  pool->TestTunnels(Now());
  auto sent = out->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].data->dropCallback);
  sent[0].data->dropCallback();
  EXPECT_EQ(out->GetState(), i2p::tunnel::eTunnelStateFailed);
  EXPECT_TRUE(pool->GetOutboundTunnels().empty());  // even the last one
  EXPECT_EQ(pool->GetNumPendingTests(), 0u);
  EXPECT_EQ(in->GetState(), i2p::tunnel::eTunnelStateEstablished);
}

TEST_F(PoolUpkeepTest, WithoutDestinationOldTestsFailAndNoNewOnesGo) {
  auto pool = Pool();
  auto out = Join(pool, Outbound(2));
  Join(pool, Inbound(2));
  pool->TestTunnels(Now());
  pool->SetLocalDestination(nullptr);
  pool->TestTunnels(Now());
  EXPECT_EQ(out->GetState(), i2p::tunnel::eTunnelStateTestFailed);
  EXPECT_EQ(pool->GetNumPendingTests(), 0u);
}

TEST_F(PoolUpkeepTest, AnExpiredTunnelLeavesItsPendingTest) {
  auto pool = Pool();
  auto out = Join(pool, Outbound(2));
  auto in = Join(pool, Inbound(3));
  pool->TestTunnels(Now());
  auto tests = m_Destination->OpenTests(*out);
  ASSERT_EQ(tests.size(), 1u);
  pool->TunnelExpired(std::shared_ptr<InboundTunnel>(in));
  EXPECT_TRUE(pool->ProcessTunnelTest(tests[0].first, i2p::util::GetMonotonicMicroseconds() - 40000));
  EXPECT_EQ(out->GetMeanLatency(), 40);  // the whole delta
  EXPECT_FALSE(in->LatencyIsKnown());
}

TEST_F(PoolUpkeepTest, ManageTimeWindow) {
  struct Case {
    int64_t offset;
    bool works;
  };
  for (auto c : {Case{1, true}, Case{-21, true}, Case{0, false}, Case{-20, false}}) {
    SCOPED_TRACE(c.offset);
    auto pool = Pool(2, 2, 1, 1);
    uint64_t t = pool->GetNextManageTime();
    testutil::LogCapture log(eLogDebug);
    pool->ManageTunnels(t + c.offset);
    EXPECT_EQ(log.Contains("Tunnels: Creating destination outbound tunnel..."), c.works);
    if (c.works) {
      EXPECT_GE(pool->GetNextManageTime(), t + c.offset + 10);
      EXPECT_LE(pool->GetNextManageTime(), t + c.offset + 14);
    } else
      EXPECT_EQ(pool->GetNextManageTime(), t);
  }
}

TEST_F(PoolUpkeepTest, AnIdleDestinationsPoolBuildsAndTestsNothing) {
  auto pool = Pool(2, 2, 1, 1);
  auto out = Join(pool, Outbound(2));
  Join(pool, Inbound(2));
  m_Destination->SetIsIdling(true);
  testutil::LogCapture log(eLogDebug);
  uint64_t t = pool->GetNextManageTime() + 1;
  pool->ManageTunnels(t);
  EXPECT_EQ(pool->GetNumPendingTests(), 0u);
  EXPECT_GE(pool->GetNextManageTime(), t + 10);
  m_Destination->SetIsIdling(false);
  pool->ManageTunnels(pool->GetNextManageTime() + 1);
  EXPECT_EQ(pool->GetNumPendingTests(), 1u);
}

TEST_F(PoolUpkeepTest, AtMostThreeBuildsPerDirectionAndPass) {
  auto pool = Pool(1, 1, 5, 0);
  m_NetDb->SetRandomPool(MakeRouterRecords(4));
  pool->CreateTunnels(Now());
  // inbound requests go to their first hop directly while we have no tunnel
  EXPECT_EQ(m_Transports->Singles().size(), 3u);
  pool->CreateTunnels(Now());  // nothing was established meanwhile
  EXPECT_EQ(m_Transports->Singles().size(), 6u);
}

TEST_F(PoolUpkeepTest, ZeroHopInboundTunnelsAndTheLeaseSet) {
  struct Case {
    int quantity, established, updates;
  };
  for (auto c : {Case{2, 0, 2}, Case{3, 0, 3}, Case{3, 1, 3}}) {
    SCOPED_TRACE(std::to_string(c.quantity) + " with " + std::to_string(c.established));
    auto destination = std::make_shared<PoolDestination>();
    auto pool = m_Manager.CreateTunnelPool(0, 0, c.quantity, 0, 0, 0, false);
    pool->SetLocalDestination(destination);
    for (int i = 0; i < c.established; i++) Join(pool, Inbound(0, 1000 + i));
    destination->leaseSetUpdates = 0;
    pool->CreateTunnels(Now());
    EXPECT_EQ(static_cast<int>(pool->GetInboundTunnels().size()), c.quantity);
    // every new zero-hop tunnel renews it; the pass adds one unless all are new
    int created = c.quantity - c.established;
    EXPECT_EQ(destination->leaseSetUpdates, created + (created < c.quantity ? 1 : 0));
  }
}

TEST_F(PoolUpkeepTest, TheReplyTunnelOfAnOutboundBuild) {
  m_NetDb->SetRandomPool(MakeRouterRecords(3));
  // the manager's own zero-hop tunnel, of no pool
  m_Manager.CreateZeroHopsInboundTunnel(nullptr);

  auto pool = Pool(2, 2, 1, 1);
  Join(pool, Inbound(2, 200));
  Join(pool, Outbound(2, 200));
  pool->CreateOutboundTunnel(Now());
  EXPECT_EQ(m_Destination->keys, 1);  // our own inbound tunnel: our key

  auto other = std::make_shared<PoolDestination>();
  auto alone = m_Manager.CreateTunnelPool(2, 2, 1, 1, 0, 0, false);
  alone->SetLocalDestination(other);
  Join(alone, Inbound(2, 200));
  alone->CreateOutboundTunnel(Now());
  EXPECT_EQ(other->keys, 0);  // the router's zero-hop tunnel: the router's key
  EXPECT_EQ(m_Transports->Singles().size(), 2u);
}

TEST_F(PoolUpkeepTest, NoReplyTunnelNoOutboundBuild) {
  m_NetDb->SetRandomPool(MakeRouterRecords(3));
  auto pool = Pool(2, 2, 1, 1);
  testutil::LogCapture log(eLogError);
  pool->CreateOutboundTunnel(Now());
  EXPECT_TRUE(log.Contains("Tunnels: Can't create outbound tunnel, no inbound tunnels found"));
  EXPECT_TRUE(m_Transports->Singles().empty());
}

TEST_F(PoolUpkeepTest, ABuildWithoutReplyIsGivenUpAfterThirtySeconds) {
  auto hops = MakeRouterRecords(2);
  auto pool = Pool();
  auto config = std::make_shared<i2p::tunnel::TunnelConfig>(
      i2p::tunnel::TunnelPeers{hops[0]->GetRouterIdentity(), hops[1]->GetRouterIdentity()});
  auto tunnel = m_Manager.CreateInboundTunnel(config, pool, nullptr);
  ASSERT_EQ(tunnel->GetState(), i2p::tunnel::eTunnelStatePending);
  int failedBefore = 100 - m_Manager.GetTotalTunnelCreationSuccessRate();
  (void)failedBefore;
  m_Manager.ManagePendingTunnels(tunnel->GetCreationTime() + 30);
  EXPECT_TRUE(m_NetDb->NonReplied().empty());
  m_Manager.ManagePendingTunnels(tunnel->GetCreationTime() + 31);
  auto charged = m_NetDb->NonReplied();
  ASSERT_EQ(charged.size(), 2u);
  EXPECT_EQ(charged[0], std::make_pair(hops[0]->GetIdentHash(), 2));
  EXPECT_EQ(charged[1], std::make_pair(hops[1]->GetIdentHash(), 2));
  EXPECT_EQ(m_Manager.GetTotalTunnelCreationSuccessRate(), 0);
  EXPECT_EQ(m_Manager.GetPendingInboundTunnel(0), nullptr);
}

TEST_F(PoolUpkeepTest, AgeingOwnTunnels) {
  auto pool = Pool(2, 2, 1, 1);
  uint32_t now = static_cast<uint32_t>(Now());
  auto add = [&](int hops, uint32_t age) {
    auto t = Inbound(hops, 0);
    t->SetCreationTime(now - age);
    t->SetTunnelPool(pool);
    m_Manager.AddInboundTunnel(t);
    return t;
  };
  auto young = add(2, 500), due = add(2, 575), otherLength = add(3, 575), expiring = add(2, 605), old = add(2, 665);
  ASSERT_EQ(pool->GetInboundTunnels().size(), 5u);
  m_Manager.ManageTunnels(now);
  EXPECT_FALSE(young->IsRecreated());
  EXPECT_TRUE(due->IsRecreated());
  EXPECT_FALSE(otherLength->IsRecreated());
  EXPECT_EQ(expiring->GetState(), i2p::tunnel::eTunnelStateExpiring);
  EXPECT_EQ(due->GetState(), i2p::tunnel::eTunnelStateEstablished);
  EXPECT_EQ(old->GetTunnelPool(), nullptr);
  EXPECT_EQ(pool->GetInboundTunnels().count(old), 0u);
  EXPECT_EQ(m_Manager.GetTunnel(old->GetTunnelID()), nullptr);
  EXPECT_EQ(m_Manager.GetTunnel(young->GetTunnelID()), young);
  auto list = m_Manager.GetInboundTunnels();
  EXPECT_EQ(std::count(list.begin(), list.end(), old), 0);
  EXPECT_EQ(list.size(), 4u);
}

TEST_F(PoolUpkeepTest, ARouterWithoutTunnelsStartsWithZeroHopsAndTheExploratoryPool) {
  auto routers = MakeRouterRecords(2);
  m_NetDb->SetRandomPool(routers);
  uint64_t now = Now();
  m_Manager.ManageTunnels(now);
  EXPECT_EQ(m_Manager.CountInboundTunnels(), 1);
  EXPECT_EQ(m_Manager.CountOutboundTunnels(), 1);
  auto exploratory = m_Manager.GetExploratoryPool();
  ASSERT_NE(exploratory, nullptr);
  EXPECT_TRUE(exploratory->IsExploratory());
  EXPECT_EQ(exploratory->GetLocalDestination(), i2p::context.GetSharedDestination());
  EXPECT_EQ(exploratory->GetNumInboundHops(), 2);
  EXPECT_EQ(exploratory->GetNumOutboundTunnels(), 3);
  // the outbound side already counts the new zero-hop tunnel: fewer than 3,
  // so a one-hop outbound tunnel answering into the zero-hop inbound one
  EXPECT_EQ(m_Transports->Singles().size(), 1u);

  // then one-hop tunnels of its own while it has fewer than 3
  m_Manager.ManageTunnels(now + 15);
  EXPECT_EQ(m_Manager.GetExploratoryPool(), exploratory);
  EXPECT_EQ(m_Manager.CountInboundTunnels(), 1);
  EXPECT_EQ(m_Transports->Singles().size(), 3u);  // an inbound and an outbound request more
}

TEST_F(PoolUpkeepTest, PoolManagementWalksActivePoolsOnly) {
  auto active = Pool(1, 1, 1, 1), stopped = Pool(1, 1, 1, 1);
  m_Manager.StopTunnelPool(stopped);
  uint64_t t = std::max(active->GetNextManageTime(), stopped->GetNextManageTime()) + 1;
  uint64_t stoppedTime = stopped->GetNextManageTime();
  m_Manager.ManageTunnelPools(t);
  EXPECT_NE(active->GetNextManageTime(), t - 1);
  EXPECT_GE(active->GetNextManageTime(), t + 10);
  EXPECT_EQ(stopped->GetNextManageTime(), stoppedTime);
  m_Manager.DeleteTunnelPool(active);
  auto pools = m_Manager.GetTunnelPools();
  EXPECT_EQ(std::count(pools.begin(), pools.end(), active), 0);
}

// A destination that deletes its pool when it goes, as a client destination
// does, and whose last reference ends up in its pool's pass: the client
// context stopped it while the pass was under way.
class PoolDeletingDestination : public PoolDestination {
 public:
  PoolDeletingDestination(PoolManager& manager, std::shared_ptr<TunnelPool> pool)
      : m_Manager(manager), m_Pool(std::move(pool)) {}
  ~PoolDeletingDestination() override { m_Manager.DeleteTunnelPool(m_Pool); }
  void SetLeaseSetUpdated(bool updated) override {
    PoolDestination::SetLeaseSetUpdated(updated);
    m_Pool->SetLocalDestination(nullptr);  // what the pass holds is now all there is
  }

 private:
  PoolManager& m_Manager;
  std::shared_ptr<TunnelPool> m_Pool;
};

// The destination goes on the "Tunnels" thread, inside the walk over the
// pools: its pool is deleted there and the walk goes on. A walk that held the
// manager's pool list meanwhile waited for itself for ever, and the router
// hung in its stop, joining that thread.
TEST_F(PoolUpkeepTest, ADestinationThatGoesDuringItsPoolsPassDeletesItsPool) {
  auto manager = std::make_unique<PoolManager>();
  // zero hops, more inbound tunnels than one pass builds: the pass tells the
  // destination its lease set changed
  auto pool = manager->CreateTunnelPool(0, 0, 5, 1, 0, 0, false);
  auto destination = std::make_shared<PoolDeletingDestination>(*manager, pool);
  std::weak_ptr<PoolDeletingDestination> watched = destination;
  pool->SetLocalDestination(std::move(destination));

  std::promise<void> passed;
  auto done = passed.get_future();
  std::thread pass([&manager, &pool, &passed] {
    manager->ManageTunnelPools(pool->GetNextManageTime() + 1);
    passed.set_value();
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The thread waits on a mutex of the manager for good: both are left.
    pass.detach();
    (void)manager.release();
    FAIL() << "the pass over the pools never ended";
  }
  pass.join();
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(pool->IsActive());
  auto pools = manager->GetTunnelPools();
  EXPECT_EQ(std::find(pools.begin(), pools.end(), pool), pools.end());
}

}  // namespace
