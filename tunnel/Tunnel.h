#ifndef TUNNEL_TUNNEL_H
#define TUNNEL_TUNNEL_H

// The tunnels manager, i2p::tunnel::tunnels: the table of tunnels by the ID
// on which messages reach them (our inbound tunnels and transit tunnels),
// the "Tunnels" thread that takes TunnelData, TunnelGateway and build
// messages from its queue and dispatches them, the two pools of tunnel
// message buffers, and the creation counters.
//
// The implementation is split by concern: Tunnel.cpp (life cycle, the
// thread, registration with the lower layers, counters and buffers) and
// TunnelsDispatch.cpp (one pass over the queue).
//
// Threads: only the "Tunnels" thread dispatches; the table is shared with
// the transit side's thread under its mutex; the queue and the buffer pools
// lock themselves; the counters are atomics read from anywhere.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "base/MemoryPool.h"
#include "base/Queue.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"

namespace i2p {
namespace tunnel {

class TunnelBase;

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

  // Start registers the manager with the message layer, the router context
  // and the network database; Stop clears those entries again.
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

  // None of these tunnels exist yet.
  int CountTransitTunnels() const { return 0; }
  int CountInboundTunnels() const { return 0; }
  int CountOutboundTunnels() const { return 0; }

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
  virtual void CleanupMessagePools();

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
  void HandleTunnelBuildMsg(std::shared_ptr<I2NPMessage>&& msg);
  void HandleTunnelBuildReplyMsg(std::shared_ptr<I2NPMessage>&& msg);
  void UpdateTunnelCreationSuccessRate(double outcome);
  void RegisterServices();
  void UnregisterServices();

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

  i2p::util::Queue<std::shared_ptr<I2NPMessage> > m_Queue;
  PeriodicTask m_ManageTask, m_PoolsTask, m_MemoryPoolTask;

  std::atomic<uint32_t> m_MaxNumTransitTunnels{DEFAULT_MAX_NUM_TRANSIT_TUNNELS};
  std::atomic<int> m_NumSuccesiveTunnelCreations{0}, m_NumFailedTunnelCreations{0};
  std::atomic<double> m_TunnelCreationSuccessRate{TCSR_START_VALUE};
  int m_TunnelCreationAttemptsNum = 0;
  std::mt19937 m_Rng;
};

extern Tunnels tunnels;

}  // namespace tunnel
}  // namespace i2p

#endif
