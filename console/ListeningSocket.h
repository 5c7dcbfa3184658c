#ifndef CONSOLE_LISTENING_SOCKET_H
#define CONSOLE_LISTENING_SOCKET_H

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace i2p {
namespace http {

// A TCP acceptor bound to a text address and port; throws when the address
// does not parse or the port cannot be bound.
std::unique_ptr<boost::asio::ip::tcp::acceptor> BindAcceptor(boost::asio::io_context& service,
                                                              const std::string& address, int port);

}  // namespace http
}  // namespace i2p

#endif
