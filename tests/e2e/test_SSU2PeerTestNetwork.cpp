// SSU2 peer tests between harness routers with NTCP2 off: R1 knows only R2,
// R2 already has a session with R3, and R1's test through them settles its
// status; behind a stateful firewall, a test whose Charlie R1 had just sent
// to leaves it Firewalled (and, open, OK); a firewalled R1 is reached
// through an introducer; and the clocks of R1's partners, when two agree,
// set R1's.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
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

namespace {

// The param: whether R1 sits behind the firewall.
class SSU2FirewallNetwork : public SSU2PeerTestNetwork, public ::testing::WithParamInterface<bool> {
 protected:
  // nftables in the namespace: UDP to r's address gets in only in answer to
  // what r itself sent (conntrack's established and related). Empty, or
  // what the program nft said.
  std::string Firewall(const std::string& nft, const e2e::TestRouter& r) {
    const std::string udp = "ip daddr " + r.Host() + " udp dport " + std::to_string(r.Port());
    const std::string rules = "table inet vantro_test {\n"
                              "  chain input {\n"
                              "    type filter hook input priority 0; policy accept;\n"
                              "    " + udp + " ct state established,related accept\n"
                              "    " + udp + " drop\n"
                              "  }\n"
                              "}\n";
    const std::string file = Net().Dir() + "/firewall.nft";
    e2e::WriteWholeFile(file, rules);
    auto res = Net().Run({nft, "-f", file});
    if (!res.exited || res.status != 0) return "nft refused the rules: " + res.err;
    return "";
  }
  // A record of r (which has not run) under the keys it will run with, and
  // SSU2 keys it will not have: a TokenRequest made from it goes unread. It
  // offers neither peer tests nor introductions, so nobody picks it for
  // either. Placed in the netDb folder of to; the hash in base64, empty on
  // failure.
  static std::string StaleRecord(const e2e::TestRouter& r, e2e::TestRouter& to, const std::string& file) {
    std::filesystem::create_directories(r.DataDir());
    auto written = testutil::RunProcess({VANTRO_RITOOL, "write", "--out=" + file, "--keys=" + r.DataDir() + "/router.keys",
                                         "--netid=77", "--ssu2=" + r.Host() + ":" + std::to_string(r.Port()),
                                         "--address-caps=4"});
    if (!written.exited || written.status != 0) return "";
    const std::string hash = written.out.substr(0, written.out.find('\n'));
    e2e::WriteWholeFile(e2e::NetDbFile(to, hash), e2e::ReadWholeFile(file));
    return hash;
  }
  // r's router hash in base64 as ritool reads its record (no Python: under
  // load each start of the record reader takes seconds); empty when unread.
  static std::string HashOf(const e2e::TestRouter& r) {
    const std::string dump = Dump(r);
    const auto at = dump.find("ident: ");
    return at == std::string::npos ? "" : dump.substr(at + 7, 44);
  }
  // from's record into to's netDb folder, from's hash known (GiveRecord
  // without the record reader).
  static void GiveKnownRecord(const e2e::TestRouter& from, const std::string& hash, e2e::TestRouter& to) {
    e2e::WriteWholeFile(e2e::NetDbFile(to, hash), e2e::ReadWholeFile(from.RouterInfoFile()));
  }
  // The statuses r went through, in order.
  static std::vector<std::string> Statuses(const e2e::TestRouter& r) {
    std::vector<std::string> out;
    const std::string mark = "Router: network status v4 changed ";
    std::istringstream log(r.Log());
    for (std::string line; std::getline(log, line);) {
      const auto at = line.find(mark);
      if (at != std::string::npos) out.push_back(line.substr(at + mark.size()));
    }
    return out;
  }
};

}  // namespace

