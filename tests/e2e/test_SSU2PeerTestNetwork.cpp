// SSU2 peer tests between harness routers with NTCP2 off: R1 knows only R2,
// R2 already has a session with R3, and R1's test through them settles its
// status; a firewalled R1 is reached through an introducer; and the clocks
// of R1's partners, when two agree, set R1's.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"

namespace {

using namespace std::chrono_literals;

class SSU2PeerTestNetwork : public e2e::HarnessNetworkTest {
 protected:
  // The first 4 characters of r's base64 hash, as the logs abbreviate it.
  static std::string Abbreviation(const e2e::TestRouter& r) {
    const std::string hash = IdentHash(r);
    return hash.empty() ? "?" : hash.substr(0, 4);
  }

  // What ritool dump reads in r's own record.
  static std::string Dump(const e2e::TestRouter& r) {
    auto res = testutil::RunProcess({VANTRO_RITOOL, "dump", "--no-reserved-check", r.RouterInfoFile()});
    return res.out;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  static bool Established(const e2e::TestRouter& r, const e2e::TestRouter& peer) {
    const std::string with = "SSU2: Session with " + peer.Host() + ":";
    std::istringstream log(r.Log());
    for (std::string line; std::getline(log, line);)
      if (line.find(with) != std::string::npos && line.find(") established") != std::string::npos) return true;
    return false;
  }
};

}  // namespace

TEST_F(SSU2PeerTestNetwork, APeerTestThroughTwoRoutersSettlesTheStatus) {
  auto& r2 = AddSSU2Harness(2);
  auto& r3 = AddSSU2Harness(3);
  auto& r1 = AddSSU2Harness(4);
  // R3 opens a session to R2 at once; R1 arrives later knowing R2 alone
  SetTraffic(r3, r2, 1, 7, false);
  StartHarness(r2);
  GiveRecord(r2, r3);
  StartHarness(r3);
  ASSERT_TRUE(testutil::WaitUntil([&] { return Established(r2, r3); }, 30s)) << r2.Describe();
  GiveRecord(r2, r1);
  StartHarness(r1);
  EXPECT_TRUE(r1.WaitForLog("Transports: Started peer test IPv4", 20s)) << r1.Describe();
  const std::string four =
      "SSU2: Peer test 4 received from " + Abbreviation(r2) + " with information about " + Abbreviation(r3);
  EXPECT_TRUE(r1.WaitForLog(four, 30s)) << r1.Describe() << r2.Describe() << r3.Describe();
  EXPECT_TRUE(r1.WaitForLog("Router: network status v4 changed Unknown -> OK", 30s)) << r1.Describe();
  for (auto* r : {&r1, &r2, &r3}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

// R1 is firewalled by option: its test ends Firewalled, it takes a router it
// had not talked to (R3, whose record came with the test) as introducer and
// publishes it, and A, with R1's record and no session to it, reaches it
// through R3 and delivers its messages over the punched session.
TEST_F(SSU2PeerTestNetwork, AFirewalledRouterIsReachedThroughAnIntroducer) {
  auto& r2 = AddSSU2Harness(2);
  auto& r3 = AddSSU2Harness(3);
  auto& r1 = AddSSU2Harness(4);
  auto& a = AddSSU2Harness(5);
  r1.SetOption("ssu2.firewalled4", "true");
  r1.SetEnvironment("VANTRO_TRAFFIC_RECEIVED", ReceivedFile(r1));  // it only receives
  SetTraffic(r3, r2, 1, 11, false);
  StartHarness(r2);
  GiveRecord(r2, r3);
  StartHarness(r3);
  ASSERT_TRUE(testutil::WaitUntil([&] { return Established(r2, r3); }, 30s)) << r2.Describe();
  GiveRecord(r2, r1);
  StartHarness(r1);
  ASSERT_TRUE(r1.WaitForLog("Router: network status v4 changed Unknown -> Firewalled", 30s)) << r1.Describe();
  ASSERT_TRUE(r1.WaitForLog("SSU2: Introducer added ", 60s)) << r1.Describe() << r3.Describe();
  std::string dump;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        dump = Dump(r1);
        return dump.find("introducer: ") != std::string::npos;
      },
      10s))
      << dump;
  EXPECT_NE(dump.find("unreachable: yes"), std::string::npos) << dump;
  EXPECT_GE(Count(dump, "introducer: "), 1u) << dump;
  EXPECT_LE(Count(dump, "introducer: "), 3u) << dump;
  // A knows R1's current record and the introducer's
  constexpr size_t kMessages = 4;
  SetTraffic(a, r1, kMessages, 12, false);
  GiveRecord(r1, a);
  GiveRecord(r3, a);
  StartHarness(a);
  const std::string ident = dump.substr(dump.find("ident: ") + 7, 44);
  EXPECT_TRUE(a.WaitForLog("SSU2: Connecting after introduction to " + ident, 30s)) << a.Describe() << r3.Describe();
  EXPECT_TRUE(r1.WaitForLog("SSU2: Sending HolePunch to " + a.Host() + ":" + std::to_string(a.Port()), 30s))
      << r1.Describe();
  EXPECT_TRUE(testutil::WaitUntil([&] { return Established(a, r1); }, 30s)) << a.Describe();
  EXPECT_TRUE(WaitForDelivery(a, r1, kMessages, 30s)) << a.Describe() << r1.Describe();
  // every message, in whatever order its last fragment came
  auto sent = Lines(SentFile(a)), received = Lines(ReceivedFile(r1));
  std::sort(sent.begin(), sent.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(Compare(sent, received), "");
  for (auto* r : {&a, &r1, &r2, &r3}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

// R1's only peer-test partners, R2 and R3, run 20 and 50 seconds ahead as
// their DateTime blocks tell it: their clocks are half a second further on,
// so that their seconds, rounded, are 20 and 51 ahead of R1's within the
// second R1 reads them (a read in the next second takes one off either; the
// mean stays 35 unless both happen). Each partner sits behind a relay that
// passes R1's token request and the retry and then nothing: the retries are
// the only samples, and R1's tests through the partners, which never
// establish, cannot end its testing between them.
TEST_F(SSU2PeerTestNetwork, TwoPeersThatAgreeSetTheClockOnce) {
  auto& r2 = AddSSU2Harness(2);
  auto& r3 = AddSSU2Harness(3);
  auto& r1 = AddSSU2Harness(4);
  ShiftClock(r2, 19.5);
  ShiftClock(r3, 50.5);
  const std::vector<std::pair<e2e::TestRouter*, std::string>> partners = {{&r2, "127.0.0.50"},
                                                                         {&r3, "127.0.0.51"}};
  std::vector<std::shared_ptr<testutil::ChildProcess>> relays(partners.size());
  for (size_t i = 0; i < partners.size(); i++) {
    auto& [partner, relayHost] = partners[i];
    PublishRelay(*partner, relayHost);
    StartHarness(*partner);
    ASSERT_TRUE(StartRelay(*partner, relayHost, {"--blackhole-after", "2"}, relays[i]))
        << (relays[i] ? relays[i]->Result().out + relays[i]->Result().err : "");
    GiveRecord(*partner, r1);
  }
  StartHarness(r1);
  EXPECT_TRUE(r1.WaitForLog("SSU2: Clock adjusted by 35 seconds", 30s)) << r1.Describe();
  EXPECT_TRUE(r1.Stop()) << r1.Describe();
  EXPECT_EQ(Count(r1.Log(), "SSU2: Clock adjusted by "), 1u) << r1.Describe();
  EXPECT_EQ(Count(r1.Log(), "SSU2: Time offset "), 2u) << r1.Describe();
  for (auto* r : {&r2, &r3}) EXPECT_TRUE(r->Stop()) << r->Describe();
}
