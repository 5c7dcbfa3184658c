#ifndef CRYPTO_ED25519_H
#define CRYPTO_ED25519_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

typedef struct bignum_st BIGNUM;
typedef struct bignum_ctx BN_CTX;

namespace i2p {
namespace crypto {

// A point of the Ed25519 group in extended coordinates: x = X/Z, y = Y/Z,
// x*y = T/Z. An absent z stands for 1 (an affine point), an absent t for x*y.
// The point owns its numbers.
struct EDDSAPoint {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  BIGNUM* z = nullptr;
  BIGNUM* t = nullptr;

  EDDSAPoint() = default;
  EDDSAPoint(BIGNUM* x_, BIGNUM* y_, BIGNUM* z_ = nullptr, BIGNUM* t_ = nullptr)
      : x(x_), y(y_), z(z_), t(t_) {}  // takes ownership
  EDDSAPoint(const EDDSAPoint& other);
  EDDSAPoint(EDDSAPoint&& other) noexcept;
  EDDSAPoint& operator=(const EDDSAPoint& other);
  EDDSAPoint& operator=(EDDSAPoint&& other) noexcept;
  ~EDDSAPoint();

  // Negates x and t as signed numbers; later modular operations reduce them.
  EDDSAPoint operator-() const;
};

// Arithmetic on the twisted Edwards curve -x^2 + y^2 = 1 + d*x^2*y^2 over
// 2^255-19, for what OpenSSL's Ed25519 does not offer: signing with an
// arbitrary scalar, RedDSA and key blinding. Points and scalars cross the
// interface as 32-byte little-endian strings. The object is read-only after
// construction; every call uses its own (or the given) big-number context, so
// one instance serves all threads.
class Ed25519 {
 public:
  Ed25519();
  ~Ed25519();
  Ed25519(const Ed25519&) = delete;
  Ed25519& operator=(const Ed25519&) = delete;

  EDDSAPoint Sum(const EDDSAPoint& p1, const EDDSAPoint& p2, BN_CTX* ctx) const;
  void Double(EDDSAPoint& p, BN_CTX* ctx) const;
  EDDSAPoint Mul(const EDDSAPoint& p, const BIGNUM* n, BN_CTX* ctx) const;
  // e*B for a 32-byte little-endian scalar, not necessarily reduced modulo l.
  EDDSAPoint MulB(const uint8_t* e, BN_CTX* ctx) const;
  EDDSAPoint GeneratePublicKey(const uint8_t* expandedKey, BN_CTX* ctx) const;
  EDDSAPoint Normalize(const EDDSAPoint& p, BN_CTX* ctx) const;
  bool IsOnCurve(const EDDSAPoint& p, BN_CTX* ctx) const;
  BIGNUM* RecoverX(const BIGNUM* y, BN_CTX* ctx) const;  // the even root; caller frees

  void EncodePoint(const EDDSAPoint& p, uint8_t* buf) const;  // p affine
  void EncodePublicKey(const EDDSAPoint& p, uint8_t* buf, BN_CTX* ctx) const;
  EDDSAPoint DecodePoint(const uint8_t* buf, BN_CTX* ctx) const;
  EDDSAPoint DecodePublicKey(const uint8_t* buf, BN_CTX* ctx) const;

  template <size_t N>
  static BIGNUM* DecodeBN(const uint8_t* buf);  // N = 32 or 64; caller frees
  static bool EncodeBN(const BIGNUM* bn, uint8_t* buf, size_t len);

  // Signature of the fallback signer for a 64-byte expanded key and its
  // 32-byte encoded public key; verifies as an ordinary Ed25519 signature.
  void Sign(const uint8_t* expandedKey, const uint8_t* publicKey, const uint8_t* buf, size_t len,
            uint8_t* signature) const;
  // RedDSA with a random nonce; privateKey is the 32-byte scalar a, publicKey
  // the encoding of a*B.
  void SignRedDSA(const uint8_t* privateKey, const uint8_t* publicKey, const uint8_t* buf,
                  size_t len, uint8_t* signature) const;
  // digest: SHA-512(R || A || message), computed by the caller.
  bool Verify(const EDDSAPoint& publicKey, const uint8_t* digest, const uint8_t* signature) const;

  static void ExpandPrivateKey(const uint8_t* seed, uint8_t* expandedKey);
  void CreateRedDSAPrivateKey(uint8_t* priv) const;

  // seed: 64 bytes; keys 32 bytes.
  void BlindPublicKey(const uint8_t* pub, const uint8_t* seed, uint8_t* blindedPub) const;
  void BlindPrivateKey(const uint8_t* priv, const uint8_t* seed, uint8_t* blindedPriv,
                       uint8_t* blindedPub) const;

  const EDDSAPoint& GetB() const { return m_BasePoints[0]; }

 private:
  void SignWithNonce(const BIGNUM* a, const uint8_t* publicKey, const uint8_t* nonce,
                     const uint8_t* buf, size_t len, uint8_t* signature, BN_CTX* ctx) const;

  BIGNUM* q;
  BIGNUM* l;
  BIGNUM* d;
  BIGNUM* I;
  BIGNUM* two_252_2;  // (q+3)/8, the square-root exponent
  std::vector<EDDSAPoint> m_BasePoints;  // 32 rows of 128: row i entry j is (j+1)*256^i*B
  EDDSAPoint m_Bi256Carry;                // 256^32*B
};

std::shared_ptr<Ed25519> GetEd25519();

}  // namespace crypto
}  // namespace i2p

#endif
