// Exploration: lookups of random keys that make floodfills name routers we
// do not know yet, on the exploration timer of "NetDbReq".

#include <algorithm>
#include <vector>

#include "base/Log.h"
#include "crypto/Random.h"
#include "data/RouterInfo.h"
#include "i2np/I2NPBuilders.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbRequests.h"
#include "netdb/NetDbServices.h"

namespace i2p {
namespace data {

namespace {
// Keeps the router store growing through a timer that rearms itself: each round sends lookups for
// random keys and returns the delay to the next round. Both the number of keys and the delay
// follow from how many routers are known, so a small store explores harder. Each key becomes an
// exploratory entry in the request table that ordinary lookups share, and goes out through tunnels
// or straight to the floodfill. The routers named in the answers are picked up by
// HandleDatabaseSearchReplyMsg.
constexpr size_t LARGE_NETDB = 2500;  // routers from which exploring slows down
constexpr int EXPLORATORY_INTERVAL = 55;             // s
constexpr int EXPLORATORY_INTERVAL_VARIANCE = 170;   // s, large store
constexpr int EXPLORATORY_SHORT_VARIANCE = 55;       // s, small store, before halving
constexpr size_t EXPLORATORY_KEYS_FACTOR = 800;
constexpr int MAX_EXPLORATORY_KEYS = 9;
}  // namespace

// Integer division, then the clamp: 100 known routers give 8 keys, 50 give 16 cut to 9, and 1000
// give 0 raised to 1. Zero routers must be answered first, since the count is the divisor.
int NetDbRequests::NumExploratoryKeys(size_t numRouters) {
  if (!numRouters) return 0;
  return static_cast<int>(
      std::clamp<size_t>(EXPLORATORY_KEYS_FACTOR / numRouters, 1, MAX_EXPLORATORY_KEYS));
}

// From 2500 routers on, the delay is 55 to 224 seconds; below that, 55 to 109 is halved by integer
// division, which gives 27 to 54 seconds.
int NetDbRequests::NextExplorationInterval(size_t numRouters) {
  if (numRouters >= LARGE_NETDB)
    return EXPLORATORY_INTERVAL + static_cast<int>(m_Rng() % EXPLORATORY_INTERVAL_VARIANCE);
  return (EXPLORATORY_INTERVAL + static_cast<int>(m_Rng() % EXPLORATORY_SHORT_VARIANCE)) / 2;
}

int NetDbRequests::ExploreRound() {
  size_t numRouters = m_NetDb.GetNumRouters();
  int next = NextExplorationInterval(numRouters);
  if (!numRouters)
    LogPrint(eLogError, "NetDbReq: No known routers, reseed seems to be totally failed");
  else if (NetDbTransportsView().IsOnlineAndRunning())
    Explore(NumExploratoryKeys(numRouters));
  return next;
}

void NetDbRequests::ScheduleExploratory(int seconds) {
  m_ExploratoryTimer.expires_after(std::chrono::seconds(seconds));
  m_ExploratoryTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    ScheduleExploratory(ExploreRound());
  });
}

void NetDbRequests::Explore(int numDestinations) {
  auto pool = NetDbTunnelsView().GetExploratoryPool();
  auto outbound = pool ? pool->GetNextOutboundTunnel(nullptr, 0xFF) : nullptr;
  auto inbound = pool ? pool->GetNextInboundTunnel(nullptr, 0xFF) : nullptr;
  // A lookup needs a way out and a way back for its reply; with either tunnel missing, the request
  // is created as direct.
  bool throughTunnels = outbound && inbound;
  LogPrint(eLogInfo, "NetDbReq: Exploring new ", numDestinations, " routers ...");
  NetDbTransportsView transports;
  std::vector<NetDbTunnelMessageBlock> msgs;
  for (int i = 0; i < numDestinations; i++) {
    IdentHash randomHash;
    i2p::crypto::RandBytes(randomHash, 32);
    auto dest = CreateRequest(randomHash, true, !throughTunnels, nullptr);
    if (!dest) {
      LogPrint(eLogWarning, "NetDbReq: Exploratory destination is requested already");
      return;
    }
    auto floodfill = m_NetDb.GetClosestFloodfill(randomHash, dest->GetExcludedPeers());
    if (!floodfill) {
      // Takes the entry that CreateRequest just made out of the table again, since no message will
      // go out for it.
      HandleRequestComplete(randomHash, nullptr);
      continue;
    }
    const IdentHash& ffHash = floodfill->GetIdentHash();
    // A session is there already: tunnels would only add delay.
    if (transports.IsConnected(ffHash)) throughTunnels = false;
    if (throughTunnels) {
      // Our own record first, so that the floodfill can answer us at all.
      auto store = CreateDatabaseStoreMsg();
      auto lookup = dest->CreateRequestMessage(floodfill, inbound);
      if (store) msgs.push_back({ffHash, 0, store});
      if (lookup) msgs.push_back({ffHash, 0, lookup});
    } else if (auto lookup = dest->CreateRequestMessage(ffHash)) {
      transports.SendMessage(ffHash, lookup);
    }
  }
  if (!msgs.empty() && outbound) outbound->SendTunnelDataMsgs(msgs);
}

}  // namespace data
}  // namespace i2p
