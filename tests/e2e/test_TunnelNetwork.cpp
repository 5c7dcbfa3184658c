// The tunnels manager of a real router, reached over NTCP2 by the Python test
// peer: TunnelData for a tunnel the router does not have is warned about,
// malformed TunnelData and TunnelGateway messages are dropped, and the router
// goes on and takes the next session. Then the transit side: the Python
// transit driver, on the same kind of session, makes the router a middle hop
// of its own tunnels (short and long records from the independent build
// record model) and checks the forwarded build, the reply in it and the
// traffic that comes back.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/PyRunner.h"
#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string HexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string BE32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

std::string Message(int type, const std::string& payload) {
  return "{\"type\": " + std::to_string(type) + ", \"payload\": \"" + HexOf(payload) + "\"}";
}

// A line of the log with prefix, a record index and " is ours".
bool HasRecordLine(const std::string& log, const std::string& prefix) {
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    size_t i = at + prefix.size(), digits = i;
    while (i < log.size() && std::isdigit(static_cast<unsigned char>(log[i]))) i++;
    if (i > digits && log.compare(i, 8, " is ours") == 0) return true;
  }
  return false;
}

class TunnelNetwork : public e2e::NetworkTest {
 protected:
  // One session of the test peer to r that sends messages (a JSON list) and
  // reads on for a moment; the peer's output.
  testutil::ProcessResult Connect(e2e::TestRouter& r, const std::string& messages) {
    std::vector<std::string> args{"python3", std::string(VANTRO_SOURCE_DIR) + "/tests/transport/py/ntcp2_peer.py",
                                  "connect", "--host", r.Host(), "--port", std::to_string(r.Port()), "--netid",
                                  "77", "--peer-ri", r.RouterInfoFile(), "--timeout", "20", "--wait", "5",
                                  "--linger", "1"};
    if (!messages.empty()) {
      args.push_back("--messages");
      args.push_back(messages);
    }
    return Net().Run(args, 60s);
  }

  // A router of the test network that takes NTCP2 sessions, its record written.
  e2e::TestRouter& StartRouter(bool transit) {
    auto& r = Net().AddRouter(2);
    r.SetOption("ssu2.enabled", "false");
    if (!transit) r.SetOption("notransit", "true");
    EXPECT_TRUE(r.Start()) << r.Describe();
    EXPECT_TRUE(r.WaitUntilStarted()) << r.Describe();
    EXPECT_TRUE(testutil::WaitUntil([&] { return fs::exists(r.RouterInfoFile()); }, 20s)) << r.Describe();
    return r;
  }

  // tests/tunnel/py/transit_driver.py against r; its output.
  testutil::ProcessResult Drive(e2e::TestRouter& r, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"python3",   std::string(VANTRO_SOURCE_DIR) + "/tests/tunnel/py/transit_driver.py",
                                  "--host",    r.Host(),
                                  "--port",    std::to_string(r.Port()),
                                  "--netid",   "77",
                                  "--peer-ri", r.RouterInfoFile(),
                                  "--timeout", "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Net().Run(args, 180s);
  }
};

// The driver's verdict: exit 0 and a result line that says so.
#define EXPECT_DRIVER_OK(res, router)                                                                        \
  do {                                                                                                      \
    if ((res).status == 3 && (res).out.find("cryptography is missing") != std::string::npos)                \
      ORACLE_UNAVAILABLE("python3 cannot run the transit driver: " << (res).out);                           \
    EXPECT_TRUE((res).exited && (res).status == 0) << (res).out << (res).err << (router).Describe();        \
    EXPECT_NE((res).out.find("{\"event\": \"result\", \"failed\": [], \"ok\": true}"), std::string::npos) \
        << (res).out;                                                                                       \
  } while (0)

}  // namespace

