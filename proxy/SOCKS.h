#ifndef PROXY_SOCKS_H
#define PROXY_SOCKS_H

// The SOCKS proxy of the main configuration and the tunnel files: SOCKS 4,
// 4a and 5 for host names only. Names ending in ".i2p" are reached over
// streams of the proxy's destination, other names through an upstream
// SOCKS5 proxy when one is set; UDP ASSOCIATE opens a local UDP port
// forwarded to one overlay destination, and RESOLVE (0xF0) answers a name
// with an address of 255.0.0.0/8 that later requests may name instead.
//
// Threads: the handlers, the UDP ports in use and the resolved names live
// on the destination's thread; Start and Stop come from the client context.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/udp.hpp>

#include "client/I2PService.h"

namespace i2p {
namespace proxy {

constexpr uint32_t SOCKS_FAKE_ADDRESS_NET = 0xFF000000;  // 255.0.0.0/8
constexpr uint32_t SOCKS_FAKE_ADDRESS_MASK = 0x00FFFFFF;

class SOCKSServer : public i2p::client::TCPIPAcceptor {
 public:
  // An empty destination means the shared local destination. Throws when
  // address is not an IP address. The upstream is used when outEnable is
  // set and outAddress is not empty.
  SOCKSServer(const std::string& name, const std::string& address, uint16_t port, bool outEnable,
              const std::string& outAddress, uint16_t outPort,
              std::shared_ptr<i2p::client::ClientDestination> localDestination);

  const char* GetName() override { return m_Name.c_str(); }
  // Port 0: outAddress is the path of a local stream socket. Before Start.
  void SetUpstreamProxy(const std::string& address, uint16_t port);
  bool IsOutproxyEnabled() const { return m_UseUpstreamProxy; }
  const std::string& GetOutproxyAddress() const { return m_UpstreamProxyAddress; }
  uint16_t GetOutproxyPort() const { return m_UpstreamProxyPort; }

  // On the destination's thread.
  // The next free UDP endpoint on the listen address, from the TCP port on,
  // taken; port 0 when none is free.
  boost::asio::ip::udp::endpoint GetNextLocalUDPEndpoint();
  void ReleaseLocalUDPPort(uint16_t port);
  // The name's address in 255.0.0.0/8 (host order), the same for the
  // server's life; 0 when every address is taken.
  uint32_t ResolveAddress(const std::string& name);
  bool HasResolvedAddresses() const { return !m_ResolvedNames.empty(); }
  // The name given that address; empty when none.
  std::string GetResolvedAddress(uint32_t address) const;
  // Where a name's address is looked for first.
  static uint32_t FakeAddressSlot(const std::string& name);

 protected:
  std::shared_ptr<i2p::client::I2PServiceHandler> CreateHandler(
      std::shared_ptr<boost::asio::ip::tcp::socket> socket) override;

 private:
  std::string m_Name;
  std::string m_UpstreamProxyAddress;
  uint16_t m_UpstreamProxyPort = 0;
  bool m_UseUpstreamProxy = false;
  std::set<uint16_t> m_LocalUDPPorts;
  std::map<uint32_t, std::string> m_ResolvedNames;         // by address
  std::unordered_map<std::string, uint32_t> m_NameAddresses;  // by name
};

}  // namespace proxy
}  // namespace i2p

#endif
