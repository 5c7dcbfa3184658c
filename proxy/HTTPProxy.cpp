/*
 * Serves browsers as an HTTP proxy: a handler made for an accepted socket collects one request
 * head, picks a route and either answers with a page or passes the socket on to a connection or
 * pipe that carries the traffic. Control runs from the read loop through HandleRequest to the
 * address helper, an overlay stream or an outproxy. The asynchronous callbacks hold a shared
 * pointer to the handler, so it outlives the operations it started. A handler ends by Kill, which
 * tells later callers that it has already happened, followed by Release, which closes whatever
 * sockets were not handed over.
 */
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
#include "transport/Socks5.h"
#include "i18n/I18N.h"
#include "proxy/HTTPAddressHelper.h"
#include "proxy/HTTPProxyPages.h"
#include "proxy/HTTPProxyRequest.h"

namespace i2p {
namespace proxy {

// A null localDestination selects the shared default destination, so the proxy can be created
// without one of its own.
HTTPProxy::HTTPProxy(const std::string& name, const std::string& address, uint16_t port, const std::string& outproxy,
                     bool addressHelper, bool sendUserAgent,
                     std::shared_ptr<i2p::client::ClientDestination> localDestination)
    : TCPIPAcceptor(address, port,
                    localDestination ? localDestination : i2p::client::GetDefaultSharedDestination()),
      m_Name(name),
      m_OutproxyURL(outproxy),
      m_AddressHelper(addressHelper),
      m_SendUserAgent(sendUserAgent) {}

// The proxy must itself be held by a shared_ptr for shared_from_this to work. The handler is made
// with make_shared for the same reason: its callbacks call shared_from_this too.
std::shared_ptr<i2p::client::I2PServiceHandler> HTTPProxy::CreateHandler(
    std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
  return std::make_shared<HTTPReqHandler>(std::static_pointer_cast<HTTPProxy>(shared_from_this()), std::move(socket));
}

// The settings are taken from the proxy here, when the connection is accepted. The second socket
// is created unopened; a connect opens it only if the request has to go to an outproxy over TCP.
HTTPReqHandler::HTTPReqHandler(std::shared_ptr<HTTPProxy> proxy, std::shared_ptr<boost::asio::ip::tcp::socket> socket)
    : I2PServiceHandler(proxy),
      m_Sock(std::move(socket)),
      m_ProxySock(std::make_shared<boost::asio::ip::tcp::socket>(proxy->GetService())),
      m_ProxyResolver(proxy->GetService()),
      m_OutproxyURL(proxy->GetOutproxyURL()),
      m_AddressHelper(proxy->IsAddressHelper()),
      m_SendUserAgent(proxy->IsSendUserAgent()),
      m_AddressBook(proxy->GetAddressBook()) {}

// No service holds a handler being destroyed: only its sockets, if it still
// has them, are left to close.
HTTPReqHandler::~HTTPReqHandler() {
  // The overloads with an error code are used so that a failing close cannot throw out of the
  // destructor.
  boost::system::error_code ec;
  if (m_Sock) m_Sock->close(ec);
  if (m_ProxySock) m_ProxySock->close(ec);
}

void HTTPReqHandler::Handle() { AsyncSockRead(); }

// The next read is started only after HandleSockRecv has appended the last chunk to m_RecvBuf, so
// two reads never share m_RecvChunk.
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
  // The handler may have ended while the read was pending, and its socket pointer may then be
  // null.
  if (IsDead()) return;
  if (ecode) {
    LogPrint(eLogWarning, "HTTPProxy: Sock recv got error: ", ecode.message());
    Terminate();
    return;
  }
  m_RecvBuf.append(reinterpret_cast<const char*>(m_RecvChunk.data()), bytesTransferred);
  // True means that the request was routed or answered, and reading stops; false asks for more
  // bytes. The buffer is emptied at once, so the forwarding methods must copy what they need of it
  // before they return, even when they go on asynchronously.
  if (HandleRequest())
    m_RecvBuf.clear();
  else
    AsyncSockRead();
}

// Works on everything received so far, so it may run several times for one request as the buffer
// grows. Each outcome but "incomplete" returns true, including the errors, whose page ends the
// connection.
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
  // Reset because an earlier call may have parsed a shorter buffer into it.
  m_ClientRequest = {};
  // A positive result is the length of the head and the offset of what follows it; zero asks for
  // more input and a negative one rejects the request.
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
  std::string jump;
  bool confirm = false;
  // Comes before the look at the method, so a request with a well-formed helper is answered here
  // and not forwarded. False covers both a missing and a malformed parameter, and the request then
  // goes on as usual.
  if (ExtractAddressHelper(m_RequestURL, jump, confirm)) {
    HandleAddressHelper(jump, confirm);
    return true;
  }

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
  // Kept in a member because the SOCKS handshake needs the target after the name lookup and the
  // connect, when the local one is gone.
  m_Target = *target;
  if (IsOverlayHost(target->host))
    HandleOverlayRequest(target->host, target->port);
  else
    ForwardToOutproxy(target->host);
  return true;
}

