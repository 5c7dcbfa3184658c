// The save passes of the "NetDB" thread: expired introducers, saving new and
// changed router records, expiring routers, releasing raw buffers, expiring
// lease sets. Files are written and deleted by a background task.

#include "netdb/NetDbExpiry.h"

#include <chrono>
#include <exception>

#include "base/Config.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "netdb/IdentMetrics.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbRouter.h"
#include "netdb/NetDbServices.h"
#include "router/RouterContext.h"

namespace i2p {
namespace data {

// Above 90 routers and one hour of uptime, the lifetime shrinks from 27 hours towards 90 minutes
// as the store grows. With 900 routers it is 1.5 h + 25.5 h * 90 / 900, or 4.05 hours. The first
// test also keeps a zero total away from the division.
uint64_t GetRouterExpirationTimeout(size_t total, uint64_t uptime, bool isFloodfill) {
  if (total <= NETDB_MIN_ROUTERS || uptime <= NETDB_EXPIRE_FASTER_UPTIME)
    return NETDB_MAX_EXPIRATION_TIMEOUT;
  if (isFloodfill) return NETDB_FLOODFILL_EXPIRATION_TIMEOUT;
  return NETDB_BUFFER_RELEASE_AGE +
         (NETDB_MAX_EXPIRATION_TIMEOUT - NETDB_BUFFER_RELEASE_AGE) * NETDB_MIN_ROUTERS / total;
}

// SaveUpdated takes the router mutex itself, so the lock here must end before the call.
void NetDb::ManageRouterInfos() {
  uint64_t ts = i2p::util::GetSecondsSinceEpoch();
  // The own record's introducers belong to the router context.
  auto ownRecord = GetOwnRouterInfo();
  const RouterInfo* own = ownRecord.get();
  {
    std::lock_guard<std::mutex> l(m_RouterInfosMutex);
    for (auto& [ident, r] : m_RouterInfos)
      if (r && r.get() != own) r->UpdateIntroducers(ts);
  }
  SaveUpdated();
}

// One pass copies the changed records for saving, judges the unchanged ones, hands the file work
// to a background task and finally erases the routers marked unreachable from both tables. While
// the previous task still runs the whole pass is skipped; the updated flags stay set, so a later
// pass picks those records up.
void NetDb::SaveUpdated() {
  if (m_SaveRoutersTask.valid()) {
    if (m_SaveRoutersTask.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      LogPrint(eLogWarning, "NetDb: Can't save updated routers. Routers are being saved to disk");
      return;
    }
    // Empties the future and rethrows here any exception the file work ended with.
    m_SaveRoutersTask.get();
  }

  // Sizes are taken once. The limits below subtract the pass's own deletions from them, since
  // nothing leaves the tables until the loop is over.
  const size_t total = GetNumRouters(), floodfills = GetNumFloodfills();
  const uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  const uint64_t uptime = GetRouterUptime();
  const bool isFloodfill = i2p::context.IsFloodfill();
  const IdentHash ownHash = GetOwnIdentHash();
  auto ownRecord = GetOwnRouterInfo();
  const RouterInfo* own = ownRecord.get();
  NetDbTransportsView transports;
  double zombies = 0;
  i2p::config::GetOption("limits.zombies", zombies);
  const bool lowRate = NetDbTunnelsView().GetPreciseTunnelCreationSuccessRate() < zombies;
  bool check = total > NETDB_MIN_ROUTERS && uptime > NETDB_CHECK_FOR_EXPIRATION_UPTIME;
  // Applied in full to every unchanged record, and halved in stores above 8000 for routers that
  // are neither high-bandwidth nor floodfill. With 9000 routers and this router a floodfill, such
  // a record goes after 30 minutes instead of 60, unless the first element of its distance to the
  // own hash is 0 or 1.
  const uint64_t expiration = GetRouterExpirationTimeout(total, uptime, isFloodfill);
  const bool fewPeers = check && transports.GetNumPeers() < NETDB_MIN_PEERS;
  size_t saved = 0, deleted = 0, deletedFloodfills = 0;
  std::list<std::pair<std::string, std::shared_ptr<RouterInfo::Buffer>>> toSave;
  std::list<std::string> toDelete;

  // Routers added meanwhile wait for the next pass.
  std::vector<std::pair<IdentHash, std::shared_ptr<RouterInfo>>> routers;
  {
    // The loop works on a copy of the table, so the mutex is held only briefly for each record and
    // other threads can get in between.
    std::lock_guard<std::mutex> l(m_RouterInfosMutex);
    routers.assign(m_RouterInfos.begin(), m_RouterInfos.end());
  }
  for (const auto& [ident, r] : routers) {
    if (!r || r.get() == own) continue;
    bool hasBuffer;
    std::shared_ptr<RouterInfo::Buffer> copy;
    const bool updated = r->IsUpdated();
    {
      std::lock_guard<std::mutex> l(m_RouterInfosMutex);
      // Carries out a release scheduled by an earlier pass. It precedes the buffer test, so a
      // record released here counts as having no bytes.
      if (r->IsBufferScheduledToDelete()) r->DeleteBuffer();
      hasBuffer = r->GetBuffer() != nullptr;
      // The background task writes this copy without the mutex, so a later update cannot change
      // the bytes under it.
      if (updated && hasBuffer && !r->IsUnreachable()) copy = r->CopyBuffer();
    }
    if (updated) {
      if (hasBuffer && !r->IsUnreachable()) {
        // Released at the next pass and read from the file when needed.
        if (!transports.IsConnected(ident)) r->ScheduleBufferToDelete();
        if (copy) toSave.emplace_back(ident.ToBase64(), std::move(copy));
      }
      r->SetUpdated(false);
      saved++;
      // A record just updated skips the checks on transports, version and age in this pass.
      continue;
    }
    if (hasBuffer && r->GetTimestamp() + NETDB_BUFFER_RELEASE_AGE < now)
      r->ScheduleBufferToDelete();
    if (r->HasProfile()) {
      auto profile = r->GetProfile();
      if (profile && profile->IsUnreachable()) r->SetUnreachable(true);
    }
    // A store that would get too small keeps its routers.
    if (r->IsUnreachable()) {
      // Clears only marks set before this point. The tests that follow may set the mark again, and
      // those on transports, version and future timestamps apply even in a small store.
      if (total - deleted < NETDB_MIN_ROUTERS || lowRate || fewPeers ||
          (r->IsFloodfill() && floodfills - deletedFloodfills < NETDB_MIN_FLOODFILLS))
        r->SetUnreachable(false);
    }
    if (!r->IsUnreachable()) {
      const uint64_t ts = r->GetTimestamp();
      if (!r->GetCompatibleTransports(true)) {
        r->SetUnreachable(true);
      } else if (r->GetVersion() < NETDB_MIN_VERSION && !r->IsHighBandwidth()) {
        r->SetUnreachable(true);
      } else if (ts > now + NETDB_MAX_FUTURE_TIMESTAMP) {
        LogPrint(eLogWarning, "NetDb: RouterInfo is from future for ", (ts - now) / 1000,
                 " seconds");
        r->SetUnreachable(true);
      } else if (check && ts + expiration < now) {
        r->SetUnreachable(true);
      } else if (check && ts + expiration / 2 < now && total > NETDB_LARGE_STORE &&
                 !r->IsHighBandwidth() && !r->IsFloodfill() &&
                 (!isFloodfill || (CreateRoutingKey(ident) ^ ownHash).metric[0] >= 2)) {
        // A floodfill keeps the records near its own position in the key space.
        r->SetUnreachable(true);
      }
    }
    // Comes after all the tests so that it overrides each of them: a connected or trusted router
    // is not dropped here.
    if (r->IsUnreachable() && (transports.IsConnected(ident) || transports.IsTrustedRouter(ident)))
      r->SetUnreachable(false);
    if (r->IsUnreachable()) {
      if (r->IsFloodfill()) deletedFloodfills++;
      toDelete.push_back(ident.ToBase64());
      deleted++;
      // Stops expiry by age for the rest of the pass. Starting from 91 routers, the second
      // deletion leaves 89 and turns it off.
      if (total - deleted < NETDB_MIN_ROUTERS) check = false;
    }
  }

  if (!toSave.empty() || !toDelete.empty()) {
    // The task owns both lists and uses this. The future is a member, and one from std::async
    // waits for its task when destroyed, so the storage is still there while files are written.
    m_SaveRoutersTask = std::async(std::launch::async, [this, save = std::move(toSave),
                                                        remove = std::move(toDelete)]() mutable {
      PersistRouters(std::move(save), std::move(remove));
    });
  }
  CleanUpRouterInfoPools();
  CleanUpIdentityPool();

  if (saved) LogPrint(eLogInfo, "NetDb: Saved ", saved, " new/updated routers");
  if (deleted) {
    LogPrint(eLogInfo, "NetDb: Deleting ", deleted, " unreachable routers");
    {
      std::lock_guard<std::mutex> l(m_RouterInfosMutex);
      for (auto it = m_RouterInfos.begin(); it != m_RouterInfos.end();) {
        const auto& r = it->second;
        // Goes by the mark, not by the list built above, so routers that other threads marked
        // since then leave as well.
        if (!r || (r->IsUnreachable() && r.get() != own)) {
          it = m_RouterInfos.erase(it);
        } else {
          // lets the profile store unload profiles nothing else holds
          r->DropProfile();
          ++it;
        }
      }
      m_NumRouters = m_RouterInfos.size();
    }
    {
      std::lock_guard<std::mutex> l(m_FloodfillsMutex);
      // The predicate returns true for entries to keep.
      m_Floodfills.Cleanup([own](const std::shared_ptr<RouterInfo>& r) {
        // The own record stays while the router is a floodfill, whatever
        // its flags say.
        return r && (r.get() == own || (r->IsFloodfill() && !r->IsUnreachable()));
      });
      m_NumFloodfills = m_Floodfills.GetSize();
    }
  }
}

// Runs on the background task and touches only its arguments and the storage paths, so it needs no
// table mutex. A pass puts a router in at most one of the lists.
void NetDb::PersistRouters(
    std::list<std::pair<std::string, std::shared_ptr<RouterInfo::Buffer>>> update,
    std::list<std::string> remove) const {
  for (const auto& [ident, buffer] : update) RouterInfo::SaveToFile(m_Storage.Path(ident), buffer);
  for (const auto& ident : remove) {
    auto path = m_Storage.Path(ident);
    // A router can be dropped before it was ever written, so the file may not exist.
    if (i2p::fs::Exists(path)) i2p::fs::Remove(path);
  }
}

void NetDb::ManageLeaseSets() {
  uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  {
    std::lock_guard<std::mutex> l(m_LeaseSetsMutex);
    for (auto it = m_LeaseSets.begin(); it != m_LeaseSets.end();) {
      const auto& ls = it->second;
      // A lease set leaves the table once less than LEASE_ENDDATE_THRESHOLD remains before its
      // expiration, that is, slightly ahead of time. Exactly that much left still keeps it.
      if (ls->IsValid() && now + LEASE_ENDDATE_THRESHOLD <= ls->GetExpirationTime()) {
        ++it;
      } else {
        LogPrint(eLogInfo, "NetDb: LeaseSet ", it->first.ToBase64(), " expired or invalid");
        it = m_LeaseSets.erase(it);
      }
    }
    m_NumLeaseSets = m_LeaseSets.size();
  }
  CleanUpLeasePool();
}

}  // namespace data
}  // namespace i2p