TEST_F(TunnelNetwork, UnknownAndMalformedTunnelMessagesAreDropped) {
  auto& bob = Net().AddRouter(2);
  bob.SetOption("ssu2.enabled", "false");
  ASSERT_TRUE(bob.Start()) << bob.Describe();
  ASSERT_TRUE(bob.WaitUntilStarted()) << bob.Describe();
  ASSERT_TRUE(testutil::WaitUntil([&] { return fs::exists(bob.RouterInfoFile()); }, 20s)) << bob.Describe();

  std::string unknown = BE32(0x00C0FFEE) + std::string(1024, '\x5A');
  std::string shortData(100, '\x01');
  std::string stubGateway("\x00\x00\x01", 3);
  // A gateway message whose length field runs far past its end.
  std::string overlong = BE32(0x00BEEF00) + std::string("\xFF\xFF", 2) + std::string(10, '\x02');
  std::string messages = "[" + Message(18, unknown) + ", " + Message(18, shortData) + ", " +
                         Message(19, stubGateway) + ", " + Message(19, overlong) + "]";
  auto first = Connect(bob, messages);
  if (first.out.find("\"established\"") == std::string::npos && first.err.find("cryptography") != std::string::npos)
    ORACLE_UNAVAILABLE("python3 cannot run the test peer: " << first.err);
  ASSERT_NE(first.out.find("\"established\""), std::string::npos) << first.out << first.err << bob.Describe();
  EXPECT_TRUE(bob.WaitForLog("warn - Tunnel: Tunnel not found, tunnelID=12648430 previousTunnelID=", 20s))
      << bob.Describe();
  EXPECT_TRUE(bob.WaitForLog("warn - Tunnel: TunnelData payload of 100 bytes instead of 1028, dropped", 5s))
      << bob.Describe();
  EXPECT_TRUE(bob.WaitForLog("warn - Tunnel: TunnelGateway payload of 3 bytes is too short, dropped", 5s))
      << bob.Describe();
  EXPECT_TRUE(bob.WaitForLog("warn - Tunnel: Tunnel not found, tunnelID=12513024 previousTunnelID=", 5s))
      << bob.Describe();

  // Still there, and open to the next session.
  EXPECT_TRUE(bob.Running()) << bob.Describe();
  auto second = Connect(bob, "");
  EXPECT_NE(second.out.find("\"established\""), std::string::npos) << second.out << second.err << bob.Describe();
  EXPECT_TRUE(bob.Running()) << bob.Describe();
  EXPECT_FALSE(bob.HasLog("Runtime exception")) << bob.Describe();
  EXPECT_TRUE(bob.Stop()) << bob.Describe();
}

TEST_F(TunnelNetwork, TheRouterIsAMiddleHopOfTheDriversTunnels) {
  auto& bob = StartRouter(true);
  ASSERT_FALSE(HasFatalFailure());
  auto res = Drive(bob, {"--kind", "both", "--data", "2"});
  EXPECT_DRIVER_OK(res, bob);
  EXPECT_TRUE(bob.WaitForLog("TransitTunnel: Short request record ", 5s)) << bob.Describe();
  EXPECT_TRUE(HasRecordLine(bob.Log(), "TransitTunnel: Short request record ")) << bob.Describe();
  EXPECT_TRUE(HasRecordLine(bob.Log(), "TransitTunnel: Build request record ")) << bob.Describe();
  EXPECT_EQ(bob.Log().find("Runtime exception"), std::string::npos) << bob.Describe();
  EXPECT_TRUE(bob.Running()) << bob.Describe();
  EXPECT_TRUE(bob.Stop()) << bob.Describe();
}

TEST_F(TunnelNetwork, WithoutTransitTheRouterDeclinesAndStillPassesTheBuildOn) {
  auto& bob = StartRouter(false);
  ASSERT_FALSE(HasFatalFailure());
  auto res = Drive(bob, {"--kind", "both", "--expect-code", "30"});
  EXPECT_DRIVER_OK(res, bob);
  EXPECT_TRUE(bob.WaitForLog("TransitTunnel: Short request record ", 5s)) << bob.Describe();
  EXPECT_TRUE(HasRecordLine(bob.Log(), "TransitTunnel: Short request record ")) << bob.Describe();
  EXPECT_TRUE(bob.Stop()) << bob.Describe();
}

