#ifndef TRANSPORT_SOCKS5_H
#define TRANSPORT_SOCKS5_H

// SOCKS5 client (CONNECT, no authentication) on an already connected stream
// socket: a TCP socket or a local stream socket. Each exchange is a chain of
// asynchronous steps that ends in exactly one call of the completion handler
// with the error code (none on success); the socket is then the caller's,
// neither closed nor reused here. No step has a time-out of its own: the
// caller bounds the whole exchange. This header pulls in Boost.Asio; include
// it only where a proxy is reached.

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

namespace i2p {
namespace transport {

constexpr uint8_t SOCKS5_VERSION = 5;
constexpr uint8_t SOCKS5_COMMAND_CONNECT = 1;
constexpr uint8_t SOCKS5_ATYP_IPV4 = 1;
constexpr uint8_t SOCKS5_ATYP_NAME = 3;
constexpr uint8_t SOCKS5_ATYP_IPV6 = 4;
constexpr size_t SOCKS5_REPLY_BUFFER_SIZE = 258;  // longest address and port after the 5 bytes read first

// The error a handler gets for a non-zero reply code (general failure,
// ruleset, network, host, refused, TTL, command, address type; anything else
// counts as aborted).
boost::system::error_code Socks5ReplyError(uint8_t code);
// Bytes that follow the first 5 of a successful reply, port included; 0 for
// an unknown address type or an empty host name.
size_t Socks5ReplyRemaining(uint8_t addressType, uint8_t fifthByte);
// The CONNECT requests, with zero bytes left where the request writer puts the
// header and the port. Empty when the target cannot be put in a request.
std::shared_ptr<std::vector<uint8_t>> CreateSocks5Request(const boost::asio::ip::address& address);
std::shared_ptr<std::vector<uint8_t>> CreateSocks5Request(const std::string& host);

inline boost::system::error_code Socks5Error(int errc) {
  return boost::system::error_code(errc, boost::system::system_category());
}

template <typename Socket, typename Handler>
void Socks5ReadReply(Socket& s, Handler handler) {
  auto reply = std::make_shared<std::vector<uint8_t>>(SOCKS5_REPLY_BUFFER_SIZE);
  boost::asio::async_read(
      s, boost::asio::buffer(reply->data(), 5), boost::asio::transfer_all(),
      [&s, reply, handler](const boost::system::error_code& ec, std::size_t) mutable {
        if (ec) {
          handler(ec);
          return;
        }
        uint8_t code = (*reply)[1];
        if (code) {
          handler(Socks5ReplyError(code));
          return;
        }
        size_t remaining = Socks5ReplyRemaining((*reply)[3], (*reply)[4]);
        if (!remaining) {
          handler(Socks5Error(EFAULT));
          return;
        }
        boost::asio::async_read(
            s, boost::asio::buffer(reply->data(), remaining), boost::asio::transfer_all(),
            [reply, handler](const boost::system::error_code& ec, std::size_t) mutable {
              handler(ec ? Socks5Error(ECONNABORTED) : boost::system::error_code());
            });
      });
}

// The request writer: fills in the header and the port of a request made by
// CreateSocks5Request and sends it.
template <typename Socket, typename Handler>
void Socks5Connect(Socket& s, Handler handler, std::shared_ptr<std::vector<uint8_t>> request,
                   uint16_t port) {
  if (!request || request->size() <= 5) {
    handler(Socks5Error(ENOBUFS));
    return;
  }
  auto& r = *request;
  r[0] = SOCKS5_VERSION;
  r[1] = SOCKS5_COMMAND_CONNECT;
  r[2] = 0;
  r[r.size() - 2] = static_cast<uint8_t>(port >> 8);
  r[r.size() - 1] = static_cast<uint8_t>(port);
  boost::asio::async_write(
      s, boost::asio::buffer(r), boost::asio::transfer_all(),
      [&s, request, handler](const boost::system::error_code& ec, std::size_t) mutable {
        if (ec)
          handler(ec);
        else
          Socks5ReadReply(s, handler);
      });
}

template <typename Socket, typename Handler>
void Socks5Connect(Socket& s, const boost::asio::ip::tcp::endpoint& target, Handler handler) {
  auto request = CreateSocks5Request(target.address());
  if (!request) {
    handler(Socks5Error(EFAULT));
    return;
  }
  Socks5Connect(s, handler, request, target.port());
}

template <typename Socket, typename Handler>
void Socks5Connect(Socket& s, const std::pair<std::string, uint16_t>& target, Handler handler) {
  auto request = CreateSocks5Request(target.first);
  if (!request) {
    handler(Socks5Error(ENAMETOOLONG));
    return;
  }
  Socks5Connect(s, handler, request, target.second);
}

// Greeting, method choice, then CONNECT to the target (an endpoint or a pair
// of host name and port).
template <typename Socket, typename Target, typename Handler>
void Socks5Handshake(Socket& s, Target target, Handler handler) {
  static const uint8_t greeting[3] = {SOCKS5_VERSION, 1, 0};  // one method: none
  auto choice = std::make_shared<std::vector<uint8_t>>(2);
  boost::asio::async_write(
      s, boost::asio::buffer(greeting, sizeof(greeting)), boost::asio::transfer_all(),
      [&s, choice, target = std::move(target), handler](const boost::system::error_code& ec,
                                                        std::size_t) mutable {
        if (ec) {
          handler(ec);
          return;
        }
        boost::asio::async_read(
            s, boost::asio::buffer(*choice), boost::asio::transfer_all(),
            [&s, choice, target = std::move(target), handler](const boost::system::error_code& ec,
                                                              std::size_t) mutable {
              if (ec) {
                handler(ec);
                return;
              }
              if ((*choice)[1] != 0) {
                handler(Socks5Error(EINVAL));
                return;
              }
              Socks5Connect(s, target, handler);
            });
      });
}

}  // namespace transport
}  // namespace i2p

#endif
