// Streams between client destinations on two harness routers, over their
// three-hop tunnels through five routers (two of them floodfills): 16 MiB
// each way, byte-exact, between destinations that talk over ratchet
// sessions, and at the same time between two that speak only ElGamal/AES
// garlic ("i2cp.leaseSetEncType" 0). Then a hop of the outbound tunnel that
// a stream sends by is killed mid-transfer: the stream either completes on
// another path or is reset, within its deadline.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kSize = 16 * 1024 * 1024;
constexpr int kPort = 7070;
constexpr int kFloodfills = 2;
// Every wait ends by then, before the limit tests/e2e/CMakeLists.txt sets.
constexpr auto kBudget = std::chrono::seconds(840);
// The window is capped so that the four transfers together never hold more
// tunnel messages in flight (two a packet) than an NTCP2 link queues before
// it gives up (500): on a loaded test machine the hops fall behind, and
// larger windows there end sessions and the messages they hold, again and
// again, instead of carrying bytes.
const std::string kTunnels =
    " inbound.length=3 outbound.length=3 inbound.quantity=2 outbound.quantity=2 i2p.streaming.maxWindowSize=48";

std::string ReadFrom(const std::string& path, size_t offset) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The first capture of pattern in every line of text that holds literal, in
// order (std::regex over a whole log would take minutes).
std::vector<std::string> FindAll(const std::string& text, const std::string& literal, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (size_t at = text.find(literal); at != std::string::npos; at = text.find(literal, at + 1)) {
    const size_t begin = text.rfind('\n', at), end = text.find('\n', at);
    const std::string line = text.substr(begin == std::string::npos ? 0 : begin + 1,
                                         end == std::string::npos ? std::string::npos : end - begin - 1);
    std::smatch m;
    if (std::regex_search(line, m, re)) found.push_back(m[1].str());
    if (end == std::string::npos) break;
    at = end;
  }
  return found;
}

// A harness with a destination of each kind; addresses without ".b32.i2p".
struct Side {
  e2e::TestRouter* router = nullptr;
  std::string ratchet, elgamal;
};

class StreamNetwork : public e2e::HarnessNetworkTest {
 protected:
  // Routers 2 to 6 (2 and 3 floodfills) and the harnesses 7 and 8, all with
  // each other's records; then the harnesses get their destinations.
  void SetUpNetwork() {
    m_End = std::chrono::steady_clock::now() + kBudget;
    m_Routers = AddNTCP2Routers(2, 6, kFloodfills);
    m_Alice.router = &AddHarness(7);
    m_Bob.router = &AddHarness(8);
    for (auto* h : {m_Alice.router, m_Bob.router}) m_Routers.push_back(h);
    ASSERT_NO_FATAL_FAILURE(ExchangeRecords(m_Routers, &m_Hashes));
    for (auto* h : {m_Alice.router, m_Bob.router}) {
      std::ofstream(h->Dir() + "/destinations.txt")
          << "public " << h->Dir() << "/ratchet.keys" << kTunnels << "\n"
          << "public " << h->Dir() << "/elgamal.keys" << kTunnels << " i2cp.leaseSetEncType=0\n";
      std::ofstream(Commands(*h)).flush();
      h->SetEnvironment("VANTRO_HARNESS_TUNNELS", Tunnels(*h));
      h->SetEnvironment("VANTRO_HARNESS_DESTINATIONS", h->Dir() + "/destinations.txt");
      h->SetEnvironment("VANTRO_HARNESS_STREAM_PORT", std::to_string(kPort));
      h->SetEnvironment("VANTRO_HARNESS_STREAMS", Commands(*h));
      h->SetEnvironment("VANTRO_HARNESS_STREAM_SENT", SentFile(*h));
      h->SetEnvironment("VANTRO_HARNESS_STREAM_RECEIVED", ReceivedFile(*h));
    }
  }

  // Starts every router and waits until the four destinations have their
  // lease sets stored at a floodfill.
  void StartNetwork() {
    for (auto* r : m_Routers) ASSERT_TRUE(r->Start()) << r->Describe();
    for (Side* side : {&m_Alice, &m_Bob}) {
      auto& h = *side->router;
      ASSERT_TRUE(h.WaitForLog("Harness: Running", 30s)) << h.Describe();
      const auto started = FindAll(h.Log(), "HarnessDestinations: Started ", "Started ([a-z2-7]{52})\\.b32\\.i2p");
      ASSERT_EQ(started.size(), 2u) << h.Describe();
      side->ratchet = started[0];
      side->elgamal = started[1];
    }
    for (Side* side : {&m_Alice, &m_Bob})
      for (const auto& b32 : {side->ratchet, side->elgamal})
        EXPECT_TRUE(WaitSlowly(
            [&] { return side->router->HasLog("Destination: Publishing LeaseSet confirmed for " + b32); }, 300s))
            << side->router->Describe();
  }

