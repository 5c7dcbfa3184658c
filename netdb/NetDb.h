#ifndef NETDB_NETDB_H
#define NETDB_NETDB_H

// The network database: every known router record (the own one included),
// the floodfill routers in a Kademlia table, and the lease sets this router
// keeps as a floodfill. One instance exists, i2p::data::netdb.
//
// The implementation is split by concern: NetDb.cpp (life cycle, loading the
// "netDb" folder, the "NetDB" thread, finding, visitors, pools), NetDbAdd.cpp
// (adding records and lease sets, reachability), NetDbSelection.cpp (random
// and closest selection), NetDbExpiry.cpp (save passes: expiry and saving of
// router records, lease-set expiry), NetDbStore.cpp (DatabaseStore messages
// and flooding) and NetDbLookup.cpp (DatabaseLookup messages and the
// delivery of replies). The router's own lookups are NetDbRequests'; the
// router table with its index of positions for random picks is RouterTable.
//
// Threads: the "NetDB" thread handles the queued database messages and, while
// the transports are up, runs the periodic work; disk work runs as one-shot
// background tasks, at most one per kind. Every other thread reads and
// updates the tables directly under the three table mutexes. Callers get
// shared pointers to records and hold no table mutex while calling back in.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/AtomicSharedPtr.h"
#include "base/FS.h"
#include "base/Gzip.h"
#include "base/MemoryPool.h"
#include "base/Queue.h"
#include "data/Family.h"
#include "data/LeaseSet.h"
#include "data/RouterInfo.h"
#include "data/Tag.h"
#include "netdb/RouterTable.h"
#include "netdb/KadDHT.h"
#include "netdb/RequestedDestination.h"
#include "netdb/Profiling.h"

namespace i2p {

class I2NPMessage;

namespace data {

class PeerOrdering;
class Reseeder;
class NetDbRequests;

// Constants of the store; times in milliseconds unless noted.
constexpr uint64_t NETDB_MAX_EXPIRATION_TIMEOUT = 27 * 60 * 60 * 1000;                   // 27 hours
constexpr uint64_t NETDB_MAX_OFFLINE_EXPIRATION_TIMEOUT = 180ULL * 24 * 60 * 60 * 1000;  // 180 days
constexpr uint64_t NETDB_MAX_FUTURE_TIMESTAMP = 2 * 60 * 1000;
constexpr uint64_t NETDB_CHECK_FOR_EXPIRATION_UPTIME = 600;  // seconds
constexpr uint64_t NETDB_EXPIRE_FASTER_UPTIME = 3600;        // seconds
constexpr uint64_t NETDB_NEW_RECORD_AGE_GRACE_UPTIME = 60;   // seconds
constexpr size_t NETDB_MIN_ROUTERS = 90;
constexpr size_t NETDB_MIN_FLOODFILLS = 5;
constexpr size_t NETDB_NUM_FLOODFILLS_THRESHOLD = 2000;  // a real profile is needed from here on
constexpr size_t NETDB_MIN_PEERS = 10;
constexpr size_t NETDB_LARGE_STORE = 8000;
constexpr uint64_t NETDB_BUFFER_RELEASE_AGE = 90 * 60 * 1000;            // 90 minutes
constexpr uint64_t NETDB_FLOODFILL_EXPIRATION_TIMEOUT = 60 * 60 * 1000;  // 1 hour
constexpr int NETDB_MIN_VERSION = 958;
constexpr int NETDB_MIN_HIGHBANDWIDTH_VERSION = 962;
constexpr double NETDB_MIN_TUNNEL_CREATION_SUCCESS_RATE = 10.0;  // percent
constexpr int NETDB_SAVE_INTERVAL_MIN = 15;                      // seconds
constexpr int NETDB_SAVE_INTERVAL_MAX = 1800;                    // seconds
constexpr uint64_t NETDB_PERSIST_PROFILES_INTERVAL = 1500000;
constexpr uint64_t NETDB_PERSIST_PROFILES_VARIANCE = 900;  // seconds
constexpr uint64_t NETDB_DELETE_PROFILES_INTERVAL = 5400000;
constexpr uint64_t NETDB_DELETE_PROFILES_VARIANCE = 2400;  // seconds
constexpr uint64_t NETDB_FLUSH_PROFILES_INTERVAL = 2100;
constexpr uint64_t NETDB_FLUSH_PROFILES_VARIANCE = 500;
constexpr uint16_t NETDB_DEFAULT_RESEED_THRESHOLD = 25;
// Database messages
constexpr size_t NETDB_MAX_ROUTER_INFO_SIZE = 3072;  // compressed and inflated
constexpr size_t NETDB_MAX_LEASESET_SIZE = 4096;
constexpr size_t NETDB_MAX_EXCLUDED_PEERS = 512;
constexpr size_t NETDB_NUM_FLOODFILLS_TO_FLOOD = 3;
constexpr size_t NETDB_NUM_NEXT_DAY_FLOODFILLS_TO_FLOOD = 2;
constexpr int NETDB_LEASESET_NEXT_DAY_MINUTES = 10;     // before UTC midnight
constexpr int NETDB_ROUTER_INFO_NEXT_DAY_MINUTES = 45;  // before UTC midnight
constexpr size_t NETDB_NUM_SEARCH_REPLY_FLOODFILLS = 3;
constexpr size_t NETDB_NUM_EXPLORATORY_REPLY_ROUTERS = 16;
constexpr size_t NETDB_MAX_EXPLORATORY_SELECTION_SIZE = 500;
constexpr uint64_t NETDB_EXPLORATORY_SELECTION_UPDATE_INTERVAL = 82;  // seconds

class NetDb {
 public:
  NetDb();
  virtual ~NetDb();
  NetDb(const NetDb&) = delete;
  NetDb& operator=(const NetDb&) = delete;

