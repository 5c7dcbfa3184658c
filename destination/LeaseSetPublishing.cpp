/*
 * Keeps a destination's own lease set stored at a floodfill router. A new lease set passes from
 * SetLeaseSet to Publish, which picks a floodfill and two tunnels, sends the store and waits for a
 * delivery status; once confirmed, a lookup checks what the network returns and publishes again on
 * a mismatch. m_PublishReplyToken is the state of this loop: 0 is idle, PUBLISH_NOT_READY_TOKEN
 * marks a retry wait, and a larger value is the store awaiting confirmation. m_ExcludedFloodfills
 * holds the routers already tried in the current round. m_LeaseSet is read and replaced under
 * m_LeaseSetMutex.
 */
#include <algorithm>

#include <boost/asio/post.hpp>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "data/LeaseSet.h"
#include "data/LocalLeaseSet.h"
#include "data/RouterInfo.h"
#include "destination/Destination.h"
#include "destination/DestinationNetDb.h"
#include "destination/TunnelLatency.h"
#include "i2np/I2NPLeaseSetBuilders.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace client {

std::shared_ptr<const data::LocalLeaseSet> LeaseSetDestination::GetLeaseSetMt() const {
  std::lock_guard<std::mutex> l(m_LeaseSetMutex);
  return m_LeaseSet;
}

// The first call builds the lease set on demand, and the result can still be null because
// UpdateLeaseSet gives up when no inbound tunnel exists. For an encrypted lease set callers get
// the inner one if there is one, not the outer record that Publish stores.
std::shared_ptr<const data::LocalLeaseSet> LeaseSetDestination::GetLeaseSet() {
  if (!m_Pool) return nullptr;
  if (!GetLeaseSetMt()) UpdateLeaseSet();
  auto ls = GetLeaseSetMt();
  if (ls && IsEncryptedLeaseSet()) {
    auto inner = ls->GetInnerLeaseSet();
    if (inner) return inner;
  }
  return ls;
}

void LeaseSetDestination::SetLeaseSetUpdated(bool post) {
  if (post)
    Post([s = shared_from_this()]() { s->UpdateLeaseSet(); });
  else
    UpdateLeaseSet();
}

void LeaseSetDestination::UpdateLeaseSet() {
  if (!m_Pool) return;
  // Two more than the current count are asked for, capped by MAX_LEASES: with 3 inbound tunnels
  // the request is for 5, if the cap allows.
  int numTunnels = std::min(m_Pool->GetNumInboundTunnels() + 2, MAX_LEASES);
  auto tunnels = m_Pool->GetInboundTunnels(numTunnels);
  if (tunnels.empty()) {
    LogPrint(eLogInfo, "Destination: No inbound tunnels for LeaseSet");
    return;
  }
  CreateNewLeaseSet(tunnels);
}

void LeaseSetDestination::SetLeaseSet(std::shared_ptr<const data::LocalLeaseSet> newLeaseSet) {
  {
    std::lock_guard<std::mutex> l(m_LeaseSetMutex);
    m_LeaseSet = std::move(newLeaseSet);
  }
  // Called after the lock is released: m_LeaseSetMutex is not recursive, so code reached from here
  // that reads the lease set through GetLeaseSetMt would otherwise deadlock.
  garlic::GarlicDestination::SetLeaseSetUpdated();
  if (m_IsPublic)
    Post([s = shared_from_this()]() {
      // A verification still due would look up the new lease set before any floodfill had it, and
      // take the mismatch for a lost store.
      s->m_PublishVerificationTimer.cancel();
      s->Publish();
    });
}

