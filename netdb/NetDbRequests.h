#ifndef NETDB_NETDB_REQUESTS_H
#define NETDB_NETDB_REQUESTS_H

// The router's own lookups of router records and the exploration of the
// network, on the thread "NetDbReq". The network database creates one object
// when it starts, hands it every lookup and every search reply, and tells it
// about each router record that arrives, so that a pending lookup of that
// router can complete.
//
// A lookup asks the closest floodfill not asked yet, directly over a
// transport or through the exploratory tunnels, and moves on to the next one
// when a floodfill names others instead, when the transports drop the
// message, or when no answer comes in time. The request table, the list of
// discovered routers and the timers are used on "NetDbReq" only; other
// threads reach them by posting.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <random>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "base/MemoryPool.h"
#include "base/RunnableService.h"
#include "data/Tag.h"
#include "netdb/RequestedDestination.h"

namespace i2p {

class I2NPMessage;

namespace data {

class NetDb;

constexpr int MAX_NUM_REQUEST_ATTEMPTS = 5;
constexpr size_t NETDB_MAX_NUM_SEARCH_REPLY_PEER_HASHES = 16;
constexpr int REQUESTED_DESTINATIONS_POOL_CLEANUP_INTERVAL = 191;  // s
constexpr int MANAGE_REQUESTS_INTERVAL = 400;                      // ms
constexpr int MANAGE_REQUESTS_INTERVAL_VARIANCE = 300;             // ms
constexpr int DISCOVERED_REQUEST_INTERVAL = 360;                   // ms
constexpr int DISCOVERED_REQUEST_INTERVAL_VARIANCE = 540;          // ms
constexpr int NETDB_EXPLORATION_START_DELAY = 55;                  // s
constexpr uint64_t MAX_REQUEST_TIME = 9500;                        // ms, resending stops
constexpr uint64_t MIN_REQUEST_TIME = 1200;                        // ms after a tunnel lookup
constexpr uint64_t MIN_DIRECT_REQUEST_TIME = 600;                  // ms after a direct one
constexpr uint64_t REQUEST_CACHE_TIME = 49500;                     // ms, a finished request stays
constexpr uint64_t MAX_EXPLORATORY_REQUEST_TIME = 30000;           // ms
constexpr uint64_t ROUTER_INFO_FRESH_AGE = 3600000;                // ms, not requested again

// When the first exploration round comes, in seconds after the start:
// NETDB_EXPLORATION_START_DELAY unless a test program that waits for
// exploration sets a shorter delay before the database starts.
void SetExplorationStartDelay(int seconds);
int GetExplorationStartDelay();

class NetDbRequests : public std::enable_shared_from_this<NetDbRequests>,
                      protected i2p::util::RunnableServiceWithWork {
 public:
  // netdb is where floodfills and known routers are found; it outlives this.
  explicit NetDbRequests(NetDb& netdb);
  ~NetDbRequests() override;

  void Start();
  void Stop();

  // Any thread: each posts its work to "NetDbReq".
  void PostRequestDestination(const IdentHash& destination, RequestCompleteCallback complete,
                              bool direct);
  void PostDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage> msg);
  // Also called under the database's router mutex: it only posts.
  void RequestComplete(const IdentHash& ident, std::shared_ptr<RouterInfo> r);

 protected:
  // On "NetDbReq" from here on.
  std::shared_ptr<RequestedDestination> CreateRequest(const IdentHash& destination,
                                                      bool isExploratory, bool direct,
                                                      RequestCompleteCallback complete);
  std::shared_ptr<RequestedDestination> FindRequest(const IdentHash& ident) const;
  void RequestDestination(const IdentHash& destination, RequestCompleteCallback complete,
                          bool direct);
  // True when a lookup went out.
  bool SendNextRequest(std::shared_ptr<RequestedDestination> dest);
  void HandleRequestComplete(const IdentHash& ident, std::shared_ptr<RouterInfo> r);
  // now: network time in ms.
  void ManageRequests(uint64_t now);
  void HandleDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage> msg);
  void RequestRouter(const IdentHash& router);
  // Exploration (NetDbExplore.cpp).
  void Explore(int numDestinations);
  // One round of the exploration timer; returns the seconds to the next.
  int ExploreRound();
  int NextExplorationInterval(size_t numRouters);
  static int NumExploratoryKeys(size_t numRouters);
  // The first waiting discovered router is requested; true while more wait.
  bool RequestNextDiscovered();

  size_t GetNumRequests() const { return m_RequestedDestinations.size(); }
  size_t GetNumDiscovered() const { return m_DiscoveredRouterHashes.size(); }
  // Arms the exploration timer: a round in seconds, then the next one.
  virtual void ScheduleExploratory(int seconds);

 private:
  void ScheduleManageRequests();
  void ScheduleCleanup();
  void ScheduleDiscoveredRoutersRequest();
  void HandleDiscoveredRoutersTimer(const boost::system::error_code& ec);

  NetDb& m_NetDb;
  i2p::util::MemoryPoolMt<RequestedDestination> m_RequestedDestinationsPool;
  std::unordered_map<IdentHash, std::shared_ptr<RequestedDestination>> m_RequestedDestinations;
  std::list<IdentHash> m_DiscoveredRouterHashes;
  boost::asio::steady_timer m_ManageRequestsTimer, m_ExploratoryTimer, m_CleanupTimer,
      m_DiscoveredRoutersTimer;
  std::mt19937 m_Rng;
};

}  // namespace data
}  // namespace i2p

#endif
