#ifndef TRANSPORT_TRANSPORTS_H
#define TRANSPORT_TRANSPORTS_H

// The transports manager: the table of peers, routing of outgoing messages
// to their sessions, connecting over NTCP2 or SSU2, traffic and bandwidth,
// IP bans, restricted routes, peer tests, ephemeral keys and the choice of
// first hops. One instance, i2p::transport::transports.
//
// The implementation is split by concern: Transports.cpp (life cycle, the
// "Transports" thread, registration with the lower layers, start-up
// configuration), TransportsPeers.cpp (peer table, sending, connecting,
// session establishment and closing, cleanup), TransportsTraffic.cpp
// (traffic counters, bandwidth ring, congestion), TransportsTrust.cpp (bans,
// restricted routes, peer tests, online switch) and TransportsSelection.cpp
// (first hops, subnets).
//
// Threads: the peer table changes only on the "Transports" thread; others
// post their work there. Reads from other threads take the peers mutex.

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "crypto/X25519.h"
#include "data/RouterInfo.h"
#include "data/Tag.h"
#include "i2np/I2NPDispatch.h"
#include "transport/TransportPeer.h"
#include "transport/TransportServers.h"
#include "transport/TransportSession.h"
#include "transport/X25519KeysPairSupplier.h"

namespace i2p {
class I2NPMessage;
namespace data {
class PeerOrdering;
}
namespace transport {

constexpr int TRAFFIC_SAMPLE_COUNT = 301;
constexpr int PEER_CLEANUP_FIRST_INTERVAL = 75;  // seconds
constexpr int PEER_CLEANUP_INTERVAL = 30;        // seconds, plus up to 14
constexpr int PEER_CLEANUP_VARIANCE = 15;
constexpr int PEER_TEST_INTERVAL = 4080;  // seconds, plus up to 179
constexpr int PEER_TEST_VARIANCE = 180;
constexpr int PEER_TEST_DELAY_INTERVAL = 20;  // milliseconds, plus up to 29
constexpr int PEER_TEST_DELAY_VARIANCE = 30;
constexpr int PEER_TEST_NUM_ROUTERS = 5;
constexpr int BAN_LIST_CLEANUP_INTERVAL = 66;  // seconds, plus up to 19
constexpr int BAN_LIST_CLEANUP_VARIANCE = 20;
constexpr uint64_t IP_BAN_DURATION = 1800;  // seconds, plus up to 539
constexpr int IP_BAN_VARIANCE = 540;
constexpr int MAX_NUM_SESSIONS_FROM_SUBNET = 3;
constexpr uint64_t FIRST_HOP_SELECTION_INTERVAL = 20;  // seconds
constexpr size_t FIRST_HOP_MAX_SEND_QUEUE = 25;
constexpr int ROUTER_DATABASE_STORE_TIMEOUT = 10;  // seconds, of a session opened to store our record
constexpr int NUM_X25519_PRE_GENERATED_KEYS = 25;

using SessionFuture = std::future<std::shared_ptr<TransportSession> >;
using MessageList = std::list<std::shared_ptr<I2NPMessage> >;

class Transports {
 public:
  Transports();
  virtual ~Transports();
  Transports(const Transports&) = delete;
  Transports& operator=(const Transports&) = delete;

  // Life cycle (main thread)
  void Start(bool enableNTCP2 = true, bool enableSSU2 = true);
  void Stop();
  bool IsRunning() const { return m_IsRunning; }
  bool IsBoundNTCP2() const { return m_IsBoundNTCP2; }
  bool IsBoundSSU2() const { return m_IsBoundSSU2; }
  TransportServer* GetNTCP2Server() const { return m_NTCP2Server.get(); }
  TransportServer* GetSSU2Server() const { return m_SSU2Server.get(); }

  void SetCheckReserved(bool check);
  bool IsCheckReserved() const { return m_IsCheckReserved; }
  bool IsInReservedRange(const boost::asio::ip::address& host) const;

  // Sending (any thread). SendMessage sends nothing while offline: the
  // message is dropped (its drop callback runs) and the future is empty
  // (valid() false); SendMessages always posts.
  SessionFuture SendMessage(const i2p::data::IdentHash& ident, std::shared_ptr<I2NPMessage> msg);
  SessionFuture SendMessages(const i2p::data::IdentHash& ident, MessageList&& msgs);

