// Publishing the own record to the closest floodfills, and the periodic
// congestion and clean-up timers. Everything here runs on the "Router"
// thread.

#include <chrono>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "garlic/GarlicServices.h"
#include "garlic/RatchetPayload.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPProtocol.h"
#include "router/RouterService.h"

namespace i2p {

namespace {

// A tunnel's share of the wait for a confirmation, in milliseconds.
template <typename Tunnel>
int TunnelLatency(const Tunnel& tunnel) {
  // A tunnel type without the latency interface adds nothing to the wait. Otherwise a measured
  // mean is preferred to the estimate by hops: 3 hops without a measurement count as 3 *
  // ROUTER_INFO_PUBLISH_HOP_LATENCY.
  auto latency = dynamic_cast<const RouterTunnelLatency*>(&tunnel);
  if (!latency) return 0;
  if (latency->LatencyIsKnown()) return latency->GetMeanLatency();
  return latency->GetNumHops() * ROUTER_INFO_PUBLISH_HOP_LATENCY;
}

}  // namespace

// Arms a one-shot timer, so a periodic job has to arm it again from its handler. Cancelling can't
// recall a wait that has already expired and whose handler is queued: that handler still runs
// without operation_aborted, which is why the publish timers also compare a generation.
template <typename Handler>
static void ArmTimer(boost::asio::steady_timer& timer, std::chrono::milliseconds after,
                     Handler handler) {
  timer.expires_after(after);  // cancels a pending wait
  timer.async_wait([handler](const boost::system::error_code& ec) {
    if (ec != boost::asio::error::operation_aborted) handler();
  });
}

void RouterContext::ScheduleInitialPublish() {
  if (!m_Service) {
    LogPrint(eLogError, "Router: Publish timer is NULL");
    return;
  }
  // The initial, regular and resend waits share one timer and one generation counter. Each new
  // wait raises the counter, so a handler queued by an earlier wait finds a different number and
  // does nothing.
  uint64_t generation = ++m_PublishTimerGeneration;
  ArmTimer(m_Service->publishTimer, std::chrono::seconds(ROUTER_INFO_INITIAL_PUBLISH_INTERVAL),
           [this, generation] {
             if (generation == m_PublishTimerGeneration) HandleInitialPublishTimer();
           });
}

// Polls until the record is reachable by the transports, then passes control to the regular cycle.
// Until then it only keeps the signature fresh and waits for another interval.
void RouterContext::HandleInitialPublishTimer() {
  if (m_RouterInfo.IsReachableBy(i2p::data::RouterInfo::eAllTransports)) {
    UpdateCongestion();
    HandlePublishTimer();
  } else {
    UpdateTimestamp(i2p::util::GetSecondsSinceEpoch());
    ScheduleInitialPublish();
  }
}

// Starts a new round: the floodfills tried before and the old token are forgotten, then the first
// attempt is made. While the router is hidden or has limited connectivity nothing is sent, but the
// timer is armed again so that a later change is noticed.
void RouterContext::HandlePublishTimer() {
  UpdateTimestamp(i2p::util::GetSecondsSinceEpoch());
  if (m_IsHidden || IsLimitedConnectivity()) {
    SchedulePublish();
    return;
  }
  m_PublishExcluded.clear();
  m_PublishReplyToken = 0;
  if (m_IsFloodfill) {
    UpdateStats();
    // A floodfill could otherwise be chosen as the closest one to its own hash.
    m_PublishExcluded.insert(GetIdentHash());
  }
  SchedulePublishResend(Publish());
}

// Runs when no confirmation came in time or a message was dropped. Unlike HandlePublishTimer it
// keeps m_PublishExcluded, so the next attempt goes to another floodfill.
void RouterContext::HandlePublishResendTimer() {
  UpdateTimestamp(i2p::util::GetSecondsSinceEpoch());
  SchedulePublishResend(Publish());
}

void RouterContext::SchedulePublish() {
  if (!m_Service) {
    LogPrint(eLogError, "Router: Publish timer is NULL");
    return;
  }
  uint64_t generation = ++m_PublishTimerGeneration;
  // The remainder spreads the wait from the plain interval up to one second less than the interval
  // plus the variance.
  auto after = std::chrono::seconds(ROUTER_INFO_PUBLISH_INTERVAL +
                                    GetRng()() % ROUTER_INFO_PUBLISH_INTERVAL_VARIANCE);
  ArmTimer(m_Service->publishTimer, after, [this, generation] {
    if (generation == m_PublishTimerGeneration) HandlePublishTimer();
  });
}

void RouterContext::SchedulePublishResend(int delay) {
  if (!m_Service) {
    LogPrint(eLogError, "Router: Publish timer is NULL");
    return;
  }
  uint64_t generation = ++m_PublishTimerGeneration;
  ArmTimer(m_Service->publishTimer, std::chrono::milliseconds(delay), [this, generation] {
    if (generation == m_PublishTimerGeneration) HandlePublishResendTimer();
  });
}

// A drop callback may come from another thread, so the retry is posted to the service instead of
// touching the publish state directly. After the service has stopped nothing is posted.
void RouterContext::PostPublishResend() {
  auto* service = m_Service.get();
  if (!service || !service->IsRunning()) return;
  service->Post([this] { HandlePublishResendTimer(); });
}

std::shared_ptr<I2NPMessage> RouterContext::CreateOwnDatabaseStore(
    uint32_t replyToken, std::shared_ptr<const I2NPTunnelView> replyTunnel) {
  // The signed bytes are copied into the message: no re-signing meanwhile.
  std::lock_guard<std::recursive_mutex> l(m_RouterInfoMutex);
  return CreateDatabaseStoreMsg(GetSharedRouterInfo(), replyToken, std::move(replyTunnel));
}

// Makes one attempt and returns the milliseconds to wait before the next one. The caller arms the
// resend timer with that value; a confirmation replaces this wait with the regular one.
int RouterContext::Publish() {
  auto transports = GetRouterTransportsEntries();
  if (!transports->IsOnline || !transports->IsOnline()) return ROUTER_INFO_PUBLISH_RETRY_TIMEOUT;
  if (m_PublishExcluded.size() > ROUTER_INFO_MAX_PUBLISH_EXCLUDED_FLOODFILLS) {
    LogPrint(eLogError, "Router: Couldn't publish our RouterInfo to ",
             ROUTER_INFO_MAX_PUBLISH_EXCLUDED_FLOODFILLS, " closest routers. Try again");
    // Enough floodfills have failed to confirm, so the search starts over from the closest one.
    m_PublishExcluded.clear();
    UpdateTimestamp(i2p::util::GetSecondsSinceEpoch());
  }
  int delay = ROUTER_INFO_CONFIRMATION_TIMEOUT;
  auto netdb = GetRouterNetDbEntries();
  std::shared_ptr<const i2p::data::RouterInfo> floodfill;
  if (netdb->GetClosestFloodfill) floodfill = netdb->GetClosestFloodfill(GetIdentHash(), m_PublishExcluded);
  if (!floodfill) {
    LogPrint(eLogWarning, "Router: Can't find floodfill to publish our RouterInfo");
    return ROUTER_INFO_PUBLISH_RETRY_TIMEOUT;
  }
  const i2p::data::IdentHash floodfillHash = floodfill->GetIdentHash();
  uint32_t replyToken;
  i2p::crypto::RandBytes(reinterpret_cast<uint8_t*>(&replyToken), sizeof(replyToken));
  LogPrint(eLogInfo, "Router: Publishing our RouterInfo to ",
           i2p::data::GetIdentHashAbbreviation(floodfillHash), ". reply token=", replyToken);
  auto onDrop = [this] { PostPublishResend(); };

  bool connected = transports->IsConnected && transports->IsConnected(floodfillHash);
  bool restricted = transports->RoutesRestricted && transports->RoutesRestricted();
  // Goes direct over an existing session, or when the floodfill can be reached from our addresses
  // and neither limited connectivity nor restricted routes forbid a new one. In other cases the
  // record travels through exploratory tunnels.
  if (connected ||
      (floodfill->IsReachableFrom(m_RouterInfo) && !IsLimitedConnectivity() && !restricted)) {
    auto msg = CreateOwnDatabaseStore(replyToken, nullptr);
    if (msg && transports->SendMessage) {
      msg->dropCallback = onDrop;
      transports->SendMessage(floodfillHash, msg);
    }
  } else {
    auto tunnels = GetRouterTunnelsEntries();
    auto pool = tunnels->GetExploratoryPool ? tunnels->GetExploratoryPool() : nullptr;
    auto outbound =
        pool ? pool->GetNextOutboundTunnel(nullptr, floodfill->GetCompatibleTransports(false)) : nullptr;
    auto inbound =
        pool ? pool->GetNextInboundTunnel(nullptr, floodfill->GetCompatibleTransports(true)) : nullptr;
    // Both directions are needed: the outbound tunnel carries the record, and the inbound one is
    // named in the message as the way back for the confirmation.
    if (outbound && inbound) {
      auto msg = CreateOwnDatabaseStore(replyToken, inbound);
      if (msg) {
        msg->dropCallback = onDrop;
        // Encrypted to the floodfill's own key, so the last hop of the outbound tunnel can't read
        // the store message.
        auto garlic = i2p::garlic::WrapECIESX25519MessageForRouter(
            msg, floodfill->GetIdentity()->GetEncryptionPublicKey());
        if (garlic) outbound->SendTunnelDataMsgTo(floodfillHash.data(), 0, garlic);
      }
      // The confirmation comes back through both tunnels.
      delay += TunnelLatency(*outbound) + TunnelLatency(*inbound);
    } else {
      LogPrint(eLogWarning, "Router: Can't publish our RouterInfo. No tunnels. Try again in ",
               ROUTER_INFO_PUBLISH_RETRY_TIMEOUT, " milliseconds");
      delay = ROUTER_INFO_PUBLISH_RETRY_TIMEOUT;
    }
  }
  // Excluded even when nothing could be sent, so the next attempt picks a different floodfill. The
  // new token replaces the last one, so a late confirmation of an earlier attempt no longer
  // matches.
  m_PublishExcluded.insert(floodfillHash);
  m_PublishReplyToken = replyToken;
  return delay;
}

void RouterContext::HandleDeliveryStatus(std::shared_ptr<I2NPMessage> msg) {
  if (msg->GetPayloadLength() < 4) {
    LogPrint(eLogWarning, "Router: DeliveryStatus of ", msg->GetPayloadLength(), " bytes. Dropped");
    return;
  }
  uint32_t msgID = bufbe32toh(msg->GetPayload());
  // Zero means that no confirmation is awaited, so it must not match a message ID of zero. A match
  // ends the round, and SchedulePublish replaces the pending resend; other IDs belong to garlic
  // deliveries.
  if (m_PublishReplyToken && msgID == m_PublishReplyToken) {
    LogPrint(eLogInfo, "Router: Publishing confirmed. reply token=", m_PublishReplyToken);
    m_PublishExcluded.clear();
    m_PublishReplyToken = 0;
    SchedulePublish();
  } else
    GarlicDestination::ProcessDeliveryStatusMessage(std::move(msg));
}

void RouterContext::ScheduleCongestionUpdate() {
  if (!m_Service) {
    LogPrint(eLogError, "Router: Congestion update timer is NULL");
    return;
  }
  auto after = std::chrono::seconds(ROUTER_INFO_CONGESTION_UPDATE_INTERVAL +
                                    GetRng()() % ROUTER_INFO_CONGESTION_UPDATE_INTERVAL_VARIANCE);
  // The handler arms the timer again after its work, so one call keeps the updates going.
  ArmTimer(m_Service->congestionTimer, after, [this] {
    UpdateCongestion();
    ScheduleCongestionUpdate();
  });
}

void RouterContext::ScheduleCleanup() {
  if (!m_Service) {
    LogPrint(eLogError, "Router: Cleanup timer is NULL");
    return;
  }
  ArmTimer(m_Service->cleanupTimer, std::chrono::seconds(ROUTER_INFO_CLEANUP_INTERVAL), [this] {
    CleanupExpiredTags();
    ScheduleCleanup();
  });
}

}  // namespace i2p
