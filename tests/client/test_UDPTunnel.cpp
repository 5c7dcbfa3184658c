// UDP client and server tunnels on local sockets, with a recording datagram
// endpoint in place of the overlay: the client's resolution of its remote,
// the conversations of its local programs, its keep-alive and stop; the
// server's sessions per peer and ports, their loopback addresses and their
// expiry.

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <thread>

#include "ClientTestHelpers.h"
#include "UDPTestHelpers.h"
#include "base/Gzip.h"
#include "base/Mapping.h"
#include "common/LogCapture.h"
#include "base/Timestamp.h"
#include "data/Blinding.h"
#include "data/LeaseSet2.h"
#include "data/LocalLeaseSet.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "destination/DatagramSession.h"

namespace {

using boost::asio::ip::udp;
using i2p::client::UDPClientTunnelTestAccess;
using i2p::client::UDPServerTunnelTestAccess;
using udptest::Bytes;

const auto UDP_TUNNEL_LOOPBACK = boost::asio::ip::make_address("127.0.0.1");

// A local program's socket, blocking with a receive deadline.
struct Program {
  // Port 0 lets the system pick a free port. Port() reads it back, and the client tunnel uses the
  // same number as the from port of this program's datagrams.
  explicit Program(boost::asio::io_context& io, const boost::asio::ip::address& at = UDP_TUNNEL_LOOPBACK)
      : socket(io, udp::endpoint(at, 0)) {}
  uint16_t Port() const { return socket.local_endpoint().port(); }
  void SendTo(uint16_t port, const Bytes& data) { socket.send_to(boost::asio::buffer(data), udp::endpoint(UDP_TUNNEL_LOOPBACK, port)); }
  // empty after the deadline (2 s)
  Bytes Receive(udp::endpoint* from = nullptr) {
    pollfd fd = {socket.native_handle(), POLLIN, 0};
    // poll puts a bound on the blocking receive: 0 is the timeout and -1 an error, and both give
    // an empty result. A datagram without payload would look the same, so tests that wait for data
    // send at least one byte.
    if (poll(&fd, 1, 2000) != 1) return {};
    Bytes buf(2048);
    udp::endpoint sender;
    boost::system::error_code ec;
    size_t n = socket.receive_from(boost::asio::buffer(buf), sender, 0, ec);
    if (ec) return {};
    if (from) *from = sender;
    buf.resize(n);
    return buf;
  }
  udp::socket socket;
};

// The socket closes on return, which frees the port for the tunnel to bind.
uint16_t FreePort(boost::asio::io_context& io) {
  udp::socket s(io, udp::endpoint(UDP_TUNNEL_LOOPBACK, 0));
  return s.local_endpoint().port();
}

// The remote's lease set as the datagram session holds it once the remote
// has been reached: its X25519 key, no leases needed.
std::shared_ptr<const i2p::data::LeaseSet> LeaseSetOf(const i2p::client::ClientDestination& remote) {
  std::list<std::shared_ptr<const i2p::crypto::LocalEncryptionKey> > keys;
  for (const auto& [type, key] : remote.GetEncryptionKeys()) keys.push_back(key);
  // The empty tunnel list is what leaves the lease set without leases; the raw datagram tests need
  // just the keys in it.
  i2p::data::LocalLeaseSet2 local(i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2, remote.GetPrivateKeys(), keys,
                                  std::vector<i2p::data::InboundTunnelInfo>{}, false,
                                  i2p::util::GetSecondsSinceEpoch());
  // Parsing the serialized buffer gives the type used for a remote's lease set, which the local
  // one is not.
  return std::make_shared<i2p::data::LeaseSet2>(local.GetStoreType(), local.GetBuffer(), local.GetBufferLen());
}

// m_Dest owns the tunnel under test; m_Remote serves as the peer and lends its identity, address
// and keys. Both work on m_Io.
class UDPTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clienttest::UseOptions({"--addressbook.enabled=false"});
    m_Dest = udptest::MakeDestination(m_Io);
    m_Endpoint = udptest::InstallEndpoint(*m_Dest);
    m_Remote = udptest::MakeDestination(m_Io);
  }
  // The tunnels stop before the destinations they use, and each drain runs the handlers that
  // stopping left queued. A test may have stopped its client already, so Stop has to bear a second
  // call.
  void TearDown() override {
    if (m_Client) m_Client->Stop();
    m_Client.reset();
    if (m_Server) m_Server->Stop();
    m_Server.reset();
    udptest::Drain(m_Io);
    m_Dest->Stop();
    m_Remote->Stop();
    udptest::Drain(m_Io);
  }
  std::shared_ptr<i2p::client::I2PUDPClientTunnel> StartClient(const std::string& name, uint32_t keepAlive = 0) {
    m_ClientPort = FreePort(m_Io);
    m_Client = std::make_shared<i2p::client::I2PUDPClientTunnel>("udp", name, udp::endpoint(UDP_TUNNEL_LOOPBACK, m_ClientPort),
                                                                 m_Dest, 5353, false, i2p::datagram::eDatagramV3);
    // The interval is given before Start, so that the timer can be set up with the tunnel; 0
    // leaves the keep-alive unset.
    if (keepAlive) m_Client->SetKeepAliveInterval(keepAlive);
    m_Client->Start();
    return m_Client;
  }
  // A raw datagram names no sender, so the tunnel has to tell the peer by the session it came
  // over. Here that session belongs to m_Dest, and its remote static key is the encryption key of
  // the given destination.
  std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> RatchetSession(
      const i2p::client::ClientDestination& from) {
    auto session = std::make_shared<i2p::garlic::ECIESX25519AEADRatchetSession>(m_Dest.get(), false);
    session->SetRemoteStaticKey(4, from.GetEncryptionPublicKey(4));
    return session;
  }
  // A raw datagram as the endpoint reads it.
  void RawDatagram(uint16_t fromPort, uint16_t toPort, uint8_t byte, i2p::garlic::ECIESX25519AEADRatchetSession* from) {
    // The endpoint expects a gzip member, not bare bytes. One stored byte with its gzip framing
    // fits easily in the 64 bytes, and len passes on the part really used.
    Bytes payload = {byte}, member(64);
    i2p::data::GzipBuffers pieces = {{payload.data(), payload.size()}};
    size_t len = i2p::data::GzipNoCompression(pieces, member.data(), member.size());
    m_Endpoint->HandleDataMessagePayload(fromPort, toPort, member.data(), len, i2p::client::PROTOCOL_TYPE_RAW, from);
  }
  std::string RemoteName() const { return m_Remote->GetIdentHash().ToBase32() + ".b32.i2p"; }
  // The lookup finishes on the resolver's side and its result is handed to the destination's
  // context, so waiting without draining m_Io would never see it.
  bool Resolved() {
    return RunUntil([&] { return UDPClientTunnelTestAccess::IsRemoteKnown(*m_Client); });
  }
  // done is checked first, so a condition that already holds returns without draining anything.
  // The deadline uses steady_clock and therefore still runs out in tests that stop the tunnel's
  // clock. The short sleep leaves time for the resolver and the sockets.
  bool RunUntil(const std::function<bool()>& done, int deadlineMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      udptest::Drain(m_Io);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // What the endpoint has been given once count datagrams have come.
  std::vector<udptest::Sent> Sent(size_t count) {
    std::vector<udptest::Sent> sent;
    // Take empties the recording, so the pieces are gathered here. The result may hold more than
    // count when several come at once, or fewer after the deadline, so callers check the size
    // before they index it.
    RunUntil([&] {
      auto more = m_Endpoint->Take();
      sent.insert(sent.end(), more.begin(), more.end());
      return sent.size() >= count;
    });
    return sent;
  }

  // Declared first and so destroyed last, after the destinations and tunnels whose sockets and
  // timers use it.
  boost::asio::io_context m_Io;
  std::shared_ptr<i2p::client::ClientDestination> m_Dest, m_Remote;
  std::shared_ptr<udptest::RecordingEndpoint> m_Endpoint;
  std::shared_ptr<i2p::client::I2PUDPClientTunnel> m_Client;
  std::shared_ptr<i2p::client::I2PUDPServerTunnel> m_Server;
  uint16_t m_ClientPort = 0;
};

