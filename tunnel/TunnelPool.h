#ifndef TUNNEL_TUNNEL_POOL_H
#define TUNNEL_TUNNEL_POOL_H

// A tunnel pool: the inbound and outbound tunnels that serve one local
// endpoint (a client destination, or the router itself for the exploratory
// pool), with the policy that keeps the set filled: lengths, quantities,
// variance, explicit and trusted peers, peer orderings and an optional
// latency range.
//
// The implementation is split by concern: TunnelPool.cpp (settings, the
// lists and the choice of tunnels), TunnelPoolSelection.cpp (the routers of
// a new tunnel), TunnelPoolTests.cpp (the end-to-end tests) and
// TunnelPoolUpkeep.cpp (management, filling and rebuilding).
//
// Threads: the "Tunnels" thread manages, builds, tests and is told of
// created and expired tunnels; destinations ask for tunnels and deliver
// test answers from their threads; transports run test drop handlers. The
// inbound list, the outbound list, the pending tests, the custom selector
// and the pool's generator each have a lock of their own, and no operation
// holds two of them, except that a custom selector runs under its lock and
// may call the standard selection, which takes none. No build is started
// under a list lock: a zero-hop tunnel reaches TunnelCreated at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "base/AtomicSharedPtr.h"
#include "data/Identity.h"
#include "garlic/GarlicServices.h"
#include "netdb/IdentMetrics.h"
#include "netdb/NetDbServices.h"

