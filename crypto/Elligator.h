#ifndef CRYPTO_ELLIGATOR_H
#define CRYPTO_ELLIGATOR_H

#include <cstdint>
#include <memory>

typedef struct bignum_st BIGNUM;
typedef struct bignum_ctx BN_CTX;

namespace i2p {
namespace crypto {

// The Elligator2 map of Curve25519: an X25519 public key (u-coordinate) to a
// representative that looks like 32 random bytes, and back. Keys and
// representatives are 32-byte little-endian strings. Read-only after
// construction; one instance serves all threads.
class Elligator2 {
 public:
  Elligator2();
  ~Elligator2();
  Elligator2(const Elligator2&) = delete;
  Elligator2& operator=(const Elligator2&) = delete;

  // False, with nothing written, when the key has no representative (about
  // half of all keys). With random, the root choice and the two free top bits
  // come from the random source and highY is ignored.
  bool Encode(const uint8_t* key, uint8_t* encoded, bool highY = false, bool random = true) const;
  // False when the representative, without its two top bits, is above (p-1)/2.
  bool Decode(const uint8_t* encoded, uint8_t* key) const;

  int Legendre(const BIGNUM* a, BN_CTX* ctx) const;  // 0, 1 or -1
  // The square root of a that is at most (p-1)/2, for a square a.
  void SquareRoot(const BIGNUM* a, BIGNUM* r, BN_CTX* ctx) const;

 private:
  BIGNUM* p;
  BIGNUM* p38;    // (p+3)/8
  BIGNUM* p12;    // (p-1)/2
  BIGNUM* p14;    // (p-1)/4
  BIGNUM* sqrtn1; // sqrt(-1)
  BIGNUM* A;      // 486662
  BIGNUM* nA;     // -A
  BIGNUM* u;      // 2, the non-square of the map
  BIGNUM* iu;     // 1/u
};

std::shared_ptr<Elligator2> GetElligator();

}  // namespace crypto
}  // namespace i2p

#endif
