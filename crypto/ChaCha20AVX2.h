#ifndef CRYPTO_CHACHA20_AVX2_H
#define CRYPTO_CHACHA20_AVX2_H

// The ChaCha20 block function for the AVX2 path (which has SSSE3's byte
// shuffles too); call only when CPUSupports(SIMDPath::AVX2). Same arguments
// and bytes as ChaCha20Block and ChaCha20BlockPair.

#include <cstdint>

#include "crypto/SIMD.h"

namespace i2p {
namespace crypto {

#if VANTRO_X86_SIMD
void ChaCha20BlockAVX2(const uint8_t* key, uint32_t counter, const uint8_t* nonce, uint8_t* out);
void ChaCha20BlockPairAVX2(const uint8_t* key1, const uint8_t* nonce1, const uint8_t* key2, const uint8_t* nonce2,
                           uint32_t counter, uint8_t* out1, uint8_t* out2);
#endif

}  // namespace crypto
}  // namespace i2p

#endif