  // Which of the two families a router that may be met over either is tried
  // on first: a coin for each new peer, unless a test fixes it (before Start;
  // the router itself never does). Only the coin is replaced: what the peer
  // publishes and its profile still decide as before.
  enum class FirstTransport { Random, NTCP2, SSU2 };
  void SetFirstTransport(FirstTransport first) { m_FirstTransport = first; }

  // Peers (any thread). A peer that is still connecting counts as connected.
  bool IsConnected(const i2p::data::IdentHash& ident) const;
  size_t GetNumPeers() const;
  void PeerConnected(std::weak_ptr<TransportSession> session);
  void PeerDisconnected(std::weak_ptr<TransportSession> session);
  void UpdatePeerParams(std::shared_ptr<const i2p::data::RouterInfo> router);
  void RequestComplete(std::shared_ptr<const i2p::data::RouterInfo> router,
                       const i2p::data::IdentHash& ident);

  // First hops and subnets (any thread)
  std::shared_ptr<const i2p::data::RouterInfo> GetRandomPeer(
      bool isHighBandwidth, i2p::data::PeerOrdering* ordering = nullptr) const;
  bool IsTooManyConnectionsFromSubnet(std::shared_ptr<const i2p::data::RouterInfo> router) const;
  static boost::asio::ip::address GetNetworkAddress(const boost::asio::ip::address& addr);
  static boost::asio::ip::address GetNetworkAddress(std::shared_ptr<const TransportSession> session);
  int GetLocalDelay() const;
  int GetSubnetCount(const boost::asio::ip::address& network) const;

  // Traffic (any thread)
  void UpdateSentBytes(uint64_t numBytes) { m_TotalSentBytes += numBytes; }
  void UpdateReceivedBytes(uint64_t numBytes) { m_TotalReceivedBytes += numBytes; }
  void UpdateTotalTransitTransmittedBytes(uint32_t numBytes) { m_TotalTransitTransmittedBytes += numBytes; }
  uint64_t GetTotalSentBytes() const { return m_TotalSentBytes; }
  uint64_t GetTotalReceivedBytes() const { return m_TotalReceivedBytes; }
  uint64_t GetTotalTransitTransmittedBytes() const { return m_TotalTransitTransmittedBytes; }
  uint32_t GetInBandwidth() const { return m_Bandwidth[eIn1s]; }
  uint32_t GetOutBandwidth() const { return m_Bandwidth[eOut1s]; }
  uint32_t GetTransitBandwidth() const { return m_Bandwidth[eTransit1s]; }
  uint32_t GetInBandwidth15s() const { return m_Bandwidth[eIn15s]; }
  uint32_t GetOutBandwidth15s() const { return m_Bandwidth[eOut15s]; }
  uint32_t GetTransitBandwidth15s() const { return m_Bandwidth[eTransit15s]; }
  // Percent of the router's limits; may exceed 100.
  int GetCongestionLevel(bool longTerm) const;

  // Bans (any thread)
  bool AddBan(const boost::asio::ip::address& addr);
  bool IsBanned(const boost::asio::ip::address& addr);

  // Restricted routes (any thread)
  void RestrictRoutesToFamilies(const std::vector<std::string>& families);
  void RestrictRoutesToRouters(const std::vector<i2p::data::IdentHash>& routers);
  bool RoutesRestricted() const;
  bool IsTrustedRouter(const i2p::data::IdentHash& ident) const;
  bool IsRestrictedPeer(const i2p::data::IdentHash& ident) const;
  std::shared_ptr<const i2p::data::RouterInfo> GetRestrictedPeer() const;

  // Reachability
  void PeerTest(bool ipv4 = true, bool ipv6 = true);
  void DetectExternalIP();
  void SetOnline(bool online);
  bool IsOnline() const { return m_IsOnline; }

  // Ephemeral keys (any thread)
  std::shared_ptr<i2p::crypto::X25519Keys> GetNextX25519KeysPair();
  void ReuseX25519KeysPair(std::shared_ptr<i2p::crypto::X25519Keys> pair);

 protected:
  struct Service;  // the I/O service, its thread and timers
  enum BandwidthIdx { eIn1s = 0, eOut1s, eTransit1s, eIn15s, eOut15s, eTransit15s, eIn300s, eOut300s, eTransit300s };
  struct TrafficSample {
    uint64_t timestamp = 0;  // network milliseconds
    uint64_t totalReceivedBytes = 0, totalSentBytes = 0, totalTransitBytes = 0;
  };
  using PeerTable = std::unordered_map<i2p::data::IdentHash, std::shared_ptr<Peer> >;

