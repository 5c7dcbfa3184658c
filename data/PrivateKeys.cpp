/*
 * Holds one key set and turns it into bytes, signatures and decryptors. Reading, assigning,
 * generating or updating keys fills the members first and builds the signer last, because its type
 * comes from the identity or, with an offline signature, from the stored block. A nonzero
 * transient signature length marks the offline state, so the block, both transient lengths and the
 * signing key have to change together. CreateSigner keeps an existing signer, so code that
 * replaces keys resets it first.
 */
#include "data/PrivateKeys.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "crypto/ElGamal.h"
#include "crypto/Random.h"
#include "crypto/SignatureDSA.h"
#include "crypto/SignatureECDSA.h"
#include "crypto/SignatureEdDSA.h"
#include "crypto/SignatureGost.h"

namespace i2p {
namespace data {

using namespace i2p::crypto;

namespace {

constexpr size_t kOfflineHeaderLen = 6;  // expiry and transient type

// ORs all bytes together instead of stopping at the first nonzero one, so the bytes read do not
// depend on the key's content.
bool AllZero(const uint8_t* buf, size_t len) {
  uint8_t acc = 0;
  for (size_t i = 0; i < len; i++) acc |= buf[i];
  return acc == 0;
}

}  // namespace

Keys CreateRandomKeys() {
  Keys keys;
  GenerateElGamalKeyPair(keys.privateKey, keys.publicKey);
  CreateDSARandomKeys(keys.signingPrivateKey, keys.signingKey);
  return keys;
}

PrivateKeys::PrivateKeys()
    : m_Public(std::make_shared<IdentityEx>()),
      m_PrivateKey{},
      m_TransientSignatureLen(0),
      m_TransientSigningPrivateKeyLen(0) {}

PrivateKeys::PrivateKeys(const PrivateKeys& other) : PrivateKeys() { *this = other; }

PrivateKeys::PrivateKeys(const Keys& keys) : PrivateKeys() { *this = keys; }

PrivateKeys::~PrivateKeys() = default;

// Copies the identity into a new object, so a later change to the padding or hash of one key set
// does not reach the other.
PrivateKeys& PrivateKeys::operator=(const PrivateKeys& other) {
  if (this == &other) return *this;
  m_Public = std::make_shared<IdentityEx>(*other.m_Public);
  std::memcpy(m_PrivateKey, other.m_PrivateKey, sizeof(m_PrivateKey));
  m_OfflineSignature = other.m_OfflineSignature;
  m_TransientSignatureLen = other.m_TransientSignatureLen;
  m_TransientSigningPrivateKeyLen = other.m_TransientSigningPrivateKeyLen;
  m_SigningPrivateKey = other.m_SigningPrivateKey;
  m_Signer.reset();
  CreateSigner();
  return *this;
}

PrivateKeys& PrivateKeys::operator=(const Keys& keys) {
  m_Public = std::make_shared<IdentityEx>(Identity(keys));
  std::memcpy(m_PrivateKey, keys.privateKey, sizeof(m_PrivateKey));
  // The length comes from the identity built above, so m_Public must be replaced before this line.
  m_SigningPrivateKey.assign(keys.signingPrivateKey,
                             keys.signingPrivateKey + m_Public->GetSigningPrivateKeyLen());
  ClearOffline();
  m_Signer.reset();
  CreateSigner();
  return *this;
}

void PrivateKeys::ClearOffline() {
  m_OfflineSignature.clear();
  m_TransientSignatureLen = 0;
  m_TransientSigningPrivateKeyLen = 0;
}

size_t PrivateKeys::GetPrivateKeyLen() const {
  return GetCryptoPrivateKeyLen(m_Public->GetCryptoKeyType());
}

// Matches what ToBuffer writes; ToBase64 sizes its buffer by it. With an Ed25519 identity and an
// Ed25519 transient key, the offline part adds a block of 4 + 2 + 32 + 64 = 102 bytes and a
// 32-byte private key, 134 in all.
size_t PrivateKeys::GetFullLen() const {
  size_t len = m_Public->GetFullLen() + GetPrivateKeyLen() + m_Public->GetSigningPrivateKeyLen();
  if (IsOfflineSignature()) len += m_OfflineSignature.size() + m_TransientSigningPrivateKeyLen;
  return len;
}

// Walks the layout with p as the read position and checks the remaining length before each part is
// used. Members are replaced as the walk goes on, so after a return of 0 the object does not hold
// a usable key set.
size_t PrivateKeys::FromBuffer(const uint8_t* buf, size_t len) {
  // Nothing of an earlier key set may survive into this one: a stale offline
  // block would make ToBuffer write zeros in place of the signing key.
  ClearOffline();
  m_Signer.reset();
  m_Public = std::make_shared<IdentityEx>();
  size_t identityLen = m_Public->FromBuffer(buf, len);
  if (!identityLen) return 0;
  size_t p = identityLen;
  size_t cryptoLen = GetPrivateKeyLen();
  if (len < p + cryptoLen) return 0;
  std::memcpy(m_PrivateKey, buf + p, cryptoLen);
  p += cryptoLen;

  size_t signingLen = m_Public->GetSigningPrivateKeyLen();
  if (len < p + signingLen) return 0;
  m_SigningPrivateKey.assign(buf + p, buf + p + signingLen);
  p += signingLen;
  if (!AllZero(m_SigningPrivateKey.data(), signingLen)) {
    CreateSigner();
    return p;
  }

  // All zero: an offline signature follows.
  if (len < p + kOfflineHeaderLen) return 0;
  // The identity's signature covers the bytes from here through the transient public key, and the
  // same start marks what is kept in m_OfflineSignature.
  size_t blockStart = p;
  uint32_t expires = bufbe32toh(buf + p);
  p += 4;
  // An expiry equal to the current second still passes.
  if (expires < i2p::util::GetSecondsSinceEpoch()) {
    LogPrint(eLogError, "Identity: Offline signature expired");
    return 0;
  }
  uint16_t transientType = bufbe16toh(buf + p);
  p += 2;
  auto transientVerifier = IdentityEx::CreateVerifier(transientType);
  if (!transientVerifier) return 0;
  size_t keyLen = transientVerifier->GetPublicKeyLen();
  if (len < p + keyLen) return 0;
  transientVerifier->SetPublicKey(buf + p);
  p += keyLen;
  size_t signatureLen = m_Public->GetSignatureLen();
  if (len < p + signatureLen) return 0;
  if (!m_Public->Verify(buf + blockStart, kOfflineHeaderLen + keyLen, buf + p)) {
    LogPrint(eLogError, "Identity: Offline signature verification failed");
    return 0;
  }
  p += signatureLen;

  size_t transientLen = transientVerifier->GetPrivateKeyLen();
  if (len < p + transientLen) return 0;
  // The offline state is recorded only after the block has verified and the transient private key
  // is known to fit in the input. The copy ends with the signature and leaves the private key out,
  // as GetOfflineSignature exposes these bytes.
  m_OfflineSignature.assign(buf + blockStart, buf + p);
  m_TransientSignatureLen = transientVerifier->GetSignatureLen();
  m_TransientSigningPrivateKeyLen = transientLen;
  // The vector still has the size of the identity's zeroed slot, which can be too short: a DSA
  // slot of 20 bytes grows to 32 for an Ed25519 key. A longer slot is kept, so
  // m_TransientSigningPrivateKeyLen, not the vector's size, tells how much of it is key.
  if (m_SigningPrivateKey.size() < transientLen) m_SigningPrivateKey.resize(transientLen);
  std::memcpy(m_SigningPrivateKey.data(), buf + p, transientLen);
  p += transientLen;
  CreateSigner();
  return p;
}

// Writes the parts in the order FromBuffer reads them. A return of 0 can come after earlier parts
// were written, so buf then holds an incomplete set.
size_t PrivateKeys::ToBuffer(uint8_t* buf, size_t len) const {
  size_t p = m_Public->ToBuffer(buf, len);
  if (!p) return 0;
  size_t cryptoLen = GetPrivateKeyLen();
  if (len < p + cryptoLen) return 0;
  std::memcpy(buf + p, m_PrivateKey, cryptoLen);
  p += cryptoLen;

  size_t signingLen = m_Public->GetSigningPrivateKeyLen();
  if (len < p + signingLen) return 0;
  // Zeros where there is no key: with an offline signature, and in the rest
  // of the slot of keys that never had one.
  std::memset(buf + p, 0, signingLen);
  if (!IsOfflineSignature() && !m_SigningPrivateKey.empty())
    std::memcpy(buf + p, m_SigningPrivateKey.data(),
                std::min(signingLen, m_SigningPrivateKey.size()));
  p += signingLen;
  if (!IsOfflineSignature()) return p;

  size_t blockLen = m_OfflineSignature.size();
  if (len < p + blockLen) return 0;
  std::memcpy(buf + p, m_OfflineSignature.data(), blockLen);
  p += blockLen;
  size_t transientLen = m_TransientSigningPrivateKeyLen;
  if (len < p + transientLen) return 0;
  std::memcpy(buf + p, m_SigningPrivateKey.data(), transientLen);
  return p + transientLen;
}

size_t PrivateKeys::FromBase64(std::string_view s) {
  // Four characters carry three bytes and the division rounds down, so 3 is added for a partial
  // group: 10 characters give 7 + 3 = 10 bytes of room.
  std::vector<uint8_t> buf(s.size() * 3 / 4 + 3);
  size_t len = Base64ToByteStream(s, buf.data(), buf.size());
  size_t ret = FromBuffer(buf.data(), len);
  // The buffer held private keys. A plain memset just before the vector is freed could be
  // optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(buf.data(), buf.size());
  return ret;
}

std::string PrivateKeys::ToBase64() const {
  std::vector<uint8_t> buf(GetFullLen());
  size_t len = ToBuffer(buf.data(), buf.size());
  std::string s = ByteStreamToBase64(buf.data(), len);
  OPENSSL_cleanse(buf.data(), buf.size());
  return s;
}

// The pointer leads into the live identity that GetPublic shares. Editing the bytes changes what
// the identity hash covers, so RecalculateIdentHash has to follow. The Ed25519 key takes the last
// 32 of the field's 128 bytes, which leaves the 96 before it.
uint8_t* PrivateKeys::GetPadding() {
  if (m_Public->GetSigningKeyType() != SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519) return nullptr;
  return m_Public->EditStandardIdentity().signingKey;  // byte 256 of the identity
}

void PrivateKeys::Sign(const uint8_t* buf, int len, uint8_t* signature) const {
  if (!m_Signer) CreateSigner();
  if (!m_Signer) {
    // Whatever the caller publishes must not carry stale memory.
    LogPrint(eLogError, "Identity: No signer for signing key type ",
             m_Public->GetSigningKeyType());
    std::memset(signature, 0, GetSignatureLen());
    return;
  }
  m_Signer->Sign(buf, len, signature);
}

// With an offline signature the transient key does the signing, so its length counts: a DSA
// identity with an Ed25519 transient key gives 64, not 40.
size_t PrivateKeys::GetSignatureLen() const {
  return IsOfflineSignature() ? m_TransientSignatureLen : m_Public->GetSignatureLen();
}

// Chooses the signer by the transient type in the offline block, or else by the identity's signing
// type. It is const, and m_Signer mutable, because Sign calls it on demand. It can leave m_Signer
// null, a case Sign handles.
void PrivateKeys::CreateSigner() const {
  if (m_Signer) return;
  bool offline = IsOfflineSignature() && m_OfflineSignature.size() >= kOfflineHeaderLen;
  uint16_t type = offline ? bufbe16toh(m_OfflineSignature.data() + 4)
                          : m_Public->GetSigningKeyType();
  if (m_SigningPrivateKey.empty()) return;
  // Without a verifier the identity's private key length is only the DSA
  // fallback, too short for the signer of its type.
  if (!offline && !m_Public->HasVerifier()) return;
  if (type == SIGNING_KEY_TYPE_DSA_SHA1) {
    const Identity standard = m_Public->GetStandardIdentity();
    m_Signer = std::make_unique<DSASigner>(m_SigningPrivateKey.data(), standard.signingKey);
  } else if (type == SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519 && !offline) {
    // With the identity's key the signer can tell a key from an older
    // derivation and sign the way that key expects.
    const uint8_t* publicKey = m_Public->GetSigningPublicKeyBuffer();
    m_Signer = std::make_unique<EDDSA25519Signer>(m_SigningPrivateKey.data(), publicKey);
  } else {
    m_Signer = CreateSigner(type, m_SigningPrivateKey.data());
  }
}

// Replaces the private key together with the block, since a block authorises only the transient
// key it contains. The identities are not compared here. If other has no offline signature, the
// offline state ends and its signing key is used directly.
void PrivateKeys::UpdateOfflineSignature(const PrivateKeys& other) {
  m_SigningPrivateKey = other.m_SigningPrivateKey;
  m_OfflineSignature = other.m_OfflineSignature;
  m_TransientSignatureLen = other.m_TransientSignatureLen;
  m_TransientSigningPrivateKeyLen = other.m_TransientSigningPrivateKeyLen;
  m_Signer.reset();
  CreateSigner();
}

PrivateKeys PrivateKeys::CreateOfflineKeys(uint16_t type, uint32_t expires) const {
  PrivateKeys keys(*this);
  if (IsOfflineSignature()) {
    // Only the long-term key may authorise a transient key, and our own
    // signature would not even fit the block sized for it.
    LogPrint(eLogError, "Identity: Can't create offline keys from offline keys");
    return keys;
  }
  auto verifier = IdentityEx::CreateVerifier(type);
  if (!verifier) return keys;
  size_t keyLen = verifier->GetPublicKeyLen();
  keys.m_TransientSigningPrivateKeyLen = verifier->GetPrivateKeyLen();
  keys.m_TransientSignatureLen = verifier->GetSignatureLen();
  // Room for the header, the transient public key and the long-term signature; with Ed25519 in
  // both roles 6 + 32 + 64 = 102 bytes.
  keys.m_OfflineSignature.assign(kOfflineHeaderLen + keyLen + m_Public->GetSignatureLen(), 0);
  keys.m_SigningPrivateKey.assign(keys.m_TransientSigningPrivateKeyLen, 0);
  uint8_t* block = keys.m_OfflineSignature.data();
  htobe32buf(block, expires);
  htobe16buf(block + 4, type);
  GenerateSigningKeyPair(type, keys.m_SigningPrivateKey.data(), block + kOfflineHeaderLen);
  // Signed by this object, whose signer uses the long-term key, while keys already holds the
  // transient one. For an Ed25519 transient key the signature covers bytes 0 to 37 and is written
  // from byte 38.
  Sign(block, kOfflineHeaderLen + keyLen, block + kOfflineHeaderLen + keyLen);
  keys.m_Signer.reset();
  keys.CreateSigner();
  return keys;
}

std::shared_ptr<CryptoKeyDecryptor> PrivateKeys::CreateDecryptor(const uint8_t* key) const {
  return CreateDecryptor(m_Public->GetCryptoKeyType(), key ? key : m_PrivateKey);
}

// No length is passed, so privateKey must hold a full key of the given type.
std::unique_ptr<Signer> PrivateKeys::CreateSigner(uint16_t type, const uint8_t* privateKey) {
  switch (type) {
    case SIGNING_KEY_TYPE_ECDSA_SHA256_P256:
      return std::make_unique<ECDSAP256Signer>(privateKey);
    case SIGNING_KEY_TYPE_ECDSA_SHA384_P384:
      return std::make_unique<ECDSAP384Signer>(privateKey);
    case SIGNING_KEY_TYPE_ECDSA_SHA512_P521:
      return std::make_unique<ECDSAP521Signer>(privateKey);
    case SIGNING_KEY_TYPE_RSA_SHA256_2048:
    case SIGNING_KEY_TYPE_RSA_SHA384_3072:
    case SIGNING_KEY_TYPE_RSA_SHA512_4096:
      LogPrint(eLogError, "Identity: RSA signing key type ", type, " is not supported");
      return nullptr;
    case SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519:
      return std::make_unique<EDDSA25519Signer>(privateKey);
    case SIGNING_KEY_TYPE_GOST_GOSTR3411256_GOSTR3410CRYPTOPROA:
      return std::make_unique<GOSTR3410_256_Signer>(eGOSTR3410CryptoProA, privateKey);
    case SIGNING_KEY_TYPE_GOST_GOSTR3411512_GOSTR3410TC26A512:
      return std::make_unique<GOSTR3410_512_Signer>(eGOSTR3410TC26A512, privateKey);
    case SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519:
      return std::make_unique<RedDSA25519Signer>(privateKey);
    default:
      LogPrint(eLogError, "Identity: Signing key type ", type, " is not supported");
      return nullptr;
  }
}

std::shared_ptr<CryptoKeyDecryptor> PrivateKeys::CreateDecryptor(uint16_t cryptoType,
                                                                 const uint8_t* key) {
  return CreateCryptoKeyDecryptor(cryptoType, key);
}

// For a type it cannot make, it writes a key pair of another type and reports that only in the
// log. Both callers in this class therefore get a verifier for the type first, which also gives
// them the buffer sizes.
void PrivateKeys::GenerateSigningKeyPair(uint16_t type, uint8_t* privateKey, uint8_t* publicKey) {
  switch (type) {
    case SIGNING_KEY_TYPE_ECDSA_SHA256_P256:
      CreateECDSAP256RandomKeys(privateKey, publicKey);
      break;
    case SIGNING_KEY_TYPE_ECDSA_SHA384_P384:
      CreateECDSAP384RandomKeys(privateKey, publicKey);
      break;
    case SIGNING_KEY_TYPE_ECDSA_SHA512_P521:
      CreateECDSAP521RandomKeys(privateKey, publicKey);
      break;
    case SIGNING_KEY_TYPE_RSA_SHA256_2048:
    case SIGNING_KEY_TYPE_RSA_SHA384_3072:
    case SIGNING_KEY_TYPE_RSA_SHA512_4096:
      LogPrint(eLogWarning, "Identity: RSA signature type is not supported. Creating EdDSA");
      [[fallthrough]];
    case SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519:
      CreateEDDSA25519RandomKeys(privateKey, publicKey);
      break;
    case SIGNING_KEY_TYPE_GOST_GOSTR3411256_GOSTR3410CRYPTOPROA:
      CreateGOSTR3410RandomKeys(eGOSTR3410CryptoProA, privateKey, publicKey);
      break;
    case SIGNING_KEY_TYPE_GOST_GOSTR3411512_GOSTR3410TC26A512:
      CreateGOSTR3410RandomKeys(eGOSTR3410TC26A512, privateKey, publicKey);
      break;
    case SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519:
      CreateRedDSA25519RandomKeys(privateKey, publicKey);
      break;
    default:
      LogPrint(eLogWarning, "Identity: Signing key type ", type,
               " is not supported. Create DSA-SHA1");
      CreateDSARandomKeys(privateKey, publicKey);
  }
}

void PrivateKeys::GenerateCryptoKeyPair(uint16_t type, uint8_t* privateKey, uint8_t* publicKey) {
  i2p::crypto::GenerateCryptoKeyPair(type, privateKey, publicKey);
}

PrivateKeys PrivateKeys::CreateRandomKeys(uint16_t type, uint16_t cryptoType, bool isDestination) {
  // The legacy generator makes ElGamal and DSA keys, so cryptoType and isDestination play no part
  // on this path.
  if (type == SIGNING_KEY_TYPE_DSA_SHA1) return PrivateKeys(i2p::data::CreateRandomKeys());

  auto verifier = IdentityEx::CreateVerifier(type);
  if (!verifier) {
    // The type's key lengths are unknown; new keys get the default type.
    LogPrint(eLogWarning, "Identity: Signing key type ", type,
             " is not supported. Creating EdDSA");
    type = SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519;
    verifier = IdentityEx::CreateVerifier(type);
  }
  PrivateKeys keys;
  keys.m_SigningPrivateKey.assign(verifier->GetPrivateKeyLen(), 0);
  std::vector<uint8_t> signingPublicKey(verifier->GetPublicKeyLen());
  GenerateSigningKeyPair(type, keys.m_SigningPrivateKey.data(), signingPublicKey.data());

  uint8_t publicKey[256] = {};
  if (isDestination)
    i2p::crypto::RandBytes(keys.m_PrivateKey, sizeof(keys.m_PrivateKey));
  else
    GenerateCryptoKeyPair(cryptoType, keys.m_PrivateKey, publicKey);
  keys.m_Public = std::make_shared<IdentityEx>(isDestination ? nullptr : publicKey,
                                               signingPublicKey.data(), type, cryptoType);
  keys.m_Signer.reset();
  // Has to come after m_Public is set, because the signing type, the verifier check and the
  // Ed25519 public key are taken from the identity.
  keys.CreateSigner();
  return keys;
}

}  // namespace data
}  // namespace i2p
