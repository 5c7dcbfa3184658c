// I2CP between real routers: a floodfill, a router whose I2CP server runs
// its destinations on its own thread (i2cp.singlethread=true) and one whose
// destinations have threads of their own. The independent Python client
// (tests/protocols/py) opens sessions on both with one-hop tunnels and
// signing types 7 and 1, signs the lease sets it is asked for, and then
// the two applications find each other by hash, exchange raw and repliable
// datagrams both ways, look names up, and leave a lease-set request
// unanswered to see the session end. Beside them, an I2CP client and the
// SAM sessions of another router find each other's lease sets.

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/PyRunner.h"
#include "e2e/HarnessNetwork.h"
#include "e2e/TestNetwork.h"
#include "version.h"

namespace {

using namespace std::chrono_literals;
using boost::property_tree::ptree;

constexpr uint16_t kI2CPPort = 7654;
const std::string kScenarios = std::string(VANTRO_SOURCE_DIR) + "/tests/protocols/py/i2cp_scenarios.py";

std::vector<int> Ints(const ptree& tree, const std::string& path) {
  std::vector<int> out;
  if (auto child = tree.get_child_optional(path))
    for (const auto& [key, value] : *child) out.push_back(value.get_value<int>());
  return out;
}

class I2CPNetwork : public e2e::HarnessNetworkTest {
 protected:
  // An I2CP server on the router's own address; the shared destination on
  // tunnels of no hops, for the lookups without a session.
  static void EnableI2CP(e2e::TestRouter& r, bool singleThread) {
    r.SetOption("i2cp.enabled", "true");
    r.SetOption("i2cp.address", r.Host());
    r.SetOption("i2cp.port", std::to_string(kI2CPPort));
    r.SetOption("i2cp.singlethread", singleThread ? "true" : "false");
    for (auto dir : {"inbound", "outbound"}) {
      r.SetOption(std::string("shareddest.") + dir + ".length", "0");
      r.SetOption(std::string("shareddest.") + dir + ".quantity", "2");
    }
  }
  std::string Where(const e2e::TestRouter& r) const {
    return "{\"host\": \"" + r.Host() + "\", \"port\": " + std::to_string(kI2CPPort) + "}";
  }
  // Runs one scenario in the namespace; the result, or the test fails (or
  // is skipped without the oracle).
  bool Scenario(const std::string& name, const std::string& args, ptree& out, std::string& why) {
    auto res = Net().Run({"python3", kScenarios, name, args}, 240s);
    if (res.out.rfind("SKIP", 0) == 0) {
      why = "SKIP " + res.out;
      return false;
    }
    try {
      std::istringstream in(res.out);
      boost::property_tree::read_json(in, out);
    } catch (const std::exception&) {
      why = "no JSON from the client: " + res.out + res.err;
      return false;
    }
    if (out.count("error")) {
      why = out.get<std::string>("error");
      return false;
    }
    return true;
  }
};

}  // namespace

