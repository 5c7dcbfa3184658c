#ifndef CRYPTO_KECCAK_H
#define CRYPTO_KECCAK_H

#include <cstddef>
#include <cstdint>

namespace i2p {
namespace crypto {

// Keccak-f[1600] on 25 lanes; lane i holds bytes 8i..8i+7 of the state, little-endian.
void KeccakF1600(uint64_t state[25]);

// Four independent states, lane-interleaved: state[i][j] is lane i of state j.
// Uses the vector path chosen in crypto/SIMD.h.
void KeccakF1600x4(uint64_t state[25][4]);

// A Keccak sponge with a byte-aligned domain suffix. Absorb any number of
// times, then squeeze any number of times; the first Squeeze pads the input.
// Absorbing after squeezing has begun is a programming error and is ignored.
class KeccakSponge {
 public:
  KeccakSponge(size_t rate, uint8_t suffix);
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void Absorb(const uint8_t* in, size_t len);
  void Squeeze(uint8_t* out, size_t len);
  void Reset();

 private:
  void Finish();

  uint64_t m_State[25];
  size_t m_Rate;
  size_t m_Pos;  // byte position inside the current block
  uint8_t m_Suffix;
  bool m_Squeezing;
};

class SHAKE128 : public KeccakSponge {
 public:
  static constexpr size_t RATE = 168;
  SHAKE128() : KeccakSponge(RATE, 0x1F) {}
};

class SHAKE256 : public KeccakSponge {
 public:
  static constexpr size_t RATE = 136;
  SHAKE256() : KeccakSponge(RATE, 0x1F) {}
};

// Four sponges of one kind run side by side, each over a whole message of the
// same length; then whole blocks are squeezed from all four at once.
class KeccakX4 {
 public:
  KeccakX4(size_t rate, uint8_t suffix, const uint8_t* const in[4], size_t len);
  ~KeccakX4();
  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;

  // `blocks` times the rate into each of the four outputs.
  void SqueezeBlocks(uint8_t* const out[4], size_t blocks);

 private:
  alignas(32) uint64_t m_State[25][4];
  size_t m_Rate;
};

class SHAKE128x4 : public KeccakX4 {
 public:
  SHAKE128x4(const uint8_t* const in[4], size_t len) : KeccakX4(SHAKE128::RATE, 0x1F, in, len) {}
};

class SHAKE256x4 : public KeccakX4 {
 public:
  SHAKE256x4(const uint8_t* const in[4], size_t len) : KeccakX4(SHAKE256::RATE, 0x1F, in, len) {}
};

void SHA3_256(const uint8_t* in, size_t len, uint8_t out[32]);
void SHA3_512(const uint8_t* in, size_t len, uint8_t out[64]);

}  // namespace crypto
}  // namespace i2p

#endif
