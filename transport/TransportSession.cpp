/*
 * Keeps the state common to sessions of any transport: identity, traffic counters, activity time
 * and the figures computed from them. Counting bytes in either direction refreshes the activity
 * time and then the bandwidth estimate, which takes that time as its clock. The identity sits
 * behind a mutex, while the counters are atomics.
 */
#include "transport/TransportSession.h"

#include <algorithm>

#include "base/Timestamp.h"
#include "data/Identity.h"
#include "data/RouterInfo.h"

namespace i2p {
namespace transport {

TransportSession::TransportSession(std::shared_ptr<const i2p::data::RouterInfo> router,
                                   int terminationTimeout)
    : m_IsOutgoing(router != nullptr), m_TerminationTimeout(terminationTimeout) {
  const uint64_t now = i2p::util::GetSecondsSinceEpoch();
  m_LastActivityTimestamp = now;
  // Starts the first bandwidth interval at creation; left at zero, the first update would see a
  // huge interval and only restart the measurement.
  m_LastBandwidthUpdateTimestamp = now;
  m_CreationTime = static_cast<uint32_t>(now);
  if (router) m_RemoteIdentity = router->GetRouterIdentity();
}

std::shared_ptr<const i2p::data::IdentityEx> TransportSession::GetRemoteIdentity() const {
  // Copying a shared_ptr while another thread replaces it is a data race, hence the lock even for
  // reading.
  std::lock_guard<std::mutex> l(m_RemoteIdentityMutex);
  return m_RemoteIdentity;
}

void TransportSession::SetRemoteIdentity(std::shared_ptr<const i2p::data::IdentityEx> ident) {
  std::lock_guard<std::mutex> l(m_RemoteIdentityMutex);
  m_RemoteIdentity = std::move(ident);
}

std::string TransportSession::GetIdentHashBase64() const {
  // Works on its own reference, so the identity stays alive even if it is replaced meanwhile.
  auto ident = GetRemoteIdentity();
  return ident ? ident->GetIdentHash().ToBase64() : std::string();
}

void TransportSession::UpdateNumSentBytes(size_t len) {
  // Has to come before UpdateBandwidth(), which reads this time stamp as the current time.
  m_LastActivityTimestamp = i2p::util::GetSecondsSinceEpoch();
  m_NumSentBytes += len;
  UpdateBandwidth();
}

void TransportSession::UpdateNumReceivedBytes(size_t len) {
  m_LastActivityTimestamp = i2p::util::GetSecondsSinceEpoch();
  m_NumReceivedBytes += len;
  UpdateBandwidth();
}

bool TransportSession::IsTerminationTimeoutExpired(uint64_t ts) const {
  const uint64_t last = GetLastActivityTimestamp();
  const int64_t timeout = GetTerminationTimeout();
  // Signed arithmetic keeps a ts before the last activity from wrapping. With last 1000 and
  // timeout 120, the session expires from 1120 on, or below 880.
  return static_cast<int64_t>(ts) >= static_cast<int64_t>(last) + timeout ||
         static_cast<int64_t>(ts) + timeout < static_cast<int64_t>(last);
}

bool TransportSession::IsSlow() const {
  // Until the answer arrives this may hold the millisecond clock itself, which is far above the
  // upper bound and so does not count as slow. Elapsed times of 501 to 9999 ms do.
  const int64_t interval = GetHandshakeInterval();
  return interval > TRANSPORT_SESSION_SLOWNESS_THRESHOLD &&
         interval < TRANSPORT_SESSION_MAX_HANDSHAKE_INTERVAL;
}

bool TransportSession::IsBandwidthExceeded(bool isHighBandwidth) const {
  const uint32_t limit = isHighBandwidth ? HIGH_BANDWIDTH_TRANSPORT_SESSION_MAX_BANDWIDTH
                                         : TRANSPORT_SESSION_MAX_BANDWIDTH;
  // The busier direction alone is compared, not the sum, and a rate exactly at the limit still
  // passes.
  return std::max(GetInBandwidth(), GetOutBandwidth()) > limit;
}

void TransportSession::UpdateBandwidth() {
  const uint64_t last = m_LastActivityTimestamp.load(std::memory_order_relaxed);
  const int64_t interval =
      static_cast<int64_t>(last) - static_cast<int64_t>(m_LastBandwidthUpdateTimestamp.load());
  const uint64_t sent = m_NumSentBytes.load(), received = m_NumReceivedBytes.load();
  // The last computed rates stay in place here; only the baseline moves.
  if (interval < 0 || interval > TRANSPORT_SESSION_BANDWIDTH_UPDATE_MAX_INTERVAL) {
    // idle too long or the clock went back: restart the measurement
    m_LastBandwidthUpdateNumSentBytes = sent;
    m_LastBandwidthUpdateNumReceivedBytes = received;
    m_LastBandwidthUpdateTimestamp = last;
    return;
  }
  // Leaves the baseline alone so the interval can grow; from here on it is at least 6, which also
  // rules out division by zero.
  if (interval <= TRANSPORT_SESSION_BANDWIDTH_UPDATE_MIN_INTERVAL) return;
  // Bytes since the baseline over whole seconds: 60000 bytes in 6 s give 10000 bytes/s.
  m_OutBandwidth = static_cast<uint32_t>((sent - m_LastBandwidthUpdateNumSentBytes) / interval);
  m_LastBandwidthUpdateNumSentBytes = sent;
  m_InBandwidth =
      static_cast<uint32_t>((received - m_LastBandwidthUpdateNumReceivedBytes) / interval);
  m_LastBandwidthUpdateNumReceivedBytes = received;
  m_LastBandwidthUpdateTimestamp = last;
}

}  // namespace transport
}  // namespace i2p
