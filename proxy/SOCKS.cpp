/*
 * Creates a handler for each accepted connection and holds what the handlers share: the UDP ports
 * in use and a two-way table of names and fake addresses. A port from GetNextLocalUDPEndpoint
 * stays taken until ReleaseLocalUDPPort gets the same number back. ResolveAddress enters a name in
 * both maps, which must stay in step, and GetResolvedAddress leads back from address to name;
 * entries are not removed. The containers have no lock and rely on being used from one thread.
 */
#include "proxy/SOCKS.h"

#include <functional>

#include "client/ServiceSources.h"
#include "proxy/SOCKSHandler.h"

namespace i2p {
namespace proxy {

SOCKSServer::SOCKSServer(const std::string& name, const std::string& address, uint16_t port, bool outEnable,
                         const std::string& outAddress, uint16_t outPort,
                         std::shared_ptr<i2p::client::ClientDestination> localDestination)
    : TCPIPAcceptor(address, port,
                    localDestination ? localDestination : i2p::client::GetDefaultSharedDestination()),
      m_Name(name) {
  if (outEnable && !outAddress.empty()) SetUpstreamProxy(outAddress, outPort);
}

void SOCKSServer::SetUpstreamProxy(const std::string& address, uint16_t port) {
  m_UpstreamProxyAddress = address;
  m_UpstreamProxyPort = port;
  m_UseUpstreamProxy = true;
}

std::shared_ptr<i2p::client::I2PServiceHandler> SOCKSServer::CreateHandler(
    std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
  // shared_from_this needs the server to be owned by a shared_ptr already.
  return std::make_shared<SOCKSHandler>(std::static_pointer_cast<SOCKSServer>(shared_from_this()),
                                        std::move(socket), m_UpstreamProxyAddress, m_UpstreamProxyPort,
                                        m_UseUpstreamProxy);
}

boost::asio::ip::udp::endpoint SOCKSServer::GetNextLocalUDPEndpoint() {
  const auto& tcp = GetLocalEndpoint();
  // The counter has 32 bits because a 16-bit one would wrap after 65535 and never end the loop.
  // Only this server's own set is consulted and nothing is bound, so binding can still fail. With
  // TCP port 4447 and UDP 4447 taken, the result is 4448.
  for (uint32_t port = tcp.port(); port <= 0xFFFF; port++) {
    if (!port || m_LocalUDPPorts.count(static_cast<uint16_t>(port))) continue;
    m_LocalUDPPorts.insert(static_cast<uint16_t>(port));
    return {tcp.address(), static_cast<uint16_t>(port)};
  }
  return {tcp.address(), 0};
}

void SOCKSServer::ReleaseLocalUDPPort(uint16_t port) { m_LocalUDPPorts.erase(port); }

uint32_t SOCKSServer::FakeAddressSlot(const std::string& name) {
  return SOCKS_FAKE_ADDRESS_NET | (std::hash<std::string>{}(name) & SOCKS_FAKE_ADDRESS_MASK);
}

// A name whose slot another name holds takes the next free address, so two
// names never share one and a later request never reaches the wrong name.
uint32_t SOCKSServer::ResolveAddress(const std::string& name) {
  auto known = m_NameAddresses.find(name);
  if (known != m_NameAddresses.end()) return known->second;
  const uint32_t slot = FakeAddressSlot(name) & SOCKS_FAKE_ADDRESS_MASK;
  for (uint32_t i = 0; i <= SOCKS_FAKE_ADDRESS_MASK; i++) {
    const uint32_t address = SOCKS_FAKE_ADDRESS_NET | ((slot + i) & SOCKS_FAKE_ADDRESS_MASK);
    // emplace leaves an occupied address alone and reports false, so one step both tests and
    // claims it.
    if (m_ResolvedNames.emplace(address, name).second) {
      m_NameAddresses.emplace(name, address);
      return address;
    }
  }
  // Cannot be mistaken for an assigned address, as those all have 255 as their top byte.
  return 0;
}

std::string SOCKSServer::GetResolvedAddress(uint32_t address) const {
  auto it = m_ResolvedNames.find(address);
  return it != m_ResolvedNames.end() ? it->second : std::string();
}

}  // namespace proxy
}  // namespace i2p