// A page on another host can only make the proxy ask: a name is bound or
// rebound only from a page under that name (the Referer's host), which is
// what following the confirmation page's link sends.
void HTTPReqHandler::HandleAddressHelper(const std::string& jump, bool confirm) {
  auto* book = m_AddressBook;
  // Three things can rule the feature out: the proxy's setting, the lack of an address book, and a
  // book that is switched off.
  if (!m_AddressHelper || !book || !book->IsEnabled()) {
    LogPrint(eLogWarning, "HTTPProxy: Addresshelper request rejected");
    GenericProxyError(tr("Invalid request"), tr("Addresshelper is not supported"));
    return;
  }
  const std::string& host = m_RequestURL.host;
  // The helper parameters have already been cut from m_RequestURL, so this is the plain link. The
  // pages below add them again only where the user still has to confirm.
  const std::string fullURL = m_RequestURL.to_string();
  // The name already has this very destination, so there is nothing to ask: the browser is sent on
  // to the link without the helper.
  if (book->RecordExists(host, jump)) {
    SendRedirect(fullURL);
    return;
  }
  // What is left of the query decides the separator: a link ending in "/?a=1" continues with
  // "&i2paddresshelper=", one ending in "/" with "?i2paddresshelper=".
  const char* separator = fullURL.find('?') != std::string::npos ? "&i2paddresshelper=" : "?i2paddresshelper=";
  // All three come from the request and are put into HTML, both as text and inside a quoted href,
  // so they are escaped first.
  const std::string escapedHost = EscapeHTML(host), escapedURL = EscapeHTML(fullURL), escapedJump = EscapeHTML(jump);
  // This test precedes the one on the Referer, so a bound name gets this question even from its
  // own page. The link offered adds "update=true", and following it brings the request back with
  // confirm set, past this point.
  if (book->FindAddress(host) && !confirm) {
    GenericProxyInfo(tr("Addresshelper update"),
                     tr("Host %s is <font color=red>already in router's addressbook</font>. Click here to update "
                        "record: <a href=\"%s%s%s&update=true\">Continue</a>.",
                        escapedHost.c_str(), escapedURL.c_str(), separator, escapedJump.c_str()));
    return;
  }
  const std::string referer = m_ClientRequest.GetHeader("Referer");
  i2p::http::URL refererURL;
  // Without a Referer the parsed host stays empty, and a request that names a host then gets one
  // of the two asking pages below.
  if (!referer.empty()) refererURL.parse(referer);
  if (refererURL.host == host) {
    // Reached for a name the book does not have, or for a known one only when confirm is set.
    book->InsertAddress(host, jump);
    // the book refuses what it cannot store (an empty value, say): the
    // user learns so rather than being told the name was added
    if (!book->RecordExists(host, jump)) {
      LogPrint(eLogWarning, "HTTPProxy: Addresshelper for ", host, " not added: malformed jump link");
      GenericProxyError(tr("Invalid request"), tr("Malformed jump link"));
      return;
    }
    LogPrint(eLogInfo, "HTTPProxy: Added address from addresshelper for ", host);
    GenericProxyInfo(tr("Addresshelper adding"),
                     tr("Host %s added to router's addressbook from helper. Click here to proceed: <a "
                        "href=\"%s\">Continue</a>.",
                        escapedHost.c_str(), escapedURL.c_str()));
  } else if (confirm) {
    LogPrint(eLogWarning, "HTTPProxy: Address update from addresshelper rejected for ", host, " (referer is ",
             referer.empty() ? "empty" : "harmful", ")");
    GenericProxyInfo(tr("Addresshelper forced update rejected"),
                     tr("Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source "
                        "of this URL may be harmful!</b> Click here to update record: <a "
                        "href=\"%s%s%s&update=true\">Continue</a>.",
                        escapedHost.c_str(), escapedURL.c_str(), separator, escapedJump.c_str()));
  } else {
    LogPrint(eLogDebug, "HTTPProxy: Adding address from addresshelper for ", host, " (generate refer-base page)");
    GenericProxyInfo(tr("Addresshelper request"),
                     tr("To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
                        escapedHost.c_str(), escapedURL.c_str(), separator, escapedJump.c_str()));
  }
}

