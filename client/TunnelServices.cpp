/*
 * Builds the running parts of a tunnel from settings that were already read and checked for type.
 * On the client side the type picks either a proxy, made by a factory from the front ends, or a
 * plain client tunnel made here. On the server side it picks one of three tunnel classes, and
 * ConfigureServerTunnel then applies the remaining settings to the finished object.
 */
#include "client/TunnelServices.h"

#include "base/Log.h"
#include "client/ClientFrontEnds.h"
#include "client/I2PTunnel.h"
#include "client/TunnelSection.h"

namespace i2p {
namespace client {

namespace {

std::shared_ptr<TCPIPAcceptor> MakeProxy(const std::string& name, const std::string& type,
                                         const ClientTunnelSettings& s, std::shared_ptr<ClientDestination> dest,
                                         const ClientFrontEnds& frontEnds) {
  // Any type other than "socks" is taken as the HTTP proxy, so the caller must pass only those
  // two. A missing factory on either branch falls through to the log line and the empty result.
  if (type == "socks") {
    if (frontEnds.socksProxy)
      return frontEnds.socksProxy({name, s.address, s.port, !s.outproxy.empty(), s.outproxy, s.destinationPort}, dest);
  } else if (frontEnds.httpProxy) {
    return frontEnds.httpProxy({name, s.address, s.port, s.outproxy, s.addressHelper, s.sendUserAgent}, dest);
  }
  LogPrint(eLogError, "Clients: Tunnel ", name, " of type ", type, " is not part of this program, skipped");
  return nullptr;
}

}  // namespace

std::shared_ptr<TCPIPAcceptor> MakeClientService(const std::string& name, const std::string& type,
                                                 const ClientTunnelSettings& s,
                                                 std::shared_ptr<ClientDestination> dest,
                                                 const ClientFrontEnds& frontEnds,
                                                 std::shared_ptr<ClientDestination> sharedDest) {
  // Only the proxies fall back to sharedDest; the client tunnel below receives dest as it is, even
  // when empty.
  if (type == "socks" || type == "httpproxy")
    return MakeProxy(name, type, s, dest ? std::move(dest) : std::move(sharedDest), frontEnds);
  auto tunnel = std::make_shared<I2PClientTunnel>(name, s.destination, s.address, s.port, dest, s.destinationPort);
  // An interval of 0 means no keep-alive and leaves the tunnel untouched.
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
  // Types other than "http" and "irc" end here as a plain tunnel.
  return std::make_shared<I2PServerTunnel>(name, s.host, s.port, dest, s.inPort, s.gzip);
}

void ConfigureServerTunnel(I2PServerTunnel& tunnel, const ServerTunnelSettings& s) {
  // Settings left empty or at their neutral value are not passed on, so the tunnel keeps what it
  // was constructed with.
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
