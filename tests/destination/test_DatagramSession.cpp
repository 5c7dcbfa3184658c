// Datagram sessions with a pool of tunnels as if built and real garlic
// sessions: batching in the send queue, the flush timer, lookups of a
// missing lease set, the repair of a path whose lease ends soon, datagrams
// of every version that the remote destination opens and accepts, and those
// that wait for the reply to a new ratchet session.

#include <gtest/gtest.h>

#include "DatagramTestHelpers.h"
#include "PoolTestHelpers.h"
#include "base/ByteOrder.h"
#include "common/LogCapture.h"
#include "data/LeaseSet.h"
#include "garlic/Garlic.h"
#include "garlic/GarlicClock.h"
#include "i2np/I2NPProtocol.h"

using namespace desttest;

namespace {

class DatagramSessionTest : public DatagramFixture {
 protected:
  // An ElGamal remote too: its garlic session wraps every message at once,
  // where a new ratchet session sends one and waits for the reply.
  DatagramSessionTest() { m_DestEncTypes = "0,4"; }
  void SetUp() override {
    DatagramFixture::SetUp();
    m_ElGamalPeer = Make(0);
    Cache(*m_Dest, *m_ElGamalPeer);
    m_Dest->Start();
    m_Outbound = AddTunnels(*m_Dest, 1, 1).at(0);
    Drain(m_Io);
    m_Outbound->TakeSent();
    m_RemoteLeaseSet = Cache(*m_Dest, *m_Peer);
  }
  void Freeze() {
    i2p::garlic::SetGarlicClock([this] { return m_Now; });
  }
  // A session to the peer right after a flush, with the clock stopped.
  std::shared_ptr<i2p::datagram::DatagramSession> JustFlushed() {
    Freeze();
    auto session = m_Endpoint->ObtainSession(m_ElGamalPeer->GetIdentHash());
    Send(session);  // long after the last flush: at once
    Drain(m_Io);
    EXPECT_EQ(m_Outbound->TakeSent().size(), 1u);
    return session;
  }
  void Send(const std::shared_ptr<i2p::datagram::DatagramSession>& session, size_t len = 20) {
    auto payload = Pattern(len);
    m_Endpoint->SendDatagram(session, payload.data(), payload.size(), 1, 2, nullptr);
  }