TEST_F(UDPTunnelTest, EachProgramGetsTheAnswersToItsOwnPort) {
  StartClient(RemoteName());
  ASSERT_TRUE(Resolved());
  Program a(m_Io), b(m_Io);
  a.SendTo(m_ClientPort, {'a'});
  auto first = Sent(1);
  // held back until the remote acknowledges the first one
  i2p::util::Mapping ack;
  // The first datagram of a connection has number 1, so this answers the one sent for a and ends
  // the client's hold-back. Without it b's packet could be dropped.
  ack.Put("acked", uint32_t(1));
  UDPClientTunnelTestAccess::Deliver(*m_Client, *m_Remote->GetIdentity(), 5353, a.Port(), {}, &ack);
  b.SendTo(m_ClientPort, {'b'});
  auto second = Sent(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].to, m_Remote->GetIdentHash());
  EXPECT_EQ(first[0].fromPort, a.Port());
  EXPECT_EQ(first[0].toPort, 5353);
  EXPECT_EQ(first[0].payload, Bytes{'a'});
  EXPECT_EQ(second[0].fromPort, b.Port());

  auto& remote = *m_Remote->GetIdentity();
  // The answers come in the opposite order to the questions, so matching them by order instead of
  // by port would swap the letters.
  UDPClientTunnelTestAccess::Deliver(*m_Client, remote, 5353, b.Port(), {'y'}, nullptr);
  UDPClientTunnelTestAccess::Deliver(*m_Client, remote, 5353, a.Port(), {'x'}, nullptr);
  EXPECT_EQ(a.Receive(), Bytes{'x'});
  EXPECT_EQ(b.Receive(), Bytes{'y'});
}

