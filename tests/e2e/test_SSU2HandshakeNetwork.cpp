// SSU2 handshakes between harness routers with NTCP2 off: sessions between
// two and three routers, the protocol version the two sides settle on, and
// the refusals a Bob answers with a Retry (a version his MTU cannot carry,
// an Alice whose clock is off).

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"

namespace {

using namespace std::chrono_literals;

class SSU2HandshakeNetwork : public e2e::HarnessNetworkTest {
 protected:
  // alice opens a session to bob and both name it in their logs; no message
  // needs to pass for that.
  void Pair(e2e::TestRouter& alice, e2e::TestRouter& bob, int seed) {
    SetTraffic(alice, bob, 1, seed, false);
    SetTraffic(bob, alice, 1, seed + 1, false);
  }
  // Bob first, then Alice with his record.
  void StartPair(e2e::TestRouter& alice, e2e::TestRouter& bob) {
    StartHarness(bob);
    GiveRecord(bob, alice);
    StartHarness(alice);
  }

  // r logged "SSU2: Session with <peer's endpoint> (...) established".
  static bool Established(const e2e::TestRouter& r, const e2e::TestRouter& peer) {
    const std::string with = "SSU2: Session with " + peer.Host() + ":";
    std::istringstream log(r.Log());
    for (std::string line; std::getline(log, line);)
      if (line.find(with) != std::string::npos && line.find(") established") != std::string::npos) return true;
    return false;
  }
  // Whether r logged "SSU2: Session with " ... " established" for some peer.
  static bool AnyEstablished(const e2e::TestRouter& r) {
    return std::regex_search(r.Log(), std::regex("SSU2: Session with [^\\n]* established"));
  }
  static bool WaitEstablished(const e2e::TestRouter& r, const e2e::TestRouter& peer) {
    return testutil::WaitUntil([&] { return Established(r, peer); }, 30s);
  }
  // The version of r's "Harness: Traffic session to ..." line, -1 before it.
  static int SessionVersion(const e2e::TestRouter& r) {
    std::smatch m;
    const std::string log = r.Log();
    if (!std::regex_search(log, m, std::regex("Harness: Traffic session to [^,]+, [a-z]+, version ([0-9]+)")))
      return -1;
    return std::stoi(m[1]);
  }
  static int WaitSessionVersion(const e2e::TestRouter& r) {
    testutil::WaitUntil([&] { return SessionVersion(r) >= 0; }, 30s);
    return SessionVersion(r);
  }
};

}  // namespace

