#ifndef CRYPTO_TUNNEL_LAYER_H
#define CRYPTO_TUNNEL_LAYER_H

// One hop's layer of a 1024-byte tunnel data message: bytes 0..15 are the IV,
// bytes 16..1023 the payload. The IV is ECB-encrypted with the IV key, the
// payload CBC-encrypted under that IV with the layer key, and the IV is
// encrypted once more before it is written out. Decryption undoes the same.

#include <cstddef>
#include <cstdint>

#include "crypto/AES.h"

namespace i2p {
namespace crypto {

class TunnelEncryption {
 public:
  // Both keys are 32 bytes; an i2p::data::Tag<32> converts implicitly.
  void SetKeys(const uint8_t* layerKey, const uint8_t* ivKey);
  // in and out are 1024 bytes each and may be the same buffer.
  void Encrypt(const uint8_t* in, uint8_t* out);

 private:
  ECBEncryption m_IVEncryption;
  CBCEncryption m_LayerEncryption;
};

class TunnelDecryption {
 public:
  void SetKeys(const uint8_t* layerKey, const uint8_t* ivKey);
  void Decrypt(const uint8_t* in, uint8_t* out);

 private:
  ECBDecryption m_IVDecryption;
  CBCDecryption m_LayerDecryption;
};

}  // namespace crypto
}  // namespace i2p

#endif