  void Start();
  void Stop();
  // Fills the store from reseed bundles, on the calling thread.
  void Reseed();

  // Adding (any thread). Each returns the stored record, or none when the
  // record was not stored; updated tells whether the store changed.
  std::shared_ptr<RouterInfo> AddRouterInfo(const uint8_t* buf, int len);
  std::shared_ptr<RouterInfo> AddRouterInfo(const uint8_t* buf, int len, bool& updated);
  std::shared_ptr<RouterInfo> AddRouterInfo(const IdentHash& ident, const uint8_t* buf, int len,
                                            bool& updated);
  // True when the record was stored and the store changed.
  bool AddRouterInfo(const IdentHash& ident, const uint8_t* buf, int len);
  // Lease sets of store type 1, and of any other non-zero type; true when the
  // table changed. A lease set is kept only under its own key.
  bool AddLeaseSet(const IdentHash& ident, const uint8_t* buf, int len);
  bool AddLeaseSet2(const IdentHash& ident, const uint8_t* buf, int len, uint8_t storeType);

  // Finding (any thread)
  std::shared_ptr<RouterInfo> FindRouter(const IdentHash& ident) const;
  std::shared_ptr<LeaseSet> FindLeaseSet(const IdentHash& ident) const;
  void RequestDestination(const IdentHash& ident, RequestCompleteCallback complete = nullptr,
                          bool direct = true);

  // Reachability (any thread)
  void SetUnreachable(const IdentHash& ident, bool unreachable);
  void ExcludeReachableTransports(const IdentHash& ident, uint8_t transports);

  // Messages from the dispatcher
  void PostI2NPMsg(std::shared_ptr<const I2NPMessage> msg);
  void PostDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage> msg);

