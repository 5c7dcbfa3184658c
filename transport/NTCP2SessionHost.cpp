/*
 * Passes the data phase's ChaCha20-Poly1305 calls unchanged to the encryptor and decryptor the
 * host owns. Both objects are shared between sessions, so the calls must stay on one thread.
 */
#include "transport/NTCP2SessionHost.h"

namespace i2p {
namespace transport {

void NTCP2SessionHostWithAEAD::AEADChaCha20Poly1305Encrypt(const std::vector<std::pair<uint8_t*, size_t> >& bufs,
                                                           const uint8_t* key, const uint8_t* nonce, uint8_t* mac) {
  m_Encryptor.Encrypt(bufs, key, nonce, mac);
}

bool NTCP2SessionHostWithAEAD::AEADChaCha20Poly1305Decrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad,
                                                           size_t adLen, const uint8_t* key, const uint8_t* nonce,
                                                           uint8_t* out, size_t outLen) {
  // The result goes back as it is; the caller has to test it before using out.
  return m_Decryptor.Decrypt(msg, msgLen, ad, adLen, key, nonce, out, outLen);
}

}  // namespace transport
}  // namespace i2p