namespace i2p {
namespace data {
class RouterInfo;
}
namespace garlic {
class GarlicDestination;
}

namespace tunnel {

class Tunnel;
class InboundTunnel;
class OutboundTunnel;
class Tunnels;

// Newest first; equal creation times fall back to the object address, so
// that two tunnels never compare equal.
struct TunnelCreationTimeCmp {
  template <class T>
  bool operator()(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) const {
    return Before(a.get(), b.get());
  }
  static bool Before(const Tunnel* a, const Tunnel* b);
};

// The routers of a new tunnel in the order they were chosen, and the
// transports that reach its far end.
struct Path {
  std::vector<std::shared_ptr<const i2p::data::IdentityEx> > peers;
  uint8_t farEndTransports = 0xFF;
  void Add(std::shared_ptr<const i2p::data::RouterInfo> r);
  void Reverse();
};

// A destination's replacement of the pool's choice of routers.
class ITunnelPeerSelector {
 public:
  virtual ~ITunnelPeerSelector() = default;
  virtual bool SelectPeers(Path& path, int hops, bool inbound) = 0;
};

// (previous hop, reverse, endpoint) -> the next hop or null.
using SelectHopFunc = std::function<std::shared_ptr<const i2p::data::RouterInfo>(
    std::shared_ptr<const i2p::data::RouterInfo>, bool, bool)>;

constexpr int TUNNEL_POOL_MAX_HOPS = 8;
constexpr int TUNNEL_POOL_MAX_QUANTITY = 16;
constexpr int TUNNEL_POOL_MAX_VARIED_LENGTH = 4;
constexpr int TUNNEL_POOL_MANAGE_INTERVAL = 10;          // seconds, plus up to 4
constexpr int TUNNEL_POOL_MAX_BUILDS_PER_PASS = 3;       // per direction
constexpr int TUNNEL_POOL_REPLY_TUNNEL_MAX_AGE = 120;    // seconds
constexpr int TUNNEL_POOL_MAX_MANAGE_TIME_AHEAD = 20;    // seconds
constexpr size_t TUNNEL_POOL_CONNECTED_FIRST_HOP = 100;  // peers above this: a connected first hop
constexpr size_t TUNNEL_POOL_CONNECTED_INBOUND_FIRST_HOP = 25;
constexpr int TUNNEL_POOL_MAX_HOP_ATTEMPTS = 3;

class TunnelPool : public i2p::garlic::GarlicTunnelPool,
                   public i2p::data::NetDbTunnelPool,
                   public std::enable_shared_from_this<TunnelPool> {
 public:
  using InboundTunnels = std::set<std::shared_ptr<InboundTunnel>, TunnelCreationTimeCmp>;
  using OutboundTunnels = std::set<std::shared_ptr<OutboundTunnel>, TunnelCreationTimeCmp>;

  // Only the manager makes pools (Tunnels::CreateTunnelPool).
  TunnelPool(Tunnels& owner, int numInboundHops, int numOutboundHops, int numInboundTunnels,
             int numOutboundTunnels, int inboundVariance, int outboundVariance, bool isHighBandwidth);
  ~TunnelPool() override;
  TunnelPool(const TunnelPool&) = delete;
  TunnelPool& operator=(const TunnelPool&) = delete;

  // Settings.
  std::shared_ptr<i2p::garlic::GarlicDestination> GetLocalDestination() const { return m_LocalDestination.load(); }
  void SetLocalDestination(std::shared_ptr<i2p::garlic::GarlicDestination> destination) {
    m_LocalDestination.store(std::move(destination));
  }
  bool IsActive() const { return m_IsActive; }
  void SetActive(bool isActive) { m_IsActive = isActive; }
  void SetExplicitPeers(std::vector<i2p::data::IdentHash> explicitPeers);
  void SetTrustedRouters(std::vector<i2p::data::IdentHash> routers) { m_TrustedRouters = std::move(routers); }
  void SetInboundPeerOrderingKey(const uint8_t* key) { m_InboundPeerOrdering.SetKey(key); }
  void SetOutboundPeerOrderingKey(const uint8_t* key) { m_OutboundPeerOrdering.SetKey(key); }
  void RequireLatency(int min, int max) {
    m_MinLatency = min;
    m_MaxLatency = max;
  }
  bool HasLatencyRequirement() const { return m_MinLatency > 0 && m_MaxLatency > 0; }
  bool Reconfigure(int inboundHops, int outboundHops, int inboundQuantity, int outboundQuantity);
  int GetNumInboundHops() const { return m_NumInboundHops; }
  int GetNumOutboundHops() const { return m_NumOutboundHops; }
  int GetNumInboundTunnels() const { return m_NumInboundTunnels; }
  int GetNumOutboundTunnels() const { return m_NumOutboundTunnels; }
  int GetInboundVariance() const { return m_InboundVariance; }
  int GetOutboundVariance() const { return m_OutboundVariance; }
  uint64_t GetNextManageTime() const { return m_NextManageTime; }
  void SetCustomPeerSelector(ITunnelPeerSelector* selector);
  void UnsetCustomPeerSelector() { SetCustomPeerSelector(nullptr); }
  bool HasCustomPeerSelector();
  bool IsExploratory() const override;

  // Copies taken under the list lock.
  InboundTunnels GetInboundTunnels() const;
  OutboundTunnels GetOutboundTunnels() const;
  // From the manager ("Tunnels" thread).
  void TunnelCreated(std::shared_ptr<InboundTunnel> createdTunnel);
  void TunnelCreated(std::shared_ptr<OutboundTunnel> createdTunnel);
  void TunnelExpired(std::shared_ptr<InboundTunnel> expiredTunnel);
  void TunnelExpired(std::shared_ptr<OutboundTunnel> expiredTunnel);
  void DetachTunnels();

  // Choosing tunnels (any thread).
  std::shared_ptr<OutboundTunnel> GetNextOutboundTunnel(const std::shared_ptr<OutboundTunnel>& excluded,
                                                        uint8_t compatibleTransports);
  std::shared_ptr<InboundTunnel> GetNextInboundTunnel(const std::shared_ptr<InboundTunnel>& excluded,
                                                      uint8_t compatibleTransports);
  // Defined where the tunnel classes are complete: overload resolution
  // here would fix their conversions while they are not.
  std::shared_ptr<OutboundTunnel> GetNextOutboundTunnel(std::nullptr_t, uint8_t compatibleTransports);
  std::shared_ptr<InboundTunnel> GetNextInboundTunnel(std::nullptr_t, uint8_t compatibleTransports);
  // (tunnel, whether it differs from current).
  std::pair<std::shared_ptr<OutboundTunnel>, bool> GetNewOutboundTunnel(std::shared_ptr<OutboundTunnel> current);
  // For a lease set: at most num, the first slow one held back.
  std::vector<std::shared_ptr<InboundTunnel> > GetInboundTunnels(int num) const;
  std::shared_ptr<InboundTunnel> GetLowestLatencyInboundTunnel(std::shared_ptr<InboundTunnel> excluded) const;
  std::shared_ptr<OutboundTunnel> GetLowestLatencyOutboundTunnel(std::shared_ptr<OutboundTunnel> excluded) const;

  // The views of the layers below.
  std::shared_ptr<I2NPTunnelView> GetNextInboundTunnel(std::shared_ptr<const I2NPTunnelView> excluded,
                                                       uint8_t compatibleTransports) override;
  std::shared_ptr<i2p::garlic::GarlicOutboundTunnel> GetNextOutboundTunnel(
      std::shared_ptr<const i2p::garlic::GarlicOutboundTunnel> excluded, uint8_t compatibleTransports) override;
  std::shared_ptr<i2p::data::NetDbOutboundTunnel> GetNextOutboundTunnel(
      std::shared_ptr<i2p::data::NetDbOutboundTunnel> excluded, uint8_t transports) override;
  std::shared_ptr<i2p::data::NetDbInboundTunnel> GetNextInboundTunnel(
      std::shared_ptr<i2p::data::NetDbInboundTunnel> excluded, uint8_t transports) override;

  // Management ("Tunnels" thread).
  void ManageTunnels(uint64_t ts);
  void CreateTunnels(uint64_t ts);
  void CreateTunnels();
  void CreateInboundTunnel(uint64_t ts);
  void CreateOutboundTunnel(uint64_t ts);
  void RecreateInboundTunnel(std::shared_ptr<InboundTunnel> tunnel);
  void RecreateOutboundTunnel(std::shared_ptr<OutboundTunnel> tunnel);
  void TestTunnels(uint64_t ts);

  // Messages out of one of the pool's inbound tunnels.
  void ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) override;
  void ProcessDeliveryStatus(std::shared_ptr<I2NPMessage> msg) override;
  void ProcessTunnelTest(std::shared_ptr<I2NPMessage> msg) override;
  bool ProcessTunnelTest(uint32_t msgID, uint64_t timestamp) override;

