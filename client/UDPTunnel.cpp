// The server side of UDP tunnels: the tunnel on one destination port and
// its sessions, one per remote peer and pair of ports.

#include "client/UDPTunnel.h"

#include <cstring>

#include "base/Log.h"
#include "base/Mapping.h"
#include "client/I2PTunnel.h"
#include "data/Identity.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "garlic/GarlicClock.h"

namespace i2p {
namespace client {

namespace {

// Remote port in the high half, local port in the low half: 1 and 2 give 65538. The cast comes
// before the shift because a uint16_t would be promoted to a signed int, which a port of 32768 or
// more would overflow.
uint32_t SessionIndex(uint16_t fromPort, uint16_t toPort) { return (uint32_t(fromPort) << 16) | toPort; }

}  // namespace

// Session

UDPSession::UDPSession(boost::asio::ip::udp::endpoint localEndpoint,
                       const std::shared_ptr<ClientDestination>& localDestination, const data::IdentHash& ident,
                       uint16_t ourPort, uint16_t theirPort)
    : UDPConnection(localDestination->GetService(), localDestination->GetDatagramDestination()),
      m_IPSocket(localDestination->GetService(), localEndpoint),
      m_LastActivity(garlic::GetGarlicMilliseconds()),
      m_LocalPort(ourPort),
      m_RemotePort(theirPort),
      m_Buffer(UDP_RECEIVE_BUFFER_SIZE) {
  // GetDatagramSession returns null until the identity is set, so this has to happen before the
  // first packet is forwarded.
  SetIdentity(ident);
  m_IPSocket.set_option(boost::asio::socket_base::receive_buffer_size(UDP_RECEIVE_BUFFER_SIZE));
  // The drain loop in HandleReceived and the send in SendToService are synchronous calls on the
  // destination's thread; without this they could block it.
  m_IPSocket.non_blocking(true);
}

UDPSession::~UDPSession() {
  // Taking the error code keeps close from throwing out of the destructor. The aborted receive
  // finds its weak pointer expired and touches nothing.
  boost::system::error_code ec;
  m_IPSocket.close(ec);
}

void UDPSession::Receive() {
  LogPrint(eLogDebug, "UDPSession: Receive");
  // Needs a shared owner already in place, so the constructor cannot call this; ObtainUDPSession
  // does it after make_shared. The buffer and sender endpoint are members because they must
  // outlive this call.
  std::weak_ptr<UDPConnection> weak = weak_from_this();
  m_IPSocket.async_receive_from(boost::asio::buffer(m_Buffer), m_SenderEndpoint,
                                [weak](const boost::system::error_code& ecode, std::size_t len) {
                                  if (auto self = weak.lock())
                                    std::static_pointer_cast<UDPSession>(self)->HandleReceived(ecode, len);
                                });
}

void UDPSession::HandleReceived(const boost::system::error_code& ecode, std::size_t len) {
  if (ecode) {
    LogPrint(eLogError, "UDPSession: ", ecode.message());
    return;
  }
  // Held to the end of the function, including the Receive call. That cannot deadlock, because
  // asio does not run the completion handler from inside async_receive_from.
  std::lock_guard<std::mutex> l(m_ConnectionMutex);
  // When too far ahead, the packet just read is dropped, but Receive is still called below so the
  // session keeps listening.
  if (MaySendMore()) {
    LogPrint(eLogDebug, "UDPSession: Forward ", len, "B from ", m_SenderEndpoint);
    auto session = GetDatagramSession();
    // Without a session the version falls back to 1, for which ForwardFirst sends no options and
    // asks for no acknowledgement.
    auto version = session ? session->GetVersion() : datagram::eDatagramV1;
    ForwardFirst(m_Buffer.data(), len, m_LocalPort, m_RemotePort, version, eServerEnd);
    int drained = 0;
    boost::system::error_code ec;
    // The limit keeps a busy service from holding the thread: at most 65 packets leave in one
    // burst, and the rest stay in the socket for the next receive.
    while (drained < UDP_MAX_DRAINED_PACKETS && m_IPSocket.available(ec) > 0 && !ec) {
      size_t moreLen = m_IPSocket.receive_from(boost::asio::buffer(m_Buffer), m_SenderEndpoint, 0, ec);
      if (ec) break;
      ForwardRaw(m_Buffer.data(), moreLen, m_LocalPort, m_RemotePort);
      drained++;
    }
    if (drained) LogPrint(eLogDebug, "UDPSession: Forward more ", drained, "packets B from ", m_SenderEndpoint);
    // Has to follow ForwardFirst even when nothing was drained, since it counts the first packet
    // and flushes the send queue.
    EndBurst(drained);
    m_LastActivity = garlic::GetGarlicMilliseconds();
  }
  Receive();
}

void UDPSession::SendToService(const uint8_t* buf, size_t len, const boost::asio::ip::udp::endpoint& service) {
  boost::system::error_code ec;
  // Sent from the session's own socket, so the service's replies come back to that socket and
  // thereby to the right peer.
  m_IPSocket.send_to(boost::asio::buffer(buf, len), service, 0, ec);
  // A failed send loses the datagram and does not count as activity, so it does not keep the
  // session from expiring.
  if (ec)
    LogPrint(eLogInfo, "UDP Server: Send exception: ", ec.message(), " to ", service);
  else
    m_LastActivity = garlic::GetGarlicMilliseconds();
}

void UDPSession::HandleOptions(const util::Mapping& options) {
  // The base method does not lock, so this wrapper does. The ports are given from this end's view,
  // which makes an acknowledgement travel back to the peer's port.
  std::lock_guard<std::mutex> l(m_ConnectionMutex);
  UDPConnection::HandleOptions(options, eServerEnd, m_LocalPort, m_RemotePort);
}

bool UDPSession::IsRawDatagramFromPeer() {
  std::lock_guard<std::mutex> l(m_ConnectionMutex);
  return IsRawDatagramFromRemote();
}

// With the last activity at 10000 and a limit of 60000, the session is idle from 70000 on. Adding
// instead of subtracting matters when activity is recorded after the caller read the clock: an
// unsigned difference would wrap and look like a huge idle time.
bool UDPSession::IsIdle(uint64_t now, uint64_t idleLimit) const { return now >= m_LastActivity + idleLimit; }

bool UDPSession::IsPeer(const data::IdentHash& ident) const {
  return !std::memcmp(GetRemoteIdentity().data(), ident.data(), 8);
}

boost::asio::ip::udp::endpoint UDPSession::GetLocalEndpoint() const {
  boost::system::error_code ec;
  // On failure this gives a default endpoint instead of throwing, which is enough for the log line
  // that uses it.
  return m_IPSocket.local_endpoint(ec);
}

// Server tunnel

I2PUDPServerTunnel::I2PUDPServerTunnel(const std::string& name, std::shared_ptr<ClientDestination> localDestination,
                                       const boost::asio::ip::address& localAddress,
                                       const boost::asio::ip::udp::endpoint& forwardTo, uint16_t inPort, bool gzip)
    : m_Name(name),
      m_LocalAddress(localAddress),
      m_RemoteEndpoint(forwardTo),
      m_LocalDest(std::move(localDestination)),
      m_InPort(inPort),
      m_Gzip(gzip) {
  // Paired with the Release in the destructor, which comes after Stop because Stop still uses the
  // destination.
  m_LocalDest->Acquire();
}

I2PUDPServerTunnel::~I2PUDPServerTunnel() {
  Stop();
  m_LocalDest->Release();
}

void I2PUDPServerTunnel::Start() {
  m_LocalDest->Start();
  auto dgram = m_LocalDest->CreateDatagramDestination(m_Gzip, datagram::eDatagramV1);
  // The destination keeps these callbacks, so a weak pointer stops them from keeping the tunnel
  // alive. Start therefore needs a tunnel already owned by a shared pointer.
  std::weak_ptr<I2PUDPServerTunnel> weak = weak_from_this();
  dgram->SetReceiver(
      [weak](const data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
             const util::Mapping* options) {
        if (auto self = weak.lock()) self->HandleRecvFromI2P(from, fromPort, toPort, buf, len, options);
      },
      m_InPort);
  dgram->SetRawReceiver(
      [weak](uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len) {
        if (auto self = weak.lock()) self->HandleRecvFromI2PRaw(fromPort, toPort, buf, len);
      },
      m_InPort);
}

void I2PUDPServerTunnel::Stop() {
  // The receivers go first, so that incoming datagrams do not refill the map after it is emptied.
  // Before a Start there may be no datagram destination, hence the check.
  if (auto dgram = m_LocalDest->GetDatagramDestination()) {
    dgram->ResetReceiver(m_InPort);
    dgram->ResetRawReceiver(m_InPort);
  }
  // Declared outside the locked block so that the swapped-out sessions are released after the
  // mutex is.
  std::unordered_map<uint32_t, std::shared_ptr<UDPSession> > sessions;
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    sessions.swap(m_Sessions);
  }
}

void I2PUDPServerTunnel::ExpireStale(uint64_t idleLimit) {
  std::vector<std::shared_ptr<UDPSession> > expired;  // closed outside the lock
  uint64_t now = garlic::GetGarlicMilliseconds();
  // Declared after the vector and so destroyed before it: the mutex is free by the time the
  // expired sessions are released.
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
    if (it->second->IsIdle(now, idleLimit)) {
      expired.push_back(it->second);
      it = m_Sessions.erase(it);
    } else
      ++it;
  }
}

