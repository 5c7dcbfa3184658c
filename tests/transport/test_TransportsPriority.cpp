#include <gtest/gtest.h>

#include <set>

#include "TransportTestHelpers.h"
#include "base/Timestamp.h"
#include "netdb/Profiling.h"

using namespace transporttest;
using i2p::transport::Peer;

namespace {

using Order = std::vector<uint8_t>;
constexpr uint8_t N4 = RouterInfo::eNTCP2V4, S4 = RouterInfo::eSSU2V4;

class Priority : public ::testing::Test {
 protected:
  void SetUp() override { t.Start(true, true); }
  void TearDown() override { t.Stop(); }

  // The orders seen over runs of SetPriority; before each run the record's
  // cached profile is dropped when asked.
  std::set<Order> Orders(const std::shared_ptr<RouterInfo>& r, bool dropProfile, int runs = 64) {
    std::set<Order> seen;
    for (int i = 0; i < runs; i++) {
      if (dropProfile) r->DropProfile();
      auto peer = std::make_shared<Peer>(r, i2p::util::GetSecondsSinceEpoch());
      t.SetPriority(peer);
      seen.insert(peer->priority);
    }
    return seen;
  }
  static std::shared_ptr<RouterInfo> Both() {
    transporttest::RecordOptions o;
    o.ntcp2v4 = "45.40.0.1";
    o.ssu2v4 = "45.40.0.1";
    return AddRecord(o);
  }

  Connectors c;
  TestTransports t;
};

}  // namespace

TEST_F(Priority, CoinOnlyForRealProfiles) {
  auto r = Both();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->GetReachableTransports() & S4);
  // a profile with no history: TCP only, whatever the coin says
  ASSERT_TRUE(r->GetProfile());
  ASSERT_FALSE(r->GetProfile()->IsReal());
  EXPECT_EQ(Orders(r, false), (std::set<Order>{{N4}}));
  r->GetProfile()->Connected();
  EXPECT_EQ(Orders(r, false), (std::set<Order>{{N4, S4}, {S4, N4}}));
}

// A test may fix the coin; the profile still rules as before.
TEST_F(Priority, AFixedFirstTransportReplacesOnlyTheCoin) {
  using First = i2p::transport::Transports::FirstTransport;
  auto r = Both();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->GetProfile());
  t.SetFirstTransport(First::SSU2);
  EXPECT_EQ(Orders(r, false), (std::set<Order>{{N4}}));  // no history: TCP only
  r->GetProfile()->Connected();
  EXPECT_EQ(Orders(r, false), (std::set<Order>{{S4, N4}}));
  t.SetFirstTransport(First::NTCP2);
  EXPECT_EQ(Orders(r, false), (std::set<Order>{{N4, S4}}));
  t.SetFirstTransport(First::Random);
  EXPECT_EQ(Orders(r, false), (std::set<Order>{{N4, S4}, {S4, N4}}));
}

TEST_F(Priority, WithoutProfileUdpFirstOnlyForPostQuantum) {
  auto r = Both();
  ASSERT_TRUE(r);
  // plain SSU2: a coin for UDP fetches the profile, which has no history
  for (const auto& order : Orders(r, true)) EXPECT_EQ(order.front(), N4);
  // our server speaks post-quantum and so does the peer's address
  c.ssu2->version = 3;
  r->GetSSU2V4Address()->v = 3;
  EXPECT_EQ(Orders(r, true), (std::set<Order>{{N4, S4}, {S4, N4}}));
  // a peer address of version 2 is not post-quantum
  r->GetSSU2V4Address()->v = 2;
  for (const auto& order : Orders(r, true)) EXPECT_EQ(order.front(), N4);
}

TEST_F(Priority, LastUdpEndpointWhenNoAddressIsLeft) {
  transporttest::RecordOptions o;
  o.ssu2v4Unpublished = true;
  auto r = AddRecord(o);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->GetReachableTransports());
  EXPECT_EQ(Orders(r, false, 1), (std::set<Order>{{}}));
  r->GetProfile()->SetLastEndpoint(
      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("45.41.0.1"), 23000));
  EXPECT_EQ(Orders(r, false, 1), (std::set<Order>{{}})) << "not connected recently";
  c.ssu2->connectedRecently = true;
  EXPECT_EQ(Orders(r, false, 1), (std::set<Order>{{S4}}));
}
