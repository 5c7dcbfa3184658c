/*
 * Signs and verifies with Ed25519 and its prehashed form Ed25519ph, signs with RedDSA, and makes
 * key pairs for Ed25519 and RedDSA. Plain Ed25519 goes through OpenSSL; the other two work on
 * scalars and points through GetEd25519(). A plain signer given a public key that does not match
 * its private key hands its signing to EDDSA25519SignerCompat, which uses an adjusted scalar.
 * Private keys are 32-byte seeds expanded to a scalar and a hash prefix, except for RedDSA, where
 * the key is the scalar itself.
 */
#include "crypto/SignatureEdDSA.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/Log.h"
#include "crypto/BigNum.h"
#include "crypto/Ed25519.h"

namespace i2p {
namespace crypto {

namespace {

// dom2(1, ""): the prefix that separates Ed25519ph from plain Ed25519.
constexpr char ED25519PH_DOM2[] = "SigEd25519 no Ed25519 collisions\x01\x00";
// 32 characters, the prehash flag 1 and a context length of 0. sizeof also counts the closing
// zero, and strlen would stop at 33.
constexpr size_t ED25519PH_DOM2_LEN = sizeof(ED25519PH_DOM2) - 1;  // 34

// The order of the base point, little-endian.
constexpr uint8_t ED25519_L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                   0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// SHA-512 over dom2 followed by up to three parts.
void Sha512Dom2(const uint8_t* a, size_t aLen, const uint8_t* b, size_t bLen, const uint8_t* c,
                size_t cLen, uint8_t* digest) {
  // An unused part is passed as null with length 0, which adds nothing to the hash.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ED25519PH_DOM2, ED25519PH_DOM2_LEN) == 1 &&
            EVP_DigestUpdate(ctx, a, aLen) == 1 && EVP_DigestUpdate(ctx, b, bLen) == 1 &&
            EVP_DigestUpdate(ctx, c, cLen) == 1 && EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) std::memset(digest, 0, 64);
}

// A 64-byte little-endian digest reduced modulo the group order.
bool ReduceDigest(const uint8_t* digest, BIGNUM* out, BN_CTX* ctx) {
  // BN_nnmod gives a number from 0 to l - 1, which fits in 32 bytes as l is just above 2^252.
  ScopedBn l(BN_lebin2bn(ED25519_L, 32, nullptr));
  return l.bn && BN_lebin2bn(digest, 64, out) && BN_nnmod(out, out, l.bn, ctx);
}

void EncodePublicKeyOf(const uint8_t* scalar, uint8_t* encoded) {
  // Takes the scalar itself, not the seed it may come from.
  auto ed = GetEd25519();
  ScopedBnCtx c;
  ed->EncodePublicKey(ed->GeneratePublicKey(scalar, c.ctx), encoded, c.ctx);
}

}  // namespace

// Ed25519 verification through OpenSSL

void EDDSA25519Verifier::SetPublicKey(const uint8_t* signingKey) {
  std::memcpy(m_PublicKey, signingKey, EDDSA25519_PUBLIC_KEY_LENGTH);
  m_HasKey = true;
}

bool EDDSA25519Verifier::Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const {
  if (!m_HasKey) {
    LogPrint(eLogError, "EdDSA verification key is not set");
    return false;
  }
  return VerifyWithKey(m_PublicKey, buf, len, signature);
}

bool EDDSA25519Verifier::VerifyWithKey(const uint8_t* publicKey, const uint8_t* buf, size_t len,
                                       const uint8_t* signature) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey,
                                               EDDSA25519_PUBLIC_KEY_LENGTH);
  if (!pkey) return false;  // OpenSSL refuses the bytes as a key
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest must be null and the message is given in one call.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature, EDDSA25519_SIGNATURE_LENGTH, buf, len) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// Ed25519ph verification: R == S*B - k*A with k = SHA-512(dom2 || R || A ||
// SHA-512(M)) mod l, after the checks of RFC 8032 5.1.7 on S and A.

