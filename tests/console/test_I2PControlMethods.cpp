// The control interface's methods on a router double: each request as the
// JSON text a client sends, each reply as the text it gets.

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <regex>
#include <set>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "console/I2PControlMethods.h"
#include "tests/console/FakeControlRouter.h"

using i2p::client::I2PControlMethods;
using testutil::ControlRouterState;
using testutil::FakeControlRouter;

namespace {

class I2PControlMethodsTest : public ::testing::Test {
 protected:
  I2PControlMethodsTest()
      : router(state), methods(router, "brandel", [this](int seconds) { armed.push_back(seconds); }) {}

  std::string Call(const std::string& json) { return methods.HandleRequest(json); }

  // A token from "Authenticate" with the right password.
  std::string Token() {
    auto reply = Call(R"({"id":1,"method":"Authenticate","params":{"API":1,"Password":"brandel"}})");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(reply, m, std::regex("\"Token\":\"([0-9]+)\""))) << reply;
    return m[1];
  }

  // The result members of a method called with a valid token.
  std::string Result(const std::string& method, const std::string& params, const std::string& id = "1") {
    std::string sep = params.empty() ? "" : ",";
    auto reply = Call("{\"id\":" + id + ",\"method\":\"" + method + "\",\"params\":{\"Token\":\"" + Token() +
                      "\"" + sep + params + "}}");
    std::string head = "{\"id\":" + id + ",\"result\":{", tail = "},\"jsonrpc\":\"2.0\"}\n";
    EXPECT_EQ(reply.substr(0, head.size()), head) << reply;
    if (reply.size() < head.size() + tail.size()) return reply;
    EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail) << reply;
    return reply.substr(head.size(), reply.size() - head.size() - tail.size());
  }

  ControlRouterState state;
  FakeControlRouter router;
  std::vector<int> armed;
  I2PControlMethods methods;
};

const std::string kMethodNotFound =
    "{\"id\":null,\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"jsonrpc\":\"2.0\"}\n";

}  // namespace

