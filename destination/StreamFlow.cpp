// Flow control of a stream: packetising, pacing, acknowledgements, the
// round-trip estimators, the window and retransmission.

#include <boost/asio/error.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "destination/Stream.h"
#include "destination/StreamingDestination.h"
#include "destination/StreamingWaits.h"
#include "garlic/Garlic.h"
#include "tunnel/Tunnel.h"

namespace i2p {
namespace stream {

namespace {

// Header fields up to the NACK count; returns the write position.
size_t WriteHeader(uint8_t* buf, uint32_t sendStreamID, uint32_t recvStreamID, uint32_t seqn, uint32_t ackThrough) {
  // Integers go out big-endian at fixed offsets, so SendQuickAck can write ackThrough as 0 first
  // and overwrite it at offset 12 once the final value is known.
  htobe32buf(buf, sendStreamID);
  htobe32buf(buf + 4, recvStreamID);
  htobe32buf(buf + 8, seqn);
  htobe32buf(buf + 12, ackThrough);
  return 16;
}

}  // namespace

// Only marks the stream. The flag records the reset apart from the status, which later steps may
// overwrite.
void Stream::SetReset() {
  m_Status = eStreamStatusReset;
  m_WasReset = true;
}

// The status is set first, so Close already finds the stream in the reset state.
void Stream::ResetAndClose() {
  SetReset();
  Close();
}

// Cuts the send buffer into packets, as many as the smallest of three limits allows: the free part
// of the window, the count the pacing tick granted and the room left on the routing session.
void Stream::SendBuffer() {
  // Armed before the early returns below, so the pacing ticks go on even when this call sends
  // nothing.
  if (m_RemoteLeaseSet) ScheduleSend();
  // The fraction is cut off: a window of 10.6 with 7 packets in flight leaves 3.
  int numMsgs = static_cast<int>(m_WindowSize - static_cast<float>(m_SentPackets.size()));
  if (numMsgs <= 0 || !m_IsSendTime) {
    // HandleSendTimer only rearms itself while this time is zero, so stamping it without a send is
    // what lets the ticks start.
    m_LastSendTime = i2p::util::GetMillisecondsSinceEpoch();
    return;
  }
  numMsgs = std::min(numMsgs, m_NumPacketsToSend);
  auto owner = m_LocalDestination->GetOwner();
  if (!owner) return;
  if (!m_RemoteLeaseSet && m_RemoteIdentity) m_RemoteLeaseSet = owner->FindLeaseSet(m_RemoteIdentity->GetIdentHash());
  if (m_RemoteLeaseSet && !m_RoutingSession) m_RoutingSession = owner->GetRoutingSession(m_RemoteLeaseSet, true, false);
  if (m_RoutingSession) {
    m_IsJavaClient = m_RoutingSession->IsWithJava();
    if (m_IsJavaClient) m_MaxWindowSize = MAX_WINDOW_SIZE_JAVA;
    // The count is kept on the session, not on the stream. With a maximum of 512 and 500 packets
    // counted, 12 may still go.
    int room = static_cast<int>(m_MaxWindowSize) - m_RoutingSession->GetNumSentPackets();
    if (room <= 0) {
      // A stream that has already sent something, or received past packet 0, waits for room. One
      // that could not even send its first packet is ended with a reset.
      if (m_LastReceivedSequenceNumber > 0 || m_SequenceNumber) {
        m_LastSendTime = i2p::util::GetMillisecondsSinceEpoch();
        return;
      }
      LogPrint(eLogWarning, "Streaming: limit of unacknowledged packets has been reached, terminate, rSID=",
               m_RecvStreamID, ", sSID=", m_SendStreamID);
      ResetAndClose();
      return;
    }
    numMsgs = std::min(numMsgs, room);
  }
  bool hadReceived = m_LastReceivedSequenceNumber >= 0;
  bool opens = m_Status == eStreamStatusNew;
  std::vector<Packet*> packets;
  // A new stream builds its first packet even with an empty buffer or no allowance.
  // BuildDataPacket then sets the status to open, so this half of the condition holds for one pass
  // only.
  while (m_Status == eStreamStatusNew || (IsEstablished() && !m_SendBuffer.IsEmpty() && numMsgs > 0)) {
    bool isFirst = m_Status == eStreamStatusNew;
    packets.push_back(BuildDataPacket(isFirst, hadReceived));
    numMsgs--;
  }
  // TakeRttSample reads this: a stream that had nothing left to send has not tested its window and
  // must not grow it.
  m_IsBufferEmpty = m_SendBuffer.IsEmpty();
  if (opens) ScheduleInactivityCheck();
  if (packets.empty()) return;
  // Each data packet carries the in-order acknowledgement, so a pending separate one is not
  // needed. With saved packets there are gaps, which only SendQuickAck reports as NACKs, so its
  // timer stays.
  if (m_SavedPackets.empty()) {
    m_IsAckSendScheduled = false;
    m_AckSendTimer.cancel();
  }
  // Noted before the new packets are added: with packets already in flight the resend timer is
  // running, and restarting it here would push back their resend.
  bool wasEmpty = m_SentPackets.empty();
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  SendPackets(packets);
  m_LastSendTime = ts;
  m_IsSendTime = false;
  // Appending keeps the list in sequence order, which ProcessAck relies on when it stops at the
  // first packet past ackThrough.
  for (auto* it : packets) m_SentPackets.push_back(it);
  if (m_RoutingSession) {
    m_RoutingSession->SetNumSentPackets(m_RoutingSession->GetNumSentPackets() + static_cast<int>(packets.size()));
    m_RoutingSession->SetLastSendTime(ts);
  }
  // The close goes out only after the last buffered data has been put into packets.
  if (m_Status == eStreamStatusClosing && m_SendBuffer.IsEmpty()) SendClose();
  if (wasEmpty) ScheduleResend();
}

// Builds the next packet in sequence from the send buffer, in one of two forms: the first one with
// identity, options and signature, or a short one. The packet comes from the destination's
// NewPacket and goes back through DeletePacket in ProcessAck.
Packet* Stream::BuildDataPacket(bool isFirst, bool hadReceived) {
  Packet* p = m_LocalDestination->NewPacket();
  uint8_t* packet = p->buf;
  // m_SequenceNumber is the number the next packet will get. Without anything received the
  // acknowledgement field is 0, which would read as packet 0 acknowledged, so the first packet
  // adds the no-ack flag below.
  size_t size = WriteHeader(packet, m_SendStreamID, m_RecvStreamID, m_SequenceNumber++,
                            hadReceived ? static_cast<uint32_t>(m_LastReceivedSequenceNumber) : 0);
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  if (isFirst) {
    // Leaving the new state here is what ends the first-packet pass of the loop in SendBuffer.
    m_Status = eStreamStatusOpen;
    auto owner = m_LocalDestination->GetOwner();
    if (!m_RemoteLeaseSet && m_RemoteIdentity) m_RemoteLeaseSet = owner->FindLeaseSet(m_RemoteIdentity->GetIdentHash());
    if (m_RemoteLeaseSet) {
      // An incoming stream does not ask for a new session here. The session found decides the MTU,
      // which limits the payload taken below and in later packets.
      m_RoutingSession = owner->GetRoutingSession(m_RemoteLeaseSet, true, !m_IsIncoming);
      m_MTU = (m_RoutingSession && m_RoutingSession->IsRatchets()) ? STREAMING_MTU_RATCHETS : STREAMING_MTU;
    }
    if (!m_SendStreamID && m_RemoteIdentity && !m_DontSign) {
      // The remote's hash in 8 NACK slots tells a relay which destination is meant.
      packet[size++] = 8;
      // Eight slots of 4 bytes hold the 32-byte hash, so the resend delay that follows moves from
      // offset 17 to offset 49.
      memcpy(packet + size, m_RemoteIdentity->GetIdentHash(), 32);
      size += 32;
    } else
      packet[size++] = 0;
    // Whole seconds in one byte: 9000 ms gives 9, and anything below 1000 ms gives 0.
    packet[size++] = static_cast<uint8_t>(m_RTO / 1000);
    uint16_t flags = PACKET_FLAG_SYNCHRONIZE | PACKET_FLAG_FROM_INCLUDED | PACKET_FLAG_MAX_PACKET_SIZE_INCLUDED;
    if (!hadReceived) flags |= PACKET_FLAG_NO_ACK;
    size += 4;  // flags and option size
    size = WriteSignedOptions(*p, size, flags, true, true);
    // The signature is the last option, so its field ends here. It is made only after the payload
    // is in place and p->len is set, because it has to cover both.
    size_t signatureEnd = size;
    size += m_SendBuffer.Get(packet + size, m_MTU);
    p->len = size;
    if (!m_DontSign) {
      size_t signatureLen = owner->GetPrivateKeys().GetSignatureLen();
      SignPacket(*p, packet + signatureEnd - signatureLen);
    }
  } else {
    packet[size++] = 0;  // no NACKs
    packet[size++] = static_cast<uint8_t>(m_RTO / 1000);
    // Asks for an immediate acknowledgement at most once per tenth of the smallest round trip, so
    // with 200 ms not again within 20 ms. A zero time forces the request, which SendKeepAlive
    // uses.
    if (!m_LastACKRequestTime || ts > m_LastACKRequestTime + static_cast<uint64_t>(m_MinRTT / 10)) {
      m_LastACKRequestTime = ts;
      htobe16buf(packet + size, PACKET_FLAG_DELAY_REQUESTED);
      htobe16buf(packet + size + 2, 2);
      htobe16buf(packet + size + 4, 0);  // immediate acknowledgement
      size += 6;
    } else {
      htobe16buf(packet + size, 0);
      htobe16buf(packet + size + 2, 0);
      size += 4;
    }
    size += m_SendBuffer.Get(packet + size, m_MTU);
    p->len = size;
  }
  p->sendTime = ts;
  return p;
}

// Takes acknowledged packets out of flight, feeds one round-trip sample to the estimators, moves
// the recovery and window state on, and then uses the freed window to send more.
void Stream::ProcessAck(Packet* packet) {
  uint32_t ackThrough = packet->GetAckThrough();
  if (ackThrough > m_SequenceNumber) {
    LogPrint(eLogError, "Streaming: Unexpected ackThrough=", ackThrough, " > seqn=", m_SequenceNumber);
    return;
  }
  int rttSample = INT_MAX;
  bool firstRttSample = false;
  // Both flags describe the latest acknowledgement only, so they are cleared here and set again
  // below if they still hold.
  m_IsNAcked = false;
  m_IsResendNeeded = false;
  int nackCount = packet->GetNACKCount();
  std::list<Packet*> nacked;
  int acknowledged = 0, increments = 0;
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  for (auto it = m_SentPackets.begin(); it != m_SentPackets.end();) {
    Packet* sentPacket = *it;
    uint32_t seqn = sentPacket->GetSeqn();
    if (seqn > ackThrough) break;
    bool isNacked = false;
    for (int i = 0; i < nackCount; i++)
      if (seqn == packet->GetNACK(i)) {
        isNacked = true;
        break;
      }
    // A packet named in a NACK stays in flight. With ackThrough 9 and NACKs 5 and 7, packets 5 and
    // 7 are kept and the others up to 9 are removed.
    if (isNacked) {
      nacked.push_back(sentPacket);
      m_IsNAcked = true;
      LogPrint(eLogDebug, "Streaming: Packet ", seqn, " NACK");
      ++it;
      continue;
    }
    int64_t rtt = static_cast<int64_t>(ts) - static_cast<int64_t>(sentPacket->sendTime);
    if (rtt < 0)
      LogPrint(eLogError, "Streaming: Packet ", seqn, "sent from the future, sendTime=", sentPacket->sendTime);
    // Packet 0 gives a sample even if it was resent, and makes the estimators start over. For
    // later packets a resent one is left out, as its acknowledgement could belong to either
    // transmission, and the smallest sample wins. The cap at INT_MAX - 1 keeps INT_MAX free to
    // mean no sample.
    if (!seqn) {
      firstRttSample = true;
      rttSample = rtt < 0 ? 1 : static_cast<int>(std::min<int64_t>(rtt, INT_MAX - 1));
    } else if (!sentPacket->resent && rtt >= 0)
      rttSample = std::min<int>(rttSample, static_cast<int>(std::min<int64_t>(rtt, INT_MAX - 1)));
    LogPrint(eLogDebug, "Streaming: Packet ", seqn, " acknowledged rtt=", rtt, " sentTime=", sentPacket->sendTime);
    it = m_SentPackets.erase(it);
    m_LocalDestination->DeletePacket(sentPacket);
    acknowledged++;
    // Each acknowledged packet earns one step of window growth, up to about the maximum window,
    // but none while the path is new or a window drop is still settling.
    if (static_cast<float>(m_WindowIncCounter + increments) < m_MaxWindowSize && !m_IsWindowChanged &&
        !m_IsInitialPhase)
      increments++;
  }
  // Holds the same pointers as m_SentPackets. Replacing the whole list each time keeps it from
  // pointing at packets deleted above.
  m_NACKedPackets = std::move(nacked);
  // A running average: an average of 40 ms and a new gap of 60 ms give 50 ms. A zero time means
  // the stream was idle before, so that pause is not taken for a gap.
  if (m_LastACKRecieveTime) {
    uint64_t interval = ts > m_LastACKRecieveTime ? ts - m_LastACKRecieveTime : 0;
    m_ACKRecieveInterval = m_ACKRecieveInterval ? (m_ACKRecieveInterval + interval) / 2 : interval;
  }
  m_LastACKRecieveTime = ts;
  if (rttSample != INT_MAX) {
    if (firstRttSample) m_IsFirstRttSample = true;
    TakeRttSample(rttSample, increments);
  }
  // Recovery from a choke or a drop ends when the remote has acknowledged up to the marked packet,
  // or when nothing is left in flight.
  if (ackThrough >= m_DropWindowDelaySequenceNumber || m_SentPackets.empty()) {
    m_IsClientChoked = false;
    m_IsRemoteDropped = false;
  }
  // This comes after the sample was taken, so it is the next one that restarts the estimators.
  if (m_IsInitialPhase && ackThrough > m_DropWindowDelaySequenceNumber) {
    m_IsInitialPhase = false;
    m_IsFirstRttSample = true;
  }
  // A reduced window takes effect only once the packets in flight fit into it. Until then pacing,
  // which is worked out from the target, does the slowing.
  if (m_WindowDropTargetSize > 0 && static_cast<float>(m_SentPackets.size()) <= m_WindowDropTargetSize) {
    m_WindowSize = m_WindowDropTargetSize;
    m_WindowDropTargetSize = 0;
  }
  if (acknowledged || m_IsNAcked) ScheduleResend();
  // The tail of the data: no new packets will reveal a loss, so the send ticks look for due
  // resends themselves. With RTT 200, jitter 20 and interval 30 the timeout is 350 ms.
  if (m_SendBuffer.IsEmpty() && !m_SentPackets.empty()) {
    m_IsResendNeeded = true;
    m_RTO = std::max(MIN_RTO, static_cast<int>(1.5 * m_RTT + m_Jitter + m_ACKRecieveInterval));
  }
  // Nothing is left to send or resend. The cancel has to follow ScheduleResend above, which would
  // otherwise leave its timer running.
  if (m_SentPackets.empty() && m_SendBuffer.IsEmpty()) {
    m_ResendTimer.cancel();
    m_SendTimer.cancel();
    m_LastACKRecieveTime = 0;
    m_ACKRecieveInterval = m_AckDelay;
  }
  // The first acknowledgement after a path change shows that the route works, so it is put on the
  // session, where PrepareRoute of a stream without a tunnel picks it up.
  if (acknowledged && m_IsWindowChanged && m_RoutingSession) {
    auto path = std::make_shared<garlic::GarlicRoutingPath>();
    path->outboundTunnel = m_CurrentOutboundTunnel;
    path->remoteLease = m_CurrentRemoteLease;
    path->rtt = static_cast<int>(m_RTT);
    m_RoutingSession->SetSharedRoutingPath(path);
    m_IsWindowChanged = false;
  }
  if (acknowledged) {
    // The session may have been replaced since these packets were counted, hence the floor at
    // zero. The count has to drop before SendBuffer, which works out its room from it.
    if (m_RoutingSession)
      m_RoutingSession->SetNumSentPackets(std::max(0, m_RoutingSession->GetNumSentPackets() - acknowledged));
    m_NumResendAttempts = 0;
    m_IsTimeOutResend = false;
    SendBuffer();
  }
  if (m_Status == eStreamStatusClosed)
    Terminate();
  else if (m_Status == eStreamStatusClosing)
    Close();
}

// Restarts the one resend timer. The handler holds a shared pointer, so the stream lives at least
// until the wait ends or is cancelled.
void Stream::ScheduleResend() {
  if (m_Status == eStreamStatusTerminated) return;
  m_ResendTimer.cancel();
  if (m_RTO <= 0) m_RTO = INITIAL_RTO;
  m_ResendTimer.expires_after(std::chrono::milliseconds(m_RTO));
  auto s = shared_from_this();
  m_ResendTimer.async_wait([s](const boost::system::error_code& ecode) { s->HandleResendTimer(ecode); });
}

// The timeout opens the send gate for a single packet and hands it to ResendPacket.
void Stream::HandleResendTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted) return;
  m_IsSendTime = true;
  if (m_RTO > INITIAL_RTO) m_RTO = INITIAL_RTO;
  m_SendTimer.cancel();
  m_IsTimeOutResend = true;
  // With the NACK flag cleared, ResendPacket goes through all packets in flight, oldest first, and
  // counts this as another unanswered attempt.
  m_IsNAcked = false;
  m_IsResendNeeded = false;
  m_NumPacketsToSend = 1;
  ResendPacket(true);
}

