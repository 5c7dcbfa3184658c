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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/Signature.h"
#include "data/Blinding.h"
#include "data/PrivateKeys.h"
#include "data/Tag.h"

namespace i2p {
namespace data {

// The store type byte of an encrypted record.
constexpr uint8_t ENCRYPTED_LEASESET2_STORE_TYPE = 5;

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

// The outer layer of a record, as far as it can be read without a key.
struct EncryptedLeaseSet2Outer {
  uint16_t blindedSigType = 0;
  size_t blindedKeyLen = 0;  // the key follows the type at offset 2
  uint32_t published = 0;    // seconds
  uint16_t expires = 0;      // seconds after published
  uint16_t flags = 0;
  std::shared_ptr<i2p::crypto::Verifier> blindedVerifier;
  std::shared_ptr<i2p::crypto::Verifier> transientVerifier;  // with offline keys
  size_t publishedOffset = 0;
  size_t ciphertextOffset = 0;
  size_t ciphertextLen = 0;  // L
  size_t recordLen = 0;      // through the signature
  bool signatureValid = false;

  uint64_t GetExpirationTime() const { return (uint64_t(published) + expires) * 1000; }
};

// Reads the outer fields and checks the signature. False when the record
// stops before its signature can be checked (logged where it matters);
// otherwise outer.signatureValid holds the result.
bool ReadEncryptedLeaseSet2Outer(const uint8_t* buf, size_t len, EncryptedLeaseSet2Outer& outer);

// Opens both layers of a record whose outer layer was read and verified, for
// the destination of key. secret is the client's X25519 private key (DH) or
// pre-shared key (PSK), or null. Returns the inner store type byte followed by
// the inner record, or nothing (logged) when the layers do not open.
std::vector<uint8_t> DecryptEncryptedLeaseSet2(const uint8_t* buf,
                                               const EncryptedLeaseSet2Outer& outer,
                                               const BlindedPublicKey& key,
                                               const uint8_t* secret);

// The authorisation data at buf (the outer plaintext, from its flags byte on).
// subcredential is the 36-byte subcredential and published bytes. When the
// client's entry is found its cookie goes to authCookie. Returns the length
// of the data after the flags byte, 0 when there is none or it is malformed.
size_t ExtractClientAuthData(const uint8_t* buf, size_t len, const uint8_t* secret,
                             const uint8_t* subcredential, uint8_t* authCookie);

// Writes the authorisation data (after the flags byte) for the clients in
// authKeys: X25519 public keys for DH, pre-shared keys for any other type.
// buf needs 34 + 40 * n bytes.
void CreateClientAuthData(const uint8_t* subcredential, int authType,
                          const std::vector<IdentHash>& authKeys, const uint8_t* authCookie,
                          uint8_t* buf);

// A record made by CreateEncryptedLeaseSet2.
struct EncryptedLeaseSet2Record {
  std::vector<uint8_t> buffer;  // the store type byte, then the record
  IdentHash storeHash;
  uint64_t expirationTime = 0;  // ms
};

// Wraps an inner record (its store type, its bytes, its expiration in ms) for
// the keys' destination, published now (network time), with authorisation
// for authKeys when authType is DH or PSK and authKeys is given. False
// (logged) when the destination's signing type cannot be blinded.
bool CreateEncryptedLeaseSet2(uint8_t innerStoreType, const uint8_t* inner, size_t innerLen,
                              uint64_t innerExpirationTime, const PrivateKeys& keys, int authType,
                              std::shared_ptr<std::vector<IdentHash>> authKeys,
                              EncryptedLeaseSet2Record& record);

}  // namespace data
}  // namespace i2p

#endif
