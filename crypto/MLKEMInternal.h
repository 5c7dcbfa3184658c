#ifndef CRYPTO_MLKEM_INTERNAL_H
#define CRYPTO_MLKEM_INTERNAL_H

// Deterministic entry points into MLKEMKeys for known-answer tests. Protocol
// code must not use them: keys and encapsulations need fresh randomness.

#include <cstddef>
#include <cstdint>

#include "crypto/MLKEM.h"

namespace i2p {
namespace crypto {

// Length of the decapsulation (private) key of a parameter set.
size_t GetMLKEMDecapsKeyLen(MLKEMTypes type);

// Each gives false when the backend in use cannot be driven from fixed inputs.
// Key pair from the 32-byte seeds d and z.
bool GenerateMLKEMKeysFromSeed(MLKEMKeys& keys, const uint8_t* d, const uint8_t* z);
// Encapsulation with the 32-byte message m instead of a random one.
bool EncapsMLKEMWithMessage(MLKEMKeys& keys, const uint8_t* m, uint8_t* ciphertext,
                            uint8_t* sharedSecret);
// Writes GetMLKEMDecapsKeyLen bytes; false without a key pair.
bool GetMLKEMDecapsKey(const MLKEMKeys& keys, uint8_t* dk);

}  // namespace crypto
}  // namespace i2p

#endif