TEST_F(I2CPNetwork, ClientsOnTwoRoutersFindEachOtherAndExchangeDatagrams) {
  auto routers = AddZeroHopNTCP2Routers(2, 4, 1);
  auto& a = *routers[1];  // single-thread
  auto& b = *routers[2];  // destinations on threads of their own
  EnableI2CP(a, true);
  EnableI2CP(b, false);
  a.SetOption("i2cp.inboundlimit", "300");
  a.SetOption("bandwidth", "1000");
  b.SetOption("bandwidth", "2000");
  // router a's address book knows the other side's application by name
  a.SetOption("addressbook.enabled", "true");
  auto identity = testutil::RunPythonScript("protocols/py/i2cp_scenarios.py",
                                            {"identity {\"seed\": \"cross-b\", \"sig\": 1}"});
  ASSERT_PY_OK(identity);
  ASSERT_EQ(identity.lines.size(), 1u);
  ptree peer;
  {
    std::istringstream in(identity.lines[0]);
    boost::property_tree::read_json(in, peer);
  }
  e2e::WriteWholeFile(a.DataDir() + "/hosts.txt", "peer.i2p=" + peer.get<std::string>("b64") + "\n");
  ASSERT_NO_FATAL_FAILURE(ExchangeRecords(routers));
  for (auto* r : routers) ASSERT_TRUE(r->Start()) << r->Describe();
  for (auto* r : routers) ASSERT_TRUE(r->WaitUntilStarted(60s)) << r->Describe();

  ptree out;
  std::string why;
  bool ran = Scenario("cross",
                      "{\"a\": " + Where(a) + ", \"b\": " + Where(b) + ", \"name\": \"peer.i2p\", \"timeout\": 200}",
                      out, why);
  if (!ran && why.rfind("SKIP", 0) == 0) ORACLE_UNAVAILABLE(why);
  ASSERT_TRUE(ran) << why << a.Describe() << b.Describe();

  // each router's own answers
  for (auto [key, limitIn, limitOut] : {std::tuple{"router_a", 300, 1000}, std::tuple{"router_b", 2000, 2000}}) {
    const std::string k = key;
    EXPECT_EQ(out.get<int>(k + ".set_date.length"), 15);
    EXPECT_LE(out.get<int>(k + ".set_date.skew_ms"), 2000);
    EXPECT_EQ(out.get<std::string>(k + ".set_date.version"), std::string(I2P_VERSION).substr(0, 6));
    EXPECT_EQ(out.get<int>(k + ".bandwidth.length"), 64);
    EXPECT_EQ(out.get<int>(k + ".bandwidth.inbound"), limitIn);
    EXPECT_EQ(out.get<int>(k + ".bandwidth.outbound"), limitOut);
    EXPECT_TRUE(out.get<bool>(k + ".bandwidth.rest_zero"));
    EXPECT_EQ(out.get<int>(k + ".dest_lookup_length"), 32);
  }
  // four sessions, both signing types on both routers, each asked for its leases
  for (auto s : {"a", "b", "c", "d"}) {
    EXPECT_EQ(out.get<int>(std::string("sessions.") + s + ".status"), 1) << s;
    EXPECT_NE(out.get<int>(std::string("sessions.") + s + ".id"), 0xFFFF) << s;
    const std::string r = std::string("requests.") + s;
    EXPECT_GE(out.get<int>(r + ".count"), 1) << s;
    EXPECT_LE(out.get<int>(r + ".count"), 16) << s;
    EXPECT_TRUE(out.get<bool>(r + ".all_unexpired")) << s;
    EXPECT_TRUE(out.get<bool>(r + ".session_id_matches")) << s;
  }
  using V = std::vector<int>;
  EXPECT_EQ(Ints(out, "before_ready"), V{16});
  EXPECT_FALSE(out.get<bool>("too_early_delivered"));
  // found by hash from the other router
  EXPECT_TRUE(out.get<bool>("a_finds_b.found"));
  EXPECT_TRUE(out.get<bool>("a_finds_b.identity_matches"));
  EXPECT_TRUE(out.get<bool>("b_finds_a.found"));
  EXPECT_TRUE(out.get<bool>("b_finds_a.identity_matches"));
  // raw datagrams both ways
  EXPECT_EQ(Ints(out, "raw_statuses"), (V{1, 4}));
  EXPECT_EQ(out.get<int>("raw_received.protocol"), 18);
  EXPECT_EQ(out.get<int>("raw_received.from_port"), 11);
  EXPECT_EQ(out.get<int>("raw_received.to_port"), 12);
  EXPECT_EQ(Ints(out, "raw_answer_statuses"), (V{1, 4}));
  EXPECT_EQ(out.get<int>("raw_answer_received"), 18);
  // a repliable datagram, answered to the destination it names
  EXPECT_EQ(Ints(out, "datagram_statuses"), (V{1, 4}));
  EXPECT_TRUE(out.get<bool>("datagram_received.accepted"));
  EXPECT_EQ(out.get<std::string>("datagram_received.payload"), "hello datagram");
  EXPECT_TRUE(out.get<bool>("datagram_received.sender_is_a"));
  EXPECT_EQ(Ints(out, "datagram_answer_statuses"), (V{1, 4}));
  EXPECT_TRUE(out.get<bool>("datagram_answer_received.accepted"));
  EXPECT_TRUE(out.get<bool>("datagram_answer_received.sender_is_b"));
  // nonce 0: delivered, no status
  EXPECT_EQ(Ints(out, "after_zero_statuses"), (V{1, 4}));
  EXPECT_TRUE(out.get<bool>("nonce_zero_delivered"));
  EXPECT_EQ(out.get<int>("nonce_zero_statuses"), 0);
  // i2cp.messageReliability=none: the final status alone
  EXPECT_EQ(Ints(out, "quiet_statuses"), V{4});
  // names and types
  EXPECT_EQ(out.get<int>("by_name.result"), 0);
  EXPECT_TRUE(out.get<bool>("by_name.identity_is_b"));
  EXPECT_EQ(out.get<int>("unknown_name"), 1);
  EXPECT_EQ(out.get<int>("type2"), 1);
  // without a session, through each router's shared destination
  for (auto k : {"shared_a", "shared_b"}) {
    EXPECT_TRUE(out.get<bool>(std::string(k) + ".found")) << k;
    EXPECT_TRUE(out.get<bool>(std::string(k) + ".identity_matches")) << k;
    EXPECT_EQ(out.get<int>(std::string(k) + ".session_id"), 0xFFFF) << k;
  }
  // a remote without a lease set
  EXPECT_EQ(Ints(out, "nobody_statuses"), (V{1, 21}));
  // message ids count up together from 0 on each side
  for (auto k : {"message_ids_a", "message_ids_b"}) {
    auto ids = Ints(out, k);
    EXPECT_FALSE(ids.empty()) << k;
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(ids[i], int(i)) << k;
  }
  // the unanswered requests ended their sessions; DestroySession ends the rest
  EXPECT_TRUE(out.get<bool>("silent_0.closed"));
  EXPECT_TRUE(out.get<bool>("silent_1.closed"));
  for (auto s : {"destroy_a", "destroy_b", "destroy_c", "destroy_d"}) {
    EXPECT_EQ(out.get<int>(std::string(s) + ".status"), 0) << s;
    EXPECT_TRUE(out.get<bool>(std::string(s) + ".closed")) << s;
  }
  for (auto* r : {&a, &b}) EXPECT_TRUE(r->HasLog("I2CP: LeaseSet creation timeout expired. Terminate")) << r->Describe();
  for (auto* r : routers) {
    EXPECT_TRUE(r->Running()) << r->Describe();
    EXPECT_FALSE(r->HasLog("Runtime exception")) << r->Describe();
  }
  for (auto* r : routers) EXPECT_TRUE(r->Stop(20s)) << r->Describe();
}

