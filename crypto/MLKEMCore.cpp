#include "crypto/MLKEMCore.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "crypto/Keccak.h"
#include "crypto/SIMD.h"

namespace i2p {
namespace crypto {
namespace mlkem {

namespace {

using arith::Canonical;

constexpr Params PARAMS[3] = {
    {2, 3, 2, 10, 4},  // ML-KEM-512
    {3, 2, 2, 10, 4},  // ML-KEM-768
    {4, 2, 2, 11, 5},  // ML-KEM-1024
};
constexpr size_t MAX_CIPHERTEXT_LEN = 1568;
constexpr int MAX_NOISE = 2 * MAX_K + 1;

// floor(2^32 / q) + 1; exact for floor(t / q) with t < 2^23, which covers
// (x << 11) + q / 2 for every x below q, so compression needs no division.
constexpr uint64_t COMPRESS_M = (uint64_t(1) << 32) / Q + 1;

// Keeps the compiler from turning mask arithmetic back into a branch.
inline uint8_t ValueBarrier(uint8_t v) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

template <typename T>
void Wipe(T& obj) {
  OPENSSL_cleanse(&obj, sizeof(obj));
}

template <typename T>
void Wipe(std::vector<T>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size() * sizeof(T));
}

// G = SHA3-512, split into two 32-byte halves.
void G(const uint8_t* in, size_t len, uint8_t a[32], uint8_t b[32]) {
  uint8_t out[64];
  SHA3_512(in, len, out);
  memcpy(a, out, 32);
  memcpy(b, out + 32, 32);
  Wipe(out);
}

// Several XOF streams at once where the CPU runs four permutations in one go
// and at least two streams are wanted; one by one otherwise.
bool Batched(int count) { return count >= 2 && GetSIMDPath() != SIMDPath::Portable; }

// Uniform coefficients below q from 12-bit fields; from `count` on, up to N.
// The matrix is public, so rejecting on its values leaks nothing; writing
// each candidate and counting only the accepted ones still beats a branch
// that a fifth of the candidates take at random.
int RejectUniform(Coeffs& out, int count, const uint8_t* buf, size_t len) {
  size_t pos = 0;
  for (; pos + 3 <= len && count <= N - 2; pos += 3) {
    uint32_t w = buf[pos] | uint32_t(buf[pos + 1]) << 8 | uint32_t(buf[pos + 2]) << 16;
    int16_t d1 = int16_t(w & 0xFFF), d2 = int16_t(w >> 12);
    out.c[count] = d1;
    count += d1 < Q;
    out.c[count] = d2;
    count += d2 < Q;
  }
  for (; pos + 3 <= len && count < N; pos += 3) {
    int16_t d1 = int16_t(buf[pos] | (buf[pos + 1] & 0x0F) << 8);
    int16_t d2 = int16_t(buf[pos + 1] >> 4 | buf[pos + 2] << 4);
    if (d1 < Q) out.c[count++] = d1;
    if (d2 < Q && count < N) out.c[count++] = d2;
  }
  return count;
}

// Three blocks give 256 coefficients nearly always; more come one block at a time.
constexpr size_t SAMPLE_NTT_FIRST_BLOCKS = 3;
constexpr size_t XOF_INPUT_LEN = SEED_LEN + 2;

// SampleNTT(rho || j || i) for up to four (i, j) at once.
void SampleNTT(const uint8_t (*in)[XOF_INPUT_LEN], int count, Coeffs* out) {
  if (!Batched(count)) {
    for (int e = 0; e < count; e++) {
      SHAKE128 xof;
      xof.Absorb(in[e], XOF_INPUT_LEN);
      uint8_t buf[SAMPLE_NTT_FIRST_BLOCKS * SHAKE128::RATE];
      xof.Squeeze(buf, sizeof(buf));
      int n = RejectUniform(out[e], 0, buf, sizeof(buf));
      while (n < N) {
        xof.Squeeze(buf, SHAKE128::RATE);
        n = RejectUniform(out[e], n, buf, SHAKE128::RATE);
      }
    }
    return;
  }
  const uint8_t* ins[4];
  uint8_t bufs[4][SAMPLE_NTT_FIRST_BLOCKS * SHAKE128::RATE];
  uint8_t* outs[4];
  for (int l = 0; l < 4; l++) {
    ins[l] = in[std::min(l, count - 1)];  // spare lanes repeat the last stream
    outs[l] = bufs[l];
  }
  SHAKE128x4 xof(ins, XOF_INPUT_LEN);
  xof.SqueezeBlocks(outs, SAMPLE_NTT_FIRST_BLOCKS);
  int n[4];
  bool more = false;
  for (int e = 0; e < count; e++) {
    n[e] = RejectUniform(out[e], 0, bufs[e], sizeof(bufs[e]));
    more |= n[e] < N;
  }
  while (more) {
    xof.SqueezeBlocks(outs, 1);
    more = false;
    for (int e = 0; e < count; e++) {
      n[e] = RejectUniform(out[e], n[e], bufs[e], SHAKE128::RATE);
      more |= n[e] < N;
    }
  }
}

// The matrix A, A[i][j] = SampleNTT(rho || j || i), prepared for products.
void SampleMatrix(const uint8_t rho[SEED_LEN], int k, std::vector<Multiplier>& a) {
  const auto& kernels = Kernels();
  a.resize(size_t(k) * k);
  for (int first = 0; first < k * k; first += 4) {
    int count = std::min(4, k * k - first);
    uint8_t in[4][XOF_INPUT_LEN];
    for (int e = 0; e < count; e++) {
      memcpy(in[e], rho, SEED_LEN);
      in[e][SEED_LEN] = uint8_t((first + e) % k);      // j
      in[e][SEED_LEN + 1] = uint8_t((first + e) / k);  // i
    }
    Coeffs polys[4];
    SampleNTT(in, count, polys);
    for (int e = 0; e < count; e++) kernels.prepare(a[first + e], polys[e]);
  }
}

inline uint32_t Load32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// SamplePolyCBD on whole words: each pair of eta-bit fields is summed in
// place, then one field pair gives one coefficient. No secret branches.
void SamplePolyCBD(const uint8_t* bytes, int eta, Coeffs& out) {
  if (eta == 2) {
    for (int i = 0; i < N / 8; i++) {
      uint32_t w = Load32(bytes + 4 * i);
      uint32_t d = (w & 0x55555555) + ((w >> 1) & 0x55555555);
      for (int j = 0; j < 8; j++)
        out.c[8 * i + j] = int16_t(int((d >> (4 * j)) & 3) - int((d >> (4 * j + 2)) & 3));
    }
  } else {
    for (int i = 0; i < N / 4; i++) {
      const uint8_t* b = bytes + 3 * i;
      uint32_t w = b[0] | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16;
      uint32_t d = (w & 0x249249) + ((w >> 1) & 0x249249) + ((w >> 2) & 0x249249);
      for (int j = 0; j < 4; j++)
        out.c[4 * i + j] = int16_t(int((d >> (6 * j)) & 7) - int((d >> (6 * j + 3)) & 7));
    }
  }
}

// CBD_eta(PRF_eta(s, n)) with PRF_eta(s, n) = SHAKE256(s || n) of 64 eta bytes,
// for up to four (n, eta) at once.
constexpr size_t PRF_BLOCKS = 2;  // 64 * 3 bytes fit in two blocks
void SampleNoise(const uint8_t s[SEED_LEN], const uint8_t* n, const int* eta, int count,
                 Coeffs* const out[]) {
  uint8_t in[4][SEED_LEN + 1];
  uint8_t bufs[4][PRF_BLOCKS * SHAKE256::RATE];
  for (int e = 0; e < count; e++) {
    memcpy(in[e], s, SEED_LEN);
    in[e][SEED_LEN] = n[e];
  }
  if (!Batched(count)) {
    for (int e = 0; e < count; e++) {
      SHAKE256 prf;
      prf.Absorb(in[e], sizeof(in[e]));
      prf.Squeeze(bufs[e], 64 * size_t(eta[e]));
      SamplePolyCBD(bufs[e], eta[e], *out[e]);
    }
  } else {
    const uint8_t* ins[4];
    uint8_t* outs[4];
    size_t blocks = 1;
    for (int l = 0; l < 4; l++) {
      ins[l] = in[std::min(l, count - 1)];
      outs[l] = bufs[l];
    }
    for (int e = 0; e < count; e++)
      if (64 * size_t(eta[e]) > SHAKE256::RATE) blocks = PRF_BLOCKS;
    SHAKE256x4 prf(ins, sizeof(in[0]));
    prf.SqueezeBlocks(outs, blocks);
    for (int e = 0; e < count; e++) SamplePolyCBD(bufs[e], eta[e], *out[e]);
  }
  Wipe(in);
  Wipe(bufs);
}

// The noise polynomials out[0..count) from consecutive n starting at 0, the
// first `count1` with eta1 and the rest with eta2.
void SampleNoiseSeries(const uint8_t s[SEED_LEN], int count, int count1, int eta1, int eta2,
                       Coeffs* out) {
  for (int first = 0; first < count; first += 4) {
    int batch = std::min(4, count - first);
    uint8_t n[4];
    int eta[4];
    Coeffs* polys[4];
    for (int e = 0; e < batch; e++) {
      n[e] = uint8_t(first + e);
      eta[e] = first + e < count1 ? eta1 : eta2;
      polys[e] = &out[first + e];
    }
    SampleNoise(s, n, eta, batch, polys);
  }
}

uint16_t CompressOne(int16_t canonical, int d) {
  uint64_t t = (uint64_t(uint16_t(canonical)) << d) + Q / 2;
  return uint16_t(((t * COMPRESS_M) >> 32) & ((1u << d) - 1));
}

uint16_t DecompressOne(uint16_t y, int d) {
  return uint16_t((uint32_t(y) * Q + (1u << (d - 1))) >> d);
}

// Up to 8 bytes of a little-endian word.
template <int n>
inline uint64_t LoadBytes(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

template <int n>
inline void StoreBytes(uint8_t* p, uint64_t v) {
  for (int i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * i));
}

// Packs 256 D-bit values into 32 D bytes, eight values (D bytes) at a time in
// a 128-bit word: with D fixed, every shift is a constant.
template <int D, typename Value>
void ByteEncode(Value value, uint8_t* out) {
  for (int i = 0; i < N; i += 8, out += D) {
    uint64_t lo = 0, hi = 0;
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) {
      const uint64_t v = value(i + j);
      const int pos = j * D;
      if (pos < 64) {
        lo |= v << pos;
        if (pos + D > 64) hi |= v >> (64 - pos);
      } else {
        hi |= v << (pos - 64);
      }
    }
    StoreBytes<(D < 8 ? D : 8)>(out, lo);
    if constexpr (D > 8) StoreBytes<D - 8>(out + 8, hi);
  }
}

// Unpacks 32 D bytes into 256 D-bit values.
template <int D, typename Sink>
void ByteDecode(const uint8_t* in, Sink sink) {
  constexpr uint64_t mask = (uint64_t(1) << D) - 1;
  for (int i = 0; i < N; i += 8, in += D) {
    const uint64_t lo = LoadBytes<(D < 8 ? D : 8)>(in);
    uint64_t hi = 0;
    if constexpr (D > 8) hi = LoadBytes<D - 8>(in + 8);
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) {
      const int pos = j * D;
      uint64_t v;
      if (pos < 64)
        v = lo >> pos | (pos + D > 64 ? hi << (64 - pos) : 0);
      else
        v = hi >> (pos - 64);
      sink(i + j, uint16_t(v & mask));
    }
  }
}

// The coefficients in [0, q), 12 bits each.
void Encode12(const Coeffs& f, uint8_t* out) {
  ByteEncode<12>([&f](int i) { return uint16_t(Canonical(f.c[i])); }, out);
}

// 12-bit values reduced below q without a branch (a secret key's too); gives
// whether every value already was below q.
bool Decode12(const uint8_t* in, Coeffs& f) {
  uint16_t tooLarge = 0;
  ByteDecode<12>(in, [&](int i, uint16_t v) {
    int16_t t = int16_t(v - Q);
    tooLarge |= uint16_t(~t) >> 15;  // 1 when v >= q
    f.c[i] = int16_t(t + ((t >> 15) & Q));
  });
  return tooLarge == 0;
}

template <int D>
void CompressEncode(const Coeffs& f, uint8_t* out) {
  ByteEncode<D>([&f](int i) { return CompressOne(Canonical(f.c[i]), D); }, out);
}

template <int D>
void DecodeDecompress(const uint8_t* in, Coeffs& f) {
  ByteDecode<D>(in, [&f](int i, uint16_t v) { f.c[i] = int16_t(DecompressOne(v, D)); });
}

// Calls fn with the width d as a compile-time constant: a du of 10 or 11, a
// dv of 4 or 5, or 1 for the message.
template <typename F>
void WithWidth(int d, F fn) {
  switch (d) {
    case 1:
      return fn(std::integral_constant<int, 1>());
    case 4:
      return fn(std::integral_constant<int, 4>());
    case 5:
      return fn(std::integral_constant<int, 5>());
    case 10:
      return fn(std::integral_constant<int, 10>());
    default:
      return fn(std::integral_constant<int, 11>());
  }
}

void CompressEncode(const Coeffs& f, int d, uint8_t* out) {
  WithWidth(d, [&](auto width) { CompressEncode<width()>(f, out); });
}

void DecodeDecompress(const uint8_t* in, int d, Coeffs& f) {
  WithWidth(d, [&](auto width) { DecodeDecompress<width()>(in, f); });
}

void AddTo(Coeffs& acc, const Coeffs& f) {
  for (int i = 0; i < N; i++) acc.c[i] = int16_t(acc.c[i] + f.c[i]);
}

// Row i of A (or of its transpose) as the factors of one product sum.
void Row(const EncapsKey& key, int i, bool transpose, const Multiplier* m[MAX_K]) {
  const int k = key.params->k;
  for (int j = 0; j < k; j++) m[j] = &key.a[transpose ? j * k + i : i * k + j];
}

void Factors(const std::vector<Multiplier>& v, const Multiplier* m[MAX_K]) {
  for (size_t j = 0; j < v.size(); j++) m[j] = &v[j];
}

void PKEEncrypt(const EncapsKey& key, const uint8_t m[32], const uint8_t r[SEED_LEN], uint8_t* c) {
  const Params& p = *key.params;
  const auto& kernels = Kernels();
  // y, then e1, then e2
  Coeffs noise[MAX_NOISE];
  SampleNoiseSeries(r, 2 * p.k + 1, p.k, p.eta1, p.eta2, noise);
  Coeffs* y = noise;
  for (int i = 0; i < p.k; i++) kernels.ntt(y[i]);

  const Multiplier* factors[MAX_K];
  Coeffs u, v;
  for (int i = 0; i < p.k; i++) {
    // row i of A^T is column i of A
    Row(key, i, true, factors);
    kernels.multiplyAdd(u, factors, y, p.k);
    kernels.inverseNtt(u);
    AddTo(u, noise[p.k + i]);
    CompressEncode(u, p.du, c + i * 32 * p.du);
  }
  Factors(key.t, factors);
  kernels.multiplyAdd(v, factors, y, p.k);
  kernels.inverseNtt(v);
  AddTo(v, noise[2 * p.k]);
  Coeffs mu;
  DecodeDecompress<1>(m, mu);
  AddTo(v, mu);
  CompressEncode(v, p.dv, c + 32 * p.du * p.k);

  Wipe(noise);
  Wipe(u);
  Wipe(v);
  Wipe(mu);
}

void PKEDecrypt(const DecapsKey& key, const uint8_t* c, uint8_t m[32]) {
  const Params& p = *key.pub.params;
  const auto& kernels = Kernels();
  Coeffs u[MAX_K], acc, w;
  for (int i = 0; i < p.k; i++) {
    DecodeDecompress(c + i * 32 * p.du, p.du, u[i]);
    kernels.ntt(u[i]);
  }
  const Multiplier* factors[MAX_K];
  Factors(key.s, factors);
  kernels.multiplyAdd(acc, factors, u, p.k);
  kernels.inverseNtt(acc);
  DecodeDecompress(c + 32 * p.du * p.k, p.dv, w);
  for (int i = 0; i < N; i++) w.c[i] = int16_t(w.c[i] - acc.c[i]);
  CompressEncode<1>(w, m);

  Wipe(acc);
  Wipe(w);
}

}  // namespace

