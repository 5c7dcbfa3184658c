#include "crypto/ChaCha20AVX2.h"

#if VANTRO_X86_SIMD

#include <immintrin.h>

#include <cstring>

VANTRO_AVX2_BEGIN

namespace i2p {
namespace crypto {

namespace {

// Rotations by 16 and 8 bits move whole bytes: one byte shuffle each, where
// shifts take three instructions.
inline __m128i ChaChaRotl16x4(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
inline __m128i ChaChaRotl8x4(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}
inline __m128i ChaChaRotlx4(__m128i v, int n) { return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n)); }

inline __m256i ChaChaRotl16x8(__m256i v) {
  return _mm256_shuffle_epi8(v, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                                                 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
inline __m256i ChaChaRotl8x8(__m256i v) {
  return _mm256_shuffle_epi8(v, _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7,
                                                 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
}
inline __m256i ChaChaRotlx8(__m256i v, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - n));
}

inline void ChaChaQuarterRoundsx4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  a = _mm_add_epi32(a, b); d = ChaChaRotl16x4(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d); b = ChaChaRotlx4(_mm_xor_si128(b, c), 12);
  a = _mm_add_epi32(a, b); d = ChaChaRotl8x4(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d); b = ChaChaRotlx4(_mm_xor_si128(b, c), 7);
}

inline void ChaChaQuarterRoundsx8(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  a = _mm256_add_epi32(a, b); d = ChaChaRotl16x8(_mm256_xor_si256(d, a));
  c = _mm256_add_epi32(c, d); b = ChaChaRotlx8(_mm256_xor_si256(b, c), 12);
  a = _mm256_add_epi32(a, b); d = ChaChaRotl8x8(_mm256_xor_si256(d, a));
  c = _mm256_add_epi32(c, d); b = ChaChaRotlx8(_mm256_xor_si256(b, c), 7);
}

// The fourth row: the counter, then the nonce.
inline __m128i ChaChaCounterRow(uint32_t counter, const uint8_t* nonce) {
  uint8_t row[16];
  std::memcpy(row, &counter, 4);  // little-endian, as x86 stores it
  std::memcpy(row + 4, nonce, 12);
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
}

inline __m128i ChaChaConstantRow() { return _mm_set_epi32(0x6b206574, 0x79622d32, 0x3320646e, 0x61707865); }

inline __m128i ChaChaKeyRow(const uint8_t* key, int half) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16 * half));
}

// The first block's row in the low half, the second's in the high one.
inline __m256i ChaChaBothRows(__m128i first, __m128i second) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
}

}  // namespace

// As the SSE2 form: a row to a register, the diagonal round on rows turned
// by one, two and three words.
void ChaCha20BlockAVX2(const uint8_t* key, uint32_t counter, const uint8_t* nonce, uint8_t* out) {
  const __m128i a0 = ChaChaConstantRow(), b0 = ChaChaKeyRow(key, 0), c0 = ChaChaKeyRow(key, 1),
                d0 = ChaChaCounterRow(counter, nonce);
  __m128i a = a0, b = b0, c = c0, d = d0;
  for (int round = 0; round < 10; round++) {
    ChaChaQuarterRoundsx4(a, b, c, d);
    b = _mm_shuffle_epi32(b, 0x39);
    c = _mm_shuffle_epi32(c, 0x4e);
    d = _mm_shuffle_epi32(d, 0x93);
    ChaChaQuarterRoundsx4(a, b, c, d);
    b = _mm_shuffle_epi32(b, 0x93);
    c = _mm_shuffle_epi32(c, 0x4e);
    d = _mm_shuffle_epi32(d, 0x39);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi32(a, a0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_add_epi32(b, b0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_add_epi32(c, c0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_add_epi32(d, d0));
}

// The two blocks side by side, the first in the low half of each register:
// every instruction works on both (half the instructions of two SSE2
// blocks), and the word turns of the diagonal round stay within each half.
void ChaCha20BlockPairAVX2(const uint8_t* key1, const uint8_t* nonce1, const uint8_t* key2, const uint8_t* nonce2,
                           uint32_t counter, uint8_t* out1, uint8_t* out2) {
  const __m256i a0 = ChaChaBothRows(ChaChaConstantRow(), ChaChaConstantRow()),
                b0 = ChaChaBothRows(ChaChaKeyRow(key1, 0), ChaChaKeyRow(key2, 0)),
                c0 = ChaChaBothRows(ChaChaKeyRow(key1, 1), ChaChaKeyRow(key2, 1)),
                d0 = ChaChaBothRows(ChaChaCounterRow(counter, nonce1), ChaChaCounterRow(counter, nonce2));
  __m256i a = a0, b = b0, c = c0, d = d0;
  for (int round = 0; round < 10; round++) {
    ChaChaQuarterRoundsx8(a, b, c, d);
    b = _mm256_shuffle_epi32(b, 0x39);
    c = _mm256_shuffle_epi32(c, 0x4e);
    d = _mm256_shuffle_epi32(d, 0x93);
    ChaChaQuarterRoundsx8(a, b, c, d);
    b = _mm256_shuffle_epi32(b, 0x93);
    c = _mm256_shuffle_epi32(c, 0x4e);
    d = _mm256_shuffle_epi32(d, 0x39);
  }
  const __m256i rows[4] = {_mm256_add_epi32(a, a0), _mm256_add_epi32(b, b0), _mm256_add_epi32(c, c0),
                           _mm256_add_epi32(d, d0)};
  for (int i = 0; i < 4; i++) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out1 + 16 * i), _mm256_castsi256_si128(rows[i]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out2 + 16 * i), _mm256_extracti128_si256(rows[i], 1));
  }
}

}  // namespace crypto
}  // namespace i2p

VANTRO_AVX2_END

#endif
