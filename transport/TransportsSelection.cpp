// First hops for tunnels, networks of addresses and the sessions per subnet.

#include <vector>

#include "base/NetUtil.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "netdb/NetDb.h"
#include "netdb/IdentMetrics.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"

namespace i2p {
namespace transport {

using i2p::data::IdentHash;
using i2p::data::RouterInfo;

boost::asio::ip::address Transports::GetNetworkAddress(const boost::asio::ip::address& addr) {
  if (addr.is_unspecified()) return addr;
  if (addr.is_v4()) {
    auto bytes = addr.to_v4().to_bytes();
    bytes[3] = 0;
    return boost::asio::ip::address_v4(bytes);
  }
  auto bytes = addr.to_v6().to_bytes();
  size_t keep = 7;  // /56
  if (i2p::util::net::IsYggdrasilAddress(addr)) {
    // For example, 300:1111:2222:3333::1 is counted under 200:1111:2222:3333::, together with the
    // router that owns the subnet.
    bytes[0] = 0x02;  // a router's 3xx: subnet belongs to its 2xx: address
    keep = 8;         // /64
  }
  for (size_t i = keep; i < bytes.size(); i++) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes);
}

boost::asio::ip::address Transports::GetNetworkAddress(std::shared_ptr<const TransportSession> session) {
  if (!session) return boost::asio::ip::address();
  return GetNetworkAddress(session->GetRemoteAddress());
}

// The lookup is exact, so callers pass a network from GetNetworkAddress, not a host address. A
// network without an entry counts as 0.
int Transports::GetSubnetCount(const boost::asio::ip::address& network) const {
  std::lock_guard<std::mutex> l(m_SubnetsMutex);
  auto it = m_Subnets.find(network);
  return it == m_Subnets.end() ? 0 : it->second;
}

int Transports::GetLocalDelay() const {
  return i2p::context.GetStatus() == eRouterStatusProxy ? 1000 : 0;
}

// One crowded network among the router's addresses is enough for true. The comparison is strict,
// so a count equal to the maximum still passes, and with the reserved check off nothing is counted
// at all.
bool Transports::IsTooManyConnectionsFromSubnet(std::shared_ptr<const RouterInfo> router) const {
  if (!router || !m_IsCheckReserved) return false;
  auto addresses = router->GetAddresses();
  if (!addresses) return false;
  for (const auto& a : *addresses) {
    if (!a || a->host.is_unspecified()) continue;
    auto network = GetNetworkAddress(a->host);
    if (!network.is_unspecified() && GetSubnetCount(network) > MAX_NUM_SESSIONS_FROM_SUBNET) return true;
  }
  return false;
}

// The table is scanned under the peers mutex: the manager's thread changes
// the record and the session lists of the same peers under it.
std::shared_ptr<const RouterInfo> Transports::GetRandomPeer(bool isHighBandwidth,
                                                            i2p::data::PeerOrdering* ordering) const {
  if (ordering && i2p::context.IsLimitedConnectivity()) ordering = nullptr;
  const uint64_t now = i2p::util::GetSecondsSinceEpoch();
  // Runs with the peers mutex held, since it reads the session list and writes the selection time.
  // A peer chosen at second T becomes eligible again only after T plus the interval has passed.
  auto accept = [&](const IdentHash& ident, Peer& peer) {
    if (peer.isTerminated || peer.lastSelectionTime + FIRST_HOP_SELECTION_INTERVAL >= now) return false;
    if (ordering && !ordering->IsFirstHop(ident)) return false;
    if (peer.router || !peer.IsConnected() || !peer.isEligible) return false;
    if (isHighBandwidth && !peer.isHighBandwidth) return false;
    const auto& session = peer.sessions.front();
    if (!session || session->GetSendQueueSize() > FIRST_HOP_MAX_SEND_QUEUE || session->IsSlow() ||
        session->IsBandwidthExceeded(peer.isHighBandwidth))
      return false;
    // GetSubnetCount takes the subnets mutex while the peers mutex is held, so code that needs
    // both must lock them in this order.
    if (m_IsCheckReserved) {
      auto network = GetNetworkAddress(session);
      if (!network.is_unspecified() && GetSubnetCount(network) > MAX_NUM_SESSIONS_FROM_SUBNET) return false;
    }
    // Stamped only on success, so peers that were merely examined stay available to later calls.
    peer.lastSelectionTime = now;
    return true;
  };
  IdentHash found;
  bool isFound = false;
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    if (m_Peers.empty()) return nullptr;
    // The copy gives access by index, which the random starting point and the ranges below rely
    // on.
    std::vector<std::pair<IdentHash, std::shared_ptr<Peer> > > peers(m_Peers.begin(), m_Peers.end());
    uint16_t r[3];
    i2p::crypto::RandBytes(reinterpret_cast<uint8_t*>(r), sizeof(r));
    const size_t size = peers.size();
    const size_t i = r[0] % size;
    auto tryRange = [&](size_t from, size_t to) {
      for (size_t k = from; k < to && !isFound; k++)
        if (accept(peers[k].first, *peers[k].second)) {
          found = peers[k].first;
          isFound = true;
        }
    };
    tryRange(i, i + 1);
    if (!isFound) {
      // The window around the failed pick is tried first, then the rest, so every peer gets a
      // chance. With 10 peers and r = {24, 6, 13}, i is 4, start is (2 + 4) / 2 = 3 and end is 4 +
      // 3 / 2 = 5; the passes cover 3 to 4, 0 to 2 and 5 to 9.
      const size_t start = i > 0 ? (r[1] % i + i) / 2 : 0;
      const size_t end = i < size - 1 ? i + (r[2] % (size - 1 - i)) / 2 : i;
      tryRange(start, end);
      tryRange(0, start);
      tryRange(end, size);
    }
  }
  // The netdb lookup happens after the peers mutex is released; it can still yield no router for
  // the hash found.
  return isFound ? i2p::data::netdb.FindRouter(found) : nullptr;
}

}  // namespace transport
}  // namespace i2p
