/*
 * Adds a bound UDP socket to the server that ClosingServer provides; both ports are taken on
 * construction and given up in Stop.
 */
#include "protocols/SAM.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace i2p {
namespace client {

struct SAMBridge::Datagrams {
  Datagrams(const std::string& address, uint16_t port)
      : socket(service, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), port)) {}
  // Must stay declared before the socket, which is built on it and has to be destroyed first.
  boost::asio::io_context service;
  boost::asio::ip::udp::socket socket;
};

SAMBridge::SAMBridge(const std::string& address, uint16_t port, uint16_t portUDP, bool)
    : ClosingServer(address, port, "SAM"), m_Datagrams(std::make_unique<Datagrams>(address, portUDP)) {}

SAMBridge::~SAMBridge() { Stop(); }

void SAMBridge::Stop() {
  ClosingServer::Stop();
  // With an error code close does not throw, which matters when the destructor calls Stop.
  boost::system::error_code ec;
  m_Datagrams->socket.close(ec);
}

}  // namespace client
}  // namespace i2p
