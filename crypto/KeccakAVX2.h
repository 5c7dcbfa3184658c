#ifndef CRYPTO_KECCAK_AVX2_H
#define CRYPTO_KECCAK_AVX2_H

// The instances of the Keccak permutation for the AVX2 path, which includes
// BMI1 and BMI2; call only when CPUSupports(SIMDPath::AVX2).

#include <cstdint>

#include "crypto/SIMD.h"

namespace i2p {
namespace crypto {
namespace keccak {

#if VANTRO_X86_SIMD
void PermuteX4AVX2(uint64_t state[25][4]);
// One state in general registers, with and-not and rotate in one instruction each.
void PermuteBMI(uint64_t state[25]);
#endif

}  // namespace keccak
}  // namespace crypto
}  // namespace i2p

#endif
