#ifndef PROXY_SOCKS_H
#define PROXY_SOCKS_H

// The SOCKS proxy of the main configuration and the tunnel files. Not built
// yet: until it is, it listens and closes every connection it accepts.

#include <memory>
#include <string>

#include "client/I2PService.h"

namespace i2p {
namespace proxy {

class SOCKSServer : public i2p::client::TCPIPAcceptor {
 public:
  // An empty destination means the shared local destination. Throws when
  // address is not an IP address.
  SOCKSServer(const std::string& name, const std::string& address, uint16_t port, bool outEnable,
              const std::string& outAddress, uint16_t outPort,
              std::shared_ptr<i2p::client::ClientDestination> localDestination);

  const char* GetName() override { return m_Name.c_str(); }
  bool IsOutproxyEnabled() const { return m_OutproxyEnabled; }
  const std::string& GetOutproxyAddress() const { return m_OutproxyAddress; }
  uint16_t GetOutproxyPort() const { return m_OutproxyPort; }

 protected:
  std::shared_ptr<i2p::client::I2PServiceHandler> CreateHandler(
      std::shared_ptr<boost::asio::ip::tcp::socket> socket) override;

 private:
  std::string m_Name;
  bool m_OutproxyEnabled;
  std::string m_OutproxyAddress;
  uint16_t m_OutproxyPort;
};

}  // namespace proxy
}  // namespace i2p

#endif
