// The acknowledgement rules of a UDP tunnel end, with a recording datagram
// endpoint and a stopped clock: the pacing of repliable datagrams by the
// RTT, the options they carry, the expiry of the wait and its probe, the
// run-ahead limit and the client end's hold-back and reset.

#include <gtest/gtest.h>

#include "UDPTestHelpers.h"
#include "base/Mapping.h"
#include "common/LogCapture.h"
#include "destination/DatagramSession.h"
#include "garlic/GarlicClock.h"

namespace {

using i2p::client::UDPConnection;
using i2p::client::UDPConnectionTestAccess;
using udptest::Sent;

// One end with its forwarding pass as the tunnel ends run it for a packet
// read from the local socket (no drained packets).
class TestConnection : public UDPConnection {
 public:
  using UDPConnection::End;
  using TestConnection::eClientEnd;
  using TestConnection::eServerEnd;

  TestConnection(boost::asio::io_context& io, std::shared_ptr<i2p::datagram::DatagramDestination> endpoint,
                 End end)
      : UDPConnection(io, std::move(endpoint)), m_End(end) {}

  // false when the packet was dropped
  bool Forward(const udptest::Bytes& packet = {1, 2, 3}) {
    std::lock_guard<std::mutex> l(m_ConnectionMutex);
    if (m_End == eClientEnd && !MayForwardWhileHeldBack(i2p::garlic::GetGarlicMilliseconds())) return false;
    if (!MaySendMore()) return false;
    auto session = GetDatagramSession();
    auto version = m_End == eServerEnd ? session->GetVersion() : i2p::datagram::eDatagramV3;
    ForwardFirst(packet.data(), packet.size(), 7, 9, version, m_End);
    EndBurst(0);
    return true;
  }
  void Receive(const std::map<std::string, std::string>& options) {
    i2p::util::Mapping m;
    for (const auto& [k, v] : options) m.Insert(k, v);
    std::lock_guard<std::mutex> l(m_ConnectionMutex);
    HandleOptions(m, m_End, 7, 9);
  }

 private:
  End m_End;
};

class UDPConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dest = udptest::MakeDestination(m_Io);
    m_Endpoint = udptest::InstallEndpoint(*m_Dest);
    m_Peer.Randomize();
  }
  // the endpoint and its owner hold each other
  void TearDown() override { m_Dest->SetDatagramDestination(nullptr); }
  std::shared_ptr<TestConnection> Make(TestConnection::End end) {
    auto c = std::make_shared<TestConnection>(m_Io, m_Endpoint, end);
    c->SetIdentity(m_Peer);
    // the peer's datagram session speaks version 3
    c->GetDatagramSession()->SetVersion(i2p::datagram::eDatagramV3);
    return c;
  }
  std::shared_ptr<TestConnection> Server() { return Make(TestConnection::eServerEnd); }
  std::shared_ptr<TestConnection> Client() { return Make(TestConnection::eClientEnd); }
  Sent Last() {
    auto sent = m_Endpoint->Take();
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? Sent() : sent.back();
  }

  udptest::StoppedClock m_Clock;
  boost::asio::io_context m_Io;
  std::shared_ptr<i2p::client::ClientDestination> m_Dest;
  std::shared_ptr<udptest::RecordingEndpoint> m_Endpoint;
  i2p::data::IdentHash m_Peer;
};

TEST_F(UDPConnectionTest, TheRTTSetsTheRepliableInterval) {
  struct Case {
    uint64_t rtt, interval;
  } cases[] = {{0, 100}, {99, 100}, {100, 10}, {150, 15}, {999, 99}, {1000, 100}, {5000, 100}};
  auto c = Server();
  for (const auto& t : cases) {
    UDPConnectionTestAccess::SetRTT(*c, t.rtt);
    EXPECT_EQ(UDPConnectionTestAccess::Interval(*c), t.interval) << "RTT " << t.rtt;
  }
}

TEST_F(UDPConnectionTest, AtRTT150APacketWithin15msLeavesRaw) {
  auto c = Server();
  UDPConnectionTestAccess::SetRTT(*c, 150);
  ASSERT_TRUE(c->Forward());
  EXPECT_TRUE(Last().repliable);
  m_Clock.Advance(15);
  c->Forward();
  EXPECT_FALSE(Last().repliable);
  m_Clock.Advance(1);
  c->Forward();
  EXPECT_TRUE(Last().repliable);
}