size_t I2PUDPServerTunnel::GetNumSessions() const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return m_Sessions.size();
}

void I2PUDPServerTunnel::HandleRecvFromI2P(const data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                                           const uint8_t* buf, size_t len, const util::Mapping* options) {
  const auto& ident = from.GetIdentHash();
  // Consecutive datagrams of one peer skip the map lookup. A source port of 0, as on the probes
  // from HandleAckTimeout, fits the last session when the peer is the same, so a probe does not
  // lead to a session of its own.
  if (!m_LastSession || !m_LastSession->IsPeer(ident) || (fromPort && fromPort != m_LastSession->GetRemotePort()))
    m_LastSession = ObtainUDPSession(from, toPort, fromPort);
  // Null when no socket could be opened; the datagram is dropped and the next one tries again.
  if (!m_LastSession) return;
  // Acknowledgements and probes carry only options, so nothing is passed to the service for them.
  if (len) m_LastSession->SendToService(buf, len, m_RemoteEndpoint);
  if (options) m_LastSession->HandleOptions(*options);
}

void I2PUDPServerTunnel::HandleRecvFromI2PRaw(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len) {
  // Raw datagrams can only reuse a session, not create one: without a sender's identity there is
  // nothing to build it from. The ports pick the candidate, and the check below decides whether
  // the datagram belongs to its peer.
  if (m_LastSession && (m_LastSession->GetRemotePort() != fromPort || m_LastSession->GetLocalPort() != toPort))
    m_LastSession = FindUDPSession(fromPort, toPort);
  if (!m_LastSession) return;
  if (m_LastSession->IsRawDatagramFromPeer()) m_LastSession->SendToService(buf, len, m_RemoteEndpoint);
}