// Resends packets that are due, on a timeout (byTimer) or on a pacing tick during recovery. If
// none is due, the turn goes to new data.
void Stream::ResendPacket(bool byTimer) {
  // An incoming stream whose only packet, the reply to the SYN, stays unanswered gives up after
  // the first resend, unless the session has a route that is known to work.
  if (m_IsIncoming && m_SequenceNumber == 1 && m_NumResendAttempts > 0 &&
      (!m_RoutingSession || !m_RoutingSession->HasSharedRoutingPath())) {
    LogPrint(eLogWarning, "Streaming: SYNACK packet was not ACKed after ", m_NumResendAttempts,
             " attempts, terminate, rSID=", m_RecvStreamID, ", sSID=", m_SendStreamID);
    ResetAndClose();
    return;
  }
  if (m_NumResendAttempts >= m_MaxNumResendAttempts) {
    LogPrint(eLogWarning, "Streaming: packet was not ACKed after ", m_MaxNumResendAttempts,
             " attempts, terminate, rSID=", m_RecvStreamID, ", sSID=", m_SendStreamID);
    ResetAndClose();
    return;
  }
  std::vector<Packet*> packets;
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  bool fromNacked = m_IsNAcked && !m_IsClientChoked && !m_IsRemoteDropped;
  for (auto* it : fromNacked ? m_NACKedPackets : m_SentPackets) {
    if (static_cast<int>(packets.size()) >= m_NumPacketsToSend) break;
    if (!fromNacked && m_IsRemoteDropped && it->GetSeqn() == m_DropWindowDelaySequenceNumber)
      m_IsRemoteDropped = false;
    if (ts >= it->sendTime + static_cast<uint64_t>(m_RTO)) {
      // With an RTO of 1000 ms, a packet resent after 1500 ms is marked and gives no round-trip
      // sample. After 3500 ms the mark is off, and the sample counts from the new send time.
      it->resent = ts < it->sendTime + 3 * static_cast<uint64_t>(m_RTO);
      it->sendTime = ts;
      packets.push_back(it);
    }
  }
  if (!packets.empty() && m_IsSendTime) {
    // A NACK proves that the remote is alive, so the count goes back to 1. Only timeouts bring the
    // stream closer to its limit.
    if (m_IsNAcked)
      m_NumResendAttempts = 1;
    else if (m_IsTimeOutResend)
      m_NumResendAttempts++;
    // From the second unanswered attempt on the route is changed, before sending, so that this
    // resend already takes the new one.
    if (byTimer && m_NumResendAttempts > 1) RestartPath();
    SendPackets(packets);
    m_LastSendTime = ts;
    if (m_RoutingSession) m_RoutingSession->SetLastSendTime(ts);
  } else if (!m_IsClientChoked && !m_IsRemoteDropped)
    SendBuffer();
  m_IsSendTime = false;
  if (byTimer)
    ScheduleResend();
  else if (m_IsNAcked || m_IsResendNeeded || m_IsClientChoked || m_IsRemoteDropped)
    ScheduleSend();
}

