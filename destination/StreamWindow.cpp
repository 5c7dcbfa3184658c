// The window and pacing of a stream: the send timer and the packets pacing
// allows at each tick, the window's growth and drops, the round-trip samples
// and the reactions to a receiver's choke signals.

#include <boost/asio/error.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "destination/Stream.h"
#include "destination/StreamWindow.h"
#include "destination/StreamingDestination.h"
#include "garlic/Garlic.h"

namespace i2p {
namespace stream {

void Stream::ScheduleSend() {
  if (m_Status == eStreamStatusTerminated) return;
  m_SendTimer.cancel();
  // In microseconds. A tick comes no sooner than 5 to 6 ms, so with a shorter pacing time
  // HandleSendTimer grants several packets at once.
  uint64_t interval = std::max<uint64_t>(5000 + m_LocalDestination->GetRandom() % 1000, m_PacingTime);
  m_SendTimer.expires_after(std::chrono::microseconds(interval));
  auto s = shared_from_this();
  m_SendTimer.async_wait([s](const boost::system::error_code& ecode) { s->HandleSendTimer(ecode); });
}

void Stream::HandleSendTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  if (!m_LastSendTime || ts * 1000 <= m_LastSendTime * 1000 + m_PacingTime) {
    ScheduleSend();
    return;
  }
  if (m_PacingTime && m_RoutingSession) {
    // The session's last send is used, so streams that share a session also share its pace.
    uint64_t last = m_RoutingSession->GetLastSendTime();
    if (!last) last = m_LastSendTime;
    uint64_t elapsed = ts > last ? (ts - last) * 1000 : 0;
    // With a pacing time of 2000, 7 ms elapsed and a remainder of 500, three packets may go and
    // 1500 carry over.
    uint64_t total = m_PacingTimeRem + elapsed;
    m_NumPacketsToSend = static_cast<int>(std::min<uint64_t>(total / m_PacingTime, INT_MAX));
    m_PacingTimeRem = total % m_PacingTime;
  } else if (!m_PacingTime) {
    LogPrint(eLogError, "Streaming: pacing time is zero");
    m_NumPacketsToSend = 1;
    m_PacingTimeRem = 0;
  }
  m_IsSendTime = true;
  // Has to run before the time below is updated, because it measures the time since the last tick.
  GrowWindow(ts);
  m_LastWindowIncTime = ts;
  // Recovery comes before new data; ResendPacket turns to new data itself when nothing is due.
  if (m_IsNAcked || m_IsResendNeeded || m_IsClientChoked || m_IsRemoteDropped)
    ResendPacket(false);
  else if (m_WindowSize > static_cast<float>(m_SentPackets.size()))
    SendBuffer();
}

// Spends the steps earned from acknowledgements, at most one per packet this tick may send. While
// a drop is pending, the target grows instead of the window.
void Stream::GrowWindow(uint64_t ts) {
  bool hasTarget = m_WindowDropTargetSize > 0;
  if (!m_NumPacketsToSend || !m_WindowIncCounter || (m_WindowSize >= m_MaxWindowSize && !hasTarget) ||
      m_SendBuffer.IsEmpty() || m_PacingTime <= m_MinPacingTime)
    return;
  double w = hasTarget ? m_WindowDropTargetSize : m_WindowSize;
  double cap = m_MaxWindowSize;
  // Limits growth by time: half a round trip since the last tick allows at most half of
  // MAX_WINDOW_SIZE.
  if (m_LastWindowIncTime) cap = w + static_cast<double>(ts - m_LastWindowIncTime) / (m_RTT / MAX_WINDOW_SIZE);
  int k = std::min(m_NumPacketsToSend, m_WindowIncCounter);
  double x = w, d = m_LastWindowDropSize;
  // Growth is fast far from the size of the last drop and slow near it. With a drop at 20, a step
  // adds about 0.5 at window 10, 0.01 at 20 and 0.06 at 21. With no drop on record it adds about
  // 0.9 at 10.
  if (d != 0 && d >= x)
    x += k * (1 - x / (d + 0.2));
  else if (d != 0)
    x += k * (x - d + 0.2) / x;
  else
    x += k * (x - 0.8) / x;
  x = std::min(x, static_cast<double>(m_MaxWindowSize));
  m_WindowIncCounter -= k;
  x = std::min(x, cap);
  if (hasTarget)
    m_WindowDropTargetSize = static_cast<float>(x);
  else
    m_WindowSize = static_cast<float>(x);
  UpdatePacingTime();
}

// Spreads one window evenly over one round trip: 200 ms and a window of 10 give 20000 microseconds
// between packets.
void Stream::UpdatePacingTime() {
  double rtt = m_IsInitialPhase ? m_SlowRTT : m_MinRTT;
  double w = m_WindowDropTargetSize > 0 ? m_WindowDropTargetSize : m_WindowSize;
  m_PacingTime = static_cast<uint64_t>(std::llround(rtt * 1000 / w));
  if (m_MinPacingTime && m_PacingTime < m_MinPacingTime) m_PacingTime = m_MinPacingTime;
}

void Stream::TakeRttSample(int rttSample, int increments) {
  // The first sample sets all estimates: 100 ms gives a jitter of 25. After a path change this
  // waits one more acknowledgement, as ProcessAck clears m_IsWindowChanged only after this call.
  if (m_IsFirstRttSample && !m_IsWindowChanged) {
    m_RTT = m_MinRTT = m_SlowRTT = m_FastRTT = rttSample;
    m_PrevRTTSample = rttSample;
    m_Jitter = rttSample / 5 + 5.0;
    m_JitterAccum = static_cast<uint64_t>(m_Jitter);
    m_JitterDiv = 1;
    m_IsFirstRttSample = false;
  } else
    m_RTT = (m_PrevRTTSample + rttSample) / 2;  // integer halving
  if (!m_IsInitialPhase) {
    // The fast average reacts about three times as strongly: from 200, an RTT of 300 moves the
    // slow one to 203 and the fast one to 210.
    m_SlowRTT = 0.97 * m_SlowRTT + 0.03 * m_RTT;
    m_FastRTT = 0.9 * m_FastRTT + 0.1 * m_RTT;
    int d = std::abs(rttSample - m_PrevRTTSample);
    if (d) {
      m_JitterAccum += d + 5;
      m_Jitter = static_cast<double>(m_JitterAccum / m_JitterDiv);
      m_JitterDiv++;
    }
    if (m_MinRTT > m_RTT) {
      m_MinRTT = m_RTT;
      m_SlowRTT = m_FastRTT = m_MinRTT + m_Jitter;
    }
  }
  // The window may grow only while the delay is low and not rising and data is waiting. With a
  // minimum of 100 and a jitter of 25 the bound is 200; otherwise all earned steps are lost.
  double bound = m_MinRTT + 4 * m_Jitter;
  if (m_IsBufferEmpty || !(m_FastRTT < bound && m_RTT < bound && m_SlowRTT < bound && m_RTT <= m_FastRTT))
    m_WindowIncCounter = 0;
  else
    m_WindowIncCounter += increments;
  double congestion = m_MinRTT + 8 * m_Jitter;
  // Both averages must be high and the delay still rising, so a single late packet does not shrink
  // the window.
  if (m_RTT > m_SlowRTT && m_SlowRTT >= m_FastRTT && m_SlowRTT > congestion && m_FastRTT > congestion &&
      !m_IsInitialPhase && !m_IsClientChoked) {
    LogPrint(eLogDebug, "Streaming: Congestion detected, reduce window size");
    ProcessWindowDrop();
  }
  UpdatePacingTime();
  m_PrevRTTSample = rttSample;
  bool wasInitialRto = m_RTO == INITIAL_RTO;
  m_RTO = std::max(MIN_RTO, static_cast<int>(m_RTT + 2 * m_Jitter + m_ACKRecieveInterval));
  // The timer was still running with the long initial timeout, so it is restarted with the
  // measured one.
  if (wasInitialRto) ScheduleResend();
}

void Stream::ProcessWindowDrop() {
  bool hasTarget = m_WindowDropTargetSize > 0;
  double x = hasTarget ? m_WindowDropTargetSize : m_WindowSize;
  // For a window of 40, a minimum of 100, a slow average of 200 and a jitter of 10, the remembered
  // size is 32 and the target 20.
  m_LastWindowDropSize = static_cast<float>(x * (m_MinRTT + 6 * m_Jitter) / m_SlowRTT);
  double target = hasTarget ? m_LastWindowDropSize * m_MinRTT / m_SlowRTT : m_WindowSize * m_MinRTT / m_SlowRTT;
  m_WindowDropTargetSize = static_cast<float>(std::max<double>(target, MIN_WINDOW_SIZE));
  m_WindowIncCounter = 0;
  // The initial phase set below blocks further drops until an acknowledgement passes this number,
  // so that the smaller window can show its effect first.
  m_DropWindowDelaySequenceNumber = m_SequenceNumber + static_cast<uint32_t>(m_WindowDropTargetSize);
  m_IsWindowChanged = true;
  m_IsInitialPhase = true;
  UpdatePacingTime();
}

// Starts over for a new path. A large window shrinks through the target as packets are
// acknowledged, and a choked stream keeps its minimum target.
void Stream::ResetWindowSize() {
  m_RTO = INITIAL_RTO;
  if (!m_IsClientChoked) {
    if (m_WindowSize > INITIAL_WINDOW_SIZE) {
      m_WindowDropTargetSize = INITIAL_WINDOW_SIZE;
      m_IsInitialPhase = true;
    } else
      m_WindowSize = INITIAL_WINDOW_SIZE;
  }
  m_LastWindowDropSize = 0;
  m_IsFirstRttSample = true;
  m_IsWindowChanged = true;
  m_WindowIncCounter = 0;
  m_DropWindowDelaySequenceNumber =
      m_SequenceNumber - static_cast<uint32_t>(m_SentPackets.size()) + INITIAL_WINDOW_SIZE;
  m_IsInitialPhase = true;
  UpdatePacingTime();
}

void Stream::ProcessDelayRequest(uint16_t value) {
  if (m_IsAckSendScheduled) return;
  if (value < m_RTT) ScheduleAck(value);
  if (value < DELAY_CHOKING) return;
  if (value == DELAY_CHOKING_QUEUE_FULL) {
    m_NumResendAttempts = 0;
    m_WindowDropTargetSize = MIN_WINDOW_SIZE;
    // Set before the reset, which would otherwise replace the minimum target with the initial
    // size.
    m_IsClientChoked = true;
    ResetWindowSize();
  } else if (value == DELAY_CHOKING_OUT_OF_WINDOW) {
    m_IsRemoteDropped = true;
    // The last packet sent: recovery ends when it is acknowledged or when ResendPacket reaches it.
    m_DropWindowDelaySequenceNumber = m_SequenceNumber - 1;
  } else if (!m_IsClientChoked) {
    LogPrint(eLogDebug, "Streaming: Client choked, set min. window size");
    if (value == DELAY_CHOKING_JAVA) {
      LogPrint(eLogDebug, "Streaming: limit window size for java client");
      m_MaxWindowSize = MAX_WINDOW_SIZE_JAVA;
      m_IsJavaClient = true;
      // Noted on the session, so that SendBuffer of other streams on it applies the smaller
      // maximum too.
      if (m_RoutingSession) m_RoutingSession->SetIsWithJava(true);
    }
    m_WindowDropTargetSize = MIN_WINDOW_SIZE;
    m_LastWindowDropSize = 0;
    m_WindowIncCounter = 0;
    m_IsClientChoked = true;
    m_IsInitialPhase = false;
    m_DropWindowDelaySequenceNumber = m_SequenceNumber - 1;
    m_IsFirstRttSample = true;
    UpdatePacingTime();
  }
}

}  // namespace stream
}  // namespace i2p
