// The BOB command channel of routers in the test network, driven by a client
// of the line protocol written apart from the router
// (tests/protocols/py/bob_transcript.py), which compares whole
// conversations line by line.
//
// One router alone: the greeting, help, the line rules (case, white space,
// CR LF, two commands in one write, the 1024-byte limit). The site fixture
// (tests/e2e/CurlNetwork.h) with BOB on routers A and B: "srv" on A forwards
// to a local origin, "cli" on B listens; bytes go through the overlay with
// and without the peer's destination ahead of them; a SOCKS nickname carries
// curl to the site, and so does an HTTP proxy nickname, with the client's
// own User-Agent, for curl and for headless chromium; lookups, and pings of a live and of a stopped destination.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/Wait.h"
#include "e2e/CurlNetwork.h"
#include "e2e/TestNetwork.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kBobA = 2827, kBobB = 2828;
constexpr const char* kB64 = "[A-Za-z0-9~-]+={0,2}";

struct Played {
  bool ok = false;
  std::string output;
  std::map<std::string, std::string> vars;
};

// Zero-hop tunnels for a nickname's destination.
std::vector<std::string> ZeroHopNickname() {
  return {"> option inbound.length=0",  "< OK option inbound.length set to 0",
          "> option outbound.length=0", "< OK option outbound.length set to 0",
          "> option inbound.quantity=2", "< OK option inbound.quantity set to 2",
          "> option outbound.quantity=2", "< OK option outbound.quantity set to 2"};
}

std::vector<std::string> Greeted(const std::string& name, uint16_t port, std::vector<std::string> steps) {
  std::vector<std::string> all = {"connect " + name + " 127.0.0.1 " + std::to_string(port), "< BOB 00.00.10", "< OK"};
  all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

class BOBNetwork : public e2e::CurlNetworkTest {
 protected:
  // Plays the steps inside the namespace.
  Played Play(const std::vector<std::string>& steps, std::chrono::seconds deadline = 120s) {
    Played played;
    const std::string file = Net().Dir() + "/transcript" + std::to_string(m_Plays++) + ".txt";
    std::string text;
    for (const auto& s : steps) text += s + "\n";
    e2e::WriteWholeFile(file, text);
    auto r = Net().Run({"python3", std::string(VANTRO_SOURCE_DIR) + "/tests/protocols/py/bob_transcript.py", file},
                       deadline);
    played.output = r.out + r.err;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VAR ", 0) == 0) {
        auto space = line.find(' ', 4);
        if (space != std::string::npos) played.vars[line.substr(4, space - 4)] = line.substr(space + 1);
      }
      if (line.rfind("DONE ", 0) == 0) played.ok = r.exited && r.status == 0;
    }
    return played;
  }
  int m_Plays = 0;

  // Headless chromium (puppeteer-core) fetches the site's path through the
  // HTTP proxy at proxy: the page shows the origin's answer, and the origin
  // got the browser's own User-Agent. False when the browser or its driver
  // is missing (nothing checked).
  bool ChromiumThroughProxy(const std::string& proxy, const std::string& path) {
    const std::string chromium = e2e::FindProgram("chromium"), node = e2e::FindProgram("node");
    const std::string driver = std::string(VANTRO_SOURCE_DIR) + "/tests/console/node";
    if (chromium.empty() || node.empty() || !std::filesystem::exists(driver + "/node_modules/puppeteer-core"))
      return false;
    auto run = Net().Run({node, driver + "/pages.mjs", "proxied", chromium, proxy, "http://site.i2p" + path}, 150s);
    EXPECT_TRUE(run.exited && run.status == 0) << run.err << run.out;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(run.out, m, std::regex("\"userAgent\":(\"(?:[^\"\\\\]|\\\\.)*\")"))) << run.out;
    const std::string agent = m.empty() ? "" : JsonString(m[1]);
    EXPECT_NE(agent.find("Chrome/"), std::string::npos) << agent;
    EXPECT_NE(run.out.find("\"status\":200,\"text\":\"site:" + path + "\""), std::string::npos) << run.out;
    std::string head;
    for (const auto& h : OriginHeads())
      if (h.rfind("GET " + path + " ", 0) == 0) head = h;
    EXPECT_FALSE(agent.empty());
    EXPECT_EQ(HeaderOf(head, "User-Agent"), agent) << head;
    return true;
  }
};

