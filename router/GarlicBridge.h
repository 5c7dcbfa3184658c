#ifndef ROUTER_GARLIC_BRIDGE_H
#define ROUTER_GARLIC_BRIDGE_H

// Stand-in for the garlic layer's one-shot wrap until that layer is merged.

#include <cstdint>
#include <memory>

#include "i2np/I2NPProtocol.h"

namespace i2p {
namespace garlic {

inline std::shared_ptr<I2NPMessage> WrapECIESX25519MessageForRouter(std::shared_ptr<I2NPMessage>,
                                                                    const uint8_t*) {
  return nullptr;
}

}  // namespace garlic
}  // namespace i2p

#endif
