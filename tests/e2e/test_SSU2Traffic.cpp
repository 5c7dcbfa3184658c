// SSU2 data phase between harness routers with NTCP2 off: 2,000 I2NP
// messages of 1 to 60,000 bytes each way arrive each exactly once and
// unchanged (SSU2 keeps no order), directly and through a lossy relay that
// drops, repeats and reorders datagrams, at each protocol version; and a
// relay that goes silent after the handshake ends the session after six
// resends, dropping what was queued through the senders' callbacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/Loopback.h"
#include "common/Subprocess.h"
#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSSU2Messages = 2000;

struct SSU2VersionCase {
  std::string name;
  std::string version;  // ssu2.version of both
  int expected;
};

void PrintTo(const SSU2VersionCase& c, std::ostream* os) { *os << c.name; }

class SSU2Traffic : public e2e::HarnessNetworkTest {
 protected:
  // Starts the lossy relay in front of bob, who must publish its address:
  // call before Bob starts (with PublishRelay) and give his record once he
  // has written it. The relay's extra arguments follow.
  bool StartRelay(const e2e::TestRouter& bob, std::vector<std::string> extra) {
    return HarnessNetworkTest::StartRelay(bob, RelayHost(), extra, m_Relay);
  }
  static std::string RelayHost() { return "127.0.0.50"; }
  static void PublishRelay(e2e::TestRouter& bob) { HarnessNetworkTest::PublishRelay(bob, RelayHost()); }
  std::string RelayOutput() { return m_Relay ? m_Relay->Result().out + m_Relay->Result().err : ""; }
  // The versions of the SessionRequests the relay read on their way to Bob.
  std::vector<int> RelayedSessionRequestVersions() {
    std::vector<int> versions;
    const std::string out = m_Relay ? m_Relay->Result().out : "";
    std::regex re("\"type_name\": \"SessionRequest\", \"version\": ([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
      versions.push_back(std::stoi((*it)[1]));
    return versions;
  }

  // from's messages all reached to once each, from its sizes 1 to 60,000,
  // and nothing was dropped on the way.
  static void ExpectDelivered(e2e::TestRouter& from, e2e::TestRouter& to) {
    SCOPED_TRACE("from router " + std::to_string(from.Index()));
    auto sent = Lines(SentFile(from));
    ASSERT_EQ(sent.size(), static_cast<size_t>(kSSU2Messages));
    std::vector<size_t> sizes;
    for (const auto& line : sent) sizes.push_back(std::stoul(line.substr(0, line.find(' '))));
    EXPECT_EQ(*std::min_element(sizes.begin(), sizes.end()), 1u);
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 60000u);
    EXPECT_EQ(CompareOnce(sent, Lines(ReceivedFile(to))), "");
    EXPECT_FALSE(from.HasLog("Harness: Traffic message")) << from.Describe();
    EXPECT_FALSE(from.HasLog("Harness: Traffic session ended")) << from.Describe();
    EXPECT_FALSE(from.HasLog("SSU2: Packet was not Acked")) << from.Describe();
  }

  // Both ways between alice and bob, Bob started first.
  // Both ways within one deadline, which ends well inside the entry's time
  // limit: a stall is then reported with both routers' logs.
  void RunPair(e2e::TestRouter& alice, e2e::TestRouter& bob, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    auto left = [&] {
      return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        until - std::chrono::steady_clock::now()));
    };
    EXPECT_TRUE(WaitForDelivery(alice, bob, kSSU2Messages, left())) << alice.Describe() << "\n" << bob.Describe();
    EXPECT_TRUE(WaitForDelivery(bob, alice, kSSU2Messages, left())) << bob.Describe() << "\n" << alice.Describe();
    EXPECT_TRUE(alice.WaitForLog("Harness: Sent 2000 traffic messages in ", 10s)) << alice.Describe();
    EXPECT_TRUE(bob.WaitForLog("Harness: Sent 2000 traffic messages in ", 10s)) << bob.Describe();
    ExpectDelivered(alice, bob);
    ExpectDelivered(bob, alice);
  }

  static void SetVersion(const SSU2VersionCase& c, std::initializer_list<e2e::TestRouter*> routers) {
    for (auto* r : routers) r->SetOption("ssu2.version", c.version);
  }

  std::shared_ptr<testutil::ChildProcess> m_Relay;
};

class SSU2TrafficVersions : public SSU2Traffic, public ::testing::WithParamInterface<SSU2VersionCase> {};

}  // namespace

TEST_P(SSU2TrafficVersions, TwoThousandMessagesEachWayDirectly) {
  auto& bob = AddSSU2Harness(2);
  auto& alice = AddSSU2Harness(3);
  SetVersion(GetParam(), {&alice, &bob});
  SetTraffic(alice, bob, kSSU2Messages, 3, false);
  SetTraffic(bob, alice, kSSU2Messages, 2, true);
  StartHarness(bob);
  GiveRecord(bob, alice);
  StartHarness(alice);
  RunPair(alice, bob, 120s);
  EXPECT_TRUE(alice.HasLog(", outgoing, version " + std::to_string(GetParam().expected))) << alice.Describe();
  EXPECT_TRUE(bob.HasLog(", incoming, version " + std::to_string(GetParam().expected))) << bob.Describe();
  EXPECT_TRUE(alice.Stop());
  EXPECT_TRUE(bob.Stop());
}