// The helper is already gone from the URL given here, so the browser's next request takes the
// ordinary route. It comes on a new connection, as this one is closed after the reply.
void HTTPReqHandler::SendRedirect(const std::string& url) {
  if (IsDead() || !m_Sock) return;
  i2p::http::HTTPRes res;
  res.code = 302;
  res.status = "Found";
  res.add_header("Location", url);
  res.add_header("Connection", "close");
  // The text is held in a member because the write reads it after this method has returned.
  m_Reply = res.to_string();
  boost::asio::async_write(*m_Sock, boost::asio::buffer(m_Reply),
                           [self = shared_from_this()](const boost::system::error_code& ecode, size_t) {
                             self->SentHTTPFailed(ecode);
                           });
}

void HTTPReqHandler::HandleOverlayRequest(const std::string& host, uint16_t port) {
  auto owner = GetOwner();
  // Without the owner there is nothing to resolve names or create streams with, so the handler
  // ends without a page.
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
  // A name from the address book is replaced in the request by the base32 form of its address; a
  // host already written that way is left alone. An address without a base32 form is reported like
  // an unknown name.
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
  // Has to be set before the head is turned into text below.
  m_ClientRequest.uri = RelativeTarget(m_RequestURL);
  // one buffer, so that the head and the start of the body share the
  // stream's first packet
  m_SendBuf = m_ClientRequest.to_string();
  // Adds what came after the head: of 500 bytes received with a head of 420, the last 80. When
  // nothing followed, the offset equals the size and nothing is added.
  m_SendBuf.append(m_RecvBuf, static_cast<size_t>(m_HeadLength));
  LogPrint(eLogDebug, "HTTPProxy: Connecting to host ", host, ":", port);
  owner->UpdateLastActivityTime();
  // m_SendBuf must be complete by now, since the callback may run within this call and send it.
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
  // The configured URL can hold a user and password, so the log gets the masked form.
  LogPrint(eLogDebug, "HTTPProxy: Using outproxy ", i2p::http::MaskProxyURL(m_OutproxyURL));
  // Parsed anew into a member, because the port may be filled in afterwards and the later steps
  // read host, port and credentials from it.
  m_ProxyURL = {};
  if (!m_ProxyURL.parse(m_OutproxyURL)) {
    GenericProxyError(tr("Outproxy failure"), tr("Bad outproxy settings"));
    return;
  }
  ForwardToUpstreamProxy();
}