void LeaseSetDestination::Publish() {
  auto leaseSet = GetLeaseSetMt();
  if (!leaseSet || !m_Pool) {
    LogPrint(eLogError, "Destination: Can't publish non-existing LeaseSet");
    return;
  }
  if (!m_IsPublic) {
    // Made non-public by a reconfiguration while a verification was due.
    LogPrint(eLogDebug, "Destination: LeaseSet is not published");
    return;
  }
  // Nothing is lost by returning here. If the pending store fails, the retry reads the lease set
  // afresh; if it is confirmed, the later verification compares the current lease set and
  // publishes on a difference.
  if (m_PublishReplyToken) {
    LogPrint(eLogDebug, "Destination: Publishing LeaseSet is pending");
    return;
  }
  uint64_t ts = i2p::util::GetSecondsSinceEpoch();
  if (ts < m_LastSubmissionTime + PUBLISH_MIN_INTERVAL) {
    LogPrint(eLogDebug, "Destination: Publishing LeaseSet is too fast. Wait for ", PUBLISH_MIN_INTERVAL, " seconds");
    // Due when the interval since the last store ends, however many new
    // lease sets come meanwhile: waiting the whole interval anew for each
    // put the store off for as long as they came faster than that (a pool
    // whose tunnel tests fail makes one every pass), and the floodfill
    // never got the lease set.
    if (m_PublishDelayTimer.expiry() > std::chrono::steady_clock::now()) return;
    // The interval test above keeps this unsigned difference positive. With an interval of 20, a
    // last store at 100 and now 107, the timer runs for 100 + 20 - 107 = 13 seconds.
    m_PublishDelayTimer.expires_after(std::chrono::seconds(m_LastSubmissionTime + PUBLISH_MIN_INTERVAL - ts));
    m_PublishDelayTimer.async_wait(
        [s = shared_from_this()](const boost::system::error_code& ecode) { s->HandlePublishDelayTimer(ecode); });
    return;
  }
  std::shared_ptr<const data::RouterInfo> floodfill;
  std::shared_ptr<tunnel::OutboundTunnel> outbound;
  std::shared_ptr<tunnel::InboundTunnel> inbound;
  if (!ChooseFloodfillAndTunnels(leaseSet->GetStoreHash(), floodfill, outbound, inbound)) return;
  SendStore(leaseSet, floodfill, outbound, inbound);
  m_LastSubmissionTime = ts;
}

namespace {

struct StoreRoute {
  std::shared_ptr<const data::RouterInfo> floodfill;
  std::shared_ptr<tunnel::OutboundTunnel> outbound;
  std::shared_ptr<tunnel::InboundTunnel> inbound;
};

// The floodfill must not be null, as its transports limit both choices: the outbound tunnel's end
// has to reach it, and it has to reach the inbound tunnel's gateway. Either result may be null,
// which the caller checks.
void ChooseTunnels(tunnel::TunnelPool& pool, StoreRoute& route) {
  route.outbound = pool.GetNextOutboundTunnel(nullptr, route.floodfill->GetCompatibleTransports(false));
  route.inbound = pool.GetNextInboundTunnel(nullptr, route.floodfill->GetCompatibleTransports(true));
}

}  // namespace

