#ifndef CRYPTO_CRYPTO_KEY_H
#define CRYPTO_CRYPTO_KEY_H

// Asymmetric encryption keys, keyed by the 16-bit crypto-key type that
// identities, router records and lease sets carry.
//
// Encryptors and decryptors do not change after construction, except the X25519
// decryptor, whose key pair reuses one derivation context for every Decrypt:
// that object belongs to one thread at a time. The ElGamal and ECIES objects
// make their working contexts per call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/X25519.h"

typedef struct bignum_st BIGNUM;
typedef struct ec_group_st EC_GROUP;
typedef struct ec_point_st EC_POINT;

namespace i2p {
namespace crypto {

constexpr uint16_t CRYPTO_KEY_TYPE_ELGAMAL = 0;
constexpr uint16_t CRYPTO_KEY_TYPE_ECIES_P256 = 1;
constexpr uint16_t CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET = 4;
constexpr uint16_t CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM512 = 5;
constexpr uint16_t CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM768 = 6;
constexpr uint16_t CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM1024 = 7;

// Sizes of the blocks that the ElGamal and ECIES schemes exchange.
constexpr size_t CRYPTO_KEY_DATA_LEN = 222;
constexpr size_t CRYPTO_KEY_ENCRYPTED_LEN = 514;

// Key lengths by crypto-key type; 0 for a type that is not supported. A type-1
// key holds x and y of the point followed by random filler, 256 bytes in all,
// which is what its generator writes.
size_t GetCryptoPublicKeyLen(uint16_t type);
size_t GetCryptoPrivateKeyLen(uint16_t type);

class CryptoKeyEncryptor {
 public:
  virtual ~CryptoKeyEncryptor() = default;
  virtual void Encrypt(const uint8_t* data, uint8_t* encrypted) = 0;
};

class CryptoKeyDecryptor {
 public:
  virtual ~CryptoKeyDecryptor() = default;
  virtual bool Decrypt(const uint8_t* encrypted, uint8_t* data) = 0;
  virtual size_t GetPublicKeyLen() const = 0;
};

// ElGamal-2048: 222 data bytes into a 514-byte block.
class ElGamalEncryptor : public CryptoKeyEncryptor {
 public:
  explicit ElGamalEncryptor(const uint8_t* pub);  // 256 bytes
  void Encrypt(const uint8_t* data, uint8_t* encrypted) override;

 private:
  uint8_t m_PublicKey[256];
};

class ElGamalDecryptor : public CryptoKeyDecryptor {
 public:
  explicit ElGamalDecryptor(const uint8_t* priv);  // 256 bytes
  ~ElGamalDecryptor() override;
  bool Decrypt(const uint8_t* encrypted, uint8_t* data) override;
  size_t GetPublicKeyLen() const override { return 256; }

 private:
  uint8_t m_PrivateKey[256];
};

// ECIES on any curve (block layout in CryptoKey.cpp): data is 222 bytes,
// encrypted 514.
void ECIESEncrypt(const EC_GROUP* curve, const EC_POINT* key, const uint8_t* data,
                  uint8_t* encrypted);
bool ECIESDecrypt(const EC_GROUP* curve, const BIGNUM* key, const uint8_t* encrypted,
                  uint8_t* data);
// A scalar uniformly drawn from [1, order) and its point; the caller frees both.
// Both are left null when OpenSSL fails.
void GenerateECIESKeyPair(const EC_GROUP* curve, BIGNUM*& priv, EC_POINT*& pub);

// Shared part of the two ECIES classes: a curve and a public point built from
// x = key bytes 0..n-1 and y = key bytes n..2n-1, big-endian, n being the byte
// length of the coordinates. A key that is not a curve point leaves no point,
// and Encrypt then writes nothing.
class ECIESEncryptor : public CryptoKeyEncryptor {
 public:
  ~ECIESEncryptor() override;
  ECIESEncryptor(const ECIESEncryptor&) = delete;
  ECIESEncryptor& operator=(const ECIESEncryptor&) = delete;
  void Encrypt(const uint8_t* data, uint8_t* encrypted) override;
  bool HasKey() const { return m_PublicKey != nullptr; }

 protected:
  // Takes ownership of the group when ownsGroup is set.
  ECIESEncryptor(const EC_GROUP* curve, bool ownsGroup, const uint8_t* pub,
                 const char* invalidKeyMessage);

