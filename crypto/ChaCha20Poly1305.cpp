#include "crypto/ChaCha20Poly1305.h"

#include <cstring>

#include <openssl/crypto.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ByteOrder.h"
#include "crypto/ChaCha20AVX2.h"
#include "crypto/OpenSSLUtil.h"

namespace i2p {
namespace crypto {

namespace {

// The nonce length (the cipher's default, which no call here changes) is set
// once, when the context is made: set per message, it cost about a tenth of
// sealing 1 KiB.
EVP_CIPHER_CTX* NewAEADContext(bool encrypt) {
  EVP_CIPHER_CTX* ctx = NewCipherContext(EVP_chacha20_poly1305(), encrypt);
  if (ctx && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, AEAD_NONCE_SIZE, nullptr) <= 0) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

bool StartAEAD(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* key, const uint8_t* nonce) {
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, encrypt ? 1 : 0) == 1;
}

// OpenSSL's vectorised Poly1305 (x86-64) takes blocks 8 at a time; a run of
// blocks whose count leaves 4 to 7 over a multiple of 8 goes at about half
// speed as a whole, and most frame sizes of the transports leave that. Such a
// piece goes in two calls: whole multiples of 8 blocks (after the bytes that
// complete the block begun by the pieces before it), then the rest. The
// cipher's state carries on; bytes and tag are the same. offset: the message
// bytes passed before this piece.
constexpr size_t POLY1305_BLOCK_SIZE = 16;
constexpr size_t POLY1305_BLOCKS_PER_RUN = 8;

bool UpdateAEAD(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len, size_t& offset) {
  size_t lead = (POLY1305_BLOCK_SIZE - offset % POLY1305_BLOCK_SIZE) % POLY1305_BLOCK_SIZE;
  offset += len;
  size_t blocks = len > lead ? (len - lead) / POLY1305_BLOCK_SIZE : 0;
  size_t bulk = lead + (blocks - blocks % POLY1305_BLOCKS_PER_RUN) * POLY1305_BLOCK_SIZE;
  if (blocks % POLY1305_BLOCKS_PER_RUN < POLY1305_BLOCKS_PER_RUN / 2 || blocks < POLY1305_BLOCKS_PER_RUN)
    return CipherUpdate(ctx, out, in, len);
  return CipherUpdate(ctx, out, in, bulk) && CipherUpdate(ctx, out + bulk, in + bulk, len - bulk);
}

// The message after its start: associated data, the bytes, the tag.
bool RunAEAD(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* msg, size_t msgLen,
             const uint8_t* ad, size_t adLen, uint8_t* buf) {
  if (!encrypt) {
    // The tag is copied into the context, so decrypting in place cannot disturb it.
    uint8_t tag[AEAD_TAG_SIZE];
    std::memcpy(tag, msg + msgLen, AEAD_TAG_SIZE);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, AEAD_TAG_SIZE, tag) <= 0) return false;
  }
  if (adLen > 0 && !CipherUpdate(ctx, nullptr, ad, adLen)) return false;
  size_t offset = 0;
  if (msgLen > 0 && !UpdateAEAD(ctx, buf, msg, msgLen, offset)) return false;
  uint8_t dummy[AEAD_TAG_SIZE];  // the stream cipher's final step writes nothing
  int outl = 0;
  if (EVP_CipherFinal_ex(ctx, dummy, &outl) != 1) return false;  // tag mismatch when decrypting
  if (encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, AEAD_TAG_SIZE, buf + msgLen) <= 0)
    return false;
  return true;
}

void RunChaCha20(EVP_CIPHER_CTX* ctx, const uint8_t* msg, size_t msgLen, const uint8_t* key,
                 const uint8_t* nonce, uint8_t* out) {
  if (!ctx) return;
  // OpenSSL's 16-byte IV is the 32-bit little-endian block counter, then the
  // nonce. Counting from 1 leaves block 0 unused, as the AEAD does.
  uint8_t iv[16] = {1, 0, 0, 0};
  std::memcpy(iv + 4, nonce, AEAD_NONCE_SIZE);
  if (!EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv)) return;
  CipherUpdate(ctx, out, msg, msgLen);
}

// Word by word, in the same time whatever the bytes: CRYPTO_memcmp's byte
// loop showed in the profile of small packets.
bool SameAEADKey(const uint8_t* a, const uint8_t* b) {
  uint64_t diff = 0;
  for (size_t i = 0; i < AEAD_KEY_SIZE; i += 8) diff |= buf64toh(a + i) ^ buf64toh(b + i);
  return diff == 0;
}

// Too small an output buffer: nothing is processed.
bool FitsAEAD(bool encrypt, size_t msgLen, size_t len) {
  return encrypt ? len >= msgLen && len - msgLen >= AEAD_TAG_SIZE : len >= msgLen;
}

#if defined(__SSE2__)
// The block as four rows of four words, a row to a register: the column
// round works on the rows as they are, the diagonal round on rows turned
// by one, two and three words. About half the time of the word-by-word
// form, which runs out of registers.
inline __m128i RotlChaChaRow(__m128i v, int n) {
  return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}