bool EDDSA25519phVerifier::Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const {
  if (!HasKey()) {
    LogPrint(eLogError, "EdDSA verification key is not set");
    return false;
  }
  // S must be below l: compare from the most significant byte down.
  const uint8_t* S = signature + 32;
  // The first differing byte decides; i ends at -1 when S equals l, which is refused too. Without
  // the limit S and S + l would both fit the equation, giving two signatures for one message.
  int i = 31;
  while (i >= 0 && S[i] == ED25519_L[i]) i--;
  if (i < 0 || S[i] > ED25519_L[i]) return false;
  // y of A must be below 2^255 - 19: only 2^255-19 .. 2^255-1 are not.
  const uint8_t* publicKey = GetPublicKey();
  // In little-endian 2^255 - 19 is ED FF .. FF 7F, so y is too large only when the last byte
  // without the sign bit of x is 7F, the 30 bytes between are FF and the first is at least ED. A
  // first byte of EC gives 2^255 - 20, which passes.
  bool yTooLarge = (publicKey[31] & 0x7F) == 0x7F && publicKey[0] >= 0xED;
  for (int j = 1; yTooLarge && j < 31; j++) yTooLarge = publicKey[j] == 0xFF;
  if (yTooLarge) return false;

  auto ed = GetEd25519();
  ScopedBnCtx c;
  if (!c.ctx) return false;
  EDDSAPoint A = ed->DecodePublicKey(publicKey, c.ctx);
  if (!ed->IsOnCurve(A, c.ctx)) return false;

  uint8_t ph[64], digest[64];
  SHA512(buf, len, ph);
  // The order R, A, PH(M) must match the second hash in EDDSA25519phSigner::Sign.
  Sha512Dom2(signature, 32, publicKey, 32, ph, 64, digest);
  return ed->Verify(A, digest, signature);
}

// Fallback signer

EDDSA25519SignerCompat::EDDSA25519SignerCompat(const uint8_t* signingPrivateKey,
                                               const uint8_t* signingPublicKey) {
  Ed25519::ExpandPrivateKey(signingPrivateKey, m_ExpandedPrivateKey);
  EncodePublicKeyOf(m_ExpandedPrivateKey, m_PublicKeyEncoded);
  if (signingPublicKey &&
      std::memcmp(m_PublicKeyEncoded, signingPublicKey, EDDSA25519_PUBLIC_KEY_LENGTH) != 0) {
    LogPrint(eLogWarning, "Older EdDSA key detected");
    // Clears bit 253 (byte 31, mask 0x20), which the standard clamping leaves as hashed: 0x6B
    // becomes 0x4B. The public key must then be derived again, since Sign passes it along with the
    // scalar.
    m_ExpandedPrivateKey[31] &= 0xDF;
    EncodePublicKeyOf(m_ExpandedPrivateKey, m_PublicKeyEncoded);
  }
}

EDDSA25519SignerCompat::~EDDSA25519SignerCompat() {
  // A plain memset just before the object ends could be optimized away.
  OPENSSL_cleanse(m_ExpandedPrivateKey, sizeof(m_ExpandedPrivateKey));
}

void EDDSA25519SignerCompat::Sign(const uint8_t* buf, size_t len, uint8_t* signature) const {
  GetEd25519()->Sign(m_ExpandedPrivateKey, m_PublicKeyEncoded, buf, len, signature);
}

// Ed25519 signing through OpenSSL

EDDSA25519Signer::EDDSA25519Signer(const uint8_t* signingPrivateKey,
                                   const uint8_t* signingPublicKey)
    : m_Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, signingPrivateKey,
                                          EDDSA25519_PRIVATE_KEY_LENGTH)) {
  // Without a public key there is nothing to compare, and the OpenSSL key is used as it is.
  if (!m_Pkey || !signingPublicKey) return;
  uint8_t derived[EDDSA25519_PUBLIC_KEY_LENGTH];
  size_t len = sizeof(derived);
  if (EVP_PKEY_get_raw_public_key(m_Pkey, derived, &len) != 1 || len != sizeof(derived) ||
      std::memcmp(derived, signingPublicKey, sizeof(derived)) != 0) {
    LogPrint(eLogWarning, "EdDSA public key mismatch. Fallback");
    m_Fallback = std::make_unique<EDDSA25519SignerCompat>(signingPrivateKey, signingPublicKey);
    // From here only the fallback signs; the null keeps the destructor from freeing the key twice.
    EVP_PKEY_free(m_Pkey);
    m_Pkey = nullptr;
  }
}

EDDSA25519Signer::~EDDSA25519Signer() { EVP_PKEY_free(m_Pkey); }

void EDDSA25519Signer::Sign(const uint8_t* buf, size_t len, uint8_t* signature) const {
  if (m_Fallback) {
    m_Fallback->Sign(buf, len, signature);
    return;
  }
  if (!m_Pkey) {
    LogPrint(eLogError, "EdDSA signing key is not set");
    return;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t sigLen = EDDSA25519_SIGNATURE_LENGTH;
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_Pkey) == 1 &&
            EVP_DigestSign(ctx, signature, &sigLen, buf, len) == 1 &&
            sigLen == EDDSA25519_SIGNATURE_LENGTH;
  EVP_MD_CTX_free(ctx);
  if (!ok) LogPrint(eLogError, "EdDSA signing failed");
}

// Ed25519ph signing: r = SHA-512(dom2 || prefix || PH(M)) mod l, R = r*B,
// k = SHA-512(dom2 || R || A || PH(M)) mod l, S = r + k*a mod l.

