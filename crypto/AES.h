#ifndef CRYPTO_AES_H
#define CRYPTO_AES_H

// AES-256 in ECB (one block at a time) and CBC (whole blocks, no padding).
// Each object owns one cipher context, allocated once and reused by every
// call, so an object belongs to one thread at a time. The key schedule is
// made once, by SetKey: a transit tunnel runs three operations per message
// with the same two keys, and expanding them each time cost more than the
// blocks themselves.

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace i2p {
namespace crypto {

class ECBEncryption {
 public:
  ECBEncryption();
  ~ECBEncryption();
  ECBEncryption(const ECBEncryption&) = delete;
  ECBEncryption& operator=(const ECBEncryption&) = delete;

  void SetKey(const uint8_t* key);                // 32 bytes
  void Encrypt(const uint8_t* in, uint8_t* out);  // one 16-byte block; in may equal out

 private:
  EVP_CIPHER_CTX* m_Ctx;
};

class ECBDecryption {
 public:
  ECBDecryption();
  ~ECBDecryption();
  ECBDecryption(const ECBDecryption&) = delete;
  ECBDecryption& operator=(const ECBDecryption&) = delete;

  void SetKey(const uint8_t* key);
  void Decrypt(const uint8_t* in, uint8_t* out);

 private:
  EVP_CIPHER_CTX* m_Ctx;
};

// len should be a multiple of 16; a trailing partial block is left unprocessed.
// The IV is read only: no chaining state carries over to the next call.
class CBCEncryption {
 public:
  CBCEncryption();
  ~CBCEncryption();
  CBCEncryption(const CBCEncryption&) = delete;
  CBCEncryption& operator=(const CBCEncryption&) = delete;

  void SetKey(const uint8_t* key);
  void Encrypt(const uint8_t* in, size_t len, const uint8_t* iv, uint8_t* out);

 private:
  EVP_CIPHER_CTX* m_Ctx;
};

class CBCDecryption {
 public:
  CBCDecryption();
  ~CBCDecryption();
  CBCDecryption(const CBCDecryption&) = delete;
  CBCDecryption& operator=(const CBCDecryption&) = delete;

  void SetKey(const uint8_t* key);
  void Decrypt(const uint8_t* in, size_t len, const uint8_t* iv, uint8_t* out);

 private:
  EVP_CIPHER_CTX* m_Ctx;
};

}  // namespace crypto
}  // namespace i2p

#endif
