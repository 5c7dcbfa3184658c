/*
 * Encrypts and decrypts ElGamal blocks that carry 222 bytes together with their SHA-256 hash, and
 * generates matching key pairs. Encryption needs two powers of one ephemeral exponent: g^k, which
 * the fixed-base table yields by multiplications alone, and y^k, which takes a full modular
 * exponentiation. InitCrypto builds the table and its Montgomery context together and
 * TerminateCrypto frees both. Without the table, encryption computes g^k by ordinary
 * exponentiation, with the same result.
 */
#include "crypto/ElGamal.h"

#include <openssl/bn.h>

#include <cstring>

#include "base/Log.h"
#include "crypto/BigNum.h"
#include "crypto/CryptoConstants.h"
#include "crypto/Digest.h"
#include "crypto/Random.h"

namespace i2p {
namespace crypto {

namespace {

constexpr int kTableRows = 29;   // one row per exponent byte: exponents below 2^232
constexpr int kTableCols = 255;  // byte values 1..255
// 226 = 28*8 + 2 bits take at most 29 bytes, so an ephemeral exponent fits the table rows.
constexpr int kEphemeralBits = 226;

// Row i, entry j: g^((j+1)*256^i) mod p, in Montgomery form for g_MontCtx.
// Written only by InitCrypto/TerminateCrypto, read-only in between.
BIGNUM* (*g_ElggTable)[kTableCols] = nullptr;
BN_MONT_CTX* g_MontCtx = nullptr;

void PrecalculateElggTable(BN_CTX* ctx) {
  const BIGNUM* p = GetCryptoConstants().elgp;
  g_MontCtx = BN_MONT_CTX_new();
  BN_MONT_CTX_set(g_MontCtx, p, ctx);
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_MONT_CTX_copy(mont, g_MontCtx);
  g_ElggTable = new BIGNUM* [kTableRows][kTableCols];
  for (int i = 0; i < kTableRows; i++) {
    BIGNUM** row = g_ElggTable[i];
    row[0] = BN_new();
    // Only g itself needs converting: a Montgomery product of two numbers in Montgomery form is in
    // that form again.
    if (i == 0)
      BN_to_montgomery(row[0], GetCryptoConstants().elgg, mont, ctx);
    else  // g^(255*256^(i-1)) * g^(256^(i-1)) = g^(256^i)
      BN_mod_mul_montgomery(row[0], g_ElggTable[i - 1][kTableCols - 1], g_ElggTable[i - 1][0],
                            mont, ctx);
    // Each step adds 256^i to the exponent, so row 1 runs g^256, g^512 and so on up to
    // g^(255*256).
    for (int j = 1; j < kTableCols; j++) {
      row[j] = BN_new();
      BN_mod_mul_montgomery(row[j], row[j - 1], row[0], mont, ctx);
    }
  }
  BN_MONT_CTX_free(mont);
}

void DestroyElggTable() {
  for (int i = 0; i < kTableRows; i++)
    for (int j = 0; j < kTableCols; j++) BN_free(g_ElggTable[i][j]);
  delete[] g_ElggTable;
  g_ElggTable = nullptr;
  BN_MONT_CTX_free(g_MontCtx);
  g_MontCtx = nullptr;
}

}  // namespace

void InitCrypto(bool precompute) {
  // A repeated call keeps the existing table, which other threads may already be reading.
  if (!precompute || g_ElggTable) return;
  BN_CTX* ctx = BN_CTX_new();
  PrecalculateElggTable(ctx);
  BN_CTX_free(ctx);
}

void TerminateCrypto() {
  if (g_ElggTable) DestroyElggTable();
}

// Reads the exponent as base-256 digits and multiplies one table entry per non-zero digit, so no
// squaring is needed. For 0x0203 the bytes 2 and 3 select row 1 entry 1 and row 0 entry 2: g^512 *
// g^3 = g^515.
BIGNUM* ElggPow(const BIGNUM* exp, BN_CTX* ctx) {
  if (!g_ElggTable) return nullptr;
  int n = BN_num_bytes(exp);
  if (n <= 0 || n > kTableRows) return nullptr;
  uint8_t e[kTableRows];
  BN_bn2bin(exp, e);
  // The shared context is only read, but each call keeps its own copy so that
  // no OpenSSL internals are shared between threads.
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_MONT_CTX_copy(mont, g_MontCtx);
  BIGNUM* res = nullptr;
  for (int i = 0; i < n; i++) {
    // A zero byte contributes the factor 1 and has no entry; its column index would be -1.
    if (!e[i]) continue;
    const BIGNUM* entry = g_ElggTable[n - 1 - i][e[i] - 1];
    if (!res)
      res = BN_dup(entry);
    else
      BN_mod_mul_montgomery(res, res, entry, mont, ctx);
  }
  // The product is still in Montgomery form and must be converted before the caller can use it.
  if (res) BN_from_montgomery(res, res, mont, ctx);
  BN_MONT_CTX_free(mont);
  return res;
}

void ElGamalEncrypt(const uint8_t* key, const uint8_t* data, uint8_t* encrypted) {
  const auto& c = GetCryptoConstants();
  BN_CTX* ctx = BN_CTX_new();
  BN_CTX_start(ctx);
  BIGNUM* k = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* b = BN_CTX_get(ctx);
  // The forced odd bit keeps k from being zero, an exponent ElggPow refuses.
  if (!BN_priv_rand(k, kEphemeralBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD)) {
    BN_CTX_end(ctx);
    BN_CTX_free(ctx);
    LogPrint(eLogCritical, "Crypto: The random source failed");
    throw RandomSourceError("random source failed");
  }
  BN_set_flags(k, BN_FLG_CONSTTIME);
  BIGNUM* a = ElggPow(k, ctx);
  if (!a) {
    a = BN_new();
    BN_mod_exp(a, c.elgg, k, c.elgp, ctx);
  }
  BN_bin2bn(key, 256, y);
  BN_mod_exp(b, y, k, c.elgp, ctx);  // y^k
  // Plaintext layout: 0xFF, the 32-byte hash, then the 222 data bytes, 255 in total. The non-zero
  // first byte fixes the length of the number.
  uint8_t m[255];
  m[0] = 0xFF;
  std::memcpy(m + 33, data, 222);
  Sha256(m + 33, 222, m + 1);
  BIGNUM* mb = BN_CTX_get(ctx);
  BN_bin2bn(m, sizeof(m), mb);
  BN_mod_mul(b, b, mb, c.elgp, ctx);
  encrypted[0] = 0;
  bn2buf(a, encrypted + 1, 256);
  encrypted[257] = 0;
  bn2buf(b, encrypted + 258, 256);
  BN_free(a);
  BN_clear(k);
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
}

bool ElGamalDecrypt(const uint8_t* key, const uint8_t* encrypted, uint8_t* data) {
  const auto& c = GetCryptoConstants();
  BN_CTX* ctx = BN_CTX_new();
  BN_CTX_start(ctx);
  BIGNUM* x = BN_CTX_get(ctx);
  BIGNUM* a = BN_CTX_get(ctx);
  BIGNUM* b = BN_CTX_get(ctx);
  BIGNUM* pm1 = BN_CTX_get(ctx);
  BN_bin2bn(key, 256, x);
  // a^(p-1-x) is the inverse of a^x. Reducing modulo p-1 keeps the exponent
  // non-negative for a key that is not below p-1.
  BN_sub(pm1, c.elgp, BN_value_one());
  BN_sub(x, pm1, x);
  BN_nnmod(x, x, pm1, ctx);
  BN_set_flags(x, BN_FLG_CONSTTIME);
  BN_bin2bn(encrypted + 1, 256, a);
  BN_bin2bn(encrypted + 258, 256, b);
  BN_mod_exp(a, a, x, c.elgp, ctx);
  BN_mod_mul(b, b, a, c.elgp, ctx);
  uint8_t m[255];
  bool ok = bn2buf(b, m, sizeof(m));
  BN_clear(x);
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  if (!ok) return false;
  uint8_t hash[32];
  Sha256(m + 33, 222, hash);
  // The hash is what tells a proper decryption from noise; data is written only after it matches.
  if (std::memcmp(m + 1, hash, 32) != 0) return false;
  std::memcpy(data, m + 33, 222);
  return true;
}

void GenerateElGamalKeyPair(uint8_t* priv, uint8_t* pub) {
  std::memset(priv, 0, 227);
  RandPrivateBytes(priv + 227, 29);
  // Two bits of this byte and the 28 bytes after it make the 226-bit exponent; the 227 bytes
  // before it stay zero.
  priv[227] &= 0x03;
  const auto& c = GetCryptoConstants();
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* x = BN_bin2bn(priv, 256, nullptr);
  BN_set_flags(x, BN_FLG_CONSTTIME);
  BIGNUM* y = BN_new();
  BN_mod_exp(y, c.elgg, x, c.elgp, ctx);
  bn2buf(y, pub, 256);
  BN_clear_free(x);
  BN_free(y);
  BN_CTX_free(ctx);
}

}  // namespace crypto
}  // namespace i2p