TEST_F(UDPTunnelTest, TrafficFromAnotherDestinationIsDropped) {
  testutil::LogCapture log;
  StartClient(RemoteName());
  ASSERT_TRUE(Resolved());
  Program a(m_Io);
  a.SendTo(m_ClientPort, {'a'});
  // Once this has been sent the tunnel knows a's port, so the drop that follows can only be due to
  // the sender.
  Sent(1);
  UDPClientTunnelTestAccess::Deliver(*m_Client, *m_Dest->GetIdentity(), 5353, a.Port(), {'x'}, nullptr);
  EXPECT_TRUE(log.WaitFor("UDP Client: Unwarranted traffic from " + m_Dest->GetIdentHash().ToBase32()));
  // Now the sender is right, but no local program was heard on port 1, so there is nowhere to
  // deliver to.
  UDPClientTunnelTestAccess::Deliver(*m_Client, *m_Remote->GetIdentity(), 5353, 1, {'x'}, nullptr);
  EXPECT_TRUE(log.WaitFor("UDP Client: Not tracking udp session using port 1"));
}

TEST_F(UDPTunnelTest, AProgramFirstHeardWithinABurstGetsItsAnswers) {
  StartClient(RemoteName());
  ASSERT_TRUE(Resolved());
  Program a(m_Io), c(m_Io);
  // both wait in the socket before the destination's thread reads it
  a.SendTo(m_ClientPort, {'a'});
  c.SendTo(m_ClientPort, {'c'});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto sent = Sent(2);
  ASSERT_EQ(sent.size(), 2u);
  // The burst's first packet goes out repliable and the one drained after it goes raw.
  EXPECT_TRUE(sent[0].repliable);
  EXPECT_FALSE(sent[1].repliable);
  EXPECT_EQ(sent[1].fromPort, c.Port());
  // c was heard only as a drained packet. Its port has to be recorded there too, or the answer
  // below would be refused as an untracked session.
  EXPECT_EQ(UDPClientTunnelTestAccess::NumConversations(*m_Client), 2u);
  UDPClientTunnelTestAccess::Deliver(*m_Client, *m_Remote->GetIdentity(), 5353, c.Port(), {'z'}, nullptr);
  EXPECT_EQ(c.Receive(), Bytes{'z'});
}

