/*
 * Reads and writes encrypted lease sets: a record signed with the day's blinded key around two
 * nested ChaCha20 layers. The outer layer opens with the subcredential; the inner one also needs a
 * cookie when clients are authorised one by one. Reading checks the signature and the blinded key,
 * then Decrypt peels both layers, asking ExtractClientAuthData for the cookie, and the inner
 * record takes the object over. Writing fills one buffer, encrypts the inner layer before the
 * outer, and signs last. Both directions share the key derivation helpers, so a change there must
 * suit reader and writer alike.
 */
#include "data/EncryptedLeaseSet2.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/ChaCha20Poly1305.h"
#include "crypto/HKDF.h"
#include "crypto/Random.h"
#include "crypto/X25519.h"
#include "data/Identity.h"
#include "data/LeaseSet.h"

namespace i2p {
namespace data {

using namespace i2p::crypto;

namespace {

constexpr size_t SALT_LEN = 32;
constexpr size_t COOKIE_LEN = 32;
// Client material holds the key in bytes 0 to 31, the nonce in 32 to 43 and the client ID in 44 to
// 51.
constexpr size_t CLIENT_ID_OFFSET = 44;
constexpr size_t CLIENT_ID_LEN = 8;
constexpr uint64_t SECONDS_PER_DAY = 86400;

// HKDF output: key in bytes 0 to 31, nonce in 32 to 43.
const uint8_t* KeyOf(const uint8_t* material) { return material; }
const uint8_t* NonceOf(const uint8_t* material) { return material + 32; }

// A layer's key and nonce, from the salt and the subcredential, with the
// cookie in front of it when there is one.
void DeriveLayerKey(const uint8_t* salt, const uint8_t* cookie, const uint8_t* subcredential,
                    std::string_view info, uint8_t* material) {
  // The input is 36 bytes, or 68 with a cookie. The info text keeps the two layers' keys apart.
  // Callers give material 64 bytes.
  uint8_t input[COOKIE_LEN + ENCRYPTED_LEASESET_SUBCREDENTIAL_LEN];
  size_t len = 0;
  if (cookie) {
    std::memcpy(input, cookie, COOKIE_LEN);
    len = COOKIE_LEN;
  }
  std::memcpy(input + len, subcredential, ENCRYPTED_LEASESET_SUBCREDENTIAL_LEN);
  len += ENCRYPTED_LEASESET_SUBCREDENTIAL_LEN;
  HKDF(salt, input, len, info, material);
  OPENSSL_cleanse(input, sizeof(input));
}

// The ephemeral public key is the HKDF salt. Reader and writer reach the same shared secret from
// opposite private keys, and must feed the 100 input bytes in the same order.
void DHClientMaterial(const uint8_t* ephemeralPublic, const uint8_t* shared,
                      const uint8_t* clientPublic, const uint8_t* subcredential,
                      uint8_t* material) {
  uint8_t input[32 + 32 + ENCRYPTED_LEASESET_SUBCREDENTIAL_LEN];
  std::memcpy(input, shared, 32);
  std::memcpy(input + 32, clientPublic, 32);
  std::memcpy(input + 64, subcredential, ENCRYPTED_LEASESET_SUBCREDENTIAL_LEN);
  HKDF(ephemeralPublic, input, sizeof(input), "ELS2_XCA", material);
  OPENSSL_cleanse(input, sizeof(input));
}

void PSKClientMaterial(const uint8_t* salt, const uint8_t* psk, const uint8_t* subcredential,
                       uint8_t* material) {
  uint8_t input[32 + ENCRYPTED_LEASESET_SUBCREDENTIAL_LEN];
  std::memcpy(input, psk, 32);
  std::memcpy(input + 32, subcredential, ENCRYPTED_LEASESET_SUBCREDENTIAL_LEN);
  HKDF(salt, input, sizeof(input), "ELS2PSKA", material);
  OPENSSL_cleanse(input, sizeof(input));
}

// An entry is 8 bytes of ID in the clear and 32 of encrypted cookie. The ID comes from the
// derivation, so a client can recognise its own entry without trying to decrypt the others.
void WriteClientEntry(const uint8_t* material, const uint8_t* authCookie, uint8_t* entry) {
  std::memcpy(entry, material + CLIENT_ID_OFFSET, CLIENT_ID_LEN);
  ChaCha20(authCookie, COOKIE_LEN, KeyOf(material), NonceOf(material), entry + CLIENT_ID_LEN);
}

// Opens both layers of an encrypted record's ciphertext (L bytes, salt
// first). subcredential: the 36-byte subcredential and published bytes.
// Returns the inner store type byte and the inner record, or nothing when the
// layers are too short to hold one.
std::vector<uint8_t> Decrypt(const LeaseSet2& ls, const uint8_t* ciphertext, size_t len,
                             const uint8_t* subcredential, const uint8_t* secret) {
  if (len < SALT_LEN) return {};
  size_t plainLen = len - SALT_LEN;
  // The flags byte, the inner salt and at least one inner byte.
  if (plainLen < 1 + SALT_LEN + 1) return {};
  std::vector<uint8_t> plain(plainLen);
  uint8_t material[64];
  DeriveLayerKey(ciphertext, nullptr, subcredential, "ELS2_L1K", material);
  ChaCha20(ciphertext + SALT_LEN, plainLen, KeyOf(material), NonceOf(material), plain.data());

  // Without a found cookie the inner layer opens to noise and fails below.
  uint8_t cookie[COOKIE_LEN] = {};
  size_t authLen = ls.ExtractClientAuthData(plain.data(), plainLen, secret, subcredential, cookie);
  // For two clients authLen is 34 + 2 * 40 = 114, so plainLen must exceed 1 + 114 + 32 = 147 to
  // leave an inner byte. The check also keeps innerLen below from wrapping.
  if (1 + authLen + SALT_LEN >= plainLen) return {};
  const uint8_t* innerSalt = plain.data() + 1 + authLen;
  DeriveLayerKey(innerSalt, authLen ? cookie : nullptr, subcredential, "ELS2_L2K", material);
  size_t innerLen = plainLen - 1 - authLen - SALT_LEN;
  std::vector<uint8_t> inner(innerLen);
  // ChaCha20 has no tag, so a wrong key gives bytes too; the caller judges them by the store type
  // and the inner record.
  ChaCha20(innerSalt + SALT_LEN, innerLen, KeyOf(material), NonceOf(material), inner.data());
  OPENSSL_cleanse(material, sizeof(material));
  OPENSSL_cleanse(cookie, sizeof(cookie));
  OPENSSL_cleanse(plain.data(), plain.size());
  return inner;
}

}  // namespace

// Walks the entries in steps of 40 bytes and decrypts the first whose ID matches. The caller must
// have checked that n entries fit; with no match authCookie keeps what it held.
bool GetAuthCookie(const uint8_t* entries, int n, const uint8_t* clientMaterial,
                   uint8_t* authCookie) {
  for (int i = 0; i < n; i++) {
    const uint8_t* entry = entries + i * ENCRYPTED_LEASESET_CLIENT_ENTRY_LEN;
    if (std::memcmp(entry, clientMaterial + CLIENT_ID_OFFSET, CLIENT_ID_LEN) == 0) {
      ChaCha20(entry + CLIENT_ID_LEN, COOKIE_LEN, KeyOf(clientMaterial), NonceOf(clientMaterial),
               authCookie);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- reading

LeaseSet2::LeaseSet2(const uint8_t* buf, size_t len, std::shared_ptr<const BlindedPublicKey> key,
                     std::shared_ptr<const LocalDestination> dest, const uint8_t* secret,
                     uint16_t preferredCrypto)
    : LeaseSet(true),
      m_StoreType(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2),
      m_PublishedTimestamp(0),
      m_IsPublic(true),
      m_IsPublishedEncrypted(false),
      m_EncryptionType(0),
      m_PreferredCrypto(preferredCrypto) {
  CopyBuffer(buf, len);
  ReadFromBufferEncrypted(GetBuffer(), GetBufferLen(), std::move(key), dest, secret);
}

// Ends in one of three states: invalid, a verified outer record left closed (no key given, or no
// room for a salt), or the inner record in place of the outer one.
void LeaseSet2::ReadFromBufferEncrypted(const uint8_t* buf, size_t len,
                                        std::shared_ptr<const BlindedPublicKey> key,
                                        std::shared_ptr<const LocalDestination> dest,
                                        const uint8_t* secret) {
  // The record is not valid unless its signature, or its inner record, says so.
  SetIsValid(false);
  if (!buf || len < 2) return;
  uint16_t blindedType = bufbe16toh(buf);
  std::shared_ptr<Verifier> blindedVerifier = IdentityEx::CreateVerifier(blindedType);
  if (!blindedVerifier) return;
  size_t offset = 2;
  size_t keyLen = blindedVerifier->GetPublicKeyLen();
  if (offset + keyLen >= len) return;
  const uint8_t* blindedKey = buf + offset;
  blindedVerifier->SetPublicKey(blindedKey);
  offset += keyLen;

  if (offset + 8 >= len) return;
  const uint8_t* published = buf + offset;
  m_PublishedTimestamp = bufbe32toh(published);
  uint16_t expires = bufbe16toh(buf + offset + 4);
  // expires counts seconds from publication and the result is in milliseconds: 1700000000 and 600
  // give 1700000600000. The cast comes first because a 32-bit sum could wrap.
  SetExpirationTime((static_cast<uint64_t>(m_PublishedTimestamp) + expires) * 1000);
  uint16_t flags = bufbe16toh(buf + offset + 6);
  offset += 8;
  m_TransientVerifier = nullptr;
  if (flags & LEASESET2_FLAG_OFFLINE_KEYS) {
    m_TransientVerifier = ProcessOfflineSignature(blindedVerifier, buf, len, offset);
    if (!m_TransientVerifier) {
      LogPrint(eLogError, "LeaseSet2: Offline signature failed");
      return;
    }
  }

  if (len < offset + 2) return;
  size_t ciphertextLen = bufbe16toh(buf + offset);
  offset += 2;
  const uint8_t* ciphertext = buf + offset;
  offset += ciphertextLen;
  // With offline keys the blinded key vouches for a transient key, and that one signs the record.
  const Verifier& signer = m_TransientVerifier ? *m_TransientVerifier : *blindedVerifier;
  SetIsValid(VerifySignature(signer, buf, len, offset));
  size_t recordLen = offset + signer.GetSignatureLen();

  if (!IsValid() || !key || ciphertextLen < SALT_LEN) {
    // An opaque outer layer, as a floodfill keeps it.
    if (IsValid()) SetBufferLen(recordLen);
    return;
  }
  SetIsValid(false);  // until the inner record has been read

  // A valid signature only proves that the signer holds the blinded key; this test and the next
  // tie that key to the destination asked for.
  if (blindedType != key->GetBlindedSigType()) {
    LogPrint(eLogError, "LeaseSet2: Unexpected blinded key type ", blindedType, " instead ",
             key->GetBlindedSigType());
    return;
  }
  // The blinded key of the day the record says it was published.
  char date[9];
  // Not today's date: a record published before midnight may be read after it.
  i2p::util::GetDateString(m_PublishedTimestamp, date);
  uint8_t expected[BLINDED_KEY_MAX_LEN];
  size_t expectedLen = key->GetBlindedKey(date, expected);
  // The length goes first, so memcmp never runs over mismatched sizes, and a key that cannot be
  // blinded, with length 0, fails too.
  if (expectedLen != keyLen || std::memcmp(expected, blindedKey, keyLen) != 0) {
    LogPrint(eLogError, "LeaseSet2: Blinded public key doesn't match");
    return;
  }
  uint8_t subcredential[ENCRYPTED_LEASESET_SUBCREDENTIAL_LEN];
  key->GetSubcredential(blindedKey, keyLen, subcredential);
  std::memcpy(subcredential + 32, published, 4);

  std::vector<uint8_t> inner = Decrypt(*this, ciphertext, ciphertextLen, subcredential, secret);
  if (inner.empty()) return;
  uint8_t innerType = inner[0];
  // Where a wrong key or a missing cookie usually shows: only two of the 256 byte values pass.
  if (innerType != NETDB_STORE_TYPE_STANDARD_LEASESET2 &&
      innerType != NETDB_STORE_TYPE_META_LEASESET2) {
    LogPrint(eLogError, "LeaseSet2: Unexpected LeaseSet type ", static_cast<int>(innerType),
             " inside encrypted LeaseSet");
    return;
  }
  // From here on this is the inner record, with its own identity and signature.
  m_StoreType = innerType;
  m_TransientVerifier = nullptr;
  // The type byte is kept in m_StoreType and skipped. buf and the pointers into it may refer to
  // the buffer replaced here, so nothing after this line may use them.
  CopyBuffer(inner.data() + 1, inner.size() - 1);
  ReadFromBuffer(GetBuffer(), GetBufferLen(), dest, true, true);
}

// Returns the length of the auth data, not whether a cookie was found: Decrypt needs it to find
// the inner salt. Zero means no auth data or a header that was refused.
size_t LeaseSet2::ExtractClientAuthData(const uint8_t* buf, size_t len, const uint8_t* secret,
                                        const uint8_t* subcredential, uint8_t* authCookie) const {
  if (len < 1) return 0;
  uint8_t flags = buf[0];
  if (!(flags & ENCRYPTED_LEASESET_AUTH_FLAG)) return 0;
  // No scheme bit means DH, the PSK bit means PSK; other scheme bits alone are refused.
  bool dh = !(flags & ENCRYPTED_LEASESET_AUTH_SCHEME_MASK);
  if (!dh && !(flags & ENCRYPTED_LEASESET_AUTH_SCHEME_PSK)) {
    LogPrint(eLogError, "LeaseSet2: Unknown client auth type ", static_cast<int>(flags));
    return 0;
  }
  // The key or salt and the count must be there before the count is read.
  if (len < 1 + ENCRYPTED_LEASESET_AUTH_HEADER_LEN) {
    LogPrint(eLogError, "LeaseSet2: Auth data is too short: ", len, " bytes");
    return 0;
  }
  const uint8_t* keyOrSalt = buf + 1;
  int n = bufbe16toh(buf + 33);
  if (1 + ENCRYPTED_LEASESET_AUTH_HEADER_LEN + ENCRYPTED_LEASESET_CLIENT_ENTRY_LEN * size_t(n) >
      len) {
    LogPrint(eLogError, "LeaseSet2: Too many clients ", n,
             dh ? " in DH auth data" : " in PSK auth data");
    return 0;
  }
  const uint8_t* entries = buf + 1 + ENCRYPTED_LEASESET_AUTH_HEADER_LEN;
  uint8_t material[64];
  if (dh) {
    if (secret) {
      X25519Keys clientKeys(secret, nullptr);
      uint8_t shared[32];
      bool agreed = clientKeys.Agree(keyOrSalt, shared);
      if (agreed) {
        DHClientMaterial(keyOrSalt, shared, clientKeys.GetPublicKey(), subcredential, material);
        OPENSSL_cleanse(shared, sizeof(shared));
      }
      // material is still unset when the agreement fails, so the lookup must not run then.
      if (!agreed || !GetAuthCookie(entries, n, material, authCookie))
        LogPrint(eLogError, "LeaseSet2: Client cookie DH not found");
    } else {
      LogPrint(eLogError, "LeaseSet2: Can't calculate authCookie: csk_i is not provided");
    }
  } else {
    if (secret) {
      PSKClientMaterial(keyOrSalt, secret, subcredential, material);
      if (!GetAuthCookie(entries, n, material, authCookie))
        LogPrint(eLogError, "LeaseSet2: Client cookie PSK not found");
    } else {
      LogPrint(eLogError, "LeaseSet2: Can't calculate authCookie: psk_i is not provided");
    }
  }
  OPENSSL_cleanse(material, sizeof(material));
  return ENCRYPTED_LEASESET_AUTH_HEADER_LEN + ENCRYPTED_LEASESET_CLIENT_ENTRY_LEN * size_t(n);
}

// ---------------------------------------------------------------- writing

LocalEncryptedLeaseSet2::LocalEncryptedLeaseSet2(std::shared_ptr<const LocalLeaseSet2> inner,
                                                 const PrivateKeys& keys, int authType,
                                                 std::shared_ptr<std::vector<IdentHash>> authKeys)
    : LocalLeaseSet2(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, keys.GetPublic(), nullptr, 0),
      m_InnerLeaseSet(inner) {
  // The early returns below leave this zero hash and set no buffer.
  m_StoreHash.Fill(0);
  if (!inner) return;
  auto identity = keys.GetPublic();
  // An empty key list still counts as authorisation: 34 header bytes and no entries, so no client
  // can obtain the cookie.
  bool withAuth = authKeys && (authType == ENCRYPTED_LEASESET_AUTH_TYPE_DH ||
                               authType == ENCRYPTED_LEASESET_AUTH_TYPE_PSK);
  size_t authLen = withAuth ? ENCRYPTED_LEASESET_AUTH_HEADER_LEN +
                                  ENCRYPTED_LEASESET_CLIENT_ENTRY_LEN * authKeys->size()
                            : 0;
  size_t innerLen = inner->GetBufferLen();
  // An inner record of 500 bytes gives 1 + 0 + 32 + 1 + 500 = 534 without auth and 566 with the
  // outer salt; two clients add 114.
  size_t outerPlainLen = 1 + authLen + SALT_LEN + 1 + innerLen;
  size_t outerLen = SALT_LEN + outerPlainLen;
  if (outerLen > 0xFFFF) {
    // The length field has two bytes.
    LogPrint(eLogError, "LeaseSet2: Encrypted LeaseSet is too long: ", outerLen, " bytes");
    return;
  }

  BlindedPublicKey blindedKey(identity);
  // One reading of the clock serves the blinding date, the published field and the expiration. A
  // second reading after midnight could publish a time whose day does not match the blinded key,
  // and readers would reject the record.
  uint64_t now = i2p::util::GetSecondsSinceEpoch();
  char date[9];
  i2p::util::GetDateString(now, date);
  uint8_t blindedPriv[BLINDED_KEY_MAX_LEN / 2], blindedPub[BLINDED_KEY_MAX_LEN];
  size_t keyLen =
      blindedKey.BlindPrivateKey(keys.GetSigningPrivateKey(), date, blindedPriv, blindedPub);
  uint16_t blindedType = blindedKey.GetBlindedSigType();
  std::unique_ptr<Signer> signer =
      keyLen ? PrivateKeys::CreateSigner(blindedType, blindedPriv) : nullptr;
  OPENSSL_cleanse(blindedPriv, sizeof(blindedPriv));
  auto verifier = IdentityEx::CreateVerifier(blindedType);
  if (!signer || !verifier) {
    LogPrint(eLogError, "LeaseSet2: Can't create blinded signer for signature type ",
             identity->GetSigningKeyType());
    return;
  }
  size_t signatureLen = verifier->GetSignatureLen();

  // Type, key, published, expires, flags, length, ciphertext, signature: for Ed25519 and 566 bytes
  // of ciphertext 2 + 32 + 4 + 2 + 2 + 2 + 566 + 64 = 674. The store type byte in front is not
  // counted.
  size_t recordLen = 2 + keyLen + 4 + 2 + 2 + 2 + outerLen + signatureLen;
  std::unique_ptr<uint8_t[]> array(new uint8_t[recordLen + 1]);
  array[0] = NETDB_STORE_TYPE_ENCRYPTED_LEASESET2;
  uint8_t* p = array.get() + 1;
  htobe16buf(p, blindedType);
  p += 2;
  std::memcpy(p, blindedPub, keyLen);
  p += keyLen;
  uint8_t* published = p;
  htobe32buf(p, static_cast<uint32_t>(now));
  p += 4;
  // Blinded keys change at midnight UTC, and the record with them.
  uint64_t midnight = now - now % SECONDS_PER_DAY + SECONDS_PER_DAY;
  // For now = 100000, midnight is 100000 - 13600 + 86400 = 172800. At midnight itself the
  // remainder is 0 and a full day lies ahead.
  uint64_t expiration = std::min(inner->GetExpirationTime() / 1000, midnight);
  uint64_t expires = 0;
  if (expiration > now) {
    expires = expiration - now;
    // 65535 seconds are 18 h 12 min 15 s, so the cap can matter early in the UTC day.
    if (expires > 0xFFFF) {
      // The field has two bytes; the expiration must agree with what it says.
      expires = 0xFFFF;
      expiration = now + expires;
    }
  }
  SetExpirationTime(expiration * 1000);
  htobe16buf(p, static_cast<uint16_t>(expires));
  p += 2;
  htobe16buf(p, 0);  // flags
  p += 2;
  htobe16buf(p, static_cast<uint16_t>(outerLen));
  p += 2;

  uint8_t subcredential[ENCRYPTED_LEASESET_SUBCREDENTIAL_LEN];
  blindedKey.GetSubcredential(blindedPub, keyLen, subcredential);
  std::memcpy(subcredential + 32, published, 4);
  uint8_t* outerSalt = p;
  i2p::crypto::RandBytes(outerSalt, SALT_LEN);
  uint8_t outerMaterial[64];
  DeriveLayerKey(outerSalt, nullptr, subcredential, "ELS2_L1K", outerMaterial);
  uint8_t* outerPlain = outerSalt + SALT_LEN;

  uint8_t cookie[COOKIE_LEN];
  uint8_t* q = outerPlain;
  if (withAuth) {
    *q++ = authType == ENCRYPTED_LEASESET_AUTH_TYPE_DH
               ? ENCRYPTED_LEASESET_AUTH_FLAG
               : ENCRYPTED_LEASESET_AUTH_FLAG | ENCRYPTED_LEASESET_AUTH_SCHEME_PSK;
    // One random cookie serves the whole record and is wrapped once for each client.
    i2p::crypto::RandBytes(cookie, COOKIE_LEN);
    CreateClientAuthData(subcredential, authType, authKeys, cookie, q);
    q += authLen;
  } else {
    *q++ = 0;
  }
  uint8_t* innerSalt = q;
  i2p::crypto::RandBytes(innerSalt, SALT_LEN);
  uint8_t innerMaterial[64];
  // Without auth the cookie was never filled, so null is passed instead.
  DeriveLayerKey(innerSalt, withAuth ? cookie : nullptr, subcredential, "ELS2_L2K",
                 innerMaterial);
  OPENSSL_cleanse(cookie, sizeof(cookie));
  q += SALT_LEN;
  q[0] = inner->GetStoreType();
  std::memcpy(q + 1, inner->GetBuffer(), innerLen);
  // Both layers are encrypted in place, the inner first: the outer one then covers the flags, the
  // auth data, the inner salt and the inner ciphertext.
  ChaCha20(q, innerLen + 1, KeyOf(innerMaterial), NonceOf(innerMaterial), q);
  ChaCha20(outerPlain, outerPlainLen, KeyOf(outerMaterial), NonceOf(outerMaterial), outerPlain);
  OPENSSL_cleanse(innerMaterial, sizeof(innerMaterial));
  OPENSSL_cleanse(outerMaterial, sizeof(outerMaterial));

  // The signature covers the store type byte and the record before it.
  size_t signedLen = 1 + recordLen - signatureLen;
  // In the example above 1 + 674 - 64 = 611 bytes are signed, and the signature fills the last 64
  // of the 675 allocated.
  signer->Sign(array.get(), signedLen, array.get() + signedLen);
  m_Buffer = std::move(array);
  m_BufferLen = recordLen;
  // The record's own date, since midnight may have passed in the meantime.
  m_StoreHash = blindedKey.GetStoreHash(date);
}

LocalEncryptedLeaseSet2::LocalEncryptedLeaseSet2(std::shared_ptr<const IdentityEx> identity,
                                                 const uint8_t* buf, size_t len)
    : LocalLeaseSet2(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, identity, buf, len) {
  m_StoreHash.Fill(0);
  auto blindedKey = std::make_shared<const BlindedPublicKey>(identity);
  // Opens the record with the destination's own key but without a client secret, so no cookie can
  // be found here for a record with client auth.
  LeaseSet2 ls(buf, len, blindedKey, nullptr, nullptr,
               i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  if (ls.IsValid()) {
    m_InnerLeaseSet = std::make_shared<LocalLeaseSet2>(ls.GetStoreType(), identity, ls.GetBuffer(),
                                                      ls.GetBufferLen());
    m_StoreHash = blindedKey->GetStoreHash();
  } else {
    LogPrint(eLogError, "LeaseSet2: Couldn't extract inner layer");
  }
}

LocalEncryptedLeaseSet2::~LocalEncryptedLeaseSet2() = default;

// Fills 34 + 40 * n bytes at buf: key or salt, count, entries. authKeys holds X25519 public keys
// for DH and the pre-shared keys themselves for PSK, whatever its element type suggests.
void LocalEncryptedLeaseSet2::CreateClientAuthData(const uint8_t* subcredential, int authType,
                                                   std::shared_ptr<std::vector<IdentHash>> authKeys,
                                                   const uint8_t* authCookie,
                                                   uint8_t* buf) const {
  uint8_t material[64];
  size_t n = authKeys ? authKeys->size() : 0;
  uint8_t* entry = buf + ENCRYPTED_LEASESET_AUTH_HEADER_LEN;
  if (authType == ENCRYPTED_LEASESET_AUTH_TYPE_DH) {
    X25519Keys ephemeral;
    ephemeral.GenerateKeys();
    std::memcpy(buf, ephemeral.GetPublicKey(), 32);
    // The count fits in 16 bits: the length limit in the constructor allows at most 1635 entries.
    htobe16buf(buf + 32, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; i++) {
      const IdentHash& clientKey = (*authKeys)[i];
      uint8_t shared[32];
      if (ephemeral.Agree(clientKey, shared)) {
        DHClientMaterial(ephemeral.GetPublicKey(), shared, clientKey, subcredential, material);
        WriteClientEntry(material, authCookie, entry);
      } else {
        // Nobody can use the entry; random bytes keep the others in place.
        LogPrint(eLogError, "LeaseSet2: Can't agree with client key ", clientKey.ToBase64());
        i2p::crypto::RandBytes(entry, ENCRYPTED_LEASESET_CLIENT_ENTRY_LEN);
      }
      OPENSSL_cleanse(shared, sizeof(shared));
      entry += ENCRYPTED_LEASESET_CLIENT_ENTRY_LEN;
    }
  } else {
    // One salt serves all entries; differing pre-shared keys give each its own ID and key.
    i2p::crypto::RandBytes(buf, SALT_LEN);
    htobe16buf(buf + 32, static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; i++) {
      PSKClientMaterial(buf, (*authKeys)[i], subcredential, material);
      WriteClientEntry(material, authCookie, entry);
      entry += ENCRYPTED_LEASESET_CLIENT_ENTRY_LEN;
    }
  }
  OPENSSL_cleanse(material, sizeof(material));
}

}  // namespace data
}  // namespace i2p
