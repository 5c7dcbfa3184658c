// A SAM bridge of this process over loopback connections: its ports, the
// greeting, how command lines are read, the refusals and the sessions of
// SESSION CREATE, sessions on shared keys, DEST GENERATE through the
// independent SAM scenarios, and NAMING LOOKUP. A session's destination is
// never ready here (no tunnels run), so SESSION CREATE answers nothing
// once it has made its session; the test network covers those replies.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>
#include <vector>

#include "ClientTestHelpers.h"
#include "SAMTestHelpers.h"
#include "client/ClientContext.h"
#include "common/LogCapture.h"
#include "common/Loopback.h"
#include "common/PyRunner.h"
#include "common/Wait.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "protocols/sam/SAMSession.h"
#include "protocols/sam/SAMSocket.h"
#include "tunnel/TunnelPool.h"

namespace {

using namespace samtest;
using i2p::client::context;
using i2p::client::SAM_SOCKET_BUFFER_SIZE;

// Whether a UDP port on 127.0.0.1 can be bound now.
bool UDPPortFree(uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v4(), ec);
  s.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Each test sets the options it needs.
class SAMPortsTest : public BridgeTest {
 protected:
  void SetUp() override {}
};

TEST_F(SAMPortsTest, TheDatagramPortIsTheTCPPortLessOneUnlessGiven) {
  clienttest::UseOptions({"--sam.enabled=false"});
  uint16_t tcp = 0;
  for (int i = 0; i < 50 && !tcp; i++) {
    auto p = testutil::FreeLoopbackPort();
    if (p > 1 && UDPPortFree(p - 1)) tcp = p;
  }
  ASSERT_NE(tcp, 0);
  {
    i2p::client::SAMBridge bridge("127.0.0.1", tcp, 0, true);
    EXPECT_EQ(bridge.GetTCPEndpoint().port(), tcp);
    EXPECT_EQ(bridge.GetUDPEndpoint().port(), tcp - 1);
    EXPECT_FALSE(UDPPortFree(tcp - 1));
  }
  auto udp = testutil::FreeLoopbackUDPPort();
  i2p::client::SAMBridge bridge("127.0.0.1", 0, udp, true);
  EXPECT_EQ(bridge.GetUDPEndpoint().port(), udp);
  EXPECT_FALSE(UDPPortFree(udp));
}

TEST_F(SAMPortsTest, ABadAddressLeavesTheRouterWithoutSAM) {
  EXPECT_ANY_THROW(i2p::client::SAMBridge("not-an-address", 0, testutil::FreeLoopbackUDPPort(), true));
  clienttest::UseOptions({"--sam.address=not-an-address"});
  testutil::LogCapture log;
  StartContext();
  EXPECT_TRUE(log.Contains("critical - Clients: Exception in SAM bridge: "));
  EXPECT_FALSE(context.GetSAMBridge());
}

class SAMGreetingTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    StartBridge();
  }
};

TEST_F(SAMGreetingTest, TheVersionTableAndWhatCloses) {
  struct Case {
    std::string greeting;
    std::string reply;  // empty: none
    bool closed;
  };
  const std::vector<Case> cases = {
      {"HELLO VERSION\n", "HELLO REPLY RESULT=OK VERSION=3.0", false},
      {"HELLO VERSION MIN=3.0 MAX=3.3\n", "HELLO REPLY RESULT=OK VERSION=3.3", false},
      {"HELLO VERSION MIN=3.1\n", "HELLO REPLY RESULT=OK VERSION=3.1", false},
      {"HELLO VERSION MAX=3\n", "HELLO REPLY RESULT=OK VERSION=0.3", false},
      {"HELLO VERSION MAX=2.0\n", "HELLO REPLY RESULT=OK VERSION=2.0", false},
      {"HELLO VERSION MIN=3.0 MAX=3.9\n", "HELLO REPLY RESULT=OK VERSION=3.0", false},
      {"HELLO VERSION MAX=3.4\n", "HELLO REPLY RESULT=NOVERSION", true},
      {"HELLO VERSION\r\n", "", true},
      {"hello version\n", "", true},
  };
  for (const auto& c : cases) {
    auto client = Connect();
    client->Send(c.greeting);
    if (!c.reply.empty()) EXPECT_EQ(client->ReadLine().value_or("(none)"), c.reply) << c.greeting;
    if (c.closed) {
      EXPECT_TRUE(client->Closed()) << c.greeting;
    } else {
      EXPECT_EQ(client->Command("PING open").value_or("(none)"), "PONG open") << c.greeting;
    }
  }
}