TEST_F(SSU2HandshakeNetwork, TwoRoutersEstablishVersion4) {
  auto& bob = AddSSU2Harness(2);
  auto& alice = AddSSU2Harness(3);
  Pair(alice, bob, 1);
  StartPair(alice, bob);
  EXPECT_TRUE(WaitEstablished(alice, bob)) << alice.Describe();
  EXPECT_TRUE(WaitEstablished(bob, alice)) << bob.Describe();
  EXPECT_EQ(WaitSessionVersion(alice), 4) << alice.Describe();
  EXPECT_EQ(WaitSessionVersion(bob), 4) << bob.Describe();
  EXPECT_TRUE(alice.HasLog(", outgoing, version 4")) << alice.Describe();
  EXPECT_TRUE(bob.HasLog(", incoming, version 4")) << bob.Describe();
  for (auto* r : {&alice, &bob}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

TEST_F(SSU2HandshakeNetwork, ThreeRoutersEstablishBothSessions) {
  auto& bob = AddSSU2Harness(2);
  auto& alice = AddSSU2Harness(3);
  auto& carol = AddSSU2Harness(4);
  Pair(alice, bob, 1);
  SetTraffic(carol, bob, 1, 5, false);
  StartHarness(bob);
  for (auto* r : {&alice, &carol}) {
    GiveRecord(bob, *r);
    StartHarness(*r);
  }
  for (auto* r : {&alice, &carol}) {
    EXPECT_TRUE(WaitEstablished(*r, bob)) << r->Describe();
    EXPECT_TRUE(WaitEstablished(bob, *r)) << bob.Describe();
    EXPECT_EQ(WaitSessionVersion(*r), 4) << r->Describe();
  }
  for (auto* r : {&alice, &carol, &bob}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

namespace {

struct HandshakeVersionCase {
  const char* name;
  const char* alice;  // ssu2.version, "" for the default 4
  const char* bob;
  int expected;
};

class SSU2VersionNetwork : public SSU2HandshakeNetwork, public ::testing::WithParamInterface<HandshakeVersionCase> {};

}  // namespace

TEST_P(SSU2VersionNetwork, BothSidesSettleOnOneVersion) {
  const auto& c = GetParam();
  auto& bob = AddSSU2Harness(2);
  auto& alice = AddSSU2Harness(3);
  if (*c.alice) alice.SetOption("ssu2.version", c.alice);
  if (*c.bob) bob.SetOption("ssu2.version", c.bob);
  Pair(alice, bob, 1);
  StartPair(alice, bob);
  EXPECT_EQ(WaitSessionVersion(alice), c.expected) << alice.Describe();
  EXPECT_EQ(WaitSessionVersion(bob), c.expected) << bob.Describe();
  for (auto* r : {&alice, &bob}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

INSTANTIATE_TEST_SUITE_P(Versions, SSU2VersionNetwork,
                         ::testing::Values(HandshakeVersionCase{"Bob3", "", "3", 3}, HandshakeVersionCase{"OnlyAlice3", "3", "", 4},
                                           HandshakeVersionCase{"Alice2", "2", "", 2}, HandshakeVersionCase{"Bob2", "", "2", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

class SSU2MtuNetwork : public SSU2HandshakeNetwork, public ::testing::WithParamInterface<int> {};

}  // namespace

// Alice holds Bob's record from before he lowered his MTU, so she asks for
// version 4; he can carry it from a payload of 1258 bytes on.
TEST_P(SSU2MtuNetwork, Version4NeedsAPayloadOf1258) {
  const int mtu = GetParam();
  auto& bob = AddSSU2Harness(2);
  auto& alice = AddSSU2Harness(3);
  Pair(alice, bob, 1);
  StartHarness(bob);
  ASSERT_TRUE(bob.Stop()) << bob.Describe();
  GiveRecord(bob, alice);
  bob.SetOption("ssu2.mtu4", std::to_string(mtu));
  ASSERT_TRUE(bob.Start()) << bob.Describe();
  // the log grows on: the second start's line
  auto runs = [&] {
    const std::string log = bob.Log();
    size_t n = 0;
    for (size_t at = log.find("Harness: Running"); at != std::string::npos; at = log.find("Harness: Running", at + 1))
      n++;
    return n;
  };
  ASSERT_TRUE(testutil::WaitUntil([&] { return runs() >= 2; }, 20s)) << bob.Describe();
  StartHarness(alice);
  if (mtu - 60 >= 1258) {
    EXPECT_TRUE(WaitEstablished(alice, bob)) << alice.Describe();
    EXPECT_EQ(WaitSessionVersion(alice), 4) << alice.Describe();
    EXPECT_EQ(WaitSessionVersion(bob), 4) << bob.Describe();
  } else {
    EXPECT_TRUE(alice.WaitForLog("SSU2: Termination reason=20", 30s)) << alice.Describe();
    EXPECT_TRUE(alice.WaitForLog("SSU2: Retry token is zero", 10s)) << alice.Describe();
    EXPECT_FALSE(AnyEstablished(alice)) << alice.Describe();
    EXPECT_FALSE(AnyEstablished(bob)) << bob.Describe();
  }
  for (auto* r : {&alice, &bob}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

INSTANTIATE_TEST_SUITE_P(Mtus, SSU2MtuNetwork, ::testing::Values(1317, 1318));

TEST_F(SSU2HandshakeNetwork, AnAliceNinetySecondsAheadGetsARetryWithReason7) {
  auto& bob = AddSSU2Harness(2);
  auto& alice = AddSSU2Harness(3);
  Pair(alice, bob, 1);
  ShiftClock(alice, 90);
  StartPair(alice, bob);
  EXPECT_TRUE(alice.WaitForLog("SSU2: Termination reason=7", 30s)) << alice.Describe();
  EXPECT_TRUE(alice.WaitForLog("SSU2: Retry token is zero", 10s)) << alice.Describe();
  EXPECT_FALSE(AnyEstablished(alice)) << alice.Describe();
  EXPECT_FALSE(AnyEstablished(bob)) << bob.Describe();
  for (auto* r : {&alice, &bob}) EXPECT_TRUE(r->Stop()) << r->Describe();
}
