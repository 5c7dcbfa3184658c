#ifndef CRYPTO_HKDF_H
#define CRYPTO_HKDF_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace i2p {
namespace crypto {

// HKDF-SHA-256 (RFC 5869) of a 32-byte salt and a keyLen-byte input key with
// the info text; outLen bytes go to out. The argument order is salt, input key,
// info. A null or empty input key gives the RFC's result for a zero-length
// input key (pseudorandom key HMAC(salt, "") and the expand step only). out may
// overlap salt or key: a chaining key is routinely replaced by its own output.
void HKDF(const uint8_t* salt, const uint8_t* key, size_t keyLen, std::string_view info,
          uint8_t* out, size_t outLen = 64);

}  // namespace crypto
}  // namespace i2p

#endif