  // Runs f on the manager's thread; dropped when it is not running.
  void Post(std::function<void()> f);
  // The ssu2.proxy option handed to the SSU2 server, with the router status it implies.
  void ConfigureSSU2Proxy(bool ipv6);
  uint32_t Random() const;  // any thread

  // The manager's thread
  void Run();
  std::shared_ptr<TransportSession> PostMessages(const i2p::data::IdentHash& ident, MessageList& msgs);
  std::shared_ptr<TransportSession> QueueDelayed(const i2p::data::IdentHash& ident,
                                                 std::shared_ptr<Peer> peer, MessageList& msgs);
  std::shared_ptr<Peer> CreatePeer(const i2p::data::IdentHash& ident);
  bool ConnectToPeer(const i2p::data::IdentHash& ident, std::shared_ptr<Peer> peer);
  bool ConnectByPriority(const i2p::data::IdentHash& ident, std::shared_ptr<Peer> peer);
  bool ConnectWith(uint8_t transport, std::shared_ptr<const i2p::data::RouterInfo> router);
  void SetPriority(std::shared_ptr<Peer> peer);
  void HandleRequestComplete(std::shared_ptr<const i2p::data::RouterInfo> router,
                             const i2p::data::IdentHash& ident);
  void HandlePeerConnected(std::shared_ptr<TransportSession> session);
  void HandlePeerDisconnected(std::shared_ptr<TransportSession> session);
  void AddSessionToPeer(std::shared_ptr<Peer> peer, std::shared_ptr<TransportSession> session);
  void ChangeSubnetCount(std::shared_ptr<TransportSession> session, int delta);
  void ErasePeer(const i2p::data::IdentHash& ident);
  // Erases a connecting peer and drops its queue and msgs.
  void EndPeer(const i2p::data::IdentHash& ident, std::shared_ptr<Peer> peer, MessageList& msgs);
  void CleanupPeers(uint64_t now);
  void HandlePeerCleanupTimer();
  void ScheduleCleanup(int seconds);

  // Traffic, on the manager's thread
  void InitTrafficSamples(uint64_t now);
  void UpdateBandwidthSample(uint64_t ts);  // one tick at network time ts (ms)
  void UpdateBandwidthValues(int lookBack, uint32_t& in, uint32_t& out, uint32_t& transit);
  void ScheduleBandwidthUpdate();
  void ScheduleBanListCleanup();
  void CleanupBanList();
  void SchedulePeerTest();
  void PeerTestFamily(bool v4);

  std::atomic<bool> m_IsOnline{true}, m_IsRunning{false}, m_IsNAT{true}, m_IsCheckReserved{true};
  std::atomic<bool> m_IsBoundNTCP2{false}, m_IsBoundSSU2{false};
  std::unique_ptr<Service> m_Service;
  std::unique_ptr<TransportServer> m_SSU2Server, m_NTCP2Server;

  mutable std::mutex m_PeersMutex;
  PeerTable m_Peers;
  mutable std::mutex m_SubnetsMutex;
  std::map<boost::asio::ip::address, int32_t> m_Subnets;

  X25519KeysPairSupplier m_X25519KeysPairSupplier;

  std::atomic<uint64_t> m_TotalSentBytes{0}, m_TotalReceivedBytes{0}, m_TotalTransitTransmittedBytes{0};
  std::array<TrafficSample, TRAFFIC_SAMPLE_COUNT> m_TrafficSamples;
  int m_TrafficSamplePtr = 0;
  std::array<std::atomic<uint32_t>, 9> m_Bandwidth{};  // BandwidthIdx

  mutable std::mutex m_FamilyMutex;
  std::vector<int32_t> m_TrustedFamilies;
  mutable std::mutex m_TrustedRoutersMutex;
  std::unordered_set<i2p::data::IdentHash> m_TrustedRouters;

  I2NPMessagesHandler m_LoopbackHandler;

  mutable std::mutex m_RngMutex;
  mutable std::mt19937 m_Rng;
  std::atomic<FirstTransport> m_FirstTransport{FirstTransport::Random};

  mutable std::mutex m_BanMutex;
  std::map<boost::asio::ip::address, uint64_t> m_BanList;  // expiry, monotonic seconds
};

extern Transports transports;

// Stores the addresses of the configured interfaces into the address options.
void InitAddressFromIface();
// Publishes the enabled transports' addresses in the router's own record.
void InitTransports();

// Port mapping is not available in this build.
class UPnP {
 public:
  void Start();
  void Stop() {}
};

}  // namespace transport
}  // namespace i2p

#endif