  // Waits until done, up to deadline and within the test's budget. The debug
  // logs of the harnesses grow by tens of megabytes: they are read once a
  // second, not at the pace of WaitUntil.
  bool WaitSlowly(const std::function<bool()>& done, std::chrono::seconds deadline) const {
    const auto end = std::min(m_End, std::chrono::steady_clock::now() + deadline);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1s);
    }
    return true;
  }

  // The last warnings and errors of every router: why streams stalled or
  // were reset, which the last lines of a harness's debug log seldom show.
  std::string Warnings() const {
    std::string out;
    for (const auto* r : m_Routers) {
      std::istringstream log(r->Log());
      std::deque<std::string> last;
      for (std::string line; std::getline(log, line);)
        if (line.find("/warn - ") != std::string::npos || line.find("/error - ") != std::string::npos) {
          last.push_back(line);
          if (last.size() > 20) last.pop_front();
        }
      out += "warnings of " + r->Dir() + ":\n";
      for (const auto& line : last) out += "  " + line + "\n";
    }
    return out;
  }

  static std::string Tunnels(const e2e::TestRouter& h) { return h.Dir() + "/tunnels.txt"; }
  static std::string Commands(const e2e::TestRouter& h) { return h.Dir() + "/streams.txt"; }

  // from sends size bytes to the destination to; the number of the transfer on from's harness.
  int Send(Side& from, const std::string& fromB32, const std::string& toB32) {
    std::ofstream(Commands(*from.router), std::ios::app)
        << fromB32 << ".b32.i2p " << toB32 << ".b32.i2p " << kPort << " " << kSize << "\n";
    return ++m_Numbers[from.router];
  }

  // The line that from's harness logs when transfer number to toB32 ends ("closed" or "reset"), or empty.
  static std::string Ending(const std::string& log, int number, const std::string& toB32) {
    const std::string name = "HarnessStreams: Stream " + std::to_string(number) + " to " + toB32 + ".b32.i2p ";
    const auto found = FindAll(log, name, "\\.b32\\.i2p ((?:closed|reset|ended).*)");
    return found.empty() ? std::string() : found.back();
  }

  std::vector<e2e::TestRouter*> m_Routers;
  std::vector<std::string> m_Hashes;  // of m_Routers, in base64
  Side m_Alice, m_Bob;
  std::map<e2e::TestRouter*, int> m_Numbers;
  std::chrono::steady_clock::time_point m_End;
};

}  // namespace

