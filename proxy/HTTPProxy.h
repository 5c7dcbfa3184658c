#ifndef PROXY_HTTP_PROXY_H
#define PROXY_HTTP_PROXY_H

// The HTTP proxy of the main configuration and the tunnel files. Not built
// yet: until it is, it listens and closes every connection it accepts.

#include <memory>
#include <string>

#include "client/I2PService.h"

namespace i2p {
namespace proxy {

class HTTPProxy : public i2p::client::TCPIPAcceptor {
 public:
  // An empty destination means the shared local destination. Throws when
  // address is not an IP address.
  HTTPProxy(const std::string& name, const std::string& address, uint16_t port, const std::string& outproxy,
            bool addressHelper, bool sendUserAgent, std::shared_ptr<i2p::client::ClientDestination> localDestination);

  const char* GetName() override { return m_Name.c_str(); }
  const std::string& GetOutproxyURL() const { return m_OutproxyURL; }
  bool IsAddressHelper() const { return m_AddressHelper; }
  bool IsSendUserAgent() const { return m_SendUserAgent; }

 protected:
  std::shared_ptr<i2p::client::I2PServiceHandler> CreateHandler(
      std::shared_ptr<boost::asio::ip::tcp::socket> socket) override;

 private:
  std::string m_Name, m_OutproxyURL;
  bool m_AddressHelper, m_SendUserAgent;
};

}  // namespace proxy
}  // namespace i2p

#endif
