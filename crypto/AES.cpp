#include "crypto/AES.h"

#include <cstring>

#include "crypto/OpenSSLUtil.h"

namespace i2p {
namespace crypto {

namespace {

// Padding off once: it is kept in the context's flags and re-applied by every later init.
EVP_CIPHER_CTX* NewContext(const EVP_CIPHER* cipher, bool encrypt) {
  EVP_CIPHER_CTX* ctx = NewCipherContext(cipher, encrypt);
  if (ctx) EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

// Starts a fresh operation with key and IV, then runs the whole blocks of in
// through it.
void Run(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* key, const uint8_t* iv,
         const uint8_t* in, size_t len, uint8_t* out) {
  if (!ctx) return;
  if (!EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, encrypt ? 1 : 0)) return;
  CipherUpdate(ctx, out, in, len & ~size_t(15));
}

}  // namespace

ECBEncryption::ECBEncryption() : m_Key{}, m_Ctx(NewContext(EVP_aes_256_ecb(), true)) {}
ECBEncryption::~ECBEncryption() { EVP_CIPHER_CTX_free(m_Ctx); }
void ECBEncryption::SetKey(const uint8_t* key) { std::memcpy(m_Key, key, 32); }
void ECBEncryption::Encrypt(const uint8_t* in, uint8_t* out) {
  Run(m_Ctx, true, m_Key, nullptr, in, 16, out);
}

ECBDecryption::ECBDecryption() : m_Key{}, m_Ctx(NewContext(EVP_aes_256_ecb(), false)) {}
ECBDecryption::~ECBDecryption() { EVP_CIPHER_CTX_free(m_Ctx); }
void ECBDecryption::SetKey(const uint8_t* key) { std::memcpy(m_Key, key, 32); }
void ECBDecryption::Decrypt(const uint8_t* in, uint8_t* out) {
  Run(m_Ctx, false, m_Key, nullptr, in, 16, out);
}

CBCEncryption::CBCEncryption() : m_Key{}, m_Ctx(NewContext(EVP_aes_256_cbc(), true)) {}
CBCEncryption::~CBCEncryption() { EVP_CIPHER_CTX_free(m_Ctx); }
void CBCEncryption::SetKey(const uint8_t* key) { std::memcpy(m_Key, key, 32); }
void CBCEncryption::Encrypt(const uint8_t* in, size_t len, const uint8_t* iv, uint8_t* out) {
  Run(m_Ctx, true, m_Key, iv, in, len, out);
}

CBCDecryption::CBCDecryption() : m_Key{}, m_Ctx(NewContext(EVP_aes_256_cbc(), false)) {}
CBCDecryption::~CBCDecryption() { EVP_CIPHER_CTX_free(m_Ctx); }
void CBCDecryption::SetKey(const uint8_t* key) { std::memcpy(m_Key, key, 32); }
void CBCDecryption::Decrypt(const uint8_t* in, size_t len, const uint8_t* iv, uint8_t* out) {
  Run(m_Ctx, false, m_Key, iv, in, len, out);
}

}  // namespace crypto
}  // namespace i2p
