/*
 * Carries one stream between two destinations: it orders, checks and acknowledges incoming
 * packets, hands their payload to readers, and builds and sends outgoing ones. HandleNextPacket
 * passes a packet to DispatchPacket, which sorts it by sequence number; ProcessPacket then checks
 * its options and queues the payload until ConcatenatePackets copies it out. AsyncSend,
 * AsyncReceive and AsyncClose post their work to m_Service, where the timer handlers run too, as
 * the queues have no lock. A packet taken in belongs to the stream until DeletePacket gets it
 * back. Once m_Status is eStreamStatusTerminated, incoming packets are dropped.
 */
#include "destination/Stream.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "crypto/Signature.h"
#include "data/LeaseSet.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "destination/StreamingDestination.h"
#include "destination/StreamingWaits.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "tunnel/Tunnel.h"

namespace i2p {
namespace stream {

namespace {

boost::system::error_code Error(boost::asio::error::basic_errors e) {
  return boost::asio::error::make_error_code(e);
}

// A close or a reset of an open stream; a first packet is checked as such.
bool IsStreamEnd(uint16_t flags) {
  return (flags & (PACKET_FLAG_CLOSE | PACKET_FLAG_RESET)) && !(flags & PACKET_FLAG_SYNCHRONIZE);
}

}  // namespace

// The outgoing side: the remote's lease set may be null, and when given it also supplies the
// identity that later packets are checked against. local must not be null, since Init uses it at
// once.
Stream::Stream(boost::asio::io_context& service, std::shared_ptr<StreamingDestination> local,
               std::shared_ptr<const data::LeaseSet> remote, uint16_t port)
    : m_Service(service),
      m_LocalDestination(std::move(local)),
      m_RemoteLeaseSet(std::move(remote)),
      m_ReceiveTimer(service),
      m_SendTimer(service),
      m_ResendTimer(service),
      m_AckSendTimer(service),
      m_InactivityTimer(service),
      m_Port(port) {
  if (m_RemoteLeaseSet) m_RemoteIdentity = m_RemoteLeaseSet->GetIdentity();
  Init();
}

Stream::Stream(boost::asio::io_context& service, std::shared_ptr<StreamingDestination> local)
    : m_Service(service),
      m_IsIncoming(true),
      m_LocalDestination(std::move(local)),
      m_ReceiveTimer(service),
      m_SendTimer(service),
      m_ResendTimer(service),
      m_AckSendTimer(service),
      m_InactivityTimer(service) {
  Init();
}

void Stream::Init() {
  i2p::crypto::RandBytes(&m_RecvStreamID, sizeof(m_RecvStreamID));
  auto owner = m_LocalDestination->GetOwner();
  client::StreamingSettings settings;
  if (owner) settings = owner->GetStreamingSettings();
  m_DontSign = settings.dontSign;
  m_MaxWindowSize = static_cast<float>(settings.maxWindowSize);
  m_AckDelay = settings.ackDelay;
  m_ACKRecieveInterval = m_AckDelay;
  m_MaxNumResendAttempts = settings.maxResends;
  // Dividing a fixed packet cost by the speed gives the gap between packets, so twice the speed
  // halves it. A speed of 0 or less keeps the default. The inbound result is raised to at least 1,
  // as the integer division can give 0 at high speeds.
  if (settings.outboundSpeed > 0) m_MinPacingTime = PACING_PACKET_SIZE_US / settings.outboundSpeed;
  if (settings.inboundSpeed > 0)
    m_PacketACKInterval = std::max<uint64_t>(1, PACING_PACKET_SIZE_US / settings.inboundSpeed);
}

Stream::~Stream() {
  CleanUp();
  LogPrint(eLogDebug, "Streaming: Stream deleted");
}

void Stream::CleanUp() {
  if (m_RoutingSession && !m_SentPackets.empty()) {
    // The session keeps its own count of sent packets, so this stream's share is taken off while
    // m_SentPackets still holds it: 10 counted with 4 here leaves 6. A count that would go below 0
    // is set to 0.
    int numSent = m_RoutingSession->GetNumSentPackets() - static_cast<int>(m_SentPackets.size());
    m_RoutingSession->SetNumSentPackets(std::max(numSent, 0));
  }
  m_SendBuffer.CleanUp();
  for (auto* p : m_ReceiveQueue) m_LocalDestination->DeletePacket(p);
  m_ReceiveQueue.clear();
  for (auto* p : m_SentPackets) m_LocalDestination->DeletePacket(p);
  m_SentPackets.clear();
  for (auto* p : m_SavedPackets) m_LocalDestination->DeletePacket(p);
  m_SavedPackets.clear();
  m_NACKedPackets.clear();
  // The held packet is in none of the queues above, so it is returned separately. Clearing the
  // pointer makes a lookup that ends later find nothing to verify.
  if (m_PacketAwaitingLeaseSet) m_LocalDestination->DeletePacket(m_PacketAwaitingLeaseSet);
  m_PacketAwaitingLeaseSet = nullptr;
}

// Sets the status before cancelling, so handlers that run later see a terminated stream.
// Cancelling m_ReceiveTimer also ends a waiting read, which gets whatever is still queued or an
// error. With deleteFromDestination false, removing the stream from its destination is left to the
// caller.
void Stream::Terminate(bool deleteFromDestination) {
  m_Status = eStreamStatusTerminated;
  m_AckSendTimer.cancel();
  m_ReceiveTimer.cancel();
  m_ResendTimer.cancel();
  m_SendTimer.cancel();
  m_InactivityTimer.cancel();
  if (deleteFromDestination) m_LocalDestination->DeleteStream(shared_from_this());
}

bool Stream::IsRatchetSession() const { return m_RoutingSession && m_RoutingSession->IsRatchets(); }

// A tenth of the round trip, capped by the configured delay: an RTT of 800 gives 80, and one of
// 5000 with a delay of 200 gives 200.
int Stream::AckTimeout() const { return std::min(static_cast<int>(m_RTT / 10), m_AckDelay); }

// Does nothing while an acknowledgement is already scheduled, so a burst of duplicates or gaps
// causes one quick acknowledgement, not one for each packet.
void Stream::ScheduleAckNow() {
  if (m_IsAckSendScheduled) return;
  SendQuickAck();
  ScheduleAck(AckTimeout());
}

void Stream::HandleNextPacket(Packet* packet) {
  if (m_Status == eStreamStatusTerminated) {
    m_LocalDestination->DeletePacket(packet);
    return;
  }
  m_NumReceivedBytes += packet->GetLength();
  // The peer's receive ID becomes the ID this side sends to. In a first packet that came without a
  // ratchet session, eight NACK fields of 4 bytes each carry the 32-byte hash of the destination
  // meant, and a packet meant for another is dropped.
  if (!m_SendStreamID) {
    m_SendStreamID = packet->GetReceiveStreamID();
    if (!m_RemoteIdentity && !packet->from && packet->GetNACKCount() == 8 && m_LocalDestination->GetOwner() &&
        memcmp(packet->GetNACKs(), m_LocalDestination->GetOwner()->GetIdentHash(), 32)) {
      LogPrint(eLogWarning, "Streaming: Destination mismatch for ",
               m_LocalDestination->GetOwner()->GetIdentHash().ToBase32());
      m_LocalDestination->DeletePacket(packet);
      return;
    }
  }
  m_IsRemoteHeard = true;
  if (!packet->IsNoAck()) ProcessAck(packet);
  DispatchPacket(packet);
}

// By sequence number: a plain acknowledgement, the next packet, a duplicate
// or one ahead of a gap.
void Stream::DispatchPacket(Packet* packet) {
  int32_t receivedSeqn = packet->GetSeqn();
  // Number 0 after the stream has started carries no data. With flags it is a control packet or a
  // repeated SYN, which is answered again in case the first answer was lost; without flags it is a
  // plain acknowledgement.
  if (!receivedSeqn && m_LastReceivedSequenceNumber >= 0) {
    uint16_t flags = packet->GetFlags();
    if (flags) {
      if (ProcessOptions(flags, packet) && (flags & PACKET_FLAG_SYNCHRONIZE)) SendQuickAck();
    } else {
      LogPrint(eLogDebug, "Streaming: Plain ACK received");
      // The round trip is measured here only when an immediate acknowledgement was requested. The
      // first sample replaces the initial value and later ones are averaged in: 200 with a sample
      // of 100 becomes 150.
      if (m_IsImmediateAckRequested) {
        int rttSample = static_cast<int>(i2p::util::GetMillisecondsSinceEpoch() - m_LastSendTime);
        if (m_IsFirstRttSample) {
          m_RTT = rttSample;
          m_IsFirstRttSample = false;
        } else
          m_RTT = (m_RTT + rttSample) / 2;
        m_IsImmediateAckRequested = false;
      }
    }
    m_LocalDestination->DeletePacket(packet);
    return;
  }

  LogPrint(eLogDebug, "Streaming: Received seqn=", receivedSeqn, " on sSID=", m_SendStreamID);
  // The reader is too slow. The packet is dropped without advancing m_LastReceivedSequenceNumber,
  // so the peer has to send it again.
  if (m_ReceiveQueue.size() > 3 * static_cast<size_t>(m_MaxWindowSize)) {
    LogPrint(eLogDebug, "Streaming: ReceiveQueue is full, delete packet");
    m_LocalDestination->DeletePacket(packet);
    m_IsQueueFullDrop = true;
    ScheduleAckNow();
    return;
  }
  if (receivedSeqn == m_LastReceivedSequenceNumber + 1) {
    bool isSyn = packet->IsSYN();
    ProcessPacket(packet);
    if (m_Status == eStreamStatusTerminated) return;
    // Packets that waited for this one follow while they are consecutive: with 6, 7 and 9 saved,
    // the arrival of 5 releases 6 and 7, and 9 stays. If one is refused or held, the last number
    // does not advance and the loop ends.
    while (!m_SavedPackets.empty()) {
      auto* savedPacket = *m_SavedPackets.begin();
      if (static_cast<int32_t>(savedPacket->GetSeqn()) != m_LastReceivedSequenceNumber + 1) break;
      m_SavedPackets.erase(m_SavedPackets.begin());
      ProcessPacket(savedPacket);
      if (m_Status == eStreamStatusTerminated) return;
    }
    if (m_Status == eStreamStatusOpen) {
      if (!m_IsAckSendScheduled) ScheduleAck(AckTimeout());
    } else if (isSyn)
      SendBuffer();
  } else if (receivedSeqn <= m_LastReceivedSequenceNumber) {
    LogPrint(eLogInfo, "Streaming: Duplicate message ", receivedSeqn, " on sSID=", m_SendStreamID);
    // A repeated duplicate suggests that our acknowledgements do not reach the peer, so both parts
    // of the route are looked at anew: the outbound tunnel and the remote lease.
    if (receivedSeqn <= m_PreviousReceivedSequenceNumber || receivedSeqn == m_LastReceivedSequenceNumber) {
      SelectOutboundTunnel();
      CancelRemoteLeaseChange();
      UpdateCurrentRemoteLease();
    }
    m_PreviousReceivedSequenceNumber = receivedSeqn;
    m_LocalDestination->DeletePacket(packet);
    ScheduleAckNow();
  } else
    HandleAheadPacket(packet);
}

void Stream::HandleAheadPacket(Packet* packet) {
  uint32_t seqn = packet->GetSeqn();
  LogPrint(eLogInfo, "Streaming: Missing messages on sSID=", m_SendStreamID, ": from ",
           m_LastReceivedSequenceNumber + 1, " to ", seqn - 1);
  // With 10 received last and 15 arriving the gap is 5, and 11 to 14 are missing. Signed 64-bit
  // arithmetic keeps this right while the last number is still -1.
  int64_t gap = static_cast<int64_t>(seqn) - m_LastReceivedSequenceNumber;
  // The limits of 256 keep the missing numbers within the one-byte NACK count of the packet
  // header; a packet too far ahead is dropped and has to be sent again.
  bool drop = gap >= 3 * static_cast<int64_t>(m_MaxWindowSize) || (m_SavedPackets.empty() && gap >= 256) ||
              (!m_SavedPackets.empty() && CountSavedGaps(seqn) >= 256);
  if (drop) {
    m_LocalDestination->DeletePacket(packet);
    m_IsOutOfWindowDrop = true;
  } else
    SavePacket(packet);
  if (m_LastReceivedSequenceNumber < 0) {
    if (!m_IsAckSendScheduled) ScheduleAck(SYN_TIMEOUT);
  } else
    ScheduleAckNow();
}

// Numbers missing below the highest saved packet, plus the distance from it
// to seqn (negative when seqn fills a gap): the NACKs an acknowledgement
// would need with seqn saved.
int Stream::CountSavedGaps(uint32_t seqn) const {
  // Needs at least one saved packet, which the caller checks. With 10 received last, 12 and 15
  // saved and seqn 18, the sum is 1 (11) plus 2 (13 and 14) plus 3 (18 - 15), that is 6.
  int64_t next = m_LastReceivedSequenceNumber + 1;
  int64_t missing = 0;
  for (const auto* p : m_SavedPackets) {
    missing += static_cast<int64_t>(p->GetSeqn()) - next;
    next = static_cast<int64_t>(p->GetSeqn()) + 1;
  }
  int64_t highest = static_cast<int64_t>((*m_SavedPackets.rbegin())->GetSeqn());
  missing += static_cast<int64_t>(seqn) - highest;
  return static_cast<int>(std::clamp<int64_t>(missing, -1000000, 1000000));
}

void Stream::SavePacket(Packet* packet) {
  if (!m_SavedPackets.insert(packet).second) m_LocalDestination->DeletePacket(packet);
}

void Stream::ProcessPacket(Packet* packet) {
  uint32_t receivedSeqn = packet->GetSeqn();
  uint16_t flags = packet->GetFlags();
  LogPrint(eLogDebug, "Streaming: Process seqn=", receivedSeqn, ", flags=", flags);
  // Held before any option is processed, and without advancing the last number, so the packet can
  // be taken up again unchanged.
  if (NeedsLeaseSetToVerify(packet)) {
    HoldForLeaseSet(packet);
    return;
  }
  // Noted beforehand because ProcessOptions may set the identity from this very packet.
  bool remoteKnown = m_RemoteIdentity != nullptr;
  if (!ProcessOptions(flags, packet)) {
    m_LocalDestination->DeletePacket(packet);
    // Whoever knows the stream identifiers can send a packet whose options
    // fail: once the remote is known, one that does not prove to be the
    // remote's ends nothing, whatever it carries, and its number stays free
    // for the remote's own packet. A stream whose first packet fails has no
    // remote to wait for.
    if (!remoteKnown) Terminate();
    return;
  }
  // From here GetLength counts payload only. A packet without payload is deleted, yet its number
  // counts as received.
  packet->offset = packet->GetPayloadOffset();
  if (packet->GetLength() > 0) {
    m_ReceiveQueue.push_back(packet);
    m_ReceiveTimer.cancel();
  } else
    m_LocalDestination->DeletePacket(packet);
  m_LastReceivedSequenceNumber = receivedSeqn;
  // Reset is tested first and wins if both flags are set. A close is answered with a close of our
  // own unless the stream is already closed.
  if (flags & PACKET_FLAG_RESET) {
    LogPrint(eLogDebug, "Streaming: closing stream sSID=", m_SendStreamID, ", rSID=", m_RecvStreamID,
             ": reset flag received in packet #", receivedSeqn);
    SetReset();
    Close();
  } else if (flags & PACKET_FLAG_CLOSE) {
    if (m_Status != eStreamStatusClosed) SendClose();
    m_Status = eStreamStatusClosed;
    Terminate();
  }
}

// The walk of the options, each item checked to lie inside the option area.
bool Stream::ProcessOptions(uint16_t flags, Packet* packet) {
  size_t optionSize = packet->GetOptionSize();
  if (optionSize > packet->len || packet->GetPayloadOffset() > packet->len) {
    LogPrint(eLogInfo, "Streaming: Invalid option size ", optionSize, " Discarded");
    return false;
  }
  if (!flags) return true;
  bool immediateAckRequested = false;
  uint16_t delayRequested = 0;  // taken up once the packet has passed
  bool verified = true;
  // The options have no tags: their order is fixed and the flags alone tell which are present.
  // Each branch must move optionData past its field, or the next one reads the wrong bytes.
  const uint8_t* optionData = packet->GetOptionData();
  const uint8_t* optionEnd = optionData + optionSize;
  if (flags & PACKET_FLAG_DELAY_REQUESTED) {
    if (optionEnd - optionData < 2) {
      LogPrint(eLogInfo, "Streaming: Invalid option size ", optionSize, " Discarded");
      return false;
    }
    delayRequested = bufbe16toh(optionData);
    immediateAckRequested = !delayRequested;
    optionData += 2;
  }
  if (flags & PACKET_FLAG_FROM_INCLUDED) {
    if (!ProcessFromOption(optionData, optionEnd, packet, verified)) return false;
  }
  if (flags & PACKET_FLAG_MAX_PACKET_SIZE_INCLUDED) {
    if (optionEnd - optionData < 2) {
      LogPrint(eLogInfo, "Streaming: Invalid option size ", optionSize, " Discarded");
      return false;
    }
    LogPrint(eLogDebug, "Streaming: Max packet size ", bufbe16toh(optionData));
    optionData += 2;
  }
  if (flags & (PACKET_FLAG_CLOSE | PACKET_FLAG_RESET)) {
    // A session proves the sender only by its key matching the lease set's;
    // without a lease set, a signature has to.
    verified = false;
    if (packet->from) {
      TakeCachedLeaseSet();
      if (m_RemoteLeaseSet && !CheckSessionKey(packet, verified)) return false;
    }
  }
  if (flags & PACKET_FLAG_OFFLINE_SIGNATURE) {
    if (!ProcessOfflineOption(optionData, optionEnd, verified)) return false;
  }
  if (flags & PACKET_FLAG_SIGNATURE_INCLUDED) {
    if (!ProcessSignatureOption(optionData, optionEnd, packet, verified)) return false;
    verified = true;
  }
  // Reached unverified by a packet with an identity, a close or a reset that neither the session
  // key nor a signature has proved.
  if (!verified) {
    LogPrint(eLogError, "Streaming: Missing signature, sSID=", m_SendStreamID, ", rSID=", m_RecvStreamID);
    return false;
  }
  if (delayRequested) ProcessDelayRequest(delayRequested);
  if (immediateAckRequested && m_LastACKSendTime != i2p::util::GetMillisecondsSinceEpoch()) {
    SendQuickAck();
    if (m_IsAckSendScheduled) ScheduleAck(AckTimeout());
  }
  return true;
}

void Stream::TakeCachedLeaseSet() {
  auto owner = m_LocalDestination->GetOwner();
  if (!m_RemoteLeaseSet && m_RemoteIdentity && owner)
    m_RemoteLeaseSet = owner->FindLeaseSet(m_RemoteIdentity->GetIdentHash());
}

// An unsigned close or reset over a ratchet session can only be checked
// against the remote's lease set; when none is known yet it is looked up.
bool Stream::NeedsLeaseSetToVerify(const Packet* packet) {
  uint16_t flags = packet->GetFlags();
  // A signature can be checked without the lease set, and a packet without a session has to carry
  // one, so neither waits. Without an identity or an owner there is nothing to look up.
  if (!IsStreamEnd(flags) || (flags & PACKET_FLAG_SIGNATURE_INCLUDED) || !packet->from || !m_RemoteIdentity ||
      !m_LocalDestination->GetOwner())
    return false;
  TakeCachedLeaseSet();
  return !m_RemoteLeaseSet;
}

// One packet waits at a time: a second one is a copy of it or a rival that
// the same lookup could not settle any better.
void Stream::HoldForLeaseSet(Packet* packet) {
  if (m_PacketAwaitingLeaseSet) {
    m_LocalDestination->DeletePacket(packet);
    return;
  }
  m_PacketAwaitingLeaseSet = packet;
  std::weak_ptr<Stream> weak = shared_from_this();
  LookUpRemoteLeaseSet([weak](std::shared_ptr<data::LeaseSet> leaseSet) {
    if (auto s = weak.lock()) s->VerifyHeldPacket(leaseSet);
  });
}

// The lookup's end, on the stream's thread. The packet is taken up again
// where it was held, now with a lease set to check it against; without one
// it cannot be verified and is dropped.
void Stream::VerifyHeldPacket(std::shared_ptr<const data::LeaseSet> leaseSet) {
  Packet* packet = m_PacketAwaitingLeaseSet;
  m_PacketAwaitingLeaseSet = nullptr;
  if (!packet) return;
  // While the lookup ran, another copy may have filled this number, and processing the held one
  // would then take the number twice.
  bool stillNext = static_cast<int32_t>(packet->GetSeqn()) == m_LastReceivedSequenceNumber + 1;
  if (m_Status == eStreamStatusTerminated || !stillNext) {
    m_LocalDestination->DeletePacket(packet);
    return;
  }
  if (!m_RemoteLeaseSet) m_RemoteLeaseSet = std::move(leaseSet);
  if (!m_RemoteLeaseSet) {
    LogPrint(eLogError, "Streaming: Missing signature, sSID=", m_SendStreamID, ", rSID=", m_RecvStreamID);
    m_LocalDestination->DeletePacket(packet);
    return;
  }
  DispatchPacket(packet);
}

// Needs both packet->from and m_RemoteLeaseSet. Encrypt with a null input yields the lease set's
// public key; a mismatch with the session's static key rejects the packet, even if it is also
// signed.
bool Stream::CheckSessionKey(Packet* packet, bool& verified) {
  uint8_t staticKey[32];
  memset(staticKey, 0, sizeof(staticKey));
  m_RemoteLeaseSet->Encrypt(nullptr, staticKey);
  if (memcmp(packet->from->GetRemoteStaticKey(), staticKey, 32)) {
    LogPrint(eLogError, "Streaming: Remote LeaseSet static key mismatch for stream from ",
             m_RemoteIdentity ? m_RemoteIdentity->GetIdentHash().ToBase32() : std::string());
    return false;
  }
  verified = true;
  return true;
}

bool Stream::ProcessFromOption(const uint8_t*& optionData, const uint8_t* optionEnd, Packet* packet,
                               bool& verified) {
  verified = false;
  size_t available = optionEnd - optionData;
  // A known lease set decides who the remote is. The identity in the option is then not parsed,
  // only skipped by the length of the known one.
  if (m_RemoteLeaseSet) m_RemoteIdentity = m_RemoteLeaseSet->GetIdentity();
  if (!m_RemoteIdentity) {
    auto identity = std::make_shared<data::IdentityEx>();
    if (!identity->FromBuffer(optionData, available)) {
      LogPrint(eLogInfo, "Streaming: Invalid option size ", packet->GetOptionSize(), " Discarded");
      return false;
    }
    m_RemoteIdentity = identity;
  }
  if (m_RemoteIdentity->IsRSA()) {
    LogPrint(eLogInfo, "Streaming: Incoming stream from RSA destination ",
             m_RemoteIdentity->GetIdentHash().ToBase64(), " Discarded");
    return false;
  }
  if (m_RemoteIdentity->GetFullLen() > available) {
    LogPrint(eLogInfo, "Streaming: Invalid option size ", packet->GetOptionSize(), " Discarded");
    return false;
  }
  optionData += m_RemoteIdentity->GetFullLen();
  auto owner = m_LocalDestination->GetOwner();
  if (!m_RemoteLeaseSet) {
    LogPrint(eLogDebug, "Streaming: Incoming stream from ", m_RemoteIdentity->GetIdentHash().ToBase32(),
             ", sSID=", m_SendStreamID, ", rSID=", m_RecvStreamID);
    if (packet->from && owner) m_RemoteLeaseSet = owner->FindLeaseSet(m_RemoteIdentity->GetIdentHash());
  }
  if (packet->from && m_RemoteLeaseSet) {
    if (!CheckSessionKey(packet, verified)) return false;
    // The peer relies on the session key instead of signing, so this side stops signing as well.
    if (!(packet->GetFlags() & PACKET_FLAG_SIGNATURE_INCLUDED)) m_DontSign = true;
  }
  return true;
}

bool Stream::ProcessOfflineOption(const uint8_t*& optionData, const uint8_t* optionEnd, bool verified) {
  if (!m_RemoteIdentity) {
    LogPrint(eLogInfo, "Streaming: offline signature without identity");
    return false;
  }
  size_t available = optionEnd - optionData;
  auto skip = [&](size_t keyLen) {
    // Expiry 4 and key type 2 bytes, then the transient key and the signature over them by the
    // identity's key: with Ed25519 for both this is 6 + 32 + 64 = 102 bytes.
    size_t blockLen = 6 + keyLen + m_RemoteIdentity->GetSignatureLen();
    if (blockLen > available) {
      LogPrint(eLogError, "Streaming: offline signature failed");
      return false;
    }
    optionData += blockLen;
    return true;
  };
  // The session key has already proved the sender, so the block is only measured and passed over.
  // The key type gives the length of the transient key.
  if (verified) {
    if (available < 6) {
      LogPrint(eLogError, "Streaming: offline signature failed");
      return false;
    }
    uint16_t keyType = bufbe16toh(optionData + 4);
    std::unique_ptr<crypto::Verifier> transient = data::IdentityEx::CreateVerifier(keyType);
    if (!transient) {
      LogPrint(eLogInfo, "Streaming: Unknown offline signature key type ", keyType);
      return false;
    }
    return skip(transient->GetPublicKeyLen());
  }
  // A transient key known from the lease set is preferred; the block in the packet is then passed
  // over by its length.
  if (m_RemoteLeaseSet) m_TransientVerifier = m_RemoteLeaseSet->GetTransientVerifier();
  if (m_TransientVerifier) return skip(m_TransientVerifier->GetPublicKeyLen());
  size_t offset = 0;
  // The block may end the option area: the check wants a byte beyond it.
  auto transient = data::ProcessOfflineSignature(m_RemoteIdentity, optionData, available + 1, offset);
  if (!transient) {
    LogPrint(eLogError, "Streaming: offline signature failed");
    return false;
  }
  m_TransientVerifier = transient;
  optionData += offset;
  return true;
}

bool Stream::ProcessSignatureOption(const uint8_t*& optionData, const uint8_t* optionEnd, Packet* packet,
                                    bool verified) {
  if (!m_TransientVerifier && !m_RemoteIdentity) {
    LogPrint(eLogError, "Streaming: Missing signature, sSID=", m_SendStreamID, ", rSID=", m_RecvStreamID);
    return false;
  }
  size_t signatureLen =
      m_TransientVerifier ? m_TransientVerifier->GetSignatureLen() : m_RemoteIdentity->GetSignatureLen();
  // The signature must end inside the option area.
  if (signatureLen > static_cast<size_t>(optionEnd - optionData) || signatureLen > packet->len ||
      signatureLen > 256) {
    LogPrint(eLogError, "Streaming: Signature too big, ", signatureLen, " bytes");
    return false;
  }
  if (!verified) {
    uint8_t signature[256];
    uint8_t* sig = packet->buf + (optionData - packet->buf);
    memcpy(signature, sig, signatureLen);
    // The sender signed the packet with the signature field zeroed, so it has to be zeroed here
    // too before the check; WriteSignedOptions does the same on sending. The original bytes are
    // put back after success.
    memset(sig, 0, signatureLen);
    bool ok = m_TransientVerifier ? m_TransientVerifier->Verify(packet->buf, packet->len, signature)
                                  : m_RemoteIdentity->Verify(packet->buf, packet->len, signature);
    if (!ok) {
      LogPrint(eLogError, "Streaming: Signature verification failed, sSID=", m_SendStreamID, ", rSID=",
               m_RecvStreamID);
      return false;
    }
    memcpy(sig, signature, signatureLen);
  }
  optionData += signatureLen;
  return true;
}

size_t Stream::ConcatenatePackets(uint8_t* buf, size_t len) {
  size_t pos = 0;
  while (pos < len && !m_ReceiveQueue.empty()) {
    Packet* packet = m_ReceiveQueue.front();
    // A packet read only in part stays at the front with its offset advanced: packets of 100 and
    // 50 bytes with room for 120 give 120, and 30 bytes wait for the next read.
    size_t l = std::min(packet->GetLength(), len - pos);
    memcpy(buf + pos, packet->GetBuffer(), l);
    pos += l;
    packet->offset += l;
    if (!packet->GetLength()) {
      m_ReceiveQueue.pop_front();
      m_LocalDestination->DeletePacket(packet);
    }
  }
  return pos;
}

size_t Stream::Send(const uint8_t* buf, size_t len) {
  AsyncSend(buf, len, nullptr);
  return len;
}

// An empty send calls its handler at once on the caller's thread, and still posts a call to
// SendBuffer.
void Stream::AsyncSend(const uint8_t* buf, size_t len, SendHandler handler) {
  std::shared_ptr<stream::SendBuffer> buffer;
  if (len && buf)
    buffer = std::make_shared<stream::SendBuffer>(buf, len, std::move(handler));
  else if (handler)
    handler(boost::system::error_code(), 0);
  Send(std::move(buffer));
}

void Stream::Send(std::shared_ptr<stream::SendBuffer> buffer) {
  auto s = shared_from_this();
  boost::asio::post(m_Service, [s, buffer = std::move(buffer)]() mutable {
    if (buffer) s->m_SendBuffer.Add(std::move(buffer));
    s->SendBuffer();
  });
}

void Stream::AsyncReceive(boost::asio::mutable_buffer buffer, ReceiveHandler handler, int timeout) {
  auto s = shared_from_this();
  boost::asio::post(m_Service, [s, buffer, handler = std::move(handler), timeout]() mutable {
    // A terminated stream gets nothing more: its reader learns it at once.
    if (s->m_ReceiveQueue.empty() && !s->m_WasReset &&
        s->m_Status != eStreamStatusTerminated) {
      // A long wait is cut into slices, and HandleReceiveTimer starts the next one: with a slice
      // limit of 20, a timeout of 50 would run as 20, 20 and 10. The caller's buffer has to stay
      // valid until the handler runs.
      int t = std::min(timeout, MAX_RECEIVE_TIMEOUT);
      s->m_ReceiveTimer.expires_after(StreamingWait(t));
      int remaining = timeout - t;
      s->m_ReceiveTimer.async_wait([s, buffer, handler = std::move(handler), remaining](
                                       const boost::system::error_code& ecode) mutable {
        s->HandleReceiveTimer(ecode, buffer, std::move(handler), remaining);
      });
    } else
      s->HandleReceiveTimer(Error(boost::asio::error::operation_aborted), buffer, std::move(handler), 0);
  });
}

void Stream::HandleReceiveTimer(const boost::system::error_code& ecode, boost::asio::mutable_buffer buffer,
                                ReceiveHandler handler, int remainingTimeout) {
  // The queue is read whatever the code says, because operation_aborted also means that data
  // arrived and ProcessPacket cancelled the timer. Only with an empty queue does the code decide
  // the outcome.
  size_t received = ConcatenatePackets(static_cast<uint8_t*>(buffer.data()), buffer.size());
  if (received > 0)
    handler(boost::system::error_code(), received);
  else if (ecode == boost::asio::error::operation_aborted) {
    if (m_WasReset)
      handler(Error(boost::asio::error::connection_reset), 0);
    else
      handler(Error(boost::asio::error::operation_aborted), 0);
  } else if (remainingTimeout > 0) {
    SendUpdatedLeaseSet();
    AsyncReceive(buffer, std::move(handler), remainingTimeout);
  } else
    handler(Error(boost::asio::error::timed_out), 0);
}

// Blocks until the handler has run on m_Service, so it must not be called from the thread that
// runs that service. The timeout is in seconds.
size_t Stream::Receive(uint8_t* buf, size_t len, int timeout) {
  if (!len) return 0;
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    size_t received = 0;
  };
  auto wait = std::make_shared<Wait>();
  AsyncReceive(boost::asio::buffer(buf, len),
               [wait](const boost::system::error_code& ecode, size_t bytes) {
                 std::lock_guard<std::mutex> l(wait->mutex);
                 wait->received = ecode == boost::asio::error::timed_out ? 0 : bytes;
                 wait->done = true;
                 wait->cv.notify_all();
               },
               timeout);
  std::unique_lock<std::mutex> l(wait->mutex);
  if (!wait->cv.wait_for(l, std::chrono::seconds(timeout), [&] { return wait->done; })) {
    // The handler needs the mutex to finish. The timer is cancelled and the handler gets up to 100
    // * 10 milliseconds, about a second, to be done with the caller's buffer.
    l.unlock();
    auto s = shared_from_this();
    boost::asio::post(m_Service, [s]() { s->m_ReceiveTimer.cancel(); });
    for (int i = 0; i < 100; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard<std::mutex> l2(wait->mutex);
      if (wait->done) break;
    }
    l.lock();
  }
  return wait->received;
}

void Stream::AsyncClose() {
  auto s = shared_from_this();
  boost::asio::post(m_Service, [s]() { s->Close(); });
}

void Stream::Close() {
  LogPrint(eLogDebug, "Streaming: closing stream with sSID=", m_SendStreamID, ", rSID=", m_RecvStreamID,
           ", status=", static_cast<int>(m_Status));
  // An open stream becomes closing and the method calls itself for that state. If data is still
  // queued or unacknowledged it stays closing, and Close has to be called again once both are
  // empty; a call on a closed stream terminates it.
  switch (m_Status) {
    case eStreamStatusOpen:
      m_Status = eStreamStatusClosing;
      Close();
      if (m_Status == eStreamStatusClosing)
        LogPrint(eLogDebug, "Streaming: Trying to send stream data before closing, sSID=", m_SendStreamID);
      break;
    case eStreamStatusReset:
    case eStreamStatusNew:
    case eStreamStatusClosed:
      Terminate();
      break;
    case eStreamStatusClosing:
      if (m_SentPackets.empty() && m_SendBuffer.IsEmpty()) {
        m_Status = eStreamStatusClosed;
        SendClose();
      }
      break;
    case eStreamStatusTerminated:
      LogPrint(eLogWarning, "Streaming: Unexpected stream status=", static_cast<int>(m_Status), " for sSID=",
               m_SendStreamID);
  }
}

// Signed into a copy: the signature field lies inside the signed bytes,
// which a signer may read again after it began writing its output.
void Stream::SignPacket(Packet& p, uint8_t* signature) {
  auto owner = m_LocalDestination->GetOwner();
  if (!owner) return;
  uint8_t sig[256];
  size_t len = owner->GetPrivateKeys().GetSignatureLen();
  if (len > sizeof(sig)) return;
  owner->Sign(p.buf, static_cast<int>(p.len), sig);
  memcpy(signature, sig, len);
}

// The offline block and signature room after from and MTU; returns the new
// write position and leaves the signature zeroed for SignPacket.
size_t Stream::WriteSignedOptions(Packet& p, size_t size, uint16_t& flags, bool withFrom, bool withMtu) {
  // size is the position after the option size field, and the owner must exist. In a 22-byte
  // header the flags go to offset 18 and the option size to 20. The signature comes last, which is
  // how callers find it: p.len minus the signature length.
  auto owner = m_LocalDestination->GetOwner();
  const auto& keys = owner->GetPrivateKeys();
  bool offline = keys.IsOfflineSignature();
  if (offline) flags |= PACKET_FLAG_OFFLINE_SIGNATURE;
  if (!m_DontSign) flags |= PACKET_FLAG_SIGNATURE_INCLUDED;
  // An offline close also carries the identity, since ProcessOfflineOption on the other side
  // cannot handle the block without one.
  if (withFrom || offline) {
    if (withFrom || (flags & PACKET_FLAG_CLOSE)) flags |= PACKET_FLAG_FROM_INCLUDED;
  }
  bool from = flags & PACKET_FLAG_FROM_INCLUDED;
  size_t optionStart = size;
  htobe16buf(p.buf + size - 4, flags);  // flags sit before the option size
  if (from) size += owner->GetIdentity()->ToBuffer(p.buf + size, MAX_PACKET_SIZE - size);
  if (withMtu) {
    htobe16buf(p.buf + size, static_cast<uint16_t>(m_MTU));
    size += 2;
  }
  if (offline) {
    const auto& block = keys.GetOfflineSignature();
    memcpy(p.buf + size, block.data(), block.size());
    size += block.size();
  }
  if (!m_DontSign) {
    size_t signatureLen = keys.GetSignatureLen();
    memset(p.buf + size, 0, signatureLen);
    size += signatureLen;
  }
  htobe16buf(p.buf + optionStart - 2, static_cast<uint16_t>(size - optionStart));
  return size;
}

void Stream::SendClose() {
  Packet* p = m_LocalDestination->NewPacket();
  uint8_t* packet = p->buf;
  size_t size = 0;
  htobe32buf(packet + size, m_SendStreamID);
  size += 4;
  htobe32buf(packet + size, m_RecvStreamID);
  size += 4;
  // The close takes a sequence number of its own, as SendPacket keeps it in m_SentPackets like a
  // data packet until it is acknowledged.
  htobe32buf(packet + size, m_SequenceNumber++);
  size += 4;
  htobe32buf(packet + size, m_LastReceivedSequenceNumber >= 0 ? m_LastReceivedSequenceNumber : 0);
  size += 4;
  packet[size++] = 0;  // NACK count
  packet[size++] = 0;  // resend delay
  uint16_t flags = PACKET_FLAG_CLOSE;
  size += 4;  // flags and option size
  p->len = WriteSignedOptions(*p, size, flags, false, false);
  if (!m_DontSign) SignPacket(*p, packet + p->len - m_LocalDestination->GetOwner()->GetPrivateKeys().GetSignatureLen());
  auto s = shared_from_this();
  boost::asio::post(m_Service, [s, p]() { s->SendPacket(p); });
  if (m_RoutingSession) m_RoutingSession->SetNumSentPackets(m_RoutingSession->GetNumSentPackets() + 1);
  LogPrint(eLogDebug, "Streaming: FIN sent, sSID=", m_SendStreamID);
}

bool Stream::SendPacket(Packet* packet) {
  if (!packet) return false;
  if (m_IsAckSendScheduled) {
    // This packet carries the acknowledgement itself, so the separate one is not needed.
    m_IsAckSendScheduled = false;
    m_AckSendTimer.cancel();
  }
  if (!packet->sendTime) packet->sendTime = i2p::util::GetMillisecondsSinceEpoch();
  SendPackets({packet});
  bool wasEmpty = m_SentPackets.empty();
  m_SentPackets.push_back(packet);
  if (wasEmpty) ScheduleResend();
  return true;
}

void Stream::SendPing() {
  auto owner = m_LocalDestination->GetOwner();
  if (!owner) return;
  // Lives on the stack and is not put into m_SentPackets, so a lost ping is not sent again.
  Packet p;
  memset(p.buf, 0, 22);
  size_t size = 4;
  htobe32buf(p.buf + size, 0);
  size += 4 + 4 + 4 + 1 + 1;    // sequence, ack through, NACK count, resend delay
  uint16_t flags = PACKET_FLAG_ECHO;
  size += 4;  // flags and option size
  // The pinging stream's own identifier goes first, where a pong's receiver
  // finds it; the receive stream ID field stays 0.
  htobe32buf(p.buf, m_RecvStreamID);
  p.len = WriteSignedOptions(p, size, flags, true, false);
  if (!m_DontSign) SignPacket(p, p.buf + p.len - owner->GetPrivateKeys().GetSignatureLen());
  SendPackets({&p});
  LogPrint(eLogDebug, "Streaming: Ping of ", p.len, " bytes sent");
}

void Stream::HandlePing(Packet* packet) {
  uint16_t flags = packet->GetFlags();
  if (ProcessOptions(flags, packet) && m_RemoteIdentity) {
    Packet p;
    memset(p.buf, 0, 22);
    size_t size = 0;
    htobe32buf(p.buf + size, 0);  // send stream ID 0: a pong
    size += 4;
    htobe32buf(p.buf + size, packet->GetSendStreamID());  // the ping's first 4 bytes
    size += 4;
    size += 4 + 4 + 1 + 1;
    htobe16buf(p.buf + size, PACKET_FLAG_ECHO);
    size += 2;
    htobe16buf(p.buf + size, 0);
    size += 2;
    // ProcessOptions has made sure that the payload offset lies within the packet, so the
    // subtraction does not wrap. The echo is cut to the room left after the 22-byte header.
    size_t payloadLen = std::min(packet->len - packet->GetPayloadOffset(), MAX_PACKET_SIZE - size);
    memcpy(p.buf + size, packet->GetPayload(), payloadLen);
    size += payloadLen;
    p.len = size;
    SendPackets({&p});
    LogPrint(eLogDebug, "Streaming: Pong of ", p.len, " bytes sent");
  }
  m_LocalDestination->DeletePacket(packet);
}

void Stream::SendPackets(const std::vector<Packet*>& packets) {
  std::shared_ptr<const data::Lease> previousLease;
  if (!PrepareRoute(previousLease)) return;
  std::vector<tunnel::TunnelMessageBlock> msgs;
  // Ratchet encryption authenticates the message, which makes the checksum unnecessary.
  bool checksum = !IsRatchetSession();
  for (auto* it : packets) {
    auto msg = m_RoutingSession->WrapSingleMessage(
        m_LocalDestination->CreateDataMessage(it->GetBuffer(), it->GetLength(), m_Port, checksum, it->IsSYN()));
    if (msg && m_CurrentRemoteLease)
      msgs.push_back(tunnel::TunnelMessageBlock{tunnel::eDeliveryTypeTunnel, m_CurrentRemoteLease->tunnelGateway,
                                                m_CurrentRemoteLease->tunnelID, msg});
    m_NumSentBytes += it->GetLength();
    // During a lease change only the first packet tries the new lease, and the rest of this batch
    // goes to the previous one: of three packets, one tests the new route and two take the old.
    // Setting the time marks the trial as begun.
    if (m_IsRemoteLeaseChangeInProgress && !m_RemoteLeaseChangeTime) {
      m_RemoteLeaseChangeTime = i2p::util::GetMillisecondsSinceEpoch();
      m_CurrentRemoteLease = previousLease;
    }
  }
  if (!msgs.empty()) m_CurrentOutboundTunnel->SendTunnelDataMsgs(msgs);
}

Stream::FlowState Stream::GetFlowState() const {
  // FlowState is filled by position, so this list has to follow the order of its fields.
  return FlowState{m_RTT,          m_MinRTT,         m_SlowRTT,          m_FastRTT,        m_Jitter,
                   m_WindowSize,   m_WindowDropTargetSize, m_LastWindowDropSize, m_MaxWindowSize, m_RTO,
                   m_NumResendAttempts, m_MTU,       m_IsClientChoked,   m_WindowDropTargetSize > 0,
                   m_IsAckSendScheduled};
}

}  // namespace stream
}  // namespace i2p
