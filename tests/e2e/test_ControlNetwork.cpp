// The JSON-RPC control interface of routers in the test network, asked by
// two clients written apart from the router: the standard-library Python
// client of tests/console/py/jsonrpc_client.py (HTTPS, bare TLS and a
// UNIX-domain socket) and npm's jayson (tests/console/node).
//
// The site fixture (tests/e2e/CurlNetwork.h): router A fronts the site and
// answers on a UNIX-domain socket; router B runs every front end (HTTP and
// SOCKS proxies, SAM with a session open, BOB, I2CP, a client tunnel named
// a.b) and answers on TCP. Each reports its own parts and peers, takes a
// bandwidth limit, refuses the other's token, and stops when told.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/TestPaths.h"
#include "common/Wait.h"
#include "e2e/CurlNetwork.h"

namespace {

using namespace std::chrono_literals;

// Plain substring search, so the braces and dots of JSON need no escaping as they do in the regex
// checks.
bool ControlHas(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A reply as the Python client saw it: the JSON type of its id and its text.
struct ControlReply {
  // Both stay empty in a reply that Ask had to pad in.
  std::string idType, json;
};

// The helpers report mostly with EXPECT, so one bad reply does not hide the later ones. Ask and
// TokenOf still return something usable after a failure.
class ControlNetwork : public e2e::CurlNetworkTest {
 protected:
  // One run of the Python client inside the namespace, one call after the
  // other; a reply for every call, or the run's failure.
  std::vector<ControlReply> Ask(const std::string& transport, const std::string& address,
                         const std::vector<std::string>& calls) {
    // Each call is one argument, a JSON array of method, id and parameters. The address is
    // host:port for "https" and "tls", and a file path for "unix".
    std::vector<std::string> cmd = {"python3", testutil::SourceDir() + "/tests/console/py/jsonrpc_client.py",
                                    transport, address};
    cmd.insert(cmd.end(), calls.begin(), calls.end());
    // The 150 s cover the whole run, not each call. After a failed run, the replies printed so far
    // are still parsed.
    auto run = Net().Run(cmd, 150s);
    EXPECT_TRUE(run.exited && run.status == 0) << run.out << run.err;
    std::vector<ControlReply> replies;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      // The whole line must match, and other output is skipped. The first word after REPLY is the
      // id type and the rest, spaces included, is the JSON: `REPLY number {"id":1}` gives "number"
      // and `{"id":1}`.
      if (std::regex_match(line, m, std::regex("REPLY (\\S+) (.*)"))) replies.push_back({m[1], m[2]});
    }
    EXPECT_EQ(replies.size(), calls.size()) << run.out << run.err;
    // Callers index the result by call without checking, so a short run is filled up with empty
    // replies and r[n] stays in range.
    replies.resize(calls.size());
    return replies;
  }

  // The token of an Authenticate reply, checked whole.
  static std::string TokenOf(const ControlReply& r) {
    std::smatch m;
    EXPECT_EQ(r.idType, "number");
    // The id 1 is the one kAuthenticate sends. The order of the members counts too, since the text
    // is compared and not parsed.
    EXPECT_TRUE(std::regex_match(r.json, m, std::regex("\\{\"id\":1,\"result\":\\{\"API\":1,\"Token\":\"([0-9]+)\"\\},"
                                                       "\"jsonrpc\":\"2\\.0\"\\}")))
        << r.json;
    // A failed match leaves m empty. The mismatch is already reported, and the caller gets an
    // empty token.
    return m.empty() ? "" : m[1].str();
  }

  static void ExpectStopped(e2e::TestRouter& r) {
    // The Shutdown reply can arrive while the process still runs, so the exit status, PID file and
    // log are looked at only once it has ended. On a timeout this ASSERT leaves the helper alone,
    // and the calling test goes on.
    ASSERT_TRUE(testutil::WaitUntil([&] { return !r.Running(); }, 20s)) << r.Describe();
    EXPECT_TRUE(r.Result().exited && r.Result().status == 0) << r.Describe();
    EXPECT_FALSE(std::filesystem::exists(r.PidFile()));
    EXPECT_TRUE(r.HasLog("I2PControl: Shutdown requested")) << r.Describe();
    // The control password travels in each Authenticate call and must not turn up in the router's
    // log.
    EXPECT_FALSE(r.HasLog("brandel")) << r.Describe();
  }
};

const char* kAuthenticate = R"(["Authenticate",1,{"API":1,"Password":"brandel"}])";
// Used only after kAuthenticate in the same run. The null members name the parts asked for, and
// the checks below expect them back in this order with id 7.
const char* kServices =
    R"(["ClientServicesInfo",7,{"Token":"*","I2PTunnel":null,"HTTPProxy":null,"SOCKS":null,"SAM":null,"BOB":null,"I2CP":null}])";
// Goes last in a run, because the router ends after it.
const char* kShutdown = R"(["RouterManager",3,{"Token":"*","Shutdown":null}])";
// Regex text, not an address: a 32-byte hash is 256 bits, which at 5 bits a character takes 52
// characters.
const std::string kB32 = "[a-z2-7]{52}\\.b32\\.i2p";

// The order matters: B's token is fetched first because A must refuse it later, and A is stopped
// before B, which has to go on answering without it.
TEST_F(ControlNetwork, RoutersAnswerForTheirOwnPartsAndStopWhenTold) {
  // one pair for both routers, made once with openssl: a new 4096-bit key
  // takes seconds
  const std::string data = testutil::SourceDir() + "/tests/console/data/";
  const std::string crt = Net().Dir() + "/control.crt.pem", key = Net().Dir() + "/control.key.pem";
  std::filesystem::copy_file(data + "control.crt.pem", crt);
  std::filesystem::copy_file(data + "control.key.pem", key);
  // The copy takes its mode from the file in the source tree, so the key is narrowed to its owner
  // before a router is started with it.
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  // A UNIX-domain socket path has to fit in about a hundred bytes, so the network's directory must
  // stay short.
  const std::string socketPath = Net().Dir() + "/a-control.sock";
  ASSERT_NO_FATAL_FAILURE(SetUpSite({}, {{"i2pcontrol.enabled", "true"},
                                         {"i2pcontrol.address", socketPath},
                                         {"i2pcontrol.port", "0"},
                                         {"i2pcontrol.cert", crt},
                                         {"i2pcontrol.key", key}}));
  // Dereferenced only here, after a fatal failure in SetUpSite would have ended the test.
  auto& a = *m_SiteHost;
  auto& b = *m_SiteClient;
  const std::vector<std::pair<std::string, std::string>> frontEnds = {
      {"httpproxy.enabled", "true"}, {"httpproxy.address", b.Host()},  {"httpproxy.port", "4444"},
      {"socksproxy.enabled", "true"}, {"socksproxy.address", b.Host()}, {"socksproxy.port", "4447"},
      {"sam.enabled", "true"},       {"sam.address", b.Host()},        {"sam.port", "7656"},
      {"bob.enabled", "true"},       {"bob.address", b.Host()},        {"bob.port", "2827"},
      {"i2cp.enabled", "true"},      {"i2cp.address", b.Host()},       {"i2cp.port", "7654"},
      {"i2pcontrol.enabled", "true"}, {"i2pcontrol.address", b.Host()}, {"i2pcontrol.port", "7650"},
      {"i2pcontrol.cert", crt},      {"i2pcontrol.key", key}};
  // Options and tunnels.conf have to be in place before StartSiteClient starts B.
  for (const auto& [name, value] : frontEnds) b.SetOption(name, value);
  e2e::ZeroHopOptions(b, "httpproxy.");
  e2e::ZeroHopOptions(b, "socksproxy.");
  // The dot in the section name is deliberate: the services reply must show this tunnel nested, as
  // "a":{"b":{...}}.
  e2e::WriteWholeFile(b.DataDir() + "/tunnels.conf", std::string("[a.b]\ntype=client\naddress=127.0.0.1\nport=8123\n"
                                                                 "destination=site.i2p\n") +
                                                         e2e::ZeroHopSection());
  ASSERT_NO_FATAL_FAILURE(StartSiteClient());
  // The services reply is expected to list this tunnel, so B is not asked before it has logged it.
  ASSERT_TRUE(b.WaitForLog("Clients: 1 I2P client tunnels created", 60s)) << b.Describe();
  const std::string tcp = b.Host() + ":7650";

  // a SAM session that stays open while B is asked
  auto sam = Net().Start({"python3", testutil::SourceDir() + "/tests/protocols/py/sam_scenarios.py", "hold",
                          b.Host(), "7656", "held", "240"});
  ASSERT_TRUE(sam);
  std::string samB32;
  // The wait also ends when the script dies, so a failed session shows at once and not after 120
  // s. The check on samB32 below tells the two endings apart.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        samB32 = e2e::FirstMatch(sam->Result().out, "OK (" + kB32 + ")\n");
        return !samB32.empty() || !sam->Running();
      },
      120s));
  ASSERT_FALSE(samB32.empty()) << sam->Result().out << sam->Result().err << b.Describe();

  std::string tokenB;
  // Only noted in the jayson block and reported at the very end, so the shutdown checks still run
  // without node.
  bool jaysonMissing = false;
  {
    SCOPED_TRACE("B over HTTPS");
    // The ids are numbers and strings on purpose: "9" must come back quoted and 8 bare. The last
    // call passes null to read back the limit set by the one before.
    auto r = Ask("https", tcp,
                 {kAuthenticate,
                  R"(["RouterInfo","ri",{"Token":"*","i2p.router.netdb.knownpeers":null,"i2p.router.status":null,"i2p.router.uptime":null}])",
                  kServices, R"(["NetworkSetting",8,{"Token":"*","i2p.router.net.bw.in":"300"}])",
                  R"(["NetworkSetting","9",{"Token":"*","i2p.router.net.bw.in":null}])"});
    tokenB = TokenOf(r[0]);
    std::smatch m;
    EXPECT_EQ(r[1].idType, "string");
    // ASSERT, because m[1] is converted below and std::stoi throws on an empty capture.
    ASSERT_TRUE(std::regex_match(r[1].json, m, std::regex("\\{\"id\":\"ri\",\"result\":\\{\"i2p\\.router\\.netdb\\.knownpeers\":([0-9]+),"
                                                          "\"i2p\\.router\\.status\":\"[01]\",\"i2p\\.router\\.uptime\":[0-9]+\\},"
                                                          "\"jsonrpc\":\"2\\.0\"\\}")))
        << r[1].json;
    EXPECT_GE(std::stoi(m[1]), 2) << "B knows the floodfill and A";
    // every front end as it runs, the tunnel named a.b nested, the session
    // with its control connection
    EXPECT_EQ(r[2].idType, "number");
    // The SAM address must be the held session's own, so its dots are escaped before it joins the
    // pattern: "x.b32.i2p" becomes "x\.b32\.i2p". Exactly one socket is allowed in the list.
    EXPECT_TRUE(std::regex_match(
        r[2].json,
        std::regex("\\{\"id\":7,\"result\":\\{\"I2PTunnel\":\\{\"client\":\\{\"a\":\\{\"b\":\\{\"address\":\"" + kB32 +
                   "\"\\}\\}\\},\"server\":\"\"\\},\"HTTPProxy\":\\{\"enabled\":\"true\",\"address\":\"" + kB32 +
                   "\"\\},\"SOCKS\":\\{\"enabled\":\"true\",\"address\":\"" + kB32 +
                   "\"\\},\"SAM\":\\{\"enabled\":\"true\",\"sessions\":\\{\"held\":\\{\"name\":\"[^\"]*\",\"address\":\"" +
                   std::regex_replace(samB32, std::regex("\\."), "\\.") +
                   "\",\"sockets\":\\[\\{\"type\":\"[0-9]+\",\"peer\":\"127\\.0\\.0\\.[0-9]+:[0-9]+\"\\}\\]\\}\\}\\},"
                   "\"BOB\":\\{\"enabled\":\"true\"\\},\"I2CP\":\\{\"enabled\":\"true\"\\}\\},\"jsonrpc\":\"2\\.0\"\\}")))
        << r[2].json;
    // The limit is sent as the text "300" but must come back as the number 300.
    EXPECT_EQ(r[3].json, "{\"id\":8,\"result\":{\"i2p.router.net.bw.in\":300},\"jsonrpc\":\"2.0\"}");
    EXPECT_EQ(r[4].idType, "string");
    EXPECT_EQ(r[4].json, "{\"id\":\"9\",\"result\":{\"i2p.router.net.bw.in\":300},\"jsonrpc\":\"2.0\"}");
    EXPECT_TRUE(b.WaitForLog("RouterContext: Set bandwidth 300. kb/s", 10s)) << b.Describe();
  }
  {
    SCOPED_TRACE("B over bare TLS");
    auto r = Ask("tls", tcp,
                 {kAuthenticate, R"(["RouterInfo",null,{"Token":"*","i2p.router.net.bw.inbound.1s":null}])",
                  R"(["Nope",5,{}])"});
    // A second Authenticate must give a different token. tokenB keeps the first one for the check
    // against A.
    EXPECT_NE(TokenOf(r[0]), tokenB);
    EXPECT_EQ(r[1].idType, "null");
    // The rate must be a bare number with two decimals: 0.00 passes, while 0 or a quoted "0.00"
    // does not.
    EXPECT_TRUE(std::regex_match(r[1].json, std::regex("\\{\"id\":null,\"result\":\\{\"i2p\\.router\\.net\\.bw\\.inbound\\.1s\":"
                                                       "[0-9]+\\.[0-9]{2}\\},\"jsonrpc\":\"2\\.0\"\\}")))
        << r[1].json;
    EXPECT_EQ(r[2].json, "{\"id\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"jsonrpc\":\"2.0\"}");
  }
  {
    SCOPED_TRACE("B through jayson");
    const std::string node = e2e::FindProgram("node");
    const std::string jayson = testutil::SourceDir() + "/tests/console/node";
    // Both the program and the installed package are needed; either one missing skips this block.
    if (!node.empty() && std::filesystem::exists(jayson + "/node_modules/jayson")) {
      auto run = Net().Run({node, jayson + "/jsonrpc_client.mjs", b.Host(), "7650", "brandel"}, 120s);
      EXPECT_TRUE(run.exited && run.status == 0) << run.out << run.err;
      // Only the beginnings of the replies are compared, since the token and the uptime differ
      // from run to run.
      for (const std::string& line :
           {std::string("REPLY Authenticate number {\"id\":1,\"result\":{\"API\":1,\"Token\":\""),
            std::string("REPLY RouterInfo string {\"id\":\"a1\",\"result\":{\"i2p.router.uptime\":"),
            std::string("REPLY ClientServicesInfo number {\"id\":7,\"result\":{\"I2PTunnel\":{\"client\":{\"a\":{\"b\":"),
            std::string("REPLY NetworkSetting string {\"id\":\"n\",\"result\":{\"i2p.router.net.bw.in\":300},")})
        EXPECT_TRUE(ControlHas(run.out, line)) << line << "\n" << run.out;
    } else {
      jaysonMissing = true;
    }
  }

  {
    SCOPED_TRACE("A over its UNIX-domain socket");
    ASSERT_TRUE(std::filesystem::is_socket(socketPath));
    // The call with B's token comes before Authenticate, so it is judged with no token yet issued
    // in this run.
    auto r = Ask("unix", socketPath,
                 {// B's token is B's alone
                  "[\"RouterInfo\",2,{\"Token\":\"" + tokenB + "\",\"i2p.router.uptime\":null}]", kAuthenticate,
                  kServices, kShutdown});
    EXPECT_EQ(r[0].json,
              "{\"id\":null,\"error\":{\"code\":-32003,\"message\":\"Provided authentication token was not "
              "recognized\"},\"jsonrpc\":\"2.0\"}");
    // Called for the checks inside it; the token itself is not needed.
    TokenOf(r[1]);
    // each server tunnel with its destination and its port on the overlay
    const std::vector<std::tuple<std::string, std::string, std::string>> servers = {
        {"site", m_Site.b32, "80"}, {"site8080", m_Site.b32, "8080"}, {"other", m_Other.b32, "80"}};
    // Searched one by one, so the order of the tunnels in the reply is left open. "site" and
    // "site8080" share an address and differ only in port.
    for (const auto& [name, b32, port] : servers)
      EXPECT_TRUE(ControlHas(r[2].json, "\"" + name + "\":{\"address\":\"" + b32 + ".b32.i2p\",\"port\":\"" + port + "\"}"))
          << name << " " << r[2].json;
    // rfind from position 0 can match only at the start, which makes this a prefix test. A side
    // without tunnels is an empty string, here "client" and on B "server".
    EXPECT_EQ(r[2].json.rfind("{\"id\":7,\"result\":{\"I2PTunnel\":{\"client\":\"\",\"server\":{", 0), 0u) << r[2].json;
    // The closing braces are part of the text, which ties these entries to the end of the reply.
    EXPECT_TRUE(ControlHas(r[2].json, "\"HTTPProxy\":{\"enabled\":\"false\"},\"SOCKS\":{\"enabled\":\"false\"},"
                               "\"SAM\":{\"enabled\":\"false\"},\"BOB\":{\"enabled\":\"false\"},"
                               "\"I2CP\":{\"enabled\":\"false\"}},\"jsonrpc\":\"2.0\"}"))
        << r[2].json;
    EXPECT_EQ(r[3].json, "{\"id\":3,\"result\":{\"Shutdown\":null},\"jsonrpc\":\"2.0\"}");
    ExpectStopped(a);
    // Checked after the process has ended, as the socket file must be gone by then.
    EXPECT_FALSE(std::filesystem::exists(socketPath));
  }
  {
    SCOPED_TRACE("B stops when told over HTTPS");
    // The last questions to B, with a fresh Authenticate because each run of the client starts
    // anew.
    auto r = Ask("https", tcp, {kAuthenticate, kShutdown});
    EXPECT_EQ(r[1].json, "{\"id\":3,\"result\":{\"Shutdown\":null},\"jsonrpc\":\"2.0\"}");
    ExpectStopped(b);
  }
  EXPECT_TRUE(m_SiteRouters[0]->Stop(20s)) << m_SiteRouters[0]->Describe();
  if (jaysonMissing) ORACLE_UNAVAILABLE("node or the npm jayson client is missing (scripts/install-deps.sh installs them)");
}

}  // namespace
