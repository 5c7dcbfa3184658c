#ifndef TUNNEL_TUNNEL_TRANSPORTS_H
#define TUNNEL_TUNNEL_TRANSPORTS_H

// The transports as the tunnel layer reaches them: the global transports
// manager, unless a test has put a double in its place. Senders, endpoints
// and the tunnels manager go through this and nothing else, so one
// replacement covers every road out of the tunnel layer.

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>

#include "data/Tag.h"
#include "i2np/I2NPServices.h"

namespace i2p {
namespace data {
class PeerOrdering;
class RouterInfo;
}  // namespace data
namespace transport {
class TransportSession;
}

namespace tunnel {

using TransportSessionFuture = std::future<std::shared_ptr<i2p::transport::TransportSession> >;

class TunnelTransports {
 public:
  virtual ~TunnelTransports() = default;
  // Hands the list to the transports' thread; the future yields the session
  // that took it, or nothing.
  virtual TransportSessionFuture SendMessages(const i2p::data::IdentHash& ident,
                                              I2NPMessageList&& msgs) = 0;
  virtual void SendMessage(const i2p::data::IdentHash& ident, std::shared_ptr<I2NPMessage> msg) = 0;
  virtual bool IsOnline() const = 0;
  // Transit traffic sent in the last second, bytes per second.
  virtual uint32_t GetTransitBandwidth() const { return 0; }
  virtual void UpdateTotalTransitTransmittedBytes(uint32_t) {}
  // Milliseconds a proxy adds to every round trip.
  virtual int GetLocalDelay() const { return 0; }

  // What the choice of a tunnel's first hop asks of the peers; without a
  // peer table: no peers and nothing restricted.
  virtual std::shared_ptr<const i2p::data::RouterInfo> GetRandomPeer(bool /*highBandwidth*/,
                                                                      i2p::data::PeerOrdering* /*ordering*/) const {
    return nullptr;
  }
  virtual bool IsConnected(const i2p::data::IdentHash& /*ident*/) const { return false; }
  virtual size_t GetNumPeers() const { return 0; }
  virtual bool IsTooManyConnectionsFromSubnet(std::shared_ptr<const i2p::data::RouterInfo> /*router*/) const {
    return false;
  }
  virtual bool RoutesRestricted() const { return false; }
  virtual std::shared_ptr<const i2p::data::RouterInfo> GetRestrictedPeer() const { return nullptr; }
};

// Never null.
std::shared_ptr<TunnelTransports> GetTunnelTransports();
// Empty: back to the global transports manager.
void SetTunnelTransports(std::shared_ptr<TunnelTransports> transports);

}  // namespace tunnel
}  // namespace i2p

#endif
