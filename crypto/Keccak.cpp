/*
 * Hashes with Keccak, one message at a time or four of equal length in step. Input is XORed into
 * the leading rate bytes of a 25-lane state, the permutation runs whenever a block fills, and
 * output is read from the same bytes. The one-shot digests at the end drive the sponge through
 * absorb and squeeze, while the four-way class absorbs everything in its constructor. Both classes
 * reach the permutation through the two dispatchers, which choose the AVX2 path or the portable
 * rounds on each call.
 */
#include "crypto/Keccak.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/KeccakAVX2.h"
#include "crypto/KeccakRounds.h"
#include "crypto/SIMD.h"

namespace i2p {
namespace crypto {

namespace {

struct Baseline {};
using ScalarLanes = keccak::WordLanes<Baseline>;

// Going through memcpy lets the input have any alignment.
uint64_t LoadLane(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

void StoreLane(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  memcpy(p, &v, 8);
}

// Fewer than 8 bytes, as the low end of a lane.
uint64_t LoadPartialLane(const uint8_t* p, size_t n) {
  // With n of 0 this yields 0, which KeccakX4 relies on when the message ends on a lane boundary.
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

void StorePartialLane(uint8_t* p, size_t n, uint64_t v) {
  for (size_t i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * i));
}

// Gathers each state out of the interleaved layout, permutes it alone and scatters it back.
void PermuteX4Portable(uint64_t state[25][4]) {
  for (int j = 0; j < 4; j++) {
    uint64_t one[25];
    for (int i = 0; i < 25; i++) one[i] = state[i][j];
    keccak::Permute<ScalarLanes, keccak::COMPLEMENTED_LANES>(one);
    for (int i = 0; i < 25; i++) state[i][j] = one[i];
  }
}

// The rate is the 200-byte state less twice the digest length: 200 - 2*32 = 136 and 200 - 2*64 =
// 72.
constexpr size_t SHA3_256_RATE = 136;
constexpr size_t SHA3_512_RATE = 72;
constexpr uint8_t SHA3_SUFFIX = 0x06;

void Digest(size_t rate, const uint8_t* in, size_t len, uint8_t* out, size_t outLen) {
  KeccakSponge sponge(rate, SHA3_SUFFIX);
  sponge.Absorb(in, len);
  sponge.Squeeze(out, outLen);
}

}  // namespace

void KeccakF1600(uint64_t state[25]) {
#if VANTRO_X86_SIMD
  if (GetSIMDPath() == SIMDPath::AVX2) return keccak::PermuteBMI(state);
#endif
  keccak::Permute<ScalarLanes, keccak::COMPLEMENTED_LANES>(state);
}

void KeccakF1600x4(uint64_t state[25][4]) {
#if VANTRO_X86_SIMD
  if (GetSIMDPath() == SIMDPath::AVX2) return keccak::PermuteX4AVX2(state);
#endif
  PermuteX4Portable(state);
}

// Every rate used here is a whole number of lanes, so input and output move
// lane by lane; only a piece that starts or ends inside a lane goes by bytes.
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
  while (len > 0) {
    size_t lane = m_Pos / 8, offset = m_Pos % 8;
    if (offset == 0 && len >= 8) {
      // m_Pos is below the rate here, so at least one lane is taken. At rate 136, position 8 and
      // 300 bytes left, min(16, 37) = 16 lanes fill the block.
      size_t lanes = std::min((m_Rate - m_Pos) / 8, len / 8);
      for (size_t i = 0; i < lanes; i++) m_State[lane + i] ^= LoadLane(in + 8 * i);
      m_Pos += 8 * lanes;
      in += 8 * lanes;
      len -= 8 * lanes;
    } else {
      // Stops at the lane boundary: offset 5 with 10 bytes left takes 3, then the other 7 start
      // the next lane.
      size_t n = std::min(8 - offset, len);
      m_State[lane] ^= LoadPartialLane(in, n) << (8 * offset);
      m_Pos += n;
      in += n;
      len -= n;
    }
    // Permuting as soon as a block fills keeps m_Pos below the rate, so Finish has room for the
    // suffix even after a message of whole blocks.
    if (m_Pos == m_Rate) {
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
  while (len > 0) {
    // Permuting waits until more output is wanted, so splitting a squeeze into several calls gives
    // the same bytes.
    if (m_Pos == m_Rate) {
      KeccakF1600(m_State);
      m_Pos = 0;
    }
    size_t lane = m_Pos / 8, offset = m_Pos % 8;
    if (offset == 0 && len >= 8) {
      size_t lanes = std::min((m_Rate - m_Pos) / 8, len / 8);
      for (size_t i = 0; i < lanes; i++) StoreLane(out + 8 * i, m_State[lane + i]);
      m_Pos += 8 * lanes;
      out += 8 * lanes;
      len -= 8 * lanes;
    } else {
      size_t n = std::min(8 - offset, len);
      StorePartialLane(out, n, m_State[lane] >> (8 * offset));
      m_Pos += n;
      out += n;
      len -= n;
    }
  }
}

KeccakX4::KeccakX4(size_t rate, uint8_t suffix, const uint8_t* const in[4], size_t len)
    : m_Rate(rate) {
  memset(m_State, 0, sizeof(m_State));
  const size_t rateLanes = rate / 8;
  size_t pos = 0;
  for (; len - pos >= rate; pos += rate) {
    for (size_t i = 0; i < rateLanes; i++)
      for (int j = 0; j < 4; j++) m_State[i][j] ^= LoadLane(in[j] + pos + 8 * i);
    KeccakF1600x4(m_State);
  }
  // rest is less than the rate, possibly 0, so whole is a valid rate lane.
  const size_t rest = len - pos, whole = rest / 8;
  for (int j = 0; j < 4; j++) {
    for (size_t i = 0; i < whole; i++) m_State[i][j] ^= LoadLane(in[j] + pos + 8 * i);
    m_State[whole][j] ^= LoadPartialLane(in[j] + pos + 8 * whole, rest % 8) |
                         uint64_t(suffix) << (8 * (rest % 8));
    // XOR matters when both paddings share a byte: at rate 136 with rest 135, suffix 0x1F and 0x80
    // combine to 0x9F.
    m_State[rateLanes - 1][j] ^= uint64_t(0x80) << 56;
  }
  // the permutation that ends absorbing runs at the first squeeze
}

KeccakX4::~KeccakX4() { OPENSSL_cleanse(m_State, sizeof(m_State)); }

void KeccakX4::SqueezeBlocks(uint8_t* const out[4], size_t blocks) {
  const size_t rateLanes = m_Rate / 8;
  for (size_t b = 0; b < blocks; b++) {
    // Permuting before each block finishes absorbing on the first call and lets later calls
    // continue the stream.
    KeccakF1600x4(m_State);
    for (int j = 0; j < 4; j++)
      for (size_t i = 0; i < rateLanes; i++) StoreLane(out[j] + m_Rate * b + 8 * i, m_State[i][j]);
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
