/*
 * Draws bytes from OpenSSL's generators, throwing when they fail, and builds integers on them;
 * both byte functions share one loop and differ only in the source passed in.
 */
#include "crypto/Random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

#include "base/Log.h"

namespace i2p {
namespace crypto {

namespace {

void Fill(int (*source)(unsigned char*, int), void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len) {
    int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    if (source(p, n) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof(reason));
      LogPrint(eLogCritical, "Crypto: The random source failed: ", reason);
      throw RandomSourceError(std::string("random source failed: ") + reason);
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

void RandBytes(void* buf, size_t len) { Fill(RAND_bytes, buf, len); }

void RandPrivateBytes(void* buf, size_t len) { Fill(RAND_priv_bytes, buf, len); }

uint32_t RandUInt32() {
  uint32_t v;
  RandBytes(&v, sizeof(v));
  return v;
}

uint32_t RandUniform(uint32_t bound) {
  // Also keeps zero out of the modulo below.
  if (bound <= 1) return 0;
  // Values below the largest multiple of bound are taken as they come.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  uint32_t v;
  // With bound 10 the limit is 4294967290: the six values from there up are drawn again, as they
  // would favour remainders 0 to 5.
  do {
    v = RandUInt32();
  } while (v >= limit);
  return v % bound;
}

}  // namespace crypto
}  // namespace i2p
