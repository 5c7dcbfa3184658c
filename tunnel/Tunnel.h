#ifndef TUNNEL_TUNNEL_H
#define TUNNEL_TUNNEL_H

// Our own tunnels and the tunnels manager.
//
// An own tunnel (Tunnel) is one this router builds through other routers:
// it writes the build request from its configuration, reads the reply, and
// keeps each hop's layer keys once every hop accepted. An InboundTunnel
// removes those layers from what arrives and hands it to its endpoint; an
// OutboundTunnel puts messages into its gateway, which removes the layers in
// advance. The zero-hop kinds have no hops at all.
//
// The manager, i2p::tunnel::tunnels: the table of tunnels by the ID on which
// messages reach them (our inbound tunnels and transit tunnels), our built
// tunnels and those whose build is under way, the "Tunnels" thread that
// takes TunnelData, TunnelGateway and build messages from its queue and
// dispatches them, the transit side with its own thread, the two pools of
// tunnel message buffers, and the creation counters.
//
// The implementation is split by concern: OwnTunnel.cpp (own tunnels),
// TunnelBuild.cpp (their build request and reply), Tunnel.cpp (the manager's
// life cycle, thread, registration with the lower layers, counters and
// buffers), TunnelsDispatch.cpp (one pass over the queue) and
// TunnelsPending.cpp (builds under way and built tunnels).
//
// Threads: only the "Tunnels" thread dispatches, builds and changes the
// pending tables; the table is shared with the transit side's thread under
// its mutex; the lists of built tunnels, the queue and the buffer pools lock
// themselves; the counters are atomics read from anywhere. An own tunnel's
// state and latency are atomic; an outbound tunnel serialises its senders.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/AtomicSharedPtr.h"
#include "base/MemoryPool.h"
#include "base/Queue.h"
#include "crypto/TunnelLayer.h"
#include "garlic/GarlicServices.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"
#include "netdb/NetDbServices.h"
#include "router/RouterServices.h"
#include "tunnel/TransitTunnel.h"
#include "tunnel/TunnelBase.h"
#include "tunnel/TunnelConfig.h"
#include "tunnel/TunnelEndpoint.h"
#include "tunnel/TunnelGateway.h"

namespace i2p {
namespace tunnel {

class TunnelBase;
class TunnelPool;

// Fixed underlying type: tests give it out-of-range values.
enum TunnelState : uint8_t {
  eTunnelStatePending = 0,
  eTunnelStateBuildReplyReceived = 1,
  eTunnelStateBuildFailed = 2,
  eTunnelStateEstablished = 3,
  eTunnelStateTestFailed = 4,
  eTunnelStateFailed = 5,
  eTunnelStateExpiring = 6
};

// Latency above this per hop makes a tunnel slow.
constexpr int TUNNEL_SLOW_HOP_LATENCY = 250000;  // microseconds

class OutboundTunnel;

class Tunnel : public TunnelBase, public i2p::RouterTunnelLatency, public std::enable_shared_from_this<Tunnel> {
  struct TunnelHop {
    std::shared_ptr<const i2p::data::IdentityEx> ident;
    i2p::crypto::TunnelDecryption decryption;
  };

 public:
  explicit Tunnel(std::shared_ptr<TunnelConfig> config);
  ~Tunnel() override;

  // Writes the request and sends it: through outboundTunnel to the first
  // hop when one is given, else straight to the first hop. The reply comes
  // back under replyMsgID.
  void Build(uint32_t replyMsgID, std::shared_ptr<OutboundTunnel> outboundTunnel = nullptr);
  // The reply's payload (count byte and records), read in place; true when
  // every hop accepted, and the tunnel is then established.
  bool HandleTunnelBuildResponse(uint8_t* msg, size_t len);

