// What keeps a pool filled: its management pass, the builds up to its
// quantities, and the rebuild of a tunnel shortly before it expires through
// the same routers while they are still acceptable. All of it runs on the
// "Tunnels" thread; no list lock is held while a build starts.

#include <algorithm>
#include <utility>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "garlic/Garlic.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace tunnel {

namespace {

// The result is an int so that CreateTunnels can subtract it from a quantity and get a negative
// number when the pool holds more than it needs.
template <class TTunnels>
int CountEstablished(std::mutex& mutex, const TTunnels& tunnels) {
  std::lock_guard<std::mutex> l(mutex);
  return static_cast<int>(
      std::count_if(tunnels.begin(), tunnels.end(), [](const auto& t) { return t->IsEstablished(); }));
}

// Whether the list's newest tunnel is young enough to carry a build's
// request or reply; an empty list has none.
template <class TTunnels>
bool HasYoungTunnel(std::mutex& mutex, const TTunnels& tunnels, uint64_t ts) {
  std::lock_guard<std::mutex> l(mutex);
  // Takes the first element as the newest, so the list's ordering must keep the latest creation
  // time in front.
  return !tunnels.empty() && ts < (*tunnels.begin())->GetCreationTime() + TUNNEL_POOL_REPLY_TUNNEL_MAX_AGE;
}

template <class TTunnels>
bool IsEmpty(std::mutex& mutex, const TTunnels& tunnels) {
  std::lock_guard<std::mutex> l(mutex);
  return tunnels.empty();
}

}  // namespace

void TunnelPool::ManageTunnels(uint64_t ts) {
  uint64_t next = m_NextManageTime;
  // Waits until ts has passed the planned time. The second test is for a clock that was set back:
  // if the planned time now lies further ahead than the bound, the pass runs anyway instead of
  // waiting for the clock to catch up.
  if (ts <= next && ts + TUNNEL_POOL_MAX_MANAGE_TIME_AHEAD >= next) return;
  auto destination = GetLocalDestination();
  // An idling destination gets no builds and no tests, but the next pass is still scheduled below.
  if (!destination || !destination->IsIdling()) {
    CreateTunnels(ts);
    TestTunnels(ts);
    m_InboundPeerOrdering.CleanUp(ts);
    m_OutboundPeerOrdering.CleanUp(ts);
  }
  // Adds a random part of up to about half an interval, so that pools drift apart: were the
  // interval 10 seconds, the remainder would be 0 to 9, its half 0 to 4, and the wait 10 to 14
  // seconds.
  m_NextManageTime = ts + TUNNEL_POOL_MANAGE_INTERVAL + (m_Tunnels.GetRng()() % TUNNEL_POOL_MANAGE_INTERVAL) / 2;
}

void TunnelPool::CreateTunnels() { CreateTunnels(i2p::util::GetSecondsSinceEpoch()); }

void TunnelPool::CreateTunnels(uint64_t ts) {
  int num = m_NumOutboundTunnels - CountEstablished(m_OutboundTunnelsMutex, m_OutboundTunnels);
  // A surplus makes num negative and the loop does not run. A shortfall above the bound is made up
  // over several passes.
  for (int i = 0; i < std::min(num, TUNNEL_POOL_MAX_BUILDS_PER_PASS); i++) CreateOutboundTunnel(ts);

  num = m_NumInboundTunnels - CountEstablished(m_InboundTunnelsMutex, m_InboundTunnels);
  if (num > 0) {
    num = std::min(num, TUNNEL_POOL_MAX_BUILDS_PER_PASS);
    for (int i = 0; i < num; i++) CreateInboundTunnel(ts);
  }
  // Zero-hop inbound tunnels come and go with every pass: the lease set
  // follows unless every one of them is new.
  auto destination = GetLocalDestination();
  // Here num is the number of inbound builds attempted in this pass, or zero or less if none were
  // needed. With a quantity of 3, one missing tunnel gives 1 < 3 and an update; three builds at
  // once give 3 < 3 and none.
  if (m_NumInboundHops <= 0 && destination && num < m_NumInboundTunnels) destination->SetLeaseSetUpdated(true);
}