std::shared_ptr<UDPSession> I2PUDPServerTunnel::FindUDPSession(uint16_t fromPort, uint16_t toPort) {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  // The remote port goes first, as in ObtainUDPSession; swapped arguments would look up a
  // different key.
  auto it = m_Sessions.find(SessionIndex(fromPort, toPort));
  return it != m_Sessions.end() ? it->second : nullptr;
}

std::shared_ptr<UDPSession> I2PUDPServerTunnel::ObtainUDPSession(const data::IdentityEx& from, uint16_t localPort,
                                                                 uint16_t remotePort) {
  const auto& ident = from.GetIdentHash();
  // From the server's side the remote port is the sender's source port, so the key matches the one
  // FindUDPSession builds from an incoming raw datagram.
  uint32_t index = SessionIndex(remotePort, localPort);
  std::shared_ptr<UDPSession> replaced;  // its socket closes outside the lock
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    auto it = m_Sessions.find(index);
    if (it != m_Sessions.end()) {
      if (it->second->IsPeer(ident)) {
        LogPrint(eLogDebug, "UDPServer: Found session ", it->second->GetLocalEndpoint(), " ", ident.ToBase32());
        return it->second;
      }
      LogPrint(eLogWarning, "UDPServer: Session with from ", remotePort, " and to ", localPort,
               " ports already exists. But from different address. Removed");
      replaced = it->second;
      m_Sessions.erase(it);
    }
  }
  boost::asio::ip::address addr = m_LocalAddress;
  // the service tells the peers apart by address
  if (m_IsUniqueLocal && addr.is_loopback()) addr = GetLoopbackAddressFor(ident);
  std::shared_ptr<UDPSession> session;
  // The constructor opens and binds the socket and throws when that fails. Port 0 lets the system
  // choose a free port, so sessions on the same address do not collide.
  try {
    session = std::make_shared<UDPSession>(boost::asio::ip::udp::endpoint(addr, 0), m_LocalDest, ident, localPort,
                                           remotePort);
  } catch (const std::exception& e) {
    LogPrint(eLogError, "UDPServer: Can't open a socket on ", addr, ": ", e.what());
    return nullptr;
  }
  session->Receive();
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  // emplace would leave an existing entry in place, so it relies on the erase above having removed
  // any session of another peer under this key.
  m_Sessions.emplace(index, session);
  return session;
}

std::vector<std::shared_ptr<DatagramSessionInfo> > I2PUDPServerTunnel::GetSessions() {
  std::vector<std::shared_ptr<DatagramSessionInfo> > sessions;
  auto dgram = m_LocalDest->GetDatagramDestination();
  // No datagram destination yet means no sessions to report, so the list is empty rather than an
  // error.
  if (!dgram) return sessions;
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  for (const auto& [index, session] : m_Sessions) {
    auto info = dgram->GetInfoForRemote(session->GetPeer());
    // Sessions the destination has no information on are left out, so the list can be shorter than
    // GetNumSessions says.
    if (!info) continue;
    auto s = std::make_shared<DatagramSessionInfo>();
    s->Name = m_Name;
    // Both identities are copied, so an entry stays valid after its session has expired.
    s->LocalIdent = std::make_shared<data::IdentHash>(m_LocalDest->GetIdentHash());
    s->RemoteIdent = std::make_shared<data::IdentHash>(session->GetPeer());
    s->CurrentIBGW = info->IBGW;
    s->CurrentOBEP = info->OBEP;
    sessions.push_back(s);
  }
  return sessions;
}

}  // namespace client
}  // namespace i2p
