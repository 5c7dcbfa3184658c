// Admitting router records and lease sets, and the reachability marks that
// the transports set.

#include <openssl/sha.h>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "data/Identity.h"
#include "data/LeaseSet2.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbRequests.h"

namespace i2p {
namespace data {

namespace {

// A router without a profile counts as not known to be unreachable, so a missing profile does not
// block admission.
bool IsProfileUnreachable(const RouterInfo& r) {
  auto profile = r.GetProfile();
  return profile && profile->IsUnreachable();
}

// Here a missing profile counts as not real. InsertFloodfill relies on that to keep unproven
// routers out of a full floodfill table.
bool HasRealProfile(const RouterInfo& r) {
  auto profile = r.GetProfile();
  return profile && profile->IsReal();
}

// The key under which a lease set of this store type belongs: the store hash
// of the blinded key for an encrypted one (SHA-256 of the blinded signing
// type and the blinded key at the start of the record), else the hash of the
// identity. False when the record does not yield one.
bool GetLeaseSetKey(uint8_t storeType, const LeaseSet& ls, const uint8_t* buf, size_t len,
                    IdentHash& key) {
  if (storeType == NETDB_STORE_TYPE_ENCRYPTED_LEASESET2) {
    // The two type bytes must be present before they are read. The second length check below needs
    // the verifier first, because the key length depends on the type.
    if (len < 2) return false;
    auto verifier = IdentityEx::CreateVerifier(bufbe16toh(buf));
    if (!verifier) return false;
    size_t keyLen = 2 + verifier->GetPublicKeyLen();
    if (keyLen > len) return false;
    // Only the type and the key are hashed, not the rest of the record. With a 32-byte key the
    // hash covers the first 34 bytes.
    SHA256(buf, keyLen, key.data());
    return true;
  }
  if (!ls.GetIdentity()) return false;
  key = ls.GetIdentHash();
  return true;
}

// Logs and refuses a lease set offered under a key that is not its own.
bool IsOwnKey(const IdentHash& ident, bool found, const IdentHash& key) {
  // When found is false, key holds nothing meaningful, so it is neither compared nor logged.
  if (found && key == ident) return true;
  LogPrint(eLogError, "NetDb: LeaseSet store under foreign key ", ident.ToBase32(),
           found ? " for " + key.ToBase32() : std::string(), ". Dropped");
  return false;
}

}  // namespace

std::shared_ptr<RouterInfo> NetDb::AddRouterInfo(const uint8_t* buf, int len) {
  bool updated;
  return AddRouterInfo(buf, len, updated);
}

// Derives the table key from the identity at the start of the record, so the caller needs no hash
// of its own. Bytes that do not parse as an identity are refused before any table or pending
// request is touched.
std::shared_ptr<RouterInfo> NetDb::AddRouterInfo(const uint8_t* buf, int len, bool& updated) {
  updated = false;
  if (!buf || len <= 0) return nullptr;
  IdentityEx identity;
  if (!identity.FromBuffer(buf, len)) return nullptr;
  return AddRouterInfo(identity.GetIdentHash(), buf, len, updated);
}

// Both conditions are needed. A router dropped by its own update sets updated but returns no
// record, while an older copy returns the stored record with updated false. Both give false here.
bool NetDb::AddRouterInfo(const IdentHash& ident, const uint8_t* buf, int len) {
  bool updated;
  auto r = AddRouterInfo(ident, buf, len, updated);
  return r && updated;
}

// A known router is updated in place, so holders of its shared pointer see the new contents. An
// unknown one is parsed, checked and inserted. Past the empty-input check, each path reports its
// outcome through NotifyRequestComplete, with null when no usable record remains, so a pending
// request for ident is answered either way.
std::shared_ptr<RouterInfo> NetDb::AddRouterInfo(const IdentHash& ident, const uint8_t* buf,
                                                 int len, bool& updated) {
  updated = false;
  if (!buf || len <= 0) return nullptr;
  updated = true;
  auto r = FindRouter(ident);
  if (r) {
    if (r->IsNewer(buf, len)) {
      // Read before Update, which can change the flag. The old value tells whether the floodfill
      // table may still hold this router.
      bool wasFloodfill = r->IsFloodfill();
      {
        std::lock_guard<std::mutex> l(m_RouterInfosMutex);
        if (!r->Update(buf, len)) {
          updated = false;
          NotifyRequestComplete(ident, r);
          return r;
        }
        if (r->IsUnreachable() || r->GetTimestamp() > i2p::util::GetMillisecondsSinceEpoch() +
                                                          NETDB_MAX_FUTURE_TIMESTAMP) {
          // The router's own update says it cannot be used: it leaves both tables.
          m_RouterInfos.erase(ident);
          m_NumRouters = m_RouterInfos.size();
          if (wasFloodfill) {
            // Taken while the router mutex is held, which follows the lock order router table
            // first, floodfills second.
            std::lock_guard<std::mutex> l1(m_FloodfillsMutex);
            m_Floodfills.Remove(ident);
            m_NumFloodfills = m_Floodfills.GetSize();
          }
          NotifyRequestComplete(ident, nullptr);
          return nullptr;
        }
      }
      LogPrint(eLogInfo, "NetDb: RouterInfo updated: ", ident.ToBase64());
      if (wasFloodfill != r->IsFloodfill()) {
        LogPrint(eLogDebug, "NetDb: RouterInfo floodfill status updated: ", ident.ToBase64());
        if (wasFloodfill) {
          std::lock_guard<std::mutex> l(m_FloodfillsMutex);
          m_Floodfills.Remove(ident);
          m_NumFloodfills = m_Floodfills.GetSize();
        } else if (r->IsEligibleFloodfill()) {
          InsertFloodfill(r);
        }
      }
    } else {
      // The stored contents stay, but a release of the raw bytes scheduled by a save pass is
      // called off, as the router is evidently still in circulation.
      r->CancelBufferToDelete();
      LogPrint(eLogDebug, "NetDb: RouterInfo is older: ", ident.ToBase64());
      updated = false;
    }
    NotifyRequestComplete(ident, r);
    return r;
  }

  r = std::make_shared<RouterInfo>(buf, static_cast<size_t>(len));
  uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  // The timestamp must lie less than 2 minutes ahead and less than 27 hours back. A record 28
  // hours old is therefore refused, except during the first 60 seconds of uptime, when age is
  // ignored. A floodfill whose profile says unreachable is refused too.
  bool accepted = !r->IsUnreachable() && r->HasValidAddresses() &&
                  !(r->IsFloodfill() && IsProfileUnreachable(*r)) &&
                  r->GetTimestamp() < now + NETDB_MAX_FUTURE_TIMESTAMP &&
                  (r->GetTimestamp() + NETDB_MAX_EXPIRATION_TIMEOUT > now ||
                   GetRouterUptime() < NETDB_NEW_RECORD_AGE_GRACE_UPTIME);
  if (!accepted) {
    // Not stored, so not handed out either: the caller would take an
    // unverified or unusable record for a known router.
    updated = false;
    NotifyRequestComplete(ident, nullptr);
    return nullptr;
  }
  std::shared_ptr<RouterInfo> stored;
  bool inserted;
  {
    std::lock_guard<std::mutex> l(m_RouterInfosMutex);
    // The lookup above ran under an earlier lock, so another thread may have inserted the same
    // router since. emplace leaves an existing entry alone, and stored then points to that entry
    // instead of the new object.
    auto [it, isNew] = m_RouterInfos.emplace(r->GetIdentHash(), r);
    inserted = isNew;
    stored = it->second;
    m_NumRouters = m_RouterInfos.size();
  }
  if (inserted) {
    LogPrint(eLogInfo, "NetDb: RouterInfo added: ", ident.ToBase64());
    if (r->IsFloodfill() && r->IsEligibleFloodfill()) InsertFloodfill(r);
  } else {
    // another thread was first; its record is the one the store holds
    LogPrint(eLogWarning, "NetDb: Duplicated RouterInfo ", ident.ToBase64());
    updated = false;
  }
  NotifyRequestComplete(ident, stored);
  return stored;
}

// Below 2000 floodfills any router passed in is inserted; from 2000 on it needs a real profile.
// One that fails loses its floodfill flag but stays in the router table, and SetUnreachable can
// promote it later. The count is read without a lock, so the limit is approximate under concurrent
// inserts.
void NetDb::InsertFloodfill(const std::shared_ptr<RouterInfo>& r) {
  // The size and the profile are looked at outside the floodfills mutex.
  if (GetNumFloodfills() >= NETDB_NUM_FLOODFILLS_THRESHOLD && !HasRealProfile(*r)) {
    r->ResetFloodfill();
    return;
  }
  std::lock_guard<std::mutex> l(m_FloodfillsMutex);
  m_Floodfills.Insert(r);
  m_NumFloodfills = m_Floodfills.GetSize();
}

void NetDb::NotifyRequestComplete(const IdentHash& ident, std::shared_ptr<RouterInfo> r) {
  // The local shared pointer keeps the request handler alive during the call, even if the member
  // is reset meanwhile.
  if (auto requests = GetRequests()) requests->RequestComplete(ident, std::move(r));
}

// A stored lease set of type 1 is updated in place, so its holders see the new leases. Otherwise a
// new object is built and takes the slot. The mutex is held throughout, so the entry cannot vanish
// between the lookup and the update.
bool NetDb::AddLeaseSet(const IdentHash& ident, const uint8_t* buf, int len) {
  if (!buf || len <= 0) return false;
  size_t size = static_cast<size_t>(len);
  std::lock_guard<std::mutex> l(m_LeaseSetsMutex);
  auto it = m_LeaseSets.find(ident);
  if (it != m_LeaseSets.end() && it->second->GetStoreType() == NETDB_STORE_TYPE_LEASESET) {
    uint64_t expires;
    if (!LeaseSetBufferValidate(buf, size, expires)) {
      LogPrint(eLogError, "NetDb: LeaseSet is invalid: ", ident.ToBase32());
      return false;
    }
    // The update keeps the stored identity, so the new bytes must be signed
    // by that identity, not just by some identity.
    IdentityEx identity;
    bool found = identity.FromBuffer(buf, size) > 0;
    if (!IsOwnKey(ident, found, identity.GetIdentHash())) return false;
    // Only a strictly later expiration counts as newer. A repeated copy of the same lease set has
    // an equal one and returns false.
    if (it->second->GetExpirationTime() < expires) {
      it->second->Update(buf, size, nullptr, false);
      LogPrint(eLogInfo, "NetDb: LeaseSet updated: ", ident.ToBase32());
      return true;
    }
    LogPrint(eLogDebug, "NetDb: LeaseSet is older: ", ident.ToBase32());
    return false;
  }
  auto ls = std::make_shared<LeaseSet>(buf, size, false);
  if (!ls->IsValid()) {
    LogPrint(eLogError, "NetDb: New LeaseSet validation failed: ", ident.ToBase32());
    return false;
  }
  IdentHash key;
  bool found = GetLeaseSetKey(NETDB_STORE_TYPE_LEASESET, *ls, buf, size, key);
  if (!IsOwnKey(ident, found, key)) return false;
  LogPrint(eLogInfo, "NetDb: LeaseSet added: ", ident.ToBase32());
  m_LeaseSets[ident] = ls;
  m_NumLeaseSets = m_LeaseSets.size();
  return true;
}

bool NetDb::AddLeaseSet2(const IdentHash& ident, const uint8_t* buf, int len, uint8_t storeType) {
  if (!buf || len <= 0) return false;
  size_t size = static_cast<size_t>(len);
  // Parsing and validation work on a local object, so the table mutex is taken only once the
  // record has proved valid and its key matches.
  auto ls = std::make_shared<LeaseSet2>(storeType, buf, size, false);
  if (!ls->IsValid()) {
    LogPrint(eLogError, "NetDb: New LeaseSet2 validation failed: ", ident.ToBase32());
    return false;
  }
  IdentHash key;
  bool found = GetLeaseSetKey(storeType, *ls, buf, size, key);
  if (!IsOwnKey(ident, found, key)) return false;
  std::lock_guard<std::mutex> l(m_LeaseSetsMutex);
  // Within one store type only a strictly later publication time passes; an equal one is a repeat.
  // A stored lease set of another type does not block the new one.
  auto it = m_LeaseSets.find(ident);
  if (it != m_LeaseSets.end() && it->second->GetStoreType() == storeType &&
      it->second->GetPublishedTimestamp() >= ls->GetPublishedTimestamp())
    return false;
  if (!ls->IsPublic() || ls->IsExpired()) {
    LogPrint(eLogWarning,
             "NetDb: Unpublished or expired or future LeaseSet2 received: ", ident.ToBase32());
    // The record got past the check above, so it supersedes the stored one. The old entry must go
    // even though the new one cannot be kept, or lookups would go on finding a superseded lease
    // set.
    if (it != m_LeaseSets.end()) {
      m_LeaseSets.erase(it);
      m_NumLeaseSets = m_LeaseSets.size();
    }
    return false;
  }
  LogPrint(eLogInfo, "NetDb: LeaseSet2 updated: ", ident.ToBase32());
  m_LeaseSets[ident] = ls;
  m_NumLeaseSets = m_LeaseSets.size();
  return true;
}

// Marks both the record and its profile; the tables keep the router, and a save pass decides on
// removal. A router found reachable again regains its floodfill place if it declares floodfill,
// lost the flag earlier, is eligible and has a real profile.
void NetDb::SetUnreachable(const IdentHash& ident, bool unreachable) {
  auto r = FindRouter(ident);
  if (!r) return;
  r->SetUnreachable(unreachable);
  auto profile = r->GetProfile();
  if (profile) profile->Unreachable(unreachable);
  if (!unreachable && r->IsDeclaredFloodfill() && !r->IsFloodfill() && r->IsEligibleFloodfill() &&
      profile && profile->IsReal()) {
    r->SetFloodfill();
    std::lock_guard<std::mutex> l(m_FloodfillsMutex);
    m_Floodfills.Insert(r);
    m_NumFloodfills = m_Floodfills.GetSize();
  }
}

void NetDb::ExcludeReachableTransports(const IdentHash& ident, uint8_t transports) {
  auto r = FindRouter(ident);
  if (!r) return;
  // The same mutex AddRouterInfo holds while it updates a record, so the exclusion cannot
  // interleave with a replacement of the contents.
  std::lock_guard<std::mutex> l(m_RouterInfosMutex);
  r->ExcludeReachableTransports(transports);
}

}  // namespace data
}  // namespace i2p