// What the outproxy gets: an HTTP outproxy inside the overlay the request
// as the browser made it (but cleaned); a SOCKS outproxy, once its
// handshake is done, the head with a relative target and the body bytes
// that came with it, or for a CONNECT what the browser sent after its head.
void HTTPReqHandler::ForwardToUpstreamProxy() {
  LogPrint(eLogDebug, "HTTPProxy: Forwarded to upstream");
  LogPrint(eLogDebug, "HTTPProxy: ", m_Target.host);
  const bool connect = m_ClientRequest.method == "CONNECT";
  // Remembered because the uri is overwritten below, while an outproxy inside the overlay needs it
  // as it was received.
  const std::string received = m_ClientRequest.uri;
  // A copy, as m_RecvBuf is cleared when HandleRequest returns, long before the upstream is
  // connected.
  const std::string rest = m_RecvBuf.substr(static_cast<size_t>(m_HeadLength));
  if (connect) {
    m_UpstreamRequest = rest;
  } else {
    m_ClientRequest.uri = RelativeTarget(m_RequestURL);
    // The change stays in m_ClientRequest, so an overlay outproxy gets this header as well; only
    // the uri is put back for it. A CONNECT does not pass here.
    if (!m_SendUserAgent) m_ClientRequest.UpdateHeader("User-Agent", std::string(HTTP_OUTPROXY_USER_AGENT));
    m_UpstreamRequest = m_ClientRequest.to_string() + rest;
  }
  // An outproxy given without a scheme counts as HTTP. A port of 0 means that none was given, and
  // becomes 80 here or 9050 for SOCKS.
  if (m_ProxyURL.scheme.empty() || m_ProxyURL.scheme == "http") {
    if (!m_ProxyURL.port) m_ProxyURL.port = 80;
    if (m_ProxyURL.is_i2p()) {
      m_ClientRequest.uri = received;
      ForwardToOverlayOutproxy();
    } else {
      ResolveUpstreamProxy(&HTTPReqHandler::HandleUpstreamHTTPProxyConnect);
    }
  } else if (m_ProxyURL.scheme == "socks") {
    if (!m_ProxyURL.port) m_ProxyURL.port = 9050;
    ResolveUpstreamProxy(&HTTPReqHandler::HandleUpstreamSocksProxyConnect);
  } else {
    // The address is shown in a page, so the credentials are removed, from a copy that leaves
    // m_ProxyURL intact.
    i2p::http::URL shown = m_ProxyURL;
    shown.user.clear();
    shown.pass.clear();
    GenericProxyError(tr("Unknown outproxy URL"), EscapeHTML(shown.to_string()));
  }
}

// The overlay outproxy answers the proxy request itself, CONNECT included.
void HTTPReqHandler::ForwardToOverlayOutproxy() {
  auto owner = GetOwner();
  if (!owner) return Terminate();
  const std::string auth = i2p::http::CreateBasicAuthorizationString(m_ProxyURL.user, m_ProxyURL.pass);
  if (!auth.empty()) {
    // Removal comes before the addition, so that it cannot take out the header just added.
    m_ClientRequest.RemoveHeader("Proxy-");
    m_ClientRequest.AddHeader("Proxy-Authorization", auth);
  }
  m_SendBuf = m_ClientRequest.to_string();
  m_SendBuf.append(m_RecvBuf, static_cast<size_t>(m_HeadLength));
  auto address = owner->ResolveName(m_ProxyURL.host);
  // An outproxy name that does not resolve is treated like a stream that could not be created, and
  // gives the same "Host is down" page.
  if (!address) return HandleStreamRequestComplete(nullptr);
  owner->UpdateLastActivityTime();
  owner->CreateStream(
      [self = shared_from_this()](std::shared_ptr<i2p::stream::Stream> stream) {
        self->HandleStreamRequestComplete(std::move(stream));
      },
      std::move(address), m_ProxyURL.port);
}

