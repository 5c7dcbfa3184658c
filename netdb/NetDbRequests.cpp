// Outgoing lookups of router records: the request table, sending to the
// next floodfill, retries on the manage timer, search replies and completion.

#include "netdb/NetDbRequests.h"

#include <atomic>

#include <boost/asio/post.hpp>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "data/RouterInfo.h"
#include "garlic/RatchetPayload.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbRouter.h"
#include "netdb/NetDbServices.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"

namespace i2p {
namespace data {

namespace {
// Carries lookups from request to answer on one event loop. Calls from outside are posted to it,
// so the request table and the queue of discovered routers are used here without a lock.
// CreateRequest enters a request, SendNextRequest picks a floodfill for it, and a search reply, a
// dropped message or the manage timer moves it on until it is completed or fails. Hashes named in
// search replies feed new requests through RequestRouter. The periodic timers rearm themselves, so
// Start arms them before the loop runs and Stop ends the loop before it clears the state.
std::atomic<int> g_ExplorationStartDelay{NETDB_EXPLORATION_START_DELAY};
}  // namespace

// Start reads the value once, when it arms the first exploration, so a later change waits for the
// next start.
void SetExplorationStartDelay(int seconds) { g_ExplorationStartDelay = seconds; }
int GetExplorationStartDelay() { return g_ExplorationStartDelay; }

NetDbRequests::NetDbRequests(NetDb& netdb)
    : RunnableServiceWithWork("NetDbReq"),
      m_NetDb(netdb),
      m_ManageRequestsTimer(GetIOService()),
      m_ExploratoryTimer(GetIOService()),
      m_CleanupTimer(GetIOService()),
      m_DiscoveredRoutersTimer(GetIOService()),
      m_Rng(static_cast<std::mt19937::result_type>(i2p::util::GetMonotonicMicroseconds() %
                                                    1000000)) {}

NetDbRequests::~NetDbRequests() { Stop(); }

void NetDbRequests::Start() {
  if (IsRunning()) return;
  // Armed before the thread runs, so that no timer is touched by two threads.
  ScheduleManageRequests();
  ScheduleCleanup();
  // This starts a chain that rearms itself, so a router that is hidden at this moment does no
  // exploring on the timer until the service is started again.
  if (!i2p::context.IsHidden()) ScheduleExploratory(GetExplorationStartDelay());
  StartIOService();
}

void NetDbRequests::Stop() {
  if (!IsRunning()) return;
  // The loop ends first: the timers, table and queue below belong to its handlers and may be
  // changed here only once none of them runs.
  StopIOService(true);
  m_ManageRequestsTimer.cancel();
  m_ExploratoryTimer.cancel();
  m_CleanupTimer.cancel();
  m_DiscoveredRoutersTimer.cancel();
  // Callers still waiting learn that nothing was found.
  m_RequestedDestinations.clear();
  m_DiscoveredRouterHashes.clear();
  m_RequestedDestinationsPool.CleanUpMt();
}

// Posted work holds a weak reference: the queue of the event loop belongs to
// this object, and a strong one would keep it alive through its own queue
// after a stop. Once the owner has let go, the work has no one to serve.
void NetDbRequests::PostRequestDestination(const IdentHash& destination,
                                           RequestCompleteCallback complete, bool direct) {
  boost::asio::post(GetIOService(), [weak = weak_from_this(), destination,
                                     complete = std::move(complete), direct]() mutable {
    if (auto self = weak.lock()) self->RequestDestination(destination, std::move(complete), direct);
  });
}

void NetDbRequests::PostDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage> msg) {
  if (!msg) return;
  boost::asio::post(GetIOService(), [weak = weak_from_this(), msg = std::move(msg)]() {
    if (auto self = weak.lock()) self->HandleDatabaseSearchReplyMsg(msg);
  });
}

// Completion is queued instead of run in place, so callbacks start from the event loop and not
// from inside the caller.
void NetDbRequests::RequestComplete(const IdentHash& ident, std::shared_ptr<RouterInfo> r) {
  boost::asio::post(GetIOService(), [weak = weak_from_this(), ident, r = std::move(r)]() {
    if (auto self = weak.lock()) self->HandleRequestComplete(ident, r);
  });
}

// Returns the new request only when the key was not in the table; the caller then has to send it.
// Null means that the key is there already, active or finished but still kept, and that the
// callback has been dealt with here.
std::shared_ptr<RequestedDestination> NetDbRequests::CreateRequest(
    const IdentHash& destination, bool isExploratory, bool direct,
    RequestCompleteCallback complete) {
  auto dest = m_RequestedDestinationsPool.AcquireSharedMt(destination, isExploratory, direct);
  // A floodfill never asks itself.
  if (i2p::context.IsFloodfill()) dest->ExcludePeer(GetOwnIdentHash());
  dest->AddRequestComplete(complete);
  auto [it, inserted] = m_RequestedDestinations.emplace(destination, dest);
  if (inserted) return dest;
  // The object that lost to the existing entry gives up its callback, which is dealt with below;
  // otherwise one callback would hang on two requests.
  dest->ResetRequestComplete();
  if (complete) {
    if (it->second->IsActive())
      it->second->AddRequestComplete(std::move(complete));
    else
      complete(nullptr);  // finished a moment ago: the answer was that
  }
  return nullptr;
}

std::shared_ptr<RequestedDestination> NetDbRequests::FindRequest(const IdentHash& ident) const {
  auto it = m_RequestedDestinations.find(ident);
  return it != m_RequestedDestinations.end() ? it->second : nullptr;
}

void NetDbRequests::RequestDestination(const IdentHash& destination,
                                       RequestCompleteCallback complete, bool direct) {
  auto dest = CreateRequest(destination, false, direct, std::move(complete));
  if (dest) {
    // Nothing was sent, so no reply can finish this request; the posted completion ends it after
    // we have returned.
    if (!SendNextRequest(dest)) RequestComplete(destination, nullptr);
  } else
    LogPrint(eLogWarning, "NetDbReq: Destination ", destination.ToBase64(),
             " is requested already or cached");
}

// Returns true once a lookup has been handed over for sending. On false nothing is completed here:
// the caller must fail the request or leave it to ManageRequests. Exploratory requests are
// refused, since Explore sends those itself.
bool NetDbRequests::SendNextRequest(std::shared_ptr<RequestedDestination> dest) {
  if (!dest || !dest->IsActive() || dest->IsExploratory()) return false;
  const IdentHash& key = dest->GetDestination();
  if (dest->GetNumAttempts() >= MAX_NUM_REQUEST_ATTEMPTS) {
    LogPrint(eLogWarning, "NetDbReq: ", key.ToBase64(), " not found after ",
             MAX_NUM_REQUEST_ATTEMPTS, " attempts");
    return false;
  }
  auto floodfill = m_NetDb.GetClosestFloodfill(key, dest->GetExcludedPeers());
  if (!floodfill) {
    LogPrint(eLogWarning, "NetDbReq: No more floodfills for ", key.ToBase64(), " after ",
             dest->GetNumAttempts(), "attempts");
    return false;
  }
  const IdentHash& ffHash = floodfill->GetIdentHash();
  NetDbTransportsView transports;
  bool direct = dest->IsDirect();
  if (direct) {
    // Direct is a wish: it holds if our own record shows the floodfill to be reachable or if there
    // is a session already. Otherwise this attempt falls back to tunnels.
    auto own = GetOwnRouterInfo();
    if (!(own && floodfill->IsReachableFrom(*own)) && !transports.IsConnected(ffHash))
      direct = false;
  }
  // A dropped lookup moves on to the next floodfill at once.
  auto onDrop = [weak = weak_from_this(), dest]() {
    if (!dest->IsActive()) return;
    auto self = weak.lock();
    if (!self) return;
    // Posted, so that the retry runs on the event loop wherever the drop was reported. The request
    // can finish in between, hence the second check. A retry that cannot be sent is not failed
    // here; ManageRequests gets to it later.
    boost::asio::post(self->GetIOService(), [weak = std::weak_ptr<NetDbRequests>(self), dest]() {
      auto s = weak.lock();
      if (s && dest->IsActive()) s->SendNextRequest(dest);
    });
  };
  if (direct) {
    LogPrint(eLogDebug, "NetDbReq: Try ", key.ToBase64(), " at ", dest->GetNumAttempts(),
             " floodfill ", ffHash.ToBase64(), " directly");
    auto msg = dest->CreateRequestMessage(ffHash);
    if (!msg) return false;
    // Set before sending, since the message may be dropped as soon as it is handed over.
    msg->dropCallback = onDrop;
    transports.SendMessage(ffHash, msg);
    return true;
  }
  auto pool = NetDbTunnelsView().GetExploratoryPool();
  if (!pool) {
    LogPrint(eLogWarning, "NetDbReq: Exploratory pool is not ready");
    return false;
  }
  auto outbound = pool->GetNextOutboundTunnel(nullptr, 0xFF);
  auto inbound = pool->GetNextInboundTunnel(nullptr, 0xFF);
  if (!inbound) LogPrint(eLogWarning, "NetDbReq: No inbound tunnels");
  if (!outbound) LogPrint(eLogWarning, "NetDbReq: No outbound tunnels");
  // The lookup leaves by one tunnel and its answer returns by the other, so one alone is of no
  // use.
  if (!outbound || !inbound) return false;
  LogPrint(eLogDebug, "NetDbReq: Try ", key.ToBase64(), " at ", dest->GetNumAttempts(),
           " floodfill ", ffHash.ToBase64(), " through tunnels");
  auto msg = dest->CreateRequestMessage(floodfill, inbound);
  if (!msg) return false;
  msg->dropCallback = onDrop;
  // The floodfill alone reads it: the outbound endpoint must not.
  auto wrapped = i2p::garlic::WrapECIESX25519MessageForRouter(
      msg, floodfill->GetIdentity()->GetEncryptionPublicKey());
  if (!wrapped) return false;
  // Tunnel ID 0 addresses the floodfill itself and not a tunnel behind it.
  outbound->SendTunnelDataMsgTo(ffHash, 0, wrapped);
  return true;
}

// Finishes the request with the record found, or as failed when r is null. An ident without an
// entry in the table is ignored.
void NetDbRequests::HandleRequestComplete(const IdentHash& ident, std::shared_ptr<RouterInfo> r) {
  auto it = m_RequestedDestinations.find(ident);
  if (it == m_RequestedDestinations.end()) return;
  auto dest = it->second;
  // Erased before the request is told its result; dest keeps the object alive until then.
  if (dest->IsExploratory()) m_RequestedDestinations.erase(it);
  // Finished requests of other kinds stay a while, so that asking again at
  // once gets the same answer without a lookup.
  if (r)
    dest->Success(std::move(r));
  else
    dest->Fail();
}

// One pass with three cases: finished requests leave when the cache time, counted from their
// creation, is over; exploratory ones wait for their deadline without a retry; the others are
// retried or failed. The time is in milliseconds since the epoch.
void NetDbRequests::ManageRequests(uint64_t now) {
  for (auto it = m_RequestedDestinations.begin(); it != m_RequestedDestinations.end();) {
    auto dest = it->second;
    if (!dest->IsActive() && now >= dest->GetCreationTime() + REQUEST_CACHE_TIME) {
      it = m_RequestedDestinations.erase(it);
      continue;
    }
    if (dest->IsExploratory()) {
      if (now >= dest->GetCreationTime() + MAX_EXPLORATORY_REQUEST_TIME) {
        dest->Fail();
        it = m_RequestedDestinations.erase(it);
      } else
        ++it;
      continue;
    }
    if (now < dest->GetCreationTime() + MAX_REQUEST_TIME) {
      // A lookup sent directly has its own waiting time, apart from one sent through tunnels. Only
      // after that wait is the next floodfill tried, and the request fails if nothing can be sent.
      uint64_t wait = dest->IsSentDirectly() ? MIN_DIRECT_REQUEST_TIME : MIN_REQUEST_TIME;
      if (now > dest->GetLastRequestTime() + wait && !SendNextRequest(dest)) dest->Fail();
    } else
      dest->Fail();
    ++it;
  }
}

// First moves the request on or ends it, then uses the hashes in the reply as leads for new
// requests. The payload holds the key (32 bytes), the number of hashes (1) and 32 bytes for each
// hash.
void NetDbRequests::HandleDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage> msg) {
  const uint8_t* buf = msg->GetPayload();
  size_t len = msg->GetPayloadLength();
  if (len < 33) {
    LogPrint(eLogError, "NetDbReq: DatabaseSearchReply is too short ", len, ". Dropped");
    return;
  }
  IdentHash key(buf);
  size_t num = buf[32];
  // Three hashes need 33 + 96 = 129 bytes; further bytes behind the last hash are allowed.
  if (33 + num * 32 > len) {
    LogPrint(eLogError, "NetDbReq: DatabaseSearchReply of ", len, " bytes can't hold ", num,
             " hashes. Dropped");
    return;
  }
  std::string keyText = CheckLogLevel(eLogInfo) ? key.ToBase64() : std::string();
  LogPrint(eLogDebug, "NetDbReq: DatabaseSearchReply for ", keyText, " num=", num);
  auto dest = FindRequest(key);
  // Hashes are used only if we asked for this key and still wait. The shared pointer also keeps
  // the request readable below, after HandleRequestComplete has erased an exploratory one.
  if (!dest || !dest->IsActive()) {
    LogPrint(eLogInfo, "NetDbReq: Unsolicited or late database search reply for ", keyText);
    return;
  }
  // For an exploratory key the list of routers is itself the result, so the request ends here
  // without a record.
  if (dest->IsExploratory())
    HandleRequestComplete(key, nullptr);
  else if (!num && dest->GetNumAttempts() >= 3)
    HandleRequestComplete(key, nullptr);  // nobody knows more than we asked
  else if (!SendNextRequest(dest))
    HandleRequestComplete(key, nullptr);

  if (num > NETDB_MAX_NUM_SEARCH_REPLY_PEER_HASHES) {
    LogPrint(eLogWarning, "NetDbReq: Too many peer hashes ", num,
             " in database search reply, Reduced to ", NETDB_MAX_NUM_SEARCH_REPLY_PEER_HASHES);
    // Hashes beyond the limit are ignored; the size check above was made against the full number.
    num = NETDB_MAX_NUM_SEARCH_REPLY_PEER_HASHES;
  }
  const uint8_t* hashes = buf + 33;
  if (dest->IsExploratory()) {
    // Hashes left from an earlier reply are requested at once, without further pacing, so the
    // queue holds the names from one reply at a time.
    for (const auto& h : m_DiscoveredRouterHashes) RequestRouter(h);
    m_DiscoveredRouterHashes.clear();
    // The pending wait belonged to the old queue and must end even if the new reply is empty and
    // arms no other.
    m_DiscoveredRoutersTimer.cancel();
    for (size_t i = 0; i < num; i++) {
      IdentHash router(hashes + 32 * i);
      LogPrint(eLogDebug, "NetDbReq: ", i, ": ", router.ToBase64());
      m_DiscoveredRouterHashes.push_back(router);
    }
    if (!m_DiscoveredRouterHashes.empty()) ScheduleDiscoveredRoutersRequest();
  } else {
    for (size_t i = 0; i < num; i++) RequestRouter(IdentHash(hashes + 32 * i));
  }
}

