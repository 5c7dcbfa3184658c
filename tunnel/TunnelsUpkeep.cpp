// Our own tunnels in the manager: their creation, the pools, and the upkeep
// every 15 seconds (builds that never came back, tunnels that age out or
// failed, rebuilds shortly before they expire, and the tunnels the router
// builds for itself while it has too few).

#include <algorithm>
#include <utility>

#include "base/Config.h"
#include "base/Log.h"
#include "crypto/Random.h"
#include "data/RouterInfo.h"
#include "router/RouterContext.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelNetDb.h"
#include "tunnel/TunnelPool.h"
#include "tunnel/TunnelTransports.h"

namespace i2p {
namespace tunnel {

namespace {

// ManageTunnels sweeps the pending maps first, then walks the inbound and outbound lists, and last
// rebuilds the tunnels those walks collected. Each walk holds m_OwnTunnelsMutex, while pools are
// told and new tunnels created after its release, because the creation methods take that mutex
// themselves. CreateTunnel registers a build as pending before starting it, so that the reply can
// be matched. Tunnels without hops skip that stage and enter the lists as established. Pools have
// their own list and mutex, and ManageTunnelPools runs their upkeep separately.
constexpr uint64_t TUNNEL_CREATION_TIMEOUT = 30;  // seconds
// Ages count from creation. A tunnel created at 1000 is due for a rebuild from 1571, marked
// expiring from 1601 and removed from 1661. The recreation threshold has to stay above the
// expiration threshold, or the rebuild would start only after the old tunnel is already expiring.
constexpr uint64_t TUNNEL_EXPIRATION_TIMEOUT = 660;
constexpr uint64_t TUNNEL_RECREATION_THRESHOLD = 90;
constexpr uint64_t TUNNEL_EXPIRATION_THRESHOLD = 60;
// Applied to each direction separately. Below it, one upkeep pass starts at most one one-hop build
// for that direction.
constexpr int MIN_NUM_OWN_TUNNELS = 3;

// The second test catches a clock that was set back: created at 5000 with ts at 4000 gives 4660 <
// 5000, so the tunnel goes. Both tests add rather than subtract because an unsigned difference
// would wrap.
bool HasExpired(const Tunnel& tunnel, uint64_t ts) {
  uint64_t created = tunnel.GetCreationTime();
  return ts > created + TUNNEL_EXPIRATION_TIMEOUT || ts + TUNNEL_EXPIRATION_TIMEOUT < created;
}

// A tunnel whose length no longer equals the pool's setting is not rebuilt and simply ages out.
bool IsDueForRecreation(const Tunnel& tunnel, uint64_t ts, int poolHops) {
  return !tunnel.IsRecreated() && ts + TUNNEL_RECREATION_THRESHOLD > tunnel.GetCreationTime() + TUNNEL_EXPIRATION_TIMEOUT &&
         tunnel.GetNumHops() == poolHops;
}

bool IsExpiring(const Tunnel& tunnel, uint64_t ts) {
  return ts + TUNNEL_EXPIRATION_THRESHOLD > tunnel.GetCreationTime() + TUNNEL_EXPIRATION_TIMEOUT;
}

// Gives the fallback whenever the lookup reports failure, whatever it may have left in value.
int OptionOr(const char* name, int fallback) {
  int value = fallback;
  if (!i2p::config::GetOption(name, value)) return fallback;
  return value;
}

}  // namespace

// The type of the tunnel picks the AddPendingTunnel overload, and so the map. A null
// outboundTunnel is passed on to Build as it is.
template <class TTunnel>
std::shared_ptr<TTunnel> Tunnels::CreateTunnel(std::shared_ptr<TunnelConfig> config, std::shared_ptr<TunnelPool> pool,
                                               std::shared_ptr<OutboundTunnel> outboundTunnel) {
  auto tunnel = std::make_shared<TTunnel>(std::move(config));
  tunnel->SetTunnelPool(std::move(pool));
  uint32_t replyMsgID = i2p::crypto::RandUInt32();
  // Must come before Build, or a quick reply could find no entry under its ID.
  AddPendingTunnel(replyMsgID, tunnel);
  tunnel->Build(replyMsgID, std::move(outboundTunnel));
  return tunnel;
}

std::shared_ptr<InboundTunnel> Tunnels::CreateInboundTunnel(std::shared_ptr<TunnelConfig> config,
                                                            std::shared_ptr<TunnelPool> pool,
                                                            std::shared_ptr<OutboundTunnel> outboundTunnel) {
  // A null config asks for a tunnel without hops, which needs no build message, so outboundTunnel
  // goes unused.
  if (!config) return CreateZeroHopsInboundTunnel(std::move(pool));
  return CreateTunnel<InboundTunnel>(std::move(config), std::move(pool), std::move(outboundTunnel));
}

std::shared_ptr<OutboundTunnel> Tunnels::CreateOutboundTunnel(std::shared_ptr<TunnelConfig> config,
                                                              std::shared_ptr<TunnelPool> pool) {
  if (!config) return CreateZeroHopsOutboundTunnel(std::move(pool));
  return CreateTunnel<OutboundTunnel>(std::move(config), std::move(pool));
}

// There is no reply to wait for, so the tunnel is set established at once and never enters the
// pending map.
std::shared_ptr<InboundTunnel> Tunnels::CreateZeroHopsInboundTunnel(std::shared_ptr<TunnelPool> pool) {
  auto tunnel = std::make_shared<ZeroHopsInboundTunnel>();
  tunnel->SetTunnelPool(std::move(pool));
  tunnel->SetState(eTunnelStateEstablished);
  {
    std::lock_guard<std::mutex> l(m_OwnTunnelsMutex);
    m_InboundTunnels.push_back(tunnel);
  }
  AddTunnel(tunnel);
  return tunnel;
}

// Unlike the inbound case, nothing is registered through AddTunnel; the tunnel is only listed.
std::shared_ptr<OutboundTunnel> Tunnels::CreateZeroHopsOutboundTunnel(std::shared_ptr<TunnelPool> pool) {
  auto tunnel = std::make_shared<ZeroHopsOutboundTunnel>();
  tunnel->SetTunnelPool(std::move(pool));
  tunnel->SetState(eTunnelStateEstablished);
  std::lock_guard<std::mutex> l(m_OwnTunnelsMutex);
  m_OutboundTunnels.push_back(tunnel);
  return tunnel;
}

// Takes the first established tunnel from a random start, wrapping round once. With 5 tunnels and
// rnd 13 the start is 3, so the order is 3, 4, 0, 1, 2. The caller must hold m_OwnTunnelsMutex, as
// the list is read in place.
template <class TTunnel>
std::shared_ptr<TTunnel> Tunnels::GetNextTunnel(const std::list<std::shared_ptr<TTunnel> >& tunnels, uint32_t rnd) {
  if (tunnels.empty()) return nullptr;
  size_t start = rnd % tunnels.size();
  auto from = std::next(tunnels.begin(), start);
  auto it = std::find_if(from, tunnels.end(), [](const auto& t) { return t->IsEstablished(); });
  if (it != tunnels.end()) return *it;
  it = std::find_if(tunnels.begin(), from, [](const auto& t) { return t->IsEstablished(); });
  // The second search ends at from, so getting from back means that no tunnel is established.
  return it != from ? *it : nullptr;
}

std::shared_ptr<InboundTunnel> Tunnels::GetNextInboundTunnel() {
  uint32_t rnd = m_Rng();
  std::lock_guard<std::mutex> l(m_OwnTunnelsMutex);
  return GetNextTunnel(m_InboundTunnels, rnd);
}

std::shared_ptr<OutboundTunnel> Tunnels::GetNextOutboundTunnel() {
  uint32_t rnd = m_Rng();
  std::lock_guard<std::mutex> l(m_OwnTunnelsMutex);
  return GetNextTunnel(m_OutboundTunnels, rnd);
}

std::shared_ptr<TunnelPool> Tunnels::CreateTunnelPool(int numInboundHops, int numOuboundHops, int numInboundTunnels,
                                                      int numOutboundTunnels, int inboundVariance,
                                                      int outboundVariance, bool isHighBandwidth) {
  auto pool = std::make_shared<TunnelPool>(*this, numInboundHops, numOuboundHops, numInboundTunnels,
                                           numOutboundTunnels, inboundVariance, outboundVariance, isHighBandwidth);
  std::lock_guard<std::mutex> l(m_PoolsMutex);
  m_Pools.push_back(pool);
  return pool;
}

void Tunnels::StopTunnelPool(std::shared_ptr<TunnelPool> pool) {
  if (!pool) return;
  // Inactive comes first, so that a build finishing from now on is not handed to the pool by
  // AddInboundTunnel or AddOutboundTunnel.
  pool->SetActive(false);
  pool->DetachTunnels();
}

void Tunnels::DeleteTunnelPool(std::shared_ptr<TunnelPool> pool) {
  if (!pool) return;
  // Done before m_PoolsMutex is taken, so the pool's own work does not run under it.
  StopTunnelPool(pool);
  std::lock_guard<std::mutex> l(m_PoolsMutex);
  m_Pools.remove(pool);
}

std::vector<std::shared_ptr<TunnelPool> > Tunnels::GetTunnelPools() const {
  std::lock_guard<std::mutex> l(m_PoolsMutex);
  return {m_Pools.begin(), m_Pools.end()};
}

void Tunnels::ManageTunnelPools(uint64_t ts) {
  // Over a copy of the list, without its mutex: a pool's pass may let go of
  // the last reference to its destination, which deletes its pool from this
  // list as it goes.
  for (const auto& pool : GetTunnelPools())
    if (pool && pool->IsActive()) pool->ManageTunnels(ts);
}

// Pending builds go first, then inbound before outbound, so a zero-hop inbound tunnel created in
// this pass can already serve the outbound build.
void Tunnels::ManageTunnels(uint64_t ts) {
  ManagePendingTunnels(ts);
  std::vector<std::shared_ptr<Tunnel> > toRecreate;
  ManageInboundTunnels(ts, toRecreate);
  ManageOutboundTunnels(ts, toRecreate);
  // Without the shuffle, inbound tunnels would always be rebuilt before outbound ones, and in list
  // order.
  if (toRecreate.size() > 1) std::shuffle(toRecreate.begin(), toRecreate.end(), m_Rng);
  // The walks have released m_OwnTunnelsMutex by now, so a rebuild may use methods that take it.
  for (const auto& tunnel : toRecreate) tunnel->Recreate();
}

void Tunnels::ManagePendingTunnels(uint64_t ts) {
  ManagePendingTunnelsOf(ts, m_PendingInboundTunnels);
  ManagePendingTunnelsOf(ts, m_PendingOutboundTunnels);
}

// Moves each entry on by its state. The iterator advances in every branch, either by the increment
// or by what erase returns.
template <class TTunnel>
void Tunnels::ManagePendingTunnelsOf(uint64_t ts, std::map<uint32_t, std::shared_ptr<TTunnel> >& pendingTunnels) {
  for (auto it = pendingTunnels.begin(); it != pendingTunnels.end();) {
    auto& tunnel = it->second;
    // An empty entry is treated as a failed build, so the pending branch can use the pointer
    // unchecked.
    switch (tunnel ? tunnel->GetState() : eTunnelStateBuildFailed) {
      case eTunnelStatePending: {
        uint64_t created = tunnel->GetCreationTime();
        // Created at 1000, a build is dropped from 1031. The second test drops one whose creation
        // time lies over 30 seconds ahead after the clock was set back.
        if (ts > created + TUNNEL_CREATION_TIMEOUT || ts + TUNNEL_CREATION_TIMEOUT < created) {
          LogPrint(eLogDebug, "Tunnel: Pending build request ", it->first, " timeout, deleted");
          // Every hop of a build that never came back shares the blame.
          if (auto config = tunnel->GetTunnelConfig()) {
            int numHops = config->GetNumHops();
            auto netDb = GetTunnelNetDb();
            for (auto* hop = config->GetFirstHop(); hop; hop = hop->next)
              if (hop->ident) netDb->TunnelNonReplied(hop->ident->GetIdentHash(), numHops);
          }
          // The hops have to be read before this, since tunnel is a reference into the entry being
          // erased.
          it = pendingTunnels.erase(it);
          FailedTunnelCreation();
        } else
          ++it;
        break;
      }
      case eTunnelStateBuildReplyReceived:
        ++it;  // its reply is being read
        break;
      case eTunnelStateBuildFailed:
        LogPrint(eLogDebug, "Tunnel: Pending build request ", it->first, " failed, deleted");
        it = pendingTunnels.erase(it);
        FailedTunnelCreation();
        break;
      default:
        // Any other state means the build got past its reply, so only the pending entry goes and
        // the attempt counts as a success.
        it = pendingTunnels.erase(it);
        SuccesiveTunnelCreation();
    }
  }
}

// Runs under the caller's m_OwnTunnelsMutex, so it only collects the tunnels to rebuild and the
// expired ones, leaving the calls that follow to be made unlocked.
template <class TTunnel>
int Tunnels::WalkOwnTunnels(std::list<std::shared_ptr<TTunnel> >& tunnels, uint64_t ts,
                            std::vector<std::shared_ptr<Tunnel> >& toRecreate,
                            std::vector<std::shared_ptr<TTunnel> >& expired) {
  int numEstablished = 0;
  for (auto it = tunnels.begin(); it != tunnels.end();) {
    // A copy of the pointer, not a reference, because erase below destroys the list's own.
    auto tunnel = *it;
    if (tunnel->IsFailed() || HasExpired(*tunnel, ts)) {
      LogPrint(eLogDebug, "Tunnel: Tunnel with id ", tunnel->GetTunnelID(), " expired or failed");
      expired.push_back(tunnel);
      it = tunnels.erase(it);
      continue;
    }
    if (tunnel->IsEstablished()) {
      auto pool = tunnel->GetTunnelPool();
      int poolHops = !pool ? -1 : tunnel->IsInbound() ? pool->GetNumInboundHops() : pool->GetNumOutboundHops();
      // Tunnels without a pool are not rebuilt here; the minimum count in the callers replaces
      // them.
      if (pool && IsDueForRecreation(*tunnel, ts, poolHops)) toRecreate.push_back(tunnel);
      if (IsExpiring(*tunnel, ts))
        tunnel->SetState(eTunnelStateExpiring);
      else if (tunnel->IsInbound())
        tunnel->Cleanup();
      // A tunnel marked expiring just above still counts in this pass.
      numEstablished++;
    }
    ++it;
  }
  return numEstablished;
}

void Tunnels::ManageInboundTunnels(uint64_t ts, std::vector<std::shared_ptr<Tunnel> >& toRecreate) {
  std::vector<std::shared_ptr<InboundTunnel> > expired;
  int numEstablished;
  bool noOutbound;
  {
    std::lock_guard<std::mutex> l(m_OwnTunnelsMutex);
    numEstablished = WalkOwnTunnels(m_InboundTunnels, ts, toRecreate, expired);
    // Read under the same lock as the walk, as the outbound list shares the mutex.
    noOutbound = m_OutboundTunnels.empty();
  }
  // The pools take their own locks: told outside ours.
  for (const auto& tunnel : expired) {
    if (auto pool = tunnel->GetTunnelPool()) pool->TunnelExpired(tunnel);
    // Frees the ID that AddTunnel registered. Outbound tunnels have no such step.
    RemoveTunnel(tunnel->GetTunnelID());
  }

  // With nothing established, a zero-hop pair gives the router something to build through at once.
  // The next pass then finds a count of 1, below 3, and goes on to a one-hop build.
  if (!numEstablished) {
    LogPrint(eLogDebug, "Tunnel: Creating zero hops inbound tunnel");
    CreateZeroHopsInboundTunnel(nullptr);
    CreateZeroHopsOutboundTunnel(nullptr);
    if (!GetExploratoryPool()) CreateExploratoryPool();
    return;
  }
  // A missing outbound tunnel also leads to an inbound build, because AddInboundTunnel follows a
  // finished one without a pool with an outbound one.
  if (noOutbound || numEstablished < MIN_NUM_OWN_TUNNELS) {
    auto router = ChooseOneHopPeer();
    if (!router) {
      LogPrint(eLogWarning, "Tunnel: Can't find any router, skip creating tunnel");
      return;
    }
    LogPrint(eLogDebug, "Tunnel: Creating one hop inbound tunnel");
    CreateTunnel<InboundTunnel>(std::make_shared<TunnelConfig>(TunnelPeers{router->GetRouterIdentity()}, 0),
                                nullptr, nullptr);
  }
}

void Tunnels::ManageOutboundTunnels(uint64_t ts, std::vector<std::shared_ptr<Tunnel> >& toRecreate) {
  std::vector<std::shared_ptr<OutboundTunnel> > expired;
  int numEstablished;
  {
    std::lock_guard<std::mutex> l(m_OwnTunnelsMutex);
    numEstablished = WalkOwnTunnels(m_OutboundTunnels, ts, toRecreate, expired);
  }
  for (const auto& tunnel : expired)
    if (auto pool = tunnel->GetTunnelPool()) pool->TunnelExpired(tunnel);

  if (numEstablished >= MIN_NUM_OWN_TUNNELS) return;
  // The reply to an outbound build has to come back through an inbound tunnel, so without one
  // nothing is started.
  auto inboundTunnel = GetNextInboundTunnel();
  auto router = inboundTunnel ? ChooseOneHopPeer() : nullptr;
  if (!inboundTunnel || !router) return;
  LogPrint(eLogDebug, "Tunnel: Creating one hop outbound tunnel");
  CreateTunnel<OutboundTunnel>(std::make_shared<TunnelConfig>(TunnelPeers{router->GetRouterIdentity()},
                                                              inboundTunnel->GetNextTunnelID(),
                                                              inboundTunnel->GetNextIdentHash(), 0),
                               nullptr);
}

// Both callers check for null and skip the build. Restricted routes take precedence over a random
// router.
std::shared_ptr<const i2p::data::RouterInfo> Tunnels::ChooseOneHopPeer() const {
  auto transports = GetTunnelTransports();
  if (transports->RoutesRestricted()) return transports->GetRestrictedPeer();
  return GetTunnelNetDb()->GetRandomRouter(i2p::context.GetSharedRouterInfo(), false, true, false, nullptr);
}

void Tunnels::CreateExploratoryPool() {
  int ibLen = OptionOr("exploratory.inbound.length", 2), obLen = OptionOr("exploratory.outbound.length", 2);
  int ibNum = OptionOr("exploratory.inbound.quantity", 3), obNum = OptionOr("exploratory.outbound.quantity", 3);
  auto pool = CreateTunnelPool(ibLen, obLen, ibNum, obNum, 0, 0, false);
  pool->SetLocalDestination(i2p::context.GetSharedDestination());
  // Stored last, so whoever loads the pool finds its destination already set.
  m_ExploratoryPool.store(std::move(pool));
}

// The template's body is in this source file, so these instantiations let others link to it;
// AddInboundTunnel in TunnelsPending.cpp needs the outbound one.
template std::shared_ptr<InboundTunnel> Tunnels::CreateTunnel<InboundTunnel>(std::shared_ptr<TunnelConfig>,
                                                                             std::shared_ptr<TunnelPool>,
                                                                             std::shared_ptr<OutboundTunnel>);
template std::shared_ptr<OutboundTunnel> Tunnels::CreateTunnel<OutboundTunnel>(std::shared_ptr<TunnelConfig>,
                                                                               std::shared_ptr<TunnelPool>,
                                                                               std::shared_ptr<OutboundTunnel>);

}  // namespace tunnel
}  // namespace i2p
