#ifndef TRANSPORT_NTCP2_BLOCKS_H
#define TRANSPORT_NTCP2_BLOCKS_H

// Block types of NTCP2 frames: the data phase's, and the RouterInfo block
// that also makes up the second part of SessionConfirmed.

#include <cstdint>

namespace i2p {
namespace transport {

constexpr uint8_t NTCP2_BLOCK_DATETIME = 0;
constexpr uint8_t NTCP2_BLOCK_OPTIONS = 1;
constexpr uint8_t NTCP2_BLOCK_ROUTERINFO = 2;
constexpr uint8_t NTCP2_BLOCK_I2NP = 3;
constexpr uint8_t NTCP2_BLOCK_TERMINATION = 4;
constexpr uint8_t NTCP2_BLOCK_PADDING = 254;

}  // namespace transport
}  // namespace i2p

#endif
