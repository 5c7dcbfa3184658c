#include "crypto/HKDF.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

namespace i2p {
namespace crypto {

namespace {

constexpr size_t kSaltSize = 32;

// Fetched once and shared: a fetched algorithm is immutable and may be used
// by any number of threads, each with its own derivation context.
EVP_KDF* HKDFAlgorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

void HKDF(const uint8_t* salt, const uint8_t* key, size_t keyLen, std::string_view info,
          uint8_t* out, size_t outLen) {
  EVP_KDF* kdf = HKDFAlgorithm();
  if (!kdf) return;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return;

  char digest[] = "SHA256";
  OSSL_PARAM params[6];  // digest, salt, key, mode, info, end
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);

  // The derivation copies its parameters before writing out, so out may
  // overlap salt or key.
  uint8_t prk[32];
  int mode;
  if (key && keyLen > 0) {
    mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt),
                                             kSaltSize);
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key),
                                             keyLen);
  } else {
    // No input key: the extract step over an empty key is HMAC(salt, "").
    unsigned int prkLen = sizeof(prk);
    uint8_t empty = 0;
    if (!HMAC(EVP_sha256(), salt, kSaltSize, &empty, 0, prk, &prkLen)) {
      EVP_KDF_CTX_free(ctx);
      return;
    }
    mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, prk, prkLen);
  }
  *p++ = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  if (!info.empty())
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                             info.size());
  *p = OSSL_PARAM_construct_end();

  EVP_KDF_derive(ctx, out, outLen, params);
  EVP_KDF_CTX_free(ctx);
  OPENSSL_cleanse(prk, sizeof(prk));
}

}  // namespace crypto
}  // namespace i2p
