#include "garlic/GarlicServices.h"

#include <atomic>
#include <utility>

namespace i2p {
namespace garlic {

namespace {

// Function-local, so that a registration from a static initialiser finds it
// constructed.
std::atomic<std::shared_ptr<GarlicTransports>>& TransportsSlot() {
  static std::atomic<std::shared_ptr<GarlicTransports>> slot;
  return slot;
}

}  // namespace

void SetGarlicTransports(std::shared_ptr<GarlicTransports> transports) {
  TransportsSlot().store(std::move(transports));
}

std::shared_ptr<GarlicTransports> GetGarlicTransports() { return TransportsSlot().load(); }

}  // namespace garlic
}  // namespace i2p
