#ifndef CLIENT_TUNNEL_SERVICES_H
#define CLIENT_TUNNEL_SERVICES_H

// The service of one tunnel-file section, made from its settings on the
// destination the section chose (empty: the service's own fallback). Each
// throws a std::exception when the service cannot be made (an address that
// does not parse, say).

#include <memory>
#include <string>

namespace i2p {
namespace client {

class ClientDestination;
class TCPIPAcceptor;
class I2PServerTunnel;
struct ClientTunnelSettings;
struct ClientFrontEnds;
struct ServerTunnelSettings;

// "client", "socks" or "httpproxy", not yet started. The proxies come from
// the front ends' factories, on sharedDest when dest is empty; without that
// factory the section is logged and nothing is made (empty).
std::shared_ptr<TCPIPAcceptor> MakeClientService(const std::string& name, const std::string& type,
                                                 const ClientTunnelSettings& settings,
                                                 std::shared_ptr<ClientDestination> dest,
                                                 const ClientFrontEnds& frontEnds,
                                                 std::shared_ptr<ClientDestination> sharedDest);
// "server", "http" or "irc", not yet started.
std::shared_ptr<I2PServerTunnel> MakeServerTunnel(const std::string& name, const std::string& type,
                                                  const ServerTunnelSettings& settings,
                                                  std::shared_ptr<ClientDestination> dest);
// Local address, loopback mapping, TLS and access list.
void ConfigureServerTunnel(I2PServerTunnel& tunnel, const ServerTunnelSettings& settings);

}  // namespace client
}  // namespace i2p

#endif