class SAMCommandsTest : public SAMGreetingTest {};

TEST_F(SAMCommandsTest, ALineInThreeSegmentsIsAssembled) {
  auto c = Greeted();
  testutil::LogCapture log;
  auto incomplete = [&] {
    size_t n = 0;
    for (const auto& line : log.Lines()) n += line.find("warn - SAM: Incomplete message ") != std::string::npos;
    return n;
  };
  c->Send("PI");
  ASSERT_TRUE(testutil::WaitUntil([&] { return incomplete() == 1; }, 20s));
  c->Send("NG thr");
  ASSERT_TRUE(testutil::WaitUntil([&] { return incomplete() == 2; }, 20s));
  c->Send("ee\n");
  EXPECT_EQ(c->ReadLine().value_or("(none)"), "PONG three");
  EXPECT_TRUE(log.Contains("warn - SAM: Incomplete message 2"));
  EXPECT_TRUE(log.Contains("warn - SAM: Incomplete message 8"));
}

TEST_F(SAMCommandsTest, OfTwoCommandsInOneSegmentOnlyTheFirstRuns) {
  auto c = Greeted();
  c->Send("PING a\nPING b\n");
  EXPECT_EQ(c->ReadLine().value_or("(none)"), "PONG a");
  // b was dropped: the next reply is c's
  EXPECT_EQ(c->Command("PING c").value_or("(none)"), "PONG c");
}

TEST_F(SAMCommandsTest, PingNeedsItsSpaceAndCommandsTheirCase) {
  {
    auto c = Greeted();
    EXPECT_EQ(c->Command("PING hi").value_or("(none)"), "PONG hi");
    EXPECT_EQ(c->Command("PING").value_or("(none)"), "(none)");
    EXPECT_TRUE(c->Closed());
  }
  testutil::LogCapture log;
  auto c = Greeted();
  c->Send("ping hi\n");
  EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(log.Contains("error - SAM: Unexpected message ping hi"));
}

TEST_F(SAMCommandsTest, AFullBufferWithoutALineFeedCloses) {
  testutil::LogCapture log;
  auto c = Greeted();
  c->Send(std::string(SAM_SOCKET_BUFFER_SIZE, 'A'));
  EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(log.Contains("error - SAM: No complete command in 8192 bytes"));
  // the bridge still serves others
  EXPECT_EQ(Greeted()->Command("PING next").value_or("(none)"), "PONG next");
}

class SAMSessionTest : public BridgeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    StartBridge(GetParam());
  }
  std::shared_ptr<i2p::client::SAMSession> WaitForSession(const std::string& name) {
    std::shared_ptr<i2p::client::SAMSession> s;
    testutil::WaitUntil([&] { return (s = m_Bridge->FindSession(name)) != nullptr; }, 20s);
    return s;
  }
  bool WaitUntilGone(const std::string& name) {
    return testutil::WaitUntil([&] { return !m_Bridge->FindSession(name); }, 20s);
  }
  // A connection whose SESSION CREATE has made its session (which waits
  // for its destination).
  std::unique_ptr<SamClient> Create(const std::string& params, const std::string& name) {
    auto c = Greeted();
    c->Send("SESSION CREATE " + params + "\n");
    EXPECT_TRUE(WaitForSession(name)) << params;
    return c;
  }
};

