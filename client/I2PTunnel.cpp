/*
 * Joins local TCP sockets to overlay streams in both directions. On the client side an accepted
 * socket gets a handler, which asks the service for a stream, passes both to a connection object
 * and then ends. On the server side an acceptor on the destination receives streams, checks them
 * against an optional access list and connects them to one local endpoint, whose host name may
 * need a lookup first. The server's endpoint and resolver belong to the destination's thread, so
 * Start and Stop post that work there; the client's cached address is also reached from Start and
 * Stop directly and has a mutex.
 */
#include "client/I2PTunnel.h"

#include <boost/asio/ssl/context.hpp>

#include "base/Log.h"
#include "base/NetUtil.h"
#include "client/AddressBook.h"
#include "client/I2PTunnelConnection.h"
#include "client/I2PTunnelConnectionHTTP.h"
#include "data/Identity.h"
#include "destination/Destination.h"
#include "destination/Stream.h"
#include "destination/StreamingDestination.h"

namespace i2p {
namespace client {

using boost::asio::ip::tcp;

// The first three hash bytes follow 127, so a hash starting 0a 14 1e gives 127.10.20.30. The same
// hash gives the same address each time, but hashes that agree in those three bytes share one.
boost::asio::ip::address_v4 GetLoopbackAddressFor(const data::IdentHash& addr) {
  boost::asio::ip::address_v4::bytes_type bytes;
  const uint8_t* ident = addr;
  bytes[0] = 127;
  std::copy(ident, ident + 3, bytes.begin() + 1);
  return boost::asio::ip::address_v4(bytes);
}

// Keeps 15 hash bytes after 0xfd, which puts the result in the unique local range fd00::/8: a hash
// starting 01 02 03 gives an address starting fd01:0203.
boost::asio::ip::address_v6 GetLoopbackAddress6For(const data::IdentHash& addr) {
  boost::asio::ip::address_v6::bytes_type bytes;
  const uint8_t* ident = addr;
  bytes[0] = 0xfd;
  std::copy(ident, ident + 15, bytes.begin() + 1);
  return boost::asio::ip::address_v6(bytes);
}

// Nothing is trimmed, so an entry with a space beside it has the wrong length and is skipped. An
// empty list or a trailing comma yields an empty piece, skipped the same way; duplicates fold
// together in the set.
std::set<data::IdentHash> ParseAccessList(const std::string& list) {
  std::set<data::IdentHash> idents;
  size_t pos = 0;
  for (;;) {
    size_t comma = list.find(',', pos);
    // A view into the list, not a copy. For "ab,cd" the first comma is at 2, so the length is 2 -
    // 0 = 2 and pos becomes 3; the next search finds none, the length is 5 - 3 = 2 and the loop
    // ends.
    std::string_view piece(list.data() + pos, (comma == std::string::npos ? list.size() : comma) - pos);
    data::IdentHash ident;
    if (piece.size() == B32_ADDRESS_LENGTH && ident.FromBase32(piece) == ident.size())
      idents.insert(ident);
    else
      LogPrint(eLogWarning, "I2PTunnel: Access list entry \"", piece, "\" is not a base32 identity hash, skipped");
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return idents;
}

// Client tunnel handler.

I2PClientTunnelHandler::I2PClientTunnelHandler(std::shared_ptr<I2PService> parent,
                                               std::shared_ptr<const Address> address, uint16_t destinationPort,
                                               std::shared_ptr<tcp::socket> socket)
    : I2PServiceHandler(std::move(parent)),
      m_Address(std::move(address)),
      m_DestinationPort(destinationPort),
      m_Socket(std::move(socket)) {}

void I2PClientTunnelHandler::Handle() {
  auto owner = GetOwner();
  if (!owner) {
    Terminate();
    return;
  }
  owner->UpdateLastActivityTime();
  // The callback owns a reference to the handler, which therefore lives until the request is
  // answered, even when it is terminated in between.
  owner->CreateStream(
      [self = shared_from_this()](std::shared_ptr<stream::Stream> stream) {
        self->HandleStreamRequestComplete(std::move(stream));
      },
      m_Address, m_DestinationPort);
}

// The order of the checks matters. A failed request goes through Terminate, which closes the
// socket only if Kill has not run yet. On success Kill comes before the hand-over, so a later
// Terminate returns at once and cannot close the socket the connection now uses.
void I2PClientTunnelHandler::HandleStreamRequestComplete(std::shared_ptr<stream::Stream> stream) {
  if (!stream) {
    LogPrint(eLogError,
             "I2PTunnel: Client Tunnel Issue when creating the stream, check the previous warnings for more info.");
    Terminate();
    return;
  }
  // Ended meanwhile: the stream nobody will use is closed, not left open.
  if (Kill()) {
    stream->AsyncClose();
    return;
  }
  auto owner = GetOwner();
  if (owner && m_Socket && m_Socket->is_open()) {
    LogPrint(eLogDebug, "I2PTunnel: New connection");
    auto connection = std::make_shared<I2PTunnelConnection>(owner, m_Socket, stream);
    // Registered before it starts, so that a ClearHandlers from here on finds it.
    owner->AddHandler(connection);
    connection->I2PConnect();
  } else {
    // The service has gone or the socket was closed during the wait, so the stream has no partner
    // and both ends are closed.
    stream->AsyncClose();
    boost::system::error_code ec;
    if (m_Socket) m_Socket->close(ec);
  }
  // Gives up only this handler's reference; a connection made above holds its own.
  m_Socket = nullptr;
  Done(shared_from_this());
}

void I2PClientTunnelHandler::Terminate() {
  if (Kill()) return;
  if (m_Socket) {
    boost::system::error_code ec;
    m_Socket->close(ec);
    m_Socket = nullptr;
  }
  Done(shared_from_this());
}

// Client tunnel.

I2PClientTunnel::I2PClientTunnel(const std::string& name, const std::string& destination,
                                 const std::string& address, uint16_t port,
                                 std::shared_ptr<ClientDestination> localDestination, uint16_t destinationPort)
    : TCPIPAcceptor(address, port, std::move(localDestination)),
      m_Name(name),
      m_Destination(destination),
      m_DestinationPort(destinationPort) {}

I2PClientTunnel::~I2PClientTunnel() = default;

// The listener comes first: when the endpoint cannot be bound this throws before a ping is
// scheduled. GetAddress only fills the cache early, and a failure there is not fatal because
// CreateHandler tries again.
void I2PClientTunnel::Start() {
  TCPIPAcceptor::Start();
  GetAddress();
  if (m_KeepAliveTimer) {
    auto self = std::static_pointer_cast<I2PClientTunnel>(shared_from_this());
    GetLocalDestination()->Post([self] { self->ScheduleKeepAliveTimer(); });
  }
}

// Dropping the cached address makes the next Start resolve the name afresh; handlers already made
// keep their own reference. The cancel runs on the destination's thread, where the timer is used.
void I2PClientTunnel::Stop() {
  TCPIPAcceptor::Stop();
  {
    std::lock_guard<std::mutex> l(m_AddressMutex);
    m_Address = nullptr;
  }
  if (auto timer = m_KeepAliveTimer) GetLocalDestination()->Post([timer] { timer->cancel(); });
}

// Start posts the first wait only if the timer exists, so a non-zero interval has to be set before
// Start for pings to begin. A later value counts from the next arming, and 0 ends the cycle there.
void I2PClientTunnel::SetKeepAliveInterval(uint32_t keepAliveInterval) {
  m_KeepAliveInterval = keepAliveInterval;
  if (keepAliveInterval && !m_KeepAliveTimer)
    m_KeepAliveTimer = std::make_shared<boost::asio::steady_timer>(GetService());
}

// Only a valid address is cached, so a failed lookup is repeated at the next call. The lock is
// held during the lookup, and a second caller waits for its result instead of starting another.
std::shared_ptr<const Address> I2PClientTunnel::GetAddress() {
  std::lock_guard<std::mutex> l(m_AddressMutex);
  if (!m_Address) {
    auto address = ResolveName(m_Destination);
    if (address && address->IsValid())
      m_Address = address;
    else
      LogPrint(eLogWarning, "I2PTunnel: Remote destination ", m_Destination, " not found");
  }
  return m_Address;
}

// An unresolved destination refuses this socket only; the listener stays up and the next socket
// causes a new lookup.
std::shared_ptr<I2PServiceHandler> I2PClientTunnel::CreateHandler(std::shared_ptr<tcp::socket> socket) {
  auto address = GetAddress();
  if (!address) return nullptr;
  return std::make_shared<I2PClientTunnelHandler>(shared_from_this(), address, m_DestinationPort, std::move(socket));
}

void I2PClientTunnel::ScheduleKeepAliveTimer() {
  if (!m_KeepAliveTimer || !m_KeepAliveInterval) return;
  m_KeepAliveTimer->expires_after(std::chrono::seconds(m_KeepAliveInterval));
  // A weak reference, so a pending wait does not keep the tunnel alive. The timer itself is held
  // by the callback.
  std::weak_ptr<I2PService> weak = shared_from_this();
  m_KeepAliveTimer->async_wait([weak, timer = m_KeepAliveTimer](const boost::system::error_code& ecode) {
    if (auto self = weak.lock()) std::static_pointer_cast<I2PClientTunnel>(self)->HandleKeepAliveTimer(ecode);
  });
}

// An aborted wait returns before rearming, which is how the cancel in Stop ends the cycle. Without
// a cached address the round sends no ping but still rearms, so pings begin once some socket has
// got the name resolved.
void I2PClientTunnel::HandleKeepAliveTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  std::shared_ptr<const Address> address;
  {
    std::lock_guard<std::mutex> l(m_AddressMutex);
    // Copied under the lock so that the ping is sent without holding it, and a Stop meanwhile
    // cannot free the address.
    address = m_Address;
  }
  if (address && address->IsValid()) {
    if (address->IsIdentHash())
      GetLocalDestination()->SendPing(address->identHash);
    else
      GetLocalDestination()->SendPing(address->blindedPublicKey);
  }
  ScheduleKeepAliveTimer();
}

// Server tunnel.

I2PServerTunnel::I2PServerTunnel(const std::string& name, const std::string& address, uint16_t port,
                                 std::shared_ptr<ClientDestination> localDestination, uint16_t inport, bool gzip)
    : I2PService(std::move(localDestination)), m_Name(name), m_Address(address), m_Port(port), m_InPort(inport) {
  // Port 0 is the destination's default endpoint, made when it starts.
  m_PortDestination = GetLocalDestination()->GetStreamingDestination(inport);
  // An endpoint that already exists for this port is reused as it is, so gzip counts only when a
  // new one is made here.
  if (!m_PortDestination && inport) m_PortDestination = GetLocalDestination()->CreateStreamingDestination(inport, gzip);
}

I2PServerTunnel::~I2PServerTunnel() = default;

// Calling this turns the filter on even with an empty set, and then HandleAccept refuses every
// stream.
void I2PServerTunnel::SetAccessList(const std::set<data::IdentHash>& accessList) {
  m_AccessList = accessList;
  m_IsAccessList = true;
}

void I2PServerTunnel::SetLocalAddress(const std::string& localAddress) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(localAddress, ec);
  if (ec) {
    LogPrint(eLogError, "I2PTunnel: Can't set local address ", localAddress);
    // A bad address also clears the earlier one, so Connect falls back to the choice made by
    // m_IsUniqueLocal.
    m_LocalAddress.reset();
    return;
  }
  m_LocalAddress = address;
}

void I2PServerTunnel::SetSSL(bool ssl) {
  if (!ssl) {
    m_SSLCtx = nullptr;
    return;
  }
  // The local service is ours: its certificate is not checked.
  m_SSLCtx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls);
  m_SSLCtx->set_verify_mode(boost::asio::ssl::verify_none);
}

