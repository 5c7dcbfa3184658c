#ifndef CRYPTO_BIGNUM_H
#define CRYPTO_BIGNUM_H

#include <cstddef>
#include <cstdint>

typedef struct bignum_st BIGNUM;

namespace i2p {
namespace crypto {

// Writes bn big-endian into the last bytes of buf, zero-filled in front. A
// number longer than len bytes writes nothing and gives false.
bool bn2buf(const BIGNUM* bn, uint8_t* buf, size_t len);

}  // namespace crypto
}  // namespace i2p

#endif
