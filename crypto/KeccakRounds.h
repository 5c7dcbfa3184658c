#ifndef CRYPTO_KECCAK_ROUNDS_H
#define CRYPTO_KECCAK_ROUNDS_H

// The 24 rounds of Keccak-f[1600] over any lane type: one 64-bit word for a
// single state, a vector register for several states at once. `Ops` supplies
// Xor, AndNot(a, b) = ~a & b, Rol<n> and Broadcast of a round constant.
// Included by the file of each path, after that file's target options, so
// that every instance is compiled for its own instruction set.

#include <cstdint>

namespace i2p {
namespace crypto {
namespace keccak {

constexpr uint64_t ROUND_CONSTANTS[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Lanes of one state, each in a 64-bit word. Every file that instantiates
// it passes a tag from its own unnamed namespace: copies compiled for
// different instruction sets then never merge at link time.
template <class Tag>
struct WordLanes {
  static uint64_t Xor(uint64_t a, uint64_t b) { return a ^ b; }
  static uint64_t And(uint64_t a, uint64_t b) { return a & b; }
  static uint64_t Or(uint64_t a, uint64_t b) { return a | b; }
  static uint64_t Not(uint64_t a) { return ~a; }
  static uint64_t AndNot(uint64_t a, uint64_t b) { return ~a & b; }
  static uint64_t Broadcast(uint64_t c) { return c; }
  template <int n>
  static uint64_t Rol(uint64_t x) {
    if constexpr (n == 0)
      return x;
    else
      return (x << n) | (x >> (64 - n));
  }
};

// Lane complementing: with the lanes of a well-chosen set kept complemented
// from round to round, chi needs a NOT for 6 of its 25 terms instead of
// all of them, the rest becoming a plain AND or OR. This matters most where
// NOT and and-not are separate instructions, but also helps the scheduling
// of some compilers where and-not is one; vector registers, with an and-not
// of their own, use mask 0.
constexpr uint32_t COMPLEMENTED_LANES =
    1u << 0 | 1u << 4 | 1u << 8 | 1u << 9 | 1u << 13 | 1u << 14 | 1u << 18 | 1u << 20;

// Lane (x, y) at index x + 5y. Theta, rho and pi bring the five lanes of each
// output row together: ROW_LANES[y] are their indices and ROW_ROTATIONS[y]
// their rotations.
constexpr int ROW_LANES[5][5] = {{0, 6, 12, 18, 24},
                                 {3, 9, 10, 16, 22},
                                 {1, 7, 13, 19, 20},
                                 {4, 5, 11, 17, 23},
                                 {2, 8, 14, 15, 21}};
constexpr int ROW_ROTATIONS[5][5] = {{0, 44, 43, 21, 14},
                                     {28, 20, 3, 45, 61},
                                     {1, 6, 25, 8, 18},
                                     {27, 36, 10, 15, 56},
                                     {62, 55, 39, 41, 2}};

template <uint32_t Mask>
struct Complements {
  static constexpr int Lane(int i) { return (Mask >> i) & 1; }
  static constexpr int Column(int x) {
    return Lane(x) ^ Lane(x + 5) ^ Lane(x + 10) ^ Lane(x + 15) ^ Lane(x + 20);
  }
  // of theta's d[x], made from two column parities
  static constexpr int D(int x) { return Column((x + 4) % 5) ^ Column((x + 1) % 5); }
  // of the chi input at position x of row y
  static constexpr int B(int y, int x) { return Lane(ROW_LANES[y][x]) ^ D(ROW_LANES[y][x] % 5); }
};

// The chi term ~b1 & b2 of an output whose own input b0 comes complemented
// or not (q0), written so that the output comes out complemented as its
// lane must be (p): b1, b2 arrive complemented per q1 and q2.
template <class Ops, int q0, int q1, int q2, int p, class L>
inline __attribute__((always_inline)) L ChiTerm(L b1, L b2) {
  constexpr int flip = q0 ^ p;
  if constexpr (!q1 && !q2 && !flip) return Ops::AndNot(b1, b2);
  if constexpr (q1 && !q2 && !flip) return Ops::And(b1, b2);
  if constexpr (!q1 && q2 && !flip) return Ops::Not(Ops::Or(b1, b2));
  if constexpr (q1 && q2 && !flip) return Ops::AndNot(b2, b1);
  if constexpr (!q1 && !q2 && flip) return Ops::Or(b1, Ops::Not(b2));
  if constexpr (q1 && !q2 && flip) return Ops::Not(Ops::And(b1, b2));
  if constexpr (!q1 && q2 && flip) return Ops::Or(b1, b2);
  if constexpr (q1 && q2 && flip) return Ops::Or(Ops::Not(b1), b2);
}

template <class Ops, uint32_t Mask, int y, int x, class L>
inline __attribute__((always_inline)) L ChiInput(const L* a, const L* d) {
  constexpr int lane = ROW_LANES[y][x];
  return Ops::template Rol<ROW_ROTATIONS[y][x]>(Ops::Xor(a[lane], d[lane % 5]));
}

template <class Ops, uint32_t Mask, int y, int x, class L>
inline __attribute__((always_inline)) L ChiOutput(const L* b) {
  using C = Complements<Mask>;
  constexpr int x1 = (x + 1) % 5, x2 = (x + 2) % 5;
  return Ops::Xor(b[x], ChiTerm<Ops, C::B(y, x), C::B(y, x1), C::B(y, x2), C::Lane(x + 5 * y)>(
                            b[x1], b[x2]));
}

template <class Ops, uint32_t Mask, int y, class L>
inline __attribute__((always_inline)) void Row(const L* a, const L* d, L* e) {
  const L b[5] = {ChiInput<Ops, Mask, y, 0>(a, d), ChiInput<Ops, Mask, y, 1>(a, d),
                  ChiInput<Ops, Mask, y, 2>(a, d), ChiInput<Ops, Mask, y, 3>(a, d),
                  ChiInput<Ops, Mask, y, 4>(a, d)};
  e[5 * y + 0] = ChiOutput<Ops, Mask, y, 0>(b);
  e[5 * y + 1] = ChiOutput<Ops, Mask, y, 1>(b);
  e[5 * y + 2] = ChiOutput<Ops, Mask, y, 2>(b);
  e[5 * y + 3] = ChiOutput<Ops, Mask, y, 3>(b);
  e[5 * y + 4] = ChiOutput<Ops, Mask, y, 4>(b);
}

// One round from a to e, both with the lanes of Mask complemented.
template <class Ops, uint32_t Mask, class L>
inline __attribute__((always_inline)) void Round(const L* a, L* e, uint64_t rc) {
  L c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; x++)
    c[x] = Ops::Xor(Ops::Xor(Ops::Xor(a[x], a[x + 5]), Ops::Xor(a[x + 10], a[x + 15])), a[x + 20]);
#pragma GCC unroll 5
  for (int x = 0; x < 5; x++) d[x] = Ops::Xor(c[(x + 4) % 5], Ops::template Rol<1>(c[(x + 1) % 5]));
  Row<Ops, Mask, 0>(a, d, e);
  Row<Ops, Mask, 1>(a, d, e);
  Row<Ops, Mask, 2>(a, d, e);
  Row<Ops, Mask, 3>(a, d, e);
  Row<Ops, Mask, 4>(a, d, e);
  e[0] = Ops::Xor(e[0], Ops::Broadcast(rc));
}

// All 24 rounds in place, two per step so that the state moves between two
// local arrays the compiler can keep in registers, never copied back.
template <class Ops, uint32_t Mask, class L>
inline __attribute__((always_inline)) void Permute(L* state) {
  L a[25], e[25];
#pragma GCC unroll 25
  for (int i = 0; i < 25; i++) a[i] = (Mask >> i) & 1 ? Ops::Not(state[i]) : state[i];
  for (int r = 0; r < 24; r += 2) {
    Round<Ops, Mask>(a, e, ROUND_CONSTANTS[r]);
    Round<Ops, Mask>(e, a, ROUND_CONSTANTS[r + 1]);
  }
#pragma GCC unroll 25
  for (int i = 0; i < 25; i++) state[i] = (Mask >> i) & 1 ? Ops::Not(a[i]) : a[i];
}

}  // namespace keccak
}  // namespace crypto
}  // namespace i2p

#endif
