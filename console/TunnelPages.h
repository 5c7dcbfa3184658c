#ifndef CONSOLE_TUNNEL_PAGES_H
#define CONSOLE_TUNNEL_PAGES_H

// The pages "tunnels" (every own tunnel, one line each, and the tunnels'
// two queue sizes) and "transit_tunnels" (the tunnels carried for others).
// Both read copies of the tunnel manager's lists on the console's thread.

#include <cstddef>
#include <memory>
#include <ostream>
#include <vector>

#include "tunnel/TransitTunnel.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace http {

struct TunnelsFacts {
  size_t queueSize = 0, tbmQueueSize = 0;
  std::shared_ptr<i2p::tunnel::TunnelPool> exploratory;
  std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel>> inbound;
  std::vector<std::shared_ptr<i2p::tunnel::OutboundTunnel>> outbound;
};

void WriteTunnels(std::ostream& s, const TunnelsFacts& facts);
void ShowTunnels(std::ostream& s);

void WriteTransitTunnels(std::ostream& s, const std::vector<std::shared_ptr<i2p::tunnel::TransitTunnel>>& transit);
void ShowTransitTunnels(std::ostream& s);

}  // namespace http
}  // namespace i2p

#endif
