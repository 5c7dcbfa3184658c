#ifndef DATA_ROUTING_DESTINATION_H
#define DATA_ROUTING_DESTINATION_H

// The two faces of an endpoint. A RoutingDestination is a remote record (a
// router info or a lease set) that has an identity and can encrypt to its
// owner; garlic sessions hold it without knowing which kind it is. A
// LocalDestination owns private keys and decrypts what was sent to it: the
// router context and every client destination.

#include <cstdint>
#include <memory>

#include "crypto/CryptoKey.h"
#include "data/Identity.h"
#include "data/Tag.h"

namespace i2p {
namespace data {

class RoutingDestination {
 public:
  RoutingDestination() = default;
  virtual ~RoutingDestination() = default;

  virtual std::shared_ptr<const IdentityEx> GetIdentity() const = 0;
  // A block of the encryptor's size, with the record's encryption key.
  virtual void Encrypt(const uint8_t* data, uint8_t* encrypted) const = 0;
  virtual bool IsDestination() const = 0;  // lease set rather than router info
  virtual uint16_t GetEncryptionType() const { return GetIdentity()->GetCryptoKeyType(); }

  // Valid while the record lives: the record holds its identity.
  const IdentHash& GetIdentHash() const { return GetIdentity()->GetIdentHash(); }
};

class LocalDestination {
 public:
  LocalDestination() = default;
  virtual ~LocalDestination() = default;

  virtual bool Decrypt(const uint8_t* encrypted, uint8_t* data,
                       uint16_t preferredCrypto = i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL) const = 0;
  virtual std::shared_ptr<const IdentityEx> GetIdentity() const = 0;
  // By default the identity's own key is the only one.
  virtual bool SupportsEncryptionType(uint16_t cryptoType) const {
    return GetIdentity()->GetCryptoKeyType() == cryptoType;
  }
  virtual const uint8_t* GetEncryptionPublicKey(uint16_t /*cryptoType*/) const {
    return GetIdentity()->GetEncryptionPublicKey();
  }

  const IdentHash& GetIdentHash() const { return GetIdentity()->GetIdentHash(); }
};

}  // namespace data
}  // namespace i2p

#endif
