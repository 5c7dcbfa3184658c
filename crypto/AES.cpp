#include "crypto/AES.h"

#include <cstring>

#include "crypto/OpenSSLUtil.h"

namespace i2p {
namespace crypto {

namespace {

const uint8_t kZeroKey[32] = {};

// Padding off once: it is kept in the context's flags and re-applied by every
// later init. Until SetKey the key is all zeros.
EVP_CIPHER_CTX* NewContext(const EVP_CIPHER* cipher, bool encrypt) {
  EVP_CIPHER_CTX* ctx = NewCipherContext(cipher, encrypt);
  if (!ctx) return nullptr;
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherInit_ex(ctx, nullptr, nullptr, kZeroKey, nullptr, encrypt ? 1 : 0);
  return ctx;
}

void SetContextKey(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* key) {
  if (ctx) EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, encrypt ? 1 : 0);
}

// Runs the whole blocks of in through the keyed context; with an IV, a
// fresh chain starts from it (the key schedule stays).
void Run(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out) {
  if (!ctx) return;
  if (iv && !EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt ? 1 : 0)) return;
  CipherUpdate(ctx, out, in, len & ~size_t(15));
}

}  // namespace

ECBEncryption::ECBEncryption() : m_Ctx(NewContext(EVP_aes_256_ecb(), true)) {}
ECBEncryption::~ECBEncryption() { EVP_CIPHER_CTX_free(m_Ctx); }
void ECBEncryption::SetKey(const uint8_t* key) { SetContextKey(m_Ctx, true, key); }
void ECBEncryption::Encrypt(const uint8_t* in, uint8_t* out) { Run(m_Ctx, true, nullptr, in, 16, out); }

ECBDecryption::ECBDecryption() : m_Ctx(NewContext(EVP_aes_256_ecb(), false)) {}
ECBDecryption::~ECBDecryption() { EVP_CIPHER_CTX_free(m_Ctx); }
void ECBDecryption::SetKey(const uint8_t* key) { SetContextKey(m_Ctx, false, key); }
void ECBDecryption::Decrypt(const uint8_t* in, uint8_t* out) { Run(m_Ctx, false, nullptr, in, 16, out); }

CBCEncryption::CBCEncryption() : m_Ctx(NewContext(EVP_aes_256_cbc(), true)) {}
CBCEncryption::~CBCEncryption() { EVP_CIPHER_CTX_free(m_Ctx); }
void CBCEncryption::SetKey(const uint8_t* key) { SetContextKey(m_Ctx, true, key); }
void CBCEncryption::Encrypt(const uint8_t* in, size_t len, const uint8_t* iv, uint8_t* out) {
  Run(m_Ctx, true, iv, in, len, out);
}

CBCDecryption::CBCDecryption() : m_Ctx(NewContext(EVP_aes_256_cbc(), false)) {}
CBCDecryption::~CBCDecryption() { EVP_CIPHER_CTX_free(m_Ctx); }
void CBCDecryption::SetKey(const uint8_t* key) { SetContextKey(m_Ctx, false, key); }
void CBCDecryption::Decrypt(const uint8_t* in, size_t len, const uint8_t* iv, uint8_t* out) {
  Run(m_Ctx, false, iv, in, len, out);
}

}  // namespace crypto
}  // namespace i2p