  uint64_t m_Now = i2p::util::GetMillisecondsSinceEpoch();
  std::shared_ptr<TestDestination> m_ElGamalPeer;
  std::shared_ptr<tunneltest::BuiltOutboundTunnel> m_Outbound;
  std::shared_ptr<const i2p::data::LeaseSet> m_RemoteLeaseSet;
};

TEST_F(DatagramSessionTest, The64thQueuedMessageFlushesAll) {
  auto session = JustFlushed();
  for (int i = 0; i < 63; i++) Send(session);
  EXPECT_EQ(session->GetSendQueueSize(), 63u);
  Send(session);
  Drain(m_Io);
  EXPECT_EQ(session->GetSendQueueSize(), 0u);
  auto sent = m_Outbound->TakeSent();
  ASSERT_EQ(sent.size(), 64u);
  for (const auto& block : sent) {
    EXPECT_EQ(block.deliveryType, i2p::tunnel::eDeliveryTypeTunnel);
    EXPECT_EQ(block.data->GetTypeID(), i2p::eI2NPGarlic);
  }
}

TEST_F(DatagramSessionTest, AHeldMessageLeavesByTheFlushTimer) {
  auto session = JustFlushed();
  Send(session);
  EXPECT_EQ(session->GetSendQueueSize(), 1u);
  size_t sent = 0;
  EXPECT_TRUE(RunUntil(m_Io, [&] {
    sent += m_Outbound->TakeSent().size();
    return sent == 1;
  }));
  EXPECT_EQ(session->GetSendQueueSize(), 0u);
}

TEST_F(DatagramSessionTest, NullEntryOnlyInAnEmptyQueue) {
  auto session = JustFlushed();
  Send(session);
  session->SendMsg(nullptr);
  EXPECT_EQ(session->GetSendQueueSize(), 1u);
  Drain(m_Io);
  EXPECT_EQ(m_Outbound->TakeSent().size(), 1u);
  session->SendMsg(nullptr);
  EXPECT_EQ(session->GetSendQueueSize(), 1u);
  Drain(m_Io);
  auto sent = m_Outbound->TakeSent();
  ASSERT_EQ(sent.size(), 1u);  // a garlic message with no payload clove
  EXPECT_EQ(sent[0].data->GetTypeID(), i2p::eI2NPGarlic);
}

TEST_F(DatagramSessionTest, MissingLeaseSetIsLookedUpOnceAndTheQueueDropped) {
  m_NetDb->AddFloodfill(tunneltest::MakeRouterRecord());
  i2p::data::IdentHash unknown;
  unknown.Randomize();
  auto session = m_Endpoint->ObtainSession(unknown);
  Send(session);
  Drain(m_Io);
  EXPECT_TRUE(session->IsRequestingLeaseSet());
  EXPECT_EQ(session->GetSendQueueSize(), 0u);
  EXPECT_EQ(m_Dest->GetNumPendingLookups(), 1u);
  EXPECT_EQ(m_Outbound->TakeSent().size(), 1u);  // the lookup alone
  Send(session);
  session->FlushSendQueue();
  Drain(m_Io);
  EXPECT_EQ(session->GetSendQueueSize(), 0u);
  EXPECT_EQ(m_Dest->GetNumPendingLookups(), 1u);
  EXPECT_TRUE(m_Outbound->TakeSent().empty());
}

TEST_F(DatagramSessionTest, LookupResultExpiringEarlierKeepsTheHeldLeaseSet) {
  auto session = m_Endpoint->ObtainSession(m_Peer->GetIdentHash());
  session->SetRemoteLeaseSet(m_RemoteLeaseSet);
  auto older = std::make_shared<i2p::data::LeaseSet>(m_RemoteLeaseSet->GetBuffer(), m_RemoteLeaseSet->GetBufferLen());
  older->ExpireLease();
  session->HandleLeaseSetUpdated(older);
  EXPECT_EQ(session->GetRemoteLeaseSet(), m_RemoteLeaseSet);
}

// A copy of lease with its end 20 s from now.
std::shared_ptr<const i2p::data::Lease> EndingSoon(const i2p::data::Lease& lease) {
  auto soon = std::make_shared<i2p::data::Lease>(lease);
  soon->endDate = i2p::util::GetMillisecondsSinceEpoch() + 20000;
  return soon;
}

TEST_F(DatagramSessionTest, LeaseEndingSoonIsSwappedForOneWithAnotherTunnel) {
  auto session = m_Endpoint->ObtainSession(m_Peer->GetIdentHash());
  auto path = session->GetSharedRoutingPath();
  ASSERT_TRUE(path);
  auto leases = m_RemoteLeaseSet->GetNonExpiredLeases();
  ASSERT_EQ(leases.size(), 2u);
  path->remoteLease = EndingSoon(*leases[0]);
  auto repaired = session->GetSharedRoutingPath();
  ASSERT_EQ(repaired, path);
  EXPECT_EQ(repaired->remoteLease->tunnelID, leases[1]->tunnelID);
}

TEST_F(DatagramSessionTest, LeaseEndingSoonWithoutAnotherTunnelClearsThePath) {
  auto single = Make();
  auto ls = Cache(*m_Dest, *single, 1);
  auto session = m_Endpoint->ObtainSession(single->GetIdentHash());
  auto path = session->GetSharedRoutingPath();
  ASSERT_TRUE(path);
  path->remoteLease = EndingSoon(*ls->GetNonExpiredLeases().at(0));
  auto next = session->GetSharedRoutingPath();
  ASSERT_TRUE(next);
  EXPECT_NE(next, path);  // cleared, and built again from the lease set
  EXPECT_GT(next->remoteLease->endDate, path->remoteLease->endDate);
}

// Our datagrams, opened by the remote destination: the garlic carries our
// lease set, whose key then authenticates version 3.
TEST_F(DatagramSessionTest, EveryVersionReachesTheRemoteReceiver) {
  Freeze();
  m_Dest->CreateNewLeaseSet({tunneltest::Inbound(1)});
  auto peerEndpoint = m_Peer->CreateDatagramDestination(false, i2p::datagram::eDatagramV1);
  std::vector<Delivered> got;
  peerEndpoint->SetReceiver(Recorder(got), 0);
  std::vector<Bytes> raw;
  peerEndpoint->SetRawReceiver([&](uint16_t, uint16_t, const uint8_t* buf, size_t len) { raw.emplace_back(buf, buf + len); },
                               0);
  // Each from a new endpoint, so over a new garlic session, which sends
  // one message before the remote's reply.
  auto deliver = [&](i2p::datagram::DatagramVersion version, bool gzip, bool rawDatagram) {
    auto sender = std::make_shared<i2p::datagram::DatagramDestination>(m_Dest, gzip, version);
    auto payload = Pattern(700, static_cast<uint8_t>(version));
    if (rawDatagram)
      sender->SendRawDatagramTo(payload.data(), payload.size(), m_Peer->GetIdentHash(), 5, 6);
    else
      sender->SendDatagramTo(payload.data(), payload.size(), m_Peer->GetIdentHash(), 5, 6);
    Drain(m_Io);
    auto sent = m_Outbound->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    m_Now += 1000;  // past the pace of new incoming sessions
    m_Peer->ProcessGarlicMessage(sent[0].data);
    Drain(m_Io);
    if (rawDatagram) {
      ASSERT_EQ(raw.size(), 1u);
      EXPECT_EQ(raw[0], payload);
      return;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, m_Dest->GetIdentHash());
    EXPECT_EQ(got[0].fromPort, 5);
    EXPECT_EQ(got[0].toPort, 6);
    EXPECT_EQ(got[0].payload, payload);
  };
  for (auto version : {i2p::datagram::eDatagramV1, i2p::datagram::eDatagramV2, i2p::datagram::eDatagramV3})
    for (bool gzip : {false, true})
      for (bool rawDatagram : {false, true}) {
        SCOPED_TRACE(std::to_string(version) + (gzip ? " gzip" : "") + (rawDatagram ? " raw" : ""));
        got.clear();
        raw.clear();
        deliver(version, gzip, rawDatagram);
      }
}

// A ratchet remote whose tunnels write down what it sends and whose
// endpoint writes down what it receives, and new senders to it.
class DatagramReplyTest : public DatagramSessionTest {
 protected:
  struct Sender {
    std::shared_ptr<TestDestination> dest;
    std::shared_ptr<tunneltest::BuiltOutboundTunnel> outbound;
    std::shared_ptr<i2p::datagram::DatagramDestination> endpoint;
  };

