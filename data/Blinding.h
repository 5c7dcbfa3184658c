#ifndef DATA_BLINDING_H
#define DATA_BLINDING_H

// Daily key blinding for encrypted lease sets, and "b33" addresses.
//
// A destination that publishes encrypted signs its record with its signing key
// shifted by a secret that depends on the public key and the UTC date, and the
// network database files the record under a hash of that shifted key. Whoever
// knows the destination's public key (its b33 address) can compute the same
// key and hash for any day; nobody else can link the records to it or to each
// other.
//
// Dates are the eight characters YYYYMMDD of a UTC day (see GetDateString in
// base/Timestamp.h). A BlindedPublicKey is immutable once built and is shared
// read-only between threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/Identity.h"
#include "data/Tag.h"

namespace i2p {
namespace data {

// b33 flag bits of the first byte.
constexpr uint8_t B33_TWO_BYTES_SIGTYPE_FLAG = 0x01;
constexpr uint8_t B33_PER_CLIENT_AUTH_FLAG = 0x04;

// The longest blinded public key (ECDSA P-521, x and y of 66 bytes).
constexpr size_t BLINDED_KEY_MAX_LEN = 132;

class BlindedPublicKey {
 public:
  // The identity's signing key; an absent identity gives an invalid key.
  explicit BlindedPublicKey(std::shared_ptr<const IdentityEx> identity, bool clientAuth = false);
  // The base32 text of a b33 address without its ".b32.i2p" suffix; any fault
  // gives an invalid key (logged).
  explicit BlindedPublicKey(std::string_view b33);

  // Empty for a public key longer than 32 bytes, which no b33 text can carry.
  std::string ToB33() const;

  bool IsValid() const { return m_SigType != 0; }
  const uint8_t* GetPublicKey() const { return m_PublicKey.data(); }
  size_t GetPublicKeyLen() const { return m_PublicKey.size(); }
  uint16_t GetSigType() const { return m_SigType; }
  uint16_t GetBlindedSigType() const { return m_BlindedSigType; }
  bool IsClientAuth() const { return m_IsClientAuth; }

  // 32 bytes each.
  void GetCredential(uint8_t* credential) const;
  void GetSubcredential(const uint8_t* blindedKey, size_t len, uint8_t* subcredential) const;

  // blindedKey needs room for BLINDED_KEY_MAX_LEN bytes. Returns the blinded
  // public key's length, 0 (logged) for a type that cannot be blinded.
  size_t GetBlindedKey(const char* date, uint8_t* blindedKey) const;
  // privateKey is the destination's signing private key of the signing type
  // (for Ed25519 the 32-byte seed). blindedPrivateKey receives the blinded
  // key of the blinded type (half the public key length), blindedPublicKey
  // its public key. Returns the public key's length, 0 (logged) when the type
  // cannot be blinded.
  size_t BlindPrivateKey(const uint8_t* privateKey, const char* date, uint8_t* blindedPrivateKey,
                         uint8_t* blindedPublicKey) const;

  // The network-database key of the encrypted record for the date, today's
  // (network time) when date is null. All zero (logged) when the type cannot
  // be blinded.
  IdentHash GetStoreHash(const char* date = nullptr) const;

 private:
  // The 64 bytes that blinding for the date reduces to its secret shift.
  void GenerateAlpha(const char* date, uint8_t* seed) const;
  // A || stA || stA', the key data the credential and alpha hash.
  std::vector<uint8_t> KeyData() const;

  std::vector<uint8_t> m_PublicKey;
  uint16_t m_SigType = 0;
  uint16_t m_BlindedSigType = 0;
  bool m_IsClientAuth = false;
};

}  // namespace data
}  // namespace i2p

#endif
