// SSU2 through the loopback SOCKS5 proxy: Alice's datagrams go through its
// UDP relay, so Bob sees her at the proxy's address; her status is Proxy and
// she tests no reachability. The traffic run passes 2,000 messages each way
// through the relay.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"

namespace {

using namespace std::chrono_literals;

class SSU2Proxy : public e2e::ProxyHarnessTest {
 protected:
  // Alice behind the proxy: her own address unpublished, since Bob sees her
  // at the proxy's.
  void BehindProxy(e2e::TestRouter& alice, int port) {
    alice.SetOption("ssu2.proxy", "socks://127.0.0.1:" + std::to_string(port));
    alice.SetOption("ssu2.published", "false");
    alice.SetOption("ssu2.mtu4", "0");
  }
  // r logged "SSU2: Session with <prefix>..." ... ") established".
  static bool Established(const e2e::TestRouter& r, const std::string& prefix) {
    return std::regex_search(r.Log(), std::regex("SSU2: Session with " + prefix + "[^\\n]*\\) established"));
  }
  // The MTU of the last "Router: MTU for ipv4 address" line, -1 without one.
  static int LastMTU4(const e2e::TestRouter& r) {
    const std::string log = r.Log();
    const std::regex line("Router: MTU for ipv4 address [^ ]* is set to ([0-9]+)");
    int mtu = -1;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
      mtu = std::stoi((*it)[1]);
    return mtu;
  }
};

TEST_F(SSU2Proxy, HandshakeThroughTheRelay) {
  const int port = StartProxy();
  ASSERT_NE(port, 0) << ProxyOutput();
  auto& bob = AddSSU2Harness(2);
  auto& alice = AddSSU2Harness(3);
  BehindProxy(alice, port);
  SetTraffic(alice, bob, 1, 1, false);
  SetTraffic(bob, alice, 1, 2, false);
  StartHarness(bob);
  GiveRecord(bob, alice);
  StartHarness(alice);

  const std::string bobAt = bob.Host() + ":" + std::to_string(bob.Port());
  EXPECT_TRUE(testutil::WaitUntil([&] { return Established(alice, bobAt); }, 30s)) << alice.Describe();
  // Bob sees Alice at the relay, never at her own address
  EXPECT_TRUE(testutil::WaitUntil([&] { return Established(bob, "127\\.0\\.0\\.1:"); }, 30s)) << bob.Describe();
  EXPECT_FALSE(Established(bob, alice.Host() + ":")) << bob.Describe();
  EXPECT_NE(ProxyOutput().find("SOCKS 0.0.0.0:0 atyp 1 cmd 3"), std::string::npos) << ProxyOutput();
  EXPECT_NE(ProxyOutput().find("UDP TO " + bobAt + " atyp 1"), std::string::npos) << ProxyOutput();

  EXPECT_TRUE(alice.HasLog("Router: network status v4 changed Unknown -> Proxy")) << alice.Describe();
  EXPECT_FALSE(alice.HasLog("Transports: Started peer test")) << alice.Describe();
  EXPECT_FALSE(alice.HasLog("SSU2: Start listening on " + alice.Host())) << alice.Describe();
  EXPECT_EQ(LastMTU4(alice), 1490) << alice.Describe();
  for (auto* r : {&alice, &bob}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

TEST_F(SSU2Proxy, TwoThousandMessagesEachWayThroughTheRelay) {
  constexpr int kMessages = 2000;
  const int port = StartProxy();
  ASSERT_NE(port, 0) << ProxyOutput();
  auto& bob = AddSSU2Harness(2);
  auto& alice = AddSSU2Harness(3);
  BehindProxy(alice, port);
  SetTraffic(alice, bob, kMessages, 3, false);
  SetTraffic(bob, alice, kMessages, 2, true);
  StartHarness(bob);
  GiveRecord(bob, alice);
  StartHarness(alice);
  // Done in about 10 s; the waits end well inside the entry's time limit, so
  // that a stall is reported with both routers' logs.
  EXPECT_TRUE(WaitForDelivery(alice, bob, kMessages, 120s)) << alice.Describe() << "\n" << bob.Describe();
  EXPECT_TRUE(WaitForDelivery(bob, alice, kMessages, 60s)) << bob.Describe() << "\n" << alice.Describe();
  EXPECT_EQ(CompareOnce(Lines(SentFile(alice)), Lines(ReceivedFile(bob))), "");
  EXPECT_EQ(CompareOnce(Lines(SentFile(bob)), Lines(ReceivedFile(alice))), "");
  EXPECT_TRUE(Established(bob, "127\\.0\\.0\\.1:")) << bob.Describe();
  EXPECT_TRUE(alice.HasLog("Router: network status v4 changed Unknown -> Proxy")) << alice.Describe();
  EXPECT_FALSE(alice.HasLog("Transports: Started peer test")) << alice.Describe();
  for (auto* r : {&alice, &bob}) {
    EXPECT_FALSE(r->HasLog("Harness: Traffic message")) << r->Describe();
    EXPECT_FALSE(r->HasLog("SSU2: Packet was not Acked")) << r->Describe();
  }
  EXPECT_NE(ProxyOutput().find("UDP TO "), std::string::npos) << ProxyOutput();
  for (auto* r : {&alice, &bob}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

}  // namespace
