// A pool's settings, its lists of tunnels and the choice of a tunnel from
// them.

#include "tunnel/TunnelPool.h"

#include <algorithm>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "garlic/Garlic.h"
#include "tunnel/Tunnel.h"

namespace i2p {
namespace tunnel {

namespace {

// A varied length stays at 1 hop or more (a zero-hop pool never varies
// downwards) and at 4 hops or less.
int ClampVariance(int hops, int variance) {
  // With 3 hops and a variance of -5 the result is 1 - 3 = -2, so lengths run from 1 to 3.
  if (variance < 0 && hops + variance <= 0) return hops ? 1 - hops : 0;
  // With 3 hops and a variance of 2 only 1 is left, since 3 + 2 passes the limit of 4. A base
  // length already at 4 or above gets 0: it is not cut, it just does not grow.
  if (variance > 0 && hops + variance > TUNNEL_POOL_MAX_VARIED_LENGTH)
    return hops < TUNNEL_POOL_MAX_VARIED_LENGTH ? TUNNEL_POOL_MAX_VARIED_LENGTH - hops : 0;
  return variance;
}

template <class TTunnels>
TTunnels CopyOf(std::mutex& mutex, const TTunnels& tunnels) {
  std::lock_guard<std::mutex> l(mutex);
  return tunnels;
}

}  // namespace

// Orders the pool's sets, so a tunnel's creation time must not change while it is in one: find and
// erase would then look in the wrong place.
bool TunnelCreationTimeCmp::Before(const Tunnel* a, const Tunnel* b) {
  uint32_t ta = a->GetCreationTime(), tb = b->GetCreationTime();
  if (ta != tb) return ta > tb;
  return a < b;
}

// The hop counts are declared before the variances in the class and so are ready when the
// variances are clamped against them. Asking for 12 hops gives 8, and a positive variance then
// becomes 0.
TunnelPool::TunnelPool(Tunnels& owner, int numInboundHops, int numOutboundHops, int numInboundTunnels,
                       int numOutboundTunnels, int inboundVariance, int outboundVariance, bool isHighBandwidth)
    : m_Tunnels(owner),
      m_NumInboundHops(std::min(numInboundHops, TUNNEL_POOL_MAX_HOPS)),
      m_NumOutboundHops(std::min(numOutboundHops, TUNNEL_POOL_MAX_HOPS)),
      m_NumInboundTunnels(std::min(numInboundTunnels, TUNNEL_POOL_MAX_QUANTITY)),
      m_NumOutboundTunnels(std::min(numOutboundTunnels, TUNNEL_POOL_MAX_QUANTITY)),
      m_InboundVariance(ClampVariance(m_NumInboundHops, inboundVariance)),
      m_OutboundVariance(ClampVariance(m_NumOutboundHops, outboundVariance)),
      m_IsHighBandwidth(isHighBandwidth),
      m_Rng(i2p::util::GetMonotonicMicroseconds() % 1000000ULL) {
  // Set in the body because m_Rng is declared after m_NextManageTime and has no value yet when
  // that member is initialised. The random 0 to 9 seconds spread out the first management of pools
  // made together.
  m_NextManageTime = i2p::util::GetSecondsSinceEpoch() + m_Rng() % TUNNEL_POOL_MANAGE_INTERVAL;
}

TunnelPool::~TunnelPool() { DetachTunnels(); }

// Three hops with two peers become two, since each hop takes its own entry from the list. An empty
// list returns early and leaves lengths and quantities as they are.
void TunnelPool::SetExplicitPeers(std::vector<i2p::data::IdentHash> explicitPeers) {
  m_ExplicitPeers = std::move(explicitPeers);
  if (m_ExplicitPeers.empty()) return;
  int size = static_cast<int>(m_ExplicitPeers.size());
  if (m_NumInboundHops > size) {
    m_NumInboundHops = size;
    LogPrint(eLogInfo, "Tunnels: Inbound tunnel length has been adjusted to ", size, " for explicit peers");
  }
  if (m_NumOutboundHops > size) {
    m_NumOutboundHops = size;
    LogPrint(eLogInfo, "Tunnels: Outbound tunnel length has been adjusted to ", size, " for explicit peers");
  }
  m_NumInboundTunnels = 1;
  m_NumOutboundTunnels = 1;
}

// Everything is checked before the first write, so a refused call changes nothing. Zero hops are
// accepted, zero tunnels are not.
bool TunnelPool::Reconfigure(int inboundHops, int outboundHops, int inboundQuantity, int outboundQuantity) {
  if (inboundHops < 0 || outboundHops < 0 || inboundQuantity <= 0 || outboundQuantity <= 0) return false;
  m_NumInboundHops = std::min(inboundHops, TUNNEL_POOL_MAX_HOPS);
  m_NumOutboundHops = std::min(outboundHops, TUNNEL_POOL_MAX_HOPS);
  m_NumInboundTunnels = inboundQuantity;
  m_NumOutboundTunnels = outboundQuantity;
  return true;
}

// The pool does not own the selector, which must outlive its registration. SelectPeers calls it
// under this same lock, so once this returns the former selector is no longer running; calling
// this from inside a selector would deadlock.
void TunnelPool::SetCustomPeerSelector(ITunnelPeerSelector* selector) {
  std::lock_guard<std::mutex> l(m_CustomPeerSelectorMutex);
  m_CustomPeerSelector = selector;
}

bool TunnelPool::HasCustomPeerSelector() {
  std::lock_guard<std::mutex> l(m_CustomPeerSelectorMutex);
  return m_CustomPeerSelector != nullptr;
}

bool TunnelPool::IsExploratory() const { return m_Tunnels.GetExploratoryPool().get() == this; }

TunnelPool::InboundTunnels TunnelPool::GetInboundTunnels() const {
  return CopyOf(m_InboundTunnelsMutex, m_InboundTunnels);
}

TunnelPool::OutboundTunnels TunnelPool::GetOutboundTunnels() const {
  return CopyOf(m_OutboundTunnelsMutex, m_OutboundTunnels);
}

void TunnelPool::TunnelCreated(std::shared_ptr<InboundTunnel> createdTunnel) {
  if (!m_IsActive || !createdTunnel) return;
  {
    std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
    if (createdTunnel->IsRecreated()) {
      // The replacement of a tunnel through the same gateway: the old one
      // goes out of use.
      createdTunnel->SetRecreated(false);
      for (const auto& old : m_InboundTunnels)
        if (old->IsRecreated() && old->GetNextIdentHash() == createdTunnel->GetNextIdentHash()) {
          old->SetState(eTunnelStateExpiring);
          break;
        }
    }
    m_InboundTunnels.insert(std::move(createdTunnel));
  }
  // Done after the list lock is released, so that a destination which asks the pool for its
  // inbound tunnels during this call does not block on it.
  if (auto destination = GetLocalDestination()) destination->SetLeaseSetUpdated(true);
}

void TunnelPool::TunnelCreated(std::shared_ptr<OutboundTunnel> createdTunnel) {
  if (!m_IsActive || !createdTunnel) return;
  std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
  m_OutboundTunnels.insert(std::move(createdTunnel));
}

// Cuts the links between pool and tunnel. The side pointer picks which half of a pending test to
// clear, so one body serves both directions; the test entry itself stays, with its other half
// intact. The test and list locks are taken one after the other.
template <class TTunnels, class TTunnel>
void TunnelPool::ForgetTunnel(std::mutex& mutex, TTunnels& tunnels, const TTunnel& expiredTunnel,
                              TTunnel PendingTest::*side) {
  if (!expiredTunnel) return;
  expiredTunnel->SetTunnelPool(nullptr);
  {
    std::lock_guard<std::mutex> l(m_TestsMutex);
    for (auto& it : m_Tests)
      if (it.second.*side == expiredTunnel) it.second.*side = nullptr;
  }
  std::lock_guard<std::mutex> l(mutex);
  tunnels.erase(expiredTunnel);
}

void TunnelPool::TunnelExpired(std::shared_ptr<InboundTunnel> expiredTunnel) {
  ForgetTunnel(m_InboundTunnelsMutex, m_InboundTunnels, expiredTunnel, &PendingTest::inbound);
}

void TunnelPool::TunnelExpired(std::shared_ptr<OutboundTunnel> expiredTunnel) {
  ForgetTunnel(m_OutboundTunnelsMutex, m_OutboundTunnels, expiredTunnel, &PendingTest::outbound);
}

void TunnelPool::DetachTunnels() {
  // Released after the locks: a tunnel's last reference may go here.
  InboundTunnels inbound;
  OutboundTunnels outbound;
  std::map<uint32_t, PendingTest> tests;
  {
    std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
    for (const auto& it : m_InboundTunnels) it->SetTunnelPool(nullptr);
    inbound.swap(m_InboundTunnels);
  }
  {
    std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
    for (const auto& it : m_OutboundTunnels) it->SetTunnelPool(nullptr);
    outbound.swap(m_OutboundTunnels);
  }
  // This guard is the last local declared and so the first destroyed: the lock is gone before
  // tests, outbound and inbound let go of their tunnels.
  std::lock_guard<std::mutex> l(m_TestsMutex);
  tests.swap(m_Tests);
}

uint32_t TunnelPool::NextRandom() {
  std::lock_guard<std::mutex> l(m_RngMutex);
  return m_Rng();
}

// Picks at random among the newer tunnels, as the sets run newest first. With 6 tunnels bound is 0
// to 3; a draw of 2 stops at the third usable tunnel. If that one is slow the walk goes on, and if
// the list ends first the last fit tunnel seen is returned. The caller must hold the list's lock.
template <class TTunnels>
typename TTunnels::value_type TunnelPool::GetNextTunnel(TTunnels& tunnels, const Tunnel* excluded,
                                                        uint8_t compatibleTransports) {
  if (tunnels.empty()) return nullptr;
  uint32_t bound = NextRandom() % (tunnels.size() / 2 + 1);
  uint32_t i = 0;
  bool skipped = false;
  typename TTunnels::value_type tunnel;
  for (const auto& it : tunnels) {
    if (it->IsEstablished() && it.get() != excluded && (it->GetFarEndTransports() & compatibleTransports)) {
      i++;
      // Slow tunnels have already been counted in i, so they use up the draw without being chosen.
      // A tunnel whose latency is not yet known passes the range check.
      if (it->IsSlow() || (HasLatencyRequirement() && it->LatencyIsKnown() &&
                           !it->LatencyFitsRange(m_MinLatency, m_MaxLatency))) {
        skipped = true;
        continue;
      }
      tunnel = it;
    }
    if (i > bound && tunnel) break;
  }
  if (!tunnel && skipped) {
    // Only slow or unfitting tunnels: any of them rather than none.
    uint32_t bound2 = NextRandom() % (tunnels.size() / 2 + 1);
    uint32_t j = 0;
    for (const auto& it : tunnels) {
      if (it->IsEstablished() && it.get() != excluded) {
        tunnel = it;
        j++;
      }
      if (j > bound2 && tunnel) break;
    }
  }
  return tunnel;
}

std::shared_ptr<OutboundTunnel> TunnelPool::GetNextOutboundTunnel(const std::shared_ptr<OutboundTunnel>& excluded,
                                                                  uint8_t compatibleTransports) {
  std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
  auto tunnel = GetNextTunnel(m_OutboundTunnels, excluded.get(), compatibleTransports);
  // Nothing else: the excluded tunnel rather than none.
  if (!tunnel && excluded && excluded->IsEstablished()) return excluded;
  return tunnel;
}

std::shared_ptr<InboundTunnel> TunnelPool::GetNextInboundTunnel(const std::shared_ptr<InboundTunnel>& excluded,
                                                                uint8_t compatibleTransports) {
  std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
  auto tunnel = GetNextTunnel(m_InboundTunnels, excluded.get(), compatibleTransports);
  // The excluded tunnel is used again when nothing else is found, but not once it has left the
  // established state.
  if (!tunnel && excluded && excluded->IsEstablished()) return excluded;
  return tunnel;
}

// A bare nullptr would convert equally well to each shared_ptr overload; this exact match settles
// the call and hands on a typed empty pointer, which excludes nothing.
std::shared_ptr<OutboundTunnel> TunnelPool::GetNextOutboundTunnel(std::nullptr_t, uint8_t compatibleTransports) {
  return GetNextOutboundTunnel(std::shared_ptr<OutboundTunnel>(), compatibleTransports);
}

std::shared_ptr<InboundTunnel> TunnelPool::GetNextInboundTunnel(std::nullptr_t, uint8_t compatibleTransports) {
  return GetNextInboundTunnel(std::shared_ptr<InboundTunnel>(), compatibleTransports);
}

std::shared_ptr<I2NPTunnelView> TunnelPool::GetNextInboundTunnel(std::shared_ptr<const I2NPTunnelView> excluded,
                                                                 uint8_t compatibleTransports) {
  // A view that is null or is not an InboundTunnel casts to null and excludes nothing. The const
  // is dropped to match the typed overload, which own then selects instead of this one.
  auto own = std::const_pointer_cast<InboundTunnel>(std::dynamic_pointer_cast<const InboundTunnel>(excluded));
  return GetNextInboundTunnel(own, compatibleTransports);
}

std::shared_ptr<i2p::garlic::GarlicOutboundTunnel> TunnelPool::GetNextOutboundTunnel(
    std::shared_ptr<const i2p::garlic::GarlicOutboundTunnel> excluded, uint8_t compatibleTransports) {
  auto own = std::const_pointer_cast<OutboundTunnel>(std::dynamic_pointer_cast<const OutboundTunnel>(excluded));
  return GetNextOutboundTunnel(own, compatibleTransports);
}

std::shared_ptr<i2p::data::NetDbOutboundTunnel> TunnelPool::GetNextOutboundTunnel(
    std::shared_ptr<i2p::data::NetDbOutboundTunnel> excluded, uint8_t transports) {
  return GetNextOutboundTunnel(std::dynamic_pointer_cast<OutboundTunnel>(excluded), transports);
}

std::shared_ptr<i2p::data::NetDbInboundTunnel> TunnelPool::GetNextInboundTunnel(
    std::shared_ptr<i2p::data::NetDbInboundTunnel> excluded, uint8_t transports) {
  return GetNextInboundTunnel(std::dynamic_pointer_cast<InboundTunnel>(excluded), transports);
}

// The flag is false also when another tunnel with the same endpoint stands in, since the far end
// stays the same.
std::pair<std::shared_ptr<OutboundTunnel>, bool> TunnelPool::GetNewOutboundTunnel(
    std::shared_ptr<OutboundTunnel> current) {
  if (current && current->IsEstablished()) return {current, false};
  if (current) {
    std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
    for (const auto& it : m_OutboundTunnels)
      if (it->IsEstablished() && it->GetEndpointIdentHash() == current->GetEndpointIdentHash()) return {it, false};
  }
  // The guard above has ended with its block, which matters because this call takes the same
  // mutex. The result may be null even though the flag is true.
  return {GetNextOutboundTunnel(nullptr, 0xFF), true};
}

std::vector<std::shared_ptr<InboundTunnel> > TunnelPool::GetInboundTunnels(int num) const {
  std::vector<std::shared_ptr<InboundTunnel> > v;
  if (num <= 0) return v;
  std::shared_ptr<InboundTunnel> slowTunnel;
  std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
  for (const auto& it : m_InboundTunnels) {
    if (static_cast<int>(v.size()) >= num) break;
    if (!it->IsEstablished()) continue;
    if (it->IsSlow() && !slowTunnel)
      slowTunnel = it;
    else
      v.push_back(it);
  }
  // With num 5 the slow tunnel is added when fewer than 3 others were found. As num / 2 + 1 is not
  // above num here, the result stays within num.
  if (slowTunnel && static_cast<int>(v.size()) < num / 2 + 1) v.push_back(slowTunnel);
  return v;
}

template <class TTunnels>
typename TTunnels::value_type TunnelPool::GetLowestLatencyTunnel(const TTunnels& tunnels,
                                                                 const Tunnel* excluded) const {
  typename TTunnels::value_type tunnel;
  int minLatency = 1000000;  // ms
  for (const auto& it : tunnels)
    if (it->LatencyIsKnown() && it.get() != excluded) {
      int latency = it->GetMeanLatency();
      // The strict comparison keeps the first of equals, which is the newest. If no candidate has
      // a known latency the result stays null.
      if (latency < minLatency) {
        minLatency = latency;
        tunnel = it;
      }
    }
  return tunnel;
}

std::shared_ptr<InboundTunnel> TunnelPool::GetLowestLatencyInboundTunnel(std::shared_ptr<InboundTunnel> excluded) const {
  std::lock_guard<std::mutex> l(m_InboundTunnelsMutex);
  return GetLowestLatencyTunnel(m_InboundTunnels, excluded.get());
}

std::shared_ptr<OutboundTunnel> TunnelPool::GetLowestLatencyOutboundTunnel(
    std::shared_ptr<OutboundTunnel> excluded) const {
  std::lock_guard<std::mutex> l(m_OutboundTunnelsMutex);
  return GetLowestLatencyTunnel(m_OutboundTunnels, excluded.get());
}

void TunnelPool::ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) {
  if (auto destination = GetLocalDestination())
    destination->ProcessGarlicMessage(std::move(msg));
  else
    LogPrint(eLogWarning, "Tunnels: Local destination doesn't exist, dropped");
}

void TunnelPool::ProcessDeliveryStatus(std::shared_ptr<I2NPMessage> msg) {
  if (auto destination = GetLocalDestination())
    destination->ProcessDeliveryStatusMessage(std::move(msg));
  else
    LogPrint(eLogWarning, "Tunnels: Local destination doesn't exist, dropped");
}

}  // namespace tunnel
}  // namespace i2p