TEST_F(I2PControlMethodsTest, AuthenticateAnswersApiAndARandomToken) {
  auto reply = Call(R"({"id":1,"method":"Authenticate","params":{"API":1,"Password":"brandel"}})");
  EXPECT_TRUE(std::regex_match(reply, std::regex(R"(\{"id":1,"result":\{"API":1,"Token":"[0-9]+"\},"jsonrpc":"2.0"\}
)")))
      << reply;
  // Tokens owe nothing to the clock: many in the same second all differ and
  // none is near the time in seconds.
  std::set<std::string> tokens;
  long long now = std::time(nullptr);
  for (int i = 0; i < 5; i++) tokens.insert(Token());
  EXPECT_EQ(tokens.size(), 5u);
  for (const auto& t : tokens) EXPECT_GT(std::llabs(std::stoll(t.substr(0, 18)) - now), 1000000) << t;
}

TEST_F(I2PControlMethodsTest, WrongPasswordGivesAnEmptyResultAndNoToken) {
  testutil::LogCapture log;
  EXPECT_EQ(Call(R"({"id":2,"method":"Authenticate","params":{"API":1,"Password":"sesame"}})"),
            "{\"id\":2,\"result\":{},\"jsonrpc\":\"2.0\"}\n");
  EXPECT_EQ(methods.CountTokens(), 0u);
  EXPECT_TRUE(log.Contains("I2PControl: Authenticate - Invalid password"));
  // neither the wrong nor the right password reaches the log
  EXPECT_FALSE(log.Contains("sesame"));
  Token();
  EXPECT_FALSE(log.Contains("brandel"));
}

TEST_F(I2PControlMethodsTest, AuthenticateWithoutApiOrPasswordOrWithABadApiFails) {
  for (std::string params : {R"({"Password":"brandel"})", R"({"API":1})", R"({"API":"x","Password":"brandel"})"}) {
    auto reply = Call(R"({"id":1,"method":"Authenticate","params":)" + params + "}");
    EXPECT_EQ(reply.rfind("{\"id\":null,\"error\":{\"code\":-32700,\"message\":\"", 0), 0u) << reply;
  }
  EXPECT_EQ(methods.CountTokens(), 0u);
}

TEST_F(I2PControlMethodsTest, NoHandlerRunsWithoutAValidToken) {
  state.bandwidthLimit = 64;
  for (std::string token : {"", R"("Token":"12345",)"}) {
    auto reply = Call("{\"id\":1,\"method\":\"NetworkSetting\",\"params\":{" + token +
                      "\"i2p.router.net.bw.in\":300}}");
    EXPECT_EQ(reply.rfind("{\"id\":null,\"error\":{\"code\":-3200", 0), 0u) << reply;
  }
  EXPECT_EQ(state.bandwidthLimit, 64);
  EXPECT_EQ(Call(R"({"id":1,"method":"RouterInfo"})").rfind("{\"id\":null,\"error\":{\"code\":-32002,", 0), 0u);
}

TEST_F(I2PControlMethodsTest, PasswordChangeInvalidatesEveryEarlierToken) {
  std::string first = Token(), second = Token();
  auto reply = Call("{\"id\":1,\"method\":\"I2PControl\",\"params\":{\"Token\":\"" + second +
                    "\",\"i2pcontrol.password\":\"other\"}}");
  EXPECT_EQ(reply, "{\"id\":1,\"result\":{\"i2pcontrol.password\":null},\"jsonrpc\":\"2.0\"}\n");
  for (const auto& t : {first, second}) {
    reply = Call("{\"id\":1,\"method\":\"Echo\",\"params\":{\"Token\":\"" + t + "\",\"Echo\":\"x\"}}");
    EXPECT_EQ(reply.rfind("{\"id\":null,\"error\":{\"code\":-32003,", 0), 0u) << reply;
  }
  EXPECT_EQ(Call(R"({"id":1,"method":"Authenticate","params":{"API":1,"Password":"brandel"}})"),
            "{\"id\":1,\"result\":{},\"jsonrpc\":\"2.0\"}\n");
  EXPECT_NE(Call(R"({"id":1,"method":"Authenticate","params":{"API":1,"Password":"other"}})").find("Token"),
            std::string::npos);
}

TEST_F(I2PControlMethodsTest, UnknownMethodAndIds) {
  EXPECT_EQ(Call(R"({"id":5,"method":"Nope","params":{}})"), kMethodNotFound);
  EXPECT_EQ(Result("Echo", R"("Echo":"hi")", "7"), "\"Result\":\"hi\"");
  EXPECT_EQ(Result("Echo", R"("Echo":"hi")", "\"a1\""), "\"Result\":\"hi\"");
}

TEST_F(I2PControlMethodsTest, Echo) {
  EXPECT_EQ(Result("Echo", R"("Echo":"")"), "\"Result\":null");
  EXPECT_EQ(Result("Echo", R"("Echo":"say \"hi\"\\")"), "\"Result\":\"say \\\"hi\\\"\\\\\"");
  EXPECT_EQ(Call("{\"id\":1,\"method\":\"Echo\",\"params\":{\"Token\":\"" + Token() + "\"}}")
                .rfind("{\"id\":null,\"error\":{\"code\":-32700,", 0),
            0u);
}

TEST_F(I2PControlMethodsTest, RouterInfoWritesEveryKeyInItsForm) {
  auto& f = state.figures;
  f.uptimeSeconds = 75;
  f.version = "1.2.3";
  f.sharedDestinationReady = true;
  f.knownPeers = 11, f.activePeers = 12, f.floodfills = 13, f.leaseSets = 14;
  f.inbound1s = 1536, f.inbound15s = 2.345, f.outbound1s = 0.5, f.outbound15s = 7, f.transit15s = 8.125;
  f.status = 1, f.statusV6 = 2, f.error = 3, f.errorV6 = 4, f.testing = true, f.testingV6 = false;
  f.transitTunnels = 5, f.inboundTunnels = 6, f.outboundTunnels = 7, f.successRate = 42, f.totalSuccessRate = 43;
  f.tunnelQueue = 9, f.tbmQueue = 10, f.received = 123456789, f.sent = 1, f.transitSent = 2;
  const char* keys[] = {"i2p.router.uptime", "i2p.router.version", "i2p.router.status",
                        "i2p.router.netdb.knownpeers", "i2p.router.netdb.activepeers", "i2p.router.netdb.floodfills",
                        "i2p.router.netdb.leasesets", "i2p.router.net.bw.inbound.1s",
                        "i2p.router.net.bw.inbound.15s", "i2p.router.net.bw.outbound.1s",
                        "i2p.router.net.bw.outbound.15s", "i2p.router.net.status", "i2p.router.net.status.v6",
                        "i2p.router.net.error", "i2p.router.net.error.v6", "i2p.router.net.testing",
                        "i2p.router.net.testing.v6", "i2p.router.net.tunnels.participating",
                        "i2p.router.net.tunnels.inbound", "i2p.router.net.tunnels.outbound",
                        "i2p.router.net.tunnels.successrate", "i2p.router.net.tunnels.totalsuccessrate",
                        "i2p.router.net.tunnels.queue", "i2p.router.net.tunnels.tbmqueue",
                        "i2p.router.net.total.received.bytes", "i2p.router.net.total.sent.bytes",
                        "i2p.router.net.total.transit.bytes", "i2p.router.net.bw.transit.15s"};
  std::string params;
  for (const char* k : keys) params += std::string(params.empty() ? "" : ",") + "\"" + k + "\":null";
  EXPECT_EQ(Result("RouterInfo", params),
            "\"i2p.router.uptime\":75000,\"i2p.router.version\":\"1.2.3\",\"i2p.router.status\":\"1\","
            "\"i2p.router.netdb.knownpeers\":11,\"i2p.router.netdb.activepeers\":12,"
            "\"i2p.router.netdb.floodfills\":13,\"i2p.router.netdb.leasesets\":14,"
            "\"i2p.router.net.bw.inbound.1s\":1536.00,\"i2p.router.net.bw.inbound.15s\":2.35,"
            "\"i2p.router.net.bw.outbound.1s\":0.50,\"i2p.router.net.bw.outbound.15s\":7.00,"
            "\"i2p.router.net.status\":1,\"i2p.router.net.status.v6\":2,\"i2p.router.net.error\":3,"
            "\"i2p.router.net.error.v6\":4,\"i2p.router.net.testing\":1,\"i2p.router.net.testing.v6\":0,"
            "\"i2p.router.net.tunnels.participating\":5,\"i2p.router.net.tunnels.inbound\":6,"
            "\"i2p.router.net.tunnels.outbound\":7,\"i2p.router.net.tunnels.successrate\":42,"
            "\"i2p.router.net.tunnels.totalsuccessrate\":43,\"i2p.router.net.tunnels.queue\":9,"
            "\"i2p.router.net.tunnels.tbmqueue\":10,\"i2p.router.net.total.received.bytes\":123456789.00,"
            "\"i2p.router.net.total.sent.bytes\":1.00,\"i2p.router.net.total.transit.bytes\":2.00,"
            "\"i2p.router.net.bw.transit.15s\":8.12");
  f.sharedDestinationReady = false;
  EXPECT_EQ(Result("RouterInfo", R"("i2p.router.status":null)"), "\"i2p.router.status\":\"0\"");
}

TEST_F(I2PControlMethodsTest, RealsKeepTheirPointUnderADecimalCommaLocale) {
  state.figures.inbound1s = 1536.5;
  std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  // as selecting the German console language sets it
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
    ORACLE_UNAVAILABLE("the de_DE.UTF-8 locale is not generated (scripts/install-deps.sh generates it)");
  char probe[16];
  std::snprintf(probe, sizeof(probe), "%.1f", 0.5);
  std::string result = Result("RouterInfo", R"("i2p.router.net.bw.inbound.1s":null,"i2p.router.uptime":null)");
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_STREQ(probe, "0,5");  // the locale is in force
  EXPECT_EQ(result, "\"i2p.router.net.bw.inbound.1s\":1536.50,\"i2p.router.uptime\":0");
}

TEST_F(I2PControlMethodsTest, UnknownKeysWriteNothingNotEvenAComma) {
  testutil::LogCapture log;
  state.figures.knownPeers = 3;
  EXPECT_EQ(Result("RouterInfo", R"("i2p.nope":null,"i2p.router.netdb.knownpeers":null,"x":1)"),
            "\"i2p.router.netdb.knownpeers\":3");
  EXPECT_TRUE(log.Contains("I2PControl: RouterInfo unknown request i2p.nope"));
  EXPECT_EQ(Result("ClientServicesInfo", R"("Nope":null,"BOB":null)"), R"("BOB":{"enabled":"false"})");
  EXPECT_EQ(Result("RouterManager", R"("Nope":null)"), "");
  EXPECT_EQ(Result("I2PControl", R"("i2pcontrol.nope":"x")"), "");
}

TEST_F(I2PControlMethodsTest, NetworkSettingReadsAndSetsTheOneLimit) {
  state.bandwidthLimit = 128;
  EXPECT_EQ(Result("NetworkSetting", R"("i2p.router.net.bw.in":null)"), "\"i2p.router.net.bw.in\":128");
  EXPECT_EQ(state.bandwidthLimit, 128);
  EXPECT_EQ(Result("NetworkSetting", R"("i2p.router.net.bw.in":300)"), "\"i2p.router.net.bw.in\":300");
  EXPECT_EQ(Result("NetworkSetting", R"("i2p.router.net.bw.out":"abc")"), "\"i2p.router.net.bw.out\":0");
  EXPECT_EQ(Result("NetworkSetting", R"("i2p.router.net.bw.in":"77kB")"), "\"i2p.router.net.bw.in\":77");
  EXPECT_EQ(Result("NetworkSetting", R"("i2p.router.net.bw.in":"-5")"), "\"i2p.router.net.bw.in\":0");
  EXPECT_EQ(Result("NetworkSetting", R"("i2p.router.net.bw.in":12,"i2p.router.net.bw.out":4000)"),
            "\"i2p.router.net.bw.in\":4000,\"i2p.router.net.bw.out\":4000");
  EXPECT_EQ(Result("NetworkSetting", R"("i2p.router.net.bw.in":99999999999)"),
            "\"i2p.router.net.bw.in\":2147483647");
}

TEST_F(I2PControlMethodsTest, ClientServicesInfo) {
  EXPECT_EQ(Result("ClientServicesInfo", R"("I2PTunnel":null)"), R"("I2PTunnel":{"client":"","server":""})");
  state.tunnels.clients = {{"a.b", "aaa.b32.i2p", -1}, {"irc", "ccc.b32.i2p", -1}};
  state.tunnels.servers = {{"web", "sss.b32.i2p", 80}, {"udp", "uuu.b32.i2p", -1}};
  EXPECT_EQ(Result("ClientServicesInfo", R"("I2PTunnel":null)"),
            R"("I2PTunnel":{"client":{"a":{"b":{"address":"aaa.b32.i2p"}},"irc":{"address":"ccc.b32.i2p"}},)"
            R"("server":{"web":{"address":"sss.b32.i2p","port":"80"},"udp":{"address":"uuu.b32.i2p"}}})");
  state.httpProxy = "hhh.b32.i2p";
  state.bob = true;
  EXPECT_EQ(Result("ClientServicesInfo", R"("HTTPProxy":null,"SOCKS":null,"SAM":null,"BOB":null,"I2CP":null)"),
            R"("HTTPProxy":{"enabled":"true","address":"hhh.b32.i2p"},"SOCKS":{"enabled":"false"},)"
            R"("SAM":{"enabled":"false"},"BOB":{"enabled":"true"},"I2CP":{"enabled":"false"})");
  state.sam = std::vector<i2p::client::ControlSamSession>{
      {"s1", "nick", "ddd.b32.i2p", {{1, "127.0.0.1:4000"}, {2, "127.0.0.1:4001"}}}, {"s2", "", "eee.b32.i2p", {}}};
  EXPECT_EQ(Result("ClientServicesInfo", R"("SAM":null)"),
            R"("SAM":{"enabled":"true","sessions":{"s1":{"name":"nick","address":"ddd.b32.i2p","sockets":)"
            R"([{"type":"1","peer":"127.0.0.1:4000"},{"type":"2","peer":"127.0.0.1:4001"}]},)"
            R"("s2":{"name":"","address":"eee.b32.i2p","sockets":""}}})");
  // A socket gone while its peer is read fails the whole request afresh.
  state.samSocketGone = true;
  auto reply = Call("{\"id\":1,\"method\":\"ClientServicesInfo\",\"params\":{\"Token\":\"" + Token() +
                    "\",\"BOB\":null,\"SAM\":null}}");
  EXPECT_EQ(reply.rfind("{\"id\":null,\"error\":{\"code\":-32700,\"message\":\"remote_endpoint", 0), 0u) << reply;
}

TEST_F(I2PControlMethodsTest, TunnelAndSessionNamesWithEmptyStepsStayWhole) {
  state.tunnels.clients = {{"a..b", "x", -1}, {".c", "y", -1}, {"", "z", -1}};
  auto result = Result("ClientServicesInfo", R"("I2PTunnel":null)");
  boost::property_tree::ptree tree;
  std::istringstream in("{" + result + "}");
  EXPECT_NO_THROW(boost::property_tree::read_json(in, tree)) << result;
  EXPECT_NE(result.find(R"("a..b":{"address":"x"})"), std::string::npos) << result;
}

TEST_F(I2PControlMethodsTest, RouterManager) {
  testutil::LogCapture log;
  EXPECT_EQ(Result("RouterManager", R"("Shutdown":null)"), "\"Shutdown\":null");
  EXPECT_EQ(armed, std::vector<int>{1});
  EXPECT_TRUE(log.Contains("I2PControl: Shutdown requested"));
  state.transitSeconds = 0;
  EXPECT_EQ(Result("RouterManager", R"("ShutdownGraceful":null)"), "\"ShutdownGraceful\":null");
  EXPECT_FALSE(state.acceptsTransit);
  EXPECT_TRUE(log.Contains("I2PControl: Graceful shutdown requested, 0 seconds remains"));
  state.transitSeconds = 250;
  Result("RouterManager", R"("ShutdownGraceful":null)");
  EXPECT_EQ(armed, (std::vector<int>{1, 1, 251}));
  EXPECT_EQ(Result("RouterManager", R"("Reseed":null)"), "\"Reseed\":null");
  EXPECT_EQ(state.reseeds, 1);
}