TEST_F(UDPTunnelTest, ARawDatagramCountsOnlyOverTheRemotesRatchetSession) {
  StartClient(RemoteName());
  ASSERT_TRUE(Resolved());
  Program a(m_Io);
  a.SendTo(m_ClientPort, {'a'});
  Sent(1);
  // The session now holds the remote's encryption key, the one thing a raw datagram's ratchet
  // session can be compared with.
  m_Endpoint->GetSession(m_Remote->GetIdentHash())->SetRemoteLeaseSet(LeaseSetOf(*m_Remote));
  auto other = udptest::MakeDestination(m_Io);
  auto fromRemote = RatchetSession(*m_Remote), fromOther = RatchetSession(*other);
  // The two that must be refused go first: one without a session, one over another destination's.
  // The socket keeps the order of arrival, so reading 'r' first shows that neither got through.
  RawDatagram(5353, a.Port(), 'n', nullptr);
  RawDatagram(5353, a.Port(), 'o', fromOther.get());
  RawDatagram(5353, a.Port(), 'r', fromRemote.get());
  EXPECT_EQ(a.Receive(), Bytes{'r'});
  other->Stop();
}

TEST_F(UDPTunnelTest, ABlindedAddressIsNoRemote) {
  testutil::LogCapture log;
  // The name is well formed and does resolve, but to a blinded key instead of an identity hash, so
  // the tunnel still has no remote to send to.
  i2p::data::BlindedPublicKey blinded(m_Remote->GetIdentity());
  auto name = blinded.ToB33() + ".b32.i2p";
  StartClient(name);
  EXPECT_TRUE(log.WaitFor("UDP Tunnel: " + name + " resolved to invalid address type"));
  Program a(m_Io);
  a.SendTo(m_ClientPort, {'a'});
  // The packet is read only while m_Io is drained, so the wait for this message goes through
  // RunUntil.
  EXPECT_TRUE(RunUntil([&] { return log.Contains("UDP Client: Remote endpoint not resolved yet"); }));
  EXPECT_TRUE(m_Endpoint->Take().empty());
}

TEST_F(UDPTunnelTest, StoppingANeverResolvingClientIsQuick) {
  testutil::LogCapture log;
  StartClient("nowhere.i2p");
  // Waiting for the first failure makes sure that the resolver is already in its retry cycle when
  // Stop is called.
  ASSERT_TRUE(log.WaitFor("UDP Tunnel: Failed to lookup nowhere.i2p"));
  auto start = std::chrono::steady_clock::now();
  m_Client->Stop();
  // Stop has to break off the pause between lookups instead of sitting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(log.WaitFor("UDP Tunnel: Lookup of nowhere.i2p was cancelled"));
}

TEST_F(UDPTunnelTest, TheKeepAliveSendsAnEmptyRepliableDatagram) {
  udptest::StoppedClock clock;
  StartClient(RemoteName(), 30);
  ASSERT_TRUE(Resolved());
  ASSERT_TRUE(UDPClientTunnelTestAccess::HasKeepAliveTimer(*m_Client));
  // Calls the handler directly instead of waiting for the timer. Nothing has been sent yet, so the
  // first call sends at once.
  UDPClientTunnelTestAccess::KeepAlive(*m_Client);
  auto sent = m_Endpoint->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].repliable);
  EXPECT_TRUE(sent[0].payload.empty());
  EXPECT_EQ(sent[0].toPort, 5353);
  // 29,000 ms after the last datagram is still inside the 30 s interval, so this call sends
  // nothing.
  clock.Advance(29000);
  UDPClientTunnelTestAccess::KeepAlive(*m_Client);
  EXPECT_TRUE(m_Endpoint->Take().empty());
  // Brings the idle time to 30,001 ms, just past the interval.
  clock.Advance(1001);
  UDPClientTunnelTestAccess::KeepAlive(*m_Client);
  sent = m_Endpoint->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].repliable);
}