// R5 tests itself (R3, with no Charlie, cannot) before R1 runs, so that
// neither meets R1. R1's first test, through R2 with R3 or R5 as Charlie,
// settles its status: behind the firewall Charlie's message 5 is kept out
// and R1 is Firewalled, also when a message 5 that Charlie sends again
// gets in after R1's message 6 to it; else R1 is OK. Then that Charlie
// goes, the other one (Z) is R2's only other peer, R1 tries to reach Z with
// a record from before Z's SSU2 keys were made (its TokenRequest goes
// unread, so Z never hears R1), and R1 goes offline and back (SIGTSTP,
// SIGCONT), which tests again, through R2 with Z as Charlie. Z's message 5
// gets through the firewall only because R1 had just sent there: it says
// nothing, and the status stays as the first test left it.
TEST_P(SSU2FirewallNetwork, AMessageFiveAfterOurOwnDatagramsLeavesTheStatus) {
  const bool firewall = GetParam();
  auto& r2 = AddSSU2Harness(2);
  auto& r3 = AddSSU2Harness(3);
  auto& r1 = AddSSU2Harness(4);
  auto& r5 = AddSSU2Harness(5);
  if (firewall) {
    const std::string nft = e2e::TestNamespace::SystemProgram("nft");
    if (nft.empty()) ORACLE_UNAVAILABLE("nft, for the stateful firewall, is missing (scripts/install-deps.sh installs nftables)");
    ASSERT_EQ(Firewall(nft, r1), "");
  }
  const std::string stale3 = StaleRecord(r3, r1, r1.Dir() + "/r3-stale.dat");
  const std::string stale5 = StaleRecord(r5, r1, r1.Dir() + "/r5-stale.dat");
  ASSERT_FALSE(stale3.empty() || stale5.empty());
  // R1 sends to Z once the file naming it appears
  const std::string zPeer = r1.Dir() + "/z-peer.dat";
  SetTraffic(r1, r2, 1, 7, false);
  r1.SetEnvironment("VANTRO_TRAFFIC_PEER", zPeer);

  SetTraffic(r3, r2, 1, 8, false);
  SetTraffic(r5, r2, 1, 9, false);
  StartHarness(r2);
  const std::string hash2 = HashOf(r2);
  ASSERT_FALSE(hash2.empty());
  GiveKnownRecord(r2, hash2, r3);
  // R3 and R5 run with the keys their stale records name
  auto session = [&](const e2e::TestRouter& r, const std::string& hash) {
    return "SSU2: Session with " + r.Host() + ":" + std::to_string(r.Port()) + " (" + hash.substr(0, 4) +
           ") established";
  };
  StartHarness(r3);
  ASSERT_TRUE(r2.WaitForLog(session(r3, stale3), 30s)) << r2.Describe();
  GiveKnownRecord(r2, hash2, r5);
  StartHarness(r5);
  ASSERT_TRUE(r2.WaitForLog(session(r5, stale5), 30s)) << r2.Describe();
  // R5's test, through R2 with R3 as Charlie
  ASSERT_TRUE(r5.WaitForLog(" -> OK", 30s)) << r5.Describe() << r2.Describe() << r3.Describe();
  GiveKnownRecord(r2, hash2, r1);
  StartHarness(r1);
  // open, message 4 may come a moment before message 5: Firewalled, then OK
  ASSERT_TRUE(r1.WaitForLog(firewall ? "Router: network status v4 changed Unknown -> Firewalled" : " -> OK", 30s))
      << r1.Describe() << r2.Describe() << r3.Describe() << r5.Describe();
  const std::string four = "SSU2: Peer test 4 received from " + hash2.substr(0, 4) + " with information about ";
  ASSERT_TRUE(r1.WaitForLog(four, 5s)) << r1.Describe();
  const std::string log = r1.Log();
  const std::string charlie = log.substr(log.find(four) + four.size(), 4);
  ASSERT_TRUE(charlie == stale3.substr(0, 4) || charlie == stale5.substr(0, 4)) << charlie;
  const bool yIs3 = charlie == stale3.substr(0, 4);
  auto& y = yIs3 ? r3 : r5;
  auto& z = yIs3 ? r5 : r3;
  const std::string hashZ = yIs3 ? stale5 : stale3;
  const auto settled = Statuses(r1);

  // Charlie goes; Z is R2's only other peer
  ASSERT_TRUE(y.Stop()) << y.Describe();
  ASSERT_TRUE(r2.WaitForLog("SSU2: Termination reason=3", 10s)) << r2.Describe();

  // R1 reaches for Z, and tests again while that attempt is under way
  std::filesystem::copy_file(r1.Dir() + (yIs3 ? "/r5-stale.dat" : "/r3-stale.dat"), zPeer);
  ASSERT_TRUE(r1.WaitForLog("SSU2: Connecting to " + z.Host() + ":" + std::to_string(z.Port()), 10s))
      << r1.Describe();
  ASSERT_EQ(kill(r1.Pid(), SIGTSTP), 0);
  ASSERT_TRUE(r1.WaitForLog("Harness: Offline", 5s)) << r1.Describe();
  ASSERT_EQ(kill(r1.Pid(), SIGCONT), 0);
  // the verdict comes with message 4 or 5, whichever is second, and before
  // message 6 goes to Z, which answers it with message 7
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        const std::string log = r1.Log();
        const auto online = log.find("Harness: Online");
        return log.find(four + hashZ.substr(0, 4), online) != std::string::npos &&
               log.find("SSU2: PeerTest msg=7 ", online) != std::string::npos;
      },
      30s))
      << r1.Describe() << r2.Describe() << z.Describe();
  EXPECT_FALSE(z.HasLog("SSU2: Session with " + r1.Host() + ":")) << "Z never heard R1: " << z.Describe();
  EXPECT_EQ(Statuses(r1), settled) << r1.Describe();
  for (auto* r : {&r1, &r2, &z}) EXPECT_TRUE(r->Stop()) << r->Describe();
}

INSTANTIATE_TEST_SUITE_P(Firewall, SSU2FirewallNetwork, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "BehindAStatefulFirewall" : "Open"; });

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
