/*
 * Carries SSU2 datagrams through a SOCKS5 relay: the first half keeps the TCP control connection,
 * the second is the server's use of it. ConnectToProxy runs greeting, method choice, associate
 * request and reply as a chain of asynchronous steps, then hands the relay's endpoint to
 * ProxyAssociated, which opens the UDP socket on the receive thread and records the relay back on
 * "SSU2". From then on SendThroughProxy wraps outgoing datagrams and ProcessNextPacketFromProxy
 * unwraps incoming ones. A transport error during connect or exchange leads to a delayed retry, a
 * lost association to an immediate one, and a refusal by the proxy to none.
 */
#include "transport/ssu2/SSU2Proxy.h"

#include <array>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/Log.h"
#include "transport/ssu2/SSU2.h"

namespace i2p {
namespace transport {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
namespace codec = i2p::util;

// The relay's header takes its room from the 1500-byte packet: 10 bytes for IPv4 leave 1490, 22
// for IPv6 leave 1478. For IPv4 an option of 1400 is kept, while 0, a negative value or 1495 gives
// 1490. A positive option has no lower bound here.
int GetSSU2ProxyMTU(int option, bool v4) {
  const int max = static_cast<int>(SSU2_MAX_PACKET_SIZE -
                                   (v4 ? codec::SOCKS5_UDP_HEADER_SIZE_V4 : codec::SOCKS5_UDP_HEADER_SIZE_V6));
  return option <= 0 || option > max ? max : option;
}

// ---------------------------------------------------------------- the control connection

SSU2ProxyClient::SSU2ProxyClient(boost::asio::io_context& service, const tcp::endpoint& proxy, Associated associated,
                                 Lost lost, std::chrono::milliseconds retry)
    : m_Service(service),
      m_ProxyEndpoint(proxy),
      m_Retry(retry),
      m_Associated(std::move(associated)),
      m_Lost(std::move(lost)) {
  std::memset(m_Buffer, 0, sizeof(m_Buffer));
}

SSU2ProxyClient::~SSU2ProxyClient() { Stop(); }

// Does not call m_Lost, so an owner that stops the client has to forget the relay itself, as
// StopProxy does.
void SSU2ProxyClient::Stop() {
  if (m_ReconnectTimer) m_ReconnectTimer->cancel();
  DropControlConnection();
}

// Resetting m_Connection matters as much as closing: handlers still queued hold their own pointer
// to the socket, and IsCurrent then fails for them. The error code overload keeps a failing close
// from throwing.
void SSU2ProxyClient::DropControlConnection() {
  if (!m_Connection) return;
  boost::system::error_code ec;
  m_Connection->close(ec);
  m_Connection.reset();
}

void SSU2ProxyClient::ConnectToProxy() {
  DropControlConnection();
  auto connection = std::make_shared<tcp::socket>(m_Service);
  m_Connection = connection;
  connection->async_connect(m_ProxyEndpoint, [this, connection](const boost::system::error_code& ecode) {
    // Closing ends a pending connect with operation_aborted, but one that had already finished
    // arrives with its own result. IsCurrent filters that out, so a stale handler cannot start an
    // exchange on the newer connection.
    if (ecode == boost::asio::error::operation_aborted || !IsCurrent(connection)) return;
    if (ecode) {
      LogPrint(eLogError, "SSU2: Can't connect to proxy ", m_ProxyEndpoint, " ", ecode.message());
      DropControlConnection();
      ReconnectToProxy();
      return;
    }
    HandshakeWithProxy();
  });
}

void SSU2ProxyClient::WriteFailed(const boost::system::error_code& ecode) {
  LogPrint(eLogError, "SSU2: Proxy write error ", ecode.message());
  DropControlConnection();
  ReconnectToProxy();
}

void SSU2ProxyClient::ReadFailed(const boost::system::error_code& ecode) {
  LogPrint(eLogError, "SSU2: Proxy read error ", ecode.message());
  DropControlConnection();
  ReconnectToProxy();
}

// m_Buffer must stay untouched until the write has ended, so each step starts from the completion
// of the one before. The handler's copy of the connection keeps the socket alive until then.
void SSU2ProxyClient::WriteThen(size_t len, void (SSU2ProxyClient::*next)()) {
  auto connection = m_Connection;
  if (!connection) return;
  boost::asio::async_write(*connection, boost::asio::buffer(m_Buffer, len), boost::asio::transfer_all(),
                           [this, connection, next](const boost::system::error_code& ecode, size_t) {
                             if (ecode == boost::asio::error::operation_aborted || !IsCurrent(connection)) return;
                             if (ecode)
                               WriteFailed(ecode);
                             else
                               (this->*next)();
                           });
}

void SSU2ProxyClient::HandshakeWithProxy() {
  std::memcpy(m_Buffer, codec::SOCKS5_GREETING.data(), codec::SOCKS5_GREETING.size());
  WriteThen(codec::SOCKS5_GREETING.size(), &SSU2ProxyClient::ReadHandshakeWithProxyReply);
}

void SSU2ProxyClient::ReadHandshakeWithProxyReply() {
  auto connection = m_Connection;
  if (!connection) return;
  boost::asio::async_read(*connection, boost::asio::buffer(m_Buffer, codec::SOCKS5_METHOD_CHOICE_SIZE),
                          boost::asio::transfer_all(),
                          [this, connection](const boost::system::error_code& ecode, size_t) {
                            if (ecode == boost::asio::error::operation_aborted || !IsCurrent(connection)) return;
                            if (ecode) {
                              ReadFailed(ecode);
                              return;
                            }
                            if (m_Buffer[0] == codec::SOCKS5_VERSION && m_Buffer[1] == codec::SOCKS5_METHOD_NONE)
                              SendUDPAssociateRequest();
                            else {
                              // a proxy that wants what we cannot give says so again next time
                              LogPrint(eLogError, "SSU2: Invalid proxy reply");
                              DropControlConnection();
                            }
                          });
}

void SSU2ProxyClient::SendUDPAssociateRequest() {
  const auto request = codec::CreateSocks5UDPAssociateRequest();
  std::memcpy(m_Buffer, request.data(), request.size());
  WriteThen(request.size(), &SSU2ProxyClient::ReadUDPAssociateReply);
}

void SSU2ProxyClient::ReadUDPAssociateReply() {
  auto connection = m_Connection;
  if (!connection) return;
  // Ten bytes are an IPv4 reply: version, code, reserved and address type, then 4 bytes of address
  // and 2 of port. A longer reply is read just this far, which is enough to see its address type
  // and refuse it.
  boost::asio::async_read(
      *connection, boost::asio::buffer(m_Buffer, SSU2_PROXY_UDP_ASSOCIATE_REPLY_SIZE), boost::asio::transfer_all(),
      [this, connection](const boost::system::error_code& ecode, size_t) {
        if (ecode == boost::asio::error::operation_aborted || !IsCurrent(connection)) return;
        if (ecode) {
          ReadFailed(ecode);
          return;
        }
        const uint8_t code = m_Buffer[1];
        // A refusal drops the connection without scheduling a reconnect; the next attempt takes
        // another call of ConnectToProxy.
        if (m_Buffer[0] != codec::SOCKS5_VERSION || code) {
          LogPrint(eLogError, "SSU2: Proxy UDP associate error ", static_cast<int>(code));
          DropControlConnection();
          return;
        }
        const uint8_t addressType = m_Buffer[3];
        const auto reply = codec::ParseSocks5Reply(m_Buffer, SSU2_PROXY_UDP_ASSOCIATE_REPLY_SIZE);
        if (addressType != codec::SOCKS5_ATYP_IPV4 || reply.state != codec::Socks5Reply::State::eSucceeded) {
          LogPrint(eLogError, "SSU2: Proxy UDP associate unsupported ATYP ", static_cast<int>(addressType));
          DropControlConnection();
          return;
        }
        // A relay named as 0.0.0.0 listens where the proxy does (RFC 1928).
        const auto address = reply.address.is_unspecified() ? m_ProxyEndpoint.address() : reply.address;
        m_Associated(Endpoint(address, reply.port));
        ReadUDPAssociateSocket();
      });
}

void SSU2ProxyClient::ReadUDPAssociateSocket() {
  auto connection = m_Connection;
  if (!connection) return;
  // The association lasts as long as this connection (RFC 1928), so the read is here to notice its
  // end; bytes that do come are thrown away. They go to m_Discarded because m_Buffer now belongs
  // to the datagram headers.
  connection->async_read_some(boost::asio::buffer(&m_Discarded, 1),
                              [this, connection](const boost::system::error_code& ecode, size_t) {
                                if (ecode == boost::asio::error::operation_aborted || !IsCurrent(connection)) return;
                                if (!ecode) {
                                  ReadUDPAssociateSocket();
                                  return;
                                }
                                LogPrint(eLogWarning, "SSU2: Proxy UDP Associate socket error ", ecode.message());
                                RestartAssociation();
                              });
}

// m_Lost comes before the new exchange: it makes the server forget the relay, so no datagram
// header is written into m_Buffer while the exchange uses it. There is no wait here; if the
// connect fails, ConnectToProxy falls back to the timer.
void SSU2ProxyClient::RestartAssociation() {
  DropControlConnection();
  m_Lost();
  ConnectToProxy();
}

void SSU2ProxyClient::ReconnectToProxy() {
  LogPrint(eLogInfo, "SSU2: Reconnect to proxy after ",
           std::chrono::duration_cast<std::chrono::seconds>(m_Retry).count(), " seconds");
  if (m_ReconnectTimer)
    m_ReconnectTimer->cancel();
  else
    m_ReconnectTimer = std::make_unique<boost::asio::steady_timer>(m_Service);
  m_ReconnectTimer->expires_after(m_Retry);
  m_ReconnectTimer->async_wait([this](const boost::system::error_code& ecode) {
    if (ecode == boost::asio::error::operation_aborted) return;
    DropControlConnection();
    // Called even if no association was reached; ProxyLost copes with that, and also discards the
    // datagrams held so far.
    m_Lost();
    LogPrint(eLogInfo, "SSU2: Reconnecting to proxy");
    ConnectToProxy();
  });
}

// ---------------------------------------------------------------- the server's side

bool SSU2Server::SetProxy(const std::string& address, uint16_t port) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(address, ec);
  if (ec) {
    LogPrint(eLogError, "SSU2: Invalid proxy address ", address, " ", ec.message());
    return false;
  }
  if (addr.is_unspecified() || !port) return false;
  m_UsesProxy = true;
  // the client's handlers may still be queued: it stays, with the new endpoint
  if (m_Proxy)
    m_Proxy->SetProxyEndpoint(tcp::endpoint(addr, port));
  else
    m_Proxy = std::make_unique<SSU2ProxyClient>(
        GetIOService(), tcp::endpoint(addr, port), [this](const Endpoint& relay) { ProxyAssociated(relay); },
        [this] { ProxyLost(); });
  return true;
}

void SSU2Server::ConnectToProxy() {
  if (m_Proxy) m_Proxy->ConnectToProxy();
}

void SSU2Server::StopProxy() {
  if (!m_Proxy) return;
  m_Proxy->Stop();
  ProxyLost();
}

// The socket is opened and closed on "SSU2r", which reads it; "SSU2" sends on
// it only while it knows the relay, which it learns once the socket reads.
void SSU2Server::ProxyAssociated(const Endpoint& relay) {
  // Numbers this association so that the answer from the receive thread can be matched. With 1
  // posted, a loss makes the counter 2 and a new association 3, so the late answer for 1 is
  // ignored.
  const uint64_t association = ++m_ProxyAssociation;
  // Set before the socket exists, so that a loss in between still posts the close, behind the
  // open.
  m_ProxySocketRequested = true;
  boost::asio::post(m_ReceiveService.GetIOService(), [this, relay, association] {
    auto& socket = OpenSocket(Endpoint(boost::asio::ip::address_v4::any(), 0));
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (!socket.is_open() || ec) return;
    Receive(socket);
    boost::asio::post(GetIOService(), [this, relay, association, port = local.port()] {
      if (association != m_ProxyAssociation) return;  // lost meanwhile
      m_ProxyRelay = relay;
      m_ProxyLocalPort = port;
      LogPrint(eLogInfo, "SSU2: Proxy UDP relay at ", relay);
      SendHeldForProxy();
    });
  });
}

void SSU2Server::ProxyLost() {
  ++m_ProxyAssociation;
  m_ProxyRelay.reset();
  m_ProxyLocalPort = 0;
  m_HeldForProxy.clear();
  // A repeated loss, or one before any association, has no socket to close.
  if (!m_ProxySocketRequested) return;
  m_ProxySocketRequested = false;
  boost::asio::post(m_ReceiveService.GetIOService(), [this] {
    boost::system::error_code ec;
    m_SocketV4.close(ec);
  });
}

void SSU2Server::HandleProxyReceiveError() {
  if (m_Proxy) m_Proxy->RestartAssociation();
}

void SSU2Server::SendThroughProxy(const uint8_t* header, size_t headerLen, const uint8_t* headerX,
                                  size_t headerXLen, const uint8_t* payload, size_t payloadLen, const Endpoint& to) {
  if (!m_Proxy) return;
  if (!m_ProxyRelay) {
    // a handshake packet not resent by its session would be lost for good
    if (m_HeldForProxy.size() >= SSU2_PROXY_HELD_DATAGRAMS) return;
    // The three parts belong to the caller, so they are joined into one owned datagram; the
    // relay's header is added when it is finally sent.
    std::vector<uint8_t> copy(header, header + headerLen);
    copy.insert(copy.end(), headerX, headerX + headerXLen);
    copy.insert(copy.end(), payload, payload + payloadLen);
    m_HeldForProxy.emplace_back(std::move(copy), to);
    return;
  }
  uint8_t* buf = m_Proxy->GetBuffer();
  const size_t requestLen = codec::WriteSocks5UDPHeader(buf, SSU2_PROXY_BUFFER_SIZE, to.address(), to.port());
  if (!requestLen) return;
  // Gathers the relay's header and the parts into one datagram without joining them first. The
  // send is synchronous, so the shared buffer is free again on return. The datagram goes to the
  // relay; the peer's endpoint travels in the header.
  std::array<boost::asio::const_buffer, 4> bufs = {
      boost::asio::buffer(buf, requestLen), boost::asio::buffer(header, headerLen),
      boost::asio::buffer(headerX, headerXLen), boost::asio::buffer(payload, payloadLen)};
  boost::system::error_code ec;
  m_SocketV4.send_to(bufs, *m_ProxyRelay, 0, ec);
  if (ec)
    LogPrint(eLogError, "SSU2: Send exception: ", ec.message(), " to ", to);
  else
    UpdateSentBytes(headerLen + headerXLen + payloadLen);  // the relay's header is not ours
}

void SSU2Server::SendHeldForProxy() {
  // Taken out first, since SendThroughProxy may append to m_HeldForProxy and the loop must not run
  // over a vector that grows. Each entry is a whole datagram, so it goes as the header part with
  // the others empty.
  auto held = std::move(m_HeldForProxy);
  m_HeldForProxy.clear();
  for (const auto& [datagram, to] : held)
    SendThroughProxy(datagram.data(), datagram.size(), nullptr, 0, nullptr, 0, to);
}

void SSU2Server::ProcessNextPacketFromProxy(uint8_t* buf, size_t len, const Endpoint& from) {
  // Anyone may send to our socket; only the relay speaks for the peers.
  if (!m_ProxyRelay || from != *m_ProxyRelay) {
    LogPrint(eLogWarning, "SSU2: Datagram from ", from, " is not from the proxy relay, dropped");
    return;
  }
  const auto header = codec::ReadSocks5UDPHeader(buf, len);
  switch (header.state) {
    case codec::Socks5UDPHeader::State::eFragmented:
      LogPrint(eLogWarning, "SSU2: Proxy packet fragmentation is not supported");
      return;
    case codec::Socks5UDPHeader::State::eUnknownAddressType:
      LogPrint(eLogWarning, "SSU2: Unknown ATYP ", static_cast<int>(header.addressType), " from proxy relay");
      return;
    case codec::Socks5UDPHeader::State::eShort:
      return;
    case codec::Socks5UDPHeader::State::eValid:
      break;
  }
  // The peer's endpoint comes from the header, not from the relay's address. With a 10-byte IPv4
  // header, a 110-byte datagram passes on 100 bytes from buf + 10.
  ProcessNextPacket(buf + header.size, len - header.size, Endpoint(header.address, header.port));
}

}  // namespace transport
}  // namespace i2p
