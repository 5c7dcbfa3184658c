// The ML-KEM polynomial kernels on sixteen coefficients per 256-bit register.
// Only the functions of this file are compiled for AVX2; callers check the
// CPU first. Coefficients stay in the natural order: the butterflies whose
// partners sit inside one register pair each lane with its partner by a
// shuffle, and a per-lane constant (zeta on one side, -zeta on the other)
// turns the add and the subtract into one add.

#include "crypto/MLKEMPoly.h"

#if VANTRO_X86_SIMD

#include <immintrin.h>

#include <array>

namespace i2p {
namespace crypto {
namespace mlkem {

namespace {

using namespace arith;

// Per-lane constants with their q^-1 multiples, one register of each per
// sixteen coefficients.
struct alignas(32) LaneConstants {
  int16_t z[N];
  int16_t zq[N];
};

template <typename F>
constexpr LaneConstants MakeLaneConstants(F zetaOf) {
  LaneConstants t{};
  for (int p = 0; p < N; p++) {
    t.z[p] = zetaOf(p);
    t.zq[p] = TimesQinv(t.z[p]);
  }
  return t;
}

// Forward levels with len 8, 4 and 2: block number p / 2len, zeta index
// 128 / len + block, the sign by side of the block.
constexpr LaneConstants ForwardLevel(int len) {
  return MakeLaneConstants([len](int p) {
    int16_t z = ZETAS[128 / len + p / (2 * len)];
    return p % (2 * len) < len ? z : int16_t(-z);
  });
}
// Inverse levels walk the zetas downwards.
constexpr LaneConstants InverseLevel(int len) {
  return MakeLaneConstants([len](int p) { return ZETAS[256 / len - 1 - p / (2 * len)]; });
}
constexpr LaneConstants FORWARD8 = ForwardLevel(8), FORWARD4 = ForwardLevel(4),
                        FORWARD2 = ForwardLevel(2);
constexpr LaneConstants INVERSE2 = InverseLevel(2), INVERSE4 = InverseLevel(4),
                        INVERSE8 = InverseLevel(8);
// Even lanes R^2, odd lanes gamma R^2: a0 R and a1 gamma R in one product.
constexpr LaneConstants PREPARE =
    MakeLaneConstants([](int p) { return p % 2 == 0 ? R2 : GAMMAS[p / 2]; });

}  // namespace

}  // namespace mlkem
}  // namespace crypto
}  // namespace i2p

// Everything defined below is compiled for AVX2; the headers above are not.
VANTRO_AVX2_BEGIN

namespace i2p {
namespace crypto {
namespace mlkem {

namespace {

using namespace arith;

#define VANTRO_AVX2_INLINE inline __attribute__((always_inline))

VANTRO_AVX2_INLINE __m256i Load(const int16_t* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
VANTRO_AVX2_INLINE void Store(int16_t* p, __m256i v) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}

// a z R^-1 per lane, zq = z q^-1 mod 2^16: the same value as FqMul.
VANTRO_AVX2_INLINE __m256i MulMont(__m256i a, __m256i z, __m256i zq) {
  __m256i t = _mm256_mullo_epi16(a, zq);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, z), _mm256_mulhi_epi16(t, _mm256_set1_epi16(Q)));
}

VANTRO_AVX2_INLINE __m256i MulMont(__m256i a, int16_t z) {
  return MulMont(a, _mm256_set1_epi16(z), _mm256_set1_epi16(TimesQinv(z)));
}

VANTRO_AVX2_INLINE __m256i MulMont(__m256i a, const LaneConstants& c, int j) {
  return MulMont(a, Load(c.z + 16 * j), Load(c.zq + 16 * j));
}

// Into [-(q-1)/2, (q-1)/2] for any lane value.
VANTRO_AVX2_INLINE __m256i Barrett(__m256i a) {
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(BARRETT_V));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(Q)));
}

// One side of every block of 2len lanes, copied to both sides.
template <int len, bool high>
VANTRO_AVX2_INLINE __m256i Side(__m256i x) {
  if constexpr (len == 8) return _mm256_permute2x128_si256(x, x, high ? 0x11 : 0x00);
  if constexpr (len == 4) return _mm256_shuffle_epi32(x, high ? 0xEE : 0x44);
  if constexpr (len == 2) return _mm256_shuffle_epi32(x, high ? 0xF5 : 0xA0);
}
// Low sides from lo, high sides from hi.
template <int len>
VANTRO_AVX2_INLINE __m256i JoinSides(__m256i lo, __m256i hi) {
  if constexpr (len == 8) return _mm256_blend_epi32(lo, hi, 0xF0);
  if constexpr (len == 4) return _mm256_blend_epi16(lo, hi, 0xF0);
  if constexpr (len == 2) return _mm256_blend_epi16(lo, hi, 0xCC);
}

// a + zeta b on the low sides, a - zeta b on the high ones.
template <int len>
VANTRO_AVX2_INLINE __m256i ForwardInRegister(__m256i x, const LaneConstants& c, int j) {
  return _mm256_add_epi16(Side<len, false>(x), MulMont(Side<len, true>(x), c, j));
}

