#ifndef CRYPTO_MLKEM_ARITH_H
#define CRYPTO_MLKEM_ARITH_H

// Arithmetic modulo q = 3329 on signed 16-bit coefficients, shared by every
// vector path of ML-KEM. Nothing here branches on or indexes by a value: the
// coefficients are secret in most callers. Products use Montgomery reduction
// (R = 2^16) and sums Barrett reduction, so no division appears anywhere.

#include <array>
#include <cstdint>

namespace i2p {
namespace crypto {
namespace mlkem {

constexpr int N = 256;
constexpr int Q = 3329;

namespace arith {

constexpr int16_t QINV = -3327;  // q^-1 mod 2^16
static_assert(int32_t(Q) * QINV % 65536 == 1 - 65536 || int32_t(Q) * QINV % 65536 == 1);
constexpr int16_t R2 = 1353;  // 2^32 mod q: a Montgomery product with it multiplies by R
static_assert((int64_t(1) << 32) % Q == R2);
constexpr int16_t BARRETT_V = ((1 << 26) + Q / 2) / Q;
// A Montgomery product with 2^9 divides by 2^7: the 1/128 of the inverse transform.
constexpr int16_t INV_NTT_SCALE = 512;

// a R^-1 mod q for |a| < q 2^15; |result| < q.
inline int16_t MontgomeryReduce(int32_t a) {
  int16_t t = int16_t(uint16_t(uint32_t(a) * uint16_t(QINV)));
  return int16_t((a - int32_t(t) * Q) >> 16);
}

// a b R^-1 mod q
inline int16_t FqMul(int16_t a, int16_t b) { return MontgomeryReduce(int32_t(a) * b); }

// The representative of a in [-(q-1)/2, (q-1)/2], for any 16-bit a.
inline int16_t BarrettReduce(int16_t a) {
  int16_t t = int16_t((int32_t(BARRETT_V) * a + (1 << 25)) >> 26);
  return int16_t(a - t * Q);
}

// The representative in [0, q), for any 16-bit a.
inline int16_t Canonical(int16_t a) {
  int16_t r = BarrettReduce(a);
  return int16_t(r + ((r >> 15) & Q));
}

constexpr int16_t Centered(int64_t x) {
  x %= Q;
  if (x < 0) x += Q;
  return int16_t(x > Q / 2 ? x - Q : x);
}

constexpr int64_t PowMod(int64_t base, int64_t exp) {
  int64_t r = 1;
  for (int64_t i = 0; i < exp; i++) r = r * base % Q;
  return r;
}

constexpr int BitRev7(int x) {
  int r = 0;
  for (int i = 0; i < 7; i++) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// zeta^BitRev7(i) R, zeta = 17 the primitive 256th root of unity, ready for
// Montgomery products.
constexpr std::array<int16_t, 128> MakeZetas() {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; i++) z[i] = Centered(PowMod(17, BitRev7(i)) * 65536);
  return z;
}
inline constexpr std::array<int16_t, 128> ZETAS = MakeZetas();

// z q^-1 mod 2^16, the second factor of a Montgomery product by the constant z.
constexpr int16_t TimesQinv(int16_t z) {
  return int16_t(uint16_t(uint32_t(uint16_t(z)) * uint16_t(QINV)));
}

constexpr std::array<int16_t, 128> MakeZetasQinv() {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; i++) z[i] = TimesQinv(ZETAS[i]);
  return z;
}
inline constexpr std::array<int16_t, 128> ZETAS_QINV = MakeZetasQinv();

// gamma_i R^2 with gamma_i = zeta^(2 BitRev7(i) + 1), the constant of the
// degree-1 products: a Montgomery product with it gives a gamma_i R.
constexpr std::array<int16_t, 128> MakeGammas() {
  std::array<int16_t, 128> g{};
  for (int i = 0; i < 128; i++)
    g[i] = Centered(PowMod(17, 2 * BitRev7(i) + 1) * (int64_t(1) << 32) % Q);
  return g;
}
inline constexpr std::array<int16_t, 128> GAMMAS = MakeGammas();

}  // namespace arith
}  // namespace mlkem
}  // namespace crypto
}  // namespace i2p

#endif
