#ifndef CRYPTO_OPENSSL_UTIL_H
#define CRYPTO_OPENSSL_UTIL_H

// Small helpers around OpenSSL objects, for the crypto sources only (this
// header pulls in OpenSSL).

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace i2p {
namespace crypto {

// A cipher context bound to its cipher once; later initialisations pass no
// cipher, so a call neither fetches nor allocates. Null on failure.
EVP_CIPHER_CTX* NewCipherContext(const EVP_CIPHER* cipher, bool encrypt);

// EVP takes int lengths: longer inputs go in pieces, the cipher state carries on.
// out may be null (associated data).
bool CipherUpdate(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len);

// A frame of temporaries on a BN_CTX, given back on every return path.
class BNCtxFrame {
 public:
  explicit BNCtxFrame(BN_CTX* ctx) : m_Ctx(ctx) { BN_CTX_start(ctx); }
  ~BNCtxFrame() { BN_CTX_end(m_Ctx); }
  BNCtxFrame(const BNCtxFrame&) = delete;
  BNCtxFrame& operator=(const BNCtxFrame&) = delete;
  BIGNUM* Get() { return BN_CTX_get(m_Ctx); }

 private:
  BN_CTX* m_Ctx;
};

// A BN_CTX of our own for the calls that are not given one.
struct OwnBNCtx {
  BN_CTX* ctx = BN_CTX_new();
  OwnBNCtx() = default;
  OwnBNCtx(const OwnBNCtx&) = delete;
  OwnBNCtx& operator=(const OwnBNCtx&) = delete;
  ~OwnBNCtx() { BN_CTX_free(ctx); }
  operator BN_CTX*() const { return ctx; }
};

}  // namespace crypto
}  // namespace i2p

#endif
