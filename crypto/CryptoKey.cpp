/*
 * Turns raw key bytes into encryptor and decryptor objects and makes fresh key pairs for ElGamal,
 * for ECIES on two curves and for X25519. The ECIES constructors parse the bytes into a point or
 * scalar once, and each call then runs through ECIESEncrypt or ECIESDecrypt. Those two meet in the
 * same shared point: the sender computes k*P, the receiver priv*R, and SharedKeyAndIV derives the
 * AES key and IV from it, so both sides must agree on the curve and on the coordinate length. The
 * P-256 and GOST classes differ just in the group they pass down and in who frees it.
 */
#include "crypto/CryptoKey.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/Log.h"
#include "crypto/AES.h"
#include "crypto/BigNum.h"
#include "crypto/ElGamal.h"
#include "crypto/Gost.h"
#include "crypto/Random.h"

namespace i2p {
namespace crypto {

// The ML-KEM types report the length of their X25519 key alone, so they share the 32 bytes of the
// plain ratchet type.
size_t GetCryptoPublicKeyLen(uint16_t type) {
  switch (type) {
    case CRYPTO_KEY_TYPE_ELGAMAL:
    case CRYPTO_KEY_TYPE_ECIES_P256:
      return 256;
    case CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM512:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM768:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM1024:
      return 32;
    default:
      return 0;
  }
}

size_t GetCryptoPrivateKeyLen(uint16_t type) {
  // Every supported type happens to keep private and public keys of one length.
  return GetCryptoPublicKeyLen(type);
}

// ElGamal

ElGamalEncryptor::ElGamalEncryptor(const uint8_t* pub) { std::memcpy(m_PublicKey, pub, 256); }

void ElGamalEncryptor::Encrypt(const uint8_t* data, uint8_t* encrypted) {
  ElGamalEncrypt(m_PublicKey, data, encrypted);
}

// The key is copied, so the caller may wipe or free its buffer as soon as the constructor returns.
ElGamalDecryptor::ElGamalDecryptor(const uint8_t* priv) { std::memcpy(m_PrivateKey, priv, 256); }

// OPENSSL_cleanse is used because a plain memset of an object about to die may be dropped by the
// optimizer.
ElGamalDecryptor::~ElGamalDecryptor() { OPENSSL_cleanse(m_PrivateKey, sizeof(m_PrivateKey)); }

bool ElGamalDecryptor::Decrypt(const uint8_t* encrypted, uint8_t* data) {
  return ElGamalDecrypt(m_PrivateKey, encrypted, data);
}

// ECIES
//
// Block of 514 bytes, n being the byte length of the group order:
//   0: zero | 1: x(R) | 1+n: y(R) | 1+2n: random up to 256 | 257: zero |
//   258: AES-256-CBC of 0xFF, SHA-256(data), data (222 bytes), 0xFF
// with R = k*G, S = k*P, key = SHA-256(x(S)) and IV = y(S)[0..15], the
// coordinates written in n bytes big-endian.

namespace {

// Numbers taken with BN_CTX_get belong to the innermost open frame and go back to the pool when it
// ends, so none of them may be returned or kept past the frame's scope.
struct CtxFrame {
  explicit CtxFrame(BN_CTX* c) : ctx(c) { BN_CTX_start(ctx); }
  ~CtxFrame() { BN_CTX_end(ctx); }
  BN_CTX* ctx;
};

// Owns a point across the early returns below. A null point is fine, as EC_POINT_free ignores it.
struct PointHolder {
  EC_POINT* p;
  explicit PointHolder(EC_POINT* point) : p(point) {}
  ~PointHolder() { EC_POINT_free(p); }
  PointHolder(const PointHolder&) = delete;
  PointHolder& operator=(const PointHolder&) = delete;
};

// Rounds the bit length up to whole bytes: a 256-bit order gives (256 + 7) / 8 = 32.
size_t OrderLen(const EC_GROUP* curve) { return (EC_GROUP_order_bits(curve) + 7) / 8; }

// A uniformly drawn scalar in [1, order).
bool RandomScalar(const EC_GROUP* curve, BIGNUM* k) {
  const BIGNUM* order = EC_GROUP_get0_order(curve);
  // BN_priv_rand_range draws from [0, order), so only zero has to be drawn again. A zero scalar
  // would put the product at infinity, which has no coordinates to write.
  do {
    if (!BN_priv_rand_range(k, order)) return false;
  } while (BN_is_zero(k));
  return true;
}

// key = SHA-256(x(S)), iv = y(S)[0..15], both coordinates in n bytes.
bool SharedKeyAndIV(const EC_GROUP* curve, const EC_POINT* S, size_t n, uint8_t* key,
                    uint8_t* iv, BN_CTX* ctx) {
  CtxFrame frame(ctx);
  BIGNUM* x = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  // Once one BN_CTX_get fails, the later ones in the frame fail too, so checking the last number
  // covers both.
  if (!y || !EC_POINT_get_affine_coordinates(curve, S, x, y, ctx)) return false;
  std::vector<uint8_t> buf(n);
  if (!bn2buf(x, buf.data(), n)) return false;
  SHA256(buf.data(), n, key);
  if (!bn2buf(y, buf.data(), n)) return false;
  // Takes the 16 most significant bytes of y, so n must be at least 16; P-256 gives 32.
  std::memcpy(iv, buf.data(), 16);
  OPENSSL_cleanse(buf.data(), n);
  return true;
}

// A point from big-endian x and y of n bytes each, or null when they are not
// the coordinates of a curve point.
EC_POINT* PointFromBytes(const EC_GROUP* curve, const uint8_t* buf, size_t n, BN_CTX* ctx) {
  CtxFrame frame(ctx);
  BIGNUM* x = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* p = BN_CTX_get(ctx);
  // Only p, the last number taken, needs the null check. For this prime-field use,
  // EC_GROUP_get_curve stores the field prime in p.
  if (!p || !BN_bin2bn(buf, static_cast<int>(n), x) ||
      !BN_bin2bn(buf + n, static_cast<int>(n), y) ||
      !EC_GROUP_get_curve(curve, p, nullptr, nullptr, ctx))
    return nullptr;
  // Coordinates must be field elements as written, not merely congruent to one.
  if (BN_cmp(x, p) >= 0 || BN_cmp(y, p) >= 0) return nullptr;
  EC_POINT* point = EC_POINT_new(curve);
  if (!point) return nullptr;
  // The scalar multiplications that follow are meaningful only for a point of this curve, so
  // membership is tested here, before the point is handed to the caller, who then owns it.
  if (!EC_POINT_set_affine_coordinates(curve, point, x, y, ctx) ||
      EC_POINT_is_on_curve(curve, point, ctx) != 1) {
    EC_POINT_free(point);
    return nullptr;
  }
  return point;
}

}  // namespace

// There is no result to report: on failure the function returns early, and the block may then be
// untouched or partly written. The caller provides all 514 bytes.
void ECIESEncrypt(const EC_GROUP* curve, const EC_POINT* key, const uint8_t* data,
                  uint8_t* encrypted) {
  if (!curve || !key) return;
  ScopedBnCtx c;
  BN_CTX* ctx = c.ctx;
  if (!ctx) return;
  CtxFrame frame(ctx);
  size_t n = OrderLen(curve);
  BIGNUM* k = BN_CTX_get(ctx);
  BIGNUM* x = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  if (!y) return;
  // The ephemeral scalar must not outlive the call in the context's pool.
  struct Clear {
    BIGNUM* bn;
    // Declared after the frame, so it is destroyed first and clears k while the number is still
    // borrowed from the context.
    ~Clear() { BN_clear(bn); }
  } clearK{k};
  PointHolder R(EC_POINT_new(curve));
  PointHolder S(EC_POINT_new(curve));
  // The bound of 128 keeps both coordinates inside bytes 1 to 256, since 2 * 128 = 256, and keeps
  // the filler length below from going negative. It must be checked before anything is written.
  if (!R.p || !S.p || n > 128 || !RandomScalar(curve, k)) return;

  // R = k*G, written with random filler after it
  encrypted[0] = 0;
  // EC_POINT_mul computes n*G + m*Q from its arguments; here only the generator term is given.
  if (!EC_POINT_mul(curve, R.p, k, nullptr, nullptr, ctx) ||
      !EC_POINT_get_affine_coordinates(curve, R.p, x, y, ctx) ||
      !bn2buf(x, encrypted + 1, n) || !bn2buf(y, encrypted + 1 + n, n))
    return;
  // For n = 32 this fills 192 bytes, offsets 65 to 256, so that the point part has the same length
  // for every curve.
  i2p::crypto::RandBytes(encrypted + 1 + 2 * n, static_cast<int>(256 - 2 * n));

  // S = k*P gives the AES key and IV
  uint8_t shared[32], iv[16];
  // Now only the Q term is given: the recipient's point times the same k.
  if (!EC_POINT_mul(curve, S.p, nullptr, key, k, ctx) ||
      !SharedKeyAndIV(curve, S.p, n, shared, iv, ctx))
    return;

  // The plaintext fills exactly 256 bytes, or 16 AES blocks: a marker at 0, the hash at 1 to 32,
  // the data at 33 to 254 and a marker at 255. No padding is needed, and the block ends at 258 +
  // 256 = 514.
  uint8_t m[256];
  m[0] = 0xFF;
  std::memcpy(m + 33, data, CRYPTO_KEY_DATA_LEN);
  SHA256(m + 33, CRYPTO_KEY_DATA_LEN, m + 1);
  m[255] = 0xFF;

  encrypted[257] = 0;
  CBCEncryption aes;
  aes.SetKey(shared);
  aes.Encrypt(m, 256, iv, encrypted + 258);
  OPENSSL_cleanse(shared, sizeof(shared));
  OPENSSL_cleanse(m, sizeof(m));
}

// Rebuilds S as key*R, which equals k*P because P = key*G and R = k*G. The output buffer is
// written only when the hash matches, so on false it keeps its former contents.
bool ECIESDecrypt(const EC_GROUP* curve, const BIGNUM* key, const uint8_t* encrypted,
                  uint8_t* data) {
  if (!curve || !key) return false;
  ScopedBnCtx c;
  BN_CTX* ctx = c.ctx;
  if (!ctx) return false;
  size_t n = OrderLen(curve);
  if (n > 128) return false;
  PointHolder R(PointFromBytes(curve, encrypted + 1, n, ctx));
  if (!R.p) {
    LogPrint(eLogError, "ECIES decrypt point is invalid");
    return false;
  }
  PointHolder S(EC_POINT_new(curve));
  uint8_t shared[32], iv[16];
  // A product at infinity has no affine x and y, so no AES key could be derived from it.
  if (!S.p || !EC_POINT_mul(curve, S.p, nullptr, R.p, key, ctx) ||
      EC_POINT_is_at_infinity(curve, S.p) || !SharedKeyAndIV(curve, S.p, n, shared, iv, ctx)) {
    LogPrint(eLogError, "ECIES decrypt point is invalid");
    return false;
  }

  uint8_t m[256];
  CBCDecryption aes;
  aes.SetKey(shared);
  aes.Decrypt(encrypted + 258, 256, iv, m);
  OPENSSL_cleanse(shared, sizeof(shared));

  uint8_t hash[32];
  SHA256(m + 33, CRYPTO_KEY_DATA_LEN, hash);
  // The hash is what shows that the right key was used, since CBC decryption itself yields bytes
  // for any key. CRYPTO_memcmp takes the same time wherever the first difference lies.
  bool ok = CRYPTO_memcmp(hash, m + 1, 32) == 0;
  if (ok)
    std::memcpy(data, m + 33, CRYPTO_KEY_DATA_LEN);
  else
    LogPrint(eLogError, "ECIES decrypt hash doesn't match");
  OPENSSL_cleanse(m, sizeof(m));
  return ok;
}

// Works on locals and hands them over together at the end, so the caller sees either a full pair
// or two nulls.
void GenerateECIESKeyPair(const EC_GROUP* curve, BIGNUM*& priv, EC_POINT*& pub) {
  priv = nullptr;
  pub = nullptr;
  if (!curve) return;
  ScopedBnCtx c;
  BIGNUM* k = BN_secure_new();
  EC_POINT* p = EC_POINT_new(curve);
  if (c.ctx && k && p && RandomScalar(curve, k) &&
      EC_POINT_mul(curve, p, k, nullptr, nullptr, c.ctx)) {
    priv = k;
    pub = p;
    return;
  }
  // Reached only on failure. Both calls accept null, so it does not matter which step failed.
  BN_clear_free(k);
  EC_POINT_free(p);
}

namespace {

// Key material in the type-1 layout: the scalar in n bytes then random filler
// to 256; x and y in n bytes each then random filler to 256.
void CreateECIESRandomKeys(const EC_GROUP* curve, uint8_t* priv, uint8_t* pub) {
  BIGNUM* k = nullptr;
  EC_POINT* p = nullptr;
  GenerateECIESKeyPair(curve, k, p);
  ScopedBnCtx c;
  // Without a curve n stays 0, which makes the check below fail before any key byte is written.
  size_t n = curve ? OrderLen(curve) : 0;
  bool ok = k && p && c.ctx && n && n <= 128;
  if (ok) {
    CtxFrame frame(c.ctx);
    BIGNUM* x = BN_CTX_get(c.ctx);
    BIGNUM* y = BN_CTX_get(c.ctx);
    ok = y && bn2buf(k, priv, n) && EC_POINT_get_affine_coordinates(curve, p, x, y, c.ctx) &&
         bn2buf(x, pub, n) && bn2buf(y, pub + n, n);
  }
  if (ok) {
    // With n = 32 this adds 224 bytes to the private key and 192 to the public one, so both
    // buffers must hold 256 bytes.
    i2p::crypto::RandBytes(priv + n, static_cast<int>(256 - n));
    i2p::crypto::RandBytes(pub + 2 * n, static_cast<int>(256 - 2 * n));
  } else {
    LogPrint(eLogError, "ECIES: can't generate key pair");
  }
  BN_clear_free(k);
  EC_POINT_free(p);
}

// Each call allocates a group that the caller must free, hence ownsGroup is true in the P-256
// classes.
EC_GROUP* NewP256() { return EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1); }

// This group is borrowed from the curve object and must not be freed, hence ownsGroup is false in
// the GOST classes.
const EC_GROUP* GostCryptoProA() {
  const auto& curve = GetGOSTR3410Curve(eGOSTR3410CryptoProA);
  return curve ? curve->GetGroup() : nullptr;
}

}  // namespace

ECIESEncryptor::ECIESEncryptor(const EC_GROUP* curve, bool ownsGroup, const uint8_t* pub,
                               const char* invalidKeyMessage)
    : m_Curve(curve), m_OwnsGroup(ownsGroup), m_PublicKey(nullptr) {
  if (!m_Curve) return;
  ScopedBnCtx c;
  if (c.ctx) m_PublicKey = PointFromBytes(m_Curve, pub, OrderLen(m_Curve), c.ctx);
  if (!m_PublicKey) LogPrint(eLogError, invalidKeyMessage);
}

// The const_cast is needed because one member holds both owned and borrowed groups. A group that
// failed to allocate is null, which EC_GROUP_free accepts.
ECIESEncryptor::~ECIESEncryptor() {
  EC_POINT_free(m_PublicKey);
  if (m_OwnsGroup) EC_GROUP_free(const_cast<EC_GROUP*>(m_Curve));
}

void ECIESEncryptor::Encrypt(const uint8_t* data, uint8_t* encrypted) {
  if (m_Curve && m_PublicKey) ECIESEncrypt(m_Curve, m_PublicKey, data, encrypted);
}

ECIESDecryptor::ECIESDecryptor(const EC_GROUP* curve, bool ownsGroup, const uint8_t* priv)
    : m_Curve(curve), m_OwnsGroup(ownsGroup), m_PrivateKey(nullptr) {
  // Reads only the scalar, bytes 0 to 31 for a 32-byte order; filler after it is ignored.
  if (m_Curve)
    m_PrivateKey = BN_bin2bn(priv, static_cast<int>(OrderLen(m_Curve)), BN_secure_new());
}

ECIESDecryptor::~ECIESDecryptor() {
  BN_clear_free(m_PrivateKey);
  if (m_OwnsGroup) EC_GROUP_free(const_cast<EC_GROUP*>(m_Curve));
}

bool ECIESDecryptor::Decrypt(const uint8_t* encrypted, uint8_t* data) {
  if (!m_Curve || !m_PrivateKey) return false;
  return ECIESDecrypt(m_Curve, m_PrivateKey, encrypted, data);
}

ECIESP256Encryptor::ECIESP256Encryptor(const uint8_t* pub)
    : ECIESEncryptor(NewP256(), true, pub, "ECIES P256 invalid public key") {}

ECIESP256Decryptor::ECIESP256Decryptor(const uint8_t* priv)
    : ECIESDecryptor(NewP256(), true, priv) {}

void CreateECIESP256RandomKeys(uint8_t* priv, uint8_t* pub) {
  EC_GROUP* curve = NewP256();
  CreateECIESRandomKeys(curve, priv, pub);
  EC_GROUP_free(curve);
}

ECIESGOSTR3410Encryptor::ECIESGOSTR3410Encryptor(const uint8_t* pub)
    : ECIESEncryptor(GostCryptoProA(), false, pub, "ECIES GOST R 34.10 invalid public key") {}

ECIESGOSTR3410Decryptor::ECIESGOSTR3410Decryptor(const uint8_t* priv)
    : ECIESDecryptor(GostCryptoProA(), false, priv) {}

void CreateECIESGOSTR3410RandomKeys(uint8_t* priv, uint8_t* pub) {
  CreateECIESRandomKeys(GostCryptoProA(), priv, pub);
}

// X25519

ECIESX25519AEADRatchetEncryptor::ECIESX25519AEADRatchetEncryptor(const uint8_t* pub) {
  std::memcpy(m_PublicKey, pub, 32);
}

// Writes 32 bytes, not the 514 of the ElGamal and ECIES encryptors, so callers must size the
// buffer by scheme.
void ECIESX25519AEADRatchetEncryptor::Encrypt(const uint8_t*, uint8_t* encrypted) {
  std::memcpy(encrypted, m_PublicKey, 32);
}

ECIESX25519AEADRatchetDecryptor::ECIESX25519AEADRatchetDecryptor(const uint8_t* priv,
                                                                 bool calculatePublic) {
  m_StaticKeys.SetPrivateKey(priv, calculatePublic);
}

// The parameters change meaning here: the input is the peer's public key rather than a ciphertext,
// and the output is the agreed secret rather than decrypted data.
bool ECIESX25519AEADRatchetDecryptor::Decrypt(const uint8_t* epub, uint8_t* shared) {
  return m_StaticKeys.Agree(epub, shared);
}

void CreateECIESX25519AEADRatchetRandomKeys(uint8_t* priv, uint8_t* pub) {
  X25519Keys keys;
  keys.GenerateKeys();
  keys.GetPrivateKey(priv);
  std::memcpy(pub, keys.GetPublicKey(), 32);
}

}  // namespace crypto
}  // namespace i2p
