// Harness routers with NTCP2 and SSU2 both on: whichever of the two the
// connecting router's transport priority puts first carries the messages,
// each way, each message once and unchanged. The coin that picks the first
// transport is fixed per router (VANTRO_HARNESS_FIRST); two pairs, one for
// each order, run side by side.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/HarnessNetwork.h"

namespace {

using namespace std::chrono_literals;

// Enough messages of 1 to 60,000 bytes to need fragments and many packets.
constexpr int kMessages = 300;

struct Pair {
  e2e::TestRouter* alice;
  e2e::TestRouter* bob;
  std::string first;      // VANTRO_HARNESS_FIRST
  std::string transport;  // as the harness names it
};

class BothTransportsTraffic : public e2e::HarnessNetworkTest {
 protected:
  e2e::TestRouter& AddRouter(int index, const std::string& first) {
    auto& r = Net().AddRouter(index);
    r.UseHarness({"VANTRO_HARNESS_FIRST=" + first});
    return r;
  }

  // Direction and transport of r's traffic session, from its harness log line.
  static std::string SessionLine(const e2e::TestRouter& r) {
    std::smatch m;
    const std::string log = r.Log();
    if (!std::regex_search(log, m, std::regex("Harness: Traffic session to [^,]+, ([a-z]+), version [0-9]+, ([A-Z0-9]+)")))
      return "none";
    return m[1].str() + " " + m[2].str();
  }

  static void ExpectDelivered(e2e::TestRouter& from, e2e::TestRouter& to) {
    SCOPED_TRACE("from router " + std::to_string(from.Index()));
    auto sent = Lines(SentFile(from));
    ASSERT_EQ(sent.size(), static_cast<size_t>(kMessages));
    EXPECT_EQ(CompareOnce(sent, Lines(ReceivedFile(to))), "");
    EXPECT_FALSE(from.HasLog("Harness: Traffic message")) << from.Describe();
    EXPECT_FALSE(from.HasLog("Harness: Traffic session ended")) << from.Describe();
    EXPECT_FALSE(from.HasLog("Harness: Traffic messages went to another session")) << from.Describe();
  }
};

}  // namespace

TEST_F(BothTransportsTraffic, MessagesPassOverTheTransportPutFirst) {
  std::vector<Pair> pairs;
  for (auto [index, first, transport] : {std::tuple{2, "ntcp2", "NTCP2"}, std::tuple{4, "ssu2", "SSU2"}}) {
    auto& bob = AddRouter(index, first);
    auto& alice = AddRouter(index + 1, first);
    pairs.push_back({&alice, &bob, first, transport});
  }
  // Each pair talks only to itself: with routes restricted to the other
  // router no peer test starts, whose SSU2 session would stand beside the
  // one the priority chose.
  std::vector<std::string> hashes;  // bob, alice of each pair
  ASSERT_NO_FATAL_FAILURE(
      ExchangeRecords({pairs[0].bob, pairs[0].alice, pairs[1].bob, pairs[1].alice}, &hashes));
  for (size_t i = 0; i < pairs.size(); i++) {
    const auto& p = pairs[i];
    for (auto [r, other] : {std::pair{p.bob, hashes[2 * i + 1]}, std::pair{p.alice, hashes[2 * i]}}) {
      r->SetOption("trust.enabled", "true");
      r->SetOption("trust.routers", other);
    }
    SetTraffic(*p.alice, *p.bob, kMessages, 3, false);
    SetTraffic(*p.bob, *p.alice, kMessages, 2, true);
  }
  for (const auto& p : pairs) StartHarness(*p.bob);
  for (const auto& p : pairs) StartHarness(*p.alice);

  const std::string sentAll = "Harness: Sent " + std::to_string(kMessages) + " traffic messages in ";
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.transport + " first");
    auto& alice = *p.alice;
    auto& bob = *p.bob;
    EXPECT_TRUE(WaitForDelivery(alice, bob, kMessages, 120s)) << alice.Describe() << "\n" << bob.Describe();
    EXPECT_TRUE(WaitForDelivery(bob, alice, kMessages, 60s)) << bob.Describe() << "\n" << alice.Describe();
    EXPECT_TRUE(alice.WaitForLog(sentAll, 10s)) << alice.Describe();
    EXPECT_TRUE(bob.WaitForLog(sentAll, 10s)) << bob.Describe();
    ExpectDelivered(alice, bob);
    ExpectDelivered(bob, alice);
    // the one session, over the transport put first, carried everything
    EXPECT_TRUE(alice.HasLog("Harness: " + p.transport + " first")) << alice.Describe();
    EXPECT_EQ(SessionLine(alice), "outgoing " + p.transport) << alice.Describe();
    EXPECT_EQ(SessionLine(bob), "incoming " + p.transport) << bob.Describe();
  }
  for (const auto& p : pairs) {
    EXPECT_TRUE(p.alice->Stop()) << p.alice->Describe();
    EXPECT_TRUE(p.bob->Stop()) << p.bob->Describe();
  }
}