  TunnelState GetState() const { return m_State; }
  void SetState(TunnelState state) { m_State = state; }
  bool IsEstablished() const {
    TunnelState state = m_State;
    return state == eTunnelStateEstablished || state == eTunnelStateTestFailed;
  }
  bool IsFailed() const { return m_State == eTunnelStateFailed; }
  bool IsRecreated() const { return m_IsRecreated; }
  void SetRecreated(bool recreated) { m_IsRecreated = recreated; }
  // Asks the pool for a replacement, once; false without a pool or when
  // already asked.
  virtual bool Recreate() = 0;

  // The pool that owns the tunnel; cleared when the pool lets it go.
  std::shared_ptr<TunnelPool> GetTunnelPool() const { return m_Pool.load(); }
  void SetTunnelPool(std::shared_ptr<TunnelPool> pool) { m_Pool.store(std::move(pool)); }

  // Held while the build is under way, empty once it succeeded.
  std::shared_ptr<TunnelConfig> GetTunnelConfig() const { return m_Config; }
  uint8_t GetFarEndTransports() const { return m_FarEndTransports; }
  // The hops of a built tunnel; none before and for a zero-hop tunnel.
  int GetNumHops() const override { return static_cast<int>(m_Hops.size()); }
  TunnelPeers GetPeers() const;          // first hop first
  TunnelPeers GetInvertedPeers() const;  // last hop first
  void VisitTunnelHops(const std::function<void(std::shared_ptr<const i2p::data::IdentityEx>)>& v) const;

  // Round trips measured by tests, microseconds; the mean in milliseconds.
  void AddLatencySample(int latency);
  bool LatencyIsKnown() const override { return m_Latency >= 0; }
  int GetMeanLatency() const override { return (m_Latency + 500) / 1000; }
  bool LatencyFitsRange(int lower, int upper) const;
  bool IsSlow() const;

  virtual bool IsInbound() const = 0;

  // TunnelBase: a message without delivery instructions has no way into an
  // own tunnel.
  void SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) override;
  // Every hop's layer: removed on arrival (inbound) or in advance (outbound).
  void EncryptTunnelMsg(std::shared_ptr<const I2NPMessage> in, std::shared_ptr<I2NPMessage> out) override;

 private:
  std::shared_ptr<I2NPMessage> CreateBuildRequest(uint32_t replyMsgID);
  void SendBuildRequest(std::shared_ptr<I2NPMessage> msg, std::shared_ptr<OutboundTunnel> outboundTunnel);
  bool DecryptBuildResponseRecords(uint8_t* records, int numRecords);
  bool ReportBuildResponseCodes(const uint8_t* records);
  void KeepHops();

 protected:
  // What a build's reply sets; tests give it to tunnels they make built.
  void SetFarEndTransports(uint8_t transports) { m_FarEndTransports = transports; }

 private:
  std::shared_ptr<TunnelConfig> m_Config;
  i2p::util::AtomicSharedPtr<TunnelPool> m_Pool;
  std::vector<std::unique_ptr<TunnelHop> > m_Hops;  // last hop first
  std::atomic<TunnelState> m_State{eTunnelStatePending};
  uint8_t m_FarEndTransports = 255;
  std::atomic<bool> m_IsRecreated{false};
  std::atomic<int> m_Latency{-1};  // microseconds; -1 while unknown
};

class InboundTunnel : public Tunnel, public I2NPTunnelView, public i2p::data::NetDbInboundTunnel {
 public:
  explicit InboundTunnel(std::shared_ptr<TunnelConfig> config);

  void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& msg) override;
  void Cleanup() override { m_Endpoint.Cleanup(); }
  bool IsInbound() const override { return true; }
  bool Recreate() override;
  virtual uint64_t GetNumReceivedBytes() const { return m_Endpoint.GetNumReceivedBytes(); }
  std::shared_ptr<InboundTunnel> GetSharedFromThis();

  // Where replies go: the tunnel's gateway and its tunnel ID there.
  const i2p::data::IdentHash& GetNextIdentHash() const override { return TunnelBase::GetNextIdentHash(); }
  uint32_t GetNextTunnelID() const override { return TunnelBase::GetNextTunnelID(); }
  std::shared_ptr<I2NPPoolHandler> GetPoolHandler() const override;