TEST_F(UDPTunnelTest, AMovedClientTakesItsTimersToTheNewDestination) {
  // The second destination gets its own io_context, so a timer's context shows which destination
  // the timer is bound to.
  boost::asio::io_context otherIo;
  auto other = udptest::MakeDestination(otherIo);
  auto otherEndpoint = udptest::InstallEndpoint(*other);
  StartClient(RemoteName(), 30);
  EXPECT_EQ(m_Dest->GetRefCounter(), 1);
  // The destination is changed while the tunnel is stopped. The counters below show the old one
  // released (1 to 0) and the new one held (0 to 1).
  m_Client->Stop();
  m_Client->SetLocalDestination(other);
  m_Client->Start();
  EXPECT_EQ(m_Dest->GetRefCounter(), 0);
  EXPECT_EQ(other->GetRefCounter(), 1);
  EXPECT_EQ(m_Client->GetLocalDestination(), other);
  EXPECT_TRUE(m_Client->IsLocalDestination(other->GetIdentHash()));
  EXPECT_EQ(i2p::client::UDPConnectionTestAccess::AckTimerContext(*m_Client), &otherIo);
  EXPECT_EQ(UDPClientTunnelTestAccess::KeepAliveTimerContext(*m_Client), &otherIo);
  // the resolver hands the remote to the new destination's thread
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // RunUntil drains m_Io, but the remote now arrives on otherIo, hence a loop of its own.
  while (!UDPClientTunnelTestAccess::IsRemoteKnown(*m_Client) && std::chrono::steady_clock::now() < deadline) {
    udptest::Drain(otherIo);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(UDPClientTunnelTestAccess::IsRemoteKnown(*m_Client));
  // otherIo is local to this test, so the client with its socket and timers must be gone before it
  // is destroyed. TearDown then finds m_Client empty and skips it.
  m_Client->Stop();
  m_Client.reset();
  other->Stop();
  udptest::Drain(otherIo);
}

// Server

class UDPServerTest : public UDPTunnelTest {
 protected:
  // The tunnel forwards to the port on which m_Service listens, and 5 is the port that peers
  // address. As with the keep-alive, the option is set before Start.
  void StartServer(bool uniqueLocal = true) {
    m_Server = std::make_shared<i2p::client::I2PUDPServerTunnel>("udps", m_Dest, UDP_TUNNEL_LOOPBACK, m_Service.socket.local_endpoint(),
                                                                 5, false);
    m_Server->SetUniqueLocal(uniqueLocal);
    m_Server->Start();
  }
  // The program behind the tunnel. It can use m_Io here because the base class is constructed
  // first.
  Program m_Service{m_Io};
};

TEST_F(UDPServerTest, EachPeerReachesTheServiceFromItsOwnLoopbackAddress) {
  StartServer();
  auto& peer = *m_Remote->GetIdentity();
  UDPServerTunnelTestAccess::Deliver(*m_Server, peer, 100, 5, {'h', 'i'});
  udp::endpoint from;
  EXPECT_EQ(m_Service.Receive(&from), (Bytes{'h', 'i'}));
  const auto& h = peer.GetIdentHash();
  // The address is 127 followed by the first three bytes of the peer's hash: bytes 10, 20, 30
  // would give 127.10.20.30. The service can so tell peers apart by address.
  EXPECT_EQ(from.address().to_string(),
            "127." + std::to_string(h[0]) + "." + std::to_string(h[1]) + "." + std::to_string(h[2]));
  // the service answers the peer's socket, which forwards to the peer's ports
  m_Service.socket.send_to(boost::asio::buffer(Bytes{'o', 'k'}), from);
  auto sent = Sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, h);
  // The ports are those of the delivery turned round: it came from 100 to 5, so the answer leaves
  // from 5 to 100.
  EXPECT_EQ(sent[0].fromPort, 5);
  EXPECT_EQ(sent[0].toPort, 100);
  EXPECT_EQ(sent[0].payload, (Bytes{'o', 'k'}));
}

TEST_F(UDPServerTest, WithoutUniqueLocalThePeersShareTheAddress) {
  StartServer(false);
  UDPServerTunnelTestAccess::Deliver(*m_Server, *m_Remote->GetIdentity(), 100, 5, {'x'});
  udp::endpoint from;
  m_Service.Receive(&from);
  EXPECT_EQ(from.address(), UDP_TUNNEL_LOOPBACK);
}