TEST_P(SSU2TrafficVersions, TwoThousandMessagesEachWayThroughALossyRelay) {
  auto& bob = AddSSU2Harness(2);
  auto& alice = AddSSU2Harness(3);
  SetVersion(GetParam(), {&alice, &bob});
  PublishRelay(bob);
  SetTraffic(alice, bob, kSSU2Messages, 5, false);
  SetTraffic(bob, alice, kSSU2Messages, 4, true);
  StartHarness(bob);
  // A packet sent seven times without an acknowledgement ends the session.
  // Each way is about 45,000 data packets: at 10 % loss a run would lose all
  // seven sends of one of them (1e-7 each) about once in a hundred runs; at
  // 5 %, once in ten thousand, with thousands of datagrams still dropped.
  ASSERT_TRUE(StartRelay(bob, {"--seed", "11", "--drop", "5", "--dup", "5", "--reorder", "5"})) << RelayOutput();
  GiveRecord(bob, alice);
  StartHarness(alice);
  RunPair(alice, bob, 200s);
  // the relay saw Alice's SessionRequests at the version asked for, and
  // took its share of the datagrams
  const auto versions = RelayedSessionRequestVersions();
  ASSERT_FALSE(versions.empty()) << RelayOutput();
  for (int v : versions) EXPECT_EQ(v, GetParam().expected) << RelayOutput();
  m_Relay->Signal(SIGTERM);
  ASSERT_TRUE(m_Relay->Wait(10s));
  const std::string out = m_Relay->Result().out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"dropped\": ([0-9]+)"))) << out.substr(out.size() - 500);
  EXPECT_GT(std::stoi(m[1]), 1000);
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"duplicated\": ([0-9]+)")));
  EXPECT_GT(std::stoi(m[1]), 500);
  EXPECT_TRUE(alice.Stop());
  EXPECT_TRUE(bob.Stop());
}

INSTANTIATE_TEST_SUITE_P(Versions, SSU2TrafficVersions,
                         ::testing::Values(SSU2VersionCase{"Standard", "2", 2}, SSU2VersionCase{"MLKEM512", "3", 3},
                                           SSU2VersionCase{"MLKEM768", "4", 4}),
                         [](const auto& info) { return info.param.name; });

// Alice and Carol both send to Bob, who answers Alice: each of his
// sessions carries its own messages.
TEST_F(SSU2Traffic, ThreeRoutersPassTheirMessages) {
  auto& bob = AddSSU2Harness(2);
  auto& alice = AddSSU2Harness(3);
  auto& carol = AddSSU2Harness(4);
  SetTraffic(alice, bob, kSSU2Messages, 3, false);
  SetTraffic(carol, bob, kSSU2Messages, 7, false);
  SetTraffic(bob, alice, kSSU2Messages, 2, true);
  StartHarness(bob);
  for (auto* r : {&alice, &carol}) {
    GiveRecord(bob, *r);
    StartHarness(*r);
  }
  for (auto* r : {&alice, &carol})
    EXPECT_TRUE(r->WaitForLog("Harness: Sent 2000 traffic messages in ", 180s)) << r->Describe();
  EXPECT_TRUE(WaitForDelivery(bob, alice, kSSU2Messages, 60s)) << bob.Describe();
  auto sent = Lines(SentFile(alice));
  for (const auto& line : Lines(SentFile(carol))) sent.push_back(line);
  ASSERT_TRUE(testutil::WaitUntil([&] { return Lines(ReceivedFile(bob)).size() >= sent.size(); }, 30s));
  EXPECT_EQ(CompareOnce(sent, Lines(ReceivedFile(bob))), "");
  EXPECT_EQ(CompareOnce(Lines(SentFile(bob)), Lines(ReceivedFile(alice))), "");
  for (auto* r : {&alice, &carol, &bob}) EXPECT_FALSE(r->HasLog("Harness: Traffic message")) << r->Describe();
  for (auto* r : {&alice, &carol, &bob}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

// The relay lets the handshake and the first messages through, then drops
// everything: Alice's unacknowledged packets are resent six times and the
// session ends, dropping its queue through the callbacks.
TEST_F(SSU2Traffic, ASilentPeerEndsTheSessionAfterSixResends) {
  auto& bob = AddSSU2Harness(2);
  auto& alice = AddSSU2Harness(3);
  PublishRelay(bob);
  SetTraffic(alice, bob, kSSU2Messages, 3, false);
  SetTraffic(bob, alice, 0, 2, true);
  StartHarness(bob);
  ASSERT_TRUE(StartRelay(bob, {"--seed", "3", "--blackhole-after", "300"})) << RelayOutput();
  GiveRecord(bob, alice);
  StartHarness(alice);
  EXPECT_TRUE(alice.WaitForLog("SSU2: Packet was not Acked after 6 attempts. Terminate session", 60s))
      << alice.Describe();
  EXPECT_TRUE(alice.WaitForLog("Harness: Traffic message ", 10s)) << alice.Describe();
  EXPECT_TRUE(alice.WaitForLog(" bytes dropped", 10s)) << alice.Describe();
  EXPECT_TRUE(alice.WaitForLog("Harness: Traffic session ended after ", 10s)) << alice.Describe();
  EXPECT_GT(Lines(ReceivedFile(bob)).size(), 0u);
  EXPECT_LT(Lines(ReceivedFile(bob)).size(), static_cast<size_t>(kSSU2Messages));
  EXPECT_TRUE(alice.Stop());
  EXPECT_TRUE(bob.Stop());
}
