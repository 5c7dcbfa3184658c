#ifndef DATA_IDENTITY_H
#define DATA_IDENTITY_H

// Public identities of routers and destinations.
//
// An identity is the 387-byte standard part (encryption key area, signing key
// area, certificate header) followed by the certificate payload. A key
// certificate names the signing-key and crypto-key types and carries the part
// of a signing key that does not fit into the 128-byte area. The SHA-256 of
// the serialized identity is the router's or destination's name everywhere.
//
// An IdentityEx is written only while it is built, parsed or assigned; after
// that it is shared read-only and verified with from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/CryptoKey.h"
#include "crypto/Signature.h"
#include "data/Tag.h"

namespace i2p {
namespace data {

constexpr size_t DEFAULT_IDENTITY_SIZE = 387;  // standard part, null certificate

constexpr uint8_t CERTIFICATE_TYPE_NULL = 0;
constexpr uint8_t CERTIFICATE_TYPE_KEY = 5;
// Signing type and crypto type, two bytes each, before any excess key bytes.
constexpr size_t KEY_CERTIFICATE_HEADER_LEN = 4;
// Payloads up to this length are kept inside the object.
constexpr size_t IDENTITY_INLINE_PAYLOAD_LEN = 8;

// The legacy ElGamal and DSA key set, 660 bytes.
struct Keys {
  uint8_t privateKey[256];
  uint8_t signingPrivateKey[20];
  uint8_t publicKey[256];
  uint8_t signingKey[128];
};
static_assert(sizeof(Keys) == 660, "Keys is the 660-byte legacy layout");

// The standard identity exactly as on the wire.
struct Identity {
  uint8_t publicKey[256];
  uint8_t signingKey[128];
  uint8_t certificate[3];  // type, then payload length big-endian

  Identity() = default;
  explicit Identity(const Keys& keys) { *this = keys; }
  Identity& operator=(const Keys& keys);

  // Copies 387 bytes; 0 when len is below that.
  size_t FromBuffer(const uint8_t* buf, size_t len);
  IdentHash Hash() const;  // SHA-256 of the 387 bytes

  operator uint8_t*() & { return reinterpret_cast<uint8_t*>(this); }
  operator const uint8_t*() const& { return reinterpret_cast<const uint8_t*>(this); }
  // A copy's bytes end with the expression: a caller keeps the copy.
  operator const uint8_t*() const&& = delete;
};
static_assert(sizeof(Identity) == DEFAULT_IDENTITY_SIZE, "Identity is the 387-byte layout");

// Length of the identity at the start of buf, read from its certificate
// header without parsing; 0 when the buffer cannot hold it.
size_t GetIdentityBufferLen(const uint8_t* buf, size_t len);

class IdentityEx {
 public:
  IdentityEx();
  // publicKey: 32 bytes for crypto type 4, else 256 bytes; may be null, in
  // which case the encryption area is random filler. signingKey: the public
  // key of signingType, of its full length.
  IdentityEx(const uint8_t* publicKey, const uint8_t* signingKey,
             uint16_t signingType = i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1,
             uint16_t cryptoType = i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL);
  IdentityEx(const uint8_t* buf, size_t len);
  IdentityEx(const IdentityEx& other);
  explicit IdentityEx(const Identity& standard);
  ~IdentityEx();

  IdentityEx& operator=(const IdentityEx& other);
  IdentityEx& operator=(const Identity& standard);

  // The serialized length, or 0 (logged) when buf holds no identity.
  size_t FromBuffer(const uint8_t* buf, size_t len);
  // The serialized length, or 0 without writing when len is too small.
  size_t ToBuffer(uint8_t* buf, size_t len) const;
  size_t FromBase64(std::string_view s);
  std::string ToBase64() const;

  const IdentHash& GetIdentHash() const { return m_IdentHash; }
  size_t GetFullLen() const { return m_ExtendedLen + DEFAULT_IDENTITY_SIZE; }
  // A copy: most identities keep their filler once (see below).
  Identity GetStandardIdentity() const;
  // Writable for the owner of the keys, which may change the filler and then
  // recalculates the hash; only while the identity is not shared yet, as it
  // keeps its 387 bytes whole from then on (until it is given other bytes,
  // which end the reference).
  Identity& EditStandardIdentity();

  // The key at the start of the encryption area.
  const uint8_t* GetEncryptionPublicKey() const;
  uint8_t* GetEncryptionPublicKeyBuffer() { return EditStandardIdentity().publicKey; }

  uint16_t GetSigningKeyType() const;
  uint16_t GetCryptoKeyType() const;
  bool IsRSA() const;