// An I2CP client on one router and a SAM RAW and a SAM DATAGRAM session on
// the other: each side finds the other's lease set, the SAM side by a
// NAMING LOOKUP of the client's b32 name.
class I2CPWithSAM : public I2CPNetwork {
 protected:
  void RunSAMCross(bool datagrams, ptree& out) {
    auto routers = AddZeroHopNTCP2Routers(2, 4, 1);
    auto& a = *routers[1];
    auto& b = *routers[2];
    EnableI2CP(a, true);
    b.SetOption("sam.enabled", "true");
    b.SetOption("sam.address", b.Host());
    b.SetOption("sam.port", "7656");
    ASSERT_NO_FATAL_FAILURE(ExchangeRecords(routers));
    for (auto* r : routers) ASSERT_TRUE(r->Start()) << r->Describe();
    for (auto* r : routers) ASSERT_TRUE(r->WaitUntilStarted(60s)) << r->Describe();
    ASSERT_TRUE(b.WaitForLog("Clients: Starting SAM bridge at " + b.Host(), 20s)) << b.Describe();

    std::string why;
    bool ran = Scenario("sam_cross",
                        "{\"i2cp\": " + Where(a) + ", \"sam\": {\"host\": \"" + b.Host() +
                            "\", \"port\": 7656}, \"datagrams\": " + (datagrams ? "true" : "false") + "}",
                        out, why);
    if (!ran && why.rfind("SKIP", 0) == 0) ORACLE_UNAVAILABLE(why);
    ASSERT_TRUE(ran) << why << a.Describe() << b.Describe();
    EXPECT_EQ(out.get<std::string>("raw_session.reply").rfind("SESSION STATUS RESULT=OK", 0), 0u);
    EXPECT_EQ(out.get<std::string>("datagram_session").rfind("SESSION STATUS RESULT=OK", 0), 0u);
    EXPECT_TRUE(out.get<bool>("finds_raw.found"));
    EXPECT_TRUE(out.get<bool>("finds_datagram.found"));
    EXPECT_TRUE(out.get<bool>("naming.found")) << out.get<std::string>("client_b32") << b.Describe();
    EXPECT_TRUE(out.get<bool>("naming.value_is_client"));
    EXPECT_TRUE(out.get<bool>("naming.name_echoed"));
    for (auto* r : routers) EXPECT_FALSE(r->HasLog("Runtime exception")) << r->Describe();
    for (auto* r : routers) EXPECT_TRUE(r->Stop(20s)) << r->Describe();
  }
};

TEST_F(I2CPWithSAM, ClientAndSAMSessionsOnAnotherRouterFindEachOther) {
  ptree out;
  ASSERT_NO_FATAL_FAILURE(RunSAMCross(false, out));
}

// A raw and a repliable datagram from the client to the SAM sessions, and
// their answers back, each with its statuses.
TEST_F(I2CPWithSAM, ClientExchangesDatagramsWithSAMSessions) {
  ptree out;
  ASSERT_NO_FATAL_FAILURE(RunSAMCross(true, out));
  using V = std::vector<int>;
  EXPECT_EQ(Ints(out, "raw_statuses"), (V{1, 4}));
  EXPECT_EQ(out.get<std::string>("raw_line").rfind("RAW RECEIVED", 0), 0u);
  EXPECT_EQ(out.get<std::string>("raw_payload"), "to sam raw");
  EXPECT_EQ(out.get<int>("raw_answer_protocol"), 18);
  EXPECT_EQ(Ints(out, "datagram_statuses"), (V{1, 4}));
  EXPECT_TRUE(out.get<bool>("datagram_line_names_a"));
  EXPECT_EQ(out.get<std::string>("datagram_payload"), "to sam datagram");
  EXPECT_TRUE(out.get<bool>("datagram_answer.accepted"));
  EXPECT_EQ(out.get<std::string>("datagram_answer.payload"), "datagram from sam");
  auto ids = Ints(out, "message_ids");
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(ids[i], int(i));
}