INSTANTIATE_TEST_SUITE_P(SingleThread, SAMSessionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST_P(SAMSessionTest, RefusalsAnswerAndClose) {
  auto taken = Create("STYLE=STREAM ID=taken DESTINATION=TRANSIENT", "taken");
  struct Case {
    std::string version, params, reply;
  };
  const std::vector<Case> cases = {
      {"3.3", "STYLE=STREAM ID=a<b DESTINATION=TRANSIENT", "SESSION STATUS RESULT=INVALID_ID"},
      {"3.3", "STYLE=STREAM ID=taken DESTINATION=TRANSIENT", "SESSION STATUS RESULT=DUPLICATED_ID"},
      {"3.3", "STYLE=STREAM ID=x", "SESSION STATUS RESULT=INVALID_KEY"},
      {"3.3", "STYLE=STREAM ID=x DESTINATION=", "SESSION STATUS RESULT=INVALID_KEY"},
      {"3.3", "STYLE=STREAM ID=x DESTINATION=not~base64!", "SESSION STATUS RESULT=INVALID_KEY"},
      {"3.3", "STYLE=DATAGRAM4 ID=x DESTINATION=TRANSIENT",
       "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Unknown STYLE\""},
      {"3.3", "STYLE=FOO ID=x DESTINATION=TRANSIENT", "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Unknown STYLE\""},
      {"3.2", "STYLE=MASTER ID=x DESTINATION=TRANSIENT",
       "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"MASTER session is not supported\""},
      {"3.3", "STYLE=DATAGRAM ID=x DESTINATION=TRANSIENT HOST=abc PORT=1234",
       "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Invalid IP Address in HOST\""},
      {"3.3", "STYLE=RAW ID=x DESTINATION=TRANSIENT HOST=127.0.0.1 PORT=x",
       "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Invalid port\""},
      {"3.2", "STYLE=STREAM", "SESSION STATUS RESULT=INVALID_KEY"},
  };
  for (const auto& c : cases) {
    auto client = Greeted("MIN=3.0 MAX=" + c.version);
    EXPECT_EQ(client->Command("SESSION CREATE " + c.params).value_or("(none)"), c.reply) << c.params;
    EXPECT_TRUE(client->Closed()) << c.params;
  }
  // none of them touched the session of the name they asked for
  EXPECT_TRUE(m_Bridge->FindSession("taken"));
  EXPECT_FALSE(m_Bridge->FindSession("x"));
  EXPECT_EQ(m_Bridge->GetSessions().size(), 1u);
}

TEST_P(SAMSessionTest, SignatureTypesAndOptionsReachTheDestination) {
  testutil::LogCapture log;
  struct Case {
    std::string type;
    uint16_t signingType;
    bool warned;
  };
  const std::vector<Case> cases = {{"EdDSA_SHA512_Ed25519", 7, false}, {"7", 7, false},
                                   {"7x", 7, false},                   {"eddsa_sha512_ed25519", 0, true},
                                   {"70000", 0, true},                 {"", 0, false}};
  std::vector<std::unique_ptr<SamClient> > open;
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    const std::string id = "sig" + std::to_string(i);
    const std::string type = c.type.empty() ? "" : " SIGNATURE_TYPE=" + c.type;
    open.push_back(Create("STYLE=STREAM ID=" + id + " DESTINATION=TRANSIENT inbound.length=1" + type, id));
    auto session = m_Bridge->FindSession(id);
    ASSERT_TRUE(session) << c.type;
    EXPECT_EQ(session->GetType(), i2p::client::eSAMSessionTypeStream);
    auto dest = session->GetLocalDestination();
    EXPECT_EQ(dest->GetIdentity()->GetSigningKeyType(), c.signingType) << c.type;
    EXPECT_EQ(dest->GetClientTunnelPool()->GetNumInboundHops(), 1) << c.type;
    EXPECT_EQ(context.FindLocalDestination(dest->GetIdentHash()), dest);
    if (!c.type.empty())
      EXPECT_EQ(log.Contains("warn - SAM: SIGNATURE_TYPE is invalid " + c.type), c.warned) << c.type;
  }
}

