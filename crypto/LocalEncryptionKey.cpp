// Key generation and decryptor choice by crypto-key type. Key files and local
// encryption keys both come here, so the choice is made in one place.

#include "base/Log.h"
#include "crypto/CryptoKey.h"
#include "crypto/ElGamal.h"

namespace i2p {
namespace crypto {

// An unsupported type is only logged: priv and pub stay as they were, and the caller gets no
// status back.
void GenerateCryptoKeyPair(uint16_t type, uint8_t* priv, uint8_t* pub) {
  switch (type) {
    case CRYPTO_KEY_TYPE_ELGAMAL:
      GenerateElGamalKeyPair(priv, pub);
      break;
    case CRYPTO_KEY_TYPE_ECIES_P256:
      CreateECIESP256RandomKeys(priv, pub);
      break;
    // The three ML-KEM types go through the same call as plain X25519, and the type is not passed
    // on, so this step cannot differ by parameter set.
    case CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM512:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM768:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM1024:
      CreateECIESX25519AEADRatchetRandomKeys(priv, pub);
      break;
    default:
      LogPrint(eLogError, "Identity: Crypto key type ", type, " is not supported");
  }
}

// A null priv gives a null pointer without a log line, an unknown type gives one with it, so
// callers have to test the result before use.
std::shared_ptr<CryptoKeyDecryptor> CreateCryptoKeyDecryptor(uint16_t type, const uint8_t* priv) {
  switch (type) {
    case CRYPTO_KEY_TYPE_ELGAMAL:
      return priv ? std::make_shared<ElGamalDecryptor>(priv) : nullptr;
    case CRYPTO_KEY_TYPE_ECIES_P256:
      return priv ? std::make_shared<ECIESP256Decryptor>(priv) : nullptr;
    case CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM512:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM768:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM1024:
      return priv ? std::make_shared<ECIESX25519AEADRatchetDecryptor>(priv) : nullptr;
    default:
      LogPrint(eLogError, "Identity: Unknown crypto key type ", type);
      return nullptr;
  }
}

void LocalEncryptionKey::GenerateKeys() { GenerateCryptoKeyPair(keyType, priv.data(), pub.data()); }

// Reads the current priv, so the key must be in place first. GenerateKeys leaves an earlier
// decryptor as it was; calling this afterwards replaces it.
void LocalEncryptionKey::CreateDecryptor() { decryptor = CreateCryptoKeyDecryptor(keyType, priv.data()); }

}  // namespace crypto
}  // namespace i2p