TEST_F(UDPServerTest, AnotherPeerOnTheSamePortsReplacesTheSession) {
  testutil::LogCapture log;
  StartServer();
  auto other = udptest::MakeDestination(m_Io);
  UDPServerTunnelTestAccess::Deliver(*m_Server, *m_Remote->GetIdentity(), 100, 5, {'1'});
  // Sessions are found by the pair of ports, and the pair 100 and 5 is taken by m_Remote. The
  // other identity displaces that session, so the count stays at 1.
  UDPServerTunnelTestAccess::Deliver(*m_Server, *other->GetIdentity(), 100, 5, {'2'});
  EXPECT_TRUE(log.WaitFor("UDPServer: Session with from 100 and to 5 ports already exists. But from different "
                          "address. Removed"));
  EXPECT_EQ(m_Server->GetNumSessions(), 1u);
  // on other ports both live
  UDPServerTunnelTestAccess::Deliver(*m_Server, *m_Remote->GetIdentity(), 101, 5, {'3'});
  // m_Remote is back on from port 101, a new pair, so the other peer's session on 100 is left
  // alone and the count is 2.
  EXPECT_EQ(m_Server->GetNumSessions(), 2u);
  other->Stop();
}

TEST_F(UDPServerTest, APeerIsKnownByTheFirstEightBytesOfItsHash) {
  auto peer = m_Remote->GetIdentHash();
  auto session = std::make_shared<i2p::client::UDPSession>(udp::endpoint(UDP_TUNNEL_LOOPBACK, 0), m_Dest, peer, 5, 100);
  auto same = peer, other = peer;
  // Byte 31 lies outside the compared part, so the hash still matches; byte 7 is the last one
  // inside it, so a single changed bit there makes another peer.
  same[31] ^= 1;
  other[7] ^= 1;
  EXPECT_TRUE(session->IsPeer(same));
  EXPECT_FALSE(session->IsPeer(other));
}

TEST_F(UDPServerTest, ARawDatagramReachesThePeersSessionOverItsRatchetSession) {
  StartServer();
  // A datagram with an identity must come first, as it creates the session and its socket; a raw
  // one can only join a session that exists.
  UDPServerTunnelTestAccess::Deliver(*m_Server, *m_Remote->GetIdentity(), 100, 5, {'1'});
  udp::endpoint peerSocket;
  ASSERT_EQ(m_Service.Receive(&peerSocket), Bytes{'1'});
  m_Endpoint->GetSession(m_Remote->GetIdentHash())->SetRemoteLeaseSet(LeaseSetOf(*m_Remote));
  auto other = udptest::MakeDestination(m_Io);
  auto fromRemote = RatchetSession(*m_Remote), fromOther = RatchetSession(*other);
  // The refused datagrams again go first, so that reading 'r' next proves they were dropped.
  RawDatagram(100, 5, 'o', fromOther.get());
  RawDatagram(100, 5, 'n', nullptr);
  RawDatagram(100, 5, 'r', fromRemote.get());
  udp::endpoint from;
  EXPECT_EQ(m_Service.Receive(&from), Bytes{'r'});
  // The same source endpoint means that the raw datagram used the existing session's socket and
  // opened no new one.
  EXPECT_EQ(from, peerSocket);
  other->Stop();
}

TEST_F(UDPServerTest, ARawDatagramBeforeAnySessionIsDropped) {
  StartServer();
  // There is no sender identity to build a session from, so the datagram cannot start one.
  UDPServerTunnelTestAccess::DeliverRaw(*m_Server, 100, 5, {'r'});
  EXPECT_EQ(m_Server->GetNumSessions(), 0u);
  // Nothing should arrive, so this line takes the full 2 s of the receive deadline.
  EXPECT_TRUE(m_Service.Receive().empty());
}

TEST_F(UDPServerTest, SessionsIdleFor120SecondsExpire) {
  // Stopped before the delivery, so the session's last use falls on a known moment and the limit
  // can be tested to the millisecond.
  udptest::StoppedClock clock;
  StartServer();
  UDPServerTunnelTestAccess::Deliver(*m_Server, *m_Remote->GetIdentity(), 100, 5, {'x'});
  clock.Advance(119999);
  m_Server->ExpireStale(120000);
  EXPECT_EQ(m_Server->GetNumSessions(), 1u);
  // The limit is inclusive: at 119,999 ms of idle time the session stays, at 120,000 ms it goes.
  clock.Advance(1);
  m_Server->ExpireStale(120000);
  EXPECT_EQ(m_Server->GetNumSessions(), 0u);
}

}  // namespace
