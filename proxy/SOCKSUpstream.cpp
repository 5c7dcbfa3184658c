// A request for a name outside the overlay, passed to the upstream SOCKS5
// proxy: over TCP to its host and port, or over a local stream socket
// whose path is its address when the port is 0. The client gets its answer
// in its own version once the upstream has connected, and then the two
// connections are piped.

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "base/Log.h"
#include "proxy/SOCKS.h"
#include "proxy/SOCKSHandler.h"
#include "transport/Socks5.h"

namespace i2p {
namespace proxy {

void SOCKSHandler::ForwardSOCKS() {
  LogPrint(eLogInfo, "SOCKS: Forwarding to upstream");
  auto server = GetServer();
  if (!server) {
    Terminate();
    return;
  }
  if (m_UpstreamProxyPort) {
    m_Parser.SetState(UPSTREAM_RESOLVE);
    m_UpstreamResolver.async_resolve(m_UpstreamProxyAddress, std::to_string(m_UpstreamProxyPort),
                                     [self = shared_from_this()](const boost::system::error_code& ec,
                                                                 boost::asio::ip::tcp::resolver::results_type results) {
                                       self->HandleUpstreamResolved(ec, results);
                                     });
    return;
  }
  if (m_UpstreamProxyAddress.empty()) {
    LogPrint(eLogError, "SOCKS: Incorrect upstream proxy address");
    SocksRequestFailed(SOCKS5_ADDR_UNSUP);
    return;
  }
  m_Parser.SetState(UPSTREAM_CONNECT);
  boost::asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = boost::asio::local::stream_protocol::endpoint(m_UpstreamProxyAddress);
  } catch (std::exception& e) {  // a path too long for a socket address
    LogPrint(eLogWarning, "SOCKS: Could not connect to local upstream proxy: ", e.what());
    SocksRequestFailed(SOCKS5_NET_UNREACH);
    return;
  }
  auto socket = std::make_shared<LocalSocket>(server->GetService());
  m_UpstreamLocalSock = socket;
  socket->async_connect(endpoint, [self = shared_from_this(), socket](const boost::system::error_code& ec) {
    if (!self->m_Sock) return;  // ended meanwhile
    if (ec) {
      LogPrint(eLogWarning, "SOCKS: Could not connect to local upstream proxy: ", ec.message());
      self->SocksRequestFailed(SOCKS5_NET_UNREACH);
      return;
    }
    LogPrint(eLogInfo, "SOCKS: Connected to local upstream proxy");
    self->SendUpstreamRequest(socket);
  });
}

void SOCKSHandler::HandleUpstreamResolved(const boost::system::error_code& ecode,
                                          const boost::asio::ip::tcp::resolver::results_type& results) {
  if (!m_Sock) return;
  if (ecode) {
    LogPrint(eLogWarning, "SOCKS: Upstream proxy", m_UpstreamProxyAddress, " not resolved: ", ecode.message());
    SocksRequestFailed(SOCKS5_NET_UNREACH);
    return;
  }
  LogPrint(eLogInfo, "SOCKS: Upstream proxy resolved");
  auto server = GetServer();
  if (!server) {
    Terminate();
    return;
  }
  m_Parser.SetState(UPSTREAM_CONNECT);
  m_UpstreamSock = std::make_shared<boost::asio::ip::tcp::socket>(server->GetService());
  // each address in turn until one accepts
  boost::asio::async_connect(
      *m_UpstreamSock, results,
      [self = shared_from_this()](const boost::system::error_code& ec, const boost::asio::ip::tcp::endpoint& ep) {
        self->HandleUpstreamConnected(ec, ep);
      });
}

void SOCKSHandler::HandleUpstreamConnected(const boost::system::error_code& ecode,
                                           const boost::asio::ip::tcp::endpoint&) {
  if (!m_Sock || !m_UpstreamSock) return;
  if (ecode) {
    LogPrint(eLogWarning, "SOCKS: Could not connect to upstream proxy: ", ecode.message());
    SocksRequestFailed(SOCKS5_NET_UNREACH);
    return;
  }
  LogPrint(eLogInfo, "SOCKS: Connected to upstream proxy");
  SendUpstreamRequest(m_UpstreamSock);
}

// Always SOCKS5 without authentication, whatever the client spoke.
template <typename Socket>
void SOCKSHandler::SendUpstreamRequest(std::shared_ptr<Socket> socket) {
  LogPrint(eLogInfo, "SOCKS: Negotiating with upstream proxy");
  m_Parser.SetState(UPSTREAM_HANDSHAKE);
  const auto& r = m_Parser.Request();
  i2p::transport::Socks5Handshake(*socket, std::make_pair(r.address.dns.GetString(), r.port),
                                  [self = shared_from_this(), socket](const boost::system::error_code& ec) {
                                    if (!self->m_Sock) return;  // ended meanwhile
                                    if (ec) {
                                      // the upstream's own code is not passed on
                                      LogPrint(eLogError, "SOCKS: Upstream proxy failure: ", ec.message());
                                      self->SocksRequestFailed(SOCKS5_NET_UNREACH);
                                      return;
                                    }
                                    self->SocksUpstreamSuccess(socket);
                                  });
}

// What the client sent with its request goes to the upstream first, then
// the client hears of the success, then the connections are piped.
template <typename Socket>
void SOCKSHandler::SocksUpstreamSuccess(std::shared_ptr<Socket> socket) {
  LogPrint(eLogInfo, "SOCKS: Upstream success");
  if (!m_RemainingDataLen) {
    SendUpstreamReply();
    return;
  }
  boost::asio::async_write(*socket, boost::asio::buffer(m_RemainingData, m_RemainingDataLen),
                           [self = shared_from_this(), socket](const boost::system::error_code& ec, std::size_t) {
                             if (!self->m_Sock) return;
                             if (ec) {
                               LogPrint(eLogError, "SOCKS: Upstream proxy failure: ", ec.message());
                               self->Terminate();
                               return;
                             }
                             self->SendUpstreamReply();
                           });
}

// A name outside the overlay is given back as a name.
void SOCKSHandler::SendUpstreamReply() {
  const auto& r = m_Parser.Request();
  SendSuccess(ADDR_DNS, r.address, r.port, &SOCKSHandler::SentUpstreamReply);
}

void SOCKSHandler::SentUpstreamReply(const boost::system::error_code& ecode) {
  if (ecode) {
    LogPrint(eLogError, "SOCKS: Closing socket after completion reply because: ", ecode.message());
    Terminate();
    return;
  }
  if (m_UpstreamSock)
    StartUpstreamPipe(m_UpstreamSock);
  else
    StartUpstreamPipe(m_UpstreamLocalSock);
}

template <typename Socket>
void SOCKSHandler::StartUpstreamPipe(std::shared_ptr<Socket> upstream) {
  if (Kill()) return;  // ended meanwhile
  auto self = shared_from_this();
  auto server = GetServer();
  if (server && m_Sock && upstream) {
    auto pipe = i2p::client::CreateSocketsPipe(server, m_Sock, upstream);
    m_Sock.reset();
    m_UpstreamSock.reset();
    m_UpstreamLocalSock.reset();
    server->AddHandler(pipe);
    pipe->Start();
  } else {
    Close();
  }
  Done(self);
}

}  // namespace proxy
}  // namespace i2p