namespace {

// The lines of log that hold prefix, then (after anything but a line end)
// suffix.
int CountLines(const std::string& log, const std::string& prefix, const std::string& suffix) {
  int n = 0;
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    size_t end = log.find('\n', at);
    size_t found = log.find(suffix, at + prefix.size());
    if (found != std::string::npos && (end == std::string::npos || found < end)) {
      n++;
      if (end == std::string::npos) break;
      at = end;
    }
  }
  return n;
}

bool HasLine(const std::string& log, const std::string& prefix, const std::string& suffix) {
  return CountLines(log, prefix, suffix) > 0;
}

// The build requests a transit router has turned down, from its own log:
// every request record it found its own either failed a check (a warning),
// made a transit tunnel, or was declined.
int DeclinedRequests(const std::string& log) {
  int requests = CountLines(log, "TransitTunnel: Short request record ", " is ours") +
                 CountLines(log, "TransitTunnel: Build request record ", " is ours");
  int created = CountLines(log, "TransitTunnel: ", " created");
  int refused = CountLines(log, "warn - TransitTunnel: ", "");
  return requests - created - refused;
}

using e2e::ListedTunnel;
using e2e::ReadTunnelList;

// The exploratory tunnels of the list in direction (empty: both) that go
// through hash (empty: all of them).
int CountThrough(const std::vector<ListedTunnel>& list, const std::string& hash, const std::string& direction) {
  int n = 0;
  for (const auto& t : list)
    if (t.owner == "exploratory" && (direction.empty() || t.direction == direction) &&
        (hash.empty() || std::find(t.hops.begin(), t.hops.end(), hash) != t.hops.end()))
      n++;
  return n;
}

int CountState(const std::vector<ListedTunnel>& list, const std::string& direction, int state) {
  int n = 0;
  for (const auto& t : list)
    if (t.owner == "exploratory" && t.direction == direction && t.state == state) n++;
  return n;
}