 private:
  const EC_GROUP* m_Curve;
  bool m_OwnsGroup;
  EC_POINT* m_PublicKey;
};

// The private scalar from the first n key bytes, big-endian.
class ECIESDecryptor : public CryptoKeyDecryptor {
 public:
  ~ECIESDecryptor() override;
  ECIESDecryptor(const ECIESDecryptor&) = delete;
  ECIESDecryptor& operator=(const ECIESDecryptor&) = delete;
  bool Decrypt(const uint8_t* encrypted, uint8_t* data) override;
  size_t GetPublicKeyLen() const override { return 64; }

 protected:
  ECIESDecryptor(const EC_GROUP* curve, bool ownsGroup, const uint8_t* priv);

 private:
  const EC_GROUP* m_Curve;
  bool m_OwnsGroup;
  BIGNUM* m_PrivateKey;
};

// ECIES over NIST P-256 with SHA-256 and AES-256-CBC (crypto-key type 1).
class ECIESP256Encryptor : public ECIESEncryptor {
 public:
  explicit ECIESP256Encryptor(const uint8_t* pub);  // x and y, 64 bytes
};

class ECIESP256Decryptor : public ECIESDecryptor {
 public:
  explicit ECIESP256Decryptor(const uint8_t* priv);  // scalar, 32 bytes
};

// priv: 32-byte scalar and 224 random bytes; pub: x, y and 192 random bytes.
void CreateECIESP256RandomKeys(uint8_t* priv, uint8_t* pub);

// The same over the GOST R 34.10 CryptoPro-A curve. No crypto-key type names it.
class ECIESGOSTR3410Encryptor : public ECIESEncryptor {
 public:
  explicit ECIESGOSTR3410Encryptor(const uint8_t* pub);
};

class ECIESGOSTR3410Decryptor : public ECIESDecryptor {
 public:
  explicit ECIESGOSTR3410Decryptor(const uint8_t* priv);
};

void CreateECIESGOSTR3410RandomKeys(uint8_t* priv, uint8_t* pub);

// The static X25519 key of the ratchet (crypto-key types 4 to 7). The encryptor
// only hands its key on: the ratchet reaches the remote static key through the
// common interface.
class ECIESX25519AEADRatchetEncryptor : public CryptoKeyEncryptor {
 public:
  explicit ECIESX25519AEADRatchetEncryptor(const uint8_t* pub);  // 32 bytes
  // Ignores data and writes the 32-byte key to encrypted.
  void Encrypt(const uint8_t* data, uint8_t* encrypted) override;

 private:
  uint8_t m_PublicKey[32];
};

class ECIESX25519AEADRatchetDecryptor : public CryptoKeyDecryptor {
 public:
  explicit ECIESX25519AEADRatchetDecryptor(const uint8_t* priv, bool calculatePublic = false);
  // epub: the 32-byte peer key; shared: the 32-byte X25519 secret.
  bool Decrypt(const uint8_t* epub, uint8_t* shared) override;
  size_t GetPublicKeyLen() const override { return 32; }
  // Meaningful only when built with calculatePublic.
  const uint8_t* GetPubicKey() const { return m_StaticKeys.GetPublicKey(); }

 private:
  X25519Keys m_StaticKeys;
};

void CreateECIESX25519AEADRatchetRandomKeys(uint8_t* priv, uint8_t* pub);  // 32 bytes each

// The key generator and the decryptor of a crypto-key type: one table for
// local encryption keys and key files alike. The generator writes the type's
// private and public key lengths; an unsupported type is logged and nothing is
// written. The decryptor is null for an unknown type (logged) or a null key.
void GenerateCryptoKeyPair(uint16_t type, uint8_t* priv, uint8_t* pub);
std::shared_ptr<CryptoKeyDecryptor> CreateCryptoKeyDecryptor(uint16_t type, const uint8_t* priv);

// One encryption key pair of a local destination, with the decryptor made from
// it. Both vectors are sized by the type's lengths, zero-filled.
struct LocalEncryptionKey {
  std::vector<uint8_t> pub;
  std::vector<uint8_t> priv;
  uint16_t keyType;
  std::shared_ptr<CryptoKeyDecryptor> decryptor;

  explicit LocalEncryptionKey(uint16_t type)
      : pub(GetCryptoPublicKeyLen(type)), priv(GetCryptoPrivateKeyLen(type)), keyType(type) {}

  void GenerateKeys();     // a fresh pair of the type; nothing for an unsupported type
  void CreateDecryptor();  // from priv; empty for a type without a decryptor
};

}  // namespace crypto
}  // namespace i2p

#endif