EDDSA25519phSigner::EDDSA25519phSigner(const uint8_t* signingPrivateKey)
    : EDDSA25519Signer(signingPrivateKey) {
  // Bytes 0 to 31 become the scalar a, bytes 32 to 63 the prefix hashed into r.
  Ed25519::ExpandPrivateKey(signingPrivateKey, m_ExpandedPrivateKey);
  EncodePublicKeyOf(m_ExpandedPrivateKey, m_PublicKeyEncoded);
}

EDDSA25519phSigner::~EDDSA25519phSigner() {
  OPENSSL_cleanse(m_ExpandedPrivateKey, sizeof(m_ExpandedPrivateKey));
}

void EDDSA25519phSigner::Sign(const uint8_t* buf, size_t len, uint8_t* signature) const {
  if (!HasKey()) {
    LogPrint(eLogError, "EdDSA signing key is not set");
    return;
  }
  auto ed = GetEd25519();
  ScopedBnCtx c;
  ScopedBn r(BN_secure_new()), k(BN_new()), a(BN_secure_new()), l(BN_lebin2bn(ED25519_L, 32, nullptr));
  uint8_t ph[64], digest[64], nonce[32];
  SHA512(buf, len, ph);
  // r comes from the secret prefix and the message hash, so no random source is needed and the
  // same message gives the same signature.
  Sha512Dom2(m_ExpandedPrivateKey + 32, 32, ph, 64, nullptr, 0, digest);
  bool ok = c.ctx && r.bn && k.bn && a.bn && l.bn && ReduceDigest(digest, r.bn, c.ctx) &&
            Ed25519::EncodeBN(r.bn, nonce, 32);
  if (ok) {
    // R must be in the signature before the next hash, which reads it from there. That hash can
    // reuse digest, as r is already in nonce and r.bn.
    ed->EncodePublicKey(ed->MulB(nonce, c.ctx), signature, c.ctx);
    Sha512Dom2(signature, 32, m_PublicKeyEncoded, 32, ph, 64, digest);
    // k is overwritten with k * a and then with S.
    ok = ReduceDigest(digest, k.bn, c.ctx) && BN_lebin2bn(m_ExpandedPrivateKey, 32, a.bn) &&
         BN_mod_mul(k.bn, k.bn, a.bn, l.bn, c.ctx) && BN_mod_add(k.bn, k.bn, r.bn, l.bn, c.ctx) &&
         Ed25519::EncodeBN(k.bn, signature + 32, 32);
  }
  // Together with the finished signature r gives the key: a = (S - r) / k mod l. digest still
  // holds the hash behind r if a step before the second hash failed.
  OPENSSL_cleanse(nonce, sizeof(nonce));
  OPENSSL_cleanse(digest, sizeof(digest));
  if (!ok) LogPrint(eLogError, "EdDSA signing failed");
}

// RedDSA

RedDSA25519Signer::RedDSA25519Signer(const uint8_t* signingPrivateKey) {
  std::memcpy(m_PrivateKey, signingPrivateKey, EDDSA25519_PRIVATE_KEY_LENGTH);
  EncodePublicKeyOf(m_PrivateKey, m_PublicKeyEncoded);
}

RedDSA25519Signer::~RedDSA25519Signer() { OPENSSL_cleanse(m_PrivateKey, sizeof(m_PrivateKey)); }

void RedDSA25519Signer::Sign(const uint8_t* buf, size_t len, uint8_t* signature) const {
  GetEd25519()->SignRedDSA(m_PrivateKey, m_PublicKeyEncoded, buf, len, signature);
}

// Key pairs

void CreateEDDSA25519RandomKeys(uint8_t* signingPrivateKey, uint8_t* signingPublicKey) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  size_t privLen = EDDSA25519_PRIVATE_KEY_LENGTH, pubLen = EDDSA25519_PUBLIC_KEY_LENGTH;
  if (!pkey || EVP_PKEY_get_raw_private_key(pkey, signingPrivateKey, &privLen) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey, signingPublicKey, &pubLen) != 1)
    LogPrint(eLogError, "EdDSA: can't generate key pair");
  EVP_PKEY_free(pkey);
}

void CreateRedDSA25519RandomKeys(uint8_t* signingPrivateKey, uint8_t* signingPublicKey) {
  GetEd25519()->CreateRedDSAPrivateKey(signingPrivateKey);
  // The signer is made only for the public key it derives; its destructor wipes its copy of the
  // private key.
  RedDSA25519Signer signer(signingPrivateKey);
  std::memcpy(signingPublicKey, signer.GetPublicKey(), EDDSA25519_PUBLIC_KEY_LENGTH);
}

}  // namespace crypto
}  // namespace i2p
