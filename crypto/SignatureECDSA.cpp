/*
 * Signs, verifies and makes keys for ECDSA on three NIST curves, with one implementation for all
 * of them. The per-curve classes only pick curve, length and digest for the two general ones.
 * CreateECKey turns raw key bytes into an OpenSSL key, and signing and verifying convert the
 * signature between r || s and DER. A failed key build leaves a null pointer, which Verify answers
 * with false and Sign with a logged error.
 */
#include "crypto/SignatureECDSA.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include <cstring>
#include <vector>

#include "base/Log.h"
#include "crypto/BigNum.h"
#include "crypto/SignatureDER.h"

namespace i2p {
namespace crypto {

namespace {

// Room for the DER form of r || s: two integers of half the length, each with
// a possible leading zero, and the sequence header.
constexpr size_t DER_OVERHEAD = 8;

// An "EC" key object from an OSSL_PARAM list, with the two failures logged as
// the callers expect.
EVP_PKEY* CreateECKey(int curve, const uint8_t* pub, size_t pubLen, const BIGNUM* priv) {
  // The verifier passes pub alone and the signer priv alone; ECDSA signing needs only the scalar
  // and the curve. The curve goes in by name, and the length 0 makes the builder measure the
  // string itself.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (!ctx) {
    LogPrint(eLogError, "ECDSA can't create PKEY context");
    return nullptr;
  }
  EVP_PKEY* pkey = nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  const char* group = OBJ_nid2ln(curve);
  if (bld && group && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) &&
      (!pub || OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pubLen)) &&
      (!priv || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv)))
    params = OSSL_PARAM_BLD_to_param(bld);
  int selection = priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
  if (!params || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &pkey, selection, params) != 1) {
    LogPrint(eLogError, "ECDSA can't create PKEY from params");
    pkey = nullptr;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  return pkey;
}

}  // namespace

// The digest is not owned: the EVP_sha functions used below give static objects, so there is
// nothing to free.
ECDSAVerifier::ECDSAVerifier(int curve, size_t keyLen, const EVP_MD* digest)
    : m_Curve(curve), m_KeyLen(keyLen), m_Digest(digest), m_PublicKey(nullptr) {}

ECDSAVerifier::~ECDSAVerifier() { EVP_PKEY_free(m_PublicKey); }

void ECDSAVerifier::SetPublicKey(const uint8_t* signingKey) {
  EVP_PKEY_free(m_PublicKey);
  // SEC1 uncompressed point: 0x04 || x || y
  std::vector<uint8_t> point(m_KeyLen + 1);
  point[0] = 0x04;
  // For P-256 this makes 65 bytes: 0x04, 32 of x and 32 of y.
  std::memcpy(point.data() + 1, signingKey, m_KeyLen);
  m_PublicKey = CreateECKey(m_Curve, point.data(), point.size(), nullptr);
}

bool ECDSAVerifier::Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const {
  if (!m_PublicKey) return false;
  // P-256: 64 + 8 = 72 bytes, exactly 2 + 2 * (2 + 33). P-521: 132 + 8 = 140 bytes, enough for 3 +
  // 2 * (2 + 66) = 139. There the sequence header takes a third byte, as its content is over 127
  // bytes, but a 521-bit number leaves the top bit of its 66 bytes clear and needs no extra zero.
  std::vector<uint8_t> der(m_KeyLen + DER_OVERHEAD);
  size_t derLen = SignatureToDER(signature, m_KeyLen / 2, der.data(), der.size());
  if (!derLen) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, m_Digest, nullptr, m_PublicKey) == 1 &&
            EVP_DigestVerify(ctx, der.data(), derLen, buf, len) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

ECDSASigner::ECDSASigner(int curve, size_t signatureLen, const EVP_MD* digest,
                         const uint8_t* signingPrivateKey)
    : m_SignatureLen(signatureLen), m_Digest(digest), m_PrivateKey(nullptr) {
  BIGNUM* priv = BN_secure_new();
  // Half the signature length is the width of the scalar: 32, 48 or 66 bytes.
  if (priv && BN_bin2bn(signingPrivateKey, static_cast<int>(signatureLen / 2), priv))
    m_PrivateKey = CreateECKey(curve, nullptr, 0, priv);
  BN_clear_free(priv);
}

ECDSASigner::~ECDSASigner() { EVP_PKEY_free(m_PrivateKey); }

