/*
 * Maps Curve25519 u-coordinates to representatives and back with big-number arithmetic modulo
 * 2^255-19. The constructor derives the constants, and the other methods only read them. Encode
 * asks Legendre whether a key can be mapped and then takes the representative from SquareRoot.
 * Decode inverts the map and uses Legendre to choose between two candidate coordinates.
 */
#include "crypto/Elligator.h"

#include <openssl/bn.h>
#include "crypto/OpenSSLUtil.h"
#include "crypto/Random.h"

namespace i2p {
namespace crypto {

namespace {

}  // namespace

Elligator2::Elligator2() {
  OwnBNCtx ctx;
  p = BN_new();
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  p38 = BN_dup(p);
  BN_add_word(p38, 3);
  BN_rshift(p38, p38, 3);
  p12 = BN_dup(p);
  BN_sub_word(p12, 1);
  BN_rshift1(p12, p12);
  p14 = BN_dup(p);
  BN_sub_word(p14, 1);
  BN_rshift(p14, p14, 2);
  u = BN_new();
  BN_set_word(u, 2);
  sqrtn1 = BN_new();
  // 2 is not a square modulo p, so 2^((p-1)/2) = -1 and 2^((p-1)/4) is a square root of -1.
  BN_mod_exp(sqrtn1, u, p14, p, ctx);
  A = BN_new();
  BN_set_word(A, 486662);
  nA = BN_new();
  BN_sub(nA, p, A);
  iu = BN_new();
  BN_mod_inverse(iu, u, p, ctx);
}

Elligator2::~Elligator2() {
  BN_free(p);
  BN_free(p38);
  BN_free(p12);
  BN_free(p14);
  BN_free(sqrtn1);
  BN_free(A);
  BN_free(nA);
  BN_free(u);
  BN_free(iu);
}

// Euler's criterion: a^((p-1)/2) is 1 for a non-zero square and p-1 for a non-square.
int Elligator2::Legendre(const BIGNUM* a, BN_CTX* ctx) const {
  BNCtxFrame f(ctx);
  BIGNUM* r = f.Get();
  BN_mod_exp(r, a, p12, p, ctx);
  if (BN_is_zero(r)) return 0;
  return BN_is_one(r) ? 1 : -1;
}

// r = a^((p+3)/8) gives r^2 = a*t with t = a^((p-1)/4), which is 1 or -1 for a non-zero square.
// For -1, the factor sqrt(-1) corrects the sign. With a = 4, t is -1, the corrected root is p-2,
// and the last step turns it into 2.
void Elligator2::SquareRoot(const BIGNUM* a, BIGNUM* r, BN_CTX* ctx) const {
  BNCtxFrame f(ctx);
  BIGNUM* t = f.Get();
  BIGNUM* pm1 = f.Get();
  BN_mod_exp(t, a, p14, p, ctx);
  BN_mod_exp(r, a, p38, p, ctx);
  BN_sub(pm1, p, BN_value_one());
  if (!BN_cmp(t, pm1)) BN_mod_mul(r, r, sqrtn1, p, ctx);
  if (BN_cmp(r, p12) > 0) BN_sub(r, p, r);
}

bool Elligator2::Encode(const uint8_t* key, uint8_t* encoded, bool highY, bool random) const {
  OwnBNCtx ctx;
  BNCtxFrame f(ctx);
  BIGNUM* x = f.Get();
  BIGNUM* xA = f.Get();
  BIGNUM* t = f.Get();
  BN_lebin2bn(key, 32, x);
  BN_nnmod(x, x, p, ctx);
  BN_mod_sub(xA, nA, x, p, ctx);  // -(x + A)
  BN_mod_mul(t, u, x, p, ctx);
  BN_mod_mul(t, t, xA, p, ctx);
  // x = 0 and x = -A make t zero; neither has a representative that decodes
  // back to it, and each would need a division by zero below.
  if (Legendre(t, ctx) != 1) return false;

  uint8_t bits = 0;
  if (random) {
    i2p::crypto::RandBytes(&bits, 1);
    highY = bits & 0x01;
  }
  BIGNUM* r = f.Get();
  // For a key on the curve, this root makes Decode find v = x directly, while the other makes it
  // find v = -x-A and then flip it back to x.
  if (highY) {  // r^2 = (1/u) * xA/x
    BN_mod_inverse(r, x, p, ctx);
    BN_mod_mul(r, r, xA, p, ctx);
  } else {  // r^2 = (1/u) * x/xA
    BN_mod_inverse(r, xA, p, ctx);
    BN_mod_mul(r, r, x, p, ctx);
  }
  BN_mod_mul(r, r, iu, p, ctx);
  BN_copy(t, r);
  SquareRoot(t, r, ctx);
  BN_bn2lebinpad(r, encoded, 32);
  if (random) encoded[31] |= bits & 0xC0;  // r <= (p-1)/2 leaves the top two bits free
  return true;
}

bool Elligator2::Decode(const uint8_t* encoded, uint8_t* key) const {
  uint8_t buf[32];
  for (int i = 0; i < 32; i++) buf[i] = encoded[i];
  buf[31] &= 0x3F;
  OwnBNCtx ctx;
  BNCtxFrame f(ctx);
  BIGNUM* r = f.Get();
  BN_lebin2bn(buf, 32, r);
  // (p-1)/2 is 2^254-10, so of the 254-bit values only the top nine are refused.
  if (BN_cmp(r, p12) > 0) return false;
  // v = -A / (1 + u*r^2)
  BIGNUM* v = f.Get();
  BIGNUM* s = f.Get();
  BN_mod_sqr(s, r, p, ctx);
  BN_mod_mul(s, s, u, p, ctx);
  BN_add_word(s, 1);
  if (!BN_mod_inverse(v, s, p, ctx)) return false;  // -1/u is not a square: never
  BN_mod_mul(v, v, nA, p, ctx);
  // e = Legendre(v^3 + A*v^2 + v) = Legendre(v*(v*(v + A) + 1))
  BIGNUM* g = f.Get();
  BN_mod_add(g, v, A, p, ctx);
  BN_mod_mul(g, g, v, p, ctx);
  BN_add_word(g, 1);
  BN_mod_mul(g, g, v, p, ctx);
  BIGNUM* x = v;
  if (Legendre(g, ctx) != 1) {  // x = -v - A
    BN_mod_sub(s, nA, v, p, ctx);
    x = s;
  }
  BN_bn2lebinpad(x, key, 32);
  return true;
}

std::shared_ptr<Elligator2> GetElligator() {
  static const std::shared_ptr<Elligator2> instance = std::make_shared<Elligator2>();
  return instance;
}

}  // namespace crypto
}  // namespace i2p