void Stream::ScheduleAck(int timeout) {
  // A terminated stream arms nothing: the wait would hold it and its
  // destination past their stop.
  if (m_Status == eStreamStatusTerminated) return;
  if (m_IsAckSendScheduled) m_AckSendTimer.cancel();
  m_IsAckSendScheduled = true;
  // A request for an immediate acknowledgement arrives here as 0 and still waits 2 ms.
  if (timeout < 2) timeout = 2;
  m_AckSendTimer.expires_after(std::chrono::milliseconds(timeout));
  auto s = shared_from_this();
  m_AckSendTimer.async_wait([s](const boost::system::error_code& ecode) { s->HandleAckSendTimer(ecode); });
}

void Stream::HandleAckSendTimer(const boost::system::error_code& ecode) {
  // A cancel cannot recall a handler that is already queued, so the flag is checked as well.
  if (ecode == boost::asio::error::operation_aborted || !m_IsAckSendScheduled) return;
  if (m_LastReceivedSequenceNumber < 0) {
    LogPrint(eLogWarning, "Streaming: SYN has not been received after ", SYN_TIMEOUT,
             " milliseconds after follow on, terminate rSID=", m_RecvStreamID, ", sSID=", m_SendStreamID);
    ResetAndClose();
    return;
  }
  if (m_Status == eStreamStatusOpen) {
    if (m_RoutingSession && m_RoutingSession->IsLeaseSetNonConfirmed() &&
        i2p::util::GetMillisecondsSinceEpoch() > m_RoutingSession->GetLeaseSetSubmissionTime() + garlic::LEASESET_CONFIRMATION_TIMEOUT) {
      m_CurrentOutboundTunnel = nullptr;
      m_CurrentRemoteLease = nullptr;
    }
    if (m_LastReceivedSequenceNumber == 0 && m_SequenceNumber == 1) {
      if (m_NumResendAttempts > 1) {
        ResetAndClose();
        return;
      }
      m_NumResendAttempts++;
      ScheduleAck(LEASE_CHANGE_TIMEOUT);
    }
    SendQuickAck();
  }
  m_IsAckSendScheduled = false;
}

