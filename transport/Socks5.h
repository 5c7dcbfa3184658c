#ifndef TRANSPORT_SOCKS5_H
#define TRANSPORT_SOCKS5_H

// SOCKS5 client (CONNECT, no authentication) on an already connected stream
// socket: a TCP socket or a local stream socket. The bytes and errors are
// those of base/ProxyCodec.h; this drives its exchange with asynchronous
// steps, which end in exactly one call of the completion handler with the
// error code (none on success); the socket is then the caller's, neither
// closed nor reused here. No step has a time-out of its own: the caller
// bounds the whole exchange. This header pulls in Boost.Asio; include it
// only where a proxy is reached.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "base/ProxyCodec.h"

namespace i2p {
namespace transport {

// Runs the exchange's steps on the socket until it is done.
template <typename Socket, typename Handler>
void Socks5Run(Socket& s, std::shared_ptr<i2p::util::Socks5Exchange> exchange, Handler handler) {
  using Kind = i2p::util::Socks5Exchange::Step::Kind;
  auto step = exchange->Next();
  if (step.kind == Kind::eDone) {
    handler(step.error);
    return;
  }
  auto next = [&s, exchange, handler](const boost::system::error_code& ec, std::size_t) mutable {
    exchange->Completed(ec);
    Socks5Run(s, exchange, handler);
  };
  auto buffer = boost::asio::buffer(step.data, step.size);
  if (step.kind == Kind::eWrite)
    boost::asio::async_write(s, buffer, boost::asio::transfer_all(), std::move(next));
  else
    boost::asio::async_read(s, buffer, boost::asio::transfer_all(), std::move(next));
}

template <typename Socket, typename Handler>
void Socks5ReadReply(Socket& s, Handler handler) {
  Socks5Run(s, std::make_shared<i2p::util::Socks5Exchange>(i2p::util::Socks5Exchange::FromReply()),
            handler);
}

// The request writer: fills in the header and the port of a CONNECT request
// (the target's address type and address already in place) and sends it.
template <typename Socket, typename Handler>
void Socks5Connect(Socket& s, Handler handler, std::shared_ptr<std::vector<uint8_t>> request,
                   uint16_t port) {
  std::vector<uint8_t> r;
  if (request && request->size() > 5) {
    r = *request;
    r[0] = i2p::util::SOCKS5_VERSION;
    r[1] = i2p::util::SOCKS5_COMMAND_CONNECT;
    r[2] = 0;
    r[r.size() - 2] = static_cast<uint8_t>(port >> 8);
    r[r.size() - 1] = static_cast<uint8_t>(port);
  }
  Socks5Run(s,
            std::make_shared<i2p::util::Socks5Exchange>(
                i2p::util::Socks5Exchange::FromRequest(std::move(r))),
            handler);
}

// The CONNECT request for a target: an endpoint, or a pair of host name and
// port; empty, with the reason, when the target cannot be put in one.
inline std::vector<uint8_t> Socks5ConnectRequest(const boost::asio::ip::tcp::endpoint& target,
                                                 boost::system::error_code& error) {
  auto request = i2p::util::CreateSocks5Request(i2p::util::SOCKS5_COMMAND_CONNECT, target.address(),
                                                target.port());
  if (request.empty()) error = i2p::util::ProxyError(EFAULT);
  return request;
}
inline std::vector<uint8_t> Socks5ConnectRequest(const std::pair<std::string, uint16_t>& target,
                                                 boost::system::error_code& error) {
  auto request =
      i2p::util::CreateSocks5Request(i2p::util::SOCKS5_COMMAND_CONNECT, target.first, target.second);
  if (request.empty()) error = i2p::util::ProxyError(ENAMETOOLONG);
  return request;
}

// CONNECT to the target (an endpoint or a pair of host name and port) on a
// connection already past the method choice.
template <typename Socket, typename Target, typename Handler>
void Socks5Connect(Socket& s, const Target& target, Handler handler) {
  boost::system::error_code error;
  auto request = Socks5ConnectRequest(target, error);
  if (error) {
    handler(error);
    return;
  }
  Socks5Run(s,
            std::make_shared<i2p::util::Socks5Exchange>(
                i2p::util::Socks5Exchange::FromRequest(std::move(request))),
            handler);
}

// Greeting, method choice, then CONNECT to the target (an endpoint or a pair
// of host name and port). A target that fits no request fails after the
// method choice, before anything more is written.
template <typename Socket, typename Target, typename Handler>
void Socks5Handshake(Socket& s, const Target& target, Handler handler) {
  boost::system::error_code error;
  auto request = Socks5ConnectRequest(target, error);
  Socks5Run(s,
            std::make_shared<i2p::util::Socks5Exchange>(
                i2p::util::Socks5Exchange::FromGreeting(std::move(request), error)),
            handler);
}

}  // namespace transport
}  // namespace i2p

#endif