// The value of key in section of an INI file; -1 when it is not there.
long IniValue(const std::string& path, const std::string& section, const std::string& key) {
  std::ifstream f(path);
  std::string line, current;
  while (std::getline(f, line)) {
    if (!line.empty() && line[0] == '[') {
      current = line.substr(1, line.find(']') - 1);
    } else if (current == section && line.compare(0, key.size() + 1, key + "=") == 0) {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

int CountExploratory(const std::vector<ListedTunnel>& list, const std::string& direction, size_t hops) {
  int n = 0;
  for (const auto& t : list)
    if (t.direction == direction && t.owner == "exploratory" && (t.state == 3 || t.state == 4) &&
        t.hops.size() == hops)
      n++;
  return n;
}

// Five routers over NTCP2 that know each other's records from the start: two
// floodfills, two plain routers and the harness, which runs its tunnels and
// lists them.
class TunnelPoolNetwork : public e2e::HarnessNetworkTest {
 protected:
  void SetUpNetwork() {
    for (int i = 2; i <= 5; i++) {
      auto& r = Net().AddRouter(i);
      r.SetOption("ssu2.enabled", "false");
      if (i <= 3) r.SetOption("floodfill", "true");
      if (i == 5) r.SetOption("limits.transittunnels", "2");  // declines the rest
      m_Routers.push_back(&r);
    }
    m_Harness = &AddHarness(6);
    m_Harness->SetEnvironment("VANTRO_HARNESS_TUNNELS", TunnelListFile());
    m_Routers.push_back(m_Harness);
    // once, for the keys and records to hand out
    for (auto* r : m_Routers) ASSERT_TRUE(r->Start()) << r->Describe();
    for (auto* r : m_Routers)
      ASSERT_TRUE(testutil::WaitUntil([&] { return fs::exists(r->RouterInfoFile()); }, 30s)) << r->Describe();
    for (auto* r : m_Routers) ASSERT_TRUE(r->Stop()) << r->Describe();
    for (auto* r : m_Routers) fs::remove(r->LogFile());
    fs::remove(TunnelListFile());
    for (auto* from : m_Routers)
      for (auto* to : m_Routers)
        if (from != to) ASSERT_NO_FATAL_FAILURE(GiveRecord(*from, *to));
  }

  std::string TunnelListFile() { return Net().Dir() + "/tunnels.txt"; }

  // The base64 identity hash of r, from its record.
  static std::string HashOf(const e2e::TestRouter& r) {
    auto res = testutil::RunPythonScript("e2e/py/record_name.py", {r.RouterInfoFile()});
    if (!res.ok || res.lines.size() != 1) return "";
    const std::string& name = res.lines[0];  // r<c>/routerInfo-<hash>.dat
    const std::string prefix = "routerInfo-", suffix = ".dat";
    size_t b = name.find(prefix);
    if (b == std::string::npos || name.size() < b + prefix.size() + suffix.size()) return "";
    return name.substr(b + prefix.size(), name.size() - b - prefix.size() - suffix.size());
  }

  // The profile that r keeps of the router with hash (saved when r stops).
  static std::string ProfileFile(const e2e::TestRouter& r, const std::string& hash) {
    return r.DataDir() + "/peerProfiles/p" + hash.substr(0, 1) + "/profile-" + hash + ".txt";
  }

  // The size of every router's log now: what is logged later starts there.
  std::vector<size_t> LogMarks() {
    std::vector<size_t> marks;
    for (auto* r : m_Routers) marks.push_back(r->Log().size());
    return marks;
  }

  std::vector<e2e::TestRouter*> m_Routers;
  e2e::TestRouter* m_Harness = nullptr;
};

}  // namespace

// Every router builds its exploratory tunnels through the others, which carry
// them as transit hops; the harness's pool reaches 3 established two-hop
// tunnels each way, and their tests come back. Once warm, no router is left
// without a next hop, and the router limited to two transit tunnels has
// declined further builds, which their creators count in its profile. Then a
// router that carries the harness's inbound tunnels is killed: their tests
// fail, they leave the pool, and the pool refills without it. The harness
// keeps that router out of its outbound tunnels (VANTRO_HARNESS_TUNNELS_VIA):
// a test pairs an outbound tunnel with an inbound one and fails both, so a
// pool whose tunnels all went through the dead router both ways could be
// left with nothing but them, and every build of a replacement would be lost
// through them until they expire.
TEST_F(TunnelPoolNetwork, RoutersBuildTestAndCarryEachOthersTunnels) {
  ASSERT_NO_FATAL_FAILURE(SetUpNetwork());
  std::vector<std::string> hashes;
  for (auto* r : m_Routers) {
    hashes.push_back(HashOf(*r));
    ASSERT_FALSE(hashes.back().empty()) << r->Describe();
  }
  e2e::TestRouter* limited = m_Routers[3];
  const std::string limitedHash = hashes[3];
  // A plain router, neither a floodfill nor the limited one: the two
  // floodfills left carry the replacements.
  e2e::TestRouter* killed = m_Routers[2];
  const std::string killedHash = hashes[2];
  m_Harness->SetEnvironment("VANTRO_HARNESS_TUNNELS_VIA", killedHash);
  for (auto* r : m_Routers) ASSERT_TRUE(r->Start()) << r->Describe();
  for (auto* r : m_Routers) ASSERT_TRUE(r->WaitUntilStarted(30s)) << r->Describe();

  for (auto* r : m_Routers) {
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
          auto log = r->Log();
          return HasLine(log, "Tunnel: Inbound tunnel ", " has been created") &&
                 HasLine(log, "Tunnel: Outbound tunnel ", " has been created");
        },
        150s))
        << r->Describe();
  }
  std::vector<ListedTunnel> list;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        list = ReadTunnelList(TunnelListFile());
        return CountExploratory(list, "in", 2) >= 3 && CountExploratory(list, "out", 2) >= 3 &&
               CountThrough(list, killedHash, "in") > 0;
      },
      150s))
      << m_Harness->Describe();
  ASSERT_EQ(CountThrough(list, killedHash, "out"), 0) << m_Harness->Describe();
  const auto warm = LogMarks();
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return HasLine(m_Harness->Log(), "Tunnels: Test of ", " successful."); }, 60s))
      << m_Harness->Describe();
  bool transit = false, forwarded = false;
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        for (auto* r : m_Routers) {
          auto log = r->Log();
          transit = transit || HasLine(log, "TransitTunnel: ", " created");
          forwarded = forwarded || HasLine(log, "TransitTunnel: ", "->");
        }
        return transit && forwarded;
      },
      30s));
  // The limited router has turned builds down by now, as its own log shows:
  // every other router asked it for more than two.
  EXPECT_TRUE(testutil::WaitUntil([&] { return DeclinedRequests(limited->Log()) > 0; }, 60s))
      << limited->Describe();
  for (auto* r : m_Routers) {
    EXPECT_TRUE(r->Running()) << r->Describe();
    EXPECT_FALSE(r->HasLog("Runtime exception")) << r->Describe();
  }

  // The router in the harness's inbound tunnels dies (an inbound tunnel's
  // test can only be lost, never dropped by the harness's own transport).
  list = ReadTunnelList(TunnelListFile());
  ASSERT_GT(CountThrough(list, killedHash, "in"), 0) << m_Harness->Describe();
  ASSERT_EQ(CountThrough(list, killedHash, "out"), 0) << m_Harness->Describe();
  const auto beforeKill = LogMarks();
  ASSERT_EQ(kill(killed->Pid(), SIGKILL), 0) << killed->Describe();
  ASSERT_TRUE(testutil::WaitUntil([&] { return !killed->Running(); }, 10s)) << killed->Describe();
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return HasLine(m_Harness->Log().substr(beforeKill.back()), "Tunnels: Test of tunnel ", " failed"); },
      120s))
      << m_Harness->Describe();
  // Its tunnels leave the pool after their second failed test, except the
  // last one of a direction, which stays test failed while replacements are
  // built.
  auto dropped = [&](const std::string& direction) {
    int through = CountThrough(list, killedHash, direction);
    return through == 0 ||
           (through == 1 && CountThrough(list, "", direction) == 1 && CountState(list, direction, 4) == 1);
  };
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        list = ReadTunnelList(TunnelListFile());
        return dropped("in") && dropped("out");
      },
      120s))
      << m_Harness->Describe();
  // New inbound tunnels send their build requests out through the pool's
  // outbound tunnels, all of them live, and new outbound ones have their
  // replies come back through those: the pool refills without the dead
  // router.
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        list = ReadTunnelList(TunnelListFile());
        return CountThrough(list, killedHash, "") == 0 && CountExploratory(list, "in", 2) >= 3 &&
               CountExploratory(list, "out", 2) >= 3;
      },
      240s))
      << m_Harness->Describe();

  // No path choice failed once the routers knew each other's tunnels; the
  // survivors, too, found next hops without the dead router.
  for (size_t i = 0; i < m_Routers.size(); i++) {
    auto* r = m_Routers[i];
    const std::string log = r->Log();
    const size_t until = r == killed ? beforeKill[i] : log.size();
    EXPECT_EQ(log.substr(warm[i], until - warm[i]).find("Tunnels: Can't select next hop for "), std::string::npos)
        << r->Describe();
  }
  for (auto* r : m_Routers)
    if (r != killed) EXPECT_TRUE(r->Stop()) << r->Describe();
  // The creators that were declined counted it in the profile they saved.
  long declined = 0;
  for (auto* r : m_Routers)
    if (r != limited && r != killed) declined += std::max(0L, IniValue(ProfileFile(*r, limitedHash), "participation", "declined"));
  EXPECT_GT(declined, 0) << limited->Describe();
}