bool LeaseSetDestination::ChooseFloodfillAndTunnels(const data::IdentHash& storeHash,
                                                    std::shared_ptr<const data::RouterInfo>& floodfill,
                                                    std::shared_ptr<tunnel::OutboundTunnel>& outbound,
                                                    std::shared_ptr<tunnel::InboundTunnel>& inbound) {
  auto netDb = GetDestinationNetDb();
  StoreRoute route;
  route.floodfill = netDb->GetClosestFloodfill(storeHash, m_ExcludedFloodfills);
  if (!route.floodfill && !m_ExcludedFloodfills.empty()) {
    // Every floodfill has had its try: the round starts again at the closest,
    // or a network with one floodfill would stop publishing after one loss.
    m_ExcludedFloodfills.clear();
    route.floodfill = netDb->GetClosestFloodfill(storeHash, m_ExcludedFloodfills);
  }
  if (!route.floodfill) {
    LogPrint(eLogError, "Destination: Can't publish LeaseSet, no more floodfills found");
    return NotReadyToPublish();
  }
  ChooseTunnels(*m_Pool, route);
  if (!route.outbound || !route.inbound) {
    // With one direction empty no other floodfill would help, so none is excluded; the null tunnel
    // then leads to the failure return below.
    if (m_Pool->GetInboundTunnels().empty() || m_Pool->GetOutboundTunnels().empty())
      LogPrint(eLogDebug, "Destination: No tunnels in pool");
    else {
      LogPrint(eLogInfo, "Destination: No compatible tunnels with ", route.floodfill->GetIdentHashBase64(),
               ". Trying another floodfill");
      m_ExcludedFloodfills.insert(route.floodfill->GetIdentHash());
      route.floodfill = netDb->GetClosestFloodfill(storeHash, m_ExcludedFloodfills);
      if (route.floodfill) {
        ChooseTunnels(*m_Pool, route);
        if (!route.outbound) LogPrint(eLogError, "Destination: Can't publish LeaseSet. No outbound tunnels");
        if (!route.inbound) LogPrint(eLogError, "Destination: Can't publish LeaseSet. No inbound tunnels");
      } else
        LogPrint(eLogError, "Destination: Can't publish LeaseSet, no more floodfills found");
    }
    if (!route.floodfill || !route.outbound || !route.inbound) return NotReadyToPublish();
  }
  floodfill = route.floodfill;
  outbound = route.outbound;
  inbound = route.inbound;
  return true;
}

// Turns a failed choice into a timed retry. The token has to be non-zero here: it keeps Publish
// from starting another attempt meanwhile, and HandlePublishConfirmationTimer ignores a wait that
// ends with token 0.
bool LeaseSetDestination::NotReadyToPublish() {
  m_ExcludedFloodfills.clear();
  m_PublishReplyToken = PUBLISH_NOT_READY_TOKEN;
  LogPrint(eLogInfo, "Destination: Can't publish LeaseSet because destination is not ready. Try publishing again after ",
           PUBLISH_CONFIRMATION_TIMEOUT, " milliseconds");
  ArmConfirmationTimer(PUBLISH_CONFIRMATION_TIMEOUT);
  return false;
}

void LeaseSetDestination::SendStore(std::shared_ptr<const data::LocalLeaseSet> leaseSet,
                                    std::shared_ptr<const data::RouterInfo> floodfill,
                                    std::shared_ptr<tunnel::OutboundTunnel> outbound,
                                    std::shared_ptr<tunnel::InboundTunnel> inbound) {
  // Excluded before the outcome is known, so that a retry after a lost confirmation goes to the
  // next closest floodfill. A confirmation empties the set.
  m_ExcludedFloodfills.insert(floodfill->GetIdentHash());
  LogPrint(eLogDebug, "Destination: Publish LeaseSet of ", GetIdentHash().ToBase32());
  // 0 and 1 mean "nothing pending" and "not ready".
  do i2p::crypto::RandBytes(&m_PublishReplyToken, sizeof(m_PublishReplyToken));
  while (m_PublishReplyToken <= PUBLISH_NOT_READY_TOKEN);
  auto msg = WrapMessageForRouter(floodfill, i2p::CreateDatabaseStoreMsg(leaseSet, m_PublishReplyToken, inbound));
  // The store travels through the outbound tunnel and its confirmation through the inbound one, so
  // both latencies extend the wait: a base of 5000 with 400 and 600 would give 6000 milliseconds.
  int timeout = PUBLISH_CONFIRMATION_TIMEOUT + TunnelLatency(*inbound) + TunnelLatency(*outbound);
  ArmConfirmationTimer(timeout);
  if (!msg) return;  // the confirmation timer tries again
  std::weak_ptr<LeaseSetDestination> weak = shared_from_this();
  msg->dropCallback = [weak]() {
    if (auto s = weak.lock())
      s->Post([s]() {
        // A dropped message need not wait for the timeout. The cancelled wait ends with
        // operation_aborted and is ignored, while the direct call with a success code retries;
        // Publish still applies its minimum interval.
        s->m_PublishConfirmationTimer.cancel();
        s->HandlePublishConfirmationTimer(boost::system::error_code(), 0);
      });
  };
  outbound->SendTunnelDataMsgTo(floodfill->GetIdentHash(), 0, msg);
}

