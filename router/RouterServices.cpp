/*
 * Holds the three groups of callbacks through which the router context reaches the services above
 * it. A setter wraps its group in a new const object and swaps one atomic shared pointer; a getter
 * returns a share of the object current at that moment. A replaced group therefore lives until its
 * last holder lets go, and the three groups change independently.
 */
#include "router/RouterServices.h"

#include <atomic>
#include <utility>

namespace i2p {

namespace {

template <typename Entries>
class Slot {
 public:
  // Starting with an empty group instead of a null pointer lets callers dereference Get() before
  // anything is registered.
  Slot() : m_Current(std::make_shared<const Entries>()) {}
  void Set(Entries entries) { m_Current.store(std::make_shared<const Entries>(std::move(entries))); }
  std::shared_ptr<const Entries> Get() const { return m_Current.load(); }

 private:
  std::atomic<std::shared_ptr<const Entries>> m_Current;
};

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
