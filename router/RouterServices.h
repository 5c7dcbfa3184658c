#ifndef ROUTER_ROUTER_SERVICES_H
#define ROUTER_ROUTER_SERVICES_H

// What the router context needs of the network database, the transports and
// the tunnels. Those services sit above the router context, so it cannot
// call them by name: the router's wiring fills in each one's group here
// around its start (and clears it around its stop), and the router context
// calls through whatever is registered at the time. Tests fill the groups
// with doubles.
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

namespace garlic {
class GarlicTunnelPool;
}

// What publishing needs of one of our own tunnels beyond the garlic layer's
// view of it: how long a confirmation takes through it. The tunnel objects
// that the exploratory pool hands out implement this next to the garlic
// layer's interfaces; a tunnel that does not counts for no delay.
class RouterTunnelLatency {
 public:
  virtual ~RouterTunnelLatency() = default;
  virtual bool LatencyIsKnown() const = 0;
  virtual int GetMeanLatency() const = 0;  // whole milliseconds
  virtual int GetNumHops() const = 0;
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
  // Empty before the tunnels start.
  std::function<std::shared_ptr<garlic::GarlicTunnelPool>()> GetExploratoryPool;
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