void LeaseSetDestination::ArmConfirmationTimer(int timeout) {
  m_PublishConfirmationTimer.expires_after(std::chrono::milliseconds(timeout));
  m_PublishConfirmationTimer.async_wait([s = shared_from_this(), timeout](const boost::system::error_code& ecode) {
    s->HandlePublishConfirmationTimer(ecode, timeout);
  });
}

void LeaseSetDestination::HandlePublishConfirmationTimer(const boost::system::error_code& ecode, int timeout) {
  if (ecode == boost::asio::error::operation_aborted || !m_PublishReplyToken) return;
  LogPrint(eLogWarning, "Destination: Publish confirmation was not received in ", timeout,
           " milliseconds or failed. will try again");
  // Cleared first, or Publish would take the old store as still pending and return.
  m_PublishReplyToken = 0;
  Publish();
}

void LeaseSetDestination::HandlePublishDelayTimer(const boost::system::error_code& ecode) {
  if (ecode != boost::asio::error::operation_aborted) Publish();
}

void LeaseSetDestination::HandleDeliveryStatusMessage(uint32_t msgID) {
  // The second test matters when no store is pending: an ID equal to the idle or the not-ready
  // token must not count as a confirmation, and goes to the base class like a foreign ID.
  if (msgID != m_PublishReplyToken || msgID <= PUBLISH_NOT_READY_TOKEN) {
    garlic::GarlicDestination::HandleDeliveryStatusMessage(msgID);
    return;
  }
  LogPrint(eLogDebug, "Destination: Publishing LeaseSet confirmed for ", GetIdentHash().ToBase32());
  m_ExcludedFloodfills.clear();
  m_PublishReplyToken = 0;
  m_PublishVerificationTimer.expires_after(std::chrono::seconds(
      PUBLISH_VERIFICATION_TIMEOUT + static_cast<int>(GetRng()() % PUBLISH_VERIFICATION_TIMEOUT_VARIANCE)));
  m_PublishVerificationTimer.async_wait(
      [s = shared_from_this()](const boost::system::error_code& ecode) { s->HandlePublishVerificationTimer(ecode); });
}

void LeaseSetDestination::HandlePublishVerificationTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  auto ls = GetLeaseSetMt();
  if (!ls) {
    LogPrint(eLogWarning, "Destination: Couldn't verify LeaseSet for ", GetIdentHash().ToBase32());
    return;
  }
  std::weak_ptr<LeaseSetDestination> weak = shared_from_this();
  // The answer is compared with ls, the lease set held when the lookup began. A match schedules
  // the next regular check; a different or missing record publishes again.
  RequestLeaseSet(ls->GetStoreHash(), [weak, ls](std::shared_ptr<data::LeaseSet> leaseSet) {
    auto s = weak.lock();
    if (!s) return;
    if (leaseSet) {
      if (*ls == *leaseSet) {
        LogPrint(eLogDebug, "Destination: Published LeaseSet verified for ", s->GetIdentHash().ToBase32());
        s->m_PublishVerificationTimer.expires_after(std::chrono::seconds(PUBLISH_REGULAR_VERIFICATION_INTERVAL));
        s->m_PublishVerificationTimer.async_wait(
            [s](const boost::system::error_code& ecode) { s->HandlePublishVerificationTimer(ecode); });
        return;
      }
      LogPrint(eLogDebug, "Destination: LeaseSet is different than just published for ", s->GetIdentHash().ToBase32());
    } else
      LogPrint(eLogWarning, "Destination: Couldn't find published LeaseSet for ", s->GetIdentHash().ToBase32());
    s->Publish();
  });
}

}  // namespace client
}  // namespace i2p