 private:
  TunnelEndpoint m_Endpoint{true};
};

class OutboundTunnel : public Tunnel, public i2p::garlic::GarlicOutboundTunnel, public i2p::data::NetDbOutboundTunnel {
 public:
  explicit OutboundTunnel(std::shared_ptr<TunnelConfig> config);

  // To the router gwHash, into its tunnel gwTunnel unless that is 0; a null
  // gwHash delivers at the endpoint router itself.
  void SendTunnelDataMsgTo(const uint8_t* gwHash, uint32_t gwTunnel, std::shared_ptr<I2NPMessage> msg) override;
  void SendTunnelDataMsgTo(const i2p::data::IdentHash& gwHash, uint32_t gwTunnel,
                           std::shared_ptr<I2NPMessage> msg) override;
  virtual void SendTunnelDataMsgsTo(const uint8_t* gwHash, uint32_t gwTunnel,
                                    const std::vector<std::shared_ptr<I2NPMessage> >& msgs);
  virtual void SendTunnelDataMsgs(const std::vector<TunnelMessageBlock>& msgs);
  void SendTunnelDataMsgs(const std::vector<i2p::data::NetDbTunnelMessageBlock>& msgs) override;
  static TunnelMessageBlock CreateTunnelMessageBlock(const uint8_t* gwHash, uint32_t gwTunnel);

  const i2p::data::IdentHash& GetEndpointIdentHash() const { return m_EndpointIdentHash; }
  virtual uint64_t GetNumSentBytes() const { return m_Gateway.GetNumSentBytes(); }

  bool IsEstablished() const override { return Tunnel::IsEstablished(); }
  bool IsInbound() const override { return false; }
  bool Recreate() override;
  void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& msg) override;  // refuses

 private:
  std::mutex m_SendMutex;
  TunnelGateway m_Gateway;
  const i2p::data::IdentHash m_EndpointIdentHash;
};

// Delivers what a TunnelGateway message brings for its ID to ourselves.
class ZeroHopsInboundTunnel : public InboundTunnel {
 public:
  ZeroHopsInboundTunnel();
  void SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) override;
  uint64_t GetNumReceivedBytes() const override { return m_NumReceivedBytes; }

 private:
  std::atomic<uint64_t> m_NumReceivedBytes{0};
};

// Hands every message straight to where its block says, from this router.
// Takes no lock: it only counts and hands over to thread-safe services.
class ZeroHopsOutboundTunnel : public OutboundTunnel {
 public:
  ZeroHopsOutboundTunnel();
  using OutboundTunnel::SendTunnelDataMsgs;
  void SendTunnelDataMsgs(const std::vector<TunnelMessageBlock>& msgs) override;
  void SendTunnelDataMsgsTo(const uint8_t* gwHash, uint32_t gwTunnel,
                            const std::vector<std::shared_ptr<I2NPMessage> >& msgs) override;
  uint64_t GetNumSentBytes() const override { return m_NumSentBytes; }

 private:
  std::atomic<uint64_t> m_NumSentBytes{0};
};

constexpr uint64_t TUNNEL_MANAGE_INTERVAL = 15;               // seconds
constexpr uint64_t TUNNEL_POOLS_MANAGE_INTERVAL = 5;          // seconds
constexpr uint64_t TUNNEL_MEMORY_POOL_MANAGE_INTERVAL = 120;  // seconds
// Messages one pass handles before it lets the periodic work run.
constexpr int MAX_TUNNEL_MSGS_BATCH_SIZE = 100;
constexpr double TCSR_SMOOTHING_CONSTANT = 0.0005;
constexpr double TCSR_START_VALUE = 0.1;
// The default of option limits.transittunnels.
constexpr uint32_t DEFAULT_MAX_NUM_TRANSIT_TUNNELS = 25000;