uint16_t I2PServerTunnel::GetLocalPort() const {
  return m_PortDestination ? m_PortDestination->GetLocalPort() : m_InPort;
}

// The endpoint is set on the destination's thread, whose connections read
// it: a start again (a reload) would otherwise write it under their feet.
void I2PServerTunnel::Start() {
  auto self = std::static_pointer_cast<I2PServerTunnel>(shared_from_this());
  GetLocalDestination()->Post([self] {
    self->m_Endpoint.port(self->m_Port);
    boost::system::error_code ec;
    // A literal IP address is used directly; a host name fails to parse and goes to the resolver,
    // with no stream waiting on it. Accepting starts without waiting for the answer.
    auto address = boost::asio::ip::make_address(self->m_Address, ec);
    if (ec)
      self->Resolve(nullptr);
    else
      self->m_Endpoint.address(address);
    self->Accept();
  });
}

void I2PServerTunnel::Stop() {
  auto self = std::static_pointer_cast<I2PServerTunnel>(shared_from_this());
  GetLocalDestination()->Post([self] {
    self->ResetAcceptors();
    // The cancelled lookup completes with an error, and HandleResolve then closes the stream that
    // was waiting for it.
    if (self->m_Resolver) self->m_Resolver->cancel();
  });
  ClearHandlers();
}

