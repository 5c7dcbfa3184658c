/*
 * Reads a lease-set record into the object's state: times, flags, one encryption key picked for
 * the sender, and the leases. The constructor and Update first put the bytes into the held buffer,
 * then ReadFromBuffer walks that copy with one running offset through identity, fixed header,
 * optional offline block, type-specific part and signature. Each part's length decides where the
 * next one starts, so the steps cannot be reordered. A part reader returns 0 for a malformed part,
 * which makes the record not valid. The Extract methods and IsNewer look at times in bytes passed
 * in and leave the object unchanged.
 */
#include "data/LeaseSet2.h"

#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Mapping.h"
#include "base/Timestamp.h"
#include "data/PrivateKeys.h"

namespace i2p {
namespace data {

namespace {

// The bytes an encryptor of the type reads from its key; 0 for a type that has
// no encryptor, which the encryptor factory refuses and logs.
size_t EncryptorKeyLen(uint16_t cryptoType) {
  switch (cryptoType) {
    case i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL:
      return 256;
    case i2p::crypto::CRYPTO_KEY_TYPE_ECIES_P256:
      return 64;  // x and y
    case i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET:
    case i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM512:
    case i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM768:
    case i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM1024:
      return 32;
    default:
      return 0;
  }
}

// The store type byte goes in front of the record's bytes in a copy, so
// nothing is written outside the record.
template <typename Key>
bool VerifyWithStoreType(const Key& key, uint8_t storeType, const uint8_t* buf, size_t len,
                         size_t offset) {
  // Testing offset first keeps the unsigned difference from wrapping: with len 100 and offset 120,
  // len - offset would be a huge number and pass the second test.
  if (offset > len || len - offset < key.GetSignatureLen()) return false;
  std::vector<uint8_t> signedData(offset + 1);
  signedData[0] = storeType;
  if (offset) std::memcpy(signedData.data() + 1, buf, offset);
  // The signature is read in place, right behind the signed bytes. An offset of 500 means 501
  // bytes are checked: the store type and the 500 before the signature.
  if (!key.Verify(signedData.data(), signedData.size(), buf + offset)) {
    LogPrint(eLogWarning, "LeaseSet2: Verification failed");
    return false;
  }
  return true;
}

}  // namespace

LeaseSet2::LeaseSet2(uint8_t storeType)
    : LeaseSet(true),
      m_StoreType(storeType),
      m_PublishedTimestamp(0),
      m_IsPublic(true),
      m_IsPublishedEncrypted(false),
      m_EncryptionType(0),
      m_PreferredCrypto(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET) {}

LeaseSet2::LeaseSet2(uint8_t storeType, const uint8_t* buf, size_t len, bool storeLeases,
                     std::shared_ptr<const LocalDestination> dest, uint16_t preferredCrypto)
    : LeaseSet(storeLeases),
      m_StoreType(storeType),
      m_PublishedTimestamp(0),
      m_IsPublic(true),
      m_IsPublishedEncrypted(false),
      m_EncryptionType(0),
      m_PreferredCrypto(preferredCrypto) {
  // Reading runs over the held copy rather than the caller's buf, so the trim at the end of
  // ReadFromBuffer applies to the same bytes that were read.
  CopyBuffer(buf, len);
  // An encrypted record is only held here; its layers have their own reader.
  if (storeType != NETDB_STORE_TYPE_ENCRYPTED_LEASESET2)
    ReadFromBuffer(GetBuffer(), GetBufferLen(), dest, true, true);
}

LeaseSet2::~LeaseSet2() = default;

void LeaseSet2::Update(const uint8_t* buf, size_t len, std::shared_ptr<const LocalDestination> dest,
                       bool verifySignature) {
  SetBuffer(buf, len);
  if (m_StoreType == NETDB_STORE_TYPE_ENCRYPTED_LEASESET2) return;
  ReadFromBuffer(GetBuffer(), GetBufferLen(), dest, false, verifySignature);
}

void LeaseSet2::ReadHeldBuffer() {
  // No destination is passed, so the key choice here is not limited to the crypto types one
  // supports.
  if (m_StoreType == NETDB_STORE_TYPE_ENCRYPTED_LEASESET2) return;
  ReadFromBuffer(GetBuffer(), GetBufferLen(), nullptr, false, true);
}

void LeaseSet2::ReadFromBuffer(const uint8_t* buf, size_t len,
                               std::shared_ptr<const LocalDestination> dest, bool readIdentity,
                               bool verifySignature) {
  // A record that does not read through is not valid, also when it replaces
  // a valid one: the held bytes are the new ones.
  if (!ReadIdentity(buf, len, readIdentity)) {
    SetIsValid(false);
    return;
  }
  auto identity = GetIdentity();
  size_t offset = identity->GetFullLen();
  // Room for published 4, expires 2 and flags 2. A record that ends exactly here passes this test
  // and fails later, because the type-specific part needs at least 4 bytes.
  if (offset + 8 > len) {
    SetIsValid(false);
    return;
  }
  // The times are stored as they are read, so a record that fails further on still leaves its own
  // times here.
  m_PublishedTimestamp = bufbe32toh(buf + offset);
  offset += 4;
  uint16_t expires = bufbe16toh(buf + offset);
  offset += 2;
  // Widened before the sum, so neither the addition nor the factor wraps in 32 bits: published
  // 1700000000 with expires 600 gives 1700000600000 ms.
  SetExpirationTime((static_cast<uint64_t>(m_PublishedTimestamp) + expires) * 1000);
  uint16_t flags = bufbe16toh(buf + offset);
  offset += 2;

  // Cleared first, or an update to a record without offline keys would still be checked with the
  // transient key of the record before it.
  m_TransientVerifier = nullptr;
  if (flags & LEASESET2_FLAG_OFFLINE_KEYS) {
    m_TransientVerifier = ProcessOfflineSignature(identity, buf, len, offset);
    if (!m_TransientVerifier) {
      LogPrint(eLogError, "LeaseSet2: Offline signature failed");
      SetIsValid(false);
      return;
    }
  }
  // The published-encrypted flag wins over the unpublished one: flags 0x0006 first give false here
  // and then true two lines on. LocalLeaseSet2 keeps the same rule when it writes flags.
  m_IsPublic = !(flags & LEASESET2_FLAG_UNPUBLISHED_LEASESET);
  m_IsPublishedEncrypted = flags & LEASESET2_FLAG_PUBLISHED_ENCRYPTED;
  if (m_IsPublishedEncrypted) m_IsPublic = true;
  // The calls below pass len - offset, which would wrap if offset were beyond the end.
  if (offset > len) {
    SetIsValid(false);
    return;
  }

  // Stays 0 for an unexpected store type, so that case ends in the same refusal as a malformed
  // part. A part that reads through is never 0 long, since its counts and properties length alone
  // take 4 bytes.
  size_t partLen = 0;
  switch (m_StoreType) {
    case NETDB_STORE_TYPE_STANDARD_LEASESET2:
      partLen = ReadStandardLS2TypeSpecificPart(buf + offset, len - offset, dest);
      break;
    case NETDB_STORE_TYPE_META_LEASESET2:
      partLen = ReadMetaLS2TypeSpecificPart(buf + offset, len - offset);
      break;
    default:
      LogPrint(eLogWarning, "LeaseSet2: Unexpected store type ", static_cast<int>(m_StoreType));
  }
  if (!partLen) {
    SetIsValid(false);
    return;
  }
  offset += partLen;

  // With offline keys the check is made even when the caller asked for none, and with the
  // transient key instead of the identity's.
  if (verifySignature || m_TransientVerifier) {
    SetIsValid(m_TransientVerifier ? VerifySignature(*m_TransientVerifier, buf, len, offset)
                                   : VerifySignature(*identity, buf, len, offset));
  } else {
    SetIsValid(true);
  }
  // The signature is as long as the key that signed makes it, and the two keys may differ in this.
  offset += m_TransientVerifier ? m_TransientVerifier->GetSignatureLen()
                                : identity->GetSignatureLen();
  if (len < offset) {
    LogPrint(eLogWarning, "LeaseSet2: short buffer: wanted ", offset, "bytes, have ", len);
    // also when the signature was not checked: a record cut inside its
    // signature is not a record
    SetIsValid(false);
    return;
  }
  SetBufferLen(offset);  // the held record ends at its signature
}

// Returns the length walked, which the caller adds to reach the signature. The key choice is
// stored before the leases are tested, so a return of 0 can come after m_Encryptor was replaced.
size_t LeaseSet2::ReadStandardLS2TypeSpecificPart(const uint8_t* buf, size_t len,
                                                  std::shared_ptr<const LocalDestination> dest) {
  size_t offset = 0;
  if (len < 2) return 0;
  uint16_t propertiesLen = bufbe16toh(buf);
  offset += 2;
  if (propertiesLen) {
    // Read for the log only; nothing uses them and a malformed mapping does
    // not fail the record.
    i2p::util::Mapping properties;
    properties.FromBuffer(propertiesLen, buf + offset, len - offset);
  }
  // A length past the end is caught by the next test: propertiesLen 500 in a part of 100 bytes
  // gives offset 502 and a return of 0.
  offset += propertiesLen;

  if (offset + 1 > len) return 0;
  int numKeys = buf[offset];
  offset++;
  bool preferredChosen = false;
  uint16_t chosenType = 0;
  std::shared_ptr<i2p::crypto::CryptoKeyEncryptor> chosen;
  for (int i = 0; i < numKeys; i++) {
    if (offset + 4 > len) return 0;
    uint16_t keyType = bufbe16toh(buf + offset);
    uint16_t keyLen = bufbe16toh(buf + offset + 2);
    offset += 4;
    if (offset + keyLen > len) return 0;
    const uint8_t* key = buf + offset;
    offset += keyLen;

    // The loop goes on after a choice is made, because offset must pass the remaining keys to
    // reach the lease count.
    if (!IsStoreLeases() || preferredChosen) continue;
    // The preferred type wins wherever it stands; otherwise the highest type number does, and the
    // first of two equal ones. With preference 4 and usable keys 5, 7, 6, 4 the choice goes 5, 7,
    // stays at 7, then ends at 4.
    if (chosen && keyType != m_PreferredCrypto && keyType <= chosenType) continue;
    if (dest && !dest->SupportsEncryptionType(keyType)) continue;
    size_t needed = EncryptorKeyLen(keyType);
    // A longer key passes, and a needed length of 0 leaves the refusal to CreateEncryptor.
    if (needed && keyLen < needed) {
      // The encryptor would read past the key, maybe past the record.
      LogPrint(eLogWarning, "LeaseSet2: Key of crypto type ", keyType, " is ", keyLen,
               " bytes, shorter than ", needed);
      continue;
    }
    auto encryptor = IdentityEx::CreateEncryptor(keyType, key);
    if (!encryptor) continue;
    chosen = encryptor;
    chosenType = keyType;
    if (keyType == m_PreferredCrypto) preferredChosen = true;
  }
  // Assigned even when nothing was chosen, so an update does not keep the key of the record before
  // it.
  m_Encryptor = chosen;
  m_EncryptionType = chosen ? chosenType : 0;
  SetIsIncompatibleCrypto(!chosen);

  if (offset + 1 > len) return 0;
  int numLeases = buf[offset];
  offset++;
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  // Published now with expires 600 passes; with expires 800 it is beyond the 720 s window and
  // fails the record. Both time tests also apply when leases are not stored, but not to meta
  // records.
  if (GetExpirationTime() > ts + LEASESET2_CLOCK_WINDOW) {
    LogPrint(eLogWarning, "LeaseSet2: Expiration time is from future ", GetExpirationTime() / 1000);
    return 0;
  }
  // The window is added on the left instead of taken from ts, so nothing can go below zero.
  if (static_cast<uint64_t>(m_PublishedTimestamp) * 1000 + LEASESET2_CLOCK_WINDOW < ts) {
    LogPrint(eLogWarning, "LeaseSet2: Published time is too old ", m_PublishedTimestamp);
    return 0;
  }
  // Only the room for the leases is tested here, not their contents: three leases move offset by
  // 120.
  if (!IsStoreLeases()) {
    offset += numLeases * LEASE2_SIZE;
    return offset > len ? 0 : offset;
  }
  // All leases are judged by the one ts taken above, so the clock cannot move between two of them.
  UpdateLeasesBegin();
  for (int i = 0; i < numLeases; i++) {
    if (offset + LEASE2_SIZE > len) return 0;
    Lease lease;
    lease.tunnelGateway = IdentHash(buf + offset);
    lease.tunnelID = bufbe32toh(buf + offset + 32);
    lease.endDate = static_cast<uint64_t>(bufbe32toh(buf + offset + 36)) * 1000;
    offset += LEASE2_SIZE;
    // One lease too far ahead fails the whole record, not just that lease.
    if (lease.endDate > ts + LEASESET2_CLOCK_WINDOW) {
      LogPrint(eLogWarning, "LeaseSet2: Lease end date is from future ", lease.endDate);
      return 0;
    }
    UpdateLease(lease, ts);
  }
  UpdateLeasesEnd();
  return offset;
}

// Steps over the lists by their counts without keeping anything. Empty properties, two entries and
// one revocation give 2 + 1 + 80 + 1 + 32 = 116. A count that reaches past the end is caught by
// the test after it.
size_t LeaseSet2::ReadMetaLS2TypeSpecificPart(const uint8_t* buf, size_t len) {
  size_t offset = 0;
  if (len < 2) return 0;
  offset += 2 + bufbe16toh(buf);  // properties
  if (offset + 1 > len) return 0;
  offset += 1 + buf[offset] * META_LEASESET2_ENTRY_SIZE;
  if (offset + 1 > len) return 0;
  offset += 1 + buf[offset] * META_LEASESET2_REVOCATION_SIZE;
  return offset > len ? 0 : offset;
}

bool LeaseSet2::VerifySignature(const IdentityEx& key, const uint8_t* buf, size_t len,
                                size_t offset) const {
  // The store type is this object's own, so bytes signed under type 3 do not verify in an object
  // made for type 7.
  return VerifyWithStoreType(key, m_StoreType, buf, len, offset);
}

bool LeaseSet2::VerifySignature(const i2p::crypto::Verifier& key, const uint8_t* buf, size_t len,
                                size_t offset) const {
  return VerifyWithStoreType(key, m_StoreType, buf, len, offset);
}

uint32_t LeaseSet2::ExtractPublishedTimestamp(const uint8_t* buf, size_t len,
                                              uint64_t& expiration) const {
  // Set before the first return, because ExtractExpirationTimestamp passes an uninitialized
  // variable and relies on it being filled.
  expiration = 0;
  if (!buf || len < 8) return 0;
  size_t offset;
  if (m_StoreType == NETDB_STORE_TYPE_ENCRYPTED_LEASESET2) {
    // blinded signing type and key come first
    auto verifier = IdentityEx::CreateVerifier(bufbe16toh(buf));
    if (!verifier) return 0;
    offset = 2 + verifier->GetPublicKeyLen();
  } else {
    auto identity = GetIdentity();
    if (!identity) return 0;
    // This is the length of the held identity, not one read from buf, so buf has to be a record of
    // the same destination.
    offset = identity->GetFullLen();
  }
  // Asks for at least one byte after the two times: with offset 391, len must be 398 or more.
  if (offset + 6 >= len) return 0;
  uint32_t published = bufbe32toh(buf + offset);
  uint16_t expires = bufbe16toh(buf + offset + 4);
  expiration = (static_cast<uint64_t>(published) + expires) * 1000;
  return published;
}

uint64_t LeaseSet2::ExtractExpirationTimestamp(const uint8_t* buf, size_t len) const {
  uint64_t expiration;
  ExtractPublishedTimestamp(buf, len, expiration);
  return expiration;
}

bool LeaseSet2::IsNewer(const uint8_t* buf, size_t len) const {
  uint64_t expiration;
  // An equal time is not newer, and neither is a buffer too short to read, since that gives 0.
  return ExtractPublishedTimestamp(buf, len, expiration) > m_PublishedTimestamp;
}

void LeaseSet2::Encrypt(const uint8_t* data, uint8_t* encrypted) const {
  if (m_Encryptor) m_Encryptor->Encrypt(data, encrypted);
}

}  // namespace data
}  // namespace i2p
