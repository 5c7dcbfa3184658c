#ifndef DATA_LEASE_SET_H
#define DATA_LEASE_SET_H

// Leases and the type-1 lease set as read from the network database.
//
// A lease names the gateway router and tunnel ID of one of a destination's
// inbound tunnels and the moment that tunnel ends. Leases are shared: holders
// of a lease keep it across updates of its lease set, and a lease that an
// update removed shows end date 0 to them. A lease set has no lock of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "crypto/Signature.h"
#include "data/Identity.h"
#include "data/RoutingDestination.h"
#include "data/Tag.h"

namespace i2p {
namespace data {

// Network-database store types of lease-set records.
constexpr uint8_t NETDB_STORE_TYPE_LEASESET = 1;
constexpr uint8_t NETDB_STORE_TYPE_STANDARD_LEASESET2 = 3;
constexpr uint8_t NETDB_STORE_TYPE_ENCRYPTED_LEASESET2 = 5;
constexpr uint8_t NETDB_STORE_TYPE_META_LEASESET2 = 7;

constexpr int MAX_NUM_LEASES = 16;
// A lease is still accepted and offered this long after its end.
constexpr uint64_t LEASE_ENDDATE_THRESHOLD = 51000;  // ms
constexpr size_t LEASE_SIZE = 44;                     // gateway 32, tunnel ID 4, end date 8
constexpr size_t LEASESET_ENCRYPTION_KEY_LEN = 256;
constexpr size_t MAX_LS_BUFFER_SIZE = 4096;

struct Lease {
  IdentHash tunnelGateway;
  uint32_t tunnelID = 0;
  uint64_t endDate = 0;  // ms since the epoch; 0: removed from its lease set
  bool isUpdated = false;

  // End date earlier than now, or less than t ms after it; now gets a random
  // addition below fudge when fudge is not 0.
  bool ExpiresWithin(uint64_t t, uint64_t fudge = 0) const;
};

// Orders by tunnel ID, then gateway bytes; equal under both is the same lease.
struct LeaseCmp {
  bool operator()(const std::shared_ptr<const Lease>& l1,
                  const std::shared_ptr<const Lease>& l2) const {
    if (l1->tunnelID != l2->tunnelID) return l1->tunnelID < l2->tunnelID;
    return l1->tunnelGateway < l2->tunnelGateway;
  }
};

// A pooled copy of lease from the process-wide thread-safe lease pool; it goes
// back to the pool when its last holder lets go. Never fails.
std::shared_ptr<Lease> NewLease(const Lease& lease);
// Gives the pool's free leases back to the system.
void CleanUpLeasePool();

class LeaseSet : public RoutingDestination {
 public:
  using Leases = std::set<std::shared_ptr<Lease>, LeaseCmp>;

  explicit LeaseSet(bool storeLeases = true);
  // Copies the record and reads it, identity included, checking the signature.
  LeaseSet(const uint8_t* buf, size_t len, bool storeLeases = true);
  ~LeaseSet() override;

  // RoutingDestination
  std::shared_ptr<const IdentityEx> GetIdentity() const override { return m_Identity; }
  // Writes nothing when no encryption key is held (leases not stored).
  void Encrypt(const uint8_t* data, uint8_t* encrypted) const override;
  bool IsDestination() const override { return true; }

  // Replaces the record and reads it again with the identity already held;
  // dest is used by LeaseSet2 only.
  virtual void Update(const uint8_t* buf, size_t len,
                      std::shared_ptr<const LocalDestination> dest = nullptr,
                      bool verifySignature = true);
  // Type 1: the earliest lease of buf ends later than the earliest held one.
  virtual bool IsNewer(const uint8_t* buf, size_t len) const;
  virtual uint8_t GetStoreType() const { return NETDB_STORE_TYPE_LEASESET; }
  virtual uint32_t GetPublishedTimestamp() const { return 0; }  // seconds
  virtual std::shared_ptr<const i2p::crypto::Verifier> GetTransientVerifier() const {
    return nullptr;
  }
  virtual bool IsPublishedEncrypted() const { return false; }
  // Type 1: the earliest lease end in buf (ms), 0 when its lengths do not add
  // up or no identity is held.
  virtual uint64_t ExtractExpirationTimestamp(const uint8_t* buf, size_t len) const;

