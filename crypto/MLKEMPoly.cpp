#include "crypto/MLKEMPoly.h"

namespace i2p {
namespace crypto {
namespace mlkem {

namespace {

using namespace arith;

// Montgomery products by a constant z, with zq = z q^-1 mod 2^16 worked out
// beforehand: the high halves of two 16-bit products, which equals FqMul.
inline int16_t MulHigh(int16_t a, int16_t b) { return int16_t((int32_t(a) * b) >> 16); }

inline int16_t MulConstant(int16_t a, int16_t z, int16_t zq) {
  return int16_t(MulHigh(a, z) - MulHigh(int16_t(a * zq), Q));
}

// One level of the transform, len coefficients apart; k indexes the zetas.
template <int len, bool inverse>
inline void Level(Coeffs& f, int& k) {
  for (int start = 0; start < N; start += 2 * len) {
    const int16_t z = ZETAS[k], zq = ZETAS_QINV[k];
    k += inverse ? -1 : 1;
    int16_t* lo = f.c + start;
    int16_t* hi = lo + len;
    for (int j = 0; j < len; j++) {
      if constexpr (inverse) {
        int16_t t = lo[j];
        lo[j] = int16_t(t + hi[j]);
        hi[j] = MulConstant(int16_t(hi[j] - t), z, zq);
      } else {
        int16_t t = MulConstant(hi[j], z, zq);
        hi[j] = int16_t(lo[j] - t);
        lo[j] = int16_t(lo[j] + t);
      }
    }
  }
}

// Each level adds less than q to any coefficient, so from |f| < q the seven
// levels stay below 8q and need no reduction until the end.
void Ntt(Coeffs& f) {
  int k = 1;
  Level<128, false>(f, k);
  Level<64, false>(f, k);
  Level<32, false>(f, k);
  Level<16, false>(f, k);
  Level<8, false>(f, k);
  Level<4, false>(f, k);
  Level<2, false>(f, k);
  for (auto& c : f.c) c = BarrettReduce(c);
}

// The sums double at most per level: from |f| < q three levels stay below 8q;
// after one reduction to q/2 the last four stay below 8q as well.
void InverseNtt(Coeffs& f) {
  int k = 127;
  Level<2, true>(f, k);
  Level<4, true>(f, k);
  Level<8, true>(f, k);
  for (auto& c : f.c) c = BarrettReduce(c);
  Level<16, true>(f, k);
  Level<32, true>(f, k);
  Level<64, true>(f, k);
  Level<128, true>(f, k);
  for (auto& c : f.c) c = FqMul(c, INV_NTT_SCALE);
}

void Prepare(Multiplier& m, const Coeffs& a) {
  for (int i = 0; i < N / 2; i++) {
    int16_t a0R = FqMul(a.c[2 * i], R2), a1R = FqMul(a.c[2 * i + 1], R2);
    m.lo[2 * i] = a0R;
    m.lo[2 * i + 1] = FqMul(a.c[2 * i + 1], GAMMAS[i]);
    m.hi[2 * i] = a1R;
    m.hi[2 * i + 1] = a0R;
  }
}

// Products of values below q, two per term and at most four terms, sum to
// less than 8 q^2 < q 2^15: one Montgomery reduction per coefficient.
template <int k>
void MultiplyAddTerms(Coeffs& r, const Multiplier* const m[], const Coeffs* b) {
  for (int i = 0; i < N; i += 2) {
    int32_t even = 0, odd = 0;
    for (int t = 0; t < k; t++) {
      int32_t b0 = b[t].c[i], b1 = b[t].c[i + 1];
      even += m[t]->lo[i] * b0 + m[t]->lo[i + 1] * b1;
      odd += m[t]->hi[i] * b0 + m[t]->hi[i + 1] * b1;
    }
    r.c[i] = MontgomeryReduce(even);
    r.c[i + 1] = MontgomeryReduce(odd);
  }
}

void MultiplyAdd(Coeffs& r, const Multiplier* const m[], const Coeffs* b, int k) {
  switch (k) {
    case 1:
      return MultiplyAddTerms<1>(r, m, b);
    case 2:
      return MultiplyAddTerms<2>(r, m, b);
    case 3:
      return MultiplyAddTerms<3>(r, m, b);
    default:
      return MultiplyAddTerms<4>(r, m, b);
  }
}

constexpr PolyKernels PORTABLE = {Ntt, InverseNtt, Prepare, MultiplyAdd};

}  // namespace

const PolyKernels& PortableKernels() { return PORTABLE; }

const PolyKernels& Kernels() {
#if VANTRO_X86_SIMD
  if (GetSIMDPath() == SIMDPath::AVX2) return AVX2Kernels();
#endif
  return PORTABLE;
}

}  // namespace mlkem
}  // namespace crypto
}  // namespace i2p
