#ifndef PROXY_HTTP_PROXY_H
#define PROXY_HTTP_PROXY_H

// The HTTP proxy: the browser's way into the overlay. A browser sends proxy
// requests (an absolute URL as target) and CONNECTs; for a host ending in
// ".i2p" or ".priv" the proxy resolves the name, cleans the request of what
// identifies the browser (HTTPProxyRequest.h), opens a stream through its
// local destination and then pipes bytes both ways; anything else goes to
// the outproxy: an HTTP proxy inside the overlay or a SOCKS5 proxy. Links
// with an address helper (HTTPAddressHelper.h) bind a name in the address
// book once the user confirmed it on a page served under that name. What
// the proxy answers itself are the pages of HTTPProxyPages.h.
//
// The service and every connection handler run on the I/O service of the
// proxy's local destination, one thread: the completions of a handler never
// run at once. Start and Stop come from the client context's thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/HTTP.h"
#include "client/I2PService.h"
#include "proxy/HTTPProxyRequest.h"

namespace i2p {
namespace stream {
class Stream;
}
namespace client {
struct Address;
class AddressBook;
}
namespace proxy {

class HTTPProxy : public i2p::client::TCPIPAcceptor {
 public:
  // An empty destination means the shared local destination. Throws when
  // address is not an IP address.
  HTTPProxy(const std::string& name, const std::string& address, uint16_t port, const std::string& outproxy,
            bool addressHelper, bool sendUserAgent, std::shared_ptr<i2p::client::ClientDestination> localDestination);

  const char* GetName() override { return m_Name.c_str(); }
  const std::string& GetOutproxyURL() const { return m_OutproxyURL; }
  bool IsAddressHelper() const { return m_AddressHelper; }
  bool IsSendUserAgent() const { return m_SendUserAgent; }
  // The book that address-helper links bind names in; without one they are
  // refused. Set before Start; the book locks itself.
  void SetAddressBook(i2p::client::AddressBook* book) { m_AddressBook = book; }
  i2p::client::AddressBook* GetAddressBook() const { return m_AddressBook; }

 protected:
  std::shared_ptr<i2p::client::I2PServiceHandler> CreateHandler(
      std::shared_ptr<boost::asio::ip::tcp::socket> socket) override;

 private:
  const std::string m_Name, m_OutproxyURL;
  const bool m_AddressHelper, m_SendUserAgent;
  i2p::client::AddressBook* m_AddressBook = nullptr;
};

constexpr size_t HTTP_PROXY_READ_SIZE = 8192;

// One browser connection, from its first byte until it is handed to a
// tunnel connection or closed after a page. Each asynchronous operation
// holds the handler. It ends once: a completion that hands the socket on
// sets the dead flag first, so that the handler's own ending leaves that
// socket alone, and every completion returns when the flag is set.
class HTTPReqHandler : public i2p::client::I2PServiceHandler, public std::enable_shared_from_this<HTTPReqHandler> {
 public:
  HTTPReqHandler(std::shared_ptr<HTTPProxy> proxy, std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  ~HTTPReqHandler() override;
  HTTPReqHandler(const HTTPReqHandler&) = delete;
  HTTPReqHandler& operator=(const HTTPReqHandler&) = delete;

  void Handle() override;
  void Terminate() override;

 private:
  friend class HTTPReqHandlerTestAccess;

  void AsyncSockRead();
  void HandleSockRecv(const boost::system::error_code& ecode, size_t bytesTransferred);
  // false while the head is incomplete; true once the request was answered
  // or handed on (the buffer is then no longer read).
  bool HandleRequest();
  void HandleOverlayRequest(const std::string& host, uint16_t port);
  void ForwardToOverlay(std::shared_ptr<const i2p::client::Address> address, const std::string& host, uint16_t port);
  void HTTPConnect(std::shared_ptr<const i2p::client::Address> address, const std::string& host, uint16_t port);
  void HandleAddressHelper(const std::string& jump, bool confirm);
  void SendRedirect(const std::string& url);
  void ForwardToOutproxy(const std::string& host);
  void ForwardToUpstreamProxy();
  void ForwardToOverlayOutproxy();
  void ResolveUpstreamProxy(void (HTTPReqHandler::*connected)(const boost::system::error_code&));
  void HandleUpstreamHTTPProxyConnect(const boost::system::error_code& ecode);
  void HandleUpstreamSocksProxyConnect(const boost::system::error_code& ecode);
  void SocksProxySuccess();
  void SendEarlyBytesUpstream();
  void HandoverToUpstreamProxy();
  void HandleStreamRequestComplete(std::shared_ptr<i2p::stream::Stream> stream);
  void HandleHTTPConnectStreamRequestComplete(std::shared_ptr<i2p::stream::Stream> stream);

  // Pages: the caller translates title and description and escapes what
  // came with the request.
  void GenericProxyError(std::string_view title, std::string_view description);
  void GenericProxyInfo(std::string_view title, std::string_view description);
  void HostNotFound(const std::string& host);
  void SendProxyError(const std::string& content);
  void SentHTTPFailed(const boost::system::error_code& ecode);

  // Closes what the handler still holds and leaves the service.
  void Release();

  std::array<uint8_t, HTTP_PROXY_READ_SIZE> m_RecvChunk;
  std::string m_RecvBuf;  // what came and is not handled yet
  size_t m_HeadScanned = 0;
  // The stream's first data: the rewritten head and the body bytes that
  // came with it; for a CONNECT, what the browser sent after its head.
  std::string m_SendBuf;
  std::shared_ptr<boost::asio::ip::tcp::socket> m_Sock;
  std::shared_ptr<boost::asio::ip::tcp::socket> m_ProxySock;  // to a SOCKS or HTTP outproxy
  boost::asio::ip::tcp::resolver m_ProxyResolver;
  const std::string m_OutproxyURL;
  std::string m_Reply;  // a page, kept until its write completes
  const bool m_AddressHelper, m_SendUserAgent;
  i2p::client::AddressBook* const m_AddressBook;
  i2p::http::URL m_ProxyURL;  // the outproxy's, parsed
  i2p::http::URL m_RequestURL;
  ProxyTarget m_Target;  // the host and port asked for
  int m_HeadLength = 0;
  i2p::http::HTTPReq m_ClientRequest;
  i2p::http::HTTPRes m_ClientResponse;
  // What goes to a SOCKS outproxy after its handshake: the head with a
  // relative target and the body bytes that came with it.
  std::string m_UpstreamRequest;
};

}  // namespace proxy
}  // namespace i2p

#endif
