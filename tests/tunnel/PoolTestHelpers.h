#ifndef TESTS_TUNNEL_POOL_TEST_HELPERS_H
#define TESTS_TUNNEL_POOL_TEST_HELPERS_H

// What the tests of tunnel pools share: a recording network database in
// place of the global one, router records with chosen properties, a garlic
// destination that writes down what a pool tells it, tunnels made as if
// built (hop count, far-end transports, age and latency chosen), and a
// manager whose management is open to the test.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "data/RouterInfo.h"
#include "garlic/Garlic.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelNetDb.h"
#include "tunnel/TunnelPool.h"

namespace tunneltest {

// Each GetRandomRouter / GetHighBandwidthRandomRouter takes the next of
// randomAnswers (then none), and the call is written down.
class RecordingNetDb : public i2p::tunnel::TunnelNetDb {
 public:
  struct RandomCall {
    bool highBandwidth, reverse, endpoint, clientTunnel, withOrdering;
  };

  std::shared_ptr<const i2p::data::RouterInfo> FindRouter(const i2p::data::IdentHash& ident) const override;
  void RequestRouter(const i2p::data::IdentHash& ident) override;
  std::shared_ptr<const i2p::data::RouterInfo> GetRandomRouter(std::shared_ptr<const i2p::data::RouterInfo> previous,
                                                               bool reverse, bool endpoint, bool clientTunnel,
                                                               i2p::data::PeerOrdering* ordering) const override;
  std::shared_ptr<const i2p::data::RouterInfo> GetHighBandwidthRandomRouter(
      std::shared_ptr<const i2p::data::RouterInfo> previous, bool reverse, bool endpoint,
      i2p::data::PeerOrdering* ordering) const override;
  bool IsBad(const i2p::data::RouterInfo& router) const override;
  void TunnelNonReplied(const i2p::data::IdentHash& ident, int numHops) override;

  void Add(std::shared_ptr<const i2p::data::RouterInfo> r);  // known to FindRouter
  void AddRandom(std::shared_ptr<const i2p::data::RouterInfo> r);  // null answers none
  void SetBad(const i2p::data::IdentHash& ident);
  // Every GetRandomRouter answers from these in turn once the queue is empty.
  void SetRandomPool(std::vector<std::shared_ptr<const i2p::data::RouterInfo> > routers);
  std::vector<RandomCall> RandomCalls() const;
  std::vector<i2p::data::IdentHash> Requested() const;
  std::vector<std::pair<i2p::data::IdentHash, int> > NonReplied() const;

 private:
  std::shared_ptr<const i2p::data::RouterInfo> NextRandom(RandomCall call) const;

  mutable std::mutex m_Mutex;
  std::vector<std::shared_ptr<const i2p::data::RouterInfo> > m_Known, m_RandomPool;
  mutable size_t m_NextInPool = 0;
  mutable std::deque<std::shared_ptr<const i2p::data::RouterInfo> > m_RandomAnswers;
  mutable std::vector<RandomCall> m_RandomCalls;
  std::vector<i2p::data::IdentHash> m_Bad, m_Requested;
  std::vector<std::pair<i2p::data::IdentHash, int> > m_NonReplied;
};

// Installs a RecordingNetDb, and puts back what was there before.
class ScopedNetDb {
 public:
  ScopedNetDb();
  ~ScopedNetDb();
  ScopedNetDb(const ScopedNetDb&) = delete;
  ScopedNetDb& operator=(const ScopedNetDb&) = delete;
  RecordingNetDb* operator->() const { return m_NetDb.get(); }
  RecordingNetDb& operator*() const { return *m_NetDb; }

