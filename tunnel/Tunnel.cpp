/*
 * Runs the manager's worker thread and keeps the state around it. Posted messages gather in a
 * queue; the thread takes them as one batch, dispatches them, then runs the periodic work that is
 * due, so the two never overlap. Around that loop sit the tunnel table under its mutex, message
 * buffers that return to their pool with the last reference, and build results feeding both plain
 * totals and a moving average. Stop joins the thread, after which Start may be called again.
 */
#include "tunnel/Tunnel.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "base/Log.h"
#include "base/Thread.h"
#include "base/Timestamp.h"
#include "tunnel/TunnelBase.h"
#include "tunnel/TunnelPool.h"
#include "tunnel/TunnelTransports.h"

namespace i2p {
namespace tunnel {

Tunnels tunnels;

namespace {

template <typename Pool>
std::shared_ptr<I2NPMessage> AcquireShared(const std::shared_ptr<Pool>& pool) {
  return std::shared_ptr<I2NPMessage>(pool->AcquireMt(), [pool](auto* buffer) { pool->ReleaseMt(buffer); });
}

}  // namespace

Tunnels::Tunnels()
    : m_I2NPTunnelEndpointMessagesMemoryPool(std::make_shared<TunnelEndpointMessagePool>()),
      m_I2NPTunnelMessagesMemoryPool(std::make_shared<TunnelMessagePool>()),
      m_Rng(i2p::util::GetMonotonicMicroseconds() % 1000000ULL),
      m_TransitTunnels(*this) {}

// Stop comes first, so the worker has been joined before the exploratory pool is deleted.
Tunnels::~Tunnels() {
  Stop();
  DeleteTunnelPool(GetExploratoryPool());
}

void Tunnels::Start() {
  if (m_IsRunning) return;
  // Set before the thread exists, because Run and its waits leave as soon as they see it false.
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>(&Tunnels::Run, this);
  m_TransitTunnels.Start();
}

void Tunnels::Stop() {
  if (!m_IsRunning) return;
  m_TransitTunnels.Stop();
  {
    // Clearing the flag under the mutex keeps it from falling between the waiter's test and its
    // sleep, where the notification would be lost and the join delayed by up to a second.
    std::lock_guard<std::mutex> l(m_StartMutex);
    m_IsRunning = false;
  }
  m_StartCond.notify_all();
  m_Queue.WakeUp();
  if (m_Thread) {
    m_Thread->join();
    m_Thread.reset();
  }
}

void Tunnels::WaitForStart() {
  // A moment for the services started after us.
  std::unique_lock<std::mutex> l(m_StartMutex);
  m_StartCond.wait_for(l, std::chrono::seconds(1), [this] { return !m_IsRunning; });
}

void Tunnels::Run() {
  i2p::util::SetThreadName("Tunnels");
  WaitForStart();
  // A last run of 0 makes each task due on the first online pass, also after a restart.
  m_ManageTask = m_PoolsTask = m_MemoryPoolTask = PeriodicTask();
  I2NPMessageList msgs;
  while (m_IsRunning) {
    try {
      // Whatever is queued is taken at once; only an empty queue is waited
      // on, and not by a thread that is being stopped.
      m_Queue.WaitWhileEmptyFor(std::chrono::seconds(1), [this] { return m_IsRunning.load(); });
      m_Queue.GetWholeQueue(msgs);
      if (!msgs.empty()) HandleTunnelMessages(msgs);
    } catch (std::exception& ex) {
      LogPrint(eLogError, "Tunnel: Runtime exception: ", ex.what());
    }
    if (!m_IsRunning) break;
    // A separate try block, so a batch that throws doesn't cost the periodic work its turn.
    try {
      RunPeriodicWork();
    } catch (std::exception& ex) {
      LogPrint(eLogError, "Tunnel: Runtime exception: ", ex.what());
    }
  }
}

// With last 1000 and interval 15, 1014 is not due and 1015 is; 999 wraps to a huge difference and
// is due. The time is recorded only when the answer is true.
bool Tunnels::PeriodicTask::Due(uint64_t now, uint64_t interval) {
  // The unsigned difference also catches a clock that went back.
  if (now - last >= interval || now + interval < last) {
    last = now;
    return true;
  }
  return false;
}

void Tunnels::RunPeriodicWork() {
  // Returning before the Due calls leaves the timers untouched, so overdue tasks run on the first
  // pass back online.
  if (!GetTunnelTransports()->IsOnline()) return;
  uint64_t now = i2p::util::GetSecondsSinceEpoch();
  if (m_ManageTask.Due(now, TUNNEL_MANAGE_INTERVAL)) ManageTunnels(now);
  if (m_PoolsTask.Due(now, TUNNEL_POOLS_MANAGE_INTERVAL)) ManageTunnelPools(now);
  if (m_MemoryPoolTask.Due(now, TUNNEL_MEMORY_POOL_MANAGE_INTERVAL)) CleanupMessagePools();
}

void Tunnels::CleanupMessagePools() {
  m_I2NPTunnelEndpointMessagesMemoryPool->CleanUpMt();
  m_I2NPTunnelMessagesMemoryPool->CleanUpMt();
}

void Tunnels::PostTunnelData(std::shared_ptr<I2NPMessage> msg) {
  if (msg) m_Queue.Put(std::move(msg));
}

void Tunnels::PostTunnelData(I2NPMessageList& msgs) { m_Queue.Put(msgs); }

bool Tunnels::AddTunnel(std::shared_ptr<TunnelBase> tunnel) {
  if (!tunnel) return false;
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  // emplace keeps the existing entry when the ID is taken and reports false.
  return m_Tunnels.emplace(tunnel->GetTunnelID(), tunnel).second;
}

std::shared_ptr<TunnelBase> Tunnels::GetTunnel(uint32_t tunnelID) {
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  auto it = m_Tunnels.find(tunnelID);
  return it != m_Tunnels.end() ? it->second : nullptr;
}

void Tunnels::RemoveTunnel(uint32_t tunnelID) {
  // Declared ahead of the lock, hence destroyed after it: a tunnel's destructor never runs here
  // with the table locked.
  std::shared_ptr<TunnelBase> removed;  // released after the mutex
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  auto it = m_Tunnels.find(tunnelID);
  if (it == m_Tunnels.end()) return;
  removed = std::move(it->second);
  m_Tunnels.erase(it);
}

std::shared_ptr<I2NPMessage> Tunnels::NewI2NPTunnelMessage(bool endpoint) {
  auto msg = endpoint ? AcquireShared(m_I2NPTunnelEndpointMessagesMemoryPool)
                      : AcquireShared(m_I2NPTunnelMessagesMemoryPool);
  ShapeI2NPTunnelMessage(*msg, endpoint);
  return msg;
}

void Tunnels::SuccesiveTunnelCreation() {
  m_NumSuccesiveTunnelCreations++;
  UpdateTunnelCreationSuccessRate(1.0);
}

void Tunnels::FailedTunnelCreation() {
  m_NumFailedTunnelCreations++;
  UpdateTunnelCreationSuccessRate(0.0);
}

// A success then a failure: x is 1, giving 1.0, then 0.0005 + 0.9995 / 2 = 0.50025, giving
// 0.49975. The read and the write are separate steps, so calls must not overlap.
void Tunnels::UpdateTunnelCreationSuccessRate(double outcome) {
  // The first result replaces the starting value outright (x = 1); later
  // ones weigh less and less, down to the smoothing constant.
  int n = m_TunnelCreationAttemptsNum++;
  double x = TCSR_SMOOTHING_CONSTANT + (1 - TCSR_SMOOTHING_CONSTANT) / (n + 1);
  double rate = m_TunnelCreationSuccessRate.load();
  m_TunnelCreationSuccessRate = x * outcome + (1 - x) * rate;
}

int Tunnels::GetTunnelCreationSuccessRate() const {
  return static_cast<int>(std::lround(m_TunnelCreationSuccessRate.load() * 100));
}

double Tunnels::GetPreciseTunnelCreationSuccessRate() const {
  return m_TunnelCreationSuccessRate.load() * 100;
}

int Tunnels::GetTotalTunnelCreationSuccessRate() const {
  int successful = m_NumSuccesiveTunnelCreations, failed = m_NumFailedTunnelCreations;
  int total = successful + failed;
  // Integer division rounds down: 2 successes and 1 failure give 66.
  return total ? successful * 100 / total : 0;
}

int Tunnels::GetCongestionLevel() const {
  // Read once, so the zero test and the division use the same value. With a limit of 25000, 17500
  // tunnels give 70; the result can exceed 100 after the limit is lowered.
  uint32_t max = m_MaxNumTransitTunnels;
  if (!max) return 100;
  return static_cast<int>(static_cast<uint64_t>(CountTransitTunnels()) * 100 / max);
}

void Tunnels::SetMaxNumTransitTunnels(uint32_t maxNumTransitTunnels) {
  if (maxNumTransitTunnels > 0 && m_MaxNumTransitTunnels != maxNumTransitTunnels) {
    LogPrint(eLogDebug, "Tunnel: Max number of transit tunnels set to ", maxNumTransitTunnels);
    m_MaxNumTransitTunnels = maxNumTransitTunnels;
  }
}

}  // namespace tunnel
}  // namespace i2p