TEST_F(UDPConnectionTest, TheFirstVersion3DatagramRequestsAndRestarts) {
  for (auto end : {TestConnection::eServerEnd, TestConnection::eClientEnd}) {
    auto c = Make(end);
    ASSERT_TRUE(c->Forward({5, 6}));
    auto sent = Last();
    EXPECT_TRUE(sent.repliable);
    EXPECT_EQ(sent.to, m_Peer);
    EXPECT_EQ(sent.fromPort, 7);
    EXPECT_EQ(sent.toPort, 9);
    EXPECT_EQ(sent.payload, (udptest::Bytes{5, 6}));
    EXPECT_EQ(sent.Get("seqn"), "1");
    EXPECT_EQ(sent.Get("flags"), "6");
    EXPECT_FALSE(sent.Has("acked"));
    EXPECT_EQ(UDPConnectionTestAccess::AckTimerSeqn(*c), 1u);
    auto in = UDPConnectionTestAccess::AckTimerIn(*c);
    EXPECT_GT(in, 7000);
    EXPECT_LE(in, 8000);
    c->Stop();
  }
}

TEST_F(UDPConnectionTest, AnAcknowledgementGivesTheRTTAndTheNextCarriesAcked) {
  auto c = Server();
  c->Receive({{"seqn", "41"}});
  ASSERT_TRUE(c->Forward());
  m_Clock.Advance(150);
  c->Receive({{"acked", "1"}});
  EXPECT_EQ(UDPConnectionTestAccess::RTT(*c), 150u);
  EXPECT_EQ(UDPConnectionTestAccess::NumUnacked(*c), 0u);
  EXPECT_EQ(UDPConnectionTestAccess::AckTimerSeqn(*c), 0u);
  m_Clock.Advance(20);
  c->Forward();
  auto sent = Last();
  EXPECT_EQ(sent.Get("seqn"), "2");
  EXPECT_EQ(sent.Get("acked"), "41");
  EXPECT_EQ(sent.Get("flags"), "2");  // numbering no longer restarts
  // the wait is twice the RTT now
  auto in = UDPConnectionTestAccess::AckTimerIn(*c);
  EXPECT_GT(in, 200);
  EXPECT_LE(in, 300);
}

TEST_F(UDPConnectionTest, AnAcknowledgementRequestIsAnsweredAtOnce) {
  auto c = Server();
  c->Receive({{"seqn", "5"}, {"flags", "6"}});
  auto sent = Last();
  EXPECT_TRUE(sent.repliable);
  EXPECT_TRUE(sent.payload.empty());
  EXPECT_EQ(sent.options, (std::map<std::string, std::string>{{"acked", "5"}}));
  EXPECT_EQ(sent.fromPort, 7);
  EXPECT_EQ(sent.toPort, 9);
  // a restart takes a lower number too
  c->Receive({{"seqn", "2"}, {"flags", "4"}});
  EXPECT_EQ(UDPConnectionTestAccess::LastReceived(*c), 2u);
  c->Receive({{"seqn", "1"}});
  EXPECT_EQ(UDPConnectionTestAccess::LastReceived(*c), 2u);
  // an answer carries "acked" even when nothing was received
  auto fresh = Server();
  fresh->Receive({{"flags", "2"}});
  EXPECT_EQ(Last().Get("acked"), "0");
}

TEST_F(UDPConnectionTest, AfterEightSecondsTheEndProbesOnPortsZero) {
  testutil::LogCapture log(eLogInfo);
  auto c = Server();
  ASSERT_TRUE(c->Forward());
  m_Endpoint->Take();
  m_Clock.Advance(8000);
  UDPConnectionTestAccess::ExpireAckTimer(*c);
  EXPECT_TRUE(log.WaitFor("UDP Connection: Packet 1 was not acked"));
  auto probe = Last();
  EXPECT_TRUE(probe.repliable);
  EXPECT_TRUE(probe.payload.empty());
  EXPECT_EQ(probe.fromPort, 0);
  EXPECT_EQ(probe.toPort, 0);
  EXPECT_EQ(probe.options, (std::map<std::string, std::string>{{"flags", "3"}}));
  EXPECT_TRUE(c->GetDatagramSession()->IsRequestingLeaseSet());
  // still outstanding: another 8-s wait, for packet 0
  EXPECT_EQ(UDPConnectionTestAccess::AckTimerSeqn(*c), 0u);
  EXPECT_GT(UDPConnectionTestAccess::AckTimerIn(*c), 7000);
  log.Clear();
  UDPConnectionTestAccess::ExpireAckTimer(*c);
  EXPECT_TRUE(log.WaitFor("UDP Connection: Packet 0 was not acked"));
  EXPECT_EQ(Last().Get("flags"), "3");
}

