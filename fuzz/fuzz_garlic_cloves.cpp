// The receiving side of garlic once a message is decrypted: the ElGamal/AES
// block (new tags, payload hash, payload), its list of cloves with every
// delivery type, and the clove block of a ratchet payload. The first byte
// picks the reader and whether the message came out of one of our tunnels.

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "FuzzGarlic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  uint8_t mode = data[0];
  // the readers write into the buffer they are given: a copy of its own size
  std::vector<uint8_t> buf(data + 1, data + size);
  fuzzgarlic::Endpoint endpoint;
  bool fromTunnel = mode & 0x10;
  switch (mode & 0x03) {
    case 0:
      endpoint.AESBlock(buf.data(), buf.size(), fromTunnel);
      FUZZ_CHECK(endpoint.GetNumIncomingTags() <= buf.size() / 32);
      break;
    case 1:
      endpoint.GarlicPayload(buf.data(), buf.size(), fromTunnel);
      break;
    default:
      endpoint.HandleECIESx25519GarlicClove(buf.data(), buf.size(), nullptr);
      break;
  }
  return 0;
}
