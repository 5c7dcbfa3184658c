/*
 * Feeds the same input to the I2NP message code twice: as a short-header block from a transport,
 * and as a complete message with its 16-byte header. Both paths convert between the two header
 * forms and compare the resulting fields with the raw input. A message that gets through the
 * checks ends at a handler, so that the payload parsers run as well. The discarding services are
 * installed during static initialisation, before the first input, and stay for the whole process.
 */
#include <cstdint>
#include <cstring>

#include "FuzzCommon.h"
#include "FuzzServices.h"
#include "base/ByteOrder.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPLocalDelivery.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"

namespace {

const bool g_Services = [] {
  fuzzcommon::InstallDiscardingI2NPServices();
  return true;
}();

// A received NTCP2/SSU2 block (short header and payload) turned into a
// message the way a transport does it.
void ReceivedBlock(const uint8_t* data, size_t size) {
  auto msg = i2p::NewI2NPMessage();
  size_t room = msg->capacity - msg->offset - 16 + i2p::I2NP_SHORT_HEADER_SIZE;
  if (size > room) return;
  std::memcpy(msg->GetNTCP2Header(), data, size);
  // The 9-byte short header lies over the last 9 bytes of the 16-byte long one, leaving 7 unused
  // in front; 20 bytes of input therefore end at offset + 27, with 11 of payload.
  msg->end = msg->offset + 16 - i2p::I2NP_SHORT_HEADER_SIZE + size;
  msg->FromNTCP2();
  // Holds for truncated blocks too, which is why it stands before the length test.
  FUZZ_CHECK(msg->GetHeader()[15] == 0);
  if (size < i2p::I2NP_SHORT_HEADER_SIZE) {
    FUZZ_CHECK(msg->GetSize() == 0);
    return;
  }
  size_t payloadLen = size - i2p::I2NP_SHORT_HEADER_SIZE;
  FUZZ_CHECK(msg->GetTypeID() == data[0]);
  FUZZ_CHECK(msg->GetMsgID() == bufbe32toh(data + 1));
  FUZZ_CHECK(msg->GetExpiration() == static_cast<uint64_t>(bufbe32toh(data + 5)) * 1000);
  FUZZ_CHECK(msg->GetSize() == payloadLen);
  FUZZ_CHECK(msg->GetPayloadLength() == payloadLen);
  FUZZ_CHECK(!payloadLen || std::memcmp(msg->GetPayload(), data + 9, payloadLen) == 0);
  msg->IsExpired();
  // Out again unchanged.
  msg->ToNTCP2();
  FUZZ_CHECK(msg->GetNTCP2Length() == size);
  FUZZ_CHECK(std::memcmp(msg->GetNTCP2Header(), data, size) == 0);
  msg->FromNTCP2();
  i2p::I2NPMessagesHandler handler;
  handler.PutNextMessage(std::move(msg));
}

// Bytes of a complete message, as cloves and the raw constructor take them.
void WholeMessage(const uint8_t* data, size_t size) {
  size_t len = i2p::GetI2NPMessageLength(data, size);
  FUZZ_CHECK(len <= size);
  i2p::CloveI2NPMessage clove;
  if (i2p::ReadCloveI2NPMessage(data, size, clove)) {
    FUZZ_CHECK(clove.payload == data + 16);
    FUZZ_CHECK(clove.len + 16 <= size);
  }
  auto msg = i2p::CreateI2NPMessage(data, size);
  if (!msg) {
    FUZZ_CHECK(size < 16 || size >= i2p::I2NP_MAX_MESSAGE_SIZE - 2);
    return;
  }
  FUZZ_CHECK(msg->GetLength() == size);
  FUZZ_CHECK(std::memcmp(msg->GetBuffer(), data, size) == 0);
  uint8_t type = msg->GetTypeID();
  uint32_t id = msg->GetMsgID();
  uint64_t expiration = msg->GetExpiration();

  auto copy = i2p::CopyI2NPMessage(msg);
  FUZZ_CHECK(copy && copy->GetLength() == size);
  FUZZ_CHECK(std::memcmp(copy->GetBuffer(), data, size) == 0);

  // The short header keeps type and ID and whole seconds of the expiration.
  copy->ToNTCP2();
  copy->FromNTCP2();
  FUZZ_CHECK(copy->GetTypeID() == type);
  FUZZ_CHECK(copy->GetMsgID() == id);
  // An expiration of 1999 ms comes back as 1000; the cast follows the four-byte field, in which
  // larger second counts wrap.
  FUZZ_CHECK(copy->GetExpiration() == static_cast<uint32_t>(expiration / 1000) * 1000ull);
  FUZZ_CHECK(copy->GetSize() == size - 16);

  auto wrapped = i2p::CreateTunnelGatewayMsg(bufbe32toh(data), copy);
  if (wrapped) {
    // Six bytes go before the wrapped message, a four-byte tunnel ID and a two-byte length, so 16
    // bytes become 22.
    FUZZ_CHECK(wrapped->GetPayloadLength() == size + 6);
    FUZZ_CHECK(bufbe16toh(wrapped->GetPayload() + 4) == size);
  }
  i2p::HandleI2NPMessage(std::move(msg));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReceivedBlock(data, size);
  WholeMessage(data, size);
  return 0;
}