TEST_F(BOBNetwork, ACommandConnectionKeepsTheLineRules) {
  auto& r = Net().AddRouter(1);
  r.SetOption("bob.enabled", "true");
  r.SetOption("bob.address", "127.0.0.1");
  r.SetOption("bob.port", std::to_string(kBobA));
  ASSERT_TRUE(r.Start()) << r.Describe();
  ASSERT_TRUE(r.WaitUntilStarted(60s)) << r.Describe();
  ASSERT_TRUE(r.WaitForLog("Clients: Starting BOB command channel at 127.0.0.1:2827", 60s)) << r.Describe();
  const std::string a1016(1016, 'a');
  auto p = Play(Greeted(
      "c1", kBobA,
      {// exactly the greeting, nothing after it
       "<quiet 300", "> help",
       "< OK COMMANDS: clear getdest getkeys getnick help inhost inport list lookup lookuplocal newkeys option "
       "outhost outport ping quiet quit setkeys setnick settunneltype start status stop zap",
       "> help zap", "< OK zap - Shuts down BOB.", "> help x", "< ERROR No such command", "> START",
       "< ERROR unknown command", ">", "< ERROR unknown command", "> setnick  web   extra",
       "< OK Nickname set to web", ">> b'setnick crlf\\r\\n'", "< OK Nickname set to crlf",
       ">> b'help quit\\nsetnick two\\n'", "< OK quit - Quits this session with BOB.", "< OK Nickname set to two",
       // 1024 characters and the line feed
       ">> b'setnick ' + b'a' * 1016 + b'\\n'", "< OK Nickname set to " + a1016, "> quit", "< OK Bye!", "<closed",
       "connect c2 127.0.0.1 2827", "< BOB 00.00.10", "< OK", ">> b'x' * 1025", "<closed",
       "connect c3 127.0.0.1 2827", "< BOB 00.00.10", "< OK", "> status two", "< ERROR no nickname has been set"}));
  EXPECT_TRUE(p.ok) << p.output << r.Describe();
  EXPECT_TRUE(r.HasLog("BOB: Unknown command START")) << r.Describe();
  EXPECT_TRUE(r.HasLog("BOB: Command channel read error: ")) << r.Describe();
  EXPECT_FALSE(r.HasLog("Runtime exception")) << r.Describe();
  EXPECT_TRUE(r.Stop(20s)) << r.Describe();
  EXPECT_TRUE(r.HasLog("Clients: Stopping BOB command channel")) << r.Describe();
}