DecapsKey::~DecapsKey() {
  Wipe(s);
  Wipe(z);
}

const Params* GetParams(int k) {
  for (const auto& p : PARAMS)
    if (p.k == k) return &p;
  return nullptr;
}

bool ExpandEncapsKey(const Params& p, const uint8_t* ek, EncapsKey& key) {
  const auto& kernels = Kernels();
  key.params = &p;
  key.t.resize(p.k);
  bool valid = true;
  for (int i = 0; i < p.k; i++) {
    Coeffs t;
    valid &= Decode12(ek + i * POLY_BYTES, t);
    kernels.prepare(key.t[i], t);
  }
  if (!valid) return false;
  memcpy(key.rho, ek + p.k * POLY_BYTES, SEED_LEN);
  SampleMatrix(key.rho, p.k, key.a);
  SHA3_256(ek, p.EncapsKeyLen(), key.h);
  return true;
}

void ExpandDecapsKey(const Params& p, const uint8_t* dk, DecapsKey& key) {
  const auto& kernels = Kernels();
  const uint8_t* ek = dk + p.k * POLY_BYTES;
  ExpandEncapsKey(p, ek, key.pub);
  memcpy(key.pub.h, ek + p.EncapsKeyLen(), HASH_LEN);  // as stored, not recomputed
  key.s.resize(p.k);
  Coeffs s;
  for (int i = 0; i < p.k; i++) {
    Decode12(dk + i * POLY_BYTES, s);
    kernels.prepare(key.s[i], s);
  }
  memcpy(key.z, ek + p.EncapsKeyLen() + HASH_LEN, SEED_LEN);
  Wipe(s);
}

