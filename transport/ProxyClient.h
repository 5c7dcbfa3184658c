#ifndef TRANSPORT_PROXY_CLIENT_H
#define TRANSPORT_PROXY_CLIENT_H

// HTTP CONNECT through an HTTP proxy on an already connected stream socket,
// with the request and reply reading of base/ProxyCodec.h. The SOCKS5 client
// is in Socks5.h. This header pulls in Boost.Asio; include it only where a
// proxy is reached.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "base/HTTP.h"
#include "base/ProxyCodec.h"

namespace i2p {
namespace transport {

using i2p::util::HTTP_CONNECT_MAX_REPLY_SIZE;
using i2p::util::HTTPConnectOutcome;
using i2p::util::HTTPConnectResult;

inline std::string CreateHTTPConnectRequest(const boost::asio::ip::tcp::endpoint& target,
                                            const std::string& proxyAuthorization) {
  return i2p::util::CreateHTTPConnectRequest(target.address().to_string(), target.port(),
                                             proxyAuthorization);
}

// The reply head, read in the pieces the reader asks for.
struct HTTPConnectReading {
  i2p::util::HTTPConnectReplyReader reader;
  std::array<char, i2p::http::HTTP_EOH.size()> piece;
};

template <typename Socket, typename Handler>
void HTTPConnectReadReply(Socket& s, std::shared_ptr<HTTPConnectReading> reading, Handler handler) {
  if (reading->reader.IsDone()) {
    handler(reading->reader.GetResult());
    return;
  }
  s.async_read_some(boost::asio::buffer(reading->piece.data(), reading->reader.NextReadSize()),
                    [&s, reading, handler](const boost::system::error_code& ec, std::size_t n) mutable {
                      if (ec) {
                        handler(i2p::util::HTTPConnectReadError(ec));
                        return;
                      }
                      reading->reader.Add(reading->piece.data(), n);
                      HTTPConnectReadReply(s, reading, handler);
                    });
}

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
  HTTPConnectReadReply(s, std::make_shared<HTTPConnectReading>(), handler);
}

}  // namespace transport
}  // namespace i2p

#endif
