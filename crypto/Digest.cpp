#include "crypto/Digest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace i2p {
namespace crypto {

namespace {

const EVP_MD* FetchedSha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // kept for the process
  return md;
}

struct ThreadContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void Sha256(const uint8_t* data, size_t len, uint8_t* out) {
  thread_local ThreadContext t;
  const EVP_MD* md = FetchedSha256();
  unsigned int n = 0;
  if (md && t.ctx && EVP_DigestInit_ex(t.ctx, md, nullptr) && EVP_DigestUpdate(t.ctx, data, len) &&
      EVP_DigestFinal_ex(t.ctx, out, &n))
    return;
  SHA256(data, len, out);  // the slow path still gives the right bytes
}

}  // namespace crypto
}  // namespace i2p