TEST_F(UDPConnectionTest, AHeldBackClientForwardsOneProbePerSecond) {
  auto c = Client();
  ASSERT_TRUE(c->Forward());  // the first request: held back until answered
  m_Clock.Advance(8000);
  UDPConnectionTestAccess::ExpireAckTimer(*c);
  m_Endpoint->Take();
  EXPECT_FALSE(UDPConnectionTestAccess::CanSend(*c));
  int forwarded = 0;
  // 10 s of local packets every 100 ms: one each second
  for (int i = 0; i < 100; i++) {
    m_Clock.Advance(100);
    if (c->Forward()) {
      forwarded++;
      EXPECT_TRUE(Last().repliable);
    }
  }
  EXPECT_EQ(forwarded, 10);  // "more than" 1000 ms: every 1100 ms at this pace
  EXPECT_TRUE(m_Endpoint->Take().empty());
  // an answer releases it
  c->Receive({{"acked", "2"}});
  EXPECT_TRUE(UDPConnectionTestAccess::CanSend(*c));
  EXPECT_TRUE(c->Forward());
}

TEST_F(UDPConnectionTest, FiveHundredAndOnePacketsAheadDrops) {
  auto c = Server();
  ASSERT_TRUE(c->Forward());  // packet 1 waits for its acknowledgement
  for (int i = 0; i < 500; i++) ASSERT_TRUE(c->Forward()) << i;  // raw within the interval
  EXPECT_EQ(UDPConnectionTestAccess::NextPacket(*c), 502u);
  m_Endpoint->Take();
  EXPECT_FALSE(c->Forward());
  EXPECT_TRUE(m_Endpoint->Take().empty());
  c->Receive({{"acked", "1"}});
  EXPECT_TRUE(c->Forward());
}

TEST_F(UDPConnectionTest, AnAckedWhileNoWaitIsArmedClearsTheList) {
  auto c = Server();
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(c->Forward());  // each one requested: no RTT yet
    m_Clock.Advance(200);
  }
  EXPECT_EQ(UDPConnectionTestAccess::NumUnacked(*c), 3u);
  UDPConnectionTestAccess::ExpireAckTimer(*c);  // the wait now names packet 0
  c->Receive({{"acked", "1"}});
  EXPECT_EQ(UDPConnectionTestAccess::NumUnacked(*c), 0u);
}

TEST_F(UDPConnectionTest, ALowAckedWhileWaitingOnlyEndsTheFirstWait) {
  auto c = Server();
  m_Clock.Advance(1000);
  c->Receive({{"seqn", "3"}});
  ASSERT_TRUE(c->Forward());
  m_Clock.Advance(200);
  ASSERT_TRUE(c->Forward());
  c->Receive({{"acked", "0"}});
  EXPECT_FALSE(UDPConnectionTestAccess::IsFirstAck(*c));
  EXPECT_EQ(UDPConnectionTestAccess::NumUnacked(*c), 2u);
  EXPECT_EQ(UDPConnectionTestAccess::AckTimerSeqn(*c), 1u);
}

TEST_F(UDPConnectionTest, ASilentClientStartsOverAfter120Seconds) {
  auto c = Client();
  ASSERT_TRUE(c->Forward());
  m_Clock.Advance(1500);
  ASSERT_TRUE(c->Forward());  // a probe
  // an answer below the oldest outstanding packet: acknowledged once, but
  // nothing released
  c->Receive({{"acked", "0"}});
  EXPECT_FALSE(UDPConnectionTestAccess::IsFirstAck(*c));
  EXPECT_FALSE(UDPConnectionTestAccess::CanSend(*c));
  m_Endpoint->Take();
  m_Clock.Advance(119999);
  EXPECT_FALSE(c->Forward());
  m_Clock.Advance(2);
  EXPECT_TRUE(c->Forward());
  auto sent = Last();
  EXPECT_EQ(sent.Get("flags"), "6");
  EXPECT_EQ(UDPConnectionTestAccess::RTT(*c), 0u);
  EXPECT_EQ(UDPConnectionTestAccess::NumUnacked(*c), 1u);
}

TEST_F(UDPConnectionTest, OtherVersionsCarryNoOptions) {
  auto c = Server();
  c->GetDatagramSession()->SetVersion(i2p::datagram::eDatagramV1);
  ASSERT_TRUE(c->Forward());
  auto sent = Last();
  EXPECT_TRUE(sent.repliable);
  EXPECT_FALSE(sent.withOptions);
  EXPECT_EQ(UDPConnectionTestAccess::NumUnacked(*c), 0u);
}

TEST_F(UDPConnectionTest, TheServerEndFollowsAPathResetTheClientIgnoresIt) {
  // nothing to observe on a session without a path but that no lookup or
  // answer comes of it, and that the rest of the options still count
  for (auto end : {TestConnection::eServerEnd, TestConnection::eClientEnd}) {
    auto c = Make(end);
    c->Receive({{"seqn", "4"}, {"flags", "1"}});
    EXPECT_EQ(UDPConnectionTestAccess::LastReceived(*c), 4u);
    EXPECT_TRUE(m_Endpoint->Take().empty());
  }
}

}  // namespace
