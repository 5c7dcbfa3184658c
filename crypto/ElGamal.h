#ifndef CRYPTO_ELGAMAL_H
#define CRYPTO_ELGAMAL_H

#include <cstddef>
#include <cstdint>

typedef struct bignum_st BIGNUM;
typedef struct bignum_ctx BN_CTX;

namespace i2p {
namespace crypto {

// Start-up and shut-down of the crypto module. With precompute the fixed-base
// power table for g is built, which makes every ElGamal encryption cheap; the
// table must be built before, and freed after, every thread that encrypts.
void InitCrypto(bool precompute);
void TerminateCrypto();

// key: 256-byte public key; data: 222 bytes; encrypted: 514-byte block
// (0, a, 0, b), numbers big-endian.
void ElGamalEncrypt(const uint8_t* key, const uint8_t* data, uint8_t* encrypted);
// key: 256-byte private key; encrypted: 514-byte block. False when the block
// does not carry a plaintext whose hash matches; nothing is logged.
bool ElGamalDecrypt(const uint8_t* key, const uint8_t* encrypted, uint8_t* data);
// A fresh 226-bit private exponent and g^x, both 256 bytes big-endian.
void GenerateElGamalKeyPair(uint8_t* priv, uint8_t* pub);

// g^exp mod p from the power table, or null without the table, for an exponent
// of zero, or for one of more than 29 bytes. The caller frees the result.
BIGNUM* ElggPow(const BIGNUM* exp, BN_CTX* ctx);

}  // namespace crypto
}  // namespace i2p

#endif
