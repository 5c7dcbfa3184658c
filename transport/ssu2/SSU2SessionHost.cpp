/*
 * Forwards a host's AEAD and ChaCha20 calls to the one encryptor, decryptor and cipher context
 * that all its sessions share, with the arguments unchanged. The bool of the AEAD pair is the
 * cipher's own result, so callers have to check it before they use the output buffer.
 */
#include "transport/ssu2/SSU2SessionHost.h"

namespace i2p {
namespace transport {

bool SSU2SessionHostWithAEAD::AEADChaCha20Poly1305Encrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad,
                                                          size_t adLen, const uint8_t* key, const uint8_t* nonce,
                                                          uint8_t* buf, size_t len) {
  return m_Encryptor.Encrypt(msg, msgLen, ad, adLen, key, nonce, buf, len);
}

bool SSU2SessionHostWithAEAD::AEADChaCha20Poly1305Decrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad,
                                                          size_t adLen, const uint8_t* key, const uint8_t* nonce,
                                                          uint8_t* buf, size_t len) {
  return m_Decryptor.Decrypt(msg, msgLen, ad, adLen, key, nonce, buf, len);
}

void SSU2SessionHostWithAEAD::ChaCha20(const uint8_t* msg, size_t msgLen, const uint8_t* key,
                                       const uint8_t* nonce, uint8_t* out) {
  m_ChaCha20(msg, msgLen, key, nonce, out);
}

// Belongs on the "SSU2" thread like every other use of these pools.
void SSU2SessionHostWithAEAD::CleanUpPools() {
  m_SentPacketsPool.CleanUp();
  m_IncompleteMessagesPool.CleanUp();
  m_FragmentsPool.CleanUp();
}

}  // namespace transport
}  // namespace i2p
