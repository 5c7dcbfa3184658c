/*
 * Builds the payloads of the router's replies as big-endian byte buffers and draws session ids.
 * The builders keep no state and leave out the frame header, which is added when a payload is
 * sent. Fixed layouts come back as arrays, those of varying length as vectors.
 */
#include "protocols/i2cp/I2CPMessages.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"

namespace i2p {
namespace client {

std::array<uint8_t, I2CP_SESSION_STATUS_SIZE> MakeSessionStatus(uint16_t sessionID, I2CPSessionStatus status) {
  std::array<uint8_t, I2CP_SESSION_STATUS_SIZE> buf;
  htobe16buf(buf.data(), sessionID);
  buf[2] = status;
  return buf;
}

// The fields lie at 0 (session id), 2 (message id), 6 (status), 7 (size) and 11 (nonce), 15 bytes
// in all.
std::array<uint8_t, I2CP_MESSAGE_STATUS_SIZE> MakeMessageStatus(uint16_t sessionID, uint32_t messageID,
                                                                I2CPMessageStatus status, uint32_t nonce) {
  std::array<uint8_t, I2CP_MESSAGE_STATUS_SIZE> buf;
  htobe16buf(buf.data(), sessionID);
  htobe32buf(buf.data() + 2, messageID);
  buf[6] = status;
  htobe32buf(buf.data() + 7, 0);  // size
  htobe32buf(buf.data() + 11, nonce);
  return buf;
}

std::array<uint8_t, I2CP_BANDWIDTH_LIMITS_SIZE> MakeBandwidthLimits(uint32_t inbound, uint32_t outbound) {
  // Zeroed because only the first 8 of the 64 bytes are written; the rest goes out as zeros.
  std::array<uint8_t, I2CP_BANDWIDTH_LIMITS_SIZE> buf{};
  htobe32buf(buf.data(), inbound);
  htobe32buf(buf.data() + 4, outbound);
  return buf;
}

std::vector<uint8_t> MakeSetDate(uint64_t milliseconds, std::string_view version) {
  // An 8-character text is cut to 6 and gives 8 + 1 + 6 = 15 bytes; a shorter one is not padded,
  // so 3 characters give 12.
  version = version.substr(0, I2CP_SET_DATE_VERSION_LEN);
  std::vector<uint8_t> buf(8 + 1 + version.size());
  htobe64buf(buf.data(), milliseconds);
  buf[8] = static_cast<uint8_t>(version.size());
  std::memcpy(buf.data() + 9, version.data(), version.size());
  return buf;
}

std::vector<uint8_t> MakeHostReply(uint16_t sessionID, uint32_t requestID, const uint8_t* identity,
                                   size_t identityLen) {
  // A null identity leaves just the 7-byte header with result 1, whatever identityLen says.
  std::vector<uint8_t> buf(I2CP_HOST_REPLY_HEADER_SIZE + (identity ? identityLen : 0));
  htobe16buf(buf.data(), sessionID);
  htobe32buf(buf.data() + 2, requestID);
  buf[6] = identity ? 0 : 1;
  if (identity) std::memcpy(buf.data() + I2CP_HOST_REPLY_HEADER_SIZE, identity, identityLen);
  return buf;
}

// Only what precedes the data: a sender has to count these 10 bytes and payloadLen together as the
// frame's payload.
std::array<uint8_t, I2CP_MESSAGE_PAYLOAD_HEADER_SIZE> MakeMessagePayloadHeader(uint16_t sessionID, uint32_t messageID,
                                                                              uint32_t payloadLen) {
  std::array<uint8_t, I2CP_MESSAGE_PAYLOAD_HEADER_SIZE> buf;
  htobe16buf(buf.data(), sessionID);
  htobe32buf(buf.data() + 2, messageID);
  htobe32buf(buf.data() + 6, payloadLen);
  return buf;
}

uint16_t DrawI2CPSessionID(const std::function<uint16_t()>& random, const std::function<bool(uint16_t)>& taken) {
  // at most 65,534 ids can be taken at once, one per connection, so a free one is found
  uint16_t id;
  do {
    id = random();
  } while (id == I2CP_NO_SESSION_ID || taken(id));
  return id;
}

}  // namespace client
}  // namespace i2p
