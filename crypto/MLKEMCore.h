#ifndef CRYPTO_MLKEM_CORE_H
#define CRYPTO_MLKEM_CORE_H

// ML-KEM of FIPS 203 on plain byte strings, for k = 2, 3 and 4. Everything
// here is deterministic: randomness (d, z, m) comes from the caller. Used by
// MLKEMKeys and by known-answer tests; the rest of the router uses MLKEMKeys.

#include <array>
#include <cstddef>
#include <cstdint>

namespace i2p {
namespace crypto {
namespace mlkem {

constexpr int N = 256;
constexpr int Q = 3329;
constexpr size_t SEED_LEN = 32;    // d, z, m, rho, sigma
constexpr size_t SECRET_LEN = 32;  // shared secret K
constexpr size_t POLY_BYTES = 384;  // one polynomial in 12-bit packing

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

// Coefficients are kept in [0, q).
using Poly = std::array<uint16_t, N>;

void NTT(Poly& f);
void InverseNTT(Poly& f);
// h = f * g in the NTT domain
void MultiplyNTTs(const Poly& f, const Poly& g, Poly& h);
// Rejection sampling of a polynomial in the NTT domain from SHAKE128(rho || j || i).
void SampleNTT(const uint8_t rho[SEED_LEN], uint8_t j, uint8_t i, Poly& out);
// Centred binomial sample from 64 * eta bytes; eta is 2 or 3.
void SamplePolyCBD(const uint8_t* bytes, int eta, Poly& out);

uint16_t Compress(uint16_t x, int d);
uint16_t Decompress(uint16_t y, int d);
// Packs 256 d-bit values into 32 * d bytes.
void ByteEncode(const Poly& f, int d, uint8_t* out);
// Unpacks 32 * d bytes; for d = 12 values are reduced modulo q.
void ByteDecode(const uint8_t* in, int d, Poly& f);

// K-PKE, the CPA-secure scheme underneath.
void PKEKeyGen(const Params& p, const uint8_t d[SEED_LEN], uint8_t* ek, uint8_t* dk);
void PKEEncrypt(const Params& p, const uint8_t* ek, const uint8_t m[32],
                const uint8_t r[SEED_LEN], uint8_t* c);
void PKEDecrypt(const Params& p, const uint8_t* dk, const uint8_t* c, uint8_t m[32]);

// ML-KEM.KeyGen_internal, Encaps_internal and Decaps_internal.
void KeyGen(const Params& p, const uint8_t d[SEED_LEN], const uint8_t z[SEED_LEN],
            uint8_t* ek, uint8_t* dk);
void Encaps(const Params& p, const uint8_t* ek, const uint8_t m[SEED_LEN],
            uint8_t* c, uint8_t K[SECRET_LEN]);
// Implicit rejection: a ciphertext that does not re-encrypt to itself gives
// J(z || c) instead of an error. Runs in time independent of the secret key
// and of whether the ciphertext was accepted.
void Decaps(const Params& p, const uint8_t* dk, const uint8_t* c, uint8_t K[SECRET_LEN]);

// The encapsulation-key modulus check: every 12-bit coefficient below q.
bool CheckEncapsKey(const Params& p, const uint8_t* ek);

}  // namespace mlkem
}  // namespace crypto
}  // namespace i2p

#endif
