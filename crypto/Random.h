#ifndef CRYPTO_RANDOM_H
#define CRYPTO_RANDOM_H

// The cryptographic random source, for key material and nonces and for
// every choice a peer can observe (ports, padding lengths). A failure of the
// source is never passed over: bytes it could not give would be predictable,
// so the operation that asked for them is abandoned.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace i2p {
namespace crypto {

class RandomSourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fills len bytes at buf. Throws RandomSourceError, after a critical log
// line, when the source fails.
void RandBytes(void* buf, size_t len);
// The same from the source kept for private keys.
void RandPrivateBytes(void* buf, size_t len);

uint32_t RandUInt32();
// A uniform value in [0, bound), bound > 0, without modulo bias.
uint32_t RandUniform(uint32_t bound);

}  // namespace crypto
}  // namespace i2p

#endif
