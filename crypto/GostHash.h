#ifndef CRYPTO_GOST_HASH_H
#define CRYPTO_GOST_HASH_H

#include <cstddef>
#include <cstdint>

namespace i2p {
namespace crypto {

// GOST R 34.11-2012 (Streebog). The buffer is taken as one number written most
// significant byte first, and the digest is written the same way. Libraries
// that read the message least significant byte first produce, for the
// byte-reversed input, the byte-reversed digest.
void GOSTR3411_2012_256(const uint8_t* buf, size_t len, uint8_t* digest);  // 32 bytes
void GOSTR3411_2012_512(const uint8_t* buf, size_t len, uint8_t* digest);  // 64 bytes

}  // namespace crypto
}  // namespace i2p

#endif
