#include "proxy/HTTPProxy.h"

#include <optional>
#include <utility>

#include <boost/asio/write.hpp>

#include "base/Log.h"
#include "client/AddressBook.h"
#include "client/I2PTunnelConnection.h"
#include "client/I2PTunnelConnectionHTTP.h"
#include "client/ServiceSources.h"
#include "destination/Stream.h"
#include "i18n/I18N.h"
#include "proxy/HTTPProxyPages.h"
#include "proxy/HTTPProxyRequest.h"

namespace i2p {
namespace proxy {

HTTPProxy::HTTPProxy(const std::string& name, const std::string& address, uint16_t port, const std::string& outproxy,
                     bool addressHelper, bool sendUserAgent,
                     std::shared_ptr<i2p::client::ClientDestination> localDestination)
    : TCPIPAcceptor(address, port,
                    localDestination ? localDestination : i2p::client::GetDefaultSharedDestination()),
      m_Name(name),
      m_OutproxyURL(outproxy),
      m_AddressHelper(addressHelper),
      m_SendUserAgent(sendUserAgent) {}

std::shared_ptr<i2p::client::I2PServiceHandler> HTTPProxy::CreateHandler(
    std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
  return std::make_shared<HTTPReqHandler>(std::static_pointer_cast<HTTPProxy>(shared_from_this()), std::move(socket));
}

HTTPReqHandler::HTTPReqHandler(std::shared_ptr<HTTPProxy> proxy, std::shared_ptr<boost::asio::ip::tcp::socket> socket)
    : I2PServiceHandler(proxy),
      m_Sock(std::move(socket)),
      m_OutproxyURL(proxy->GetOutproxyURL()),
      m_SendUserAgent(proxy->IsSendUserAgent()) {}

// No service holds a handler being destroyed: only its socket, if it still
// has one, is left to close.
HTTPReqHandler::~HTTPReqHandler() {
  boost::system::error_code ec;
  if (m_Sock) m_Sock->close(ec);
}

void HTTPReqHandler::Handle() { AsyncSockRead(); }

void HTTPReqHandler::AsyncSockRead() {
  if (!m_Sock) {
    LogPrint(eLogError, "HTTPProxy: No socket for read");
    return;
  }
  m_Sock->async_read_some(boost::asio::buffer(m_RecvChunk),
                          [self = shared_from_this()](const boost::system::error_code& ecode, size_t n) {
                            self->HandleSockRecv(ecode, n);
                          });
}

void HTTPReqHandler::HandleSockRecv(const boost::system::error_code& ecode, size_t bytesTransferred) {
  if (IsDead()) return;
  if (ecode) {
    LogPrint(eLogWarning, "HTTPProxy: Sock recv got error: ", ecode.message());
    Terminate();
    return;
  }
  m_RecvBuf.append(reinterpret_cast<const char*>(m_RecvChunk.data()), bytesTransferred);
  if (HandleRequest())
    m_RecvBuf.clear();
  else
    AsyncSockRead();
}

bool HTTPReqHandler::HandleRequest() {
  switch (FindHeadEnd(m_RecvBuf, m_HeadScanned)) {
    case HeadState::eIncomplete:
      return false;
    case HeadState::eTooLong:
      LogPrint(eLogError, "HTTPProxy: Request head not complete within ", HTTP_PROXY_MAX_HEAD_SIZE, " bytes");
      GenericProxyError(tr("Invalid request"), tr("Proxy unable to parse your request"));
      return true;
    case HeadState::eComplete:
      break;
  }
  m_ClientRequest = {};
  m_HeadLength = m_ClientRequest.parse(m_RecvBuf);
  if (m_HeadLength == 0) return false;
  if (m_HeadLength < 0) {
    LogPrint(eLogError, "HTTPProxy: Unable to parse request");
    GenericProxyError(tr("Invalid request"), tr("Proxy unable to parse your request"));
    return true;
  }
  LogPrint(eLogDebug, "HTTPProxy: Requested: ", m_ClientRequest.uri);
  m_RequestURL = {};
  m_RequestURL.parse(m_ClientRequest.uri);

  std::optional<ProxyTarget> target;
  if (m_ClientRequest.method == "CONNECT") {
    target = ParseConnectTarget(m_ClientRequest.uri);
    if (!target) {
      GenericProxyError(tr("Invalid request"), tr("Invalid request URI"));
      return true;
    }
  } else {
    SanitizeHTTPRequest(m_ClientRequest, m_SendUserAgent);
    target = ResolveRequestTarget(m_ClientRequest, m_RequestURL);
    if (!target) {
      GenericProxyError(tr("Invalid request"), tr("Can't detect destination host from request"));
      return true;
    }
  }
  if (IsOverlayHost(target->host))
    HandleOverlayRequest(target->host, target->port);
  else
    ForwardToOutproxy(target->host);
  return true;
}

void HTTPReqHandler::HandleOverlayRequest(const std::string& host, uint16_t port) {
  auto owner = GetOwner();
  if (!owner) {
    Terminate();
    return;
  }
  // An unknown name may start a lookup in the network; the page goes now.
  auto address = owner->ResolveName(host);
  if (!address) {
    HostNotFound(host);
    return;
  }
  if (!str_rmatch(host, ".b32.i2p")) {
    const auto base32 = address->ToBase32();
    if (base32.empty()) {
      HostNotFound(host);
      return;
    }
    SetOverlayHostHeader(m_ClientRequest, base32);
  }
  if (m_ClientRequest.method == "CONNECT")
    HTTPConnect(std::move(address), host, port);
  else
    ForwardToOverlay(std::move(address), host, port);
}

// The stream may come before CreateStream returns.
void HTTPReqHandler::ForwardToOverlay(std::shared_ptr<const i2p::client::Address> address, const std::string& host,
                                      uint16_t port) {
  auto owner = GetOwner();
  if (!owner) return Terminate();
  m_ClientRequest.uri = RelativeTarget(m_RequestURL);
  // one buffer, so that the head and the start of the body share the
  // stream's first packet
  m_SendBuf = m_ClientRequest.to_string();
  m_SendBuf.append(m_RecvBuf, static_cast<size_t>(m_HeadLength));
  LogPrint(eLogDebug, "HTTPProxy: Connecting to host ", host, ":", port);
  owner->UpdateLastActivityTime();
  owner->CreateStream(
      [self = shared_from_this()](std::shared_ptr<i2p::stream::Stream> stream) {
        self->HandleStreamRequestComplete(std::move(stream));
      },
      std::move(address), port);
}

void HTTPReqHandler::HTTPConnect(std::shared_ptr<const i2p::client::Address> address, const std::string& host,
                                 uint16_t port) {
  LogPrint(eLogDebug, "HTTPProxy: CONNECT ", host, ":", port);
  if (!IsOverlayHost(host)) return ForwardToUpstreamProxy();
  auto owner = GetOwner();
  if (!owner) return Terminate();
  // A browser may send its first bytes (a TLS hello, say) without waiting
  // for the reply: they go into the stream once the reply is out.
  m_SendBuf = m_RecvBuf.substr(static_cast<size_t>(m_HeadLength));
  owner->UpdateLastActivityTime();
  owner->CreateStream(
      [self = shared_from_this()](std::shared_ptr<i2p::stream::Stream> stream) {
        self->HandleHTTPConnectStreamRequestComplete(std::move(stream));
      },
      std::move(address), port);
}

void HTTPReqHandler::ForwardToOutproxy(const std::string& host) {
  if (m_OutproxyURL.empty()) {
    LogPrint(eLogWarning, "HTTPProxy: Outproxy failure for ", host, ": no outproxy enabled");
    GenericProxyError(tr("Outproxy failure"),
                      tr("Host %s is not inside I2P network, but outproxy is not enabled", EscapeHTML(host).c_str()));
    return;
  }
  LogPrint(eLogDebug, "HTTPProxy: Using outproxy ", i2p::http::MaskProxyURL(m_OutproxyURL));
  i2p::http::URL outproxy;
  if (!outproxy.parse(m_OutproxyURL)) {
    GenericProxyError(tr("Outproxy failure"), tr("Bad outproxy settings"));
    return;
  }
  ForwardToUpstreamProxy();
}

// Requests leave through an outproxy only once this proxy speaks to one;
// until then the browser learns so instead of waiting.
void HTTPReqHandler::ForwardToUpstreamProxy() {
  LogPrint(eLogWarning, "HTTPProxy: Outproxy ", i2p::http::MaskProxyURL(m_OutproxyURL), " is not supported yet");
  GenericProxyError(tr("Outproxy failure"), tr("Outproxies are not supported yet"));
}

void HTTPReqHandler::HandleStreamRequestComplete(std::shared_ptr<i2p::stream::Stream> stream) {
  if (!stream) {
    LogPrint(eLogError, "HTTPProxy: Error when creating the stream, check the previous warnings for more info");
    GenericProxyError(tr("Host is down"),
                      tr("Can't create connection to requested host, it may be down. Please try again later."));
    return;
  }
  // Ended meanwhile: the stream nobody will use is closed, not left open.
  if (Kill()) {
    stream->AsyncClose();
    return;
  }
  LogPrint(eLogDebug, "HTTPProxy: Created new I2PTunnel stream, sSID=", stream->GetSendStreamID(),
           ", rSID=", stream->GetRecvStreamID());
  auto owner = GetOwner();
  if (!owner || !m_Sock || !m_Sock->is_open()) {
    stream->AsyncClose();
    return Release();
  }
  auto connection = std::make_shared<i2p::client::I2PClientTunnelConnectionHTTP>(owner, std::move(m_Sock), stream);
  owner->AddHandler(connection);
  connection->I2PConnect(reinterpret_cast<const uint8_t*>(m_SendBuf.data()), m_SendBuf.size());
  Release();
}

void HTTPReqHandler::HandleHTTPConnectStreamRequestComplete(std::shared_ptr<i2p::stream::Stream> stream) {
  if (!stream) {
    GenericProxyError(tr("CONNECT error"), tr("Failed to connect"));
    return;
  }
  if (Kill()) {
    stream->AsyncClose();
    return;
  }
  auto owner = GetOwner();
  if (!owner || !m_Sock || !m_Sock->is_open()) {
    stream->AsyncClose();
    return Release();
  }
  m_ClientResponse.code = 200;
  const std::string reply = m_ClientResponse.to_string();
  boost::system::error_code ec;
  boost::asio::write(*m_Sock, boost::asio::buffer(reply), ec);
  if (ec) {
    LogPrint(eLogWarning, "HTTPProxy: CONNECT reply not sent: ", ec.message());
    stream->AsyncClose();
    return Release();
  }
  auto connection = std::make_shared<i2p::client::I2PTunnelConnection>(owner, std::move(m_Sock), stream);
  owner->AddHandler(connection);
  if (m_SendBuf.empty())
    connection->I2PConnect();
  else
    connection->I2PConnect(reinterpret_cast<const uint8_t*>(m_SendBuf.data()), m_SendBuf.size());
  Release();
}

void HTTPReqHandler::GenericProxyError(std::string_view title, std::string_view description) {
  SendProxyError(GenericProxyErrorContent(title, description));
}

void HTTPReqHandler::GenericProxyInfo(std::string_view title, std::string_view description) {
  SendProxyError(GenericProxyInfoContent(title, description));
}

void HTTPReqHandler::HostNotFound(const std::string& host) { SendProxyError(HostNotFoundContent(host)); }

void HTTPReqHandler::SendProxyError(const std::string& content) {
  if (IsDead() || !m_Sock) return;
  m_Reply = ProxyPageResponse(content);
  boost::asio::async_write(*m_Sock, boost::asio::buffer(m_Reply),
                           [self = shared_from_this()](const boost::system::error_code& ecode, size_t) {
                             self->SentHTTPFailed(ecode);
                           });
}

void HTTPReqHandler::SentHTTPFailed(const boost::system::error_code& ecode) {
  if (ecode) LogPrint(eLogError, "HTTPProxy: Closing socket after sending failure because: ", ecode.message());
  Terminate();
}

void HTTPReqHandler::Terminate() {
  if (Kill()) return;
  Release();
}

void HTTPReqHandler::Release() {
  if (m_Sock) {
    LogPrint(eLogDebug, "HTTPProxy: Close sock");
    boost::system::error_code ec;
    m_Sock->close(ec);
    m_Sock = nullptr;
  }
  Done(shared_from_this());
}

}  // namespace proxy
}  // namespace i2p
