/*
 * Keeps three process-wide slots, one for each group of entry points, and passes every setter to
 * Set and every getter to Get on the slot of its group. The groups share no state, so replacing
 * one leaves the other two alone.
 */
#include "i2np/I2NPServices.h"

#include <utility>

#include "base/ServiceSlot.h"

namespace i2p {

namespace {

template <typename Entries>
using Slot = util::ServiceSlot<Entries>;

// Function-local, so that services registering from static initialisers
// find them constructed.
Slot<I2NPNetDbEntries>& NetDbSlot() {
  static Slot<I2NPNetDbEntries> slot;
  return slot;
}
Slot<I2NPTunnelsEntries>& TunnelsSlot() {
  static Slot<I2NPTunnelsEntries> slot;
  return slot;
}
Slot<I2NPRouterEntries>& RouterSlot() {
  static Slot<I2NPRouterEntries> slot;
  return slot;
}

}  // namespace

void SetI2NPNetDbEntries(I2NPNetDbEntries entries) { NetDbSlot().Set(std::move(entries)); }
void SetI2NPTunnelsEntries(I2NPTunnelsEntries entries) { TunnelsSlot().Set(std::move(entries)); }
void SetI2NPRouterEntries(I2NPRouterEntries entries) { RouterSlot().Set(std::move(entries)); }

// Take the pointer once and call through it: a second Get between testing an entry and calling it
// may return another group.
std::shared_ptr<const I2NPNetDbEntries> GetI2NPNetDbEntries() { return NetDbSlot().Get(); }
std::shared_ptr<const I2NPTunnelsEntries> GetI2NPTunnelsEntries() { return TunnelsSlot().Get(); }
std::shared_ptr<const I2NPRouterEntries> GetI2NPRouterEntries() { return RouterSlot().Get(); }

}  // namespace i2p
