#ifndef CRYPTO_CHACHA20_POLY1305_H
#define CRYPTO_CHACHA20_POLY1305_H

// ChaCha20-Poly1305 AEAD and the ChaCha20 stream cipher (RFC 8439): 32-byte
// keys, 12-byte nonces, a 16-byte tag placed right after the ciphertext.
//
// The free functions make and free a context per call and may be used from any
// thread. The AEAD classes own one context, started afresh on every call with
// the call's nonce; they keep the last key so that a call under the same key
// (a session's packets) does not set it again. They are used by one thread at
// a time.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace i2p {
namespace crypto {

constexpr size_t AEAD_KEY_SIZE = 32;
constexpr size_t AEAD_NONCE_SIZE = 12;
constexpr size_t AEAD_TAG_SIZE = 16;

// Encrypting: buf receives msgLen ciphertext bytes and the tag, so len must be
// at least msgLen + 16. Decrypting: msg holds msgLen ciphertext bytes followed
// by the tag, buf receives msgLen bytes (len >= msgLen) and the result is
// whether the tag verified; on false the bytes in buf are not to be used.
// Too small a buf processes nothing and gives false. msg may equal buf; ad may
// be empty.
bool AEADChaCha20Poly1305(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                          const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len,
                          bool encrypt);

// A context with the key last set in it.
struct AEADKeyedContext {
  explicit AEADKeyedContext(bool encrypt);
  ~AEADKeyedContext();
  AEADKeyedContext(const AEADKeyedContext&) = delete;
  AEADKeyedContext& operator=(const AEADKeyedContext&) = delete;
  // Starts a message under key and nonce; the key is passed to OpenSSL only
  // when it differs from the one set before.
  bool Start(const uint8_t* key, const uint8_t* nonce);

  EVP_CIPHER_CTX* ctx;
  bool encrypt;
  bool keyed = false;
  uint8_t key[AEAD_KEY_SIZE];
};

class AEADChaCha20Poly1305Encryptor {
 public:
  AEADChaCha20Poly1305Encryptor();
  ~AEADChaCha20Poly1305Encryptor();
  AEADChaCha20Poly1305Encryptor(const AEADChaCha20Poly1305Encryptor&) = delete;
  AEADChaCha20Poly1305Encryptor& operator=(const AEADChaCha20Poly1305Encryptor&) = delete;

  bool Encrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
               const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len);

  // Encrypts the buffers in place, in list order, as consecutive parts of one
  // message without associated data, and writes the 16-byte tag to mac. An
  // empty list does nothing.
  void Encrypt(const std::vector<std::pair<uint8_t*, size_t>>& bufs, const uint8_t* key,
               const uint8_t* nonce, uint8_t* mac);

 private:
  AEADKeyedContext m_Keyed;
};

class AEADChaCha20Poly1305Decryptor {
 public:
  AEADChaCha20Poly1305Decryptor();
  ~AEADChaCha20Poly1305Decryptor();
  AEADChaCha20Poly1305Decryptor(const AEADChaCha20Poly1305Decryptor&) = delete;
  AEADChaCha20Poly1305Decryptor& operator=(const AEADChaCha20Poly1305Decryptor&) = delete;

  bool Decrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
               const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len);

 private:
  AEADKeyedContext m_Keyed;
};

// XORs the ChaCha20 key stream into msgLen bytes; the same call decrypts. The
// block counter starts at 1, as in the AEAD's payload. out may equal msg.
void ChaCha20(const uint8_t* msg, size_t msgLen, const uint8_t* key, const uint8_t* nonce,
              uint8_t* out);

// One 64-byte block of the ChaCha20 key stream (RFC 8439, 2.3) for a block
// counter, computed here without a cipher context: for callers that need a
// few bytes of key stream under a new key or nonce per call (header masks),
// where starting an OpenSSL context costs many times the block itself.
constexpr size_t CHACHA20_BLOCK_SIZE = 64;
void ChaCha20Block(const uint8_t* key, uint32_t counter, const uint8_t* nonce, uint8_t* out);
// Two blocks of the same counter under two keys and nonces at once: the two
// computations overlap, in about two thirds of the time of two calls.
void ChaCha20BlockPair(const uint8_t* key1, const uint8_t* nonce1, const uint8_t* key2, const uint8_t* nonce2,
                       uint32_t counter, uint8_t* out1, uint8_t* out2);

class ChaCha20Context {
 public:
  ChaCha20Context();
  ~ChaCha20Context();
  ChaCha20Context(const ChaCha20Context&) = delete;
  ChaCha20Context& operator=(const ChaCha20Context&) = delete;

  void operator()(const uint8_t* msg, size_t msgLen, const uint8_t* key, const uint8_t* nonce,
                  uint8_t* out);

 private:
  EVP_CIPHER_CTX* m_Ctx;
};

}  // namespace crypto
}  // namespace i2p

#endif
