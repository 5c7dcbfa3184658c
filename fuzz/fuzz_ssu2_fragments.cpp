// Sequences of FirstFragment and FollowOnFragment bodies from the network,
// put together by the reassembly: records of a kind byte (bit 0: follow-on),
// a 16-bit length and the body. What completes must be a whole message, and
// a clean-up far in the future must leave nothing behind.

#include <cstdint>

#include "FuzzCommon.h"
#include "i2np/I2NPProtocol.h"
#include "transport/ssu2/SSU2Reassembly.h"

using namespace i2p::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SSU2Reassembly::MessagesPool messages;
  static SSU2Reassembly::FragmentsPool fragments;
  if (size > 200000) return 0;
  SSU2Reassembly reassembly(messages, fragments);
  const uint32_t now = 1700000000;
  size_t at = 0;
  while (at + 3 <= size) {
    const bool followOn = data[at] & 0x01;
    size_t len = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    bool invalid = false;
    auto msg = followOn ? reassembly.AddFollowOnFragment(data + at, len, now, invalid)
                        : reassembly.AddFirstFragment(data + at, len, now, invalid);
    if (msg) {
      FUZZ_CHECK(msg->GetLength() >= i2p::I2NP_HEADER_SIZE);
      FUZZ_CHECK(msg->end <= msg->capacity);
      FUZZ_CHECK(msg->GetSize() == msg->GetPayloadLength());
    }
    at += len;
  }
  reassembly.CleanUp(now + SSU2_INCOMPLETE_MESSAGES_CLEANUP_TIMEOUT + 1);
  FUZZ_CHECK(reassembly.GetNumIncompleteMessages() == 0);
  return 0;
}
