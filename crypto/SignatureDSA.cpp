/*
 * Signs and verifies with DSA and SHA-1 through OpenSSL key objects, and makes key pairs.
 * CreateDSA builds the key objects for verifier, signer and key generation from one shared set of
 * group numbers. Signing turns OpenSSL's DER output into r || s, and verification first goes the
 * other way. A key that can't be built leaves a null pointer, which makes Verify give false and
 * Sign log an error and return.
 */
#include "crypto/SignatureDSA.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstring>

#include "base/Log.h"
#include "crypto/BigNum.h"
#include "crypto/CryptoConstants.h"
#include "crypto/SignatureDER.h"

namespace i2p {
namespace crypto {

namespace {

// DER of two 20-byte integers, each possibly with a leading zero: 2 + 2*(2+21).
constexpr size_t DSA_DER_SIGNATURE_MAX_LENGTH = 48;

// A DSA key object over the fixed group: domain parameters alone, a public key,
// or (with a private number) a key pair; the public part may then be missing,
// which signing does not need.
EVP_PKEY* CreateDSA(const BIGNUM* pubKey, const BIGNUM* privKey) {
  // The builder keeps only pointers to the numbers until OSSL_PARAM_BLD_to_param copies them, so
  // they must live that long. The finished key has its own copies, and callers free theirs at
  // once. The free functions below accept null, so a failure at any step ends in the same cleanup.
  const auto& constants = GetCryptoConstants();
  EVP_PKEY* pkey = nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  OSSL_PARAM* params = nullptr;
  if (bld && ctx && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, constants.dsap) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, constants.dsaq) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, constants.dsag) &&
      (!pubKey || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pubKey)) &&
      (!privKey || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, privKey))) {
    params = OSSL_PARAM_BLD_to_param(bld);
    int selection = privKey  ? EVP_PKEY_KEYPAIR
                    : pubKey ? EVP_PKEY_PUBLIC_KEY
                             : EVP_PKEY_KEY_PARAMETERS;
    if (!params || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &pkey, selection, params) != 1)
      pkey = nullptr;
  }
  if (!pkey) LogPrint(eLogError, "DSA: can't create key object");
  OSSL_PARAM_free(params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_BLD_free(bld);
  return pkey;
}

}  // namespace

DSAVerifier::DSAVerifier() : m_PublicKey(nullptr) {}

DSAVerifier::~DSAVerifier() { EVP_PKEY_free(m_PublicKey); }

void DSAVerifier::SetPublicKey(const uint8_t* signingKey) {
  EVP_PKEY_free(m_PublicKey);
  // Cleared first, so a failed build leaves no key rather than a pointer to the freed one.
  m_PublicKey = nullptr;
  BIGNUM* y = BN_bin2bn(signingKey, DSA_PUBLIC_KEY_LENGTH, nullptr);
  if (y) m_PublicKey = CreateDSA(y, nullptr);
  BN_free(y);
}

bool DSAVerifier::Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const {
  if (!m_PublicKey) return false;
  uint8_t der[DSA_DER_SIGNATURE_MAX_LENGTH];
  size_t derLen = SignatureToDER(signature, DSA_SIGNATURE_LENGTH / 2, der, sizeof(der));
  if (!derLen) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify gives 0 for a wrong signature and may give a negative value for an error, so
  // only 1 counts.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, m_PublicKey) == 1 &&
            EVP_DigestVerify(ctx, der, derLen, buf, len) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

DSASigner::DSASigner(const uint8_t* signingPrivateKey, const uint8_t*) : m_PrivateKey(nullptr) {
  // x goes into a secure BIGNUM and is wiped by BN_clear_free once the key object has its copy.
  BIGNUM* x = BN_secure_new();
  if (x && BN_bin2bn(signingPrivateKey, DSA_PRIVATE_KEY_LENGTH, x))
    m_PrivateKey = CreateDSA(nullptr, x);
  BN_clear_free(x);
}

DSASigner::~DSASigner() { EVP_PKEY_free(m_PrivateKey); }

void DSASigner::Sign(const uint8_t* buf, size_t len, uint8_t* signature) const {
  if (!m_PrivateKey) {
    LogPrint(eLogError, "DSA signing key is not set");
    return;
  }
  uint8_t der[DSA_DER_SIGNATURE_MAX_LENGTH];
  // On entry the room in der, on return the bytes written: at most 48, fewer when r or s is short.
  size_t derLen = sizeof(der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, m_PrivateKey) == 1 &&
            EVP_DigestSign(ctx, der, &derLen, buf, len) == 1 &&
            DERToSignature(der, derLen, signature, DSA_SIGNATURE_LENGTH / 2);
  EVP_MD_CTX_free(ctx);
  if (!ok) LogPrint(eLogError, "DSA signing failed");
}

void CreateDSARandomKeys(uint8_t* signingPrivateKey, uint8_t* signingPublicKey) {
  // A key object with the group alone is the template: keygen takes p, q and g from it and makes a
  // new x and y.
  EVP_PKEY* params = CreateDSA(nullptr, nullptr);
  EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr) : nullptr;
  EVP_PKEY* pkey = nullptr;
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1 &&
            EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &x) == 1 &&
            EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, &y) == 1 &&
            bn2buf(x, signingPrivateKey, DSA_PRIVATE_KEY_LENGTH) &&
            bn2buf(y, signingPublicKey, DSA_PUBLIC_KEY_LENGTH);
  if (!ok) LogPrint(eLogError, "DSA: can't generate key pair");
  BN_clear_free(x);
  BN_free(y);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(params);
}

}  // namespace crypto
}  // namespace i2p
