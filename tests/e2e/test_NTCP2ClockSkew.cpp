// NTCP2 between router processes whose clocks disagree: a router more than
// 60 seconds ahead or behind is refused in the handshake, by both sides, and
// one 30 seconds ahead connects and carries messages. The clocks are moved
// by a preloaded library of our own that shifts the wall clock of the
// process it is loaded into.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "e2e/HarnessNetwork.h"

namespace {

using namespace std::chrono_literals;

class NTCP2ClockSkewNetwork : public e2e::HarnessNetworkTest {
 protected:
  // The numbers of every log line "<prefix><n> exceeds clock skew".
  static std::vector<long> Differences(const e2e::TestRouter& r, const std::string& prefix) {
    std::vector<long> found;
    const std::regex line(prefix + "(-?[0-9]+) exceeds clock skew");
    const std::string log = r.Log();
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
      found.push_back(std::stol((*it)[1]));
    return found;
  }
};

// The skew is whole seconds; the two routers round their times differently,
// so the difference they see is one second either way of it.
bool Near(long value, long wanted) { return value >= wanted - 1 && value <= wanted + 1; }

TEST_F(NTCP2ClockSkewNetwork, BeyondSixtySecondsIsRefusedAndThirtyConnects) {
  auto& bob = AddHarness(2);
  auto& ahead = AddHarness(3);
  auto& behind = AddHarness(4);
  auto& near = AddHarness(5);
  SetTraffic(bob, ahead, 0, 2, true);  // receives only
  SetTraffic(ahead, bob, 1, 3, false);
  SetTraffic(behind, bob, 1, 4, false);
  SetTraffic(near, bob, 10, 5, false);
  ShiftClock(ahead, 90);
  ShiftClock(behind, -90);
  ShiftClock(near, 30);
  StartHarness(bob);
  for (auto* r : {&ahead, &behind, &near}) {
    GiveRecord(bob, *r);
    StartHarness(*r);
  }

  // Bob answers a SessionRequest from a skewed clock, so that Alice learns
  // his time, and closes; Alice refuses his SessionCreated.
  const std::string created = "NTCP2: SessionCreated time difference ";
  EXPECT_TRUE(ahead.WaitForLog(created, 20s)) << ahead.Describe();
  EXPECT_TRUE(behind.WaitForLog(created, 20s)) << behind.Describe();
  auto a = Differences(ahead, created), b = Differences(behind, created);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_TRUE(Near(a[0], 90)) << a[0];
  EXPECT_TRUE(Near(b[0], -90)) << b[0];

  // the one 30 seconds ahead delivers its messages
  EXPECT_TRUE(WaitForDelivery(near, bob, 10, 20s)) << near.Describe() << "\n" << bob.Describe();
  EXPECT_EQ(Compare(Lines(SentFile(near)), Lines(ReceivedFile(bob))), "");
  EXPECT_TRUE(Differences(near, "NTCP2: [A-Za-z ]+time difference ").empty()) << near.Describe();

  // Bob saw Alice's time off by 90 seconds either way, and nothing else
  std::vector<long> seen = Differences(bob, "NTCP2: SessionRequest time difference ");
  ASSERT_EQ(seen.size(), 2u) << bob.Describe();
  std::sort(seen.begin(), seen.end());
  EXPECT_TRUE(Near(seen[0], -90)) << seen[0];
  EXPECT_TRUE(Near(seen[1], 90)) << seen[1];
  for (auto* r : {&ahead, &behind}) {
    EXPECT_FALSE(r->HasLog("NTCP2: SessionConfirmed sent")) << r->Describe();
    EXPECT_FALSE(r->HasLog("Harness: Traffic session to ")) << r->Describe();
  }
  // only the near router got as far as SessionConfirmed
  EXPECT_TRUE(near.HasLog("NTCP2: SessionConfirmed sent")) << near.Describe();
  EXPECT_TRUE(bob.HasLog("NTCP2: SessionConfirmed from " + near.Host() + ":")) << bob.Describe();
  EXPECT_FALSE(bob.HasLog("NTCP2: SessionConfirmed from " + ahead.Host() + ":")) << bob.Describe();
  EXPECT_FALSE(bob.HasLog("NTCP2: SessionConfirmed from " + behind.Host() + ":")) << bob.Describe();

  for (auto* r : {&ahead, &behind, &near, &bob}) EXPECT_TRUE(r->Stop());
}

}  // namespace