  void SetUp() override {
    DatagramSessionTest::SetUp();
    Freeze();
    m_Peer->Start();
    m_PeerOutbound = AddTunnels(*m_Peer, 1, 1).at(0);
    Drain(m_Io);
    m_PeerOutbound->TakeSent();
    m_PeerEndpoint = m_Peer->CreateDatagramDestination(false, i2p::datagram::eDatagramV1);
    m_PeerEndpoint->SetReceiver(Recorder(m_Got), 0);
    m_PeerEndpoint->SetRawReceiver(
        [this](uint16_t, uint16_t, const uint8_t* buf, size_t len) {
          Delivered d;
          d.payload.assign(buf, buf + len);
          m_Got.push_back(d);
        },
        0);
  }
  // A destination with tunnels and a lease set that knows the peer's, and
  // has never sent to it.
  Sender NewSender(i2p::datagram::DatagramVersion version) {
    Sender s;
    s.dest = Make();
    s.dest->Start();
    s.outbound = AddTunnels(*s.dest, 1, 1).at(0);
    Drain(m_Io);
    s.outbound->TakeSent();
    s.dest->CreateNewLeaseSet({tunneltest::Inbound(1)});
    Cache(*s.dest, *m_Peer);
    s.endpoint = s.dest->CreateDatagramDestination(false, version);
    return s;
  }
  void Send(Sender& s, const Bytes& payload, bool raw) {
    if (raw)
      s.endpoint->SendRawDatagramTo(payload.data(), payload.size(), m_Peer->GetIdentHash(), 5, 6);
    else
      s.endpoint->SendDatagramTo(payload.data(), payload.size(), m_Peer->GetIdentHash(), 5, 6);
  }
  // Every garlic message in blocks, opened by to.
  void Hand(std::vector<i2p::tunnel::TunnelMessageBlock> blocks, TestDestination& to) {
    for (auto& block : blocks) to.ProcessGarlicMessage(block.data);
    Drain(m_Io);
  }

