/*
 * Keeps the cache of remote lease sets and takes in the answers to lookups. A DatabaseStore is
 * checked, parsed by its store type and cached, and the request waiting for its key is then
 * completed with the result, null on failure; a search reply instead moves the request on through
 * SendNextLeaseSetRequest. FindLeaseSet serves from the cache and starts a refresh when an entry
 * nears its end. m_RemoteLeaseSets is shared under m_RemoteLeaseSetsMutex, which is not recursive,
 * so methods release it before calling others that take it.
 */
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "data/Blinding.h"
#include "data/LeaseSet.h"
#include "data/LeaseSet2.h"
#include "data/LocalLeaseSet.h"
#include "destination/Destination.h"
#include "destination/DestinationNetDb.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"

namespace i2p {
namespace client {

namespace {

constexpr size_t DATABASE_STORE_KEY_OFFSET = 0;
constexpr size_t DATABASE_STORE_TYPE_OFFSET = 32;
constexpr size_t DATABASE_STORE_REPLY_TOKEN_OFFSET = 33;
// Key 32, store type 1 and reply token 4 bytes: 32 + 1 + 4 = 37.
constexpr size_t DATABASE_STORE_HEADER_SIZE = 37;
constexpr size_t DATABASE_STORE_REPLY_FIELDS = 36;  // tunnel ID and gateway
constexpr size_t SEARCH_REPLY_HASHES_OFFSET = 33;

// The hash comparison ties the record to the key it was sent under; without it a valid lease set
// of one destination could be cached as another's.
bool IsUsable(const data::LeaseSet& ls, const data::IdentHash& key) {
  return ls.IsValid() && ls.GetIdentHash() == key && !ls.IsExpired();
}

}  // namespace

void LeaseSetDestination::CleanupRemoteLeaseSets() {
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
  for (auto it = m_RemoteLeaseSets.begin(); it != m_RemoteLeaseSets.end();) {
    if (it->second->IsEmpty() || ts > it->second->GetExpirationTime()) {
      LogPrint(eLogDebug, "Destination: Remote LeaseSet ", it->second->GetIdentHash().ToBase64(), " expired");
      it = m_RemoteLeaseSets.erase(it);
    } else
      ++it;
  }
}

size_t LeaseSetDestination::GetNumRemoteLeaseSets() const {
  std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
  return m_RemoteLeaseSets.size();
}

std::unordered_map<data::IdentHash, std::shared_ptr<data::LeaseSet> > LeaseSetDestination::GetLeaseSets() const {
  std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
  return m_RemoteLeaseSets;
}

std::shared_ptr<data::LeaseSet> LeaseSetDestination::FindLeaseSet(const data::IdentHash& ident) {
  std::shared_ptr<data::LeaseSet> ls;
  {
    std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
    auto it = m_RemoteLeaseSets.find(ident);
    if (it == m_RemoteLeaseSets.end()) return nullptr;
    ls = it->second;
    if (ls->IsExpired()) {
      LogPrint(eLogWarning, "Destination: Remote LeaseSet expired");
      m_RemoteLeaseSets.erase(it);
      return nullptr;
    }
  }
  // The entry is still good, so the caller gets it while a replacement is fetched. This runs after
  // the lock's scope because the refresh callback takes the same mutex and would deadlock if the
  // request completed at once.
  if (ls->ExpiresSoon(LEASESET_EXPIRES_SOON, 0)) RefreshLeaseSet(ident);
  return ls;
}

void LeaseSetDestination::RefreshLeaseSet(const data::IdentHash& ident) {
  LogPrint(eLogDebug, "Destination: Lease Set expires soon, updating before expire");
  std::weak_ptr<LeaseSetDestination> weak = shared_from_this();
  RequestDestination(ident, [weak, ident](std::shared_ptr<data::LeaseSet> ls) {
    auto s = weak.lock();
    if (!s || !ls || ls->IsExpired()) return;
    ls->PopulateLeases();
    std::lock_guard<std::mutex> l(s->m_RemoteLeaseSetsMutex);
    s->m_RemoteLeaseSets[ident] = ls;
  });
}

void LeaseSetDestination::HandleDatabaseStoreMessage(const uint8_t* buf, size_t len,
                                                     garlic::ECIESX25519AEADRatchetSession* from) {
  if (len < DATABASE_STORE_HEADER_SIZE) {
    LogPrint(eLogError, "Destination: Database store msg is too short ", len);
    return;
  }
  size_t offset = DATABASE_STORE_HEADER_SIZE;
  // A non-zero token means 36 more bytes come before the record, which then starts at 37 + 36 =
  // 73. They have to be skipped even though no reply is sent.
  if (bufbe32toh(buf + DATABASE_STORE_REPLY_TOKEN_OFFSET)) {
    LogPrint(eLogInfo, "Destination: Reply token is ignored for DatabaseStore");
    offset += DATABASE_STORE_REPLY_FIELDS;
  }
  // The first test catches a message that ends inside its reply fields, such as 50 bytes against
  // an offset of 73, where the unsigned len - offset would wrap.
  if (offset > len || len - offset > MAX_DATABASE_STORE_RECORD) {
    LogPrint(eLogError, "Destination: Database store message is too long ", len);
    return;
  }
  data::IdentHash key(buf + DATABASE_STORE_KEY_OFFSET);
  uint8_t storeType = buf[DATABASE_STORE_TYPE_OFFSET];
  std::shared_ptr<data::LeaseSet> leaseSet;
  Request request;
  switch (storeType) {
    case data::NETDB_STORE_TYPE_LEASESET:
    case data::NETDB_STORE_TYPE_STANDARD_LEASESET2:
      LogPrint(eLogDebug, "Destination: Remote LeaseSet");
      leaseSet = StoreRemoteLeaseSet(key, storeType, buf + offset, len - offset, from);
      break;
    case data::NETDB_STORE_TYPE_ENCRYPTED_LEASESET2:
      // The request is taken before parsing because it carries the blinded key needed to read the
      // record. The other types are parsed first and their request, if any, is taken below.
      request = TakeRequest(key);
      if (request)
        leaseSet = StoreEncryptedLeaseSet(key, request, buf + offset, len - offset);
      else
        LogPrint(eLogWarning, "Destination: Couldn't find request for encrypted LeaseSet2");
      break;
    default:
      LogPrint(eLogError, "Destination: Unexpected client's DatabaseStore type ", static_cast<int>(storeType),
               ", dropped");
  }
  if (!request) request = TakeRequest(key);
  if (request) {
    request->requestTimeoutTimer.cancel();
    // Reached with a null lease set as well, so whoever asked learns of the failure. The request
    // has left the map by now, which leaves the key free for a new one.
    request->Complete(leaseSet);
  }
}

LeaseSetDestination::Request LeaseSetDestination::TakeRequest(const data::IdentHash& key) {
  auto it = m_LeaseSetRequests.find(key);
  if (it == m_LeaseSetRequests.end()) return nullptr;
  auto request = it->second;
  m_LeaseSetRequests.erase(it);
  return request;
}

std::shared_ptr<data::LeaseSet> LeaseSetDestination::StoreRemoteLeaseSet(
    const data::IdentHash& key, uint8_t storeType, const uint8_t* buf, size_t len,
    garlic::ECIESX25519AEADRatchetSession* from) {
  std::shared_ptr<data::LeaseSet> cached;
  {
    std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
    auto it = m_RemoteLeaseSets.find(key);
    // Only an entry of the same store type can be updated in place; a usable record of another
    // type replaces it as a new lease set.
    if (it != m_RemoteLeaseSets.end() && it->second->GetStoreType() == storeType) cached = it->second;
  }
  if (cached) return UpdateCachedLeaseSet(key, cached, buf, len);
  auto leaseSet = ParseNewLeaseSet(key, storeType, buf, len, from);
  if (!leaseSet || !IsUsable(*leaseSet, key)) {
    LogPrint(eLogError, "Destination: New remote LeaseSet failed");
    return nullptr;
  }
  // Not cached, but still returned: the lookup that verifies a published lease set needs it for
  // its comparison.
  if (leaseSet->GetIdentHash() == GetIdentHash()) {
    LogPrint(eLogDebug, "Destination: Own remote LeaseSet dropped");
    return leaseSet;
  }
  {
    std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
    m_RemoteLeaseSets[key] = leaseSet;
  }
  LogPrint(eLogDebug, "Destination: New remote LeaseSet added");
  if (from) from->SetDestination(key);
  return leaseSet;
}

// A newer record is read into a fresh object first, so that one that fails
// its checks leaves the cached lease set as it was.
std::shared_ptr<data::LeaseSet> LeaseSetDestination::UpdateCachedLeaseSet(const data::IdentHash& key,
                                                                          std::shared_ptr<data::LeaseSet> cached,
                                                                          const uint8_t* buf, size_t len) {
  if (!cached->IsNewer(buf, len)) {
    LogPrint(eLogDebug, "Destination: Remote LeaseSet is older. Not updated");
    return cached;
  }
  auto candidate = ParseNewLeaseSet(key, cached->GetStoreType(), buf, len, nullptr);
  if (!candidate || !IsUsable(*candidate, key)) {
    LogPrint(eLogDebug, "Destination: Remote LeaseSet update failed");
    return cached;
  }
  std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
  // Updating in place lets holders of the shared pointer see the new leases. The lock is held for
  // this and for the second check, which removes the entry if the result is no longer usable.
  cached->Update(buf, len, shared_from_this(), true);
  if (!IsUsable(*cached, key)) {
    LogPrint(eLogDebug, "Destination: Remote LeaseSet update failed");
    m_RemoteLeaseSets.erase(key);
    return nullptr;
  }
  LogPrint(eLogDebug, "Destination: Remote LeaseSet updated");
  return cached;
}

std::shared_ptr<data::LeaseSet> LeaseSetDestination::ParseNewLeaseSet(const data::IdentHash& key, uint8_t storeType,
                                                                      const uint8_t* buf, size_t len,
                                                                      garlic::ECIESX25519AEADRatchetSession* from) {
  (void)key;
  if (storeType == data::NETDB_STORE_TYPE_LEASESET) {
    auto ls = std::make_shared<data::LeaseSet>(buf, len, true);
    if (!SupportsEncryptionType(i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL)) ls->SetIsIncompatibleCrypto(true);
    return ls;
  }
  uint16_t preferred = from ? from->GetRemoteStaticKeyType() : GetPreferredCryptoType();
  auto ls = std::make_shared<data::LeaseSet2>(storeType, buf, len, true, shared_from_this(), preferred);
  if (from && ls->IsValid()) {
    uint8_t pub[32] = {};
    // With a null input Encrypt serves to copy out the lease set's public key. It must equal the
    // session's static key, which shows that the session and the lease set belong together.
    ls->Encrypt(nullptr, pub);
    if (std::memcmp(pub, from->GetRemoteStaticKey(), 32)) {
      LogPrint(eLogError, "Destination: Remote LeaseSet static key mismatch");
      return nullptr;
    }
    from->SetDestination(ls->GetIdentHash());
  }
  return ls;
}

std::shared_ptr<data::LeaseSet> LeaseSetDestination::StoreEncryptedLeaseSet(const data::IdentHash& key,
                                                                            const Request& request,
                                                                            const uint8_t* buf, size_t len) {
  if (request->requestedBlindedKey) {
    auto ls = std::make_shared<data::LeaseSet2>(buf, len, request->requestedBlindedKey, shared_from_this(),
                                                GetLeaseSetPrivKey(), GetPreferredCryptoType());
    // IsUsable does not fit here: the key is the blinded store hash, not the hash of the identity
    // inside.
    if (!ls->IsValid() || ls->IsExpired()) {
      LogPrint(eLogError, "Destination: New remote encrypted LeaseSet2 failed");
      return nullptr;
    }
    std::lock_guard<std::mutex> l(m_RemoteLeaseSetsMutex);
    m_RemoteLeaseSets[ls->GetIdentHash()] = ls;
    // Filed under both hashes, so that FindLeaseSet works with the real one and with the store
    // hash. GetNumRemoteLeaseSets therefore counts such a lease set twice.
    m_RemoteLeaseSets[key] = ls;
    return ls;
  }
  auto own = GetLeaseSetMt();
  if (own && own->GetStoreHash() == key)
    return std::make_shared<data::LeaseSet2>(data::NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, own->GetBuffer(),
                                             own->GetBufferLen(), false);
  LogPrint(eLogWarning, "Destination: Encrypted LeaseSet2 received for request without blinded key");
  return nullptr;
}

void LeaseSetDestination::HandleDatabaseSearchReplyMessage(const uint8_t* buf, size_t len) {
  if (len < SEARCH_REPLY_HASHES_OFFSET) {
    LogPrint(eLogWarning, "Destination: DatabaseSearchReply of ", len, " bytes is too short");
    return;
  }
  data::IdentHash key(buf);
  int num = buf[32];
  LogPrint(eLogDebug, "Destination: DatabaseSearchReply for ", key.ToBase64(), " num=", num);
  // Three hashes need 33 + 3 * 32 = 129 bytes. The check has to precede the loop, which reads each
  // hash without a test of its own.
  if (SEARCH_REPLY_HASHES_OFFSET + 32 * static_cast<size_t>(num) > len) {
    LogPrint(eLogWarning, "Destination: DatabaseSearchReply for ", key.ToBase64(), " claims ", num,
             " hashes in ", len, " bytes, dropped");
    return;
  }
  auto it = m_LeaseSetRequests.find(key);
  if (it == m_LeaseSetRequests.end()) {
    LogPrint(eLogWarning, "Destination: Request for ", key.ToBase64(), " not found");
    return;
  }
  // The request stays in the map, unlike with TakeRequest, because the lookup goes on with it.
  auto request = it->second;
  auto netDb = GetDestinationNetDb();
  for (int i = 0; i < num; i++) {
    data::IdentHash peer(buf + SEARCH_REPLY_HASHES_OFFSET + 32 * i);
    // Peers the request excludes or the database already knows are skipped; the routers asked for
    // here are not awaited before the lookup moves on.
    if (request->excluded.count(peer) || netDb->FindRouter(peer)) continue;
    LogPrint(eLogInfo, "Destination: Found new floodfill, request it");
    netDb->RequestRouter(peer);
  }
  SendNextLeaseSetRequest(key, request);
}

}  // namespace client
}  // namespace i2p
