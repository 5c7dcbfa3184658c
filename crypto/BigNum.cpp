/*
 * Turns an OpenSSL number into a field of fixed width.
 */
#include "crypto/BigNum.h"

#include <openssl/bn.h>

#include <cstring>

namespace i2p {
namespace crypto {

bool bn2buf(const BIGNUM* bn, uint8_t* buf, size_t len) {
  int n = BN_num_bytes(bn);
  if (n < 0 || static_cast<size_t>(n) > len) return false;
  // A 30-byte number in a 32-byte field starts at offset 2; zero has no bytes, so the whole field
  // is cleared.
  size_t offset = len - static_cast<size_t>(n);
  std::memset(buf, 0, offset);
  BN_bn2bin(bn, buf + offset);
  return true;
}

}  // namespace crypto
}  // namespace i2p