  // Stores leases from now on and reads the held record again.
  void PopulateLeases();

  bool ExpiresSoon(uint64_t dlt = 1000 * 5, uint64_t fudge = 0) const;
  // Leases whose end plus (with threshold) or minus (without) 51 s is after
  // now, in set order.
  std::vector<std::shared_ptr<const Lease>> GetNonExpiredLeases(bool withThreshold = true) const;
  // The same, without the leases for which exclude returns true.
  std::vector<std::shared_ptr<const Lease>> GetNonExpiredLeasesExcluding(
      std::function<bool(const Lease&)> exclude, bool withThreshold = true) const;
  bool HasExpiredLeases() const;
  bool IsExpired() const;
  bool IsEmpty() const { return m_Leases.empty(); }
  // Makes IsExpired() true at once.
  void ExpireLease() { m_ExpirationTime = 0; }

  bool IsValid() const { return m_IsValid; }
  void SetIsValid(bool isValid) { m_IsValid = isValid; }
  bool IsIncompatibleCrypto() const { return m_IsIncompatibleCrypto; }
  void SetIsIncompatibleCrypto(bool incompatible) { m_IsIncompatibleCrypto = incompatible; }
  bool IsStoreLeases() const { return m_StoreLeases; }
  uint64_t GetExpirationTime() const { return m_ExpirationTime; }  // ms
  void SetExpirationTime(uint64_t t) { m_ExpirationTime = t; }
  void SetIdentity(std::shared_ptr<const IdentityEx> identity) { m_Identity = std::move(identity); }

  const uint8_t* GetBuffer() const { return m_Buffer.get(); }
  size_t GetBufferLen() const { return m_BufferLen; }
  // Copies at most MAX_LS_BUFFER_SIZE bytes (longer records are cut and
  // logged); reuses the held array when it is large enough.
  void SetBuffer(const uint8_t* buf, size_t len);
  // Shortens the held record; a longer len is refused and logged.
  void SetBufferLen(size_t len);

 protected:
  // Clears the updated flag of every held lease, or drops all leases when they
  // are not stored.
  void UpdateLeasesBegin();
  // Removes the leases the last read did not name; they get end date 0.
  void UpdateLeasesEnd();
  // Accepts one lease read at network time ts (ms): dropped when more than
  // 51 s past its end; raises the expiration time; stored when leases are.
  void UpdateLease(const Lease& lease, uint64_t ts);
  // A fresh pooled identity from buf when readIdentity is set or none is held;
  // false (the parse logged why) when buf holds no identity.
  bool ReadIdentity(const uint8_t* buf, size_t len, bool readIdentity);
  // Copies the whole record, without the size limit of SetBuffer.
  void CopyBuffer(const uint8_t* buf, size_t len);

 private:
  // Reads the held record again, as PopulateLeases asks, in the record's own
  // format.
  virtual void ReadHeldBuffer() { ReadFromBuffer(false, true); }
  void ReadFromBuffer(bool readIdentity = true, bool verifySignature = true);
  void StoreBuffer(const uint8_t* buf, size_t len);

  bool m_IsValid;
  bool m_IsIncompatibleCrypto;
  bool m_StoreLeases;
  Leases m_Leases;
  uint64_t m_ExpirationTime;  // ms
  std::shared_ptr<const IdentityEx> m_Identity;
  std::unique_ptr<uint8_t[]> m_EncryptionKey;  // only when leases are stored
  std::unique_ptr<uint8_t[]> m_Buffer;
  size_t m_BufferLen;
  size_t m_BufferCapacity;
};

// The network database's check before it stores a type-1 record: well formed
// with 1 to 16 leases and correctly signed. expires: the latest lease end (ms),
// without the 51 s margin.
bool LeaseSetBufferValidate(const uint8_t* buf, size_t len, uint64_t& expires);

}  // namespace data
}  // namespace i2p

#endif
