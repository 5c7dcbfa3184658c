/*
 * Implements Ed25519 and RedDSA signing, verification and key blinding on OpenSSL big numbers. The
 * constructor computes the curve constants and a table of base point multiples; the other methods
 * only read them, and the top-level operations make a working context per call. Multiples of the
 * base point go through MulB and the table, multiples of other points through Mul, and both are
 * built on Sum. Results stay in projective form until EncodePublicKey normalizes them into the
 * 32-byte encoding. Scalars and points are little-endian in their byte form.
 */
#include "crypto/Ed25519.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>

#include "base/Log.h"
#include "crypto/OpenSSLUtil.h"
#include "crypto/Random.h"

namespace i2p {
namespace crypto {

namespace {

// One row per scalar byte and one column per multiple 1 to 128, 4096 points in all. Entry i *
// kCols + j holds (j + 1) * 256^i * B.
constexpr int kRows = 32;
constexpr int kCols = 128;

// Keeps null as null, because a missing z or t has a meaning of its own: z counts as 1 and t is
// computed when needed.
BIGNUM* Dup(const BIGNUM* bn) { return bn ? BN_dup(bn) : nullptr; }

// Frees the number without wiping it, so code holding a secret calls BN_clear first. Copying a
// holder would free the number twice.
struct BNHolder {
  BIGNUM* bn;
  explicit BNHolder(BIGNUM* b) : bn(b) {}
  ~BNHolder() { BN_free(bn); }
  operator BIGNUM*() const { return bn; }
};

// Hashes one message: Update calls chain in order and Final ends it, after which the object is not
// reused. The digest takes 64 bytes.
class Sha512 {
 public:
  Sha512() : m_Ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_Ctx, EVP_sha512(), nullptr); }
  ~Sha512() { EVP_MD_CTX_free(m_Ctx); }
  Sha512& Update(const uint8_t* buf, size_t len) {
    EVP_DigestUpdate(m_Ctx, buf, len);
    return *this;
  }
  void Final(uint8_t* digest) { EVP_DigestFinal_ex(m_Ctx, digest, nullptr); }

 private:
  EVP_MD_CTX* m_Ctx;
};

// The neutral element (0, 1), left without z and t as an affine point.
EDDSAPoint Identity() {
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  BN_zero(x);
  BN_one(y);
  return EDDSAPoint(x, y);
}

}  // namespace

EDDSAPoint::EDDSAPoint(const EDDSAPoint& other)
    : x(Dup(other.x)), y(Dup(other.y)), z(Dup(other.z)), t(Dup(other.t)) {}

EDDSAPoint::EDDSAPoint(EDDSAPoint&& other) noexcept
    : x(other.x), y(other.y), z(other.z), t(other.t) {
  other.x = other.y = other.z = other.t = nullptr;
}

