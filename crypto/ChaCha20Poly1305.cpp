#include "crypto/ChaCha20Poly1305.h"

#include <cstring>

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

bool RunAEAD(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* msg, size_t msgLen,
             const uint8_t* ad, size_t adLen, const uint8_t* key, const uint8_t* nonce,
             uint8_t* buf, size_t len) {
  if (!ctx) return false;
  if (encrypt ? (len < msgLen || len - msgLen < AEAD_TAG_SIZE) : len < msgLen) return false;
  if (!StartAEAD(ctx, encrypt, key, nonce)) return false;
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

}  // namespace

bool AEADChaCha20Poly1305(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                          const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len,
                          bool encrypt) {
  EVP_CIPHER_CTX* ctx = NewAEADContext(encrypt);
  bool ok = RunAEAD(ctx, encrypt, msg, msgLen, ad, adLen, key, nonce, buf, len);
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

AEADChaCha20Poly1305Encryptor::AEADChaCha20Poly1305Encryptor()
    : m_Ctx(NewAEADContext(true)) {}

AEADChaCha20Poly1305Encryptor::~AEADChaCha20Poly1305Encryptor() { EVP_CIPHER_CTX_free(m_Ctx); }

bool AEADChaCha20Poly1305Encryptor::Encrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad,
                                            size_t adLen, const uint8_t* key,
                                            const uint8_t* nonce, uint8_t* buf, size_t len) {
  return RunAEAD(m_Ctx, true, msg, msgLen, ad, adLen, key, nonce, buf, len);
}

void AEADChaCha20Poly1305Encryptor::Encrypt(const std::vector<std::pair<uint8_t*, size_t>>& bufs,
                                            const uint8_t* key, const uint8_t* nonce,
                                            uint8_t* mac) {
  if (bufs.empty() || !m_Ctx) return;
  if (!StartAEAD(m_Ctx, true, key, nonce)) return;
  size_t offset = 0;
  for (const auto& [p, n] : bufs)
    if (n > 0 && !UpdateAEAD(m_Ctx, p, p, n, offset)) return;
  uint8_t dummy[AEAD_TAG_SIZE];
  int outl = 0;
  if (EVP_EncryptFinal_ex(m_Ctx, dummy, &outl) != 1) return;
  EVP_CIPHER_CTX_ctrl(m_Ctx, EVP_CTRL_AEAD_GET_TAG, AEAD_TAG_SIZE, mac);
}

AEADChaCha20Poly1305Decryptor::AEADChaCha20Poly1305Decryptor()
    : m_Ctx(NewAEADContext(false)) {}

AEADChaCha20Poly1305Decryptor::~AEADChaCha20Poly1305Decryptor() { EVP_CIPHER_CTX_free(m_Ctx); }

bool AEADChaCha20Poly1305Decryptor::Decrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad,
                                            size_t adLen, const uint8_t* key,
                                            const uint8_t* nonce, uint8_t* buf, size_t len) {
  return RunAEAD(m_Ctx, false, msg, msgLen, ad, adLen, key, nonce, buf, len);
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
