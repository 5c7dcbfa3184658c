#include "crypto/MLKEMCore.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/Keccak.h"

namespace i2p {
namespace crypto {
namespace mlkem {

namespace {

constexpr Params PARAMS[3] = {
    {2, 3, 2, 10, 4},  // ML-KEM-512
    {3, 2, 2, 10, 4},  // ML-KEM-768
    {4, 2, 2, 11, 5},  // ML-KEM-1024
};
constexpr int MAX_K = 4;

// Arithmetic modulo q without data-dependent branches or divisions: the
// inputs are secret in most callers, and a hardware divide may take a
// variable number of cycles.
constexpr uint64_t BARRETT_M = (uint64_t(1) << 32) / Q;  // floor(2^32 / q)
// ceil(2^32 / q); exact for floor(t / q) with t < 2^23, which covers
// (x << 11) + q / 2 for every x below q.
constexpr uint64_t COMPRESS_M = BARRETT_M + 1;
constexpr uint16_t N_INV = 3303;  // 128^-1 mod q

// r < 2q -> r mod q
inline uint16_t CSubQ(uint32_t r) {
  int32_t t = int32_t(r) - Q;
  t += (t >> 31) & Q;
  return uint16_t(t);
}

// any p < 2^32 -> p mod q
inline uint16_t Reduce(uint32_t p) {
  uint32_t t = uint32_t((uint64_t(p) * BARRETT_M) >> 32);
  return CSubQ(p - t * Q);
}

inline uint16_t Add(uint16_t a, uint16_t b) { return CSubQ(uint32_t(a) + b); }
inline uint16_t Sub(uint16_t a, uint16_t b) { return CSubQ(uint32_t(a) + Q - b); }
inline uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t(a) * b); }

constexpr uint16_t PowMod(uint32_t base, uint32_t exp) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < exp; i++) r = (r * base) % Q;
  return uint16_t(r);
}

constexpr uint32_t BitRev7(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 7; i++) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// zeta^BitRev7(i) and, for the base-case products, zeta^(2 BitRev7(i) + 1),
// with zeta = 17 the primitive 256th root of unity modulo q.
constexpr std::array<uint16_t, 128> MakeZetas(bool gammas) {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; i++) z[i] = PowMod(17, gammas ? 2 * BitRev7(i) + 1 : BitRev7(i));
  return z;
}
constexpr std::array<uint16_t, 128> ZETAS = MakeZetas(false);
constexpr std::array<uint16_t, 128> GAMMAS = MakeZetas(true);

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

// G = SHA3-512, split into two 32-byte halves.
void G(const uint8_t* in, size_t len, uint8_t a[32], uint8_t b[32]) {
  uint8_t out[64];
  SHA3_512(in, len, out);
  memcpy(a, out, 32);
  memcpy(b, out + 32, 32);
  Wipe(out);
}

// PRF_eta(s, n) = SHAKE256(s || n) of 64 * eta bytes, sampled straight into a polynomial.
void SampleNoise(const uint8_t s[SEED_LEN], uint8_t n, int eta, Poly& out) {
  uint8_t buf[64 * 3];
  SHAKE256 prf;
  prf.Absorb(s, SEED_LEN);
  prf.Absorb(&n, 1);
  prf.Squeeze(buf, 64 * eta);
  SamplePolyCBD(buf, eta, out);
  Wipe(buf);
}

void AddTo(Poly& acc, const Poly& f) {
  for (int i = 0; i < N; i++) acc[i] = Add(acc[i], f[i]);
}

// acc += f * g in the NTT domain
void MultiplyAddNTTs(Poly& acc, const Poly& f, const Poly& g) {
  Poly t;
  MultiplyNTTs(f, g, t);
  AddTo(acc, t);
}

void CompressPoly(Poly& f, int d) {
  for (auto& c : f) c = Compress(c, d);
}

void DecompressPoly(Poly& f, int d) {
  for (auto& c : f) c = Decompress(c, d);
}

}  // namespace

const Params* GetParams(int k) {
  for (const auto& p : PARAMS)
    if (p.k == k) return &p;
  return nullptr;
}