EDDSAPoint& EDDSAPoint::operator=(const EDDSAPoint& other) {
  if (this != &other) {
    // Copying first and then moving lets the move assignment free the old numbers, so that is
    // written in one place.
    EDDSAPoint copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EDDSAPoint& EDDSAPoint::operator=(EDDSAPoint&& other) noexcept {
  if (this != &other) {
    BN_free(x);
    BN_free(y);
    BN_free(z);
    BN_free(t);
    x = other.x;
    y = other.y;
    z = other.z;
    t = other.t;
    other.x = other.y = other.z = other.t = nullptr;
  }
  return *this;
}

EDDSAPoint::~EDDSAPoint() {
  BN_free(x);
  BN_free(y);
  BN_free(z);
  BN_free(t);
}

// The negative of (x, y) is (-x, y), and t = x*y changes sign with x. The sign is merely flipped,
// so x = 5 becomes -5 and not q - 5; the modular functions reduce it in later arithmetic.
EDDSAPoint EDDSAPoint::operator-() const {
  EDDSAPoint p(*this);
  if (p.x) BN_set_negative(p.x, !BN_is_negative(p.x));
  if (p.t) BN_set_negative(p.t, !BN_is_negative(p.t));
  return p;
}

Ed25519::Ed25519() {
  OwnBNCtx ctx;
  q = BN_new();
  BN_set_bit(q, 255);
  BN_sub_word(q, 19);  // 2^255 - 19

  l = BN_new();
  BN_dec2bn(&l, "27742317777372353535851937790883648493");
  BN_set_bit(l, 252);  // 2^252 + 27742317777372353535851937790883648493

  BNHolder tmp(BN_new());
  d = BN_new();  // -121665/121666
  BN_set_word(tmp, 121666);
  BN_mod_inverse(d, tmp, q, ctx);
  BN_set_word(tmp, 121665);
  BN_set_negative(tmp, 1);
  BN_mod_mul(d, d, tmp, q, ctx);

  I = BN_new();  // 2^((q-1)/4), a square root of -1
  // 2 is not a square modulo q, so 2^((q-1)/2) is -1, and half that exponent gives a root of -1.
  BN_sub(tmp, q, BN_value_one());
  BN_rshift(tmp, tmp, 2);
  BNHolder two(BN_new());
  BN_set_word(two, 2);
  BN_mod_exp(I, two, tmp, q, ctx);

  two_252_2 = BN_new();  // (q+3)/8 = 2^252 - 2
  BN_copy(two_252_2, q);
  BN_add_word(two_252_2, 3);
  BN_rshift(two_252_2, two_252_2, 3);

  // B: y = 4/5 with the even x.
  BIGNUM* By = BN_new();
  BN_set_word(tmp, 5);
  BN_mod_inverse(By, tmp, q, ctx);
  BN_mul_word(By, 4);
  BN_nnmod(By, By, q, ctx);
  BIGNUM* Bx = RecoverX(By, ctx);
  BIGNUM* Bt = BN_new();
  BN_mod_mul(Bt, Bx, By, q, ctx);
  BIGNUM* Bz = BN_new();
  BN_one(Bz);
  EDDSAPoint running(Bx, By, Bz, Bt);

  // The reservation is required for correctness: the references first and last point into the
  // vector, and a reallocation during push_back would leave first dangling.
  m_BasePoints.reserve(kRows * kCols);
  for (int i = 0; i < kRows; i++) {
    m_BasePoints.push_back(running);
    const EDDSAPoint& first = m_BasePoints[i * kCols];
    for (int j = 1; j < kCols; j++)
      m_BasePoints.push_back(Sum(m_BasePoints[i * kCols + j - 1], first, ctx));
    // 128*256^i*B + 128*256^i*B = 256^(i+1)*B
    const EDDSAPoint& last = m_BasePoints[i * kCols + kCols - 1];
    running = Sum(last, last, ctx);
  }
  // After 32 rows running is 256^32 * B, which MulB adds when a carry leaves the top byte.
  m_Bi256Carry = std::move(running);
}

Ed25519::~Ed25519() {
  BN_free(q);
  BN_free(l);
  BN_free(d);
  BN_free(I);
  BN_free(two_252_2);
}

// Adds in extended coordinates, where x = X/Z, y = Y/Z and T = XY/Z. The formula also holds for
// equal points and for the neutral element, so callers need no special cases. A point without t
// must be affine, since t is then taken as x*y. The result uses new numbers, which is why either
// argument may later be overwritten with it.
EDDSAPoint Ed25519::Sum(const EDDSAPoint& p1, const EDDSAPoint& p2, BN_CTX* ctx) const {
  BNCtxFrame f(ctx);
  BIGNUM* t1 = p1.t;
  if (!t1) {
    t1 = f.Get();
    BN_mod_mul(t1, p1.x, p1.y, q, ctx);
  }
  BIGNUM* t2 = p2.t;
  if (!t2) {
    t2 = f.Get();
    BN_mod_mul(t2, p2.x, p2.y, q, ctx);
  }
  BIGNUM* A = f.Get();
  BIGNUM* B = f.Get();
  BIGNUM* C = f.Get();
  BIGNUM* D = f.Get();
  BIGNUM* E = f.Get();
  BIGNUM* s = f.Get();
  BN_mod_mul(A, p1.x, p2.x, q, ctx);
  BN_mod_mul(B, p1.y, p2.y, q, ctx);
  BN_mod_mul(C, t1, t2, q, ctx);
  BN_mod_mul(C, C, d, q, ctx);
  // A missing z stands for 1, which saves the multiplication for affine points.
  if (p1.z && p2.z)
    BN_mod_mul(D, p1.z, p2.z, q, ctx);
  else if (p1.z)
    BN_copy(D, p1.z);
  else if (p2.z)
    BN_copy(D, p2.z);
  else
    BN_one(D);
  // E = (x1 + y1)(x2 + y2) - A - B
  BN_add(E, p1.x, p1.y);
  BN_add(s, p2.x, p2.y);
  BN_mod_mul(E, E, s, q, ctx);
  BN_mod_sub(E, E, A, q, ctx);
  BN_mod_sub(E, E, B, q, ctx);
  BIGNUM* F = f.Get();
  BIGNUM* G = f.Get();
  BN_mod_sub(F, D, C, q, ctx);
  BN_mod_add(G, D, C, q, ctx);
  // H is B + A because the curve's x^2 coefficient is -1. B is overwritten here, so E must have
  // used it already.
  BN_mod_add(B, B, A, q, ctx);  // H
  // These are allocated outside the frame because the returned point owns them.
  BIGNUM* x3 = BN_new();
  BIGNUM* y3 = BN_new();
  BIGNUM* z3 = BN_new();
  BIGNUM* t3 = BN_new();
  BN_mod_mul(x3, E, F, q, ctx);
  BN_mod_mul(y3, G, B, q, ctx);
  BN_mod_mul(z3, F, G, q, ctx);
  BN_mod_mul(t3, E, B, q, ctx);
  return EDDSAPoint(x3, y3, z3, t3);
}

void Ed25519::Double(EDDSAPoint& p, BN_CTX* ctx) const { p = Sum(p, p, ctx); }

// Double-and-add from the highest bit down. For n = 5, binary 101, the result goes P, 2P, 4P, 5P;
// for n = 0 the loop does not run and the neutral element is returned.
EDDSAPoint Ed25519::Mul(const EDDSAPoint& p, const BIGNUM* n, BN_CTX* ctx) const {
  EDDSAPoint res = Identity();
  for (int i = BN_num_bits(n) - 1; i >= 0; i--) {
    Double(res, ctx);
    if (BN_is_bit_set(n, i)) res = Sum(res, p, ctx);
  }
  return res;
}

EDDSAPoint Ed25519::MulB(const uint8_t* e, BN_CTX* ctx) const {
  // Signed base-256 digits: a byte above 128 becomes byte - 256 with a carry
  // into the next position, so 128 multiples per row suffice.
  EDDSAPoint res = Identity();
  bool carry = false;
  for (int pos = 0; pos < kRows; pos++) {
    // Row pos already carries the factor 256^pos, so no doublings are needed. A byte of 200
    // subtracts entry 255 - 200 = 55, which is 56 times the row's base, and carries one: 256 - 56
    // = 200.
    int x = e[pos];
    if (carry) {
      if (x == 255)
        x = 0;  // 256: digit 0, the carry moves on
      else {
        x++;
        carry = false;
      }
    }
    if (!x) continue;
    if (x <= 128)
      res = Sum(res, m_BasePoints[pos * kCols + x - 1], ctx);
    else {
      res = Sum(res, -m_BasePoints[pos * kCols + 255 - x], ctx);
      carry = true;
    }
  }
  // Happens for scalars with a high top byte, such as an unreduced nonce from Sign. A clamped key
  // has a top byte of at most 127, so even with a carry it reaches 128 and leaves none.
  if (carry) res = Sum(res, m_Bi256Carry, ctx);
  return res;
}

// Uses only the first 32 bytes, the scalar half of the expanded key.
EDDSAPoint Ed25519::GeneratePublicKey(const uint8_t* expandedKey, BN_CTX* ctx) const {
  return MulB(expandedKey, ctx);
}

// Divides by z and returns an affine point without z and t. The inverse is costly, so sums are
// normalized only when they must be encoded or checked.
EDDSAPoint Ed25519::Normalize(const EDDSAPoint& p, BN_CTX* ctx) const {
  if (!p.z) return p;
  BNCtxFrame f(ctx);
  BIGNUM* zi = f.Get();
  BN_mod_inverse(zi, p.z, q, ctx);
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  BN_mod_mul(x, p.x, zi, q, ctx);
  BN_mod_mul(y, p.y, zi, q, ctx);
  return EDDSAPoint(x, y);
}

bool Ed25519::IsOnCurve(const EDDSAPoint& p, BN_CTX* ctx) const {
  // Recurses once at most, since a normalized point has no z.
  if (p.z) return IsOnCurve(Normalize(p, ctx), ctx);
  BNCtxFrame f(ctx);
  BIGNUM* x2 = f.Get();
  BIGNUM* y2 = f.Get();
  BIGNUM* r = f.Get();
  BIGNUM* s = f.Get();
  BN_mod_sqr(x2, p.x, q, ctx);
  BN_mod_sqr(y2, p.y, q, ctx);
  // -x^2 + y^2 - 1 - d*x^2*y^2
  BN_mod_sub(r, y2, x2, q, ctx);
  // May leave -1 when r was 0; the modular subtraction below brings it back into range.
  BN_sub_word(r, 1);
  BN_mod_mul(s, x2, y2, q, ctx);
  BN_mod_mul(s, s, d, q, ctx);
  BN_mod_sub(r, r, s, q, ctx);
  return BN_is_zero(r);
}

// Solves the curve equation for x^2 = (y^2 - 1) / (d*y^2 + 1) and returns the even root, which the
// caller owns. The denominator cannot be zero, because -1/d is not a square modulo q. When x^2 has
// no root, the returned value does not satisfy the equation.
BIGNUM* Ed25519::RecoverX(const BIGNUM* y, BN_CTX* ctx) const {
  BNCtxFrame f(ctx);
  BIGNUM* y2 = f.Get();
  BIGNUM* num = f.Get();
  BIGNUM* den = f.Get();
  BIGNUM* xx = f.Get();
  BN_mod_sqr(y2, y, q, ctx);
  BN_copy(num, y2);
  BN_sub_word(num, 1);  // y^2 - 1, reduced below
  BN_mod_mul(den, d, y2, q, ctx);
  BN_add_word(den, 1);
  BIGNUM* inv = f.Get();
  BN_mod_inverse(inv, den, q, ctx);
  BN_mod_mul(xx, num, inv, q, ctx);  // x^2
  BIGNUM* x = BN_new();
  BN_mod_exp(x, xx, two_252_2, q, ctx);
  BIGNUM* check = f.Get();
  BN_mod_sqr(check, x, q, ctx);
  // As q is 5 modulo 8, the power gives a root of either xx or -xx. In the second case multiplying
  // by I, whose square is -1, corrects it.
  if (BN_cmp(check, xx) != 0) BN_mod_mul(x, x, I, q, ctx);
  // The two roots are x and q - x, and as q is odd exactly one of them is even unless x is 0.
  if (BN_is_odd(x)) BN_sub(x, q, x);
  return x;
}

void Ed25519::EncodePoint(const EDDSAPoint& p, uint8_t* buf) const {
  // Points from Sum and Normalize are reduced already; a negated affine point
  // is not, so encode the canonical residues.
  auto canonical = [this](const BIGNUM* v, BN_CTX** ctx) -> BIGNUM* {
    // Null means the value can be encoded as it stands, so the usual case allocates neither a
    // number nor a context.
    if (!BN_is_negative(v) && BN_cmp(v, q) < 0) return nullptr;
    if (!*ctx) *ctx = BN_CTX_new();
    BIGNUM* r = BN_new();
    BN_nnmod(r, v, q, *ctx);
    return r;
  };
  BN_CTX* ctx = nullptr;
  BIGNUM* x = canonical(p.x, &ctx);
  BIGNUM* y = canonical(p.y, &ctx);
  EncodeBN(y ? y : p.y, buf, 32);
  // y is below 2^255, so the top bit of the last byte is free to hold the parity of x. z is not
  // looked at, so a projective point has to be normalized beforehand.
  if (BN_is_odd(x ? x : p.x)) buf[31] |= 0x80;
  BN_free(x);
  BN_free(y);
  BN_CTX_free(ctx);
}

void Ed25519::EncodePublicKey(const EDDSAPoint& p, uint8_t* buf, BN_CTX* ctx) const {
  EncodePoint(Normalize(p, ctx), buf);
}

EDDSAPoint Ed25519::DecodePoint(const uint8_t* buf, BN_CTX* ctx) const {
  uint8_t be[32];
  for (int i = 0; i < 32; i++) be[i] = buf[31 - i];
  // After the reversal the parity bit is the top bit of be[0]; it must be read and then removed
  // before the bytes are taken as y.
  bool sign = be[0] & 0x80;
  be[0] &= 0x7F;
  BIGNUM* y = BN_bin2bn(be, 32, nullptr);
  BIGNUM* x = RecoverX(y, ctx);
  // RecoverX returns the even root, so the other one is taken when the stored parity is odd.
  if (static_cast<bool>(BN_is_odd(x)) != sign) BN_sub(x, q, x);
  BIGNUM* z = BN_new();
  BN_one(z);
  BIGNUM* t = BN_new();
  BN_mod_mul(t, x, y, q, ctx);
  EDDSAPoint p(x, y, z, t);
  if (!IsOnCurve(p, ctx)) LogPrint(eLogError, "Decoded point is not on 25519");
  return p;
}

EDDSAPoint Ed25519::DecodePublicKey(const uint8_t* buf, BN_CTX* ctx) const {
  return DecodePoint(buf, ctx);
}

// The caller owns the returned number.
template <size_t N>
BIGNUM* Ed25519::DecodeBN(const uint8_t* buf) {
  static_assert(N == 32 || N == 64, "scalars and digests only");
  return BN_lebin2bn(buf, N, nullptr);
}
// The template body is in this source file, so the two sizes are instantiated here for users
// elsewhere.
template BIGNUM* Ed25519::DecodeBN<32>(const uint8_t* buf);
template BIGNUM* Ed25519::DecodeBN<64>(const uint8_t* buf);

// Pads with zeros up to len and gives false when the number needs more bytes than that.
bool Ed25519::EncodeBN(const BIGNUM* bn, uint8_t* buf, size_t len) {
  return BN_bn2lebinpad(bn, buf, static_cast<int>(len)) >= 0;
}

// Common to both schemes, which differ in how they make the nonce. publicKey must belong to a,
// because it enters the hash that Verify's caller computes too.
void Ed25519::SignWithNonce(const BIGNUM* a, const uint8_t* publicKey, const uint8_t* nonce,
                            const uint8_t* buf, size_t len, uint8_t* signature,
                            BN_CTX* ctx) const {
  // R = r*B, h = SHA-512(R || A || M), S = h*a + r mod l
  EncodePublicKey(MulB(nonce, ctx), signature, ctx);
  uint8_t digest[64];
  // R has to be in the signature before this hash, as it is part of the input. The signature
  // buffer must therefore not overlap the message, which is read only now.
  Sha512().Update(signature, 32).Update(publicKey, 32).Update(buf, len).Final(digest);
  BNCtxFrame f(ctx);
  BIGNUM* h = f.Get();
  BIGNUM* r = f.Get();
  BN_lebin2bn(digest, 64, h);
  BN_lebin2bn(nonce, 32, r);
  BN_mod_mul(h, h, a, l, ctx);
  BN_mod_add(h, h, r, l, ctx);
  EncodeBN(h, signature + 32, 32);
  BN_clear(r);
}

void Ed25519::Sign(const uint8_t* expandedKey, const uint8_t* publicKey, const uint8_t* buf,
                   size_t len, uint8_t* signature) const {
  // The nonce is the first half of SHA-512(prefix || M), used as it is.
  uint8_t digest[64];
  // Bytes 32 to 63 of the expanded key are the secret prefix, so the same key and message give the
  // same signature.
  Sha512().Update(expandedKey + 32, 32).Update(buf, len).Final(digest);
  OwnBNCtx ctx;
  BNHolder a(DecodeBN<32>(expandedKey));
  // Passes the 32 low bytes of the digest. MulB takes them unreduced while S uses them modulo l;
  // both agree because l*B is the neutral element.
  SignWithNonce(a, publicKey, digest, buf, len, signature, ctx);
  BN_clear(a);
  OPENSSL_cleanse(digest, sizeof(digest));
}

void Ed25519::SignRedDSA(const uint8_t* privateKey, const uint8_t* publicKey, const uint8_t* buf,
                         size_t len, uint8_t* signature) const {
  uint8_t T[80];
  // Fresh random bytes make two signatures of one message differ. They stand in for the secret
  // prefix, which a RedDSA key does not have.
  RandPrivateBytes(T, sizeof(T));
  uint8_t digest[64];
  Sha512().Update(T, sizeof(T)).Update(publicKey, 32).Update(buf, len).Final(digest);
  OwnBNCtx ctx;
  uint8_t nonce[32];
  {
    BNHolder r(BN_lebin2bn(digest, 64, nullptr));
    // l is below 2^253, so the reduced nonce fits its 32 bytes.
    BN_nnmod(r, r, l, ctx);
    EncodeBN(r, nonce, 32);
    BN_clear(r);
  }
  BNHolder a(DecodeBN<32>(privateKey));
  SignWithNonce(a, publicKey, nonce, buf, len, signature, ctx);
  BN_clear(a);
  OPENSSL_cleanse(T, sizeof(T));
  OPENSSL_cleanse(digest, sizeof(digest));
  OPENSSL_cleanse(nonce, sizeof(nonce));
}

// The digest is the 64-byte SHA-512 of R, the public key and the message, computed by the caller.
// For a matching signature S*B - h*A = (h*a + r)*B - h*a*B = r*B, so R is compared as bytes and
// need not be decoded.
bool Ed25519::Verify(const EDDSAPoint& publicKey, const uint8_t* digest,
                     const uint8_t* signature) const {
  OwnBNCtx ctx;
  BNHolder h(DecodeBN<64>(digest));
  // Shortens h from up to 512 bits to at most 253, which halves the doublings in Mul.
  BN_nnmod(h, h, l, ctx);
  // R' = S*B - h*A
  EDDSAPoint R = Sum(MulB(signature + 32, ctx), -Mul(publicKey, h, ctx), ctx);
  uint8_t encoded[32];
  EncodePublicKey(R, encoded, ctx);
  if (std::memcmp(encoded, signature, 32) != 0) {
    LogPrint(eLogError, "25519 signature verification failed");
    return false;
  }
  return true;
}

void Ed25519::ExpandPrivateKey(const uint8_t* seed, uint8_t* expandedKey) {
  Sha512().Update(seed, 32).Final(expandedKey);
  // Clamping makes the scalar a multiple of 8 with bit 255 clear and bit 254 set: a last byte of
  // 0xFF becomes 0x3F and then 0x7F. Bytes 32 to 63 stay untouched as the prefix for Sign.
  expandedKey[0] &= 0xF8;
  expandedKey[31] &= 0x3F;
  expandedKey[31] |= 0x40;
}

void Ed25519::CreateRedDSAPrivateKey(uint8_t* priv) const {
  uint8_t seed[32];
  RandPrivateBytes(seed, sizeof(seed));
  OwnBNCtx ctx;
  BNHolder a(DecodeBN<32>(seed));
  // The key is a plain scalar below l, without clamping or prefix, so it belongs with SignRedDSA;
  // Sign would read 32 bytes past it.
  BN_nnmod(a, a, l, ctx);
  EncodeBN(a, priv, 32);
  BN_clear(a);
  OPENSSL_cleanse(seed, sizeof(seed));
}

// Computes A' = A + alpha*B, with alpha the 64-byte seed modulo l. This needs no private key.
void Ed25519::BlindPublicKey(const uint8_t* pub, const uint8_t* seed, uint8_t* blindedPub) const {
  OwnBNCtx ctx;
  BNHolder alpha(DecodeBN<64>(seed));
  BN_nnmod(alpha, alpha, l, ctx);
  uint8_t alphaBuf[32];
  EncodeBN(alpha, alphaBuf, 32);
  EDDSAPoint A = DecodePublicKey(pub, ctx);
  EncodePublicKey(Sum(A, MulB(alphaBuf, ctx), ctx), blindedPub, ctx);
}

void Ed25519::BlindPrivateKey(const uint8_t* priv, const uint8_t* seed, uint8_t* blindedPriv,
                              uint8_t* blindedPub) const {
  OwnBNCtx ctx;
  BNHolder alpha(DecodeBN<64>(seed));
  BNHolder a(DecodeBN<32>(priv));
  // Matches BlindPublicKey for the same seed, as (a + alpha)*B = A + alpha*B. The sum is no longer
  // clamped and has no prefix, so it is a key for SignRedDSA.
  BN_mod_add(a, a, alpha, l, ctx);
  EncodeBN(a, blindedPriv, 32);
  EncodePublicKey(MulB(blindedPriv, ctx), blindedPub, ctx);
  BN_clear(a);
}

std::shared_ptr<Ed25519> GetEd25519() {
  // Initialization of a local static runs once even when threads race. The first caller pays for
  // building the whole table.
  static const std::shared_ptr<Ed25519> instance = std::make_shared<Ed25519>();
  return instance;
}

}  // namespace crypto
}  // namespace i2p