// Acknowledges received packets at a limited rate: the time since the last acknowledgement buys a
// number of sequence numbers, and whatever lies beyond waits for a later call.
void Stream::SendQuickAck() {
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  uint64_t elapsed =
      m_LastACKSendTime ? (ts > m_LastACKSendTime ? ts - m_LastACKSendTime : 0) * 1000 : 10 * m_PacketACKInterval;
  // In microseconds. With an interval of 2000, 25 ms buy 12 packets and the remaining 1000 carry
  // over. The first acknowledgement gets 10 packets.
  uint64_t budget = elapsed + m_PacketACKIntervalRem;
  uint64_t allowed = budget / m_PacketACKInterval;
  m_PacketACKIntervalRem = budget % m_PacketACKInterval;
  // The highest number this call may acknowledge: 20 confirmed plus 12 allowed gives 32, even if
  // 40 has arrived. The 64-bit sum cannot overflow.
  int64_t budgetEnd = static_cast<int64_t>(m_LastConfirmedReceivedSequenceNumber) +
                      static_cast<int64_t>(std::min<uint64_t>(allowed, INT32_MAX));
  int64_t lastReceivedSeqn = m_LastReceivedSequenceNumber;
  if (budgetEnd < lastReceivedSeqn) {
    lastReceivedSeqn = budgetEnd;
    if (!m_IsAckSendScheduled) ScheduleAck(AckTimeout());
  }
  if (!allowed) return;
  if (!m_SavedPackets.empty()) {
    bool taken = false;
    for (const auto* p : m_SavedPackets) {
      int64_t seqn = p->GetSeqn();
      if (budgetEnd < seqn) {
        if (!m_IsAckSendScheduled) ScheduleAck(AckTimeout());
        if (!taken) return;
        break;
      }
      if (seqn > lastReceivedSeqn) lastReceivedSeqn = seqn;
      taken = true;
    }
  }
  if (lastReceivedSeqn < 0) {
    LogPrint(eLogError, "Streaming: No packets have been received yet");
    if (!m_SequenceNumber) {
      if (m_NumResendAttempts > 1)
        ResetAndClose();
      else
        m_NumResendAttempts++;
    }
    return;
  }
  int64_t confirmed = lastReceivedSeqn;
  // A plain acknowledgement has sequence number 0 and is not put into m_SentPackets, so it can
  // live on the stack. SendPackets must be done with the pointer when it returns.
  Packet p;
  uint8_t* packet = p.buf;
  size_t size = WriteHeader(packet, m_SendStreamID, m_RecvStreamID, 0, 0);
  uint8_t* numNacksField = packet + size++;
  bool choking = m_IsOutOfWindowDrop || m_IsQueueFullDrop;
  int numNacks = 0;
  // Saved packets lie beyond a gap, and each missing number before them becomes a NACK. With 10
  // the last in order and 13 and 15 saved, the NACKs are 11, 12 and 14, and ackThrough is 15.
  if (lastReceivedSeqn > m_LastReceivedSequenceNumber) {
    uint32_t nextSeqn = static_cast<uint32_t>(m_LastReceivedSequenceNumber + 1);
    for (const auto* saved : m_SavedPackets) {
      uint32_t seqn = saved->GetSeqn();
      if (static_cast<int64_t>(seqn) > lastReceivedSeqn) break;
      if (budgetEnd < static_cast<int64_t>(seqn)) {
        lastReceivedSeqn = static_cast<int64_t>(nextSeqn) - 1;
        break;
      }
      // The count field is one byte, so 255 NACKs is the most. If the next gap does not fit,
      // ackThrough falls back to the last number covered and the remote is told to slow down.
      if (seqn + numNacks - nextSeqn >= 256) {
        LogPrint(eLogError, "Streaming: Number of NACKs exceeds 256. seqn=", seqn, " nextSeqn=", nextSeqn);
        lastReceivedSeqn = static_cast<int64_t>(nextSeqn) - 1;
        choking = true;
        break;
      }
      for (uint32_t i = nextSeqn; i < seqn; i++) {
        htobe32buf(packet + size, i);
        size += 4;
        numNacks++;
      }
      nextSeqn = seqn + 1;
    }
  }
  htobe32buf(packet + 12, static_cast<uint32_t>(lastReceivedSeqn));
  *numNacksField = static_cast<uint8_t>(numNacks);
  packet[size++] = 0;  // resend delay
  bool keepAlive = false;
  // After 7.5 to 10.7 seconds without a send, the acknowledgement also asks for one in return. The
  // random part spreads these requests out.
  if (!choking && m_LastSendTime && ts > m_LastSendTime + 7500 + m_LocalDestination->GetRandom() % 3200) {
    keepAlive = true;
    m_LastSendTime = ts;
    m_IsImmediateAckRequested = true;
  }
  if (choking || keepAlive) {
    uint16_t value = m_IsQueueFullDrop      ? DELAY_CHOKING_QUEUE_FULL
                     : m_IsOutOfWindowDrop ? DELAY_CHOKING_OUT_OF_WINDOW
                     : choking             ? DELAY_CHOKING
                                           : 0;
    htobe16buf(packet + size, PACKET_FLAG_DELAY_REQUESTED);
    htobe16buf(packet + size + 2, 2);
    htobe16buf(packet + size + 4, value);
    size += 6;
  } else {
    htobe16buf(packet + size, 0);
    htobe16buf(packet + size + 2, 0);
    size += 4;
  }
  p.len = size;
  SendPackets({&p});
  m_LastACKSendTime = ts;
  m_LastConfirmedReceivedSequenceNumber = static_cast<int32_t>(confirmed);
  // Each drop is reported once; the next one has to set its flag again.
  m_IsOutOfWindowDrop = false;
  m_IsQueueFullDrop = false;
  LogPrint(eLogDebug, "Streaming: Quick Ack sent. ", numNacks, " NACKs");
}

