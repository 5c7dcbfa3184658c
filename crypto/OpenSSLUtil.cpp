/*
 * Creates cipher contexts already bound to a cipher, and feeds them input of any size_t length in
 * int-sized pieces.
 */
#include "crypto/OpenSSLUtil.h"

#include <algorithm>

namespace i2p {
namespace crypto {

EVP_CIPHER_CTX* NewCipherContext(const EVP_CIPHER* cipher, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  if (!EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0)) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool CipherUpdate(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len) {
  constexpr size_t kPiece = size_t(1) << 30;
  while (len > 0) {
    size_t n = std::min(len, kPiece);
    int outl = 0;
    if (!EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(n))) return false;
    // Moving by n, not outl, needs a cipher that emits one byte per byte taken; a null out stays
    // null.
    if (out) out += n;
    in += n;
    len -= n;
  }
  return true;
}

}  // namespace crypto
}  // namespace i2p
