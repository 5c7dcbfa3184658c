#ifndef CRYPTO_DIGEST_H
#define CRYPTO_DIGEST_H

// SHA-256 for the paths that hash every message. OpenSSL's one-shot SHA256()
// looks the digest up by name on each call, which cost as much as hashing a
// kilobyte; this one fetches it once and keeps a context per thread.

#include <cstddef>
#include <cstdint>

namespace i2p {
namespace crypto {

constexpr size_t SHA256_SIZE = 32;

// out receives 32 bytes. Safe from any thread.
void Sha256(const uint8_t* data, size_t len, uint8_t* out);

}  // namespace crypto
}  // namespace i2p

#endif