// a + b on the low sides, zeta (b - a) on the high ones.
template <int len>
VANTRO_AVX2_INLINE __m256i InverseInRegister(__m256i x, const LaneConstants& c, int j) {
  __m256i a = Side<len, false>(x), b = Side<len, true>(x);
  return JoinSides<len>(_mm256_add_epi16(a, b), MulMont(_mm256_sub_epi16(b, a), c, j));
}

// The three levels whose butterflies stay inside one register (len 8, 4
// and 2, in the order of the transform), then a reduction of every lane.
template <bool inverse>
void InRegisterLevels(Coeffs& f) {
  for (int j = 0; j < 16; j++) {
    __m256i x = Load(f.c + 16 * j);
    if constexpr (inverse) {
      x = InverseInRegister<2>(x, INVERSE2, j);
      x = InverseInRegister<4>(x, INVERSE4, j);
      x = InverseInRegister<8>(x, INVERSE8, j);
    } else {
      x = ForwardInRegister<8>(x, FORWARD8, j);
      x = ForwardInRegister<4>(x, FORWARD4, j);
      x = ForwardInRegister<2>(x, FORWARD2, j);
    }
    Store(f.c + 16 * j, Barrett(x));
  }
}

// The bounds are those of the portable kernels: the same butterflies, the
// same reductions at the same levels.
void Ntt(Coeffs& f) {
  int k = 1;
  for (int half = 8; half >= 1; half >>= 1) {  // len = 16 * half
    for (int start = 0; start < 16; start += 2 * half) {
      const __m256i z = _mm256_set1_epi16(ZETAS[k]), zq = _mm256_set1_epi16(ZETAS_QINV[k]);
      k++;
      for (int j = start; j < start + half; j++) {
        __m256i a = Load(f.c + 16 * j), b = Load(f.c + 16 * (j + half));
        __m256i t = MulMont(b, z, zq);
        Store(f.c + 16 * (j + half), _mm256_sub_epi16(a, t));
        Store(f.c + 16 * j, _mm256_add_epi16(a, t));
      }
    }
  }
  InRegisterLevels<false>(f);
}

void InverseNtt(Coeffs& f) {
  InRegisterLevels<true>(f);
  int k = 15;
  for (int half = 1; half <= 8; half <<= 1) {
    for (int start = 0; start < 16; start += 2 * half) {
      const __m256i z = _mm256_set1_epi16(ZETAS[k]), zq = _mm256_set1_epi16(ZETAS_QINV[k]);
      k--;
      for (int j = start; j < start + half; j++) {
        __m256i a = Load(f.c + 16 * j), b = Load(f.c + 16 * (j + half));
        Store(f.c + 16 * j, _mm256_add_epi16(a, b));
        Store(f.c + 16 * (j + half), MulMont(_mm256_sub_epi16(b, a), z, zq));
      }
    }
  }
  for (int j = 0; j < 16; j++) Store(f.c + 16 * j, MulMont(Load(f.c + 16 * j), INV_NTT_SCALE));
}

// (x0, x1) -> (x1, x0) in every pair of lanes
VANTRO_AVX2_INLINE __m256i SwapPairs(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, 16), _mm256_srli_epi32(x, 16));
}

void Prepare(Multiplier& m, const Coeffs& a) {
  for (int j = 0; j < 16; j++) {
    __m256i x = Load(a.c + 16 * j);
    Store(m.lo + 16 * j, MulMont(x, PREPARE, j));
    Store(m.hi + 16 * j, SwapPairs(MulMont(x, R2)));
  }
}

// x R^-1 per 32-bit lane, in its low 16 bits: the same value as MontgomeryReduce.
VANTRO_AVX2_INLINE __m256i MontgomeryReduce32(__m256i x) {
  __m256i t = _mm256_mullo_epi16(x, _mm256_set1_epi16(QINV));  // right in the low halves
  __m256i tq = _mm256_madd_epi16(t, _mm256_set1_epi32(Q));     // sign-extended low half times q
  return _mm256_srai_epi32(_mm256_sub_epi32(x, tq), 16);
}

void MultiplyAdd(Coeffs& r, const Multiplier* const m[], const Coeffs* b, int k) {
  for (int j = 0; j < 16; j++) {
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (int t = 0; t < k; t++) {
      __m256i bt = Load(b[t].c + 16 * j);
      even = _mm256_add_epi32(even, _mm256_madd_epi16(Load(m[t]->lo + 16 * j), bt));
      odd = _mm256_add_epi32(odd, _mm256_madd_epi16(Load(m[t]->hi + 16 * j), bt));
    }
    Store(r.c + 16 * j, _mm256_blend_epi16(MontgomeryReduce32(even),
                                           _mm256_slli_epi32(MontgomeryReduce32(odd), 16), 0xAA));
  }
}

}  // namespace

}  // namespace mlkem
}  // namespace crypto
}  // namespace i2p

VANTRO_AVX2_END

namespace i2p {
namespace crypto {
namespace mlkem {

const PolyKernels& AVX2Kernels() {
  static constexpr PolyKernels AVX2 = {Ntt, InverseNtt, Prepare, MultiplyAdd};
  return AVX2;
}

}  // namespace mlkem
}  // namespace crypto
}  // namespace i2p

#endif
