#ifndef FUZZ_FUZZ_SSU2_PACKETS_H
#define FUZZ_FUZZ_SSU2_PACKETS_H

// Long-header SSU2 packets sealed as their senders would seal them, so that
// fuzzed contents get past header protection and the AEAD to the readers
// behind them. The input picks the clear header fields and the blocks.

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/ChaCha20Poly1305.h"
#include "transport/ssu2/SSU2Header.h"

namespace fuzzssu2 {

using Bytes = std::vector<uint8_t>;

// A long header of type, version byte and network ID 2.
inline i2p::transport::SSU2Header LongHeader(uint64_t destConnID, uint32_t packetNum, uint8_t type,
                                              uint8_t version) {
  i2p::transport::SSU2Header h;
  h.SetConnID(destConnID);
  h.SetPacketNum(packetNum);
  h.SetType(type);
  h.buf[13] = version;
  h.buf[14] = 2;
  return h;
}

// Masks the header over the datagram's end and encrypts the extension that
// follows it (extLen bytes), k1 for the first word, k2 for the rest.
inline void Protect(Bytes& d, const i2p::transport::SSU2Header& clear, const uint8_t* k1, const uint8_t* k2,
                    size_t extLen) {
  auto h = clear;
  i2p::transport::MaskHeader(h, k1, k2, d.data() + d.size());
  std::memcpy(d.data(), h.buf, i2p::transport::SSU2_HEADER_SIZE);
  i2p::crypto::ChaCha20(d.data() + i2p::transport::SSU2_HEADER_SIZE, extLen, k2, i2p::transport::SSU2_ZERO_NONCE,
                        d.data() + i2p::transport::SSU2_HEADER_SIZE);
}

// TokenRequest, Retry and the other packets sealed with an intro key: the
// 32 clear bytes of header and extension are the associated data.
inline Bytes SealWithIntroKey(const i2p::transport::SSU2Header& header, uint64_t sourceConnID, uint64_t token,
                              const uint8_t* blocks, size_t len, const uint8_t* introKey) {
  Bytes d(32 + len + 16);
  std::memcpy(d.data(), header.buf, 16);
  std::memcpy(d.data() + 16, &sourceConnID, 8);
  std::memcpy(d.data() + 24, &token, 8);
  uint8_t nonce[12];
  i2p::transport::CreateNonce(header.GetPacketNum(), nonce);
  i2p::crypto::AEADChaCha20Poly1305(blocks, len, d.data(), 32, introKey, nonce, d.data() + 32, len + 16, true);
  Protect(d, header, introKey, introKey, i2p::transport::SSU2_SHORT_HEADER_EXTENSION_SIZE);
  return d;
}

}  // namespace fuzzssu2

#endif
