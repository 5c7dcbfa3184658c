#include "router/RouterServices.h"

#include <utility>

#include "base/ServiceSlot.h"

namespace i2p {

namespace {

template <typename Entries>
using Slot = util::ServiceSlot<Entries>;

// Function-local, so that services registering from static initialisers
// find them constructed.
Slot<RouterNetDbEntries>& NetDbSlot() {
  static Slot<RouterNetDbEntries> slot;
  return slot;
}
Slot<RouterTransportsEntries>& TransportsSlot() {
  static Slot<RouterTransportsEntries> slot;
  return slot;
}
Slot<RouterTunnelsEntries>& TunnelsSlot() {
  static Slot<RouterTunnelsEntries> slot;
  return slot;
}

}  // namespace

void SetRouterNetDbEntries(RouterNetDbEntries entries) { NetDbSlot().Set(std::move(entries)); }
void SetRouterTransportsEntries(RouterTransportsEntries entries) {
  TransportsSlot().Set(std::move(entries));
}
void SetRouterTunnelsEntries(RouterTunnelsEntries entries) { TunnelsSlot().Set(std::move(entries)); }

std::shared_ptr<const RouterNetDbEntries> GetRouterNetDbEntries() { return NetDbSlot().Get(); }
std::shared_ptr<const RouterTransportsEntries> GetRouterTransportsEntries() {
  return TransportsSlot().Get();
}
std::shared_ptr<const RouterTunnelsEntries> GetRouterTunnelsEntries() { return TunnelsSlot().Get(); }

}  // namespace i2p
