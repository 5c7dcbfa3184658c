#include "proxy/HTTPProxy.h"

#include "client/ServiceSources.h"

namespace i2p {
namespace proxy {

HTTPProxy::HTTPProxy(const std::string& name, const std::string& address, uint16_t port, const std::string& outproxy,
                     bool addressHelper, bool sendUserAgent,
                     std::shared_ptr<i2p::client::ClientDestination> localDestination)
    : TCPIPAcceptor(address, port,
                    localDestination ? localDestination : i2p::client::GetDefaultSharedDestination()),
      m_Name(name),
      m_OutproxyURL(outproxy),
      m_AddressHelper(addressHelper),
      m_SendUserAgent(sendUserAgent) {}

// Nothing speaks HTTP here yet: the client learns that at once.
std::shared_ptr<i2p::client::I2PServiceHandler> HTTPProxy::CreateHandler(std::shared_ptr<boost::asio::ip::tcp::socket>) {
  return nullptr;
}

}  // namespace proxy
}  // namespace i2p
