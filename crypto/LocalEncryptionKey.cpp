// Key generation and decryptor choice for LocalEncryptionKey, by crypto-key
// type. The key-file layer makes the same choices for its own keys; the two
// tables must stay in step.

#include "base/Log.h"
#include "crypto/CryptoKey.h"
#include "crypto/ElGamal.h"

namespace i2p {
namespace crypto {

void LocalEncryptionKey::GenerateKeys() {
  switch (keyType) {
    case CRYPTO_KEY_TYPE_ELGAMAL:
      GenerateElGamalKeyPair(priv.data(), pub.data());
      break;
    case CRYPTO_KEY_TYPE_ECIES_P256:
      CreateECIESP256RandomKeys(priv.data(), pub.data());
      break;
    case CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM512:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM768:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM1024:
      CreateECIESX25519AEADRatchetRandomKeys(priv.data(), pub.data());
      break;
    default:
      LogPrint(eLogError, "Identity: Crypto key type ", keyType, " is not supported");
  }
}

void LocalEncryptionKey::CreateDecryptor() {
  switch (keyType) {
    case CRYPTO_KEY_TYPE_ELGAMAL:
      decryptor = std::make_shared<ElGamalDecryptor>(priv.data());
      break;
    case CRYPTO_KEY_TYPE_ECIES_P256:
      decryptor = std::make_shared<ECIESP256Decryptor>(priv.data());
      break;
    case CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM512:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM768:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM1024:
      decryptor = std::make_shared<ECIESX25519AEADRatchetDecryptor>(priv.data());
      break;
    default:
      LogPrint(eLogError, "Identity: Unknown crypto key type ", keyType);
      decryptor = nullptr;
  }
}

}  // namespace crypto
}  // namespace i2p