  std::shared_ptr<tunneltest::BuiltOutboundTunnel> m_PeerOutbound;
  std::shared_ptr<i2p::datagram::DatagramDestination> m_PeerEndpoint;
  std::vector<Delivered> m_Got;
};

// Datagrams to a new ratchet remote that follow the first one, in its batch
// or later, while the new garlic session waits for the reply, leave in that
// session once the reply is in: the session wraps nothing before it, and a
// second new session sent at once would be refused by the remote as too
// soon after the first. The remote answers repliable datagrams and raw ones.
TEST_F(DatagramReplyTest, DatagramsAfterTheFirstWaitForTheReplyToTheNewSession) {
  for (auto version : {i2p::datagram::eDatagramV1, i2p::datagram::eDatagramV3})
    for (bool raw : {false, true}) {
      SCOPED_TRACE(std::to_string(version) + (raw ? " raw" : ""));
      m_Now += 1000;  // past the remote's pace of new incoming sessions
      m_Got.clear();
      auto sender = NewSender(version);
      const Bytes first = Pattern(30, 1), second = Pattern(30, 2), third = Pattern(30, 3);
      Send(sender, first, raw);
      Send(sender, second, raw);  // in the same batch
      Drain(m_Io);
      auto newSession = sender.outbound->TakeSent();
      ASSERT_EQ(newSession.size(), 1u);
      Send(sender, third, raw);
      Drain(m_Io);
      auto early = sender.outbound->TakeSent();
      EXPECT_TRUE(early.empty()) << early.size() << " messages sent before the reply";
      Hand(newSession, *m_Peer);
      Hand(early, *m_Peer);
      ASSERT_EQ(m_Got.size(), 1u);
      auto reply = m_PeerOutbound->TakeSent();
      ASSERT_FALSE(reply.empty()) << "the remote did not answer";
      Hand(reply, *sender.dest);
      EXPECT_TRUE(RunUntil(m_Io, [&] {
        Hand(sender.outbound->TakeSent(), *m_Peer);
        return m_Got.size() >= 3;
      }, 5000)) << m_Got.size() << " datagrams arrived";
      ASSERT_EQ(m_Got.size(), 3u);
      EXPECT_EQ(m_Got[0].payload, first);
      EXPECT_EQ(m_Got[1].payload, second);
      EXPECT_EQ(m_Got[2].payload, third);
      m_PeerOutbound->TakeSent();
    }
}

// Without a reply, what waits goes out in another new session after a
// while, and reaches the remote.
TEST_F(DatagramReplyTest, WithoutAReplyTheWaitingDatagramsLeaveInAnotherNewSession) {
  auto sender = NewSender(i2p::datagram::eDatagramV1);
  const Bytes first = Pattern(30, 1), second = Pattern(30, 2);
  Send(sender, first, false);
  Drain(m_Io);
  ASSERT_EQ(sender.outbound->TakeSent().size(), 1u);  // never reaches the remote
  Send(sender, second, false);
  Drain(m_Io);
  EXPECT_TRUE(sender.outbound->TakeSent().empty());
  m_Now += i2p::datagram::DATAGRAM_SESSION_REPLY_WAIT;
  std::vector<i2p::tunnel::TunnelMessageBlock> later;
  ASSERT_TRUE(RunUntil(m_Io, [&] {
    auto sent = sender.outbound->TakeSent();
    later.insert(later.end(), sent.begin(), sent.end());
    return !later.empty();
  }, 5000));
  Hand(later, *m_Peer);
  ASSERT_EQ(m_Got.size(), 1u);
  EXPECT_EQ(m_Got[0].payload, second);
}

TEST_F(DatagramSessionTest, UnsupportedVersionSendsNothing) {
  testutil::LogCapture log;
  auto session = m_Endpoint->ObtainSession(m_Peer->GetIdentHash());
  session->SetVersion(static_cast<i2p::datagram::DatagramVersion>(4));
  Send(session);
  Drain(m_Io);
  EXPECT_TRUE(log.Contains("Datagram: datagram type 4 is not supported"));
  EXPECT_TRUE(m_Outbound->TakeSent().empty());
}

}  // namespace
