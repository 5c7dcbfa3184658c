// Life cycle of the network database: start and stop, loading the "netDb"
// folder, the "NetDB" thread with its timers, finding records, visitors.

#include "netdb/NetDb.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/Base.h"
#include "base/Config.h"
#include "base/Log.h"
#include "base/Thread.h"
#include "base/Timestamp.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/NetDbRequests.h"
#include "netdb/NetDbRouter.h"
#include "netdb/NetDbServices.h"
#include "netdb/Reseed.h"
#include "router/RouterContext.h"

namespace i2p {
namespace data {

NetDb netdb;

namespace {

// A task that has not finished yet.
bool IsBusy(const std::future<void>& task) {
  return task.valid() && task.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Takes the result of a finished task; rethrows what the task threw.
void Collect(std::future<void>& task) {
  if (task.valid()) task.get();
}

void Wait(std::future<void>& task) {
  if (task.valid()) task.wait();
}

// The next run of a background task, unless the last one still runs; then
// busyWarning is logged, when there is one.
void Restart(std::future<void>& task, std::future<void> (*start)(), const char* busyWarning) {
  if (IsBusy(task)) {
    if (busyWarning) LogPrint(eLogWarning, busyWarning);
    return;
  }
  Collect(task);
  task = start();
}

// What a save writes before it renames the file over the record's own.
bool IsLeftoverTemporary(const std::string& path) {
  static const std::string suffix = ".tmp";
  return path.size() >= suffix.size() &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

NetDb::NetDb()
    : m_NumRouters(0),
      m_NumFloodfills(0),
      m_NumLeaseSets(0),
      m_IsRunning(false),
      m_Storage("netDb", "r", "routerInfo-", "dat"),
      m_PersistProfiles(true),
      m_SaveInterval(NETDB_SAVE_INTERVAL_MIN * 1000),
      m_Rng(
          static_cast<std::mt19937::result_type>(i2p::util::GetMonotonicMicroseconds() % 1000000)) {}

NetDb::~NetDb() {
  Stop();
  Wait(m_SaveRoutersTask);
  Wait(m_PersistProfilesTask);
  Wait(m_DeleteProfilesTask);
  Wait(m_FlushProfilesTask);
}

uint64_t NetDb::GetRouterUptime() const { return i2p::context.GetUptime(); }

void NetDb::Start() {
  if (m_IsRunning) return;
  m_Storage.SetPlace(i2p::fs::GetDataDir());
  m_Storage.Init(i2p::data::GetBase64SubstitutionTable(), 64);
  InitProfilesStorage();
  GetFamilies().LoadCertificates();
  Load();

  if (!GetRequests()) {
    auto requests = std::make_shared<NetDbRequests>(*this);
    requests->Start();
    m_Requests.store(requests);
  }

  uint16_t threshold = NETDB_DEFAULT_RESEED_THRESHOLD;
  i2p::config::GetOption("reseed.threshold", threshold);
  if (GetNumRouters() < threshold || GetNumFloodfills() < NETDB_MIN_FLOODFILLS)
    Reseed();
  else if (!GetRandomRouter(GetOwnRouterInfo(), false, false, false, nullptr))
    Reseed();  // none of the known routers can serve as a hop

  InsertOwnRouterInfo();

  i2p::config::GetOption("persist.profiles", m_PersistProfiles);
  int32_t interval = 60;
  i2p::config::GetOption("persist.netdbinterval", interval);
  interval = std::clamp(interval, NETDB_SAVE_INTERVAL_MIN, NETDB_SAVE_INTERVAL_MAX);
  m_SaveInterval = static_cast<uint64_t>(interval) * 1000;

  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>(&NetDb::Run, this);
}

void NetDb::Stop() {
  if (auto requests = GetRequests()) requests->Stop();
  if (m_IsRunning) {
    if (m_PersistProfiles) SaveProfiles();
    auto deleting = DeleteObsoleteProfiles();
    Wait(deleting);
    {
      std::lock_guard<std::mutex> l(m_RouterInfosMutex);
      m_RouterInfos.clear();
      m_NumRouters = 0;
    }
    {
      std::lock_guard<std::mutex> l(m_FloodfillsMutex);
      m_Floodfills.Clear();
      m_NumFloodfills = 0;
    }
    m_IsRunning = false;
    m_Queue.WakeUp();
    if (m_Thread) {
      m_Thread->join();
      m_Thread.reset();
    }
    // The tasks may still use the folders, which the caller may remove next.
    Wait(m_SaveRoutersTask);
    Wait(m_PersistProfilesTask);
    Wait(m_DeleteProfilesTask);
    Wait(m_FlushProfilesTask);
    {
      std::lock_guard<std::mutex> l(m_LeaseSetsMutex);
      m_LeaseSets.clear();
      m_NumLeaseSets = 0;
    }
  }
  m_Requests.store(nullptr);
}

void NetDb::Reseed() {
  if (!m_Reseeder) {
    m_Reseeder = std::make_unique<Reseeder>(*this);
    m_Reseeder->LoadCertificates();
  }
  m_Reseeder->Bootstrap();
}

void NetDb::Load() {
  {
    std::lock_guard<std::mutex> l(m_RouterInfosMutex);
    m_RouterInfos.clear();
    m_NumRouters = 0;
  }
  {
    std::lock_guard<std::mutex> l(m_FloodfillsMutex);
    m_Floodfills.Clear();
    m_NumFloodfills = 0;
  }
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  // Each file is loaded as the walk reaches it: a list of every path first
  // would leave its freed blocks among the records for good.
  try {
    m_Storage.Iterate([this, ts](const std::string& path) {
      if (IsLeftoverTemporary(path)) {
        // A save stopped before its rename: the record's own file, when
        // there is one, still holds the copy that was last saved whole.
        LogPrint(eLogWarning, "NetDb: Removing unfinished save ", path);
        i2p::fs::Remove(path);
        return;
      }
      LoadRouterInfo(path, ts);
    });
  } catch (std::exception& ex) {
    LogPrint(eLogError, "NetDb: Can't read ", m_Storage.GetRoot(), ": ", ex.what());
  }
  LogPrint(eLogInfo, "NetDb: ", GetNumRouters(), " routers loaded (", GetNumFloodfills(),
           " floodfils)");
}

bool NetDb::LoadRouterInfo(const std::string& path, uint64_t ts) {
  auto r = std::make_shared<RouterInfo>(path);
  if (r->GetRouterIdentity() && !r->IsUnreachable() && r->HasValidAddresses() &&
      ts < r->GetTimestamp() + NETDB_MAX_OFFLINE_EXPIRATION_TIMEOUT &&
      (r->GetVersion() >= NETDB_MIN_VERSION || r->IsHighBandwidth())) {
    // The bytes are read from the file again when they are needed.
    r->DeleteBuffer();
    bool inserted;
    {
      std::lock_guard<std::mutex> l(m_RouterInfosMutex);
      inserted = m_RouterInfos.emplace(r->GetIdentHash(), r).second;
      m_NumRouters = m_RouterInfos.size();
    }
    if (inserted && r->IsFloodfill() && r->IsEligibleFloodfill()) {
      std::lock_guard<std::mutex> l(m_FloodfillsMutex);
      m_Floodfills.Insert(r);
      m_NumFloodfills = m_Floodfills.GetSize();
    }
  } else {
    LogPrint(eLogWarning, "NetDb: RI from ", path, " is invalid or too old. Delete");
    i2p::fs::Remove(path);
  }
  return true;
}

void NetDb::InsertOwnRouterInfo() {
  // The record is the router context's live one; the database never owns it.
  auto own = GetOwnRouterInfo();
  if (!own || !own->GetRouterIdentity()) {
    LogPrint(eLogError, "NetDb: Own RouterInfo is not ready");
    return;
  }
  const IdentHash ident = own->GetIdentHash();
  std::lock_guard<std::mutex> l(m_RouterInfosMutex);
  auto it = m_RouterInfos.find(ident);
  if (it != m_RouterInfos.end()) {
    // a copy read from the folder
    {
      std::lock_guard<std::mutex> l1(m_FloodfillsMutex);
      m_Floodfills.Remove(ident);
      m_NumFloodfills = m_Floodfills.GetSize();
    }
    m_RouterInfos.erase(it);
  }
  m_RouterInfos.emplace(ident, own);
  m_NumRouters = m_RouterInfos.size();
  if (i2p::context.IsFloodfill()) {
    std::lock_guard<std::mutex> l1(m_FloodfillsMutex);
    m_Floodfills.Insert(own);
    m_NumFloodfills = m_Floodfills.GetSize();
  }
}

void NetDb::Run() {
  i2p::util::SetThreadName("NetDB");
  uint64_t lastManage = 0;
  uint64_t start = i2p::util::GetMonotonicMilliseconds();
  uint64_t lastPersist = start, lastDelete = start, lastFlush = start;
  uint64_t persistExtra = 0, deleteExtra = 0, flushExtra = 0;  // s, s, ms
  std::list<std::shared_ptr<const I2NPMessage>> msgs;

  // One periodic step: a step that throws is logged and keeps its timer, so
  // that it runs again in the next cycle.
  auto step = [](const std::function<void()>& work) {
    try {
      work();
    } catch (std::exception& ex) {
      LogPrint(eLogError, "NetDb: Runtime exception: ", ex.what());
    }
  };

  while (m_IsRunning) {
    try {
      if (m_Queue.IsEmpty()) m_Queue.Wait(1, 0);
      m_Queue.GetWholeQueue(msgs);  // drops what is left of the last batch
      HandleMessages(msgs);
      msgs.clear();
    } catch (std::exception& ex) {
      LogPrint(eLogError, "NetDb: Runtime exception: ", ex.what());
      msgs.clear();
      continue;
    }
    if (!m_IsRunning) break;
    if (!NetDbTransportsView().IsOnlineAndRunning()) continue;

    uint64_t now = i2p::util::GetMonotonicMilliseconds();
    if (now >= lastManage + m_SaveInterval) {
      step([&] {
        if (lastManage) {
          ManageRouterInfos();
          ManageLeaseSets();
        }
        lastManage = now;
      });
    }
    if (now >= lastPersist + NETDB_PERSIST_PROFILES_INTERVAL + 1000 * persistExtra) {
      step([&] {
        m_RouterProfilesPool.CleanUpMt();
        if (m_PersistProfiles)
          Restart(m_PersistProfilesTask, PersistProfiles,
                  "NetDb: Can't persist profiles. Profiles are being saved to disk");
        lastPersist = now;
        persistExtra = m_Rng() % NETDB_PERSIST_PROFILES_VARIANCE;
      });
    }
    if (now >= lastDelete + NETDB_DELETE_PROFILES_INTERVAL + 1000 * deleteExtra) {
      step([&] {
        Restart(m_DeleteProfilesTask, DeleteObsoleteProfiles,
                "NetDb: Can't delete profiles. Profiles are being deleted from disk");
        lastDelete = now;
        deleteExtra = m_Rng() % NETDB_DELETE_PROFILES_VARIANCE;
      });
    }
    if (now >= lastFlush + flushExtra + NETDB_FLUSH_PROFILES_INTERVAL) {
      step([&] {
        Restart(m_FlushProfilesTask, FlushPostponedRouterProfileUpdates, nullptr);
        lastFlush = now;
        flushExtra = m_Rng() % NETDB_FLUSH_PROFILES_VARIANCE;
      });
    }
  }
}

void NetDb::HandleMessages(std::list<std::shared_ptr<const I2NPMessage>>& msgs) {
  while (!msgs.empty()) {
    auto msg = std::move(msgs.front());
    msgs.pop_front();
    if (!msg) continue;
    int type = msg->GetTypeID();
    LogPrint(eLogDebug, "NetDb: Got request with type ", type);
    switch (type) {
      case eI2NPDatabaseStore:
        HandleDatabaseStoreMsg(msg);
        break;
      case eI2NPDatabaseLookup:
        HandleDatabaseLookupMsg(msg);
        break;
      default:
        LogPrint(eLogError, "NetDb: Unexpected message type ", type);
    }
  }
}

std::shared_ptr<RouterInfo> NetDb::FindRouter(const IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_RouterInfosMutex);
  auto it = m_RouterInfos.find(ident);
  return it != m_RouterInfos.end() ? it->second : nullptr;
}

std::shared_ptr<LeaseSet> NetDb::FindLeaseSet(const IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_LeaseSetsMutex);
  auto it = m_LeaseSets.find(ident);
  return it != m_LeaseSets.end() ? it->second : nullptr;
}

void NetDb::RequestDestination(const IdentHash& ident, RequestCompleteCallback complete,
                               bool direct) {
  if (direct && (NetDbTransportsView().RoutesRestricted() || IsLimitedConnectivity()))
    direct = false;
  auto requests = GetRequests();
  if (!requests) {
    LogPrint(eLogError, "NetDb: Requests is null");
    return;
  }
  requests->PostRequestDestination(ident, std::move(complete), direct);
}

void NetDb::PostI2NPMsg(std::shared_ptr<const I2NPMessage> msg) {
  if (msg) m_Queue.Put(std::move(msg));
}

void NetDb::PostDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage> msg) {
  if (!msg) return;
  if (auto requests = GetRequests()) requests->PostDatabaseSearchReplyMsg(std::move(msg));
}

bool NetDb::PopulateRouterInfoBuffer(std::shared_ptr<RouterInfo> r) {
  if (!r) return false;
  // Without the table lock: the file is read into a buffer of its own and
  // put in place in one step, so no one waits on the disk for the table.
  if (r->GetSharedBuffer()) return true;
  return r->LoadBuffer(m_Storage.Path(r->GetIdentHashBase64())) != nullptr;
}

void NetDb::VisitLeaseSets(
    const std::function<void(const IdentHash, std::shared_ptr<LeaseSet>)>& v) {
  std::lock_guard<std::mutex> l(m_LeaseSetsMutex);
  for (const auto& [ident, ls] : m_LeaseSets) v(ident, ls);
}

void NetDb::VisitRouterInfos(const std::function<void(std::shared_ptr<const RouterInfo>)>& v) {
  std::lock_guard<std::mutex> l(m_RouterInfosMutex);
  for (const auto& [ident, r] : m_RouterInfos) v(r);
}

void NetDb::ClearRouterInfos() {
  std::lock_guard<std::mutex> l(m_RouterInfosMutex);
  m_RouterInfos.clear();
  m_NumRouters = 0;
}

size_t NetDb::RemoveRouters(const std::vector<IdentHash>& idents) {
  if (idents.empty()) return 0;
  size_t removed = 0;
  std::lock_guard<std::mutex> l(m_RouterInfosMutex);
  for (const auto& ident : idents) removed += m_RouterInfos.erase(ident);
  m_NumRouters = m_RouterInfos.size();
  std::lock_guard<std::mutex> l1(m_FloodfillsMutex);
  for (const auto& ident : idents) m_Floodfills.Remove(ident);
  m_NumFloodfills = m_Floodfills.GetSize();
  return removed;
}

}  // namespace data
}  // namespace i2p
