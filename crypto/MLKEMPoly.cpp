#include "crypto/MLKEMPoly.h"

namespace i2p {
namespace crypto {
namespace mlkem {

namespace {

using namespace arith;

// Each level adds less than q to any coefficient, so from |f| < q the seven
// levels stay below 8q and need no reduction until the end.
void Ntt(Coeffs& f) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < N; start += 2 * len) {
      const int16_t zeta = ZETAS[k++];
      for (int j = start; j < start + len; j++) {
        int16_t t = FqMul(zeta, f.c[j + len]);
        f.c[j + len] = int16_t(f.c[j] - t);
        f.c[j] = int16_t(f.c[j] + t);
      }
    }
  }
  for (auto& c : f.c) c = BarrettReduce(c);
}

// The sums double at most per level: from |f| < q three levels stay below 8q;
// after one reduction to q/2 the last four stay below 8q as well.
void InverseNtt(Coeffs& f) {
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < N; start += 2 * len) {
      const int16_t zeta = ZETAS[k--];
      for (int j = start; j < start + len; j++) {
        int16_t t = f.c[j];
        f.c[j] = int16_t(t + f.c[j + len]);
        f.c[j + len] = FqMul(zeta, int16_t(f.c[j + len] - t));
      }
    }
    if (len == 8)
      for (auto& c : f.c) c = BarrettReduce(c);
  }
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
void MultiplyAdd(Coeffs& r, const Multiplier* const m[], const Coeffs* b, int k) {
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
