#include <gtest/gtest.h>
#include <set>

#include "TransportTestHelpers.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "router/RouterContext.h"

using namespace transporttest;

namespace {

class Traffic : public TestTransports {
 public:
  using Transports::eIn15s;
  using Transports::eIn1s;
  using Transports::eOut15s;
  using Transports::eOut1s;
  using Transports::eOut300s;
  using Transports::eTransit15s;
  using Transports::eTransit1s;
  using Transports::eTransit300s;
  using Transports::m_Bandwidth;
};

constexpr uint64_t T0 = 1700000000000;

}  // namespace

// The ring is driven by hand here: the manager is not started.
TEST(BandwidthRing, OldestOfThreeHundredAndOneSamples) {
  Traffic t;
  t.InitTrafficSamples(T0);
  t.UpdateSentBytes(1000000);  // a burst before the first tick, out of every later window
  t.UpdateBandwidthSample(T0 + 1000);
  EXPECT_EQ(t.GetOutBandwidth(), 1000000u);
  for (uint64_t k = 2; k <= 301; k++) {
    t.UpdateSentBytes(3000);
    t.UpdateBandwidthSample(T0 + k * 1000);
  }
  EXPECT_EQ(t.GetOutBandwidth(), 3000u);
  EXPECT_EQ(t.GetOutBandwidth15s(), 3000u);
  EXPECT_EQ(t.m_Bandwidth[Traffic::eOut300s].load(), 3000u);
  t.UpdateSentBytes(3000);
  t.UpdateBandwidthSample(T0 + 302 * 1000);  // wraps round
  EXPECT_EQ(t.m_Bandwidth[Traffic::eOut300s].load(), 3000u);
}

TEST(BandwidthRing, ClockStepBackKeepsOneSecondValues) {
  Traffic t;
  t.InitTrafficSamples(T0);
  t.UpdateReceivedBytes(1000);
  t.UpdateBandwidthSample(T0 + 1000);
  ASSERT_EQ(t.GetInBandwidth(), 1000u);
  ASSERT_EQ(t.GetInBandwidth15s(), 66u);  // 1000 bytes over 15 s
  testutil::LogCapture log;
  t.UpdateReceivedBytes(500);
  t.UpdateBandwidthSample(T0 + 2000 - 10000);  // a second later, but the clock went back 10 s
  EXPECT_TRUE(log.WaitFor("Transports: Backward clock jump detected, got -9000 instead of 1000"));
  EXPECT_EQ(t.GetInBandwidth(), 1000u);
  // the 15 s window now spans 5 s: 1500 bytes
  EXPECT_EQ(t.GetInBandwidth15s(), 300u);
}

TEST(Congestion, LevelsFromTheLimits) {
  Traffic t;
  const int oldLimit = i2p::context.GetBandwidthLimit();
  i2p::context.SetBandwidth(100);  // kB/s
  i2p::context.SetShareRatio(100);
  ASSERT_EQ(i2p::context.GetBandwidthLimit(), 100);
  t.m_Bandwidth[Traffic::eIn15s] = 51200;
  t.m_Bandwidth[Traffic::eOut15s] = 20000;
  EXPECT_EQ(t.GetCongestionLevel(false), 50);
  EXPECT_EQ(t.GetCongestionLevel(true), 0);
  // short term, transit counts over the last second, not 15
  t.m_Bandwidth[Traffic::eTransit15s] = 102400;
  EXPECT_EQ(t.GetCongestionLevel(false), 50);
  t.m_Bandwidth[Traffic::eTransit1s] = 81920;
  EXPECT_EQ(t.GetCongestionLevel(false), 80);
  t.m_Bandwidth[Traffic::eTransit300s] = 204800;
  EXPECT_EQ(t.GetCongestionLevel(true), 200);
  i2p::context.SetShareRatio(0);
  EXPECT_EQ(t.GetCongestionLevel(false), 100);
  i2p::context.SetShareRatio(100);
  i2p::context.SetBandwidth(oldLimit);
}

TEST(Bans, ExistingBanKeepsItsExpiryAndExpiredOnesGo) {
  TestTransports t;
  const auto a = boost::asio::ip::make_address("45.30.0.1");
  EXPECT_FALSE(t.IsBanned(a));
  EXPECT_TRUE(t.AddBan(a));
  uint64_t expiry;
  {
    std::lock_guard<std::mutex> l(t.m_BanMutex);
    expiry = t.m_BanList.at(a);
  }
  const uint64_t now = i2p::util::GetMonotonicSeconds();
  EXPECT_GE(expiry, now + 1800 - 1);
  EXPECT_LT(expiry, now + 1800 + 540 + 1);
  EXPECT_FALSE(t.AddBan(a));
  {
    std::lock_guard<std::mutex> l(t.m_BanMutex);
    EXPECT_EQ(t.m_BanList.at(a), expiry);
    t.m_BanList[a] = i2p::util::GetMonotonicSeconds();  // expires now
  }
  EXPECT_FALSE(t.IsBanned(a));
  std::lock_guard<std::mutex> l(t.m_BanMutex);
  EXPECT_EQ(t.m_BanList.count(a), 0u);
}

TEST(RestrictedRoutes, ByRouters) {
  TestTransports t;
  transporttest::RecordOptions o;
  o.ntcp2v4 = "45.31.0.1";
  auto r1 = AddRecord(o), r2 = AddRecord(o), other = AddRecord(o);
  ASSERT_TRUE(r1 && r2 && other);
  EXPECT_FALSE(t.RoutesRestricted());
  EXPECT_FALSE(t.IsTrustedRouter(r1->GetIdentHash()));
  t.RestrictRoutesToRouters({r1->GetIdentHash(), r2->GetIdentHash()});
  EXPECT_TRUE(t.RoutesRestricted());
  EXPECT_TRUE(t.IsRestrictedPeer(r1->GetIdentHash()));
  EXPECT_TRUE(t.IsRestrictedPeer(r2->GetIdentHash()));
  EXPECT_FALSE(t.IsRestrictedPeer(other->GetIdentHash()));
  std::set<IdentHash> seen;
  for (int i = 0; i < 40; i++) {
    auto p = t.GetRestrictedPeer();
    ASSERT_TRUE(p);
    seen.insert(p->GetIdentHash());
  }
  EXPECT_EQ(seen, (std::set<IdentHash>{r1->GetIdentHash(), r2->GetIdentHash()}));
}

TEST(RestrictedRoutes, ByFamilies) {
  TestTransports t;
  // names the family table does not know restrict nothing
  t.RestrictRoutesToFamilies({"NoSuchFamily"});
  EXPECT_FALSE(t.RoutesRestricted());
  transporttest::RecordOptions o;
  o.ntcp2v4 = "45.32.0.1";
  auto r = AddRecord(o);
  ASSERT_TRUE(r);
  t.RestrictRoutesToRouters({r->GetIdentHash()});
  {
    std::lock_guard<std::mutex> l(t.m_FamilyMutex);
    t.m_TrustedFamilies = {4242};  // a known family with no router in the database
  }
  EXPECT_TRUE(t.RoutesRestricted());
  EXPECT_FALSE(t.GetRestrictedPeer()) << "a picked family does not fall back to the trusted routers";
  t.RestrictRoutesToRouters({});
  EXPECT_TRUE(t.RoutesRestricted());
  EXPECT_FALSE(t.IsRestrictedPeer(r->GetIdentHash()));
}
