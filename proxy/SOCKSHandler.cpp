/*
 * Serves one SOCKS client from its first byte until its connection is handed on or ended. Bytes
 * read by AsyncSockRead go through HandleData to the parser; once that is READY, ServeRequest
 * chooses a resolve answer, the upstream proxy, a stream or a UDP tunnel. Replies queue in Send,
 * and the completion given with each decides what follows: more reading, the hand-over or
 * Terminate. Close resets m_Sock, so steps that complete later test it before they answer. Whoever
 * first gets past Kill must release or hand on what the handler holds.
 */
#include "proxy/SOCKSHandler.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/Log.h"
#include "client/I2PTunnelConnection.h"
#include "client/UDPTunnel.h"
#include "destination/Destination.h"
#include "destination/Stream.h"
#include "proxy/SOCKS.h"

namespace i2p {
namespace proxy {

namespace {

std::string Dotted(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." + std::to_string((ip >> 8) & 0xff) +
         "." + std::to_string(ip & 0xff);
}

}  // namespace

// The server must not be null, since the resolver is built on its service. m_Server is weak, so
// later steps ask GetServer again and may find the server gone.
SOCKSHandler::SOCKSHandler(std::shared_ptr<SOCKSServer> server, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                           const std::string& upstreamAddress, uint16_t upstreamPort, bool useUpstream)
    : I2PServiceHandler(server),
      m_Server(server),
      m_UpstreamResolver(server->GetService()),
      m_Sock(std::move(socket)),
      m_UpstreamProxyAddress(upstreamAddress),
      m_UpstreamProxyPort(upstreamPort),
      m_UseUpstreamProxy(useUpstream) {}

// A handler dropped without its end (its service went first) still closes
// what it holds; the server's tables went with the server.
SOCKSHandler::~SOCKSHandler() {
  // Kill answers true when the handler had already ended. Terminate cannot stand in here: it calls
  // shared_from_this, which throws once the last owner has let go.
  if (!Kill()) Close();
}

std::shared_ptr<SOCKSServer> SOCKSHandler::GetServer() const { return m_Server.lock(); }

// Each pointer is reset once closed, so a second call finds nothing to do. Errors go into ec and
// are dropped: the destructor also comes through here, where an exception would end the process.
void SOCKSHandler::Close() {
  boost::system::error_code ec;
  if (m_Sock) {
    LogPrint(eLogDebug, "SOCKS: Closing socket");
    m_Sock->close(ec);
    m_Sock.reset();
  }
  if (m_UpstreamSock) {
    LogPrint(eLogDebug, "SOCKS: Closing upstream socket");
    m_UpstreamSock->close(ec);
    m_UpstreamSock.reset();
  }
  if (m_UpstreamLocalSock) {
    LogPrint(eLogDebug, "SOCKS: Closing upstream local socket");
    m_UpstreamLocalSock->close(ec);
    m_UpstreamLocalSock.reset();
  }
  m_UpstreamResolver.cancel();
  if (m_Stream) {
    LogPrint(eLogDebug, "SOCKS: Closing stream");
    m_Stream->AsyncClose();
    m_Stream.reset();
  }
  if (m_UDPTunnel) {
    m_UDPTunnel->Stop();
    m_UDPTunnel.reset();
  }
}

// Several callbacks may report the same end; the first gets past Kill and the others return at
// once.
void SOCKSHandler::Terminate() {
  if (Kill()) return;
  Close();
  // The port goes back after Close has stopped the tunnel that used it. Port 0 means none was
  // taken.
  if (m_UDPEndpoint.port()) {
    if (auto server = GetServer()) server->ReleaseLocalUDPPort(m_UDPEndpoint.port());
    m_UDPEndpoint = {};
  }
  Done(shared_from_this());
}

void SOCKSHandler::AsyncSockRead() {
  LogPrint(eLogDebug, "SOCKS: Async sock read");
  if (!m_Sock) {
    LogPrint(eLogError, "SOCKS: No socket for read");
    return;
  }
  // The captured self keeps the handler, and m_Buffer with it, alive until the read completes.
  m_Sock->async_read_some(boost::asio::buffer(m_Buffer),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t len) {
                            self->HandleSockRecv(ec, len);
                          });
}

void SOCKSHandler::HandleSockRecv(const boost::system::error_code& ecode, std::size_t len) {
  LogPrint(eLogDebug, "SOCKS: Received ", len, " bytes");
  // An aborted read is the usual result of closing the socket, so it is not logged. Terminate then
  // does nothing if the handler has already ended.
  if (ecode) {
    if (ecode != boost::asio::error::operation_aborted)
      LogPrint(eLogWarning, "SOCKS: Recv got error: ", ecode.message());
    Terminate();
    return;
  }
  // After false no new read starts: either the handler has ended or a last reply is on its way,
  // whose completion ends it.
  if (!HandleData(m_Buffer.data(), len)) return;
  if (m_Parser.GetState() == READY)
    ServeRequest();
  else
    AsyncSockRead();
}

// One read may hold several steps of the negotiation, so the loop feeds the rest after each
// answer. With 05 01 00 05 01 00 and more in one read, the first Feed takes three bytes and asks
// for the method reply; the second starts at the next 05.
bool SOCKSHandler::HandleData(const uint8_t* data, std::size_t len) {
  std::size_t at = 0;
  while (at < len) {
    auto ev = m_Parser.Feed(data + at, len - at);
    at += ev.consumed;
    if (!ev.message.empty()) LogPrint(ev.level, ev.message);
    switch (ev.kind) {
      case SOCKSEvent::eNeedMore:
        return true;
      case SOCKSEvent::eChooseAuth:
        if (!Socks5ChooseAuth(ev.method)) return false;
        break;
      case SOCKSEvent::eUserPasswdDone:
        Socks5UserPasswdResponse();
        break;
      case SOCKSEvent::eComplete:
        // This points into m_Buffer, so no read may start before SentSocksDone has passed the
        // bytes on. A CONNECT keeps to that, as reading stops at READY.
        m_RemainingData = data + at;
        m_RemainingDataLen = len - at;
        return ValidateRequest();
      case SOCKSEvent::eFailed:
        SocksRequestFailed(ev.code);
        return false;
      case SOCKSEvent::eClose:
        Terminate();
        return false;
    }
  }
  return true;
}

// The replacement must come before the check, which refuses plain IPv4 addresses: a recorded
// address turns into a name here and passes.
bool SOCKSHandler::ValidateRequest() {
  auto& r = m_Parser.Request();
  auto server = GetServer();
  // A client that asked us to RESOLVE may name the answer as an address.
  if (server && r.addressType == ADDR_IPV4 && (r.address.ip & ~SOCKS_FAKE_ADDRESS_MASK) == SOCKS_FAKE_ADDRESS_NET &&
      server->HasResolvedAddresses()) {
    auto name = server->GetResolvedAddress(r.address.ip);
    if (!name.empty()) {
      LogPrint(eLogInfo, "SOCKS: Replaced ", Dotted(r.address.ip), " to ", name);
      r.addressType = ADDR_DNS;
      r.address.dns.SetString(name);
    }
  }
  auto ev = ValidateSOCKSRequest(r);
  if (ev.kind == SOCKSEvent::eComplete) return true;
  LogPrint(ev.level, ev.message);
  SocksRequestFailed(ev.code);
  return false;
}

void SOCKSHandler::ServeRequest() {
  auto server = GetServer();
  if (!server) {
    Terminate();
    return;
  }
  auto& r = m_Parser.Request();
  // Only a CONNECT carries data past its request.
  if (m_RemainingDataLen && r.command != CMD_CONNECT) {
    LogPrint(eLogError, "SOCKS: Parse state?? ", int(READY));
    Terminate();
    return;
  }
  // ValidateRequest has let only host names through, so the dns field is the one in use.
  std::string name = r.address.dns.GetString();
  uint32_t fake = 0;
  if (server->HasResolvedAddresses() && name.compare(0, 4, "255.") == 0 && ParseDottedIPv4(name, fake)) {
    auto recorded = server->GetResolvedAddress(fake);
    if (!recorded.empty()) {
      LogPrint(eLogInfo, "SOCKS: Replaced ", name, " to ", recorded);
      name = recorded;
      // Written back because later steps, such as SendResolved, read the name from the request.
      r.address.dns.SetString(name);
    }
  }
  if (r.command == CMD_RESOLVE) {
    LogPrint(eLogInfo, "SOCKS: Resolve ", name);
    boost::asio::post(server->GetService(), [self = shared_from_this()] { self->SendResolved(); });
    return;
  }
  LogPrint(eLogInfo, "SOCKS: Requested ", name, ":", r.port);
  // Names outside the overlay can only go through the upstream proxy; without one the client gets
  // code 8, which a version 4 reply turns into 91.
  if (!IsOverlayName(name)) {
    if (m_UseUpstreamProxy)
      ForwardSOCKS();
    else
      SocksRequestFailed(SOCKS5_ADDR_UNSUP);
    return;
  }
  if (r.command == CMD_CONNECT) {
    server->UpdateLastActivityTime();
    // the completion may come before CreateStream returns
    server->CreateStream(
        [self = shared_from_this()](std::shared_ptr<i2p::stream::Stream> stream) {
          self->HandleStreamRequestComplete(std::move(stream));
        },
        name, r.port);
  } else {
    StartUDPAssociation(name);
  }
}

// The local port is bound before the client is told about it: a port that
// cannot be had is a failure, not a success the client cannot use.
void SOCKSHandler::StartUDPAssociation(const std::string& name) {
  // ServeRequest holds the server during this call, so GetServer cannot give null here.
  LogPrint(eLogInfo, "SOCKS: New UDP associate connection");
  auto server = GetServer();
  // Kept in the member even if a later step fails: the failure reply ends in Terminate, which
  // gives the port back.
  m_UDPEndpoint = server->GetNextLocalUDPEndpoint();
  if (!m_UDPEndpoint.port()) {
    LogPrint(eLogError, "SOCKS: No local UDP port left for ", name);
    SocksRequestFailed(SOCKS5_GEN_FAIL);
    return;
  }
  auto tunnel = std::make_shared<i2p::client::I2PUDPClientTunnel>("", name, m_UDPEndpoint, server->GetLocalDestination(),
                                                                  m_Parser.Request().port, false,
                                                                  i2p::datagram::eDatagramV3);
  tunnel->SetNameResolver(server->GetSources().names);
  try {
    tunnel->Start();
  } catch (std::exception& e) {
    LogPrint(eLogError, "SOCKS: Cannot open UDP port ", m_UDPEndpoint, ": ", e.what());
    tunnel->Stop();
    SocksRequestFailed(SOCKS5_GEN_FAIL);
    return;
  }
  // Set only once Start has succeeded; SocksRequestSuccess and SentSocksDone take a non-null
  // tunnel to mean a running one.
  m_UDPTunnel = std::move(tunnel);
  boost::asio::post(server->GetService(), [self = shared_from_this()] { self->SocksRequestSuccess(); });
}

void SOCKSHandler::SendResolved() {
  auto server = GetServer();
  // This runs from the service's queue, so the client or the server may have gone since it was
  // posted.
  if (!server || !m_Sock) return;
  auto& r = m_Parser.Request();
  SOCKSAddress address;
  address.ip = server->ResolveAddress(r.address.dns.GetString());
  if (!address.ip) {
    LogPrint(eLogError, "SOCKS: No address left to resolve ", r.address.dns.GetString());
    SocksRequestFailed(SOCKS5_GEN_FAIL);
    return;
  }
  std::array<uint8_t, SOCKS_REPLY_BUFFER_SIZE> reply;
  Send(reply.data(), GenerateSOCKS5Response(reply.data(), SOCKS5_OK, ADDR_IPV4, address, r.port),
       &SOCKSHandler::SentSocksDone);
}

// The parser has already moved on to the state after this answer, so true lets HandleData go on
// without waiting for the write. A refusal stops it, and the completion closes the connection.
bool SOCKSHandler::Socks5ChooseAuth(authMethods method) {
  const uint8_t reply[2] = {5, method};
  if (method == AUTH_UNACCEPTABLE) {
    Send(reply, sizeof(reply), &SOCKSHandler::SentAuthRefusal);
    return false;
  }
  LogPrint(eLogDebug, "SOCKS: v5 choosing authentication method: ", int(method));
  Send(reply, sizeof(reply), &SOCKSHandler::SentSocksResponse);
  return true;
}

void SOCKSHandler::Socks5UserPasswdResponse() {
  LogPrint(eLogDebug, "SOCKS: v5 user/password response");
  const uint8_t reply[2] = {1, 0};  // any user and password will do
  Send(reply, sizeof(reply), &SOCKSHandler::SentSocksResponse);
}

// Does not end the handler itself: SentSocksFailed does so once the reply is written, since
// closing now would cut it off.
void SOCKSHandler::SocksRequestFailed(uint8_t code) {
  const auto& r = m_Parser.Request();
  std::array<uint8_t, SOCKS_REPLY_BUFFER_SIZE> reply;
  size_t len;
  if (r.version == 4) {
    LogPrint(eLogWarning, "SOCKS: v4 request failed: ", int(code));
    len = GenerateSOCKS4Response(reply.data(), code, r.socks4Address, r.port);  // below 90: 91
  } else {
    LogPrint(eLogWarning, "SOCKS: v5 request failed: ", int(code));
    len = GenerateSOCKS5Response(reply.data(), code, r.addressType, r.address, r.port);
  }
  Send(reply.data(), len, &SOCKSHandler::SentSocksFailed);
}

void SOCKSHandler::SocksRequestSuccess() {
  if (!m_Sock) return;
  const auto& r = m_Parser.Request();
  SOCKSAddress bound;
  addrTypes type = ADDR_IPV4;
  uint16_t port = 0;
  if (r.version == 5 && r.command == CMD_UDP && m_UDPTunnel) {
    const auto address = m_UDPEndpoint.address();
    if (address.is_v6()) {
      type = ADDR_IPV6;
      bound.ipv6 = address.to_v6().to_bytes();
    } else {
      bound.ip = address.to_v4().to_uint();
    }
    port = m_UDPEndpoint.port();
  }
  SendSuccess(type, bound, port, &SOCKSHandler::SentSocksDone);
}

// Version 4 ignores the address and port given here and repeats those of the request.
void SOCKSHandler::SendSuccess(addrTypes type, const SOCKSAddress& address, uint16_t port, WriteDone done) {
  const auto& r = m_Parser.Request();
  std::array<uint8_t, SOCKS_REPLY_BUFFER_SIZE> reply;
  size_t len;
  if (r.version == 4) {
    LogPrint(eLogInfo, "SOCKS: v4 connection success");
    len = GenerateSOCKS4Response(reply.data(), SOCKS4_OK, r.socks4Address, r.port);
  } else {
    LogPrint(eLogInfo, "SOCKS: v5 connection success");
    len = GenerateSOCKS5Response(reply.data(), SOCKS5_OK, type, address, port);
  }
  Send(reply.data(), len, done);
}

void SOCKSHandler::SentAuthRefusal(const boost::system::error_code&) { Terminate(); }

void SOCKSHandler::SentSocksFailed(const boost::system::error_code& ecode) {
  if (ecode) LogPrint(eLogError, "SOCKS: Closing socket after sending failure because: ", ecode.message());
  Terminate();
}

// Success needs no action: reading goes on independently of these interim replies.
void SOCKSHandler::SentSocksResponse(const boost::system::error_code& ecode) {
  if (!ecode) return;
  LogPrint(eLogError, "SOCKS: Closing socket after sending reply because: ", ecode.message());
  Terminate();
}

void SOCKSHandler::SentSocksDone(const boost::system::error_code& ecode) {
  if (ecode) {
    LogPrint(eLogError, "SOCKS: Closing socket after completion reply because: ", ecode.message());
    Terminate();
    return;
  }
  const auto& r = m_Parser.Request();
  if (r.command == CMD_RESOLVE) {
    // nothing more is said on a RESOLVE connection
    Terminate();
    return;
  }
  // After READY the parser answers further bytes with eClose, so data from the client ends the
  // association just as a closed connection does.
  if (r.command == CMD_UDP && m_UDPTunnel) {
    LogPrint(eLogInfo, "SOCKS: Start UDP tunnel");
    // the association lasts until the client closes or sends anything
    AsyncSockRead();
    return;
  }
  // Marks the handler as ended before its socket is given away. From here Terminate and the
  // destructor do nothing, so this function must itself call Close or hand over, and then Done.
  if (Kill()) return;  // ended meanwhile
  auto self = shared_from_this();
  auto server = GetServer();
  if (m_Sock && m_Sock->is_open() && m_Stream && server) {
    LogPrint(eLogInfo, "SOCKS: New I2PTunnel connection");
    auto connection = std::make_shared<i2p::client::I2PTunnelConnection>(server, m_Sock, m_Stream);
    // Dropped here because the new connection was given both pointers above.
    m_Sock.reset();
    m_Stream.reset();
    server->AddHandler(connection);
    // a non-null pointer even for no bytes: nothing is read from the socket first
    connection->I2PConnect(m_RemainingDataLen ? m_RemainingData : m_Buffer.data(), m_RemainingDataLen);
  } else {
    Close();
  }
  Done(self);
}

// The client may have left while the stream was being made. Without a socket a failure needs no
// answer, and a stream that arrives too late is closed, as no one else would do it.
void SOCKSHandler::HandleStreamRequestComplete(std::shared_ptr<i2p::stream::Stream> stream) {
  if (!stream) {
    LogPrint(eLogError, "SOCKS: Error when creating the stream, check the previous warnings for more info");
    if (m_Sock) SocksRequestFailed(SOCKS5_HOST_UNREACH);
    return;
  }
  if (m_Sock && m_Sock->is_open()) {
    // Stored before the reply is queued, because SentSocksDone looks for it to make the
    // connection.
    m_Stream = std::move(stream);
    SocksRequestSuccess();
  } else {
    stream->AsyncClose();
  }
}

// Copies the bytes, so callers may pass arrays on their stack. Only the first entry of an idle
// queue starts a write; the others wait for WriteNext, which keeps replies from mixing on the
// socket.
void SOCKSHandler::Send(const uint8_t* data, std::size_t len, WriteDone done) {
  if (!m_Sock) return;
  m_Writes.push_back({std::vector<uint8_t>(data, data + len), done});
  if (m_Writes.size() == 1) WriteNext();
}

void SOCKSHandler::WriteNext() {
  if (!m_Sock || m_Writes.empty()) return;
  // The buffer refers to the front entry, which stays in the queue until the write completes.
  // Adding to the back of a deque leaves references to its elements valid.
  boost::asio::async_write(*m_Sock, boost::asio::buffer(m_Writes.front().bytes),
                           [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                             if (!self->m_Sock || self->m_Writes.empty()) return;  // ended meanwhile
                             // Copied out first, as pop_front destroys the entry. The completion
                             // may end the handler or give the socket away, and WriteNext then
                             // finds no socket and returns.
                             auto done = self->m_Writes.front().done;
                             self->m_Writes.pop_front();
                             (self.get()->*done)(ec);
                             if (!ec) self->WriteNext();
                           });
}

}  // namespace proxy
}  // namespace i2p