using TunnelMessagePool = i2p::util::MemoryPoolMt<I2NPMessageBuffer<I2NP_TUNNEL_MESSAGE_SIZE> >;
using TunnelEndpointMessagePool =
    i2p::util::MemoryPoolMt<I2NPMessageBuffer<I2NP_TUNNEL_ENDPOINT_MESSAGE_SIZE> >;

class Tunnels {
 public:
  Tunnels();
  virtual ~Tunnels();
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;

  // The lower layers reach a running manager through the router's wiring,
  // which is done before Start and undone after Stop.
  void Start();
  void Stop();
  bool IsRunning() const { return m_IsRunning; }

  // Input of the thread (any thread). The list form takes every message in
  // one step and leaves the list empty.
  void PostTunnelData(std::shared_ptr<I2NPMessage> msg);
  void PostTunnelData(I2NPMessageList& msgs);
  size_t GetQueueSize() { return m_Queue.GetSize(); }

  // The table (any thread). AddTunnel refuses an ID that is taken.
  bool AddTunnel(std::shared_ptr<TunnelBase> tunnel);
  virtual std::shared_ptr<TunnelBase> GetTunnel(uint32_t tunnelID);
  void RemoveTunnel(uint32_t tunnelID);

  // A buffer from the pools (any thread): an endpoint message (2106 bytes)
  // keeps 6 bytes in front of its header for a TunnelGateway header.
  std::shared_ptr<I2NPMessage> NewI2NPTunnelMessage(bool endpoint);

  // Results of our own tunnel builds, folded into a moving average.
  void SuccesiveTunnelCreation();
  void FailedTunnelCreation();
  int GetTunnelCreationSuccessRate() const;            // percent, rounded
  double GetPreciseTunnelCreationSuccessRate() const;  // percent
  int GetTotalTunnelCreationSuccessRate() const;       // percent of all results

  // Transit tunnels in percent of the allowed number.
  int GetCongestionLevel() const;
  uint32_t GetMaxNumTransitTunnels() const { return m_MaxNumTransitTunnels; }
  void SetMaxNumTransitTunnels(uint32_t maxNumTransitTunnels);  // 0 is ignored

  // Own tunnels whose build is under way, by the message ID of their reply
  // ("Tunnels" thread). A tunnel is handed out only while it waits for its
  // reply, and is then marked as having received it; the entry stays.
  void AddPendingTunnel(uint32_t replyMsgID, std::shared_ptr<InboundTunnel> tunnel);
  void AddPendingTunnel(uint32_t replyMsgID, std::shared_ptr<OutboundTunnel> tunnel);
  std::shared_ptr<InboundTunnel> GetPendingInboundTunnel(uint32_t replyMsgID);
  std::shared_ptr<OutboundTunnel> GetPendingOutboundTunnel(uint32_t replyMsgID);
  // Tunnels whose build succeeded ("Tunnels" thread); an inbound tunnel
  // whose ID is taken goes nowhere.
  void AddInboundTunnel(std::shared_ptr<InboundTunnel> newTunnel);
  void AddOutboundTunnel(std::shared_ptr<OutboundTunnel> newTunnel);
  int CountInboundTunnels() const;
  int CountOutboundTunnels() const;
  // Copies of the lists of own tunnels (any thread).
  std::vector<std::shared_ptr<InboundTunnel> > GetInboundTunnels() const;
  std::vector<std::shared_ptr<OutboundTunnel> > GetOutboundTunnels() const;
  // A random established tunnel of our own ("Tunnels" thread).
  std::shared_ptr<InboundTunnel> GetNextInboundTunnel();
  std::shared_ptr<OutboundTunnel> GetNextOutboundTunnel();

