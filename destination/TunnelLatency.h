#ifndef DESTINATION_TUNNEL_LATENCY_H
#define DESTINATION_TUNNEL_LATENCY_H

// How long a message through one of our tunnels is expected to take: its
// measured mean latency, or a fixed guess per hop while none is known.
// Lookups and stores wait this long for each tunnel on top of their own
// time-out.

#include "tunnel/Tunnel.h"

namespace i2p {
namespace client {

constexpr int UNKNOWN_HOP_LATENCY = 250;  // ms

inline int TunnelLatency(const i2p::tunnel::Tunnel& tunnel) {
  return tunnel.LatencyIsKnown() ? tunnel.GetMeanLatency() : UNKNOWN_HOP_LATENCY * tunnel.GetNumHops();
}

}  // namespace client
}  // namespace i2p

#endif
