#ifndef I2NP_I2NP_LOCAL_DELIVERY_H
#define I2NP_I2NP_LOCAL_DELIVERY_H

// The way back into the dispatcher for I2NP messages that garlic cloves
// deliver locally, to the router itself or to a client destination: a clove
// carries a complete message (header and payload) or its type, ID and
// payload, and what the receiver does not consume itself goes on to
// HandleI2NPMessage as a message of its own.

#include <cstddef>
#include <cstdint>

#include "i2np/I2NPProtocol.h"

namespace i2p {

struct CloveI2NPMessage {
  uint8_t typeID = 0;
  uint32_t msgID = 0;
  const uint8_t* payload = nullptr;  // inside the caller's buffer
  size_t len = 0;                    // as the header states it, within the buffer
};

// Splits the complete message at buf; false when the bytes are shorter than
// its header.
bool ReadCloveI2NPMessage(const uint8_t* buf, size_t len, CloveI2NPMessage& clove);

// A new message of that type and ID around a copy of the payload, to the
// dispatcher; false when it cannot be built.
bool DispatchCloveI2NPMessage(I2NPMessageType msgType, const uint8_t* payload, size_t len,
                              uint32_t msgID);

// The complete message at buf, as from no tunnel, to the dispatcher; false
// when it cannot be built.
bool DispatchRawI2NPMessage(const uint8_t* buf, size_t len);

}  // namespace i2p

#endif
