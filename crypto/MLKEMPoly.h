#ifndef CRYPTO_MLKEM_POLY_H
#define CRYPTO_MLKEM_POLY_H

// The polynomial kernels of ML-KEM, one set per vector path (crypto/SIMD.h).
// Every set computes the same residues; intermediate representatives may
// differ, final encodings never do.

#include <cstdint>

#include "crypto/MLKEMArith.h"
#include "crypto/SIMD.h"

namespace i2p {
namespace crypto {
namespace mlkem {

// Coefficients as the arithmetic keeps them: signed representatives,
// |c| < q unless a function says otherwise.
struct alignas(32) Coeffs {
  int16_t c[N];
};

// The fixed factor a of products in the NTT domain, both products of each
// degree-1 pair prepared: lo[2i], lo[2i+1] = a0 R, a1 gamma_i R and
// hi[2i], hi[2i+1] = a1 R, a0 R, so that each output coefficient of a * b is
// one sum of two 16-bit products and a single reduction.
struct alignas(32) Multiplier {
  int16_t lo[N];
  int16_t hi[N];
};

struct PolyKernels {
  // In place; |f| < q in, |f| <= (q - 1) / 2 out.
  void (*ntt)(Coeffs& f);
  // In place, including the factor 1/128; |f| < q in and out.
  void (*inverseNtt)(Coeffs& f);
  // |a| < q.
  void (*prepare)(Multiplier& m, const Coeffs& a);
  // r = m[0] * b[0] + ... + m[k-1] * b[k-1] in the NTT domain, k <= 4,
  // |b| < q; |r| < q.
  void (*multiplyAdd)(Coeffs& r, const Multiplier* const m[], const Coeffs* b, int k);
};

// The set of the path in use.
const PolyKernels& Kernels();

const PolyKernels& PortableKernels();
#if VANTRO_X86_SIMD
const PolyKernels& AVX2Kernels();
#endif

}  // namespace mlkem
}  // namespace crypto
}  // namespace i2p

#endif