  // Peer selection.
  bool SelectPeers(Path& path, bool isInbound);
  bool StandardSelectPeers(Path& path, int numHops, bool inbound, const SelectHopFunc& nextHop);
  std::shared_ptr<const i2p::data::RouterInfo> SelectNextHop(std::shared_ptr<const i2p::data::RouterInfo> prevHop,
                                                             bool reverse, bool endpoint);
  bool SelectExplicitPeers(Path& path, bool isInbound);
  std::shared_ptr<const i2p::data::RouterInfo> SelectTrustedRouter(bool isInbound);
  bool ValidatePeers(const std::vector<std::shared_ptr<const i2p::data::IdentityEx> >& peers) const;

  // Test messages sent and not yet answered (for tests and status pages).
  size_t GetNumPendingTests() const;

 private:
  struct PendingTest {
    std::shared_ptr<OutboundTunnel> outbound;
    std::shared_ptr<InboundTunnel> inbound;
  };

  template <class TTunnels, class TTunnel>
  void ForgetTunnel(std::mutex& mutex, TTunnels& tunnels, const TTunnel& expiredTunnel, TTunnel PendingTest::*side);
  template <class TTunnels>
  typename TTunnels::value_type GetNextTunnel(TTunnels& tunnels, const Tunnel* excluded,
                                              uint8_t compatibleTransports);
  template <class TTunnels>
  typename TTunnels::value_type GetLowestLatencyTunnel(const TTunnels& tunnels, const Tunnel* excluded) const;
  uint32_t NextRandom();
  i2p::data::PeerOrdering& OrderingFor(bool inbound) { return inbound ? m_InboundPeerOrdering : m_OutboundPeerOrdering; }
  bool AcceptsConnectedFirstHop(const i2p::data::RouterInfo& peer, int numHops, bool inbound) const;
  std::shared_ptr<InboundTunnel> ReplyTunnelFor(uint8_t farEndTransports, uint64_t ts);
  std::shared_ptr<OutboundTunnel> RequestTunnelFor(uint8_t farEndTransports, uint64_t ts);
  // Test pass steps.
  void FailUnansweredTests(uint64_t ts);
  void SendTest(std::shared_ptr<OutboundTunnel> outbound, std::shared_ptr<InboundTunnel> inbound,
                const std::shared_ptr<i2p::garlic::GarlicDestination>& destination);
  void TestMessageDropped(uint32_t msgID, std::shared_ptr<OutboundTunnel> outbound);

  Tunnels& m_Tunnels;
  i2p::util::AtomicSharedPtr<i2p::garlic::GarlicDestination> m_LocalDestination;
  std::atomic<int> m_NumInboundHops, m_NumOutboundHops, m_NumInboundTunnels, m_NumOutboundTunnels;
  int m_InboundVariance, m_OutboundVariance;
  std::vector<i2p::data::IdentHash> m_ExplicitPeers, m_TrustedRouters;
  mutable std::mutex m_InboundTunnelsMutex;
  InboundTunnels m_InboundTunnels;
  mutable std::mutex m_OutboundTunnelsMutex;
  OutboundTunnels m_OutboundTunnels;
  mutable std::mutex m_TestsMutex;
  std::map<uint32_t, PendingTest> m_Tests;
  std::atomic<bool> m_IsActive{true};
  bool m_IsHighBandwidth;
  std::atomic<uint64_t> m_NextManageTime;
  std::mutex m_CustomPeerSelectorMutex;
  ITunnelPeerSelector* m_CustomPeerSelector = nullptr;
  std::mutex m_RngMutex;  // both list selections draw from it
  std::mt19937 m_Rng;
  i2p::data::PeerOrdering m_InboundPeerOrdering, m_OutboundPeerOrdering;
  std::atomic<int> m_MinLatency{0}, m_MaxLatency{0};  // ms
};

}  // namespace tunnel
}  // namespace i2p

#endif
