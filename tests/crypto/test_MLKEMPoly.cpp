// The polynomial kernels of each vector path against the plain modular
// definitions of FIPS 203: the number-theoretic transform, its inverse and
// the products in the transformed domain. Inputs cover the whole range each
// kernel promises to take, signed, with the extremes where lazy reduction
// would overflow first; outputs are checked for their residue and their bound.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "SIMDPaths.h"
#include "crypto/MLKEMPoly.h"

using namespace i2p::crypto::mlkem;

namespace {

using Ref = std::vector<int64_t>;  // residues in [0, q)

int64_t Mod(int64_t x) { return ((x % Q) + Q) % Q; }

int64_t Pow(int64_t b, int64_t e) {
  int64_t r = 1;
  b = Mod(b);
  for (; e > 0; e >>= 1, b = b * b % Q)
    if (e & 1) r = r * b % Q;
  return r;
}

int BitRev7(int x) {
  int r = 0;
  for (int i = 0; i < 7; i++) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// f^_{2i(+1)} = sum over j of f_{2j(+1)} zeta^((2 BitRev7(i) + 1) j), zeta = 17
Ref NttByDefinition(const Ref& f) {
  Ref out(N);
  for (int i = 0; i < N / 2; i++) {
    int64_t root = Pow(17, 2 * BitRev7(i) + 1), even = 0, odd = 0, w = 1;
    for (int j = 0; j < N / 2; j++, w = w * root % Q) {
      even = (even + f[2 * j] * w) % Q;
      odd = (odd + f[2 * j + 1] * w) % Q;
    }
    out[2 * i] = even;
    out[2 * i + 1] = odd;
  }
  return out;
}

// f_{2j(+1)} = 1/128 sum over i of f^_{2i(+1)} zeta^(-(2 BitRev7(i) + 1) j)
Ref InverseNttByDefinition(const Ref& g) {
  Ref out(N);
  const int64_t inv128 = Pow(128, Q - 2);
  for (int j = 0; j < N / 2; j++) {
    int64_t even = 0, odd = 0;
    for (int i = 0; i < N / 2; i++) {
      int64_t w = Pow(Pow(17, 2 * BitRev7(i) + 1), int64_t(Q - 2) * j % (Q - 1));
      even = (even + g[2 * i] * w) % Q;
      odd = (odd + g[2 * i + 1] * w) % Q;
    }
    out[2 * j] = even * inv128 % Q;
    out[2 * j + 1] = odd * inv128 % Q;
  }
  return out;
}

// (a0 + a1 X)(b0 + b1 X) modulo X^2 - zeta^(2 BitRev7(i) + 1), pair by pair
Ref ProductByDefinition(const Ref& a, const Ref& b) {
  Ref out(N);
  for (int i = 0; i < N / 2; i++) {
    int64_t gamma = Pow(17, 2 * BitRev7(i) + 1);
    int64_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    out[2 * i] = Mod(a0 * b0 + a1 * b1 % Q * gamma);
    out[2 * i + 1] = Mod(a0 * b1 + a1 * b0);
  }
  return out;
}

Ref Residues(const Coeffs& f) {
  Ref r(N);
  for (int i = 0; i < N; i++) r[i] = Mod(f.c[i]);
  return r;
}

int MaxAbs(const Coeffs& f) {
  int m = 0;
  for (int16_t c : f.c) m = std::max(m, std::abs(int(c)));
  return m;
}

// Inputs with |c| < q: random ones, and the extremes that push the lazy
// reductions hardest (all q - 1, all -(q - 1), alternating signs).
std::vector<Coeffs> Inputs(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> coefficient(-(Q - 1), Q - 1);
  std::vector<Coeffs> inputs;
  for (int n = 0; n < 6; n++) {
    Coeffs f;
    for (auto& c : f.c) c = int16_t(coefficient(rng));
    inputs.push_back(f);
  }
  for (int pattern = 0; pattern < 4; pattern++) {
    Coeffs f;
    for (int i = 0; i < N; i++) {
      int sign = pattern == 0 ? 1 : pattern == 1 ? -1 : pattern == 2 ? (i % 2 ? -1 : 1)
                                                                     : ((i / 2) % 2 ? -1 : 1);
      f.c[i] = int16_t(sign * (Q - 1));
    }
    inputs.push_back(f);
  }
  return inputs;
}

class MLKEMPoly : public cryptotest::PerSIMDPath {};

}  // namespace

TEST_P(MLKEMPoly, NttMatchesDefinition) {
  for (const auto& in : Inputs(1)) {
    Coeffs f = in;
    Kernels().ntt(f);
    EXPECT_EQ(Residues(f), NttByDefinition(Residues(in)));
    EXPECT_LE(MaxAbs(f), (Q - 1) / 2);
  }
}

TEST_P(MLKEMPoly, InverseNttMatchesDefinition) {
  for (const auto& in : Inputs(2)) {
    Coeffs f = in;
    Kernels().inverseNtt(f);
    EXPECT_EQ(Residues(f), InverseNttByDefinition(Residues(in)));
    EXPECT_LT(MaxAbs(f), Q);
  }
}

TEST_P(MLKEMPoly, InverseUndoesForward) {
  for (const auto& in : Inputs(3)) {
    Coeffs f = in;
    Kernels().ntt(f);
    Kernels().inverseNtt(f);
    EXPECT_EQ(Residues(f), Residues(in));
  }
}

// Sums of one to four products, the most a product sum of ML-KEM has.
TEST_P(MLKEMPoly, MultiplyAddMatchesDefinition) {
  auto as = Inputs(4), bs = Inputs(5);
  for (size_t n = 0; n + 4 <= as.size(); n++) {
    for (int k = 1; k <= 4; k++) {
      Multiplier m[4];
      const Multiplier* factors[4];
      Coeffs b[4];
      Ref expected(N, 0);
      for (int t = 0; t < k; t++) {
        Kernels().prepare(m[t], as[n + t]);
        factors[t] = &m[t];
        b[t] = bs[(n + 3 * t) % bs.size()];
        auto product = ProductByDefinition(Residues(as[n + t]), Residues(b[t]));
        for (int i = 0; i < N; i++) expected[i] = (expected[i] + product[i]) % Q;
      }
      Coeffs r;
      Kernels().multiplyAdd(r, factors, b, k);
      EXPECT_EQ(Residues(r), expected) << "k=" << k << " input " << n;
      EXPECT_LT(MaxAbs(r), Q);
    }
  }
}

INSTANTIATE_PER_SIMD_PATH(MLKEMPoly);