  // Random selection (any thread): a router passing the operation's filter
  // that is not marked unreachable, or none.
  std::shared_ptr<const RouterInfo> GetRandomRouter(
      std::shared_ptr<const RouterInfo> compatibleWith, bool reverse, bool endpoint,
      bool clientTunnel, PeerOrdering* ordering = nullptr) const;
  std::shared_ptr<const RouterInfo> GetHighBandwidthRandomRouter(
      std::shared_ptr<const RouterInfo> compatibleWith, bool reverse, bool endpoint,
      PeerOrdering* ordering = nullptr) const;
  std::shared_ptr<const RouterInfo> GetRandomSSU2PeerTestRouter(
      bool v4, const std::unordered_set<IdentHash>& excluded) const;
  std::shared_ptr<const RouterInfo> GetRandomSSU2Introducer(
      bool v4, const std::unordered_set<IdentHash>& excluded) const;
  std::shared_ptr<const RouterInfo> GetRandomRouterInFamily(int familyId) const;
  // Closest selection (any thread), by the daily routing key.
  std::shared_ptr<const RouterInfo> GetClosestFloodfill(
      const IdentHash& destination, const std::unordered_set<IdentHash>& excluded,
      bool nextDay = false) const;
  std::vector<IdentHash> GetClosestFloodfills(const IdentHash& destination, size_t num,
                                              const std::unordered_set<IdentHash>& excluded) const;

  // A DatabaseStore to the floodfills closest to key; nextDay adds those
  // closest by tomorrow's routing key. On the "NetDB" thread.
  void Flood(const IdentHash& key, std::shared_ptr<I2NPMessage> floodMsg, bool nextDay);
  // Up to num routers that do not declare floodfill, closest to
  // destination's routing key first. On the "NetDB" thread.
  std::vector<IdentHash> GetExploratoryNonFloodfill(const IdentHash& destination, size_t num,
                                                    const std::unordered_set<IdentHash>& excluded);

  // The raw bytes of a record in memory, read from its file when they were
  // released; false when the record has none afterwards.
  bool PopulateRouterInfoBuffer(std::shared_ptr<RouterInfo> r);

  // Visitors call the function under the table's mutex: it must not call
  // back into the database.
  void VisitLeaseSets(const std::function<void(const IdentHash, std::shared_ptr<LeaseSet>)>& v);
  void VisitRouterInfos(const std::function<void(std::shared_ptr<const RouterInfo>)>& v);
  // Empties the router table; the floodfill table keeps its entries.
  void ClearRouterInfos();
  // Drops these routers from the router table and the floodfill table; the
  // number that were in the router table. Any thread.
  size_t RemoveRouters(const std::vector<IdentHash>& idents);

  // Advisory sizes, read without a lock.
  size_t GetNumRouters() const { return m_NumRouters; }
  size_t GetNumFloodfills() const { return m_NumFloodfills; }
  size_t GetNumLeaseSets() const { return m_NumLeaseSets; }
  Families& GetFamilies() { return i2p::data::GetFamilies(); }

  // Pools of record parsing
  std::shared_ptr<RouterInfo::Buffer> NewRouterInfoBuffer(const uint8_t* buf, size_t len) {
    return i2p::data::NewRouterInfoBuffer(buf, len);
  }
  std::shared_ptr<RouterInfo::Buffer> NewRouterInfoBuffer(const RouterInfo::Buffer& other) {
    return i2p::data::NewRouterInfoBuffer(other);
  }
  std::shared_ptr<RouterInfo::Buffer> NewRouterInfoBuffer() {
    return i2p::data::NewRouterInfoBuffer();
  }
  std::shared_ptr<RouterInfo::Address> NewRouterInfoAddress() {
    return i2p::data::NewRouterInfoAddress();
  }
  std::shared_ptr<RouterInfo::Addresses> NewRouterInfoAddresses() {
    return i2p::data::NewRouterInfoAddresses();
  }
  std::shared_ptr<const IdentityEx> NewIdentity(const uint8_t* buf, size_t len) {
    return i2p::data::NewIdentity(buf, len);
  }
  std::shared_ptr<Lease> NewLease(const Lease& lease) { return i2p::data::NewLease(lease); }
  // A fresh profile that goes back to the pool when its last holder lets go.
  std::shared_ptr<RouterProfile> NewRouterProfile() {
    return m_RouterProfilesPool.AcquireSharedMt();
  }

