#ifndef TESTS_CONSOLE_CONTROL_CLIENT_H
#define TESTS_CONSOLE_CONTROL_CLIENT_H

// A TLS client of the control interface that takes any certificate.

#include <sys/socket.h>

#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace testutil {

// Sends each piece as a TLS record of its own and reads until the service
// closes (or 5 s pass); empty when it closed without a reply.
template <typename Socket, typename Endpoint>
inline std::string ExchangeOn(const Endpoint& endpoint, const std::vector<std::string>& pieces) {
  boost::asio::io_context io;
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  ctx.set_verify_mode(boost::asio::ssl::verify_none);
  boost::asio::ssl::stream<Socket> s(io, ctx);
  s.lowest_layer().connect(endpoint);
  timeval tv{5, 0};
  setsockopt(s.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  s.handshake(boost::asio::ssl::stream_base::client);
  for (const auto& p : pieces) boost::asio::write(s, boost::asio::buffer(p));
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

}  // namespace testutil

#endif
