// Datagram sessions with a pool of tunnels as if built and real garlic
// sessions: batching in the send queue, the flush timer, lookups of a
// missing lease set, the repair of a path whose lease ends soon, and
// datagrams of every version that the remote destination opens and accepts.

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
