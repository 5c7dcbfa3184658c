#include "proxy/SOCKS.h"

#include "client/ServiceSources.h"

namespace i2p {
namespace proxy {

SOCKSServer::SOCKSServer(const std::string& name, const std::string& address, uint16_t port, bool outEnable,
                         const std::string& outAddress, uint16_t outPort,
                         std::shared_ptr<i2p::client::ClientDestination> localDestination)
    : TCPIPAcceptor(address, port,
                    localDestination ? localDestination : i2p::client::GetDefaultSharedDestination()),
      m_Name(name),
      m_OutproxyEnabled(outEnable),
      m_OutproxyAddress(outAddress),
      m_OutproxyPort(outPort) {}

// Nothing speaks SOCKS here yet: the client learns that at once.
std::shared_ptr<i2p::client::I2PServiceHandler> SOCKSServer::CreateHandler(std::shared_ptr<boost::asio::ip::tcp::socket>) {
  return nullptr;
}

}  // namespace proxy
}  // namespace i2p
