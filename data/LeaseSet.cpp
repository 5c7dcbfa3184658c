/*
 * Reads type-1 lease-set records, keeps their leases up to date across updates and answers expiry
 * questions about them. A record is copied into the held buffer, then parsed in place: identity,
 * encryption key, unused signing key field, lease count, leases, signature. Parsing marks the held
 * leases, merges in the ones it reads and removes those left unmarked, so the three UpdateLeases
 * steps must run in that order. Failures are reported through the valid flag, not by return value.
 * LeaseSetBufferValidate walks the same layout without building a lease set.
 */
#include "data/LeaseSet.h"

#include <cstdlib>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/MemoryPool.h"
#include "base/Timestamp.h"

namespace i2p {
namespace data {

namespace {

// Never destroyed: leases handed out may outlive every static object.
i2p::util::MemoryPoolMt<Lease>& LeasePool() {
  static auto* pool = new i2p::util::MemoryPoolMt<Lease>();
  return *pool;
}

// now - 51 s, or 0 early in the epoch; a lease that ends at or before this
// is dropped. Written this way so that no end date wraps around.
bool IsPastThreshold(uint64_t endDate, uint64_t ts) {
  // The first test keeps the subtraction from going below zero. With ts = 100000 the limit is
  // 49000: an end date of 49000 is past, 49001 is not.
  return ts >= LEASE_ENDDATE_THRESHOLD && endDate <= ts - LEASE_ENDDATE_THRESHOLD;
}

}  // namespace

std::shared_ptr<Lease> NewLease(const Lease& lease) { return LeasePool().AcquireSharedMt(lease); }

void CleanUpLeasePool() { LeasePool().CleanUpMt(); }

// The early return matters because the dates are unsigned: subtracting a later moment from endDate
// would wrap to a huge value. A removed lease, with end date 0, takes that return. The second test
// is strict, so exactly t ms left gives false.
bool Lease::ExpiresWithin(uint64_t t, uint64_t fudge) const {
  uint64_t expire = i2p::util::GetMillisecondsSinceEpoch();
  if (fudge) expire += static_cast<uint64_t>(std::rand()) % fudge;
  if (endDate < expire) return true;
  return endDate - expire < t;
}

LeaseSet::LeaseSet(bool storeLeases)
    : m_IsValid(false),
      m_IsIncompatibleCrypto(false),
      m_StoreLeases(storeLeases),
      m_ExpirationTime(0),
      m_BufferLen(0),
      m_BufferCapacity(0) {}

LeaseSet::LeaseSet(const uint8_t* buf, size_t len, bool storeLeases) : LeaseSet(storeLeases) {
  // Set before the read, because reading only ever clears this flag.
  m_IsValid = true;
  CopyBuffer(buf, len);
  ReadFromBuffer();
}

LeaseSet::~LeaseSet() = default;

void LeaseSet::Update(const uint8_t* buf, size_t len, std::shared_ptr<const LocalDestination>,
                      bool verifySignature) {
  SetBuffer(buf, len);
  ReadFromBuffer(false, verifySignature);
}

// The flag has to be set before the read, which otherwise keeps neither leases nor encryption key.
// The read goes through a virtual method, so a derived class can parse its own format.
void LeaseSet::PopulateLeases() {
  m_StoreLeases = true;
  ReadHeldBuffer();
}

bool LeaseSet::ReadIdentity(const uint8_t* buf, size_t len, bool readIdentity) {
  if (!readIdentity && m_Identity) return true;
  m_Identity = NewIdentity(buf, len);
  // The pool always gives an object; the parse failed (and said why) exactly
  // when the buffer cannot hold the identity it announces.
  return GetIdentityBufferLen(buf, len) != 0;
}

// Advances size through the record and checks it against len before the bytes beyond it are read.
// For an identity of 391 bytes with a 32-byte signing key, the count is at 391 + 256 + 32 = 679
// and the first lease at 680.
void LeaseSet::ReadFromBuffer(bool readIdentity, bool verifySignature) {
  const uint8_t* buf = m_Buffer.get();
  size_t len = m_BufferLen;
  if (!ReadIdentity(buf, len, readIdentity)) {
    m_IsValid = false;
    return;
  }
  size_t size = m_Identity->GetFullLen();
  if (size + LEASESET_ENCRYPTION_KEY_LEN > len) {
    LogPrint(eLogError, "LeaseSet: Identity length ", size, " exceeds buffer size ", len);
    m_IsValid = false;
    return;
  }
  if (m_StoreLeases) {
    if (!m_EncryptionKey) m_EncryptionKey.reset(new uint8_t[LEASESET_ENCRYPTION_KEY_LEN]);
    std::memcpy(m_EncryptionKey.get(), buf + size, LEASESET_ENCRYPTION_KEY_LEN);
  }
  size += LEASESET_ENCRYPTION_KEY_LEN;
  size += m_Identity->GetSigningPublicKeyLen();  // unused, zeros
  if (size + 1 > len) {
    LogPrint(eLogError, "LeaseSet: ", size, " exceeds buffer size ", len);
    m_IsValid = false;
    return;
  }
  int num = buf[size];
  size++;
  LogPrint(eLogDebug, "LeaseSet: Read num=", num);
  if (!num || num > MAX_NUM_LEASES) {
    LogPrint(eLogError, "LeaseSet: Incorrect number of leases", num);
    m_IsValid = false;
    return;
  }
  // One check covers the whole lease array, at most 16 * 44 = 704 bytes, so the loop below needs
  // none of its own.
  if (size + num * LEASE_SIZE > len) {
    LogPrint(eLogError, "LeaseSet: ", size, " exceeds buffer size ", len);
    m_IsValid = false;
    return;
  }

  UpdateLeasesBegin();
  // Restarted so that the result reflects this record alone; still 0 after the loop means that no
  // lease was accepted.
  m_ExpirationTime = 0;
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  for (int i = 0; i < num; i++) {
    Lease lease;
    lease.tunnelGateway = IdentHash(buf + size);
    lease.tunnelID = bufbe32toh(buf + size + 32);
    lease.endDate = bufbe64toh(buf + size + 36);
    size += LEASE_SIZE;
    UpdateLease(lease, ts);
  }
  if (!m_ExpirationTime) {
    LogPrint(eLogWarning, "LeaseSet: All leases are expired. Dropped");
    m_IsValid = false;
    return;
  }
  // Added once, after the loop, since UpdateLease compares plain end dates. A latest end of
  // 1000000 gives an expiration time of 1051000.
  m_ExpirationTime += LEASE_ENDDATE_THRESHOLD;
  UpdateLeasesEnd();

  // Here size is the end of the leases, so it is both the length of the signed data and the offset
  // of the signature.
  if (verifySignature) {
    size_t signatureLen = m_Identity->GetSignatureLen();
    if (size + signatureLen > len) {
      LogPrint(eLogError, "LeaseSet: Signature exceeds buffer size ", len);
      m_IsValid = false;
    } else if (!m_Identity->Verify(buf, size, buf + size)) {
      LogPrint(eLogWarning, "LeaseSet: Verification failed");
      m_IsValid = false;
    }
  }
}

void LeaseSet::UpdateLeasesBegin() {
  if (m_StoreLeases) {
    for (const auto& lease : m_Leases) lease->isUpdated = false;
  } else {
    m_Leases.clear();
  }
}

void LeaseSet::UpdateLeasesEnd() {
  if (!m_StoreLeases) return;
  for (auto it = m_Leases.begin(); it != m_Leases.end();) {
    // Unmarked leases were not in the record just read. The end date is cleared before erasing,
    // while the set still gives access to the lease.
    if (!(*it)->isUpdated) {
      (*it)->endDate = 0;  // holders of the lease see it is gone
      it = m_Leases.erase(it);
    } else {
      ++it;
    }
  }
}

void LeaseSet::UpdateLease(const Lease& lease, uint64_t ts) {
  if (IsPastThreshold(lease.endDate, ts)) {
    LogPrint(eLogWarning, "LeaseSet: Lease is expired already");
    return;
  }
  if (lease.endDate > m_ExpirationTime) m_ExpirationTime = lease.endDate;
  if (!m_StoreLeases) return;
  // The set compares only tunnel ID and gateway, so changing the end date or the flag of a stored
  // lease cannot disturb its order. On a match the new pooled copy is released and the existing
  // object is changed, which lets its holders see the new end.
  auto ret = m_Leases.insert(NewLease(lease));
  if (!ret.second) (*ret.first)->endDate = lease.endDate;  // the same lease, new end
  (*ret.first)->isUpdated = true;
}

// Takes the field lengths from the held identity, not from the one in buf, so buf has to belong to
// the same destination. A lease count of 0 also gives 0.
uint64_t LeaseSet::ExtractExpirationTimestamp(const uint8_t* buf, size_t len) const {
  if (!m_Identity || !buf) return 0;
  size_t size = m_Identity->GetFullLen();
  if (size > len) return 0;
  size += LEASESET_ENCRYPTION_KEY_LEN + m_Identity->GetSigningPublicKeyLen();
  if (size + 1 > len) return 0;
  int num = buf[size];
  size++;
  if (size + num * LEASE_SIZE > len) return 0;
  uint64_t earliest = 0;
  for (int i = 0; i < num; i++) {
    uint64_t endDate = bufbe64toh(buf + size + 36);
    if (!i || endDate < earliest) earliest = endDate;
    size += LEASE_SIZE;
  }
  return earliest;
}

// Strictly greater: an identical record is not newer, and neither is one whose lengths do not add
// up, as it yields 0.
bool LeaseSet::IsNewer(const uint8_t* buf, size_t len) const {
  return ExtractExpirationTimestamp(buf, len) >
         ExtractExpirationTimestamp(m_Buffer.get(), m_BufferLen);
}

bool LeaseSet::ExpiresSoon(uint64_t dlt, uint64_t fudge) const {
  uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  if (fudge) now += static_cast<uint64_t>(std::rand()) % fudge;
  // Returning here keeps the unsigned subtraction below from wrapping.
  if (now >= m_ExpirationTime) return true;
  return m_ExpirationTime - now <= dlt;
}

std::vector<std::shared_ptr<const Lease>> LeaseSet::GetNonExpiredLeases(bool withThreshold) const {
  return GetNonExpiredLeasesExcluding([](const Lease&) { return false; }, withThreshold);
}

std::vector<std::shared_ptr<const Lease>> LeaseSet::GetNonExpiredLeasesExcluding(
    std::function<bool(const Lease&)> exclude, bool withThreshold) const {
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  std::vector<std::shared_ptr<const Lease>> leases;
  for (const auto& lease : m_Leases) {
    uint64_t endDate = lease->endDate;
    // At ts = 1000000 the threshold admits ends after 949000, while without it only ends after
    // 1051000 pass. The result shares the lease objects, so later updates show through it.
    bool alive = withThreshold ? !IsPastThreshold(endDate, ts)
                               : endDate > ts + LEASE_ENDDATE_THRESHOLD;
    if (alive && !exclude(*lease)) leases.push_back(lease);
  }
  return leases;
}

// Uses the plain end date without the 51 s margin, so a lease counted here may still be returned
// by GetNonExpiredLeases().
bool LeaseSet::HasExpiredLeases() const {
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  for (const auto& lease : m_Leases)
    if (lease->endDate <= ts) return true;
  return false;
}

bool LeaseSet::IsExpired() const {
  // An empty set means expiry only when leases are stored; otherwise it is always empty and the
  // expiration time alone decides.
  if (m_StoreLeases && IsEmpty()) return true;
  return i2p::util::GetMillisecondsSinceEpoch() > m_ExpirationTime;
}

void LeaseSet::Encrypt(const uint8_t* data, uint8_t* encrypted) const {
  if (!m_EncryptionKey || !m_Identity) return;
  auto encryptor = m_Identity->CreateEncryptor(m_EncryptionKey.get());
  if (encryptor) encryptor->Encrypt(data, encrypted);
}

void LeaseSet::StoreBuffer(const uint8_t* buf, size_t len) {
  if (!buf) len = 0;
  // At least one byte is allocated, so the held pointer is not null even after an empty record.
  // The capacity is tracked apart from the length, so a shorter record does not cause a new
  // allocation later.
  if (!m_Buffer || m_BufferCapacity < len) {
    m_Buffer.reset(new uint8_t[len ? len : 1]);
    m_BufferCapacity = len;
  }
  if (len) std::memcpy(m_Buffer.get(), buf, len);
  m_BufferLen = len;
}

void LeaseSet::CopyBuffer(const uint8_t* buf, size_t len) { StoreBuffer(buf, len); }

void LeaseSet::SetBuffer(const uint8_t* buf, size_t len) {
  if (len > MAX_LS_BUFFER_SIZE) {
    LogPrint(eLogError, "LeaseSet: Buffer is too long ", len);
    len = MAX_LS_BUFFER_SIZE;
  }
  StoreBuffer(buf, len);
}

void LeaseSet::SetBufferLen(size_t len) {
  if (len <= m_BufferLen) {
    m_BufferLen = len;
  } else {
    LogPrint(eLogError, "LeaseSet2: Actual buffer size ", len, " exceeds full buffer size ",
             m_BufferLen);
  }
}

bool LeaseSetBufferValidate(const uint8_t* buf, size_t len, uint64_t& expires) {
  expires = 0;
  if (!buf) return false;
  IdentityEx ident;
  size_t size = ident.FromBuffer(buf, len);
  if (!size) {
    // Needed for the log line only: a buffer shorter than 387 bytes has no complete header,
    // otherwise the header's last two bytes give the payload length.
    size_t announced =
        len < DEFAULT_IDENTITY_SIZE ? DEFAULT_IDENTITY_SIZE
                                    : DEFAULT_IDENTITY_SIZE + bufbe16toh(buf + DEFAULT_IDENTITY_SIZE - 2);
    LogPrint(eLogError, "LeaseSet: Identity length ", announced, " exceeds buffer size ", len);
    return false;
  }
  size += LEASESET_ENCRYPTION_KEY_LEN + ident.GetSigningPublicKeyLen();
  if (size + 1 > len) return false;
  int num = buf[size];
  size++;
  if (!num || num > MAX_NUM_LEASES) {
    LogPrint(eLogError, "LeaseSet: Incorrect number of leases", num);
    return false;
  }
  // Kept apart from size, which the loop advances; the signature check needs this offset both as
  // signed length and as signature start.
  size_t leasesEnd = size + num * LEASE_SIZE;
  if (leasesEnd + ident.GetSignatureLen() > len) return false;
  for (int i = 0; i < num; i++) {
    uint64_t endDate = bufbe64toh(buf + size + 36);
    // Ends already in the past count too, and expires is filled in before the signature is
    // checked, so it means something only when the result is true.
    if (endDate > expires) expires = endDate;
    size += LEASE_SIZE;
  }
  return ident.Verify(buf, leasesEnd, buf + leasesEnd);
}

}  // namespace data
}  // namespace i2p
