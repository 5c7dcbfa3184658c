#include "console/ListeningSocket.h"

#include <boost/asio/ip/address.hpp>

namespace i2p {
namespace http {

std::unique_ptr<boost::asio::ip::tcp::acceptor> BindAcceptor(boost::asio::io_context& service,
                                                              const std::string& address, int port) {
  auto addr = boost::asio::ip::make_address(address);  // throws on a bad address
  boost::asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(service);
  acceptor->open(ep.protocol());
  acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor->bind(ep);
  acceptor->listen();
  return acceptor;
}

}  // namespace http
}  // namespace i2p
