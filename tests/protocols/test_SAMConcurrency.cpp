// The SAM bridge's registries read from another thread, as the console and
// the control interface read them, while sessions and connections come and
// go on the bridge's thread: in single-thread mode and with a thread per
// session destination, whose lookups answer on their own threads.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "SAMLinkTestHelpers.h"
#include "SAMTestHelpers.h"
#include "client/ClientContext.h"
#include "common/Wait.h"
#include "data/Identity.h"
#include "destination/Destination.h"
#include "protocols/sam/SAMSession.h"
#include "protocols/sam/SAMSocket.h"

namespace {

using namespace samtest;

class SAMConcurrencyTest : public BridgeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    StartContext();
    StartBridge(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(SingleThread, SAMConcurrencyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST_P(SAMConcurrencyTest, ReadersSeeSessionsAndConnectionsComeAndGo) {
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (!stop) {
      for (const auto& [name, session] : m_Bridge->GetSessions()) {
        if (auto dest = session->GetLocalDestination()) seen += dest->GetIdentity() != nullptr;
        for (const auto& socket : m_Bridge->ListSockets(name))
          seen += socket->GetSocketType() != i2p::client::eSAMSocketTypeUnknown;
      }
    }
  });
  const std::string unknown = std::string(52, 'b') + ".b32.i2p";
  for (int round = 0; round < 4; round++) {
    std::vector<std::unique_ptr<SamClient> > sessions;
    for (int i = 0; i < 3; i++) {
      auto c = Greeted();
      const std::string id = "s" + std::to_string(round) + "-" + std::to_string(i);
      c->Send("SESSION CREATE STYLE=" + std::string(i == 2 ? "MASTER" : "STREAM") + " ID=" + id +
              " DESTINATION=TRANSIENT SIGNATURE_TYPE=7\n");
      ASSERT_TRUE(testutil::WaitUntil([&] { return m_Bridge->FindSession(id) != nullptr; }, 20s));
      sessions.push_back(std::move(c));
    }
    // commands on connections of no session, one a lookup that answers
    // from the shared destination's thread
    auto other = Greeted();
    EXPECT_EQ(other->Command("PING " + std::to_string(round)).value_or("(none)"), "PONG " + std::to_string(round));
    EXPECT_EQ(other->Command("NAMING LOOKUP NAME=" + unknown).value_or("(none)"),
              "NAMING REPLY RESULT=INVALID_KEY NAME=" + unknown);
    EXPECT_EQ(ReplyValue(other->Command("DEST GENERATE SIGNATURE_TYPE=7").value_or(""), "PRIV").empty(), false);
    // the sessions end with their connections
    for (int i = 0; i < 3; i++) EndConnections("s" + std::to_string(round) + "-" + std::to_string(i));
    for (auto& c : sessions) EXPECT_TRUE(c->Closed());
    sessions.clear();
    other.reset();
    ASSERT_TRUE(testutil::WaitUntil([&] { return m_Bridge->GetSessions().empty(); }, 20s));
  }
  stop = true;
  reader.join();
  EXPECT_GT(seen.load(), 0);
}

TEST_P(SAMConcurrencyTest, StoppingWithOpenSessionsWhileReadersRead) {
  // the shared destination and the proxies' ones
  const auto before = i2p::client::context.GetDestinations();
  std::vector<std::unique_ptr<SamClient> > open;
  for (int i = 0; i < 3; i++) {
    auto c = Greeted();
    c->Send("SESSION CREATE STYLE=STREAM ID=open" + std::to_string(i) + " DESTINATION=TRANSIENT\n");
    open.push_back(std::move(c));
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return m_Bridge->GetSessions().size() == 3; }, 20s));
  auto idle = Greeted();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop)
      for (const auto& [name, session] : m_Bridge->GetSessions()) m_Bridge->ListSockets(name);
  });
  m_Bridge->Stop();
  stop = true;
  reader.join();
  EXPECT_TRUE(m_Bridge->GetSessions().empty());
  for (auto& c : open) EXPECT_TRUE(c->Closed());
  // every session destination has left the client context
  EXPECT_EQ(i2p::client::context.GetDestinations(), before);
}

}  // namespace

namespace {

using namespace samtest;

// With a thread per session destination: streams relay both ways between
// sessions on the two sides of an in-process link, and datagrams arrive,
// while the sessions close.
class SAMLinkConcurrencyTest : public SAMLinkTest {
 protected:
  void SetUp() override { SetUpLink(false); }
};

TEST_F(SAMLinkConcurrencyTest, StreamsRelayAndDatagramsArriveWhileTheirSessionsClose) {
  using i2p::client::eSAMSessionTypeDatagram;
  using i2p::client::eSAMSessionTypeStream;
  auto alice = AddSession("alice", eSAMSessionTypeStream, 0), bob = AddSession("bob", eSAMSessionTypeStream, 1);
  auto dga = AddSession("dga", eSAMSessionTypeDatagram, 0, 2), dgb = AddSession("dgb", eSAMSessionTypeDatagram, 1, 2);
  auto bobControl = ControlOf(bob);
  auto dgaControl = ControlOf(dga), dgbControl = ControlOf(dgb);
  struct Pair {
    std::unique_ptr<SamClient> in, out;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < 3; i++) {
    Pair p;
    p.in = Greeted();
    ASSERT_EQ(p.in->Command("STREAM ACCEPT ID=bob").value_or("(none)"), "STREAM STATUS RESULT=OK");
    p.out = Greeted();
    ASSERT_EQ(p.out->Command("STREAM CONNECT ID=alice DESTINATION=" + Base64(1)).value_or("(none)"),
              "STREAM STATUS RESULT=OK");
    ASSERT_EQ(p.in->ReadLine().value_or("(none)"), Base64(0));
    pairs.push_back(std::move(p));
  }
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop)
      for (const auto& [name, session] : m_Bridge->GetSessions())
        for (const auto& socket : m_Bridge->ListSockets(name)) socket->GetSocketType();
  });
  const std::string chunk(16384, 'c');
  std::vector<std::thread> threads;
  std::atomic<size_t> relayed{0};
  for (auto& p : pairs)
    for (auto* c : {p.in.get(), p.out.get()}) {
      threads.emplace_back([c, &chunk] {
        for (int i = 0; i < 8; i++) c->Send(chunk);
      });
      threads.emplace_back([c, &relayed] { relayed += c->Read(8 * 16384, 20s).size(); });
    }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; i++)
      dgaControl->Send("DATAGRAM SEND DESTINATION=" + Base64(1) + " SIZE=4\nd" + std::to_string(i % 10) + "..");
  });
  std::atomic<int> lines{0};
  threads.emplace_back([&] {
    while (dgbControl->ReadLine(10s)) lines++;
  });
  // no ASSERT: the threads are joined below whatever happens
  EXPECT_TRUE(testutil::WaitUntil([&] { return relayed > 0 && lines > 0; }, 30s))
      << relayed << " bytes relayed, " << lines << " datagram lines";
  // the sessions close while both go on
  bobControl->Close();
  dgbControl->Shutdown();  // its reader thread is still reading it
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  for (auto& p : pairs) EXPECT_TRUE(p.in->Closed());
  EXPECT_TRUE(testutil::WaitUntil([&] { return !m_Bridge->FindSession("bob") && !m_Bridge->FindSession("dgb"); }, 20s));
}

}  // namespace
