#ifndef CRYPTO_MLKEM_CORE_H
#define CRYPTO_MLKEM_CORE_H

// ML-KEM of FIPS 203 on plain byte strings, for k = 2, 3 and 4. Everything
// here is deterministic: randomness (d, z, m) comes from the caller. Used by
// MLKEMKeys and by known-answer tests; the rest of the router uses MLKEMKeys.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/MLKEMPoly.h"

namespace i2p {
namespace crypto {
namespace mlkem {

constexpr size_t SEED_LEN = 32;    // d, z, m, rho, sigma
constexpr size_t SECRET_LEN = 32;  // shared secret K
constexpr size_t HASH_LEN = 32;    // H(ek)
constexpr size_t POLY_BYTES = 384;  // one polynomial in 12-bit packing
constexpr int MAX_K = 4;

struct Params {
  int k;
  int eta1;
  int eta2;
  int du;
  int dv;
  size_t EncapsKeyLen() const { return POLY_BYTES * k + SEED_LEN; }
  size_t DecapsKeyLen() const { return 2 * POLY_BYTES * k + 3 * SEED_LEN; }
  size_t CipherTextLen() const { return size_t(32) * (du * k + dv); }
};

// The three parameter sets by k; nullptr for any other k.
const Params* GetParams(int k);

// An encapsulation key with everything each use of it needs worked out once:
// t and the matrix A sampled from rho, both ready for products in the NTT
// domain, and H(ek).
struct EncapsKey {
  const Params* params = nullptr;
  std::vector<Multiplier> a;  // A[i][j] at i * k + j
  std::vector<Multiplier> t;
  uint8_t rho[SEED_LEN];
  uint8_t h[HASH_LEN];
};

// A decapsulation key likewise; s and z are wiped when it goes.
struct DecapsKey {
  DecapsKey() = default;
  DecapsKey(const DecapsKey&) = delete;
  DecapsKey& operator=(const DecapsKey&) = delete;
  ~DecapsKey();

  EncapsKey pub;
  std::vector<Multiplier> s;
  uint8_t z[SEED_LEN];
};

// Reads ek; false when a coefficient is not below q (the modulus check), and
// `key` must then not be used.
bool ExpandEncapsKey(const Params& p, const uint8_t* ek, EncapsKey& key);
void ExpandDecapsKey(const Params& p, const uint8_t* dk, DecapsKey& key);

// ML-KEM.KeyGen_internal, Encaps_internal and Decaps_internal. KeyGen also
// fills `key` when given one.
void KeyGen(const Params& p, const uint8_t d[SEED_LEN], const uint8_t z[SEED_LEN],
            uint8_t* ek, uint8_t* dk, DecapsKey* key = nullptr);
void Encaps(const EncapsKey& ek, const uint8_t m[SEED_LEN], uint8_t* c, uint8_t K[SECRET_LEN]);
// Implicit rejection: a ciphertext that does not re-encrypt to itself gives
// J(z || c) instead of an error. Runs in time independent of the secret key
// and of whether the ciphertext was accepted.
void Decaps(const DecapsKey& dk, const uint8_t* c, uint8_t K[SECRET_LEN]);

// The same on encoded keys; ek must pass CheckEncapsKey.
void Encaps(const Params& p, const uint8_t* ek, const uint8_t m[SEED_LEN], uint8_t* c,
            uint8_t K[SECRET_LEN]);
void Decaps(const Params& p, const uint8_t* dk, const uint8_t* c, uint8_t K[SECRET_LEN]);

// The encapsulation-key modulus check: every 12-bit coefficient below q.
bool CheckEncapsKey(const Params& p, const uint8_t* ek);

// Of one coefficient in [0, q).
uint16_t Compress(uint16_t x, int d);
uint16_t Decompress(uint16_t y, int d);

}  // namespace mlkem
}  // namespace crypto
}  // namespace i2p

#endif
