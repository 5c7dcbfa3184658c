#include "crypto/TunnelLayer.h"

namespace i2p {
namespace crypto {

namespace {
constexpr size_t kIVSize = 16;
constexpr size_t kLayerSize = 1024;  // IV and payload of one tunnel data message
}

void TunnelEncryption::SetKeys(const uint8_t* layerKey, const uint8_t* ivKey) {
  m_LayerEncryption.SetKey(layerKey);
  m_IVEncryption.SetKey(ivKey);
}

void TunnelEncryption::Encrypt(const uint8_t* in, uint8_t* out) {
  // The IV goes to a temporary before anything is written, so in may be out.
  uint8_t iv[kIVSize];
  m_IVEncryption.Encrypt(in, iv);
  m_LayerEncryption.Encrypt(in + kIVSize, kLayerSize - kIVSize, iv, out + kIVSize);
  m_IVEncryption.Encrypt(iv, out);
}

void TunnelDecryption::SetKeys(const uint8_t* layerKey, const uint8_t* ivKey) {
  m_LayerDecryption.SetKey(layerKey);
  m_IVDecryption.SetKey(ivKey);
}

void TunnelDecryption::Decrypt(const uint8_t* in, uint8_t* out) {
  uint8_t iv[kIVSize];
  m_IVDecryption.Decrypt(in, iv);
  m_LayerDecryption.Decrypt(in + kIVSize, kLayerSize - kIVSize, iv, out + kIVSize);
  m_IVDecryption.Decrypt(iv, out);
}

}  // namespace crypto
}  // namespace i2p