void NTT(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < N; start += 2 * len) {
      uint16_t zeta = ZETAS[i++];
      for (int j = start; j < start + len; j++) {
        uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InverseNTT(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < N; start += 2 * len) {
      uint16_t zeta = ZETAS[i--];
      for (int j = start; j < start + len; j++) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, N_INV);
}

void MultiplyNTTs(const Poly& f, const Poly& g, Poly& h) {
  for (int i = 0; i < 128; i++) {
    uint16_t a0 = f[2 * i], a1 = f[2 * i + 1];
    uint16_t b0 = g[2 * i], b1 = g[2 * i + 1];
    h[2 * i] = Add(Mul(a0, b0), Mul(Mul(a1, b1), GAMMAS[i]));
    h[2 * i + 1] = Add(Mul(a0, b1), Mul(a1, b0));
  }
}

void SampleNTT(const uint8_t rho[SEED_LEN], uint8_t j, uint8_t i, Poly& out) {
  SHAKE128 xof;
  xof.Absorb(rho, SEED_LEN);
  xof.Absorb(&j, 1);
  xof.Absorb(&i, 1);
  uint8_t block[SHAKE128::RATE];  // a multiple of 3
  int n = 0;
  while (n < N) {
    xof.Squeeze(block, sizeof(block));
    for (size_t pos = 0; pos + 3 <= sizeof(block) && n < N; pos += 3) {
      // the matrix is public: rejecting on its values leaks nothing
      uint16_t d1 = block[pos] | uint16_t(block[pos + 1] & 0x0F) << 8;
      uint16_t d2 = (block[pos + 1] >> 4) | uint16_t(block[pos + 2]) << 4;
      if (d1 < Q) out[n++] = d1;
      if (d2 < Q && n < N) out[n++] = d2;
    }
  }
}

void SamplePolyCBD(const uint8_t* bytes, int eta, Poly& out) {
  auto bit = [bytes](int k) { return (bytes[k >> 3] >> (k & 7)) & 1; };
  for (int i = 0; i < N; i++) {
    uint32_t x = 0, y = 0;
    for (int j = 0; j < eta; j++) {
      x += bit(2 * i * eta + j);
      y += bit(2 * i * eta + eta + j);
    }
    out[i] = CSubQ(x + Q - y);
  }
}

uint16_t Compress(uint16_t x, int d) {
  uint64_t t = (uint64_t(x) << d) + Q / 2;
  return uint16_t(((t * COMPRESS_M) >> 32) & ((1u << d) - 1));
}

uint16_t Decompress(uint16_t y, int d) {
  return uint16_t((uint32_t(y) * Q + (1u << (d - 1))) >> d);
}

void ByteEncode(const Poly& f, int d, uint8_t* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < N; i++) {
    acc |= uint32_t(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = uint8_t(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void ByteDecode(const uint8_t* in, int d, Poly& f) {
  const uint32_t mask = (1u << d) - 1;
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < N; i++) {
    while (bits < d) {
      acc |= uint32_t(*in++) << bits;
      bits += 8;
    }
    uint32_t v = acc & mask;
    acc >>= d;
    bits -= d;
    f[i] = d == 12 ? CSubQ(v) : uint16_t(v);
  }
}

void PKEKeyGen(const Params& p, const uint8_t d[SEED_LEN], uint8_t* ek, uint8_t* dk) {
  uint8_t seed[SEED_LEN + 1];
  uint8_t rho[SEED_LEN], sigma[SEED_LEN];
  memcpy(seed, d, SEED_LEN);
  seed[SEED_LEN] = uint8_t(p.k);  // domain separation by parameter set
  G(seed, sizeof(seed), rho, sigma);

  Poly s[MAX_K], e, a, t;
  uint8_t n = 0;
  for (int i = 0; i < p.k; i++) {
    SampleNoise(sigma, n++, p.eta1, s[i]);
    NTT(s[i]);
  }
  for (int i = 0; i < p.k; i++) {
    SampleNoise(sigma, n++, p.eta1, e);
    NTT(e);
    t = e;
    for (int j = 0; j < p.k; j++) {
      SampleNTT(rho, uint8_t(j), uint8_t(i), a);
      MultiplyAddNTTs(t, a, s[j]);
    }
    ByteEncode(t, 12, ek + i * POLY_BYTES);
    ByteEncode(s[i], 12, dk + i * POLY_BYTES);
  }
  memcpy(ek + p.k * POLY_BYTES, rho, SEED_LEN);

  Wipe(seed);
  Wipe(sigma);
  Wipe(s);
  Wipe(e);
}

void PKEEncrypt(const Params& p, const uint8_t* ek, const uint8_t m[32],
                const uint8_t r[SEED_LEN], uint8_t* c) {
  const uint8_t* rho = ek + p.k * POLY_BYTES;
  Poly y[MAX_K], a, u, v, t, e;
  uint8_t n = 0;
  for (int i = 0; i < p.k; i++) {
    SampleNoise(r, n++, p.eta1, y[i]);
    NTT(y[i]);
  }
  uint8_t* c1 = c;
  for (int i = 0; i < p.k; i++) {
    // row i of A^T is column i of A
    u.fill(0);
    for (int j = 0; j < p.k; j++) {
      SampleNTT(rho, uint8_t(i), uint8_t(j), a);
      MultiplyAddNTTs(u, a, y[j]);
    }
    InverseNTT(u);
    SampleNoise(r, n++, p.eta2, e);
    AddTo(u, e);
    CompressPoly(u, p.du);
    ByteEncode(u, p.du, c1 + i * 32 * p.du);
  }
  v.fill(0);
  for (int i = 0; i < p.k; i++) {
    ByteDecode(ek + i * POLY_BYTES, 12, t);
    MultiplyAddNTTs(v, t, y[i]);
  }
  InverseNTT(v);
  SampleNoise(r, n, p.eta2, e);
  AddTo(v, e);
  ByteDecode(m, 1, t);
  DecompressPoly(t, 1);
  AddTo(v, t);
  CompressPoly(v, p.dv);
  ByteEncode(v, p.dv, c + 32 * p.du * p.k);

  Wipe(y);
  Wipe(u);
  Wipe(v);
  Wipe(t);
  Wipe(e);
}

void PKEDecrypt(const Params& p, const uint8_t* dk, const uint8_t* c, uint8_t m[32]) {
  Poly u, s, w, acc;
  acc.fill(0);
  for (int i = 0; i < p.k; i++) {
    ByteDecode(c + i * 32 * p.du, p.du, u);
    DecompressPoly(u, p.du);
    NTT(u);
    ByteDecode(dk + i * POLY_BYTES, 12, s);
    MultiplyAddNTTs(acc, s, u);
  }
  InverseNTT(acc);
  ByteDecode(c + 32 * p.du * p.k, p.dv, w);
  DecompressPoly(w, p.dv);
  for (int i = 0; i < N; i++) w[i] = Sub(w[i], acc[i]);
  CompressPoly(w, 1);
  ByteEncode(w, 1, m);

  Wipe(s);
  Wipe(w);
  Wipe(acc);
}

void KeyGen(const Params& p, const uint8_t d[SEED_LEN], const uint8_t z[SEED_LEN],
            uint8_t* ek, uint8_t* dk) {
  const size_t ekLen = p.EncapsKeyLen();
  PKEKeyGen(p, d, ek, dk);
  uint8_t* tail = dk + p.k * POLY_BYTES;
  memcpy(tail, ek, ekLen);
  SHA3_256(ek, ekLen, tail + ekLen);
  memcpy(tail + ekLen + 32, z, SEED_LEN);
}

void Encaps(const Params& p, const uint8_t* ek, const uint8_t m[SEED_LEN],
            uint8_t* c, uint8_t K[SECRET_LEN]) {
  uint8_t in[64], r[SEED_LEN];
  memcpy(in, m, SEED_LEN);
  SHA3_256(ek, p.EncapsKeyLen(), in + SEED_LEN);
  G(in, sizeof(in), K, r);
  PKEEncrypt(p, ek, m, r, c);
  Wipe(in);
  Wipe(r);
}

void Decaps(const Params& p, const uint8_t* dk, const uint8_t* c, uint8_t K[SECRET_LEN]) {
  const size_t ctLen = p.CipherTextLen();
  const uint8_t* dkPKE = dk;
  const uint8_t* ekPKE = dk + p.k * POLY_BYTES;
  const uint8_t* h = ekPKE + p.EncapsKeyLen();
  const uint8_t* z = h + 32;

  uint8_t in[64], kPrime[SECRET_LEN], r[SEED_LEN], kBar[SECRET_LEN];
  PKEDecrypt(p, dkPKE, c, in);
  memcpy(in + 32, h, 32);
  G(in, sizeof(in), kPrime, r);

  SHAKE256 j;
  j.Absorb(z, SEED_LEN);
  j.Absorb(c, ctLen);
  j.Squeeze(kBar, SECRET_LEN);

  uint8_t cPrime[1568];  // the largest ciphertext
  PKEEncrypt(p, ekPKE, in, r, cPrime);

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

bool CheckEncapsKey(const Params& p, const uint8_t* ek) {
  for (size_t pos = 0; pos < p.k * POLY_BYTES; pos += 3) {
    uint16_t a = ek[pos] | uint16_t(ek[pos + 1] & 0x0F) << 8;
    uint16_t b = (ek[pos + 1] >> 4) | uint16_t(ek[pos + 2]) << 4;
    if (a >= Q || b >= Q) return false;
  }
  return true;
}

}  // namespace mlkem
}  // namespace crypto
}  // namespace i2p
