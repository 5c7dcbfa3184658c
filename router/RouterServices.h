#ifndef ROUTER_ROUTER_SERVICES_H
#define ROUTER_ROUTER_SERVICES_H

// What the router context needs of the network database, the transports and
// the tunnels. Those services sit above the router context, so it cannot
// call them by name: each one fills in its group here when it starts (and
// clears it when it stops), and the router context calls through whatever
// is registered at the time. Tests fill the groups with doubles.
//
// A group is published as one immutable snapshot, like the message layer's
// entries: a caller works with the snapshot it took, so a group may be
// replaced while the "Router" thread or a transport thread uses it. An entry
// left empty counts as "nothing there": no floodfill, offline, not
// connected, no congestion, no exploratory pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include "data/Tag.h"

namespace i2p {
namespace data {
class RouterInfo;
}

class I2NPMessage;
class I2NPTunnelView;

// One of our own tunnels, as far as publishing and tunnel tests use it.
class RouterTunnelView {
 public:
  virtual ~RouterTunnelView() = default;
  virtual bool LatencyIsKnown() const = 0;
  virtual int GetMeanLatency() const = 0;  // whole milliseconds
  virtual int GetNumHops() const = 0;
};

class RouterOutboundTunnelView : public RouterTunnelView {
 public:
  // Delivered at the tunnel's far end to the router gateway: into its tunnel
  // gatewayTunnelID, or to that router itself when the ID is 0.
  virtual void SendTunnelDataMsgTo(const data::IdentHash& gateway, uint32_t gatewayTunnelID,
                                   std::shared_ptr<I2NPMessage> msg) = 0;
};

class RouterInboundTunnelView : public RouterTunnelView {
 public:
  // The tunnel as a reply path named in a message.
  virtual std::shared_ptr<const I2NPTunnelView> GetReplyTunnel() const = 0;
};

// The tunnel manager's exploratory pool.
class RouterTunnelPoolView {
 public:
  virtual ~RouterTunnelPoolView() = default;
  // An established tunnel whose far end reaches a router by one of the
  // transport bits in compatibleTransports; null when there is none.
  virtual std::shared_ptr<RouterOutboundTunnelView> GetNextOutboundTunnel(
      uint8_t compatibleTransports) = 0;
  virtual std::shared_ptr<RouterInboundTunnelView> GetNextInboundTunnel(
      uint8_t compatibleTransports) = 0;
  // A tunnel test that came back: true when the pool was waiting for msgID
  // (sendTime in monotonic microseconds).
  virtual bool ProcessTunnelTest(uint32_t msgID, uint64_t sendTime) = 0;
};

using IdentHashSet = std::unordered_set<data::IdentHash>;

struct RouterNetDbEntries {
  // The floodfill closest to hash by today's routing key, skipping excluded
  // and unreachable ones; empty when none is left.
  std::function<std::shared_ptr<const data::RouterInfo>(const data::IdentHash& hash,
                                                        const IdentHashSet& excluded)>
      GetClosestFloodfill;
  std::function<size_t()> GetNumRouters;
  std::function<size_t()> GetNumLeaseSets;
};

struct RouterTransportsEntries {
  std::function<bool()> IsOnline;
  std::function<bool(const data::IdentHash& ident)> IsConnected;
  // Only trusted routers may be contacted directly.
  std::function<bool()> RoutesRestricted;
  std::function<void(const data::IdentHash& ident, std::shared_ptr<I2NPMessage> msg)> SendMessage;
  // Bandwidth use in percent of the router's limits (may exceed 100).
  std::function<int(bool longTerm)> GetCongestionLevel;
};

struct RouterTunnelsEntries {
  // Transit tunnels in percent of the allowed number.
  std::function<int()> GetCongestionLevel;
  std::function<std::shared_ptr<RouterTunnelPoolView>()> GetExploratoryPool;
};

// Replace a group; a default-constructed group clears it.
void SetRouterNetDbEntries(RouterNetDbEntries entries);
void SetRouterTransportsEntries(RouterTransportsEntries entries);
void SetRouterTunnelsEntries(RouterTunnelsEntries entries);

// The current snapshot of a group; never null (an empty group when unset).
std::shared_ptr<const RouterNetDbEntries> GetRouterNetDbEntries();
std::shared_ptr<const RouterTransportsEntries> GetRouterTransportsEntries();
std::shared_ptr<const RouterTunnelsEntries> GetRouterTunnelsEntries();

}  // namespace i2p

#endif
