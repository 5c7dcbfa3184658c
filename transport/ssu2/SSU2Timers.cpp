// The periodic passes over the sessions: ending idle ones, cleaning the
// tables and pools, and resending.
//
// The passes walk the sessions by connection ID directly: what they call on
// a session never changes that table at once (ending is posted by Done).

#include "base/Log.h"
#include "base/Timestamp.h"
#include "transport/ssu2/SSU2.h"

namespace i2p {
namespace transport {

namespace {

// Runs three timers that keep the server's tables and sessions in order: one ends idle or closing
// sessions, one drops stale table entries, one resends unanswered packets. Each handler does its
// pass and then arms its own timer again, so a pass never overlaps the next of its kind. A handler
// called with operation_aborted returns without rearming, which is how a cancelled timer stops.
// EraseIf serves the passes that remove entries while walking a map, going on from the iterator
// that erase returns.
template <typename Map, typename Pred>
void EraseIf(Map& map, Pred pred) {
  for (auto it = map.begin(); it != map.end();)
    if (pred(*it))
      it = map.erase(it);
    else
      ++it;
}

}  // namespace

void SSU2Server::ScheduleTermination() {
  // The random part spreads the passes: the wait is the base plus 0 up to the variance less one
  // second. Setting a new expiry also cancels a wait still outstanding.
  m_TerminationTimer.expires_after(
      std::chrono::seconds(SSU2_TERMINATION_CHECK_TIMEOUT + m_Rng() % SSU2_TERMINATION_CHECK_VARIANCE));
  m_TerminationTimer.async_wait([this](const boost::system::error_code& ecode) { HandleTerminationTimer(ecode); });
}

void SSU2Server::HandleTerminationTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  const uint64_t ts = i2p::util::GetSecondsSinceEpoch();
  {
    // CreateSession and the pending lookups use this table under the same mutex. Erasing drops
    // only the table's reference; the session lives on while others hold it.
    std::lock_guard<std::mutex> l(m_PendingOutgoingSessionsMutex);
    EraseIf(m_PendingOutgoingSessions, [ts](const auto& it) { return it.second->IsTerminationTimeoutExpired(ts); });
  }
  for (auto& it : m_Sessions) {
    auto& session = it.second;
    const auto state = session->GetState();
    // A session still in Closing when a pass comes round is finished here without further waiting
    // for the peer.
    if (state == eSSU2SessionStateTerminated || state == eSSU2SessionStateClosing)
      session->Done();
    else if (session->IsTerminationTimeoutExpired(ts)) {
      // An established session is closed with a reason; one that never came up has nothing to
      // close and is just finished.
      if (session->IsEstablished())
        session->RequestTermination(eSSU2TerminationReasonIdleTimeout);
      else
        session->Done();
    } else
      session->CleanUp(ts);
  }
  ScheduleTermination();
}

void SSU2Server::ScheduleCleanup() {
  m_CleanupTimer.expires_after(std::chrono::seconds(SSU2_CLEANUP_INTERVAL));
  m_CleanupTimer.async_wait([this](const boost::system::error_code& ecode) { HandleCleanupTimer(ecode); });
}

void SSU2Server::HandleCleanupTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  const uint64_t ts = i2p::util::GetSecondsSinceEpoch();
  EraseIf(m_Relays, [](const auto& it) { return it.second.expired(); });
  // An entry stays only while it is both young enough and its session is alive. Answered tests are
  // not met here, as GetPeerTest removes what it returns.
  EraseIf(m_PeerTests, [ts](const auto& it) {
    if (ts <= it.second.second + SSU2_PEER_TEST_EXPIRATION_TIMEOUT && !it.second.first.expired()) return false;
    LogPrint(eLogInfo, "SSU2: Peer test nonce ", it.first, " was not responded in ",
             SSU2_PEER_TEST_EXPIRATION_TIMEOUT, " seconds or session invalid. Deleted");
    return true;
  });
  // A token expiring at 1000 is still kept at 1000 and goes at 1001. The lookups stop handing it
  // out earlier, by SSU2_TOKEN_EXPIRATION_THRESHOLD.
  auto expiredToken = [ts](const auto& it) { return it.second.second < ts; };
  EraseIf(m_IncomingTokens, expiredToken);
  EraseIf(m_OutgoingTokens, expiredToken);
  {
    std::lock_guard<std::mutex> l(m_ConnectedRecentlyMutex);
    EraseIf(m_ConnectedRecently, [ts](const auto& it) { return it.second + SSU2_CONNECTED_RECENTLY_LONG < ts; });
  }
  EraseIf(m_SentRecently, [ts](const auto& it) { return it.second + SSU2_CONNECTED_RECENTLY_LONG < ts; });
  EraseIf(m_RequestedPeerTests,
          [ts](const auto& it) { return it.second.second + SSU2_PEER_TEST_EXPIRATION_TIMEOUT < ts; });
  {
    // Both maps hold weak pointers and change together under this one mutex, as in RemoveSession.
    std::lock_guard<std::mutex> l(m_SessionsByRouterHashMutex);
    EraseIf(m_SessionsByRouterHash, [](const auto& it) { return it.second.expired(); });
    EraseIf(m_CrossingSessions, [](const auto& it) { return it.second.expired(); });
  }
  m_PacketsPool.CleanUpMt();
  CleanUpPools();
  ScheduleCleanup();
}

void SSU2Server::ScheduleResend(bool more) {
  // A pass that stopped at the packet limit passes more as true and so gets its own wait for the
  // remaining work.
  const int ms = more ? SSU2_RESEND_CHECK_MORE_TIMEOUT + m_Rng() % SSU2_RESEND_CHECK_MORE_VARIANCE
                      : SSU2_RESEND_CHECK_TIMEOUT + m_Rng() % SSU2_RESEND_CHECK_VARIANCE;
  m_ResendTimer.expires_after(std::chrono::milliseconds(ms));
  m_ResendTimer.async_wait([this](const boost::system::error_code& ecode) { HandleResendTimer(ecode); });
}

void SSU2Server::HandleResendTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  size_t resent = 0;
  const uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  for (auto& it : m_Sessions) {
    if (ts >= it.second->GetLastResendTime() + SSU2_MIN_RESEND_INTERVAL) resent += it.second->Resend(ts);
    // The limit is tested after a whole session, so it can be overshot: were it 32, a pass at 30
    // that resends 5 would stop at 35.
    if (resent > SSU2_MAX_RESEND_PACKETS) break;
  }
  // handshake packets of the sessions still waiting for an answer
  for (auto& it : m_PendingOutgoingSessions) it.second->Resend(ts);
  ScheduleResend(resent > SSU2_MAX_RESEND_PACKETS);
}

}  // namespace transport
}  // namespace i2p