  size_t GetSigningPublicKeyLen() const;
  const uint8_t* GetSigningPublicKeyBuffer() const;
  size_t GetSignatureLen() const;
  size_t GetSigningPrivateKeyLen() const;
  bool Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const;
  // False for a signing type without a verifier; the size queries above then
  // give the DSA sizes.
  bool HasVerifier() const { return m_Verifier != nullptr || m_VerifiesEd25519; }

  // Serializes into buf (GetFullLen() bytes) or a temporary array and stores
  // the SHA-256 of it.
  void RecalculateIdentHash(uint8_t* buf = nullptr);

  // Over key, or over the encryption area when key is null.
  std::shared_ptr<i2p::crypto::CryptoKeyEncryptor> CreateEncryptor(const uint8_t* key) const;

  // The certificate payload as stored (GetFullLen() - 387 bytes).
  const uint8_t* GetExtendedBuffer() const;
  size_t GetExtendedLen() const { return m_ExtendedLen; }

  bool operator==(const IdentityEx& other) const { return m_IdentHash == other.m_IdentHash; }
  bool operator!=(const IdentityEx& other) const { return !(*this == other); }

  // A verifier without a key, or null (logged) for a type that has none.
  static std::unique_ptr<i2p::crypto::Verifier> CreateVerifier(uint16_t signingType);
  // Null (logged) for an unknown type.
  static std::shared_ptr<i2p::crypto::CryptoKeyEncryptor> CreateEncryptor(uint16_t cryptoType,
                                                                          const uint8_t* key);

 private:
  void CreateVerifier();  // for the current certificate; keeps an existing one
  void DropVerifier();
  void SetExtended(const uint8_t* payload, size_t len);
  void FreeExtendedHeap();
  // Keeps standard, compact when its key types and filler allow (the
  // certificate payload is set first).
  void SetStandard(const Identity& standard);
  // Whether the key types place two 32-byte keys at the ends of the areas.
  bool HasKeysAtTheEnds(const Identity& standard) const;
  void WriteStandard(uint8_t* buf) const;  // the 387 bytes
  uint8_t GetCertificateType() const;
  const uint8_t* GetEd25519Key() const;

  // Nearly every identity is an X25519 key and an Ed25519 (or RedDSA) key
  // with ten copies of one 32-byte filler between them. Such an identity
  // keeps its first 32 bytes (the encryption key), the filler once and its
  // last 35 (the signing key and the certificate header): 288 bytes less
  // than the whole, in one of the largest objects each stored record keeps.
  // With those keys and padding that repeats no filler (older routers'), the
  // 288 bytes after the first 32 of padding are kept apart on the heap (m_Rest).
  // Any other keeps its 387 bytes whole on the heap. The empty identity is
  // compact: all its bytes are zero.
  static constexpr size_t kCompactHeadLen = 32, kCompactFillerLen = 32, kCompactFillerCopies = 10;
  static constexpr size_t kCompactTailLen =
      DEFAULT_IDENTITY_SIZE - kCompactHeadLen - kCompactFillerCopies * kCompactFillerLen;
  static constexpr size_t kCompactRestLen = (kCompactFillerCopies - 1) * kCompactFillerLen;
  struct Compact {
    uint8_t head[kCompactHeadLen];
    uint8_t filler[kCompactFillerLen];
    uint8_t tail[kCompactTailLen];
  };
  static_assert(kCompactTailLen == 32 + 3, "the tail is the Ed25519 key and the header");
  std::unique_ptr<Identity> m_Whole;  // null while compact
  std::unique_ptr<uint8_t[]> m_Rest;  // null unless compact with padding of no repeats
  Compact m_Compact;
  // The flag, the lengths and the payload (or the pointer to a longer one)
  // fill the bytes between the compact part and the 8-aligned hash. A
  // payload length is two bytes on the wire.
  // Ed25519 (and RedDSA) keys, nearly every router's, are verified straight
  // from the signing area, without a verifier object of their own.
  bool m_VerifiesEd25519;
  uint16_t m_ExtendedLen;
  uint16_t m_ExtendedHeapSize;  // 0 while the payload is inline
  union {
    uint8_t bytes[IDENTITY_INLINE_PAYLOAD_LEN];
    uint8_t* heap;  // longer payloads, owned
  } m_Extended;
  IdentHash m_IdentHash;
  std::unique_ptr<i2p::crypto::Verifier> m_Verifier;  // other signing types
};

// A parsed identity from the process-wide thread-safe pool; the object goes
// back to the pool when its last holder lets go. Always returns an object:
// after a failed parse it holds no usable identity (its length and signature
// checks fail). The network database hands these out for the records it reads.
std::shared_ptr<const IdentityEx> NewIdentity(const uint8_t* buf, size_t len);
// Gives the pool's free identities back to the system.
void CleanUpIdentityPool();

}  // namespace data
}  // namespace i2p

#endif