void Stream::ScheduleInactivityCheck() {
  if (m_Status == eStreamStatusTerminated) return;
  // Setting a new expiry cancels a pending wait, so no separate cancel is needed. The first packet
  // of the stream starts this chain, which then renews itself.
  m_InactivityTimer.expires_after(StreamingWait(INACTIVITY_CHECK_INTERVAL));
  auto s = shared_from_this();
  m_InactivityTimer.async_wait([s](const boost::system::error_code& ecode) { s->HandleInactivityTimer(ecode); });
}

// A stream with something in flight learns of a dead remote from its
// resends; one that only waits would never learn of it.
void Stream::HandleInactivityTimer(const boost::system::error_code& ecode) {
  if (ecode == boost::asio::error::operation_aborted || m_Status == eStreamStatusTerminated) return;
  // The flag is cleared at each check, so a keep-alive goes out only after a whole interval in
  // which it stayed clear.
  if (!m_IsRemoteHeard && m_Status == eStreamStatusOpen && m_SentPackets.empty() && m_SendBuffer.IsEmpty())
    SendKeepAlive();
  m_IsRemoteHeard = false;
  ScheduleInactivityCheck();
}

// An empty packet in sequence that asks for an immediate acknowledgement.
// Unlike the keep-alive an acknowledgement carries, it is resent and counted
// as data is, so a remote that no longer answers ends the stream after the
// usual attempts, and its reader sees the reset.
void Stream::SendKeepAlive() {
  m_LastACKRequestTime = 0;  // the request goes out whenever the last one went
  // Nothing was in flight, so no resend is under way: what the count holds
  // is left from the acknowledgement of the first packets.
  m_NumResendAttempts = 0;
  Packet* p = BuildDataPacket(false, m_LastReceivedSequenceNumber >= 0);
  SendPacket(p);
  m_LastSendTime = p->sendTime;
  if (m_RoutingSession) {
    // ProcessAck takes each acknowledged packet off the session's count, so this one has to be
    // added to it too.
    m_RoutingSession->SetNumSentPackets(m_RoutingSession->GetNumSentPackets() + 1);
    m_RoutingSession->SetLastSendTime(m_LastSendTime);
  }
}

}  // namespace stream
}  // namespace i2p