TEST_P(SAMSessionTest, NoIDIsTheEmptyNameAndTheConnectionsEndFreesTheID) {
  auto c = Create("STYLE=STREAM DESTINATION=TRANSIENT", "");
  auto dest = m_Bridge->FindSession("")->GetLocalDestination();
  auto s = Create("STYLE=DATAGRAM3 ID=dg DESTINATION=TRANSIENT", "dg");
  auto datagram = m_Bridge->FindSession("dg");
  EXPECT_EQ(datagram->GetType(), i2p::client::eSAMSessionTypeDatagram);
  // set on the bridge's thread once the session is registered
  EXPECT_TRUE(testutil::WaitUntil([&] { return datagram->GetLocalDestination()->GetDatagramDestination() != nullptr; }, 20s));
  EXPECT_EQ(datagram->GetDatagramVersion(), 3);
  // the control connection and the session's name
  auto sockets = m_Bridge->ListSockets("");
  ASSERT_EQ(sockets.size(), 1u);
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return sockets.front()->GetSocketType() == i2p::client::eSAMSocketTypeSession; }, 20s));
  EndConnections("");
  EXPECT_TRUE(WaitUntilGone(""));
  EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(testutil::WaitUntil([&] { return m_Bridge->ListSockets("").empty(); }, 20s));
  // its destination goes once the session is let go (after the clean-up in
  // single-thread mode)
  EXPECT_TRUE(testutil::WaitUntil([&] { return !context.FindLocalDestination(dest->GetIdentHash()); }, 20s));
  EXPECT_TRUE(m_Bridge->FindSession("dg"));
  auto again = Create("STYLE=STREAM DESTINATION=TRANSIENT", "");
  EXPECT_NE(m_Bridge->FindSession("")->GetLocalDestination(), dest);
}

TEST_P(SAMSessionTest, SessionsOnTheSameKeysShareTheirDestinationUntilTheLastGoes) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 0, true);
  const std::string priv = keys.ToBase64();
  auto first = Create("STYLE=STREAM ID=one DESTINATION=" + priv, "one");
  auto second = Create("STYLE=STREAM ID=two DESTINATION=" + priv, "two");
  auto dest = m_Bridge->FindSession("one")->GetLocalDestination();
  EXPECT_EQ(m_Bridge->FindSession("two")->GetLocalDestination(), dest);
  EXPECT_EQ(dest->GetRefCounter(), 2);
  EndConnections("one");
  ASSERT_TRUE(WaitUntilGone("one"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return dest->GetRefCounter() == 1; }, 20s));
  // past the clean-up of the first (single-thread mode keeps a closed
  // session that long): the destination still runs for the second
  if (GetParam()) std::this_thread::sleep_for(std::chrono::seconds(i2p::client::SAM_SESSION_CLEANUP_INTERVAL + 1));
  EXPECT_EQ(context.FindLocalDestination(dest->GetIdentHash()), dest);
  EXPECT_TRUE(dest->GetStreamingDestination());
  EndConnections("two");
  ASSERT_TRUE(WaitUntilGone("two"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return !context.FindLocalDestination(dest->GetIdentHash()); }, 20s));
  EXPECT_EQ(dest->GetRefCounter(), 0);
}

TEST_P(SAMSessionTest, SessionAddAndRemoveNeedAMasterOnThreeThree) {
  {
    auto c = Greeted("MIN=3.0 MAX=3.2");
    EXPECT_EQ(c->Command("SESSION ADD STYLE=STREAM ID=sub").value_or("(none)"),
              "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"SESSION ADD is not supported\"");
    EXPECT_TRUE(c->Closed());
  }
  {
    auto c = Greeted("MIN=3.0 MAX=3.2");
    EXPECT_EQ(c->Command("SESSION REMOVE ID=sub").value_or("(none)"),
              "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"SESSION REMOVE is not supported\"");
    EXPECT_TRUE(c->Closed());
  }
  auto c = Greeted();
  EXPECT_EQ(c->Command("SESSION ADD STYLE=STREAM ID=sub").value_or("(none)"),
            "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"Wrong session type\"");
  EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(m_Bridge->GetSessions().empty());
}

TEST_P(SAMSessionTest, KeysNeverReachTheLog) {
  testutil::LogCapture log;
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 0, true);
  const std::string priv = keys.ToBase64();
  auto c = Greeted();
  auto reply = c->Command("DEST GENERATE SIGNATURE_TYPE=7").value_or("");
  const std::string generated = ReplyValue(reply, "PRIV");
  ASSERT_FALSE(generated.empty()) << reply;
  auto s = Create("STYLE=STREAM ID=secret DESTINATION=" + priv, "secret");
  log.Flush();
  std::string all;
  for (const auto& line : log.Lines()) all += line + "\n";
  EXPECT_NE(all.find("SAM: Session create: STYLE=STREAM ID=secret DESTINATION=***"), std::string::npos) << all;
  EXPECT_NE(all.find("PRIV=***"), std::string::npos) << all;
  // no piece of the private part of either key set
  for (const auto& key : {priv, generated})
    for (size_t at = key.size() - 120; at + 24 <= key.size(); at += 24)
      EXPECT_EQ(all.find(key.substr(at, 24)), std::string::npos) << key.substr(at, 24);
}

