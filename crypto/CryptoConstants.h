#ifndef CRYPTO_CRYPTO_CONSTANTS_H
#define CRYPTO_CRYPTO_CONSTANTS_H

#include <cstddef>
#include <cstdint>

typedef struct bignum_st BIGNUM;

namespace i2p {
namespace crypto {

// The fixed groups every scheme works in. Built once, on first use, and kept
// until the process exits; callers borrow the numbers and never free them.
struct CryptoConstants {
  BIGNUM* elgp;  // ElGamal prime: the 2048-bit MODP group of RFC 3526
  BIGNUM* elgg;  // ElGamal generator, 2
  BIGNUM* dsap;  // DSA-SHA1 domain parameters, 1024-bit p
  BIGNUM* dsaq;  // 160-bit q
  BIGNUM* dsag;  // 1024-bit g
  BIGNUM* rsae;  // RSA public exponent, 65537

  CryptoConstants();
  ~CryptoConstants();
  CryptoConstants(const CryptoConstants&) = delete;
  CryptoConstants& operator=(const CryptoConstants&) = delete;
};

const CryptoConstants& GetCryptoConstants();

// 65537 for RSA verification (reseed bundles).
const BIGNUM* GetRSAE();

}  // namespace crypto
}  // namespace i2p

#endif
