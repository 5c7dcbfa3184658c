#ifndef TUNNEL_TUNNEL_H
#define TUNNEL_TUNNEL_H

// The tunnel manager: own inbound and outbound tunnels, pools and transit tunnels.

#include <atomic>
#include <cstdint>
#include <functional>

namespace i2p {
namespace tunnel {

class Tunnels {
 public:
  void Start();
  void Stop();

  void SetMaxNumTransitTunnels(uint32_t maxNumTransitTunnels);
  uint32_t GetMaxNumTransitTunnels() const { return m_MaxNumTransitTunnels; }

  int CountTransitTunnels() const { return 0; }
  int CountInboundTunnels() const { return 0; }
  int CountOutboundTunnels() const { return 0; }
  int GetTunnelCreationSuccessRate() const { return 0; }

 private:
  std::atomic<uint32_t> m_MaxNumTransitTunnels{25000};
  std::atomic<bool> m_IsRunning{false};
};

extern Tunnels tunnels;

}  // namespace tunnel
}  // namespace i2p

#endif
