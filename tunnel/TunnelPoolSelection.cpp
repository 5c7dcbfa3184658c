// The routers of a pool's new tunnel, chosen from this router outwards one
// hop at a time: the first hop among the connected peers or from the
// database, the others from the database, filtered by profile,
// connectivity and the pool's peer ordering.

#include <cstdlib>
#include <utility>

#include "base/Log.h"
#include "data/RouterInfo.h"
#include "router/RouterContext.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelNetDb.h"
#include "tunnel/TunnelPool.h"
#include "tunnel/TunnelTransports.h"

namespace i2p {
namespace tunnel {

void Path::Add(std::shared_ptr<const i2p::data::RouterInfo> r) {
  if (r) peers.push_back(r->GetRouterIdentity());
}

void Path::Reverse() { std::reverse(peers.begin(), peers.end()); }

// Explicit peers come first and bypass both variance and the custom selector. Otherwise 3 hops
// with a variance of -2 draw an offset of 0 to 2 and give 1 to 3 hops. True with an empty path
// stands for a zero-hop tunnel.
bool TunnelPool::SelectPeers(Path& path, bool isInbound) {
  if (!m_ExplicitPeers.empty()) return SelectExplicitPeers(path, isInbound);
  int numHops = isInbound ? m_NumInboundHops : m_NumOutboundHops;
  int variance = isInbound ? m_InboundVariance : m_OutboundVariance;
  if (variance) {
    int offset = static_cast<int>(m_Tunnels.GetRng()() % (std::abs(variance) + 1));
    numHops += variance < 0 ? -offset : offset;
  }
  if (numHops <= 0) return true;  // zero hops
  {
    std::lock_guard<std::mutex> l(m_CustomPeerSelectorMutex);
    if (m_CustomPeerSelector) return m_CustomPeerSelector->SelectPeers(path, numHops, isInbound);
  }
  return StandardSelectPeers(path, numHops, isInbound,
                             [this](std::shared_ptr<const i2p::data::RouterInfo> prevHop, bool reverse, bool endpoint) {
                               return SelectNextHop(std::move(prevHop), reverse, endpoint);
                             });
}

bool TunnelPool::AcceptsConnectedFirstHop(const i2p::data::RouterInfo& peer, int numHops, bool inbound) const {
  if (!peer.IsECIES() || GetTunnelNetDb()->IsBad(peer)) return false;
  // A one-hop tunnel's only router is its far end as well.
  return numHops > 1 || (peer.IsV4() && (!inbound || peer.IsPublished(true)));
}

// The index i counts the hops already in the path. With numHops 3 and a connected first hop it
// starts at 1 and the loop picks two more, the second of them with endpoint set. On failure the
// path may already hold some hops, so a caller must discard it when this returns false.
bool TunnelPool::StandardSelectPeers(Path& path, int numHops, bool inbound, const SelectHopFunc& nextHop) {
  auto transports = GetTunnelTransports();
  // Our own router stands before the first hop, which lets SelectNextHop see that the hop is one
  // we connect to ourselves.
  std::shared_ptr<const i2p::data::RouterInfo> prevHop = i2p::context.GetSharedRouterInfo();
  int i = 0;
  if (transports->RoutesRestricted() || !m_TrustedRouters.empty()) {
    auto hop = !m_TrustedRouters.empty() ? SelectTrustedRouter(inbound) : transports->GetRestrictedPeer();
    if (!hop) return false;
    path.Add(hop);
    prevHop = std::move(hop);
    i = 1;
  } else {
    size_t numPeers = transports->GetNumPeers();
    bool limited = i2p::context.IsLimitedConnectivity();
    // With 60 peers an inbound tunnel starts at a connected peer and an outbound one goes to the
    // database. With limited connectivity a single peer is enough for inbound. A peer that is
    // refused leaves i at 0, and the loop then picks the first hop.
    if (numPeers > TUNNEL_POOL_CONNECTED_FIRST_HOP ||
        (inbound && (numPeers > TUNNEL_POOL_CONNECTED_INBOUND_FIRST_HOP || (limited && numPeers > 0)))) {
      auto peer = transports->GetRandomPeer(m_IsHighBandwidth && !limited, &OrderingFor(inbound));
      if (peer && AcceptsConnectedFirstHop(*peer, numHops, inbound)) {
        path.Add(peer);
        prevHop = std::move(peer);
        i = 1;
      }
    }
  }
  for (; i < numHops; i++) {
    auto hop = nextHop(prevHop, inbound, i == numHops - 1);
    // Only the first hop can fall back to a connected peer; this pick skips the profile check but
    // still has to be ECIES.
    if (!hop && !i) {
      LogPrint(eLogInfo, "Tunnels: Can't select first hop for a tunnel. Trying already connected");
      hop = transports->GetRandomPeer(false, &OrderingFor(inbound));
      if (hop && !hop->IsECIES()) hop = nullptr;
    }
    if (!hop) {
      LogPrint(eLogError, "Tunnels: Can't select next hop for ", prevHop->GetIdentHashBase64());
      return false;
    }
    path.Add(hop);
    prevHop = std::move(hop);
  }
  // prevHop is the last router chosen here, also when the loop did not run because a one-hop path
  // was already complete.
  path.farEndTransports = prevHop->GetCompatibleTransports(inbound);
  return true;
}

// Makes up to three tries. A try that finds nothing drops the client criteria for the tries left;
// a find that is rejected leads to another draw. After the third try the last candidate is
// returned even if it was rejected, so null means that the last draw came up empty.
std::shared_ptr<const i2p::data::RouterInfo> TunnelPool::SelectNextHop(
    std::shared_ptr<const i2p::data::RouterInfo> prevHop, bool reverse, bool endpoint) {
  auto netDb = GetTunnelNetDb();
  auto transports = GetTunnelTransports();
  bool tryClient = !IsExploratory() && !i2p::context.IsLimitedConnectivity();
  bool fromUs = prevHop && prevHop->GetIdentHash() == i2p::context.GetIdentHash();
  std::shared_ptr<const i2p::data::RouterInfo> hop;
  for (int i = 0; i < TUNNEL_POOL_MAX_HOP_ATTEMPTS; i++) {
    if (tryClient)
      hop = m_IsHighBandwidth ? netDb->GetHighBandwidthRandomRouter(prevHop, reverse, endpoint, &OrderingFor(reverse))
                              : netDb->GetRandomRouter(prevHop, reverse, endpoint, true, &OrderingFor(reverse));
    else
      hop = netDb->GetRandomRouter(prevHop, reverse, endpoint, false, nullptr);
    if (!hop) {
      if (!tryClient) return nullptr;
      tryClient = false;  // this attempt is spent
      continue;
    }
    // The subnet limit concerns connections this router opens, so it is checked only when the
    // previous hop is us.
    if (!netDb->IsBad(*hop) && !(fromUs && transports->IsTooManyConnectionsFromSubnet(hop))) return hop;
  }
  return hop;
}

bool TunnelPool::SelectExplicitPeers(Path& path, bool isInbound) {
  if (m_ExplicitPeers.empty()) return false;
  int numHops = isInbound ? m_NumInboundHops : m_NumOutboundHops;
  int size = static_cast<int>(m_ExplicitPeers.size());
  if (numHops > size) numHops = size;
  auto netDb = GetTunnelNetDb();
  for (int i = 0; i < numHops; i++) {
    const auto& ident = m_ExplicitPeers[i];
    auto r = netDb->FindRouter(ident);
    if (!r) {
      LogPrint(eLogInfo, "Tunnels: Can't find router for ", ident.ToBase64());
      // This selection fails now, but the lookup gives a later attempt the chance to find the
      // router.
      netDb->RequestRouter(ident);
      return false;
    }
    if (!r->IsECIES()) {
      LogPrint(eLogError, "Tunnels: ElGamal router ", ident.ToBase64(), " is not supported");
      return false;
    }
    path.Add(r);
    if (i == numHops - 1) path.farEndTransports = r->GetCompatibleTransports(isInbound);
  }
  return true;
}

std::shared_ptr<const i2p::data::RouterInfo> TunnelPool::SelectTrustedRouter(bool isInbound) {
  if (m_TrustedRouters.empty()) return nullptr;
  size_t size = m_TrustedRouters.size();
  // A random start with wrap-around tries each entry at most once: with 3 routers and start 2 the
  // order is 2, 0, 1.
  size_t start = m_Tunnels.GetRng()() % size;
  auto netDb = GetTunnelNetDb();
  auto transports = GetTunnelTransports();
  for (size_t n = 0; n < size; n++) {
    const auto& ident = m_TrustedRouters[(start + n) % size];
    if (isInbound) {
      // The request reaches the first hop of an inbound tunnel last: only a
      // router we are connected to is sure to hear it.
      if (transports->IsConnected(ident)) return netDb->FindRouter(ident);
      continue;
    }
    auto r = netDb->FindRouter(ident);
    if (!r) {
      LogPrint(eLogInfo, "Tunnels: Can't find router for ", ident.ToBase64());
      netDb->RequestRouter(ident);
      continue;
    }
    if (!r->IsUnreachable() && r->IsReachableFrom(i2p::context.GetRouterInfo())) return r;
  }
  return nullptr;
}

// One congested router is enough to refuse the list. Null entries and routers the database does
// not know are passed over, as there is nothing to judge them by.
bool TunnelPool::ValidatePeers(const std::vector<std::shared_ptr<const i2p::data::IdentityEx> >& peers) const {
  bool highBandwidth = !IsExploratory();
  auto netDb = GetTunnelNetDb();
  for (const auto& peer : peers) {
    if (!peer) continue;
    auto r = netDb->FindRouter(peer->GetIdentHash());
    if (r && r->IsHighCongestion(highBandwidth)) return false;
  }
  return true;
}

}  // namespace tunnel
}  // namespace i2p
