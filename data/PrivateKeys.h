#ifndef DATA_PRIVATE_KEYS_H
#define DATA_PRIVATE_KEYS_H

// A complete key set: the public identity, the private encryption key, the
// private signing key and, optionally, an offline signature by which the
// identity's long-term key authorises a transient signing key until an expiry
// time. The same byte layout serves key files, SAM, BOB and I2CP:
//
//   identity | encryption private key | signing private key
//   [ expiry(4) | transient type(2) | transient public key | signature
//     | transient private key ]
//
// The bracketed part is present exactly when the signing private key is all
// zero bytes. A PrivateKeys object has no lock; its signer is made by every
// read, assignment and update, so Sign only reads it afterwards.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "crypto/CryptoKey.h"
#include "crypto/Signature.h"
#include "data/Identity.h"

namespace i2p {
namespace data {

// A fresh ElGamal and DSA key set in the legacy layout.
Keys CreateRandomKeys();

class PrivateKeys {
 public:
  PrivateKeys();
  PrivateKeys(const PrivateKeys& other);
  explicit PrivateKeys(const Keys& keys);
  ~PrivateKeys();

  PrivateKeys& operator=(const PrivateKeys& other);
  PrivateKeys& operator=(const Keys& keys);

  // Bytes read, or 0 when buf holds no complete key set (an expired or
  // wrongly signed offline signature included).
  size_t FromBuffer(const uint8_t* buf, size_t len);
  // Bytes written, or 0 without writing past len when it does not fit.
  size_t ToBuffer(uint8_t* buf, size_t len) const;
  size_t FromBase64(std::string_view s);
  std::string ToBase64() const;
  size_t GetFullLen() const;

  std::shared_ptr<IdentityEx> GetPublic() const { return m_Public; }
  const uint8_t* GetPrivateKey() const { return m_PrivateKey; }
  size_t GetPrivateKeyLen() const;
  const uint8_t* GetSigningPrivateKey() const { return m_SigningPrivateKey.data(); }
  // The 96 filler bytes before an Ed25519 key in the identity; null for other
  // signing types.
  uint8_t* GetPadding();
  void RecalculateIdentHash(uint8_t* buf = nullptr) { m_Public->RecalculateIdentHash(buf); }

  // Makes the signer when there is none yet, then signs GetSignatureLen()
  // bytes into signature.
  void Sign(const uint8_t* buf, int len, uint8_t* signature) const;
  size_t GetSignatureLen() const;

  bool IsOfflineSignature() const { return m_TransientSignatureLen > 0; }
  const std::vector<uint8_t>& GetOfflineSignature() const { return m_OfflineSignature; }
  // Takes the transient key and block of other (keys of the same identity).
  void UpdateOfflineSignature(const PrivateKeys& other);
  // A copy of these keys signing with a new transient key of type until expires
  // (seconds since the epoch); an unchanged copy when type has no verifier.
  PrivateKeys CreateOfflineKeys(uint16_t type, uint32_t expires) const;

  // Over key, or over the own encryption private key when key is null.
  std::shared_ptr<i2p::crypto::CryptoKeyDecryptor> CreateDecryptor(const uint8_t* key) const;

  static std::unique_ptr<i2p::crypto::Signer> CreateSigner(uint16_t type,
                                                           const uint8_t* privateKey);
  // Null for a null key or an unknown type (logged).
  static std::shared_ptr<i2p::crypto::CryptoKeyDecryptor> CreateDecryptor(uint16_t cryptoType,
                                                                          const uint8_t* key);
  // Buffers sized by the type's private and public key lengths.
  static void GenerateSigningKeyPair(uint16_t type, uint8_t* privateKey, uint8_t* publicKey);
  static void GenerateCryptoKeyPair(uint16_t type, uint8_t* privateKey, uint8_t* publicKey);
  // A destination's identity key is never used for decryption, so its
  // encryption area is filler and its private key random bytes.
  static PrivateKeys CreateRandomKeys(
      uint16_t type = i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1,
      uint16_t cryptoType = i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL, bool isDestination = false);

 private:
  void CreateSigner() const;  // keeps an existing signer
  void ClearOffline();

  std::shared_ptr<IdentityEx> m_Public;
  uint8_t m_PrivateKey[256];
  std::vector<uint8_t> m_SigningPrivateKey;  // the transient key with an offline signature
  mutable std::unique_ptr<i2p::crypto::Signer> m_Signer;
  std::vector<uint8_t> m_OfflineSignature;  // expiry through signature
  size_t m_TransientSignatureLen;
  size_t m_TransientSigningPrivateKeyLen;
};

// Checks an offline signature block that starts at buf + offset inside a
// record, signed by key (a shared or plain pointer to an IdentityEx, or a
// verifier). Returns the transient key's verifier and moves offset past the
// block, or null when the block is expired, of an unknown type, wrongly signed
// or not followed by at least one more byte. Logs nothing; callers do.
template <typename T>
std::shared_ptr<i2p::crypto::Verifier> ProcessOfflineSignature(const T& key, const uint8_t* buf,
                                                               size_t len, size_t& offset) {
  if (!key) return nullptr;
  if (offset + 6 >= len) return nullptr;
  const uint8_t* signedBuf = buf + offset;
  uint32_t expires = bufbe32toh(buf + offset);
  offset += 4;
  if (expires < i2p::util::GetSecondsSinceEpoch()) return nullptr;
  uint16_t type = bufbe16toh(buf + offset);
  offset += 2;
  std::shared_ptr<i2p::crypto::Verifier> transient = IdentityEx::CreateVerifier(type);
  if (!transient) return nullptr;
  size_t keyLen = transient->GetPublicKeyLen();
  if (offset + keyLen >= len) return nullptr;
  transient->SetPublicKey(buf + offset);
  offset += keyLen;
  size_t signatureLen = key->GetSignatureLen();
  if (offset + signatureLen >= len) return nullptr;
  if (!key->Verify(signedBuf, 6 + keyLen, buf + offset)) return nullptr;
  offset += signatureLen;
  return transient;
}

}  // namespace data
}  // namespace i2p

#endif
