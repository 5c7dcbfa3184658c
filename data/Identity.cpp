/*
 * Holds a destination's or router's public identity: 384 bytes of key areas, a 3-byte certificate
 * header and an optional certificate payload, together with their SHA-256 hash. IdentityEx keeps
 * the first 387 bytes either whole or in a compact form without the repeated filler, and the
 * payload either inline or on the heap. Everything that fills an identity goes through
 * SetExtended, then SetStandard, then the verifier, because the payload names the key types on
 * which the later steps depend. Verify, the key getters and CreateEncryptor read those types back.
 * NewIdentity hands out pooled, shared identities.
 */
#include "data/Identity.h"

#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/MemoryPool.h"
#include "crypto/Random.h"
#include "crypto/SignatureDSA.h"
#include "crypto/SignatureECDSA.h"
#include "crypto/SignatureEdDSA.h"
#include "crypto/SignatureGost.h"

namespace i2p {
namespace data {

using namespace i2p::crypto;

namespace {

constexpr size_t kSigningAreaLen = 128;
constexpr size_t kEncryptionAreaLen = 256;
constexpr size_t kFillerLen = 32;

// len must be a multiple of 32, as each pass copies a full block; the calls here use 256, 224 and
// 96.
void FillWith(uint8_t* dst, size_t len, const uint8_t* filler) {
  for (size_t off = 0; off < len; off += kFillerLen) std::memcpy(dst + off, filler, kFillerLen);
}

// The crypto types whose key in the encryption area is one X25519 key.
bool IsX25519Key(uint16_t cryptoType) {
  return cryptoType == CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET ||
         cryptoType == CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM512 ||
         cryptoType == CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM768 ||
         cryptoType == CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM1024;
}

// Gives the key getters a lasting block of zeros to point into when a compact identity holds no
// such key.
const Identity& EmptyIdentity() {
  static const Identity empty{};
  return empty;
}

}  // namespace

// The zeroed certificate has type 0 and payload length 0, so the identity is complete in its 387
// bytes.
Identity& Identity::operator=(const Keys& keys) {
  std::memcpy(publicKey, keys.publicKey, sizeof(publicKey));
  std::memcpy(signingKey, keys.signingKey, sizeof(signingKey));
  std::memset(certificate, 0, sizeof(certificate));
  return *this;
}

// Copies straight over the object, which relies on Identity being plain bytes in wire order. A
// payload after the header is not taken.
size_t Identity::FromBuffer(const uint8_t* buf, size_t len) {
  if (len < DEFAULT_IDENTITY_SIZE) return 0;
  std::memcpy(this, buf, DEFAULT_IDENTITY_SIZE);
  return DEFAULT_IDENTITY_SIZE;
}

// Covers only the fixed part, so it is the ident hash only of an identity whose certificate has no
// payload.
IdentHash Identity::Hash() const {
  IdentHash hash;
  SHA256(*this, DEFAULT_IDENTITY_SIZE, hash);
  return hash;
}

// The last two bytes of the fixed part are the payload length: with 4 there, the result is 387 + 4
// = 391, or 0 if the buffer ends sooner.
size_t GetIdentityBufferLen(const uint8_t* buf, size_t len) {
  if (len < DEFAULT_IDENTITY_SIZE) return 0;
  size_t full = DEFAULT_IDENTITY_SIZE + bufbe16toh(buf + DEFAULT_IDENTITY_SIZE - 2);
  return full <= len ? full : 0;
}

// The other constructors delegate here first, because SetExtended and SetStandard inspect the
// present state before replacing it. No verifier is made, so Verify fails on an empty identity.
IdentityEx::IdentityEx()
    : m_Compact{},
      m_VerifiesEd25519(false),
      m_ExtendedLen(0),
      m_ExtendedHeapSize(0),
      m_Extended{} {
  m_IdentHash.Fill(0);
}

// One random 32-byte block is repeated through the unused space. With an X25519 ratchet key and an
// Ed25519 key it appears 224 / 32 = 7 times in the first area and 96 / 32 = 3 times in the second,
// which lets SetStandard store it once. A null publicKey leaves filler in the key's place.
IdentityEx::IdentityEx(const uint8_t* publicKey, const uint8_t* signingKey, uint16_t signingType,
                       uint16_t cryptoType)
    : IdentityEx() {
  uint8_t filler[kFillerLen];
  i2p::crypto::RandBytes(filler, sizeof(filler));
  Identity standard{};
  uint8_t* encryptionArea = standard.publicKey;
  if (cryptoType == CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET) {
    std::memcpy(encryptionArea, publicKey ? publicKey : filler, kFillerLen);
    FillWith(encryptionArea + kFillerLen, kEncryptionAreaLen - kFillerLen, filler);
  } else if (publicKey) {
    // For the other crypto types a given public key must supply the full 256 bytes.
    std::memcpy(encryptionArea, publicKey, kEncryptionAreaLen);
  } else {
    FillWith(encryptionArea, kEncryptionAreaLen, filler);
  }

  uint8_t* signingArea = standard.signingKey;
  // DSA keys fill the area and need no key certificate. There is then no payload to hash and
  // nowhere to record cryptoType.
  if (signingType == SIGNING_KEY_TYPE_DSA_SHA1) {
    std::memcpy(signingArea, signingKey, kSigningAreaLen);
    SetStandard(standard);
    m_IdentHash = standard.Hash();
    CreateVerifier();
    return;
  }

  // A key shorter than the area ends at its end; whatever precedes it is
  // filler. Types we cannot place leave the area as constructed: all zero.
  uint8_t excess[4];
  size_t excessLen = 0;
  auto rightAligned = [signingArea, signingKey](size_t keyLen) {
    std::memcpy(signingArea + kSigningAreaLen - keyLen, signingKey, keyLen);
  };
  switch (signingType) {
    case SIGNING_KEY_TYPE_ECDSA_SHA256_P256:
      // Padding here is random throughout, not the repeated block, as these identities are kept
      // whole anyway.
      i2p::crypto::RandBytes(signingArea, kSigningAreaLen - ECDSAP256_KEY_LENGTH);
      rightAligned(ECDSAP256_KEY_LENGTH);
      break;
    case SIGNING_KEY_TYPE_ECDSA_SHA384_P384:
      i2p::crypto::RandBytes(signingArea, kSigningAreaLen - ECDSAP384_KEY_LENGTH);
      rightAligned(ECDSAP384_KEY_LENGTH);
      break;
    case SIGNING_KEY_TYPE_ECDSA_SHA512_P521:
      // A P-521 key has 132 bytes: 128 fill the area and the last 4 travel in the certificate
      // payload.
      excessLen = ECDSAP521_KEY_LENGTH - kSigningAreaLen;
      std::memcpy(signingArea, signingKey, kSigningAreaLen);
      std::memcpy(excess, signingKey + kSigningAreaLen, excessLen);
      break;
    case SIGNING_KEY_TYPE_RSA_SHA256_2048:
    case SIGNING_KEY_TYPE_RSA_SHA384_3072:
    case SIGNING_KEY_TYPE_RSA_SHA512_4096:
      LogPrint(eLogError, "Identity: RSA signing key type ", signingType, " is not supported");
      break;
    case SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519:
    case SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519:
      FillWith(signingArea, kSigningAreaLen - EDDSA25519_PUBLIC_KEY_LENGTH, filler);
      rightAligned(EDDSA25519_PUBLIC_KEY_LENGTH);
      break;
    case SIGNING_KEY_TYPE_GOST_GOSTR3411256_GOSTR3410CRYPTOPROA:
      i2p::crypto::RandBytes(signingArea, kSigningAreaLen - GOSTR3410_256_PUBLIC_KEY_LENGTH);
      rightAligned(GOSTR3410_256_PUBLIC_KEY_LENGTH);
      break;
    case SIGNING_KEY_TYPE_GOST_GOSTR3411512_GOSTR3410TC26A512:
      // This key is 128 bytes long and fills the area, so there is nothing to pad.
      rightAligned(GOSTR3410_512_PUBLIC_KEY_LENGTH);
      break;
    default:
      LogPrint(eLogError, "Identity: Signing key type ", signingType, " is not supported");
  }

  // Two 2-byte types and then the excess key bytes: 4 bytes in all, or 8 for P-521.
  uint8_t payload[KEY_CERTIFICATE_HEADER_LEN + sizeof(excess)];
  size_t payloadLen = KEY_CERTIFICATE_HEADER_LEN + excessLen;
  htobe16buf(payload, signingType);
  htobe16buf(payload + 2, cryptoType);
  if (excessLen) std::memcpy(payload + KEY_CERTIFICATE_HEADER_LEN, excess, excessLen);
  standard.certificate[0] = CERTIFICATE_TYPE_KEY;
  htobe16buf(standard.certificate + 1, payloadLen);
  // The payload goes first because SetStandard reads the key types from it to choose the storage
  // form. The hash and the verifier need both parts in place.
  SetExtended(payload, payloadLen);
  SetStandard(standard);
  RecalculateIdentHash();
  CreateVerifier();
}

IdentityEx::IdentityEx(const uint8_t* buf, size_t len) : IdentityEx() { FromBuffer(buf, len); }

IdentityEx::IdentityEx(const IdentityEx& other) : IdentityEx() { *this = other; }

IdentityEx::IdentityEx(const Identity& standard) : IdentityEx() { *this = standard; }

IdentityEx::~IdentityEx() { FreeExtendedHeap(); }

// A deep copy: payload and fixed part are duplicated and the verifier is built anew, so the two
// objects share nothing.
IdentityEx& IdentityEx::operator=(const IdentityEx& other) {
  if (this == &other) return *this;
  m_IdentHash = other.m_IdentHash;
  SetExtended(other.GetExtendedBuffer(), other.m_ExtendedLen);
  SetStandard(other.GetStandardIdentity());
  DropVerifier();
  CreateVerifier();
  return *this;
}

IdentityEx& IdentityEx::operator=(const Identity& standard) {
  m_IdentHash = standard.Hash();
  // No payload comes with a bare Identity. Even if its certificate says key type, the type getters
  // then fall back to DSA and ElGamal, and the bytes are kept whole.
  SetExtended(nullptr, 0);
  SetStandard(standard);
  DropVerifier();
  CreateVerifier();
  return *this;
}

// payload must not point into this object's own heap buffer, which may be freed before the copy. A
// heap buffer that is large enough is reused; a payload short enough to go inline releases it.
void IdentityEx::SetExtended(const uint8_t* payload, size_t len) {
  if (len > UINT16_MAX) len = 0;  // never: every caller's length came in two bytes
  if (len > IDENTITY_INLINE_PAYLOAD_LEN) {
    if (m_ExtendedHeapSize < len) {
      FreeExtendedHeap();
      m_Extended.heap = new uint8_t[len];
      m_ExtendedHeapSize = static_cast<uint16_t>(len);
    }
    std::memcpy(m_Extended.heap, payload, len);
  } else {
    FreeExtendedHeap();
    if (len) std::memcpy(m_Extended.bytes, payload, len);
  }
  m_ExtendedLen = static_cast<uint16_t>(len);  // at most 65535: a two-byte length
}

// A heap size of 0 marks the inline form, so a repeated call does nothing. GetExtendedBuffer uses
// the same mark to choose between the two.
void IdentityEx::FreeExtendedHeap() {
  if (!m_ExtendedHeapSize) return;
  delete[] m_Extended.heap;
  m_ExtendedHeapSize = 0;
  std::memset(m_Extended.bytes, 0, sizeof(m_Extended.bytes));
}

const uint8_t* IdentityEx::GetExtendedBuffer() const {
  return m_ExtendedHeapSize ? m_Extended.heap : m_Extended.bytes;
}

// Decides whether the compact form fits. The fixed part comes as an argument since it is not
// stored yet, while the types come from the payload that SetExtended has already stored.
bool IdentityEx::HasKeysAtTheEnds(const Identity& standard) const {
  if (standard.certificate[0] != CERTIFICATE_TYPE_KEY || m_ExtendedLen < KEY_CERTIFICATE_HEADER_LEN)
    return false;
  uint16_t signingType = bufbe16toh(GetExtendedBuffer());
  uint16_t cryptoType = bufbe16toh(GetExtendedBuffer() + 2);
  // The keys these types place in the two areas are 32 bytes each, at the
  // start of the one and the end of the other.
  if (signingType != SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519 &&
      signingType != SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519)
    return false;
  return IsX25519Key(cryptoType);
}

// Keeps one form at a time: m_Whole is set for the whole form and null for the compact one, and
// m_Rest exists only when the compact form's middle does not repeat. standard must not refer to
// m_Whole itself, which is released before the bytes are copied.
void IdentityEx::SetStandard(const Identity& standard) {
  if (!HasKeysAtTheEnds(standard)) {
    m_Rest.reset();
    if (!m_Whole) m_Whole = std::make_unique<Identity>();
    *m_Whole = standard;
    return;
  }
  m_Whole.reset();
  const uint8_t* bytes = standard;
  std::memcpy(m_Compact.head, bytes, kCompactHeadLen);
  std::memcpy(m_Compact.filler, bytes + kCompactHeadLen, kCompactFillerLen);
  std::memcpy(m_Compact.tail, bytes + DEFAULT_IDENTITY_SIZE - kCompactTailLen, kCompactTailLen);
  const uint8_t* rest = bytes + kCompactHeadLen + kCompactFillerLen;
  // Each later block is compared with the first. Other routers may pad with anything, and a single
  // differing byte means the middle must be kept in full, or the hash of the rebuilt identity
  // would change.
  bool repeats = true;
  for (size_t i = 0; i + 1 < kCompactFillerCopies && repeats; i++)
    repeats = std::memcmp(rest + i * kCompactFillerLen, m_Compact.filler, kCompactFillerLen) == 0;
  if (repeats) {
    m_Rest.reset();
    return;
  }
  if (!m_Rest) m_Rest = std::make_unique<uint8_t[]>(kCompactRestLen);
  std::memcpy(m_Rest.get(), rest, kCompactRestLen);
}

// The exact inverse of SetStandard: the bytes must come out identical, since the ident hash and
// any signature over the identity depend on them. buf needs room for 387 bytes.
void IdentityEx::WriteStandard(uint8_t* buf) const {
  if (m_Whole) {
    std::memcpy(buf, m_Whole.get(), DEFAULT_IDENTITY_SIZE);
    return;
  }
  std::memcpy(buf, m_Compact.head, kCompactHeadLen);
  // Points past the first filler block, which is why that block is written at rest minus one block
  // length.
  uint8_t* rest = buf + kCompactHeadLen + kCompactFillerLen;
  std::memcpy(rest - kCompactFillerLen, m_Compact.filler, kCompactFillerLen);
  if (m_Rest) {
    std::memcpy(rest, m_Rest.get(), kCompactRestLen);
  } else {
    for (size_t i = 0; i + 1 < kCompactFillerCopies; i++)
      std::memcpy(rest + i * kCompactFillerLen, m_Compact.filler, kCompactFillerLen);
  }
  std::memcpy(buf + DEFAULT_IDENTITY_SIZE - kCompactTailLen, m_Compact.tail, kCompactTailLen);
}

Identity IdentityEx::GetStandardIdentity() const {
  Identity standard;
  WriteStandard(standard);
  return standard;
}

// Switches to the whole form so that there are real bytes to edit; it lasts until the next
// SetStandard. Neither the hash nor an existing verifier object follows the edits:
// RecalculateIdentHash renews the hash.
Identity& IdentityEx::EditStandardIdentity() {
  if (!m_Whole) {
    // The copy must be built before m_Rest is released, because it is assembled from it.
    m_Whole = std::make_unique<Identity>(GetStandardIdentity());
    m_Rest.reset();
  }
  return *m_Whole;
}

// The tail ends with the three certificate header bytes, type first and then the length.
uint8_t IdentityEx::GetCertificateType() const {
  return m_Whole ? m_Whole->certificate[0] : m_Compact.tail[kCompactTailLen - 3];
}

// The key is the last 32 bytes of the signing area, at offset 96, and the compact tail begins with
// it.
const uint8_t* IdentityEx::GetEd25519Key() const {
  return m_Whole ? m_Whole->signingKey + kSigningAreaLen - EDDSA25519_PUBLIC_KEY_LENGTH
                 : m_Compact.tail;
}

// In the compact form only the 32 bytes of the X25519 key may be read through the result, not a
// whole 256-byte area. The pointer lasts no longer than the present contents of the identity.
const uint8_t* IdentityEx::GetEncryptionPublicKey() const {
  if (m_Whole) return m_Whole->publicKey;
  // Compact without an X25519 key is only the empty identity, all zero.
  return IsX25519Key(GetCryptoKeyType()) ? m_Compact.head : EmptyIdentity().publicKey;
}

// A buffer below 387 bytes leaves the object untouched. A certificate length that overruns the
// buffer still stores the fixed part, but without payload or verifier, so Verify then returns
// false; the hash is not recalculated.
size_t IdentityEx::FromBuffer(const uint8_t* buf, size_t len) {
  if (len < DEFAULT_IDENTITY_SIZE) {
    LogPrint(eLogError, "Identity: Buffer length ", len, " is too small");
    return 0;
  }
  Identity standard;
  standard.FromBuffer(buf, len);
  size_t payloadLen = bufbe16toh(buf + DEFAULT_IDENTITY_SIZE - 2);
  // Unsigned subtraction is fine after the first check. With len 391 there are 4 bytes left, so a
  // length of 4 passes and 5 is refused.
  if (payloadLen > len - DEFAULT_IDENTITY_SIZE) {
    LogPrint(eLogError, "Identity: Certificate length ", payloadLen, " exceeds buffer length ",
             len - DEFAULT_IDENTITY_SIZE);
    SetExtended(nullptr, 0);
    SetStandard(standard);
    // The old key no longer belongs to the bytes now held.
    DropVerifier();
    return 0;
  }
  SetExtended(buf + DEFAULT_IDENTITY_SIZE, payloadLen);
  SetStandard(standard);
  size_t fullLen = DEFAULT_IDENTITY_SIZE + payloadLen;
  // Hashes the input directly, payload included, which gives the same bytes ToBuffer would write.
  SHA256(buf, fullLen, m_IdentHash);
  DropVerifier();
  CreateVerifier();
  return fullLen;
}

// Returns 0 and writes nothing when the buffer is too small.
size_t IdentityEx::ToBuffer(uint8_t* buf, size_t len) const {
  size_t fullLen = GetFullLen();
  if (len < fullLen) return 0;
  WriteStandard(buf);
  if (m_ExtendedLen) std::memcpy(buf + DEFAULT_IDENTITY_SIZE, GetExtendedBuffer(), m_ExtendedLen);
  return fullLen;
}

size_t IdentityEx::FromBase64(std::string_view s) {
  // Four characters carry three bytes, and 3 more cover rounding: an identity of 391 bytes takes
  // 524 characters, for which 396 bytes are set aside.
  std::vector<uint8_t> buf(s.size() * 3 / 4 + 3);
  size_t len = Base64ToByteStream(s, buf.data(), buf.size());
  return FromBuffer(buf.data(), len);
}

std::string IdentityEx::ToBase64() const {
  std::vector<uint8_t> buf(GetFullLen());
  size_t len = ToBuffer(buf.data(), buf.size());
  return ByteStreamToBase64(buf.data(), len);
}

// Without a key certificate, or with a payload too short to hold the type, the identity counts as
// DSA.
uint16_t IdentityEx::GetSigningKeyType() const {
  if (GetCertificateType() == CERTIFICATE_TYPE_KEY && m_ExtendedLen >= 2)
    return bufbe16toh(GetExtendedBuffer());
  return SIGNING_KEY_TYPE_DSA_SHA1;
}

// Needs 4 payload bytes, as the crypto type follows the signing type; with less it is ElGamal.
uint16_t IdentityEx::GetCryptoKeyType() const {
  if (GetCertificateType() == CERTIFICATE_TYPE_KEY && m_ExtendedLen >= 4)
    return bufbe16toh(GetExtendedBuffer() + 2);
  return CRYPTO_KEY_TYPE_ELGAMAL;
}

bool IdentityEx::IsRSA() const {
  uint16_t type = GetSigningKeyType();
  return type >= SIGNING_KEY_TYPE_RSA_SHA256_2048 && type <= SIGNING_KEY_TYPE_RSA_SHA512_4096;
}

// Without a verifier the DSA length is reported, so callers get a length even for an unsupported
// type.
size_t IdentityEx::GetSigningPublicKeyLen() const {
  if (m_VerifiesEd25519) return EDDSA25519_PUBLIC_KEY_LENGTH;
  return m_Verifier ? m_Verifier->GetPublicKeyLen() : DSA_PUBLIC_KEY_LENGTH;
}

// Null for a key longer than 128 bytes, such as P-521, whose parts lie in two places and cannot be
// given as one pointer. Shorter keys sit at the end of the area.
const uint8_t* IdentityEx::GetSigningPublicKeyBuffer() const {
  size_t keyLen = GetSigningPublicKeyLen();
  if (keyLen > kSigningAreaLen) return nullptr;
  if (m_Whole) return m_Whole->signingKey + kSigningAreaLen - keyLen;
  if (keyLen == EDDSA25519_PUBLIC_KEY_LENGTH) return m_Compact.tail;
  // Reached only by the empty identity, since a compact one with contents has a 32-byte signing
  // key.
  return EmptyIdentity().signingKey + kSigningAreaLen - keyLen;
}

size_t IdentityEx::GetSignatureLen() const {
  if (m_VerifiesEd25519) return EDDSA25519_SIGNATURE_LENGTH;
  return m_Verifier ? m_Verifier->GetSignatureLen() : DSA_SIGNATURE_LENGTH;
}

size_t IdentityEx::GetSigningPrivateKeyLen() const {
  // Half of a 64-byte signature: 32 bytes.
  if (m_VerifiesEd25519) return EDDSA25519_SIGNATURE_LENGTH / 2;
  return m_Verifier ? m_Verifier->GetPrivateKeyLen() : GetSignatureLen() / 2;
}

// Ed25519 and RedDSA need no verifier object; the key is read from the stored bytes at each call.
// For the rest, a missing verifier means false.
bool IdentityEx::Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const {
  if (m_VerifiesEd25519)
    return EDDSA25519Verifier::VerifyWithKey(GetEd25519Key(), buf, len, signature);
  return m_Verifier && m_Verifier->Verify(buf, len, signature);
}

// A buf passed in must have room for GetFullLen() bytes and holds the serialised identity
// afterwards; with null a temporary is used.
void IdentityEx::RecalculateIdentHash(uint8_t* buf) {
  size_t fullLen = GetFullLen();
  std::vector<uint8_t> local;
  if (!buf) {
    local.resize(fullLen);
    buf = local.data();
  }
  ToBuffer(buf, fullLen);
  SHA256(buf, fullLen, m_IdentHash);
}

std::shared_ptr<CryptoKeyEncryptor> IdentityEx::CreateEncryptor(const uint8_t* key) const {
  return CreateEncryptor(GetCryptoKeyType(), key ? key : GetEncryptionPublicKey());
}

// Both marks must go, because CreateVerifier returns at once while either is set and would keep
// the old key in use.
void IdentityEx::DropVerifier() {
  m_Verifier.reset();
  m_VerifiesEd25519 = false;
}

// Call it only after the payload and the fixed part are in place. If the type is unsupported or
// the payload too short, no verifier is set and Verify returns false.
void IdentityEx::CreateVerifier() {
  if (m_Verifier || m_VerifiesEd25519) return;
  uint16_t type = GetSigningKeyType();
  if (type == SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519 ||
      type == SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519) {
    m_VerifiesEd25519 = true;  // the key stays where it is, in the signing area
    return;
  }
  auto verifier = CreateVerifier(type);
  if (!verifier) return;
  size_t keyLen = verifier->GetPublicKeyLen();
  const Identity standard = GetStandardIdentity();
  if (keyLen <= kSigningAreaLen) {
    verifier->SetPublicKey(standard.signingKey + kSigningAreaLen - keyLen);
  } else {
    // The excess key bytes follow the two type fields of the payload.
    size_t excessLen = keyLen - kSigningAreaLen;
    // P-521 needs 4 + 4 = 8 payload bytes; with fewer, the copy below would read past the payload.
    if (m_ExtendedLen < KEY_CERTIFICATE_HEADER_LEN + excessLen) {
      LogPrint(eLogError, "Identity: Certificate length ", m_ExtendedLen,
               " is too short for signing key type ", type);
      return;
    }
    // Joins the two parts again, 128 bytes from the area and the excess from the payload, undoing
    // the split made by the constructor.
    std::vector<uint8_t> key(keyLen);
    std::memcpy(key.data(), standard.signingKey, kSigningAreaLen);
    std::memcpy(key.data() + kSigningAreaLen, GetExtendedBuffer() + KEY_CERTIFICATE_HEADER_LEN,
                excessLen);
    verifier->SetPublicKey(key.data());
  }
  // Stored only once its key is set, so no other method meets a verifier without one.
  m_Verifier = std::move(verifier);
}

// The verifier comes without a key; the caller has to set one before use.
std::unique_ptr<Verifier> IdentityEx::CreateVerifier(uint16_t signingType) {
  switch (signingType) {
    case SIGNING_KEY_TYPE_DSA_SHA1:
      return std::make_unique<DSAVerifier>();
    case SIGNING_KEY_TYPE_ECDSA_SHA256_P256:
      return std::make_unique<ECDSAP256Verifier>();
    case SIGNING_KEY_TYPE_ECDSA_SHA384_P384:
      return std::make_unique<ECDSAP384Verifier>();
    case SIGNING_KEY_TYPE_ECDSA_SHA512_P521:
      return std::make_unique<ECDSAP521Verifier>();
    case SIGNING_KEY_TYPE_RSA_SHA256_2048:
    case SIGNING_KEY_TYPE_RSA_SHA384_3072:
    case SIGNING_KEY_TYPE_RSA_SHA512_4096:
      LogPrint(eLogError, "Identity: RSA signing key type ", signingType, " is not supported");
      return nullptr;
    case SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519:
    case SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519:  // RedDSA signatures verify as Ed25519
      return std::make_unique<EDDSA25519Verifier>();
    case SIGNING_KEY_TYPE_GOST_GOSTR3411256_GOSTR3410CRYPTOPROA:
      return std::make_unique<GOSTR3410_256_Verifier>(eGOSTR3410CryptoProA);
    case SIGNING_KEY_TYPE_GOST_GOSTR3411512_GOSTR3410TC26A512:
      return std::make_unique<GOSTR3410_512_Verifier>(eGOSTR3410TC26A512);
    default:
      LogPrint(eLogError, "Identity: Signing key type ", signingType, " is not supported");
      return nullptr;
  }
}

// A null key gives null without a log entry, an unknown type gives null with one, so callers must
// check the result.
std::shared_ptr<CryptoKeyEncryptor> IdentityEx::CreateEncryptor(uint16_t cryptoType,
                                                                const uint8_t* key) {
  switch (cryptoType) {
    case CRYPTO_KEY_TYPE_ELGAMAL:
      return key ? std::make_shared<ElGamalEncryptor>(key) : nullptr;
    case CRYPTO_KEY_TYPE_ECIES_P256:
      return key ? std::make_shared<ECIESP256Encryptor>(key) : nullptr;
    case CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET:
    // The ML-KEM variants share the ratchet encryptor because their key in the identity is also a
    // single X25519 key.
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM512:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM768:
    case CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM1024:
      return key ? std::make_shared<ECIESX25519AEADRatchetEncryptor>(key) : nullptr;
    default:
      LogPrint(eLogError, "Identity: Unknown crypto key type ", cryptoType);
      return nullptr;
  }
}

namespace {

// Never destroyed: identities handed out may outlive every static object.
i2p::util::MemoryPoolMt<IdentityEx>& IdentityPool() {
  static auto* pool = new i2p::util::MemoryPoolMt<IdentityEx>();
  return *pool;
}

}  // namespace

std::shared_ptr<const IdentityEx> NewIdentity(const uint8_t* buf, size_t len) {
  // Parsed outside the pool's lock: making the verifier is the costly part.
  auto identity = i2p::util::MemoryPoolMt<IdentityEx>::AcquireSharedFrom<IdentityPool>();
  // The result is not passed on: after a failed parse the caller still gets an identity, one
  // without a verifier, so Verify returns false.
  identity->FromBuffer(buf, len);
  return identity;
}

// The pool object itself stays, so identities still in use can be given back later.
void CleanUpIdentityPool() { IdentityPool().CleanUpMt(); }

}  // namespace data
}  // namespace i2p
