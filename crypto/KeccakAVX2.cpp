// Four Keccak states at once, one 64-bit lane of each in a 256-bit register,
// and one state with the and-not and three-operand rotate of BMI1 and BMI2.
// Only the functions of this file are compiled for these extensions; the rest
// of the build stays baseline x86-64, and callers check the CPU first.

#include "crypto/KeccakAVX2.h"

#if VANTRO_X86_SIMD

#include <immintrin.h>

// Everything defined below, including the instance of the shared rounds, is
// compiled for the AVX2 path; the standard headers above are not.
VANTRO_AVX2_BEGIN

#include "crypto/KeccakRounds.h"

namespace i2p {
namespace crypto {
namespace keccak {

namespace {

struct WithBMI {};

struct AVX2Lanes {
  static __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
  static __m256i And(__m256i a, __m256i b) { return _mm256_and_si256(a, b); }
  static __m256i Or(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }
  static __m256i Not(__m256i a) { return _mm256_xor_si256(a, _mm256_set1_epi32(-1)); }
  static __m256i AndNot(__m256i a, __m256i b) { return _mm256_andnot_si256(a, b); }
  static __m256i Broadcast(uint64_t c) { return _mm256_set1_epi64x(int64_t(c)); }
  template <int n>
  static __m256i Rol(__m256i x) {
    if constexpr (n == 0) {
      return x;
    } else if constexpr (n == 8 || n == 56) {
      // whole-byte rotations are one byte shuffle
      const __m256i order =
          n == 8 ? _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1,
                                    2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14)
                 : _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3,
                                    4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
      return _mm256_shuffle_epi8(x, order);
    } else {
      return _mm256_or_si256(_mm256_slli_epi64(x, n), _mm256_srli_epi64(x, 64 - n));
    }
  }
};

}  // namespace

void PermuteBMI(uint64_t state[25]) { Permute<WordLanes<WithBMI>, COMPLEMENTED_LANES>(state); }

void PermuteX4AVX2(uint64_t state[25][4]) {
  __m256i lanes[25];
  for (int i = 0; i < 25; i++)
    lanes[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[i]));
  Permute<AVX2Lanes, 0>(lanes);
  for (int i = 0; i < 25; i++) _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[i]), lanes[i]);
}

}  // namespace keccak
}  // namespace crypto
}  // namespace i2p

VANTRO_AVX2_END

#endif
