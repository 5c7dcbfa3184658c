/*
 * Counts the SSU2 peer tests the manager starts against five tester records shared by the whole
 * suite. SetUp waits out the detection run that Start makes and zeroes the counter, so a count
 * belongs to the test's own call. The testing flag of the router context decides whether the first
 * peer test goes out at once; since that context outlives the fixture, TearDown clears the flag.
 */
#include <gtest/gtest.h>

#include "TransportTestHelpers.h"
#include "router/RouterContext.h"

using namespace transporttest;

namespace {

class PeerTests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (int i = 1; i <= 5; i++) {
      transporttest::RecordOptions o;
      o.ssu2v4 = "45.50.0." + std::to_string(i);
      o.ssu2Caps = "B";
      auto r = AddRecord(o);
      ASSERT_TRUE(r);
      ASSERT_TRUE(r->IsSSU2PeerTesting(true));
      testers.push_back(r);
    }
  }
  static void TearDownTestSuite() { testers.clear(); }
  void SetUp() override {
    t.Start(true, true);
    // the start's own detection: the five tests are spread over at most 5 x 49 ms
    ASSERT_TRUE(WaitUntil([this] { return c.ssu2->peerTests >= 5; }));
    c.ssu2->peerTests = 0;
  }
  void TearDown() override {
    t.Stop();
    i2p::context.SetTesting(false);
  }

  static std::vector<std::shared_ptr<RouterInfo> > testers;
  Connectors c;
  TestTransports t;
};

std::vector<std::shared_ptr<RouterInfo> > PeerTests::testers;

}  // namespace

TEST_F(PeerTests, FirstAtOnceThenSpread) {
  i2p::context.SetTesting(false);
  t.PeerTest(true, false);
  // Read without waiting: the first peer test starts inside the call, the other four follow later.
  EXPECT_EQ(c.ssu2->peerTests, 1);
  EXPECT_TRUE(i2p::context.GetTesting());
  EXPECT_TRUE(WaitUntil([this] { return c.ssu2->peerTests == 5; }));
}

TEST_F(PeerTests, RunningTestDelaysEveryOne) {
  i2p::context.SetTesting(true);
  t.PeerTest(true, false);
  EXPECT_EQ(c.ssu2->peerTests, 0);
  EXPECT_TRUE(WaitUntil([this] { return c.ssu2->peerTests == 5; }));
}

TEST_F(PeerTests, OfflineSwitch) {
  i2p::context.SetError(i2p::eRouterErrorNone);
  t.SetOnline(false);
  EXPECT_EQ(i2p::context.GetError(), i2p::eRouterErrorOffline);
  // Cleared by hand, so a repeated switch that did any work would show as the offline error coming
  // back.
  i2p::context.SetError(i2p::eRouterErrorNone);
  t.SetOnline(false);  // unchanged: nothing happens
  EXPECT_EQ(i2p::context.GetError(), i2p::eRouterErrorNone);
  EXPECT_FALSE(t.IsOnline());
  t.SetOnline(true);
  EXPECT_TRUE(WaitUntil([this] { return c.ssu2->peerTests == 5; }));
}

TEST_F(PeerTests, NoneWhileRoutesAreRestricted) {
  t.RestrictRoutesToRouters({testers[0]->GetIdentHash()});
  t.PeerTest(true, true);
  t.RestrictRoutesToRouters({});
  ASSERT_TRUE(t.Sync());
  EXPECT_EQ(c.ssu2->peerTests, 0);
}
