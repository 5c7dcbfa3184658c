// Router selection: random routers that pass a filter, and the floodfills
// closest to a key.

#include "netdb/NetDbSelection.h"

#include <iterator>

#include "crypto/Random.h"
#include "data/NetworkSettings.h"
#include "netdb/IdentMetrics.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbServices.h"
#include "router/RouterContext.h"

namespace i2p {
namespace data {

// With n = 100, a = 250, b = 30 and c = 60, first is 50, start is (30 + 50) / 2 = 40 and stop is
// 50 + (60 % 49) / 2 = 55. The conditions keep both divisors above zero: first = 0 gives start =
// 0, and first = n - 1 gives stop = first. An n of zero must be ruled out by the caller.
RandomScan MakeRandomScan(size_t n, uint16_t a, uint16_t b, uint16_t c) {
  RandomScan scan;
  scan.first = a % n;
  scan.start = scan.first > 0 ? ((b % scan.first) + scan.first) / 2 : scan.first;
  scan.stop = scan.first < n - 1 ? scan.first + (c % (n - 1 - scan.first)) / 2 : scan.first;
  return scan;
}

// Refuses at the first check that fails. The checks against the neighbouring hop apply only when
// there is one; the others hold for each candidate.
bool IsTunnelHopCandidate(const RouterInfo& r, const TunnelHopQuery& q) {
  if (q.ordering) {
    // Routers of the last-hop groups end tunnels, unless they are IPv6-only.
    bool last = q.ordering->IsLastHop(r.GetIdentHash());
    // An endpoint must come from the last-hop groups, while any other hop must not, unless it has
    // no IPv4.
    if (q.endpoint ? !last : (last && r.IsV4())) return false;
  }
  const RouterInfo* c = q.compatibleWith;
  // Compares addresses, so it catches the neighbour only when both are the same object in memory.
  if (r.IsHidden() || &r == c) return false;
  if (c) {
    // The direction of the connection decides who must be reachable: normally the neighbour
    // connects to r, in reverse r connects to the neighbour.
    if (q.reverse ? !(c->IsReachableFrom(r) && r.GetCompatibleTransports(true))
                  : !r.IsReachableFrom(*c))
      return false;
    if (r.IsNAT2NATOnly(*c)) return false;
  }
  if (q.highBandwidth ? !(r.GetCaps() & RouterInfo::eHighBandwidth) ||
                            r.GetVersion() < NETDB_MIN_HIGHBANDWIDTH_VERSION
                      : r.GetVersion() < NETDB_MIN_VERSION)
    return false;
  if (!r.IsECIES()) return false;
  if (r.IsHighCongestion(q.mediumCongestionIsHigh)) return false;
  if (q.checkReserved && c && (r.IsSameFamily(*c) || r.IsSameSubnet(*c))) return false;
  if (q.needRealProfile) {
    // A router without a profile fails here just like one whose profile is not real.
    auto profile = r.GetProfile();
    if (!profile || !profile->IsReal()) return false;
  }
  // An endpoint needs IPv4 in both directions, and in reverse it must be published as well.
  if (q.endpoint && !(r.IsV4() && (!q.reverse || r.IsPublished(true)))) return false;
  return true;
}

void NetDb::DrawScanNumbers(uint16_t rnd[3]) const {
  i2p::crypto::RandBytes(reinterpret_cast<uint8_t*>(rnd), 3 * sizeof(uint16_t));
}

// The filter runs with the router table's mutex held, so it must not call anything that takes that
// mutex again. The record is returned as a shared pointer and stays alive after the lock is gone.
template <typename Filter>
std::shared_ptr<const RouterInfo> NetDb::GetRandomRouter(Filter filter) const {
  uint16_t rnd[3];
  DrawScanNumbers(rnd);
  std::lock_guard<std::mutex> l(m_RouterInfosMutex);
  const size_t n = m_RouterInfos.size();
  // Must come before MakeRandomScan, which divides by n.
  if (!n) return nullptr;
  // Positions, not a walk from the table's start: the cost is that of the
  // records looked at, whatever the table's size.
  auto usable = [this, &filter](size_t i) {
    const auto& r = m_RouterInfos.At(i);
    return r && !r->IsUnreachable() && filter(r);
  };
  auto scan = MakeRandomScan(n, rnd[0], rnd[1], rnd[2]);
  // Returns the end of the range when nothing fits, which is how the steps below tell a miss from
  // a hit.
  auto find = [&usable](size_t from, size_t to) {
    for (size_t i = from; i < to; i++)
      if (usable(i)) return i;
    return to;
  };
  if (usable(scan.first)) return m_RouterInfos.At(scan.first);
  size_t i = find(scan.start, scan.stop);
  // The two remaining ranges are searched only after a miss, first the front of the table and then
  // its tail. A miss in the tail leaves i equal to n, which becomes null below.
  if (i == scan.stop) {
    i = find(0, scan.start);
    if (i == scan.start) i = find(scan.stop, n);
  }
  return i < n ? m_RouterInfos.At(i) : nullptr;
}

namespace {

// Client-tunnel hops and high-bandwidth hops need routers with a history
// while too few of the router's tunnel builds succeed.
bool SuccessGate(uint64_t uptime) {
  // Both conditions must hold, so early in the router's run a low success rate does not yet demand
  // real profiles.
  return NetDbTunnelsView().GetPreciseTunnelCreationSuccessRate() <
             NETDB_MIN_TUNNEL_CREATION_SUCCESS_RATE &&
         uptime > NETDB_CHECK_FOR_EXPIRATION_UPTIME;
}

// There are two separate unreachable marks, one on the record and one in the profile, and either
// rules the floodfill out. Asking the profile may also clear a mark that has run out.
bool IsUsableFloodfill(const std::shared_ptr<RouterInfo>& r,
                       const std::unordered_set<IdentHash>& excluded) {
  if (!r || r->IsUnreachable()) return false;
  auto profile = r->GetProfile();
  if (profile && profile->IsUnreachable()) return false;
  return !excluded.count(r->GetIdentHash());
}

}  // namespace

// A client tunnel is pickier in two ways: medium congestion counts as high, and real profiles are
// needed while the success gate is open. The query holds a plain pointer to the neighbour, which
// the compatibleWith parameter keeps alive until the scan ends.
std::shared_ptr<const RouterInfo> NetDb::GetRandomRouter(
    std::shared_ptr<const RouterInfo> compatibleWith, bool reverse, bool endpoint,
    bool clientTunnel, PeerOrdering* ordering) const {
  TunnelHopQuery q;
  q.compatibleWith = compatibleWith.get();
  q.reverse = reverse;
  q.endpoint = endpoint;
  q.mediumCongestionIsHigh = clientTunnel;
  q.needRealProfile = clientTunnel && SuccessGate(GetRouterUptime());
  q.checkReserved = IsCheckReserved();
  q.ordering = ordering;
  return GetRandomRouter(
      [&q](const std::shared_ptr<RouterInfo>& r) { return IsTunnelHopCandidate(*r, q); });
}

// There is no client-tunnel argument here: medium congestion counts as high for every caller, and
// the success gate alone decides whether a real profile is needed.
std::shared_ptr<const RouterInfo> NetDb::GetHighBandwidthRandomRouter(
    std::shared_ptr<const RouterInfo> compatibleWith, bool reverse, bool endpoint,
    PeerOrdering* ordering) const {
  TunnelHopQuery q;
  q.compatibleWith = compatibleWith.get();
  q.reverse = reverse;
  q.endpoint = endpoint;
  q.highBandwidth = true;
  q.mediumCongestionIsHigh = true;
  q.needRealProfile = SuccessGate(GetRouterUptime());
  q.checkReserved = IsCheckReserved();
  q.ordering = ordering;
  return GetRandomRouter(
      [&q](const std::shared_ptr<RouterInfo>& r) { return IsTunnelHopCandidate(*r, q); });
}

std::shared_ptr<const RouterInfo> NetDb::GetRandomSSU2PeerTestRouter(
    bool v4, const std::unordered_set<IdentHash>& excluded) const {
  return GetRandomRouter([v4, &excluded](const std::shared_ptr<RouterInfo>& r) {
    return !r->IsHidden() && r->IsECIES() && r->IsSSU2PeerTesting(v4) &&
           !excluded.count(r->GetIdentHash());
  });
}

std::shared_ptr<const RouterInfo> NetDb::GetRandomSSU2Introducer(
    bool v4, const std::unordered_set<IdentHash>& excluded) const {
  return GetRandomRouter([v4, &excluded](const std::shared_ptr<RouterInfo>& r) {
    return !r->IsHidden() && r->IsSSU2Introducer(v4) && !excluded.count(r->GetIdentHash());
  });
}

std::shared_ptr<const RouterInfo> NetDb::GetRandomRouterInFamily(int familyId) const {
  return GetRandomRouter(
      [familyId](const std::shared_ptr<RouterInfo>& r) { return r->IsFamily(familyId); });
}

// Distance is measured from the routing key, not from the destination itself, and nextDay picks
// the key of the following day. Gives null when no usable floodfill remains outside excluded.
std::shared_ptr<const RouterInfo> NetDb::GetClosestFloodfill(
    const IdentHash& destination, const std::unordered_set<IdentHash>& excluded,
    bool nextDay) const {
  IdentHash key = CreateRoutingKey(destination, nextDay);
  std::lock_guard<std::mutex> l(m_FloodfillsMutex);
  return m_Floodfills.FindClosest(key, [&excluded](const std::shared_ptr<RouterInfo>& r) {
    return IsUsableFloodfill(r, excluded);
  });
}

// Uses today's key only, and may give fewer than num hashes when not enough floodfills are usable.
std::vector<IdentHash> NetDb::GetClosestFloodfills(
    const IdentHash& destination, size_t num, const std::unordered_set<IdentHash>& excluded) const {
  IdentHash key = CreateRoutingKey(destination, false);
  std::vector<std::shared_ptr<RouterInfo>> found;
  {
    // Only the search needs the lock. The shared pointers in found keep the records alive while
    // their hashes are copied afterwards.
    std::lock_guard<std::mutex> l(m_FloodfillsMutex);
    found = m_Floodfills.FindClosest(key, num, [&excluded](const std::shared_ptr<RouterInfo>& r) {
      return IsUsableFloodfill(r, excluded);
    });
  }
  std::vector<IdentHash> hashes;
  hashes.reserve(found.size());
  for (const auto& r : found) hashes.push_back(r->GetIdentHash());
  return hashes;
}

}  // namespace data
}  // namespace i2p
