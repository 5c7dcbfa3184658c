#include "client/TunnelServices.h"

#include "base/Log.h"
#include "client/I2PTunnel.h"
#include "client/TunnelSection.h"
#include "proxy/HTTPProxy.h"
#include "proxy/SOCKS.h"

namespace i2p {
namespace client {

std::shared_ptr<TCPIPAcceptor> MakeClientService(const std::string& name, const std::string& type,
                                                 const ClientTunnelSettings& s,
                                                 std::shared_ptr<ClientDestination> dest) {
  if (type == "socks")
    return std::make_shared<i2p::proxy::SOCKSServer>(name, s.address, s.port, !s.outproxy.empty(), s.outproxy,
                                                     s.destinationPort, dest);
  if (type == "httpproxy")
    return std::make_shared<i2p::proxy::HTTPProxy>(name, s.address, s.port, s.outproxy, s.addressHelper,
                                                   s.sendUserAgent, dest);
  auto tunnel = std::make_shared<I2PClientTunnel>(name, s.destination, s.address, s.port, dest, s.destinationPort);
  if (s.keepAliveInterval) {
    tunnel->SetKeepAliveInterval(s.keepAliveInterval);
    LogPrint(eLogInfo, "Clients: I2P Client tunnel keep alive interval set to ", s.keepAliveInterval);
  }
  return tunnel;
}

std::shared_ptr<I2PServerTunnel> MakeServerTunnel(const std::string& name, const std::string& type,
                                                  const ServerTunnelSettings& s,
                                                  std::shared_ptr<ClientDestination> dest) {
  if (type == "http")
    return std::make_shared<I2PServerTunnelHTTP>(name, s.host, s.port, dest, s.hostOverride, s.inPort, s.gzip,
                                                 s.i2pHeaders);
  if (type == "irc")
    return std::make_shared<I2PServerTunnelIRC>(name, s.host, s.port, dest, s.webircPassword, s.inPort, s.gzip);
  return std::make_shared<I2PServerTunnel>(name, s.host, s.port, dest, s.inPort, s.gzip);
}

void ConfigureServerTunnel(I2PServerTunnel& tunnel, const ServerTunnelSettings& s) {
  if (!s.address.empty()) tunnel.SetLocalAddress(s.address);
  if (!s.uniqueLocal) {
    LogPrint(eLogInfo, "Clients: Disabling loopback address mapping");
    tunnel.SetUniqueLocal(false);
  }
  if (s.ssl) tunnel.SetSSL(true);
  if (!s.accessList.empty()) tunnel.SetAccessList(ParseAccessList(s.accessList));
}

}  // namespace client
}  // namespace i2p
