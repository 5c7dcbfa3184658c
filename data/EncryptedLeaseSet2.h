#ifndef DATA_ENCRYPTED_LEASESET2_H
#define DATA_ENCRYPTED_LEASESET2_H

// Encrypted LeaseSet2 (store type 5): a standard or meta LeaseSet2 wrapped in
// two ChaCha20 layers and signed with the destination's blinded key of the
// day, so that a floodfill can check and store it without learning whose it
// is. The outer layer is keyed by the blinded key's subcredential, which
// anybody who knows the destination's public key can compute; the inner layer
// may in addition need a cookie that only authorised clients can recover,
// each with an X25519 private key (DH) or a pre-shared key (PSK).
//
// Record: blinded type(2) | blinded key | published(4) | expires(2) |
//   flags(2) | [offline block] | length L(2) | outer salt(32) | outer
//   ciphertext(L - 32) | signature over the store type byte and all before it.
// Outer plaintext: auth flags(1) | [auth data] | inner salt(32) | inner
//   ciphertext of (inner store type(1) | inner record).
//
// The reader is LeaseSet2 (LeaseSet2.h); its encrypted-record parts live in
// EncryptedLeaseSet2.cpp. The writer is LocalEncryptedLeaseSet2 below.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "data/Blinding.h"
#include "data/Identity.h"
#include "data/LeaseSet2.h"
#include "data/LocalLeaseSet.h"
#include "data/PrivateKeys.h"
#include "data/Tag.h"

namespace i2p {
namespace data {

// authType of the writer.
constexpr int ENCRYPTED_LEASESET_AUTH_TYPE_NONE = 0;
constexpr int ENCRYPTED_LEASESET_AUTH_TYPE_DH = 1;
constexpr int ENCRYPTED_LEASESET_AUTH_TYPE_PSK = 2;

// First byte of the outer plaintext.
constexpr uint8_t ENCRYPTED_LEASESET_AUTH_FLAG = 0x01;        // client authorisation present
constexpr uint8_t ENCRYPTED_LEASESET_AUTH_SCHEME_MASK = 0x0E;  // 0: DH
constexpr uint8_t ENCRYPTED_LEASESET_AUTH_SCHEME_PSK = 0x02;

// Subcredential followed by the record's 4 published bytes.
constexpr size_t ENCRYPTED_LEASESET_SUBCREDENTIAL_LEN = 36;
// Client ID (8) and encrypted cookie (32).
constexpr size_t ENCRYPTED_LEASESET_CLIENT_ENTRY_LEN = 40;
// Ephemeral key or salt (32) and client count (2) before the entries.
constexpr size_t ENCRYPTED_LEASESET_AUTH_HEADER_LEN = 34;

// The first entry whose client ID is bytes 44 to 51 of the 64-byte client
// material; its cookie, decrypted with the material's key and nonce, goes to
// authCookie. False when no entry matches.
bool GetAuthCookie(const uint8_t* entries, int n, const uint8_t* clientMaterial,
                   uint8_t* authCookie);

class LocalEncryptedLeaseSet2 : public LocalLeaseSet2 {
 public:
  // Wraps inner for the keys' destination, published now (network time),
  // readable by the clients of authKeys when authType is DH (their X25519
  // public keys) or PSK (the pre-shared keys). A destination whose signing
  // type cannot be blinded gets an empty record (logged).
  LocalEncryptedLeaseSet2(std::shared_ptr<const LocalLeaseSet2> inner, const PrivateKeys& keys,
                          int authType = ENCRYPTED_LEASESET_AUTH_TYPE_NONE,
                          std::shared_ptr<std::vector<IdentHash>> authKeys = nullptr);
  // A complete record made elsewhere (an I2CP client's) for identity; its
  // inner layer is opened when it can be.
  LocalEncryptedLeaseSet2(std::shared_ptr<const IdentityEx> identity, const uint8_t* buf,
                          size_t len);
  ~LocalEncryptedLeaseSet2() override;

  const IdentHash& GetStoreHash() const override { return m_StoreHash; }
  std::shared_ptr<const LocalLeaseSet> GetInnerLeaseSet() const override {
    return m_InnerLeaseSet;
  }

  // Writes the authorisation data that follows the flags byte: the ephemeral
  // key (DH) or salt (PSK), the count and one entry per key of authKeys.
  // subcredential: the 36-byte subcredential and published bytes; buf needs
  // 34 + 40 * n bytes.
  void CreateClientAuthData(const uint8_t* subcredential, int authType,
                            std::shared_ptr<std::vector<IdentHash>> authKeys,
                            const uint8_t* authCookie, uint8_t* buf) const;

 private:
  IdentHash m_StoreHash;
  std::shared_ptr<const LocalLeaseSet2> m_InnerLeaseSet;
};

}  // namespace data
}  // namespace i2p

#endif
