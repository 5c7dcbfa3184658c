#ifndef TRANSPORT_PROXY_CLIENT_H
#define TRANSPORT_PROXY_CLIENT_H

// HTTP CONNECT through an HTTP proxy on an already connected stream socket.
// The SOCKS5 client is in Socks5.h. This header pulls in Boost.Asio; include
// it only where a proxy is reached.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

namespace i2p {
namespace transport {

// A reply head that has not ended by then is taken as a read error.
constexpr size_t HTTP_CONNECT_MAX_REPLY_SIZE = 65536;

enum class HTTPConnectOutcome {
  eSucceeded,  // status 200: the socket now carries the caller's protocol
  eReadError,  // error holds what the socket reported
  eMalformed,  // the reply is not an HTTP response head
  eRefused     // any other status: code and status hold it
};

struct HTTPConnectResult {
  HTTPConnectOutcome outcome = HTTPConnectOutcome::eMalformed;
  boost::system::error_code error;
  int code = 0;
  std::string status;
};

// "CONNECT host:port HTTP/1.1" (an IPv6 host in brackets) with the
// Proxy-Authorization header when the value is not empty, and the empty line.
std::string CreateHTTPConnectRequest(const boost::asio::ip::tcp::endpoint& target,
                                     const std::string& proxyAuthorization);
// Judges what was read up to and including the first empty line.
HTTPConnectResult ParseHTTPConnectReply(std::string_view reply);

// Writes the request and at the same time reads the reply head. A write
// error goes to onWriteError only (the read then fails as well, or the proxy
// answers anyway); handler gets the outcome of the read, exactly once.
template <typename Socket, typename WriteErrorHandler, typename Handler>
void HTTPConnect(Socket& s, const boost::asio::ip::tcp::endpoint& target,
                 const std::string& proxyAuthorization, WriteErrorHandler onWriteError,
                 Handler handler) {
  auto request = std::make_shared<std::string>(CreateHTTPConnectRequest(target, proxyAuthorization));
  boost::asio::async_write(
      s, boost::asio::buffer(*request), boost::asio::transfer_all(),
      [request, onWriteError](const boost::system::error_code& ec, std::size_t) mutable {
        if (ec) onWriteError(ec);
      });
  auto reply = std::make_shared<boost::asio::streambuf>(HTTP_CONNECT_MAX_REPLY_SIZE);
  boost::asio::async_read_until(
      s, *reply, "\r\n\r\n",
      [reply, handler](const boost::system::error_code& ec, std::size_t) mutable {
        if (ec) {
          HTTPConnectResult result;
          result.outcome = HTTPConnectOutcome::eReadError;
          result.error = ec;
          handler(result);
          return;
        }
        auto data = reply->data();
        std::string text(boost::asio::buffers_begin(data), boost::asio::buffers_end(data));
        handler(ParseHTTPConnectReply(text));
      });
}

}  // namespace transport
}  // namespace i2p

#endif