// Prefers one of the pool's own inbound tunnels, but only if the pool has an outbound tunnel or
// its newest inbound one is young. Otherwise, or if none of its own is found for these transports,
// the choice falls to m_Tunnels. The result can still be null, which callers must check.
std::shared_ptr<InboundTunnel> TunnelPool::ReplyTunnelFor(uint8_t farEndTransports, uint64_t ts) {
  std::shared_ptr<InboundTunnel> tunnel;
  if (!IsEmpty(m_OutboundTunnelsMutex, m_OutboundTunnels) ||
      HasYoungTunnel(m_InboundTunnelsMutex, m_InboundTunnels, ts))
    tunnel = GetNextInboundTunnel(nullptr, farEndTransports);
  return tunnel ? tunnel : m_Tunnels.GetNextInboundTunnel();
}

// The mirror image of ReplyTunnelFor, with the directions swapped. CreateInboundTunnel passes the
// result on as it is, null included.
std::shared_ptr<OutboundTunnel> TunnelPool::RequestTunnelFor(uint8_t farEndTransports, uint64_t ts) {
  std::shared_ptr<OutboundTunnel> tunnel;
  if (!IsEmpty(m_InboundTunnelsMutex, m_InboundTunnels) ||
      HasYoungTunnel(m_OutboundTunnelsMutex, m_OutboundTunnels, ts))
    tunnel = GetNextOutboundTunnel(nullptr, farEndTransports);
  return tunnel ? tunnel : m_Tunnels.GetNextOutboundTunnel();
}

void TunnelPool::CreateOutboundTunnel(uint64_t ts) {
  LogPrint(eLogDebug, "Tunnels: Creating destination outbound tunnel...");
  Path path;
  if (!SelectPeers(path, false)) {
    LogPrint(eLogError, "Tunnels: Can't create outbound tunnel, no peers available");
    return;
  }
  // The peers are selected first because the far end of the new path must be able to reach the
  // reply tunnel, and its transports are known only now.
  auto replyTunnel = ReplyTunnelFor(path.farEndTransports, ts);
  if (!replyTunnel) {
    LogPrint(eLogError, "Tunnels: Can't create outbound tunnel, no inbound tunnels found");
    return;
  }
  // Stays null for a pool without outbound hops; such a tunnel has no peers to describe.
  std::shared_ptr<TunnelConfig> config;
  if (m_NumOutboundHops > 0)
    config = std::make_shared<TunnelConfig>(path.peers, replyTunnel->GetNextTunnelID(),
                                            replyTunnel->GetNextIdentHash(), path.farEndTransports);
  // Until it comes back the build belongs to the reply tunnel's pool, whose
  // destination opens the reply.
  auto tunnel = m_Tunnels.CreateOutboundTunnel(std::move(config), replyTunnel->GetTunnelPool());
  if (!tunnel) return;
  tunnel->SetTunnelPool(shared_from_this());
  // A tunnel established on return has no reply to wait for, so it is reported to the pool here.
  // Others become established when their build reply is handled.
  if (tunnel->IsEstablished()) TunnelCreated(tunnel);
}

void TunnelPool::CreateInboundTunnel(uint64_t ts) {
  LogPrint(eLogDebug, "Tunnels: Creating destination inbound tunnel...");
  Path path;
  if (!SelectPeers(path, true)) {
    LogPrint(eLogError, "Tunnels: Can't create inbound tunnel, no peers available");
    return;
  }
  auto outboundTunnel = RequestTunnelFor(path.farEndTransports, ts);
  std::shared_ptr<TunnelConfig> config;
  if (m_NumInboundHops > 0) {
    path.Reverse();  // the hop chosen first, next to us, is the last hop
    config = std::make_shared<TunnelConfig>(path.peers, path.farEndTransports);
  }
  auto tunnel = m_Tunnels.CreateInboundTunnel(std::move(config), shared_from_this(), std::move(outboundTunnel));
  if (tunnel && tunnel->IsEstablished()) TunnelCreated(tunnel);
}