void KeyGen(const Params& p, const uint8_t d[SEED_LEN], const uint8_t z[SEED_LEN],
            uint8_t* ek, uint8_t* dk, DecapsKey* out) {
  DecapsKey local;
  DecapsKey& key = out ? *out : local;
  const auto& kernels = Kernels();
  const size_t ekLen = p.EncapsKeyLen();
  key.pub.params = &p;

  uint8_t seed[SEED_LEN + 1], sigma[SEED_LEN];
  memcpy(seed, d, SEED_LEN);
  seed[SEED_LEN] = uint8_t(p.k);  // domain separation by parameter set
  G(seed, sizeof(seed), key.pub.rho, sigma);
  SampleMatrix(key.pub.rho, p.k, key.pub.a);

  // s, then e
  Coeffs noise[2 * MAX_K];
  SampleNoiseSeries(sigma, 2 * p.k, 2 * p.k, p.eta1, p.eta1, noise);
  for (int i = 0; i < 2 * p.k; i++) kernels.ntt(noise[i]);
  const Coeffs* s = noise;

  key.pub.t.resize(p.k);
  key.s.resize(p.k);
  const Multiplier* factors[MAX_K];
  for (int i = 0; i < p.k; i++) {
    Coeffs t;
    Row(key.pub, i, false, factors);
    kernels.multiplyAdd(t, factors, s, p.k);
    AddTo(t, noise[p.k + i]);
    for (auto& c : t.c) c = Canonical(c);
    Encode12(t, ek + i * POLY_BYTES);
    kernels.prepare(key.pub.t[i], t);
    Encode12(s[i], dk + i * POLY_BYTES);
    kernels.prepare(key.s[i], s[i]);
  }
  memcpy(ek + p.k * POLY_BYTES, key.pub.rho, SEED_LEN);

  uint8_t* tail = dk + p.k * POLY_BYTES;
  memcpy(tail, ek, ekLen);
  SHA3_256(ek, ekLen, key.pub.h);
  memcpy(tail + ekLen, key.pub.h, HASH_LEN);
  memcpy(tail + ekLen + HASH_LEN, z, SEED_LEN);
  memcpy(key.z, z, SEED_LEN);

  Wipe(seed);
  Wipe(sigma);
  Wipe(noise);
}

