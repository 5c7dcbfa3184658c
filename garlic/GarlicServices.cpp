#include "garlic/GarlicServices.h"

#include <utility>

#include "base/AtomicSharedPtr.h"

namespace i2p {
namespace garlic {

namespace {

// Function-local, so that a registration from a static initialiser finds it
// constructed.
i2p::util::AtomicSharedPtr<GarlicTransports>& TransportsSlot() {
  static i2p::util::AtomicSharedPtr<GarlicTransports> slot;
  return slot;
}

}  // namespace

void SetGarlicTransports(std::shared_ptr<GarlicTransports> transports) {
  TransportsSlot().store(std::move(transports));
}

std::shared_ptr<GarlicTransports> GetGarlicTransports() { return TransportsSlot().load(); }

}  // namespace garlic
}  // namespace i2p
