/*
 * Computes a keyed 64-bit digest: Hash seeds four words from the two key words, mixes in the
 * message eight bytes at a time and folds the words together.
 */
#include "crypto/SipHash.h"

#include <openssl/crypto.h>

#include "base/ByteOrder.h"

namespace i2p {
namespace crypto {

namespace {

// b must be 1..63, since a shift by 64 is undefined.
inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }

  void Compress(uint64_t m) {
    // m enters v3 before the two rounds and v0 after them; the order is part of the algorithm.
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

}  // namespace

SipHash24::~SipHash24() {
  // A plain memset just before destruction could be optimised away.
  OPENSSL_cleanse(&m_K0, sizeof(m_K0));
  OPENSSL_cleanse(&m_K1, sizeof(m_K1));
}

void SipHash24::SetKey(const uint8_t* key) {
  m_K0 = bufle64toh(key);
  m_K1 = bufle64toh(key + 8);
}

void SipHash24::Hash(const uint8_t* msg, size_t len, uint8_t* out) const {
  State s{m_K0 ^ 0x736f6d6570736575ULL, m_K1 ^ 0x646f72616e646f6dULL, m_K0 ^ 0x6c7967656e657261ULL,
          m_K1 ^ 0x7465646279746573ULL};
  size_t whole = len & ~size_t(7);
  for (size_t i = 0; i < whole; i += 8) s.Compress(bufle64toh(msg + i));
  // The last word: the remaining bytes, the length's low byte on top.
  uint64_t last = uint64_t(len & 0xff) << 56;
  // At most seven bytes remain, so they fill bits 0..55 and stay clear of the length. For len 13,
  // whole is 8 and bytes 8..12 are shifted by 0 to 32.
  for (size_t i = whole; i < len; i++) last |= uint64_t(msg[i]) << (8 * (i - whole));
  s.Compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; i++) s.Round();
  htole64buf(out, s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

}  // namespace crypto
}  // namespace i2p