void TunnelPool::RecreateInboundTunnel(std::shared_ptr<InboundTunnel> tunnel) {
  if (!tunnel) return;
  // Exploratory pools and slow tunnels do not reuse the old routers: they go through a normal
  // build with newly selected peers.
  if (IsExploratory() || tunnel->IsSlow()) {
    CreateInboundTunnel(i2p::util::GetSecondsSinceEpoch());
    return;
  }
  auto outboundTunnel = GetNextOutboundTunnel(nullptr, tunnel->GetFarEndTransports());
  if (!outboundTunnel) outboundTunnel = m_Tunnels.GetNextOutboundTunnel();
  LogPrint(eLogDebug, "Tunnels: Re-creating destination inbound tunnel...");
  std::shared_ptr<TunnelConfig> config;
  if (m_NumInboundHops > 0) {
    // These peers already stand in the order of the old tunnel's path, so they are not reversed as
    // in CreateInboundTunnel.
    auto peers = tunnel->GetPeers();
    if (peers.empty() || !ValidatePeers(peers)) return;  // the next fill replaces it
    config = std::make_shared<TunnelConfig>(peers, tunnel->GetFarEndTransports());
  }
  auto newTunnel = m_Tunnels.CreateInboundTunnel(std::move(config), shared_from_this(), std::move(outboundTunnel));
  if (!newTunnel) return;
  // Only a build still waiting for its answer gets the recreated mark; one that is established at
  // once is reported straight away.
  if (newTunnel->IsEstablished())
    TunnelCreated(newTunnel);
  else
    newTunnel->SetRecreated(true);
}

void TunnelPool::RecreateOutboundTunnel(std::shared_ptr<OutboundTunnel> tunnel) {
  if (!tunnel) return;
  if (IsExploratory() || tunnel->IsSlow()) {
    CreateOutboundTunnel(i2p::util::GetSecondsSinceEpoch());
    return;
  }
  // The reply tunnel is needed before the config is built, since the config names its gateway and
  // tunnel ID. Without one nothing is built, whereas the inbound counterpart goes on without an
  // outbound tunnel.
  auto replyTunnel = GetNextInboundTunnel(nullptr, tunnel->GetFarEndTransports());
  if (!replyTunnel) replyTunnel = m_Tunnels.GetNextInboundTunnel();
  if (!replyTunnel) {
    LogPrint(eLogDebug, "Tunnels: Can't re-create outbound tunnel, no inbound tunnels found");
    return;
  }
  LogPrint(eLogDebug, "Tunnels: Re-creating destination outbound tunnel...");
  std::shared_ptr<TunnelConfig> config;
  if (m_NumOutboundHops > 0) {
    auto peers = tunnel->GetPeers();
    // Returning without a build is acceptable: once the old tunnel stops counting as established,
    // CreateTunnels sees the gap and selects new peers.
    if (peers.empty() || !ValidatePeers(peers)) return;
    config = std::make_shared<TunnelConfig>(peers, replyTunnel->GetNextTunnelID(), replyTunnel->GetNextIdentHash(),
                                            tunnel->GetFarEndTransports());
  }
  auto newTunnel = m_Tunnels.CreateOutboundTunnel(std::move(config), replyTunnel->GetTunnelPool());
  if (!newTunnel) return;
  // The build was started for the reply tunnel's pool, so the new tunnel has to be handed to this
  // pool before TunnelCreated is called.
  newTunnel->SetTunnelPool(shared_from_this());
  if (newTunnel->IsEstablished()) TunnelCreated(newTunnel);
}

}  // namespace tunnel
}  // namespace i2p