inline void ChaChaRowRound(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  a = _mm_add_epi32(a, b); d = RotlChaChaRow(_mm_xor_si128(d, a), 16);
  c = _mm_add_epi32(c, d); b = RotlChaChaRow(_mm_xor_si128(b, c), 12);
  a = _mm_add_epi32(a, b); d = RotlChaChaRow(_mm_xor_si128(d, a), 8);
  c = _mm_add_epi32(c, d); b = RotlChaChaRow(_mm_xor_si128(b, c), 7);
}
#else
inline uint32_t RotlChaCha(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void ChaChaQuarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = RotlChaCha(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = RotlChaCha(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = RotlChaCha(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = RotlChaCha(x[b] ^ x[c], 7);
}
#endif

}  // namespace

#if defined(__SSE2__)
namespace {

// One block's four rows, started from key, counter and nonce.
struct ChaChaRows {
  __m128i a0, b0, c0, d0, a, b, c, d;

  ChaChaRows(const uint8_t* key, uint32_t counter, const uint8_t* nonce) {
    uint8_t row3[16];
    htole32buf(row3, counter);
    std::memcpy(row3 + 4, nonce, AEAD_NONCE_SIZE);
    a = a0 = _mm_set_epi32(0x6b206574, 0x79622d32, 0x3320646e, 0x61707865);
    b = b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    c = c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
    d = d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row3));
  }
  // a column round, then a diagonal one
  void DoubleRound() {
    ChaChaRowRound(a, b, c, d);
    b = _mm_shuffle_epi32(b, 0x39);
    c = _mm_shuffle_epi32(c, 0x4e);
    d = _mm_shuffle_epi32(d, 0x93);
    ChaChaRowRound(a, b, c, d);
    b = _mm_shuffle_epi32(b, 0x93);
    c = _mm_shuffle_epi32(c, 0x4e);
    d = _mm_shuffle_epi32(d, 0x39);
  }
  void Store(uint8_t* out) const {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi32(a, a0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_add_epi32(b, b0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_add_epi32(c, c0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_add_epi32(d, d0));
  }
};

}  // namespace

static void ChaCha20BlockPortable(const uint8_t* key, uint32_t counter, const uint8_t* nonce, uint8_t* out) {
  ChaChaRows rows(key, counter, nonce);
  for (int round = 0; round < 10; round++) rows.DoubleRound();  // 20 rounds
  rows.Store(out);
}

// The rounds of the two blocks alternate, so that each fills the other's
// waits on its own chain of dependent steps.
static void ChaCha20BlockPairPortable(const uint8_t* key1, const uint8_t* nonce1, const uint8_t* key2,
                                      const uint8_t* nonce2, uint32_t counter, uint8_t* out1, uint8_t* out2) {
  ChaChaRows first(key1, counter, nonce1), second(key2, counter, nonce2);
  for (int round = 0; round < 10; round++) {
    first.DoubleRound();
    second.DoubleRound();
  }
  first.Store(out1);
  second.Store(out2);
}
#else
static void ChaCha20BlockPortable(const uint8_t* key, uint32_t counter, const uint8_t* nonce, uint8_t* out) {
  uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) state[4 + i] = bufle32toh(key + 4 * i);
  state[12] = counter;
  for (int i = 0; i < 3; i++) state[13 + i] = bufle32toh(nonce + 4 * i);
  uint32_t x[16];
  std::memcpy(x, state, sizeof(x));
  for (int round = 0; round < 10; round++) {  // 20 rounds: a column and a diagonal one each
    ChaChaQuarterRound(x, 0, 4, 8, 12);
    ChaChaQuarterRound(x, 1, 5, 9, 13);
    ChaChaQuarterRound(x, 2, 6, 10, 14);
    ChaChaQuarterRound(x, 3, 7, 11, 15);
    ChaChaQuarterRound(x, 0, 5, 10, 15);
    ChaChaQuarterRound(x, 1, 6, 11, 12);
    ChaChaQuarterRound(x, 2, 7, 8, 13);
    ChaChaQuarterRound(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; i++) htole32buf(out + 4 * i, x[i] + state[i]);
  // the key's words stay nowhere after the call
  OPENSSL_cleanse(state, sizeof(state));
  OPENSSL_cleanse(x, sizeof(x));
}

static void ChaCha20BlockPairPortable(const uint8_t* key1, const uint8_t* nonce1, const uint8_t* key2,
                                      const uint8_t* nonce2, uint32_t counter, uint8_t* out1, uint8_t* out2) {
  ChaCha20BlockPortable(key1, counter, nonce1, out1);
  ChaCha20BlockPortable(key2, counter, nonce2, out2);
}
#endif

// With AVX2 a pair takes the instructions of one block: two masks per packet
// each way, where the block function was a tenth of the data phase's time.
void ChaCha20Block(const uint8_t* key, uint32_t counter, const uint8_t* nonce, uint8_t* out) {
#if VANTRO_X86_SIMD
  if (GetSIMDPath() == SIMDPath::AVX2) return ChaCha20BlockAVX2(key, counter, nonce, out);
#endif
  ChaCha20BlockPortable(key, counter, nonce, out);
}

void ChaCha20BlockPair(const uint8_t* key1, const uint8_t* nonce1, const uint8_t* key2, const uint8_t* nonce2,
                       uint32_t counter, uint8_t* out1, uint8_t* out2) {
#if VANTRO_X86_SIMD
  if (GetSIMDPath() == SIMDPath::AVX2) return ChaCha20BlockPairAVX2(key1, nonce1, key2, nonce2, counter, out1, out2);
#endif
  ChaCha20BlockPairPortable(key1, nonce1, key2, nonce2, counter, out1, out2);
}

bool AEADChaCha20Poly1305(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                          const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len,
                          bool encrypt) {
  if (!FitsAEAD(encrypt, msgLen, len)) return false;
  EVP_CIPHER_CTX* ctx = NewAEADContext(encrypt);
  bool ok = ctx && StartAEAD(ctx, encrypt, key, nonce) && RunAEAD(ctx, encrypt, msg, msgLen, ad, adLen, buf);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

AEADKeyedContext::AEADKeyedContext(bool enc) : ctx(NewAEADContext(enc)), encrypt(enc) {}

AEADKeyedContext::~AEADKeyedContext() {
  OPENSSL_cleanse(key, sizeof(key));
  EVP_CIPHER_CTX_free(ctx);
}

// Setting a key makes OpenSSL look up the cipher's key length by name and
// derive the key schedule, about a tenth of sealing a 1 KiB packet; a nonce
// alone restarts the message (the one-time Poly1305 key comes from the new
// nonce's first block all the same).
bool AEADKeyedContext::Start(const uint8_t* k, const uint8_t* nonce) {
  if (!ctx) return false;
  const bool same = keyed && SameAEADKey(key, k);
  keyed = false;  // until OpenSSL has taken it
  if (!StartAEAD(ctx, encrypt, same ? nullptr : k, nonce)) return false;
  if (!same) std::memcpy(key, k, AEAD_KEY_SIZE);
  keyed = true;
  return true;
}

AEADChaCha20Poly1305Encryptor::AEADChaCha20Poly1305Encryptor() : m_Keyed(true) {}

AEADChaCha20Poly1305Encryptor::~AEADChaCha20Poly1305Encryptor() = default;

bool AEADChaCha20Poly1305Encryptor::Encrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad,
                                            size_t adLen, const uint8_t* key,
                                            const uint8_t* nonce, uint8_t* buf, size_t len) {
  return FitsAEAD(true, msgLen, len) && m_Keyed.Start(key, nonce) &&
         RunAEAD(m_Keyed.ctx, true, msg, msgLen, ad, adLen, buf);
}

void AEADChaCha20Poly1305Encryptor::Encrypt(const std::vector<std::pair<uint8_t*, size_t>>& bufs,
                                            const uint8_t* key, const uint8_t* nonce,
                                            uint8_t* mac) {
  if (bufs.empty() || !m_Keyed.Start(key, nonce)) return;
  EVP_CIPHER_CTX* ctx = m_Keyed.ctx;
  size_t offset = 0;
  for (const auto& [p, n] : bufs)
    if (n > 0 && !UpdateAEAD(ctx, p, p, n, offset)) return;
  uint8_t dummy[AEAD_TAG_SIZE];
  int outl = 0;
  if (EVP_EncryptFinal_ex(ctx, dummy, &outl) != 1) return;
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, AEAD_TAG_SIZE, mac);
}

AEADChaCha20Poly1305Decryptor::AEADChaCha20Poly1305Decryptor() : m_Keyed(false) {}

AEADChaCha20Poly1305Decryptor::~AEADChaCha20Poly1305Decryptor() = default;

bool AEADChaCha20Poly1305Decryptor::Decrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad,
                                            size_t adLen, const uint8_t* key,
                                            const uint8_t* nonce, uint8_t* buf, size_t len) {
  return FitsAEAD(false, msgLen, len) && m_Keyed.Start(key, nonce) &&
         RunAEAD(m_Keyed.ctx, false, msg, msgLen, ad, adLen, buf);
}

void ChaCha20(const uint8_t* msg, size_t msgLen, const uint8_t* key, const uint8_t* nonce,
              uint8_t* out) {
  EVP_CIPHER_CTX* ctx = NewCipherContext(EVP_chacha20(), true);
  RunChaCha20(ctx, msg, msgLen, key, nonce, out);
  EVP_CIPHER_CTX_free(ctx);
}

ChaCha20Context::ChaCha20Context() : m_Ctx(NewCipherContext(EVP_chacha20(), true)) {}

ChaCha20Context::~ChaCha20Context() { EVP_CIPHER_CTX_free(m_Ctx); }

void ChaCha20Context::operator()(const uint8_t* msg, size_t msgLen, const uint8_t* key,
                                 const uint8_t* nonce, uint8_t* out) {
  RunChaCha20(m_Ctx, msg, msgLen, key, nonce, out);
}

}  // namespace crypto
}  // namespace i2p
