#ifndef CRYPTO_BIGNUM_H
#define CRYPTO_BIGNUM_H

#include <cstddef>
#include <cstdint>

#include <openssl/bn.h>

namespace i2p {
namespace crypto {

// Writes bn big-endian into the last bytes of buf, zero-filled in front. A
// number longer than len bytes writes nothing and gives false.
bool bn2buf(const BIGNUM* bn, uint8_t* buf, size_t len);

// Owns a number, cleared when freed (many hold secrets).
struct ScopedBn {
  BIGNUM* bn;
  explicit ScopedBn(BIGNUM* b = BN_new()) : bn(b) {}
  ~ScopedBn() { BN_clear_free(bn); }
  ScopedBn(const ScopedBn&) = delete;
  ScopedBn& operator=(const ScopedBn&) = delete;
};

// Owns a context for a computation's temporaries.
struct ScopedBnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ScopedBnCtx() = default;
  ~ScopedBnCtx() { BN_CTX_free(ctx); }
  ScopedBnCtx(const ScopedBnCtx&) = delete;
  ScopedBnCtx& operator=(const ScopedBnCtx&) = delete;
};

}  // namespace crypto
}  // namespace i2p

#endif
