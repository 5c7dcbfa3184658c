/*
 * Forwards the tunnel layer's calls to the global transports manager unless another implementation
 * has been installed. One process-wide atomic pointer holds the current choice:
 * GetTunnelTransports loads it and SetTunnelTransports replaces it. Callers receive a shared_ptr,
 * so an implementation replaced during a call lives on until they release it.
 */
#include "tunnel/TunnelTransports.h"

#include <utility>

#include "base/AtomicSharedPtr.h"
#include "transport/Transports.h"

namespace i2p {
namespace tunnel {

namespace {

// Keeps no state, so a single instance serves all callers. It also overrides the methods that have
// a default body in the interface: one left out would still compile and quietly answer with the
// default, such as zero delay or no peers.
class GlobalTransports : public TunnelTransports {
 public:
  TransportSessionFuture SendMessages(const i2p::data::IdentHash& ident,
                                      I2NPMessageList&& msgs) override {
    return i2p::transport::transports.SendMessages(ident, std::move(msgs));
  }
  void SendMessage(const i2p::data::IdentHash& ident, std::shared_ptr<I2NPMessage> msg) override {
    i2p::transport::transports.SendMessage(ident, std::move(msg));
  }
  bool IsOnline() const override { return i2p::transport::transports.IsOnline(); }
  uint32_t GetTransitBandwidth() const override { return i2p::transport::transports.GetTransitBandwidth(); }
  void UpdateTotalTransitTransmittedBytes(uint32_t numBytes) override {
    i2p::transport::transports.UpdateTotalTransitTransmittedBytes(numBytes);
  }
  int GetLocalDelay() const override { return i2p::transport::transports.GetLocalDelay(); }
  std::shared_ptr<const i2p::data::RouterInfo> GetRandomPeer(bool highBandwidth,
                                                              i2p::data::PeerOrdering* ordering) const override {
    return i2p::transport::transports.GetRandomPeer(highBandwidth, ordering);
  }
  bool IsConnected(const i2p::data::IdentHash& ident) const override {
    return i2p::transport::transports.IsConnected(ident);
  }
  size_t GetNumPeers() const override { return i2p::transport::transports.GetNumPeers(); }
  bool IsTooManyConnectionsFromSubnet(std::shared_ptr<const i2p::data::RouterInfo> router) const override {
    return i2p::transport::transports.IsTooManyConnectionsFromSubnet(std::move(router));
  }
  bool RoutesRestricted() const override { return i2p::transport::transports.RoutesRestricted(); }
  std::shared_ptr<const i2p::data::RouterInfo> GetRestrictedPeer() const override {
    return i2p::transport::transports.GetRestrictedPeer();
  }
};

std::shared_ptr<TunnelTransports> DefaultTransports() {
  // Created on first use, which C++ makes thread-safe, and returned again whenever the default is
  // restored.
  static auto global = std::make_shared<GlobalTransports>();
  return global;
}

i2p::util::AtomicSharedPtr<TunnelTransports>& InstalledTransports() {
  static i2p::util::AtomicSharedPtr<TunnelTransports> current{DefaultTransports()};
  return current;
}

}  // namespace

std::shared_ptr<TunnelTransports> GetTunnelTransports() { return InstalledTransports().load(); }

void SetTunnelTransports(std::shared_ptr<TunnelTransports> transports) {
  // An empty pointer is turned into the default before it is stored, which is what keeps
  // GetTunnelTransports from returning null.
  InstalledTransports().store(transports ? std::move(transports) : DefaultTransports());
}

}  // namespace tunnel
}  // namespace i2p