  // Creation ("Tunnels" thread): an empty configuration makes a zero-hop
  // tunnel; otherwise the build starts under a fresh reply message ID, the
  // request of an inbound build travelling through outboundTunnel when one
  // is given.
  std::shared_ptr<InboundTunnel> CreateInboundTunnel(std::shared_ptr<TunnelConfig> config,
                                                     std::shared_ptr<TunnelPool> pool,
                                                     std::shared_ptr<OutboundTunnel> outboundTunnel);
  std::shared_ptr<OutboundTunnel> CreateOutboundTunnel(std::shared_ptr<TunnelConfig> config,
                                                       std::shared_ptr<TunnelPool> pool);
  std::shared_ptr<InboundTunnel> CreateZeroHopsInboundTunnel(std::shared_ptr<TunnelPool> pool);
  std::shared_ptr<OutboundTunnel> CreateZeroHopsOutboundTunnel(std::shared_ptr<TunnelPool> pool);

  // Pools (any thread): created active and managed from the next pass on.
  std::shared_ptr<TunnelPool> CreateTunnelPool(int numInboundHops, int numOuboundHops, int numInboundTunnels,
                                               int numOutboundTunnels, int inboundVariance, int outboundVariance,
                                               bool isHighBandwidth);
  void StopTunnelPool(std::shared_ptr<TunnelPool> pool);
  void DeleteTunnelPool(std::shared_ptr<TunnelPool> pool);
  std::shared_ptr<TunnelPool> GetExploratoryPool() const { return m_ExploratoryPool.load(); }
  std::vector<std::shared_ptr<TunnelPool> > GetTunnelPools() const;

  // The transit side.
  int CountTransitTunnels() const { return static_cast<int>(m_TransitTunnels.GetNumTransitTunnels()); }
  std::vector<std::shared_ptr<TransitTunnel> > GetTransitTunnels() const {
    return m_TransitTunnels.GetTransitTunnels();
  }
  size_t GetTBMQueueSize() { return m_TransitTunnels.GetTunnelBuildMsgQueueSize(); }
  int GetTransitTunnelsExpirationTimeout() const {
    return m_TransitTunnels.GetTransitTunnelsExpirationTimeout();
  }

  // For the choices of the tunnel layer; the "Tunnels" thread only.
  std::mt19937& GetRng() { return m_Rng; }

 protected:
  // One pass over messages taken from the queue: consecutive messages for
  // one tunnel are handed over with one lookup and flushed once, when the
  // tunnel changes or the pass ends.
  void HandleTunnelMessages(I2NPMessageList& msgs);
  // The periodic tasks that are due, while the network is reachable.
  void RunPeriodicWork();
  virtual void ManageTunnels(uint64_t ts);
  virtual void ManageTunnelPools(uint64_t ts);
  void ManagePendingTunnels(uint64_t ts);
  void ManageInboundTunnels(uint64_t ts, std::vector<std::shared_ptr<Tunnel> >& toRecreate);
  void ManageOutboundTunnels(uint64_t ts, std::vector<std::shared_ptr<Tunnel> >& toRecreate);
  virtual void CleanupMessagePools();
  TransitTunnels& GetTransitSide() { return m_TransitTunnels; }

 private:
  // Last run of a periodic task; due after the interval, or at once when the
  // clock went back.
  struct PeriodicTask {
    uint64_t last = 0;
    bool Due(uint64_t now, uint64_t interval);
  };