void I2PServerTunnel::ResetAcceptors() {
  if (m_PortDestination) m_PortDestination->ResetAcceptor();
  GetLocalDestination()->StopAcceptingStreams();
}

void I2PServerTunnel::Accept() {
  auto localDestination = GetLocalDestination();
  if (!localDestination) {
    LogPrint(eLogError, "I2PTunnel: Local destination not set for server tunnel");
    return;
  }
  if (!m_PortDestination && !m_InPort) m_PortDestination = localDestination->GetStreamingDestination();
  // The destination stores the acceptor and the tunnel holds the destination, so a strong
  // reference here would make a cycle. Once the tunnel is gone, arriving streams are closed.
  std::weak_ptr<I2PService> weak = shared_from_this();
  auto acceptor = [weak](std::shared_ptr<stream::Stream> stream) {
    if (auto self = weak.lock())
      std::static_pointer_cast<I2PServerTunnel>(self)->HandleAccept(std::move(stream));
    else if (stream)
      stream->Close();
  };
  if (m_PortDestination) m_PortDestination->SetAcceptor(acceptor);
  // The destination's own acceptor is set only when it has none, so a tunnel started earlier on
  // the same destination keeps its place.
  if (!localDestination->IsAcceptingStreams()) localDestination->AcceptStreams(acceptor);
}

