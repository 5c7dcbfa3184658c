#ifndef DATA_LEASE_SET2_H
#define DATA_LEASE_SET2_H

// The newer lease-set record: publication time, flags, optional offline keys,
// properties, encryption keys of several crypto types and leases with 4-byte
// end dates, signed over the store type byte followed by the record. Standard
// (store type 3) and meta (7) records are read here; a meta record is only
// tested for its lengths. An encrypted record (5) is held as bytes.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/CryptoKey.h"
#include "crypto/Signature.h"
#include "data/LeaseSet.h"
#include "data/RoutingDestination.h"

namespace i2p {
namespace data {

// Published times, expiries and lease ends may stray this far from now.
constexpr uint64_t LEASESET2_CLOCK_WINDOW = 720000;  // ms
constexpr size_t LEASE2_SIZE = 40;                   // gateway 32, tunnel ID 4, end date 4 (s)
constexpr size_t META_LEASESET2_ENTRY_SIZE = 40;
constexpr size_t META_LEASESET2_REVOCATION_SIZE = 32;

constexpr uint16_t LEASESET2_FLAG_OFFLINE_KEYS = 0x0001;
constexpr uint16_t LEASESET2_FLAG_UNPUBLISHED_LEASESET = 0x0002;
constexpr uint16_t LEASESET2_FLAG_PUBLISHED_ENCRYPTED = 0x0004;

class LeaseSet2 : public LeaseSet {
 public:
  // Empty, leases stored, not valid.
  explicit LeaseSet2(uint8_t storeType);
  // Copies the record and reads it with its identity and signature check.
  // dest, when given, limits the key choice to the crypto types it supports.
  LeaseSet2(uint8_t storeType, const uint8_t* buf, size_t len, bool storeLeases = true,
            std::shared_ptr<const LocalDestination> dest = nullptr,
            uint16_t preferredCrypto = i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  ~LeaseSet2() override;

  // With the chosen key; writes nothing when none was chosen.
  void Encrypt(const uint8_t* data, uint8_t* encrypted) const override;
  uint16_t GetEncryptionType() const override { return m_EncryptionType; }

  // Replaces the record and reads it again with the held identity; the
  // signature is checked when verifySignature is set or offline keys are
  // present. A failed read leaves the record not valid.
  void Update(const uint8_t* buf, size_t len, std::shared_ptr<const LocalDestination> dest = nullptr,
              bool verifySignature = true) override;
  // The published timestamp of buf is greater than the held one.
  bool IsNewer(const uint8_t* buf, size_t len) const override;
  uint8_t GetStoreType() const override { return m_StoreType; }
  uint32_t GetPublishedTimestamp() const override { return m_PublishedTimestamp; }
  std::shared_ptr<const i2p::crypto::Verifier> GetTransientVerifier() const override {
    return m_TransientVerifier;
  }
  bool IsPublishedEncrypted() const override { return m_IsPublishedEncrypted; }
  // (published + expires) * 1000 of buf, 0 when it cannot be reached.
  uint64_t ExtractExpirationTimestamp(const uint8_t* buf, size_t len) const override;

  // Published seconds of buf, 0 when it cannot be reached; expiration gets
  // (published + expires) * 1000.
  uint32_t ExtractPublishedTimestamp(const uint8_t* buf, size_t len, uint64_t& expiration) const;

  bool IsPublic() const { return m_IsPublic; }

 protected:
  // Checks the signature at buf + offset over the store type byte followed by
  // buf[0, offset); false without a word when it runs past len.
  bool VerifySignature(const IdentityEx& key, const uint8_t* buf, size_t len, size_t offset) const;
  bool VerifySignature(const i2p::crypto::Verifier& key, const uint8_t* buf, size_t len,
                       size_t offset) const;

 private:
  void ReadHeldBuffer() override;
  void ReadFromBuffer(const uint8_t* buf, size_t len, std::shared_ptr<const LocalDestination> dest,
                      bool readIdentity, bool verifySignature);
  // Length of the type-specific part at buf, 0 when it is malformed.
  size_t ReadStandardLS2TypeSpecificPart(const uint8_t* buf, size_t len,
                                         std::shared_ptr<const LocalDestination> dest);
  size_t ReadMetaLS2TypeSpecificPart(const uint8_t* buf, size_t len);

  uint8_t m_StoreType;
  uint32_t m_PublishedTimestamp;  // seconds
  bool m_IsPublic;
  bool m_IsPublishedEncrypted;
  std::shared_ptr<i2p::crypto::Verifier> m_TransientVerifier;
  uint16_t m_EncryptionType;  // of the chosen key, 0 when none
  uint16_t m_PreferredCrypto;
  std::shared_ptr<i2p::crypto::CryptoKeyEncryptor> m_Encryptor;
};

}  // namespace data
}  // namespace i2p

#endif
