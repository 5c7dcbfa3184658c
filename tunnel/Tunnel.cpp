#include "tunnel/Tunnel.h"

#include "base/Log.h"

namespace i2p {
namespace tunnel {

Tunnels tunnels;

void Tunnels::Start() { m_IsRunning = true; }

void Tunnels::Stop() { m_IsRunning = false; }

void Tunnels::SetMaxNumTransitTunnels(uint32_t maxNumTransitTunnels) {
  if (maxNumTransitTunnels > 0 && m_MaxNumTransitTunnels != maxNumTransitTunnels) {
    LogPrint(eLogDebug, "Tunnel: Max number of transit tunnels set to ", maxNumTransitTunnels);
    m_MaxNumTransitTunnels = maxNumTransitTunnels;
  }
}

}  // namespace tunnel
}  // namespace i2p
