#ifndef GARLIC_GARLIC_SERVICES_H
#define GARLIC_GARLIC_SERVICES_H

// What the garlic layer needs of the tunnels and the transports, which sit
// above it. The tunnel classes implement these interfaces; the router's
// wiring registers the transports manager while it runs. Tests put doubles
// in their place.

#include <cstdint>
#include <memory>

#include "data/Tag.h"
#include "i2np/I2NPServices.h"

namespace i2p {

class I2NPMessage;

namespace garlic {

// Any transport: the mask of compatible transports that accepts all.
constexpr uint8_t GARLIC_ANY_TRANSPORTS = 0xFF;

// One of our outbound tunnels, as garlic sessions and clove delivery use it.
class GarlicOutboundTunnel {
 public:
  virtual ~GarlicOutboundTunnel() = default;
  // True while the tunnel is built and usable.
  virtual bool IsEstablished() const = 0;
  // Sends msg through the tunnel; at its far end it goes to the router
  // gatewayHash, into that router's tunnel gatewayTunnelID when that is not
  // 0, or to the router itself when it is 0. A null gatewayHash delivers at
  // the endpoint router itself.
  virtual void SendTunnelDataMsgTo(const uint8_t* gatewayHash, uint32_t gatewayTunnelID,
                                   std::shared_ptr<I2NPMessage> msg) = 0;
};

// A pool of our tunnels. The pool that an inbound tunnel reports through
// I2NPTunnelView::GetPoolHandler is one of these.
class GarlicTunnelPool : public I2NPPoolHandler {
 public:
  // An established tunnel other than excluded (may be null) whose far end
  // reaches a router with one of the transports in compatibleTransports;
  // null when the pool has none.
  virtual std::shared_ptr<I2NPTunnelView> GetNextInboundTunnel(
      std::shared_ptr<const I2NPTunnelView> excluded, uint8_t compatibleTransports) = 0;
  virtual std::shared_ptr<GarlicOutboundTunnel> GetNextOutboundTunnel(
      std::shared_ptr<const GarlicOutboundTunnel> excluded, uint8_t compatibleTransports) = 0;
  // A test reply delivered in a clove: msgID and the send time in monotonic
  // microseconds; true when a test with that ID was pending in the pool.
  virtual bool ProcessTunnelTest(uint32_t msgID, uint64_t sendTime) = 0;
  using I2NPPoolHandler::ProcessTunnelTest;
};

// Direct delivery to another router.
class GarlicTransports {
 public:
  virtual ~GarlicTransports() = default;
  virtual void SendMessage(const data::IdentHash& ident, std::shared_ptr<I2NPMessage> msg) = 0;
};

// Replaces the registered transports; null clears them. Published as one
// snapshot, so it may change while other threads send.
void SetGarlicTransports(std::shared_ptr<GarlicTransports> transports);
// Null when none is registered.
std::shared_ptr<GarlicTransports> GetGarlicTransports();

}  // namespace garlic
}  // namespace i2p

#endif
