/*
 * Writes a destination's own records field by field into a buffer sized beforehand, with one lease
 * for each tunnel used that has not ended. Both building constructors reserve room for the tunnels
 * considered and shorten the record length afterwards by those skipped. The type-1 record ends in
 * a zeroed slot that its owner fills through GetSignature, while LocalLeaseSet2 signs as its last
 * step, so its fields must be final by then. LocalLeaseSet2 keeps its bytes in its own buffer and
 * leaves the base one empty, so code for both kinds has to go through the virtual getters.
 */
#include "data/LocalLeaseSet.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "data/LeaseSet2.h"

namespace i2p {
namespace data {

// The expiration starts at 0, so IsExpired holds until a building constructor or SetExpirationTime
// raises it. Records copied from bytes keep the 0, as their contents are not read.
LocalLeaseSet::LocalLeaseSet(std::shared_ptr<const IdentityEx> identity)
    : m_ExpirationTime(0), m_Identity(std::move(identity)), m_BufferLen(0), m_Leases(nullptr) {}

LocalLeaseSet::LocalLeaseSet(std::shared_ptr<const IdentityEx> identity,
                             const uint8_t* encryptionPublicKey,
                             const std::vector<InboundTunnelInfo>& tunnels)
    : LocalLeaseSet(std::move(identity)) {
  // The identity parameter has been moved from by now, so the code below asks m_Identity.
  size_t num = std::min<size_t>(tunnels.size(), MAX_NUM_LEASES);
  size_t identityLen = m_Identity->GetFullLen();
  size_t signingKeyLen = m_Identity->GetSigningPublicKeyLen();
  // With a 391-byte identity, a 32-byte signing key, a 64-byte signature and two leases of 44
  // bytes this is 391 + 256 + 32 + 1 + 88 + 64 = 832.
  m_BufferLen = identityLen + LEASESET_ENCRYPTION_KEY_LEN + signingKeyLen + 1 + num * LEASE_SIZE +
                m_Identity->GetSignatureLen();
  m_Buffer.reset(new uint8_t[m_BufferLen]());  // zeros: signing key field and signature slot
  uint8_t* buf = m_Buffer.get();
  size_t offset = m_Identity->ToBuffer(buf, m_BufferLen);
  if (encryptionPublicKey) std::memcpy(buf + offset, encryptionPublicKey, LEASESET_ENCRYPTION_KEY_LEN);
  offset += LEASESET_ENCRYPTION_KEY_LEN + signingKeyLen;
  // The place is kept because the count is known only after ended tunnels have been skipped.
  uint8_t* numLeases = buf + offset;
  offset++;
  m_Leases = buf + offset;

  uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  size_t skipped = 0;
  for (size_t i = 0; i < num; i++) {
    const auto& tunnel = tunnels[i];
    uint64_t created = static_cast<uint64_t>(tunnel.creationTime) * 1000;
    uint64_t endDate = created + LOCAL_LEASE_LIFETIME * 1000;
    if (now >= endDate) {
      skipped++;
      continue;
    }
    // Taken before the shift below, so the record expires at the plain end of its latest lease. A
    // tunnel 330 s old has 330000 * 2 / 660 = 1000 ms added to the written date only.
    if (endDate > m_ExpirationTime) m_ExpirationTime = endDate;
    // The older the tunnel, the later its lease seems to end (up to about
    // 1.8 s); a tunnel stamped after now adds nothing.
    endDate += (now > created ? now - created : 0) * 2 / 660;
    std::memcpy(buf + offset, tunnel.gateway, 32);
    htobe32buf(buf + offset + 32, tunnel.tunnelID);
    htobe64buf(buf + offset + 36, endDate);
    offset += LEASE_SIZE;
  }
  m_BufferLen -= skipped * LEASE_SIZE;  // the signature slot follows the last lease written
  *numLeases = static_cast<uint8_t>(num - skipped);
}

LocalLeaseSet::LocalLeaseSet(std::shared_ptr<const IdentityEx> identity, const uint8_t* buf,
                             size_t len)
    : LocalLeaseSet(std::move(identity)) {
  if (!buf) return;
  // m_Leases stays null for a copied record, because the position of its leases is not worked out.
  m_BufferLen = len;
  m_Buffer.reset(new uint8_t[len ? len : 1]);
  if (len) std::memcpy(m_Buffer.get(), buf, len);
}

LocalLeaseSet::~LocalLeaseSet() = default;

uint8_t* LocalLeaseSet::GetSignature() {
  // Looks at the base class's buffer, so it gives null for a LocalLeaseSet2, which is signed
  // already.
  size_t signatureLen = GetSignatureLen();
  if (!m_Buffer || m_BufferLen < signatureLen) return nullptr;
  return m_Buffer.get() + m_BufferLen - signatureLen;
}

bool LocalLeaseSet::IsExpired() const {
  return i2p::util::GetMillisecondsSinceEpoch() > m_ExpirationTime;
}

bool LocalLeaseSet::operator==(const LeaseSet& other) const {
  // Uses the virtual getters, so it also works for LocalLeaseSet2, whose store type byte is not
  // compared. Two empty records are equal without calling memcmp on pointers that may be null.
  size_t len = GetBufferLen();
  if (len != other.GetBufferLen()) return false;
  return !len || !std::memcmp(GetBuffer(), other.GetBuffer(), len);
}

LocalLeaseSet2::LocalLeaseSet2(
    uint8_t storeType, const PrivateKeys& keys,
    const std::list<std::shared_ptr<const i2p::crypto::LocalEncryptionKey>>& encryptionKeys,
    const std::vector<InboundTunnelInfo>& tunnels, bool isPublic, uint64_t publishedTimestamp,
    bool isPublishedEncrypted)
    : LocalLeaseSet(keys.GetPublic()), m_BufferLen(0) {
  auto identity = keys.GetPublic();
  size_t num = std::min<size_t>(tunnels.size(), MAX_NUM_LEASES);
  // published 4, expires 2, flags 2, empty properties 2, key count 1, lease count 1
  m_BufferLen = identity->GetFullLen() + 12;
  for (const auto& key : encryptionKeys) m_BufferLen += 4 + key->pub.size();
  // The signature length comes from keys and not from the identity, because with offline keys the
  // transient key signs.
  m_BufferLen += num * LEASE2_SIZE + keys.GetSignatureLen();
  bool offline = keys.IsOfflineSignature();
  if (offline) m_BufferLen += keys.GetOfflineSignature().size();

  uint16_t flags = 0;
  if (offline) flags |= LEASESET2_FLAG_OFFLINE_KEYS;
  if (isPublishedEncrypted) {
    flags |= LEASESET2_FLAG_PUBLISHED_ENCRYPTED;
    // Keeps the unpublished flag from being set beside the published-encrypted one.
    isPublic = true;
  }
  if (!isPublic) flags |= LEASESET2_FLAG_UNPUBLISHED_LEASESET;

  // The extra byte in front is the store type. Offsets in this constructor therefore start at 1,
  // while m_BufferLen counts the record alone.
  m_Buffer.reset(new uint8_t[m_BufferLen + 1]());
  uint8_t* buf = m_Buffer.get();
  buf[0] = storeType;
  size_t offset = 1;
  offset += identity->ToBuffer(buf + offset, m_BufferLen);
  htobe32buf(buf + offset, static_cast<uint32_t>(publishedTimestamp));
  offset += 4;
  // Filled in after the lease loop, when the latest end is known.
  uint8_t* expires = buf + offset;
  offset += 2;
  htobe16buf(buf + offset, flags);
  offset += 2;
  if (offline) {
    const auto& block = keys.GetOfflineSignature();
    std::memcpy(buf + offset, block.data(), block.size());
    offset += block.size();
  }
  htobe16buf(buf + offset, 0);  // no properties
  offset += 2;
  // Keys follow as type 2, length 2 and bytes, so a 32-byte key takes 36.
  // ReadStandardLS2TypeSpecificPart reads them in this same order.
  buf[offset] = static_cast<uint8_t>(encryptionKeys.size());
  offset++;
  for (const auto& key : encryptionKeys) {
    htobe16buf(buf + offset, key->keyType);
    htobe16buf(buf + offset + 2, static_cast<uint16_t>(key->pub.size()));
    offset += 4;
    if (!key->pub.empty()) std::memcpy(buf + offset, key->pub.data(), key->pub.size());
    offset += key->pub.size();
  }

  uint8_t* numLeases = buf + offset;
  offset++;
  uint64_t latest = 0;  // seconds
  size_t skipped = 0;
  for (size_t i = 0; i < num; i++) {
    const auto& tunnel = tunnels[i];
    uint64_t endDate = static_cast<uint64_t>(tunnel.creationTime) + LOCAL_LEASE_LIFETIME;
    // Measured against publishedTimestamp, not the clock. An end equal to it is skipped too, so
    // the difference written as expires is above zero whenever a lease was kept.
    if (endDate <= publishedTimestamp) {
      skipped++;
      continue;
    }
    if (endDate > latest) latest = endDate;
    std::memcpy(buf + offset, tunnel.gateway, 32);
    htobe32buf(buf + offset + 32, tunnel.tunnelID);
    htobe32buf(buf + offset + 36, static_cast<uint32_t>(endDate));
    offset += LEASE2_SIZE;
  }
  *numLeases = static_cast<uint8_t>(num - skipped);
  m_BufferLen -= skipped * LEASE2_SIZE;
  // Tunnels built 100 s and 400 s before publication end 500 s and 200 s after it, so expires is
  // 500. With no lease left, the record expires at the moment it is published.
  if (latest) {
    SetExpirationTime(latest * 1000);
    htobe16buf(expires, static_cast<uint16_t>(latest - publishedTimestamp));
  } else {
    SetExpirationTime(publishedTimestamp * 1000);
    htobe16buf(expires, 0);
  }
  // The signature covers the store type byte and the record before it.
  keys.Sign(buf, static_cast<int>(offset), buf + offset);
}

LocalLeaseSet2::LocalLeaseSet2(uint8_t storeType, std::shared_ptr<const IdentityEx> identity,
                               const uint8_t* buf, size_t len)
    : LocalLeaseSet(std::move(identity)), m_BufferLen(buf ? len : 0) {
  // The extra byte is there even when buf is null, so GetStoreType can read it and GetBuffer can
  // point behind it.
  m_Buffer.reset(new uint8_t[m_BufferLen + 1]);
  m_Buffer[0] = storeType;
  if (m_BufferLen) std::memcpy(m_Buffer.get() + 1, buf, m_BufferLen);
}

LocalLeaseSet2::~LocalLeaseSet2() = default;

}  // namespace data
}  // namespace i2p
