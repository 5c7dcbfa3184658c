/*
 * Turns the bytes of a garlic clove back into I2NP messages: one function only splits them in
 * place, the other two build a new message and pass it to HandleI2NPMessage.
 */
#include "i2np/I2NPLocalDelivery.h"

#include <utility>

#include "base/ByteOrder.h"
#include "i2np/I2NPDispatch.h"

namespace i2p {

bool ReadCloveI2NPMessage(const uint8_t* buf, size_t len, CloveI2NPMessage& clove) {
  // Shorter than a header only when the length check has logged why.
  size_t l = GetI2NPMessageLength(buf, len);
  if (l < I2NP_HEADER_SIZE) return false;
  clove.typeID = buf[I2NP_HEADER_TYPEID_OFFSET];
  clove.msgID = bufbe32toh(buf + I2NP_HEADER_MSGID_OFFSET);
  clove.payload = buf + I2NP_HEADER_SIZE;
  clove.len = l - I2NP_HEADER_SIZE;
  return true;
}

bool DispatchCloveI2NPMessage(I2NPMessageType msgType, const uint8_t* payload, size_t len,
                              uint32_t msgID) {
  auto msg = CreateI2NPMessage(msgType, payload, len, msgID);
  if (!msg) return false;
  HandleI2NPMessage(std::move(msg));
  return true;
}

bool DispatchRawI2NPMessage(const uint8_t* buf, size_t len) {
  // Bytes behind the stated length are cut off: a header stating 100 in a 150-byte buffer yields
  // 116. A buffer shorter than a header keeps its own length, which CreateI2NPMessage then
  // refuses.
  auto msg = CreateI2NPMessage(buf, GetI2NPMessageLength(buf, len));
  if (!msg) return false;
  HandleI2NPMessage(std::move(msg));
  return true;
}

}  // namespace i2p