void Encaps(const EncapsKey& key, const uint8_t m[SEED_LEN], uint8_t* c, uint8_t K[SECRET_LEN]) {
  uint8_t in[64], r[SEED_LEN];
  memcpy(in, m, SEED_LEN);
  memcpy(in + SEED_LEN, key.h, HASH_LEN);
  G(in, sizeof(in), K, r);
  PKEEncrypt(key, m, r, c);
  Wipe(in);
  Wipe(r);
}

void Decaps(const DecapsKey& key, const uint8_t* c, uint8_t K[SECRET_LEN]) {
  const size_t ctLen = key.pub.params->CipherTextLen();
  uint8_t in[64], kPrime[SECRET_LEN], r[SEED_LEN], kBar[SECRET_LEN];
  PKEDecrypt(key, c, in);
  memcpy(in + 32, key.pub.h, HASH_LEN);
  G(in, sizeof(in), kPrime, r);

  SHAKE256 j;
  j.Absorb(key.z, SEED_LEN);
  j.Absorb(c, ctLen);
  j.Squeeze(kBar, SECRET_LEN);

  uint8_t cPrime[MAX_CIPHERTEXT_LEN];
  PKEEncrypt(key.pub, in, r, cPrime);

  uint8_t diff = 0;
  for (size_t i = 0; i < ctLen; i++) diff |= c[i] ^ cPrime[i];
  // 0xFF when the ciphertexts match, 0x00 otherwise
  uint8_t accept = ValueBarrier(uint8_t((uint32_t(diff) - 1) >> 8));
  for (size_t i = 0; i < SECRET_LEN; i++)
    K[i] = uint8_t((kPrime[i] & accept) | (kBar[i] & ~accept));

  Wipe(in);
  Wipe(kPrime);
  Wipe(r);
  Wipe(kBar);
  Wipe(cPrime);
}

void Encaps(const Params& p, const uint8_t* ek, const uint8_t m[SEED_LEN], uint8_t* c,
            uint8_t K[SECRET_LEN]) {
  EncapsKey key;
  ExpandEncapsKey(p, ek, key);
  Encaps(key, m, c, K);
}

void Decaps(const Params& p, const uint8_t* dk, const uint8_t* c, uint8_t K[SECRET_LEN]) {
  DecapsKey key;
  ExpandDecapsKey(p, dk, key);
  Decaps(key, c, K);
}

bool CheckEncapsKey(const Params& p, const uint8_t* ek) {
  for (size_t pos = 0; pos < p.k * POLY_BYTES; pos += 3) {
    uint16_t a = ek[pos] | uint16_t(ek[pos + 1] & 0x0F) << 8;
    uint16_t b = (ek[pos + 1] >> 4) | uint16_t(ek[pos + 2]) << 4;
    if (a >= Q || b >= Q) return false;
  }
  return true;
}

uint16_t Compress(uint16_t x, int d) { return CompressOne(int16_t(x), d); }

uint16_t Decompress(uint16_t y, int d) { return DecompressOne(y, d); }

}  // namespace mlkem
}  // namespace crypto
}  // namespace i2p