// Only the first address the name resolves to is tried.
void HTTPReqHandler::ResolveUpstreamProxy(void (HTTPReqHandler::*connected)(const boost::system::error_code&)) {
  // Both outproxy kinds share this lookup and connect and differ in the method passed as
  // connected. That method also gets a failed connect and must test its argument, but it can rely
  // on the handler being alive and m_ProxySock being set.
  m_ProxyResolver.async_resolve(
      m_ProxyURL.host, std::to_string(m_ProxyURL.port),
      [self = shared_from_this(), connected](const boost::system::error_code& ecode,
                                             const boost::asio::ip::tcp::resolver::results_type& results) {
        if (self->IsDead() || !self->m_ProxySock) return;
        // A lookup may succeed with an empty list; the error code has no useful text then, hence
        // the fixed one.
        if (ecode || results.empty()) {
          self->GenericProxyError(tr("Cannot resolve upstream proxy"),
                                  EscapeHTML(ecode ? ecode.message() : "no address"));
          return;
        }
        self->m_ProxySock->async_connect(*results.begin(), [self, connected](const boost::system::error_code& e) {
          if (self->IsDead() || !self->m_ProxySock) return;
          ((*self).*connected)(e);
        });
      });
}

void HTTPReqHandler::HandleUpstreamHTTPProxyConnect(const boost::system::error_code& ecode) {
  if (ecode) {
    GenericProxyError(tr("Cannot connect to upstream HTTP proxy"), EscapeHTML(ecode.message()));
    return;
  }
  LogPrint(eLogDebug, "HTTPProxy: Connected to http upstream");
  GenericProxyError(tr("Cannot connect"), tr("HTTP out proxy not implemented"));
}

void HTTPReqHandler::HandleUpstreamSocksProxyConnect(const boost::system::error_code& ecode) {
  if (ecode) {
    GenericProxyError(tr("Cannot connect to upstream SOCKS proxy"), EscapeHTML(ecode.message()));
    return;
  }
  // a SOCKS5 name has at most 255 bytes
  if (m_Target.host.size() >= 256) {
    GenericProxyError(tr("Hostname is too long"), EscapeHTML(m_Target.host));
    return;
  }
  LogPrint(eLogDebug, "HTTPProxy: Connected to SOCKS upstream");
  // A target without a port is 0 here and is asked for on port 80.
  const uint16_t port = m_Target.port ? m_Target.port : 80;
  i2p::transport::Socks5Handshake(*m_ProxySock, std::make_pair(m_Target.host, port),
                                  [self = shared_from_this()](const boost::system::error_code& ec) {
                                    // Release may have dropped the socket during the handshake;
                                    // the completion then has nothing left to do.
                                    if (self->IsDead() || !self->m_ProxySock) return;
                                    if (ec) {
                                      self->GenericProxyError(tr("SOCKS proxy error"), EscapeHTML(ec.message()));
                                      return;
                                    }
                                    self->SocksProxySuccess();
                                  });
}

// A CONNECT is answered by this proxy once the upstream has the target.
void HTTPReqHandler::SocksProxySuccess() {
  // For an ordinary request nothing is written to the browser here: the answer comes from the
  // target through the pipe.
  if (m_ClientRequest.method != "CONNECT") {
    LogPrint(eLogDebug, "HTTPProxy: Send ", m_UpstreamRequest.size(), " bytes");
    SendEarlyBytesUpstream();
    return;
  }
  m_ClientResponse.code = 200;
  // Kept in m_SendBuf for the length of the write. The browser's early bytes go upstream only
  // after this reply has been written.
  m_SendBuf = m_ClientResponse.to_string();
  boost::asio::async_write(*m_Sock, boost::asio::buffer(m_SendBuf),
                           [self = shared_from_this()](const boost::system::error_code& ecode, size_t) {
                             if (self->IsDead() || !self->m_Sock) return;
                             if (ecode) {
                               self->GenericProxyError(tr("SOCKS proxy error"), EscapeHTML(ecode.message()));
                               return;
                             }
                             self->SendEarlyBytesUpstream();
                           });
}

// The request (or, after a CONNECT, the bytes the browser sent with it)
// goes first, before the pipe takes over.
void HTTPReqHandler::SendEarlyBytesUpstream() {
  // Empty only after a CONNECT with nothing behind its head, since an ordinary request has at
  // least the head to send.
  if (m_UpstreamRequest.empty()) return HandoverToUpstreamProxy();
  boost::asio::async_write(*m_ProxySock, boost::asio::buffer(m_UpstreamRequest),
                           [self = shared_from_this()](const boost::system::error_code& ecode, size_t) {
                             if (self->IsDead() || !self->m_ProxySock) return;
                             if (ecode) {
                               self->GenericProxyError(tr("Failed to send request to upstream"),
                                                       EscapeHTML(ecode.message()));
                               return;
                             }
                             self->HandoverToUpstreamProxy();
                           });
}

