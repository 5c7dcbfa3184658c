/*
 * Converts between fixed-width r || s signatures and OpenSSL's DER form, with ECDSA_SIG as the
 * holder; it serves DSA too, because both encode a sequence of two integers.
 */
#include "crypto/SignatureDER.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "crypto/BigNum.h"

namespace i2p {
namespace crypto {

bool DERToSignature(const uint8_t* der, size_t derLen, uint8_t* signature, size_t half) {
  // d2i advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der;
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
  if (!sig) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s stay owned by sig: they are not freed here and must be read before ECDSA_SIG_free.
  ECDSA_SIG_get0(sig, &r, &s);
  bool ok = r && s && bn2buf(r, signature, half) && bn2buf(s, signature + half, half);
  ECDSA_SIG_free(sig);
  return ok;
}

size_t SignatureToDER(const uint8_t* signature, size_t half, uint8_t* der, size_t derLen) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(signature, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(signature + half, static_cast<int>(half), nullptr);
  if (!sig || !r || !s) {
    ECDSA_SIG_free(sig);
    BN_free(r);
    BN_free(s);
    return 0;
  }
  ECDSA_SIG_set0(sig, r, s);  // sig owns r and s from here
  size_t len = 0;
  // With a null target i2d only gives the length, so der is not written when it is too small.
  int needed = i2d_ECDSA_SIG(sig, nullptr);
  if (needed > 0 && static_cast<size_t>(needed) <= derLen) {
    unsigned char* p = der;
    len = static_cast<size_t>(i2d_ECDSA_SIG(sig, &p));
  }
  ECDSA_SIG_free(sig);
  return len;
}

}  // namespace crypto
}  // namespace i2p