class SAMReadinessTest : public SAMGreetingTest {};

TEST_F(SAMReadinessTest, SessionCreateAnswersNothingWhileItsDestinationIsNotReady) {
  auto c = Greeted();
  c->Send("SESSION CREATE STYLE=STREAM ID=wait DESTINATION=TRANSIENT\n");
  ASSERT_TRUE(testutil::WaitUntil([&] { return m_Bridge->FindSession("wait") != nullptr; }, 20s));
  c->Send("PING unread\n");
  // past the first readiness check: no reply, and the PING is not read
  EXPECT_FALSE(c->ReadLine(std::chrono::seconds(i2p::client::SAM_SESSION_READINESS_CHECK_INTERVAL + 1)));
  EXPECT_EQ(m_Bridge->ListSockets("wait").size(), 1u);
}

class SAMGenerateTest : public SAMGreetingTest {};

TEST_F(SAMGenerateTest, DestGenerateByNameAndNumberGivesKeysOfThatType) {
  auto res = testutil::RunPythonScript("protocols/py/sam_scenarios.py",
                                       {"dest 127.0.0.1 " + std::to_string(Port())}, true);
  ASSERT_PY_OK(res);
  ASSERT_EQ(res.lines.size(), 1u);
  EXPECT_EQ(res.lines[0], "OK 18");
}

TEST_F(SAMGenerateTest, AnUnknownNameWarnsAndGivesTypeZero) {
  testutil::LogCapture log;
  auto c = Greeted();
  auto reply = c->Command("DEST GENERATE SIGNATURE_TYPE=NoSuchType").value_or("");
  i2p::data::PrivateKeys keys;
  ASSERT_GT(keys.FromBase64(ReplyValue(reply, "PRIV")), 0u) << reply;
  EXPECT_EQ(keys.GetPublic()->GetSigningKeyType(), 0);
  EXPECT_EQ(keys.GetPublic()->ToBase64(), ReplyValue(reply, "PUB"));
  EXPECT_TRUE(log.Contains("warn - SAM: SIGNATURE_TYPE is invalid NoSuchType"));
}

class SAMNamingTest : public BridgeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    StartContext();
    StartBridge(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(SingleThread, SAMNamingTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST_P(SAMNamingTest, MeUnknownNamesAndLookupsThatFind) {
  testutil::LogCapture log;
  auto c = Greeted();
  auto shared = context.GetSharedLocalDestination();
  ASSERT_TRUE(shared);
  EXPECT_EQ(c->Command("NAMING LOOKUP NAME=ME").value_or("(none)"),
            "NAMING REPLY RESULT=OK NAME=ME VALUE=" + shared->GetIdentity()->ToBase64());
  EXPECT_EQ(c->Command("NAMING LOOKUP NAME=nosuch").value_or("(none)"), "NAMING REPLY RESULT=INVALID_KEY NAME=nosuch");
  EXPECT_TRUE(log.Contains("error - SAM: Naming failed, unknown address nosuch"));
  // a b32 nobody knows: the lookup of its lease set fails (the shared
  // destination is not ready), on the destination's thread, and the reply
  // comes from the bridge's
  const std::string b32 = std::string(52, 'a') + ".b32.i2p";
  EXPECT_EQ(c->Command("NAMING LOOKUP NAME=" + b32).value_or("(none)"),
            "NAMING REPLY RESULT=INVALID_KEY NAME=" + b32);
  EXPECT_TRUE(log.Contains("error - SAM: Naming lookup failed. LeaseSet for " + b32 + " not found"));
  // an identity the address book holds gives itself
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 0, true);
  context.GetAddressBook().InsertFullAddress(keys.GetPublic());
  const std::string b64 = keys.GetPublic()->ToBase64();
  EXPECT_EQ(c->Command("NAMING LOOKUP NAME=" + b64).value_or("(none)"),
            "NAMING REPLY RESULT=OK NAME=" + b64 + " VALUE=" + b64);
  EXPECT_EQ(c->Command("PING open").value_or("(none)"), "PONG open");
}

}  // namespace