void I2PServerTunnel::HandleAccept(std::shared_ptr<stream::Stream> stream) {
  if (!stream) return;
  if (m_IsAccessList) {
    auto identity = stream->GetRemoteIdentity();
    // A stream whose remote identity is unknown is refused as well, since it cannot be matched.
    if (!identity || !m_AccessList.count(identity->GetIdentHash())) {
      LogPrint(eLogWarning, "I2PTunnel: Address ", identity ? identity->GetIdentHash().ToBase32() : std::string(),
               " is not in white list. Incoming connection dropped");
      stream->Close();
      return;
    }
  }
  // An unspecified address means that no lookup has succeeded yet. This stream then starts one and
  // waits for it; if one is already running, Resolve returns false and the stream is closed.
  if (m_Endpoint.address().is_unspecified()) {
    if (!Resolve(stream)) {
      LogPrint(eLogWarning, "I2PTunnel: Address ", m_Address, " can't be resolved. Incoming connection dropped");
      stream->Close();
    }
    return;
  }
  Connect(std::move(stream));
}

// m_Resolver doubles as the busy flag: one lookup runs at a time, and HandleResolve clears it. On
// true the callback has taken over the stream; on false it is still the caller's to close.
bool I2PServerTunnel::Resolve(std::shared_ptr<stream::Stream> stream) {
  if (m_Resolver) return false;
  m_Resolver = std::make_shared<Resolver>(GetService());
  auto self = std::static_pointer_cast<I2PServerTunnel>(shared_from_this());
  m_Resolver->async_resolve(m_Address, "",
                            [self, stream, resolver = m_Resolver](const boost::system::error_code& ecode,
                                                                  Resolver::results_type endpoints) {
                              self->HandleResolve(ecode, std::move(endpoints), stream);
                            });
  return true;
}

namespace {

// A result the local bind address can connect to.
bool MatchesLocalAddress(const boost::asio::ip::address& result, const boost::asio::ip::address& local) {
  if (result.is_unspecified()) return false;
  if (result.is_v4()) return local.is_v4();
  if (!local.is_v6()) return false;
  // A Yggdrasil result needs a Yggdrasil local address, while other IPv6 results accept any IPv6
  // one.
  return !i2p::util::net::IsYggdrasilAddress(result) || i2p::util::net::IsYggdrasilAddress(local);
}

}  // namespace