 protected:
  // The router context's uptime in seconds.
  virtual uint64_t GetRouterUptime() const;

  // Start
  void Load();
  bool LoadRouterInfo(const std::string& path, uint64_t ts);
  void InsertOwnRouterInfo();

  // The "NetDB" thread
  void Run();
  void HandleMessages(std::list<std::shared_ptr<const I2NPMessage>>& msgs);
  void RunPeriodicWork(uint64_t now);
  void HandleDatabaseStoreMsg(std::shared_ptr<const I2NPMessage> msg);
  void HandleDatabaseLookupMsg(std::shared_ptr<const I2NPMessage> msg);
  // A reply to router to, in its tunnel tunnelID there (0: to the router
  // itself); noTunnelWarning is logged when no way is found.
  void DeliverReply(const IdentHash& to, uint32_t tunnelID, std::shared_ptr<I2NPMessage> msg,
                    const std::string& noTunnelWarning);

  // Save passes (NetDbExpiry.cpp), on the "NetDB" thread
  void ManageRouterInfos();
  void SaveUpdated();
  void ManageLeaseSets();
  void PersistRouters(std::list<std::pair<std::string, std::shared_ptr<RouterInfo::Buffer>>> update,
                      std::list<std::string> remove) const;

  // Adding
  void InsertFloodfill(const std::shared_ptr<RouterInfo>& r);
  void NotifyRequestComplete(const IdentHash& ident, std::shared_ptr<RouterInfo> r);

  // Under m_RouterInfosMutex; the filter sees records not marked unreachable.
  template <typename Filter>
  std::shared_ptr<const RouterInfo> GetRandomRouter(Filter filter) const;
  // The three numbers of a random pick's scan (random bytes).
  virtual void DrawScanNumbers(uint16_t rnd[3]) const;

  std::shared_ptr<NetDbRequests> GetRequests() const { return m_Requests.load(); }

  i2p::util::MemoryPoolMt<RouterProfile> m_RouterProfilesPool;

  mutable std::mutex m_LeaseSetsMutex;
  std::unordered_map<IdentHash, std::shared_ptr<LeaseSet>> m_LeaseSets;
  // Lock order: the router mutex first, then the floodfills mutex; the
  // reverse order is never taken. The router mutex also guards a record's
  // raw buffer while it is replaced, copied, dropped or loaded.
  mutable std::mutex m_RouterInfosMutex;
  RouterTable m_RouterInfos;
  mutable std::mutex m_FloodfillsMutex;
  DHTTable m_Floodfills;
  // The sizes of the three tables, written under their mutexes.
  std::atomic<size_t> m_NumRouters, m_NumFloodfills, m_NumLeaseSets;

  std::atomic<bool> m_IsRunning;
  std::unique_ptr<std::thread> m_Thread;
  i2p::util::Queue<std::shared_ptr<const I2NPMessage>> m_Queue;
  i2p::fs::HashedStorage m_Storage;
  i2p::util::AtomicSharedPtr<NetDbRequests> m_Requests;

  bool m_PersistProfiles;
  // The last launch of each kind of background work.
  std::future<void> m_PersistProfilesTask, m_DeleteProfilesTask, m_FlushProfilesTask,
      m_SaveRoutersTask;
  std::atomic<uint64_t> m_SaveInterval;  // ms
  std::mt19937 m_Rng;                    // "NetDB" thread only
  std::unique_ptr<Reseeder> m_Reseeder;  // made at the first reseed
  // "NetDB" thread only: records of DatabaseStore messages, and the cached
  // candidates of exploratory replies with the monotonic second of their
  // last rebuild.
  GzipInflator m_Inflator;
  std::vector<std::shared_ptr<const RouterInfo>> m_ExploratorySelection;
  uint64_t m_ExploratorySelectionUpdateTime = 0;
};

extern NetDb netdb;

}  // namespace data
}  // namespace i2p

#endif