// Asks for a router's record unless the stored one is recent enough or the router is banned. No
// callback is passed, so nobody waits for the outcome here.
void NetDbRequests::RequestRouter(const IdentHash& router) {
  auto r = m_NetDb.FindRouter(router);
  if (r && r->GetTimestamp() + ROUTER_INFO_FRESH_AGE >= i2p::util::GetMillisecondsSinceEpoch()) {
    LogPrint(eLogDebug, "NetDbReq: [:|||:]");
    return;
  }
  LogPrint(eLogDebug, "NetDbReq: Found new/outdated router. Requesting RouterInfo...");
  if (IsRouterBanned(router))
    LogPrint(eLogDebug, "NetDbReq: Router ", router.ToBase64(), " is banned. Skipped");
  else
    RequestDestination(router, nullptr, true);
}

// Takes one hash for each call and tells whether more are left: three queued hashes give true,
// true, false.
bool NetDbRequests::RequestNextDiscovered() {
  if (m_DiscoveredRouterHashes.empty()) return false;
  // A copy, because pop_front destroys the element before RequestRouter uses it.
  IdentHash router = m_DiscoveredRouterHashes.front();
  m_DiscoveredRouterHashes.pop_front();
  RequestRouter(router);
  return !m_DiscoveredRouterHashes.empty();
}