void HTTPReqHandler::HandoverToUpstreamProxy() {
  // Marks the handler as ended before the sockets change hands, so a later Terminate does nothing.
  if (Kill()) return;
  LogPrint(eLogDebug, "HTTPProxy: Handover to SOCKS proxy");
  auto owner = GetOwner();
  if (owner && m_Sock && m_ProxySock) {
    // The pipe takes both sockets over. The handler's own pointers are reset so that Release below
    // does not close them under it; without an owner they are left set and Release closes them.
    auto pipe = i2p::client::CreateSocketsPipe(owner, m_ProxySock, m_Sock);
    m_ProxySock.reset();
    m_Sock.reset();
    owner->AddHandler(pipe);
    pipe->Start();
  }
  Release();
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
  // From here on Kill has been called, so the early exits use Release directly: Terminate would
  // return without closing anything.
  if (!owner || !m_Sock || !m_Sock->is_open()) {
    stream->AsyncClose();
    return Release();
  }
  // Moving m_Sock leaves it null, so the Release at the end closes only the unused upstream socket
  // and not the browser's.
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
  // A blocking write, so the 200 reply is out before the connection starts and no byte of the
  // stream can come ahead of it. It also lets the reply be a local string.
  boost::asio::write(*m_Sock, boost::asio::buffer(reply), ec);
  if (ec) {
    LogPrint(eLogWarning, "HTTPProxy: CONNECT reply not sent: ", ec.message());
    stream->AsyncClose();
    return Release();
  }
  // A plain tunnel connection, unlike the HTTP one used for ordinary requests, because what
  // follows a CONNECT is passed on as raw bytes.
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

// Errors, questions and notices all leave through here, and each of them ends the connection once
// it is written. The page is held in m_Reply until then.
void HTTPReqHandler::SendProxyError(const std::string& content) {
  if (IsDead() || !m_Sock) return;
  m_Reply = ProxyPageResponse(content);
  boost::asio::async_write(*m_Sock, boost::asio::buffer(m_Reply),
                           [self = shared_from_this()](const boost::system::error_code& ecode, size_t) {
                             self->SentHTTPFailed(ecode);
                           });
}

// Runs after each page or redirect, whether the write succeeded or not; only the log line depends
// on the error.
void HTTPReqHandler::SentHTTPFailed(const boost::system::error_code& ecode) {
  if (ecode) LogPrint(eLogError, "HTTPProxy: Closing socket after sending failure because: ", ecode.message());
  Terminate();
}

void HTTPReqHandler::Terminate() {
  // Kill returns true when the handler had already ended, so several callbacks may call this and
  // the cleaning up is still done once.
  if (Kill()) return;
  Release();
}

// To be called only by the one whose Kill returned false. Sockets handed over before are null by
// now and are skipped; those closed here are set to null, so the destructor does not close them
// again.
void HTTPReqHandler::Release() {
  boost::system::error_code ec;
  if (m_Sock) {
    LogPrint(eLogDebug, "HTTPProxy: Close sock");
    m_Sock->close(ec);
    m_Sock = nullptr;
  }
  // A lookup still under way completes with an error, and its callback returns early because the
  // handler is dead.
  m_ProxyResolver.cancel();
  if (m_ProxySock) {
    // The object exists from construction on, but most routes never open it, so the log mentions
    // it only if it was open.
    if (m_ProxySock->is_open()) LogPrint(eLogDebug, "HTTPProxy: Close proxysock");
    m_ProxySock->close(ec);
    m_ProxySock = nullptr;
  }
  // Comes last, when the sockets are closed or belong to someone else.
  Done(shared_from_this());
}

}  // namespace proxy
}  // namespace i2p
