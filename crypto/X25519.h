#ifndef CRYPTO_X25519_H
#define CRYPTO_X25519_H

// An X25519 key pair for Diffie-Hellman agreement. Keys are 32 bytes,
// little-endian as RFC 7748 writes them. The object owns an OpenSSL key and
// derivation context and is used by one thread at a time; pairs move between
// threads by shared pointer.

#include <cstddef>
#include <cstdint>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;

namespace i2p {
namespace crypto {

constexpr size_t X25519_KEY_SIZE = 32;

class X25519Keys {
 public:
  X25519Keys();  // no key yet: call GenerateKeys or SetPrivateKey
  // pub may be null, in which case the public key is computed from priv.
  X25519Keys(const uint8_t* priv, const uint8_t* pub);
  ~X25519Keys();
  X25519Keys(const X25519Keys&) = delete;
  X25519Keys& operator=(const X25519Keys&) = delete;

  void GenerateKeys();
  const uint8_t* GetPublicKey() const { return m_PublicKey; }
  void GetPrivateKey(uint8_t* priv) const;
  // The stored public key changes only when calculatePublic is true.
  void SetPrivateKey(const uint8_t* priv, bool calculatePublic = false);

  // Writes the 32-byte shared secret. False when pub is missing, has bit 7 of
  // byte 31 set, cannot be loaded, or the agreement itself fails (a low-order
  // peer key gives an all-zero secret, which OpenSSL refuses); shared is then
  // not to be used.
  bool Agree(const uint8_t* pub, uint8_t* shared);

  bool IsElligatorIneligible() const { return m_IsElligatorIneligible; }
  void SetElligatorIneligible() { m_IsElligatorIneligible = true; }

 private:
  void SetKey(EVP_PKEY* pkey);
  void CopyPublicKey();

  uint8_t m_PublicKey[X25519_KEY_SIZE];
  EVP_PKEY_CTX* m_Ctx;
  EVP_PKEY* m_Pkey;
  bool m_IsElligatorIneligible;
};

}  // namespace crypto
}  // namespace i2p

#endif