void ECDSASigner::Sign(const uint8_t* buf, size_t len, uint8_t* signature) const {
  if (!m_PrivateKey) {
    LogPrint(eLogError, "ECDSA signing key is not set");
    return;
  }
  std::vector<uint8_t> der(m_SignatureLen + DER_OVERHEAD);
  // Passed as the room in der and set to the real DER length, which varies with the leading bytes
  // of r and s.
  size_t derLen = der.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, m_Digest, nullptr, m_PrivateKey) == 1 &&
            EVP_DigestSign(ctx, der.data(), &derLen, buf, len) == 1 &&
            DERToSignature(der.data(), derLen, signature, m_SignatureLen / 2);
  EVP_MD_CTX_free(ctx);
  if (!ok) LogPrint(eLogError, "ECDSA signing failed");
}

ECDSAP256Verifier::ECDSAP256Verifier()
    : ECDSAVerifier(ECDSA_CURVE_P256, ECDSAP256_KEY_LENGTH, EVP_sha256()) {}
ECDSAP384Verifier::ECDSAP384Verifier()
    : ECDSAVerifier(ECDSA_CURVE_P384, ECDSAP384_KEY_LENGTH, EVP_sha384()) {}
// 521 bits need 66 bytes, so the key is 2 * 66 = 132 bytes long, and the top 7 bits of a valid
// coordinate are zero.
ECDSAP521Verifier::ECDSAP521Verifier()
    : ECDSAVerifier(ECDSA_CURVE_P521, ECDSAP521_KEY_LENGTH, EVP_sha512()) {}

ECDSAP256Signer::ECDSAP256Signer(const uint8_t* signingPrivateKey)
    : ECDSASigner(ECDSA_CURVE_P256, ECDSAP256_KEY_LENGTH, EVP_sha256(), signingPrivateKey) {}
ECDSAP384Signer::ECDSAP384Signer(const uint8_t* signingPrivateKey)
    : ECDSASigner(ECDSA_CURVE_P384, ECDSAP384_KEY_LENGTH, EVP_sha384(), signingPrivateKey) {}
ECDSAP521Signer::ECDSAP521Signer(const uint8_t* signingPrivateKey)
    : ECDSASigner(ECDSA_CURVE_P521, ECDSAP521_KEY_LENGTH, EVP_sha512(), signingPrivateKey) {}

void CreateECDSARandomKeys(int curve, size_t keyLen, uint8_t* signingPrivateKey,
                           uint8_t* signingPublicKey) {
  size_t half = keyLen / 2;
  const char* group = OBJ_nid2ln(curve);
  EVP_PKEY* pkey = group ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group) : nullptr;
  BIGNUM* priv = nullptr;
  // One byte more than x || y, for the 0x04 in front.
  std::vector<uint8_t> point(keyLen + 1);
  size_t pointLen = 0;
  // The encoded public key is the uncompressed point unless the key asks
  // otherwise, which a fresh key does not.
  bool ok = pkey && EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1 &&
            bn2buf(priv, signingPrivateKey, half) &&
            EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                            point.size(), &pointLen) == 1 &&
            pointLen == keyLen + 1 && point[0] == 0x04;
  // The public key is copied only after every check has passed, but the private one may already be
  // written when a later step fails.
  if (ok)
    std::memcpy(signingPublicKey, point.data() + 1, keyLen);
  else
    LogPrint(eLogError, "ECDSA: can't generate key pair");
  BN_clear_free(priv);
  EVP_PKEY_free(pkey);
}

void CreateECDSAP256RandomKeys(uint8_t* signingPrivateKey, uint8_t* signingPublicKey) {
  CreateECDSARandomKeys(ECDSA_CURVE_P256, ECDSAP256_KEY_LENGTH, signingPrivateKey,
                        signingPublicKey);
}
void CreateECDSAP384RandomKeys(uint8_t* signingPrivateKey, uint8_t* signingPublicKey) {
  CreateECDSARandomKeys(ECDSA_CURVE_P384, ECDSAP384_KEY_LENGTH, signingPrivateKey,
                        signingPublicKey);
}
// signingPrivateKey takes 66 bytes and signingPublicKey 132.
void CreateECDSAP521RandomKeys(uint8_t* signingPrivateKey, uint8_t* signingPublicKey) {
  CreateECDSARandomKeys(ECDSA_CURVE_P521, ECDSAP521_KEY_LENGTH, signingPrivateKey,
                        signingPublicKey);
}

}  // namespace crypto
}  // namespace i2p