void I2PServerTunnel::HandleResolve(const boost::system::error_code& ecode, Resolver::results_type endpoints,
                                    std::shared_ptr<stream::Stream> stream) {
  // Cleared before the error check, so that a later stream can start a new lookup after a failure
  // too.
  m_Resolver = nullptr;
  if (ecode) {
    LogPrint(eLogError, "I2PTunnel: Unable to resolve server tunnel address ", m_Address, ": ", ecode.message());
    if (stream) stream->Close();
    return;
  }
  for (const auto& entry : endpoints) {
    auto address = entry.endpoint().address();
    // The first usable result wins. With an IPv4 local address and results of one IPv6 then one
    // IPv4 address, the first is skipped and the second taken; without a local address the first
    // is taken.
    if (m_LocalAddress && !MatchesLocalAddress(address, *m_LocalAddress)) continue;
    LogPrint(eLogInfo, "I2PTunnel: Server tunnel ", endpoints.begin()->host_name(), " has been resolved to ",
             address.to_string());
    // Only the address changes: the lookup named no service, and the port is the one set in Start.
    m_Endpoint.address(address);
    if (stream) Connect(std::move(stream));
    return;
  }
  LogPrint(eLogError, "I2PTunnel: Unable to resolve ", m_Address, " to compatible address");
  if (stream) stream->Close();
}

void I2PServerTunnel::Connect(std::shared_ptr<stream::Stream> stream) {
  auto connection = CreateI2PConnection(std::move(stream));
  // Added before connecting, so that ClearHandlers can end a connection that is still being set
  // up.
  AddHandler(connection);
  if (m_LocalAddress)
    connection->Connect(*m_LocalAddress);
  else
    connection->Connect(m_IsUniqueLocal);
}

std::shared_ptr<I2PTunnelConnection> I2PServerTunnel::CreateI2PConnection(std::shared_ptr<stream::Stream> stream) {
  return std::make_shared<I2PTunnelConnection>(shared_from_this(), std::move(stream), GetEndpoint(), GetSSLCtx());
}

// HTTP and IRC server tunnels.

I2PServerTunnelHTTP::I2PServerTunnelHTTP(const std::string& name, const std::string& address, uint16_t port,
                                         std::shared_ptr<ClientDestination> localDestination,
                                         const std::string& host, uint16_t inport, bool gzip, bool isI2PHeaders)
    : I2PServerTunnel(name, address, port, std::move(localDestination), inport, gzip),
      m_Host(host),
      m_IsI2PHeaders(isI2PHeaders) {}

std::shared_ptr<I2PTunnelConnection> I2PServerTunnelHTTP::CreateI2PConnection(
    std::shared_ptr<stream::Stream> stream) {
  if (m_IsI2PHeaders) {
    auto from = stream->GetRemoteIdentity();
    auto cached = m_From.lock();
    // A cache of one entry: the headers are rebuilt when the identity hash differs from the last
    // one or that identity has been freed. Streams from A, A, B, A build them three times if A's
    // identity stays alive.
    if (from && (m_XI2P.empty() || !cached || cached->GetIdentHash() != from->GetIdentHash())) {
      m_XI2P = BuildXI2PHeaders(*from);
      m_From = from;
    }
  }
  return std::make_shared<I2PServerTunnelConnectionHTTP>(shared_from_this(), std::move(stream), GetEndpoint(),
                                                         m_Host, m_XI2P, GetSSLCtx());
}

I2PServerTunnelIRC::I2PServerTunnelIRC(const std::string& name, const std::string& address, uint16_t port,
                                       std::shared_ptr<ClientDestination> localDestination,
                                       const std::string& webircpass, uint16_t inport, bool gzip)
    : I2PServerTunnel(name, address, port, std::move(localDestination), inport, gzip), m_WebircPass(webircpass) {}

// Differs from the plain server tunnel only in the connection type and the password given to it;
// accepting, filtering and resolving are shared.
std::shared_ptr<I2PTunnelConnection> I2PServerTunnelIRC::CreateI2PConnection(std::shared_ptr<stream::Stream> stream) {
  return std::make_shared<I2PTunnelConnectionIRC>(shared_from_this(), std::move(stream), GetEndpoint(), m_WebircPass,
                                                  GetSSLCtx());
}

}  // namespace client
}  // namespace i2p