TEST_F(StreamNetwork, StreamsCarry16MiBEachWayAndSurviveALostHop) {
  ASSERT_NO_FATAL_FAILURE(SetUpNetwork());
  ASSERT_NO_FATAL_FAILURE(StartNetwork());
  auto& alice = *m_Alice.router;
  auto& bob = *m_Bob.router;

  // Both ways over ratchet sessions and over ElGamal/AES, all four at once.
  const int aliceRatchet = Send(m_Alice, m_Alice.ratchet, m_Bob.ratchet);
  const int aliceElGamal = Send(m_Alice, m_Alice.elgamal, m_Bob.elgamal);
  const int bobRatchet = Send(m_Bob, m_Bob.ratchet, m_Alice.ratchet);
  const int bobElGamal = Send(m_Bob, m_Bob.elgamal, m_Alice.elgamal);
  const auto start = std::chrono::steady_clock::now();
  const bool delivered = WaitSlowly(
      [&] {
        for (auto* h : {&alice, &bob})
          if (Lines(SentFile(*h)).size() < 2 || Lines(ReceivedFile(*h)).size() < 2) return false;
        return true;
      },
      600s);
  std::cout << "[          ] 4 x 16 MiB in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()
            << " s\n";
  EXPECT_TRUE(delivered) << alice.Describe() << bob.Describe() << Warnings();
  EXPECT_EQ(CompareOnce(Lines(SentFile(alice)), Lines(ReceivedFile(bob))), "");
  EXPECT_EQ(CompareOnce(Lines(SentFile(bob)), Lines(ReceivedFile(alice))), "");
  // Every sender saw its close acknowledged; ratchet sessions carry 1812 bytes a packet, ElGamal/AES 1730.
  const std::string all = std::to_string(kSize) + " of " + std::to_string(kSize) + " bytes, MTU ";
  struct Expected {
    e2e::TestRouter* from;
    int number;
    std::string to;
    int mtu;
  };
  for (const auto& e :
       {Expected{&alice, aliceRatchet, m_Bob.ratchet, 1812}, Expected{&alice, aliceElGamal, m_Bob.elgamal, 1730},
        Expected{&bob, bobRatchet, m_Alice.ratchet, 1812}, Expected{&bob, bobElGamal, m_Alice.elgamal, 1730}}) {
    std::string ending;
    WaitSlowly([&] { return !(ending = Ending(e.from->Log(), e.number, e.to)).empty(); }, 60s);
    EXPECT_EQ(ending, "closed after " + all + std::to_string(e.mtu))
        << e.from->Describe() << (delivered ? Warnings() : "");
  }
  ASSERT_FALSE(HasFailure());

  // Mid-transfer, a hop of the outbound tunnel the stream sends by dies.
  const size_t mark = alice.Log().size();
  const int lost = Send(m_Alice, m_Alice.ratchet, m_Bob.ratchet);
  const std::string progress = "HarnessStreams: Stream " + std::to_string(lost) + " to " + m_Bob.ratchet + ".b32.i2p: ";
  const std::string tunnelOf = "bytes taken, outbound tunnel ([0-9]+)";
  std::vector<std::string> tunnels;
  ASSERT_TRUE(WaitSlowly(
      [&] {
        tunnels = FindAll(ReadFrom(alice.LogFile(), mark), progress, tunnelOf);
        return tunnels.size() >= 2;
      },
      180s))
      << alice.Describe();
  const std::string used = tunnels.back();
  std::vector<std::string> hops;
  // the list is written every 2 s
  testutil::WaitUntil(
      [&] {
        for (const auto& t : e2e::ReadTunnelList(Tunnels(alice)))
          if (t.direction == "out" && std::to_string(t.id) == used) hops = t.hops;
        return !hops.empty();
      },
      5s);
  ASSERT_EQ(hops.size(), 3u) << "outbound tunnel " << used << " is not in the list of " << alice.Describe();
  // A router of the network, not the other harness; a floodfill only when no other is there.
  size_t victim = m_Routers.size();
  for (const auto& hop : hops)
    for (size_t i = 0; i < m_Routers.size(); i++)
      if (m_Hashes[i] == hop && !m_Routers[i]->IsHarness() &&
          (victim == m_Routers.size() || (victim < kFloodfills && i >= kFloodfills)))
        victim = i;
  ASSERT_NE(victim, m_Routers.size()) << "outbound tunnel " << used << " runs through no router of the network";
  auto* killed = m_Routers[victim];
  ASSERT_EQ(kill(killed->Pid(), SIGKILL), 0) << killed->Describe();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !killed->Running(); }, 10s)) << killed->Describe();
  const auto killedAt = std::chrono::steady_clock::now();
  const size_t afterKill = alice.Log().size();

  std::string ending;
  const bool ended = WaitSlowly(
      [&] { return !(ending = Ending(ReadFrom(alice.LogFile(), mark), lost, m_Bob.ratchet)).empty(); }, 240s);
  std::cout << "[          ] the stream " << (ended ? ending : "did not end") << ", "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - killedAt).count()
            << " s after the kill\n";
  ASSERT_TRUE(ended) << alice.Describe();
  if (ending.rfind("closed", 0) == 0) {
    EXPECT_EQ(ending, "closed after " + all + "1812");
    // it went on by another tunnel, and every byte arrived
    const auto later = FindAll(ReadFrom(alice.LogFile(), afterKill), progress, tunnelOf);
    EXPECT_TRUE(std::any_of(later.begin(), later.end(), [&](const std::string& t) { return t != used; }))
        << alice.Describe();
    EXPECT_TRUE(WaitSlowly([&] { return Lines(ReceivedFile(bob)).size() >= 3; }, 60s)) << bob.Describe();
    EXPECT_EQ(CompareOnce(Lines(SentFile(alice)), Lines(ReceivedFile(bob))), "");
  } else
    EXPECT_EQ(ending.rfind("reset after ", 0), 0u) << alice.Describe();

  for (auto* r : m_Routers) {
    if (r == killed) continue;
    EXPECT_TRUE(r->Running()) << r->Describe();
    EXPECT_FALSE(r->HasLog("Runtime exception")) << r->Describe();
  }
  for (auto* r : m_Routers)
    if (r != killed) EXPECT_TRUE(r->Stop()) << r->Describe();
  // The streams let go of their destinations: nothing left for the sanitizers to report.
  for (auto* h : {&alice, &bob}) {
    auto res = h->Result();
    EXPECT_TRUE(res.exited && res.status == 0) << h->Describe();
  }
}