void NetDbRequests::ScheduleManageRequests() {
  m_ManageRequestsTimer.expires_after(std::chrono::milliseconds(
      MANAGE_REQUESTS_INTERVAL + m_Rng() % MANAGE_REQUESTS_INTERVAL_VARIANCE));
  // The handler holds a bare this, so the loop must have stopped before the object goes; the
  // destructor sees to that through Stop.
  m_ManageRequestsTimer.async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait must not rearm the timer, or the cancel would be undone.
    if (ec == boost::asio::error::operation_aborted) return;
    // Without an exploratory pool the round is skipped, so nothing is retried or timed out, but
    // the timer keeps running.
    if (NetDbTunnelsView().GetExploratoryPool())
      ManageRequests(i2p::util::GetMillisecondsSinceEpoch());
    ScheduleManageRequests();
  });
}

void NetDbRequests::ScheduleCleanup() {
  m_CleanupTimer.expires_after(std::chrono::seconds(REQUESTED_DESTINATIONS_POOL_CLEANUP_INTERVAL));
  m_CleanupTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    m_RequestedDestinationsPool.CleanUpMt();
    ScheduleCleanup();
  });
}

void NetDbRequests::ScheduleDiscoveredRoutersRequest() {
  // Setting a new expiry cancels a wait still pending, whose handler then returns on
  // operation_aborted, so two chains never run side by side.
  m_DiscoveredRoutersTimer.expires_after(std::chrono::milliseconds(
      DISCOVERED_REQUEST_INTERVAL + m_Rng() % DISCOVERED_REQUEST_INTERVAL_VARIANCE));
  m_DiscoveredRoutersTimer.async_wait(
      [this](const boost::system::error_code& ec) { HandleDiscoveredRoutersTimer(ec); });
}

void NetDbRequests::HandleDiscoveredRoutersTimer(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  // The chain ends with the last hash; the next exploratory reply that names routers starts it
  // again.
  if (RequestNextDiscovered()) ScheduleDiscoveredRoutersRequest();
}

}  // namespace data
}  // namespace i2p