  void Run();
  void WaitForStart();
  // Handles one message; previous tunnel and ID carry the run across calls.
  void HandleTunnelMessage(std::shared_ptr<I2NPMessage>&& msg, uint32_t& prevTunnelID,
                           std::shared_ptr<TunnelBase>& prevTunnel);
  void HandleTunnelGatewayMsg(const std::shared_ptr<TunnelBase>& tunnel,
                              std::shared_ptr<I2NPMessage>&& msg);
  // A build message answers one of our inbound builds or goes to the
  // transit side; a build reply answers one of our outbound builds.
  void HandleTunnelBuildMsg(std::shared_ptr<I2NPMessage>&& msg);
  void HandleTunnelBuildReplyMsg(std::shared_ptr<I2NPMessage>&& msg);
  // Reads the reply into the tunnel, logs and sets its state; true when
  // the tunnel is built.
  static bool TakeBuildResponse(Tunnel& tunnel, I2NPMessage& msg, const char* direction);
  template <class TTunnel>
  std::shared_ptr<TTunnel> GetPendingTunnel(uint32_t replyMsgID,
                                            const std::map<uint32_t, std::shared_ptr<TTunnel> >& pendingTunnels);
  void UpdateTunnelCreationSuccessRate(double outcome);
  template <class TTunnel>
  std::shared_ptr<TTunnel> CreateTunnel(std::shared_ptr<TunnelConfig> config, std::shared_ptr<TunnelPool> pool,
                                        std::shared_ptr<OutboundTunnel> outboundTunnel = nullptr);
  template <class TTunnel>
  void ManagePendingTunnelsOf(uint64_t ts, std::map<uint32_t, std::shared_ptr<TTunnel> >& pendingTunnels);
  template <class TTunnel>
  static std::shared_ptr<TTunnel> GetNextTunnel(const std::list<std::shared_ptr<TTunnel> >& tunnels, uint32_t rnd);
  // Drops expired and failed tunnels into expired, marks the expiring, and
  // counts the established ones; under the own-tunnels mutex.
  template <class TTunnel>
  int WalkOwnTunnels(std::list<std::shared_ptr<TTunnel> >& tunnels, uint64_t ts,
                     std::vector<std::shared_ptr<Tunnel> >& toRecreate,
                     std::vector<std::shared_ptr<TTunnel> >& expired);
  // A one-hop tunnel of our own, for when the router has too few.
  std::shared_ptr<const i2p::data::RouterInfo> ChooseOneHopPeer() const;
  void CreateExploratoryPool();

  std::atomic<bool> m_IsRunning{false};
  std::unique_ptr<std::thread> m_Thread;
  std::mutex m_StartMutex;
  std::condition_variable m_StartCond;  // cuts the start-up pause short at Stop

  // Shared with the messages they hand out, so that a buffer released late
  // still finds its pool.
  std::shared_ptr<TunnelEndpointMessagePool> m_I2NPTunnelEndpointMessagesMemoryPool;
  std::shared_ptr<TunnelMessagePool> m_I2NPTunnelMessagesMemoryPool;

  std::mutex m_TunnelsMutex;
  std::unordered_map<uint32_t, std::shared_ptr<TunnelBase> > m_Tunnels;

  std::map<uint32_t, std::shared_ptr<InboundTunnel> > m_PendingInboundTunnels;    // "Tunnels" thread
  std::map<uint32_t, std::shared_ptr<OutboundTunnel> > m_PendingOutboundTunnels;  // "Tunnels" thread
  mutable std::mutex m_OwnTunnelsMutex;  // changed on "Tunnels", counted from anywhere
  std::list<std::shared_ptr<InboundTunnel> > m_InboundTunnels;
  std::list<std::shared_ptr<OutboundTunnel> > m_OutboundTunnels;
  mutable std::mutex m_PoolsMutex;  // the list only: never held while a pool runs
  std::list<std::shared_ptr<TunnelPool> > m_Pools;
  i2p::util::AtomicSharedPtr<TunnelPool> m_ExploratoryPool;

  i2p::util::Queue<std::shared_ptr<I2NPMessage> > m_Queue;
  PeriodicTask m_ManageTask, m_PoolsTask, m_MemoryPoolTask;

  std::atomic<uint32_t> m_MaxNumTransitTunnels{DEFAULT_MAX_NUM_TRANSIT_TUNNELS};
  std::atomic<int> m_NumSuccesiveTunnelCreations{0}, m_NumFailedTunnelCreations{0};
  std::atomic<double> m_TunnelCreationSuccessRate{TCSR_START_VALUE};
  int m_TunnelCreationAttemptsNum = 0;
  std::mt19937 m_Rng;
  // Last: its thread goes first at destruction, while the table it uses is
  // still there.
  TransitTunnels m_TransitTunnels;
};

extern Tunnels tunnels;

}  // namespace tunnel
}  // namespace i2p

#endif