 private:
  std::shared_ptr<RecordingNetDb> m_NetDb;
  std::shared_ptr<i2p::tunnel::TunnelNetDb> m_Previous;
};

// A router record with X25519 keys: published over NTCP2 on IPv4 loopback
// unless unpublished (an address without host), caps as given ("D" marks
// medium congestion, "E" high congestion).
struct RouterSpec {
  bool published = true;
  bool v4 = true;
  std::string caps = "LR";
};
std::shared_ptr<const i2p::data::RouterInfo> MakeRouterRecord(const RouterSpec& spec = RouterSpec());
std::vector<std::shared_ptr<const i2p::data::RouterInfo> > MakeRouterRecords(int n);

class BuiltOutboundTunnel;
using BuiltOutboundTunnelBase = BuiltOutboundTunnel;

// A garlic destination that writes down keys it is given, lease-set updates
// and messages.
class PoolDestination : public i2p::garlic::GarlicDestination {
 public:
  PoolDestination();
  bool Decrypt(const uint8_t*, uint8_t*, uint16_t) const override { return false; }
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  std::shared_ptr<const i2p::data::LocalLeaseSet> GetLeaseSet() override { return nullptr; }
  std::shared_ptr<i2p::garlic::GarlicTunnelPool> GetTunnelPool() const override { return nullptr; }
  void HandleI2NPMessage(const uint8_t*, size_t) override {}
  // Tunnel-test cloves: their message ID and timestamp.
  bool HandleCloveI2NPMessage(i2p::I2NPMessageType type, const uint8_t* payload, size_t len, uint32_t,
                              i2p::garlic::ECIESX25519AEADRatchetSession*) override;
  // Opens every garlic message sent through the tunnel, with the keys
  // this destination was given; the tests they held, in order.
  std::vector<std::pair<uint32_t, uint64_t> > OpenTests(BuiltOutboundTunnelBase& tunnel);
  void SubmitECIESx25519Key(const uint8_t* key, uint64_t tag) override;
  void SetLeaseSetUpdated(bool updated) override;
  void ProcessGarlicMessage(std::shared_ptr<i2p::I2NPMessage> msg) override;
  void ProcessDeliveryStatusMessage(std::shared_ptr<i2p::I2NPMessage> msg) override;

  std::atomic<int> keys{0}, leaseSetUpdates{0}, garlics{0}, statuses{0};

 private:
  std::shared_ptr<const i2p::data::IdentityEx> m_Identity;
  std::mutex m_TestsMutex;
  std::vector<std::pair<uint32_t, uint64_t> > m_Tests;
};

// Own tunnels as if built: hop count, far-end transports and state chosen.
class BuiltInboundTunnel : public i2p::tunnel::InboundTunnel {
 public:
  // Its gateway is gateway (a fresh router when null).
  BuiltInboundTunnel(int numHops, uint8_t farEnd = 0xFF, std::shared_ptr<const i2p::data::IdentityEx> gateway = nullptr);
  int GetNumHops() const override { return m_NumHops; }

 private:
  int m_NumHops;
};

class BuiltOutboundTunnel : public i2p::tunnel::OutboundTunnel {
 public:
  // Ends at endpoint (a fresh router when null).
  BuiltOutboundTunnel(int numHops, uint8_t farEnd = 0xFF,
                      std::shared_ptr<const i2p::data::IdentityEx> endpoint = nullptr);
  int GetNumHops() const override { return m_NumHops; }
  // What went through the tunnel: gateway, tunnel ID and message.
  using OutboundTunnel::SendTunnelDataMsgs;
  void SendTunnelDataMsgs(const std::vector<i2p::tunnel::TunnelMessageBlock>& msgs) override;
  std::vector<i2p::tunnel::TunnelMessageBlock> TakeSent();  // and forgets it

 private:
  int m_NumHops;
  std::mutex m_SentMutex;
  std::vector<i2p::tunnel::TunnelMessageBlock> m_Sent;
};

// A built tunnel of age seconds (creation time now - age), established and,
// when latencyMs >= 0, with that mean latency.
std::shared_ptr<BuiltInboundTunnel> Inbound(int numHops, uint32_t age = 0, int latencyMs = -1,
                                            uint8_t farEnd = 0xFF);
std::shared_ptr<BuiltOutboundTunnel> Outbound(int numHops, uint32_t age = 0, int latencyMs = -1,
                                              uint8_t farEnd = 0xFF);

// A manager whose management the test drives.
class PoolManager : public i2p::tunnel::Tunnels {
 public:
  // Every pool stopped: a pool and its tunnels hold each other.
  ~PoolManager() override;
  using Tunnels::ManageInboundTunnels;
  using Tunnels::ManageOutboundTunnels;
  using Tunnels::ManagePendingTunnels;
  using Tunnels::ManageTunnelPools;
  using Tunnels::ManageTunnels;
};

}  // namespace tunneltest

#endif