TEST_F(BOBNetwork, NicknamesCarryTrafficProxiesLookupsAndPings) {
  ASSERT_NO_FATAL_FAILURE(SetUpSite(
      {}, {{"bob.enabled", "true"}, {"bob.address", "127.0.0.1"}, {"bob.port", std::to_string(kBobA)}}));
  auto& a = *m_SiteHost;
  auto& b = *m_SiteClient;
  b.SetOption("bob.enabled", "true");
  b.SetOption("bob.address", "127.0.0.1");
  b.SetOption("bob.port", std::to_string(kBobB));
  ASSERT_NO_FATAL_FAILURE(StartSiteClient());
  const std::string origin = std::to_string(m_OriginPort);

  // srv on A, in front of the origin; gone on A, to be stopped
  std::vector<std::string> steps = {"> setnick srv", "< OK Nickname set to srv", "> newkeys",
                                    std::string("<~ OK (?P<srv>") + kB64 + ")", "b32 srvb32 srv"};
  for (const auto& s : ZeroHopNickname()) steps.push_back(s);
  for (const std::string& s : std::vector<std::string>{"> outhost 127.0.0.1", "< OK outhost set", "> outport " + origin,
                               "< OK outbound port set", "> start", "< OK Tunnel starting",
                               "connect c2 127.0.0.1 2827", "< BOB 00.00.10", "< OK", "> setnick gone",
                               "< OK Nickname set to gone", "> newkeys", std::string("<~ OK (?P<gone>") + kB64 + ")",
                               "b32 goneb32 gone"})
    steps.push_back(s);
  for (const auto& s : ZeroHopNickname()) steps.push_back(s);
  for (const std::string& s : std::vector<std::string>{"> outhost 127.0.0.1", "< OK outhost set", "> start", "< OK Tunnel starting"})
    steps.push_back(s);
  auto onA = Play(Greeted("c1", kBobA, steps));
  ASSERT_TRUE(onA.ok) << onA.output << a.Describe();
  const std::string srv = onA.vars["srvb32"], gone = onA.vars["goneb32"];
  ASSERT_EQ(srv.size(), 52u);
  for (const auto& d : {srv, gone})
    ASSERT_TRUE(a.WaitForLog("Destination: Publishing LeaseSet confirmed for " + d, 120s)) << a.Describe();

  // cli on B, on 127.0.0.1 only
  steps = {"> setnick cli", "< OK Nickname set to cli", "> newkeys", std::string("<~ OK (?P<cli>") + kB64 + ")"};
  for (const auto& s : ZeroHopNickname()) steps.push_back(s);
  for (const std::string& s : std::vector<std::string>{"> inport 3000", "< OK inbound port set", "> start", "< OK Tunnel starting",
                               "refused " + b.Host() + " 3000"})
    steps.push_back(s);
  auto onB = Play(Greeted("c1", kBobB, steps));
  ASSERT_TRUE(onB.ok) << onB.output << b.Describe();
  const std::string cli = onB.vars["cli"];

  // the address line and the request in one write; the answer comes back
  const std::string request = "GET /bob HTTP/1.1\\r\\nHost: srv\\r\\n\\r\\n";
  const std::string answer =
      "b'HTTP/1.1 200 OK\\r\\nContent-Type: application/octet-stream\\r\\nContent-Length: 9\\r\\n"
      "Connection: close\\r\\n\\r\\nsite:/bob'";
  Played fetched;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        fetched = Play({"timeout 20", "connect t 127.0.0.1 3000", ">> b'" + srv + ".b32.i2p\\n" + request + "'",
                        "<rest " + answer},
                       40s);
        return fetched.ok;
      },
      120s))
      << fetched.output << b.Describe() << a.Describe();
  auto heads = OriginHeads();
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(heads.back(), cli + "\nGET /bob HTTP/1.1\r\nHost: srv\r\n\r\n");

  // what closes the local connection without a byte
  auto closes = Play({"connect t1 127.0.0.1 3000", ">> b'x' * 1024", "<closed", "connect t2 127.0.0.1 3000",
                      "> nosuch.i2p", "<closed"});
  EXPECT_TRUE(closes.ok) << closes.output;
  EXPECT_TRUE(b.HasLog("BOB: Missing inbound address")) << b.Describe();
  EXPECT_TRUE(b.HasLog("BOB: Address nosuch.i2p not found")) << b.Describe();

  // srv stopped and started again, quiet: the same address, new tunnels, only the bytes
  auto again = Play(Greeted("c1", kBobA,
                            {"> getnick srv", "< OK Nickname set to srv", "> getdest", "< OK " + onA.vars["srv"],
                             "> stop", "< OK Tunnel stopping", "> quiet", "< OK Quiet set", "> outhost 127.0.0.1",
                             "< OK outhost set", "> outport " + origin, "< OK outbound port set", "> start",
                             "< OK Tunnel starting", "> status srv",
                             "< OK DATA NICKNAME: srv STARTING: false RUNNING: true STOPPING: false KEYS: true "
                             "QUIET: false INPORT: not_set INHOST: not_set OUTPORT: " +
                                 origin + " OUTHOST: 127.0.0.1 PROXYTYPE: NONE PROXYSTART: false"}));
  ASSERT_TRUE(again.ok) << again.output << a.Describe();
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        fetched = Play({"timeout 20", "connect t 127.0.0.1 3000",
                        ">> b'" + srv + ".b32.i2p\\r\\nGET /quiet HTTP/1.1\\r\\n\\r\\n'", "<rest b'HTTP/1.1 200 OK' + "
                        "b'\\r\\nContent-Type: application/octet-stream\\r\\nContent-Length: 11\\r\\n' + "
                        "b'Connection: close\\r\\n\\r\\nsite:/quiet'"},
                       40s);
        return fetched.ok;
      },
      60s))
      << fetched.output << b.Describe() << a.Describe();
  EXPECT_EQ(OriginHeads().back(), "GET /quiet HTTP/1.1\r\n\r\n");

  // a SOCKS nickname and an HTTP proxy nickname carry curl to the site
  steps = {"> settunneltype socks", "< OK tunnel type set to SOCKS", "> setnick sp", "< OK Nickname set to sp",
           "> newkeys", std::string("<~ OK ") + kB64};
  for (const auto& s : ZeroHopNickname()) steps.push_back(s);
  for (const std::string& s : std::vector<std::string>
       {"> inhost 127.0.0.1", "< OK inhost set", "> inport 4447", "< OK inbound port set", "> start",
        "< OK Tunnel starting", "connect c2 127.0.0.1 2828", "< BOB 00.00.10", "< OK", "> settunneltype httpproxy",
        "< OK tunnel type set to HTTP proxy", "> setnick hp", "< OK Nickname set to hp", "> newkeys",
        std::string("<~ OK ") + kB64})
    steps.push_back(s);
  for (const auto& s : ZeroHopNickname()) steps.push_back(s);
  for (const std::string& s : std::vector<std::string>
       {"> inhost 127.0.0.1", "< OK inhost set", "> inport 4444",
        "< OK inbound port set", "> outhost 127.0.0.1", "< OK outhost set", "> start", "< OK Tunnel starting",
        "> status hp",
        "< OK DATA NICKNAME: hp STARTING: true RUNNING: false STOPPING: false KEYS: true QUIET: false INPORT: 4444 "
        "INHOST: 127.0.0.1 OUTPORT: not_set OUTHOST: 127.0.0.1 PROXYTYPE: HTTPPROXY PROXYSTART: true"})
    steps.push_back(s);
  auto proxies = Play(Greeted("c1", kBobB, steps));
  ASSERT_TRUE(proxies.ok) << proxies.output << b.Describe();
  std::string body;
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return Curl({"-x", "socks5h://127.0.0.1:4447", "http://site.i2p/socks"}, &body, 30s) == 0; }, 120s))
      << b.Describe();
  EXPECT_EQ(body, "site:/socks");
  // the client's own User-Agent reaches the origin
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        return Curl({"-x", "http://127.0.0.1:4444", "-A", "bob-agent/1", "http://site.i2p/http"}, &body, 30s) == 0 &&
               body == "site:/http";
      },
      120s))
      << body << b.Describe();
  EXPECT_NE(OriginHeads().back().find("User-Agent: bob-agent/1"), std::string::npos) << OriginHeads().back();
  // and a browser's: headless chromium with the nickname as its proxy
  const bool browser = ChromiumThroughProxy("127.0.0.1:4444", "/text/chromium");
  // stopped, the proxy goes
  auto stopped = Play(Greeted(
      "c1", kBobB,
      {"> getnick hp", "< OK Nickname set to hp", "> stop", "< OK Tunnel stopping", "> status hp",
       "< OK DATA NICKNAME: hp STARTING: true RUNNING: false STOPPING: false KEYS: true QUIET: false INPORT: 4444 "
       "INHOST: 127.0.0.1 OUTPORT: not_set OUTHOST: 127.0.0.1 PROXYTYPE: NONE PROXYSTART: false",
       "refused 127.0.0.1 4444"}));
  EXPECT_TRUE(stopped.ok) << stopped.output << b.Describe();

  // lookups and pings from cli's destination
  const std::string site = m_Site.b32 + ".b32.i2p";
  auto looked = Play(Greeted(
      "c1", kBobB,
      {"timeout 40", "> getnick cli", "< OK Nickname set to cli", "> lookup", "< ERROR empty lookup address",
       "> lookup nosuch.i2p", "< ERROR Address Not found", "> lookup " + site, "< OK " + m_Site.base64,
       "> lookup site.i2p", "< OK " + m_Site.base64, "> lookuplocal " + srv + ".b32.i2p",
       "< ERROR Local LeaseSet Not found", "> ping " + srv + ".b32.i2p",
       "<~ OK pong from " + srv + ".b32.i2p: time=[0-9]+ ms"}));
  EXPECT_TRUE(looked.ok) << looked.output << b.Describe();

  // a ping of a destination that stopped times out
  auto cleared = Play(Greeted("c1", kBobA, {"> getnick gone", "< OK Nickname set to gone", "> clear", "< OK cleared"}));
  ASSERT_TRUE(cleared.ok) << cleared.output;
  auto timedOut = Play(Greeted("c1", kBobB, {"timeout 60", "> ping " + gone + ".b32.i2p", "< ERROR timeout"}));
  EXPECT_TRUE(timedOut.ok) << timedOut.output << b.Describe();
  EXPECT_TRUE(b.HasLog("BOB: Pong not received after 8000 millliseconds")) << b.Describe();

  for (auto* r : m_SiteRouters) {
    EXPECT_TRUE(r->Running()) << r->Describe();
    EXPECT_FALSE(r->HasLog("Runtime exception")) << r->Describe();
  }
  for (auto* r : m_SiteRouters) EXPECT_TRUE(r->Stop(20s)) << r->Describe();
  if (!browser) ORACLE_UNAVAILABLE("chromium, node or puppeteer-core is missing (scripts/install-deps.sh installs them)");
}

}  // namespace
