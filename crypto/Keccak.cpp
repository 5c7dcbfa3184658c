#include "crypto/Keccak.h"

#include <openssl/crypto.h>

namespace i2p {
namespace crypto {

namespace {

constexpr uint64_t ROUND_CONSTANTS[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rho offsets and pi destinations along the lane walk that starts at (1, 0).
constexpr unsigned RHO[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                              27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr unsigned PI[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                             15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

inline uint64_t Rotl(uint64_t x, unsigned n) { return (x << n) | (x >> ((64 - n) & 63)); }

constexpr size_t SHA3_256_RATE = 136;
constexpr size_t SHA3_512_RATE = 72;
constexpr uint8_t SHA3_SUFFIX = 0x06;

void Digest(size_t rate, const uint8_t* in, size_t len, uint8_t* out, size_t outLen) {
  KeccakSponge sponge(rate, SHA3_SUFFIX);
  sponge.Absorb(in, len);
  sponge.Squeeze(out, outLen);
}

}  // namespace

void KeccakF1600(uint64_t a[25]) {
  for (int round = 0; round < 24; round++) {
    // theta
    uint64_t c[5];
    for (int x = 0; x < 5; x++) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; x++) {
      uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi
    uint64_t cur = a[1];
    for (int i = 0; i < 24; i++) {
      uint64_t next = a[PI[i]];
      a[PI[i]] = Rotl(cur, RHO[i]);
      cur = next;
    }
    // chi
    for (int y = 0; y < 25; y += 5) {
      uint64_t row[5];
      for (int x = 0; x < 5; x++) row[x] = a[y + x];
      for (int x = 0; x < 5; x++) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    // iota
    a[0] ^= ROUND_CONSTANTS[round];
  }
}

KeccakSponge::KeccakSponge(size_t rate, uint8_t suffix) : m_Rate(rate), m_Suffix(suffix) {
  Reset();
}

KeccakSponge::~KeccakSponge() { OPENSSL_cleanse(m_State, sizeof(m_State)); }

void KeccakSponge::Reset() {
  for (auto& lane : m_State) lane = 0;
  m_Pos = 0;
  m_Squeezing = false;
}

void KeccakSponge::Absorb(const uint8_t* in, size_t len) {
  if (m_Squeezing) return;
  for (size_t i = 0; i < len; i++) {
    m_State[m_Pos / 8] ^= uint64_t(in[i]) << (8 * (m_Pos % 8));
    if (++m_Pos == m_Rate) {
      KeccakF1600(m_State);
      m_Pos = 0;
    }
  }
}

void KeccakSponge::Finish() {
  // pad10*1 after the domain suffix; both may land in the same byte
  m_State[m_Pos / 8] ^= uint64_t(m_Suffix) << (8 * (m_Pos % 8));
  m_State[(m_Rate - 1) / 8] ^= uint64_t(0x80) << (8 * ((m_Rate - 1) % 8));
  KeccakF1600(m_State);
  m_Pos = 0;
  m_Squeezing = true;
}

void KeccakSponge::Squeeze(uint8_t* out, size_t len) {
  if (!m_Squeezing) Finish();
  for (size_t i = 0; i < len; i++) {
    if (m_Pos == m_Rate) {
      KeccakF1600(m_State);
      m_Pos = 0;
    }
    out[i] = uint8_t(m_State[m_Pos / 8] >> (8 * (m_Pos % 8)));
    m_Pos++;
  }
}

void SHA3_256(const uint8_t* in, size_t len, uint8_t out[32]) {
  Digest(SHA3_256_RATE, in, len, out, 32);
}

void SHA3_512(const uint8_t* in, size_t len, uint8_t out[64]) {
  Digest(SHA3_512_RATE, in, len, out, 64);
}

}  // namespace crypto
}  // namespace i2p
