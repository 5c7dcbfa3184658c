// The receiving side of the data phase: authenticating data packets, the
// acknowledgements they carry with the RTT, RTO and window they drive, and
// the session's periodic clean-up of its receive-side tables.

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "i2np/I2NPProtocol.h"
#include "transport/ssu2/SSU2AddressBlocks.h"
#include "transport/ssu2/SSU2RelayBlocks.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t SSU2_MAX_NUM_RECEIVED_I2NP_MSGIDS = 5000;
constexpr uint64_t SSU2_RECEIVED_I2NP_MSGIDS_CLEANUP_TIMEOUT = 20;  // seconds of silence
constexpr uint64_t SSU2_DECAY_INTERVAL = 10;                        // seconds an ID is kept
constexpr size_t SSU2_MIN_DATA_PACKET_SIZE = SSU2_HEADER_SIZE + 16;
// the single-precision 1.8 the retransmission time-out is taken as
constexpr double SSU2_RTO_FACTOR = static_cast<double>(1.8f);
constexpr double SSU2_RTT_OLD_WEIGHT = 0.875, SSU2_RTT_SAMPLE_WEIGHT = 0.125;

}  // namespace

// ---------------------------------------------------------------- receiving

void SSU2Session::ProcessData(uint8_t* buf, size_t len, const Endpoint& sender) {
  Header header = UnmaskedHeader(buf, len, m_Server.GetIntroKey(), m_KeyDataReceive + 32);
  if (header.GetType() != eSSU2Data) {
    LogPrint(eLogWarning, "SSU2: Unexpected message type ", static_cast<int>(header.GetType()), " instead ",
             static_cast<int>(eSSU2Data));
    // the peer lacks our last handshake message, or the answer to its own
    if (IsEstablished())
      SendQuickAck();
    else
      ResendHandshakePacket();
    return;
  }
  if (len < SSU2_MIN_DATA_PACKET_SIZE) {
    LogPrint(eLogWarning, "SSU2: Data message too short ", len);
    return;
  }
  const uint32_t packetNum = header.GetPacketNum();
  uint8_t nonce[12];
  CreateNonce(packetNum, nonce);
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t payloadLen = len - SSU2_MIN_DATA_PACKET_SIZE;
  if (!m_Server.AEADChaCha20Poly1305Decrypt(buf + SSU2_HEADER_SIZE, payloadLen, header.buf, SSU2_HEADER_SIZE,
                                            m_KeyDataReceive, nonce, payload, sizeof(payload))) {
    if (m_PeerHandshakeHeader && std::memcmp(buf, m_PeerHandshakeHeader->data(), SSU2_HEADER_SIZE) == 0) {
      // Alice's SessionConfirmed again: she lacks our first acknowledgement
      LogPrint(eLogDebug, "SSU2: SessionConfirmed resent by ", Describe());
      SendQuickAck();
      return;
    }
    LogPrint(eLogWarning, "SSU2: Data AEAD verification failed ");
    return;
  }
  m_PeerHandshakeHeader.reset();  // Alice is established: she resends it no more
  UpdateNumReceivedBytes(len);
  if (header.buf[13] & SSU2_FLAG_IMMEDIATE_ACK_REQUESTED) m_IsDataReceived = true;
  if (UpdateReceivePacketNum(packetNum)) {
    // only a packet that is genuine and new may move the session: a forged
    // or replayed one from elsewhere never gets that far
    ValidatePath(sender);
    HandlePayload(payload, payloadLen);
  } else if (!packetNum)
    HandlePayload(payload, payloadLen);
}

void SSU2Session::HandleAck(const uint8_t* buf, size_t len) {
  if (GetState() == eSSU2SessionStateSessionConfirmedSent) {
    Established();  // Bob's first acknowledgement completes our handshake
    return;
  }
  if (m_SentPackets.empty() || len < 5) return;
  const uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  ForgetOldEarlierSends(now);
  ReadAckRanges(buf, len, [this, now](uint32_t first, uint32_t last, size_t index) {
    HandleAckRange(first, last, index ? 0 : now);
    return !m_SentPackets.empty();
  });
}

void SSU2Session::HandleAckRange(uint32_t first, uint32_t last, uint64_t now) {
  if (last < first) return;
  auto it = m_SentPackets.lower_bound(first);
  size_t acked = 0;
  while (it != m_SentPackets.end() && it->first <= last) {
    const auto& packet = *it->second;
    if (now && !packet.numResends) {
      if (packet.sendTime < now) {
        const double sample = static_cast<double>(now - packet.sendTime);
        m_RTT = m_RTT < 0 ? sample : SSU2_RTT_OLD_WEIGHT * m_RTT + SSU2_RTT_SAMPLE_WEIGHT * sample;
        m_RTO = static_cast<uint64_t>(m_RTT * SSU2_RTO_FACTOR);
        m_MsgLocalExpirationTimeout =
            std::clamp(static_cast<uint32_t>(m_RTT * 1000 * 3), SSU2_MIN_I2NP_MESSAGE_LOCAL_EXPIRATION_TIMEOUT,
                       SSU2_MAX_I2NP_MESSAGE_LOCAL_EXPIRATION_TIMEOUT);
        m_MsgLocalSemiExpirationTimeout = m_MsgLocalExpirationTimeout / 2;
        m_RTO = std::clamp(m_RTO, SSU2_MIN_RTO, SSU2_MAX_RTO);
      }
      now = 0;  // one sample per range
    }
    if (packet.numResends) ForgetEarlierSends(it->second);
    it = m_SentPackets.erase(it);
    acked++;
  }
  acked += AckEarlierSends(first, last);
  if (acked) m_WindowSize = std::min(m_WindowSize + acked, SSU2_MAX_WINDOW_SIZE);
}

size_t SSU2Session::AckEarlierSends(uint32_t first, uint32_t last) {
  // taken out first: forgetting a packet's earlier sends changes the table
  std::vector<std::shared_ptr<SSU2SentPacket> > packets;
  for (auto it = m_EarlierSends.lower_bound(first); it != m_EarlierSends.end() && it->first <= last; ++it)
    packets.push_back(it->second.packet);
  size_t acked = 0;
  for (const auto& packet : packets) {
    // a packet with two earlier sends in the range counts once
    auto current = m_SentPackets.find(packet->packetNum);
    if (current == m_SentPackets.end() || current->second != packet) continue;
    ForgetEarlierSends(packet);
    m_SentPackets.erase(current);  // no RTT sample: which send arrived is unknown
    acked++;
  }
  return acked;
}

void SSU2Session::ForgetEarlierSends(const std::shared_ptr<SSU2SentPacket>& packet) {
  for (int i = 0; i < std::min(packet->numResends, SSU2_MAX_EARLIER_SENDS); i++) {
    auto it = m_EarlierSends.find(packet->earlierNums[i]);
    if (it != m_EarlierSends.end() && it->second.packet == packet) m_EarlierSends.erase(it);
  }
}

void SSU2Session::ForgetOldEarlierSends(uint64_t now) {
  while (!m_EarlierSends.empty() && m_EarlierSends.begin()->second.sendTime + SSU2_EARLIER_SEND_ACK_TIMEOUT < now)
    m_EarlierSends.erase(m_EarlierSends.begin());
}

void SSU2Session::CleanUp(uint64_t now) {
  m_IncompleteMessages.CleanUp(static_cast<uint32_t>(now));
  // the duplicate filter of received message IDs
  if (m_ReceivedI2NPMsgIDs.size() > SSU2_MAX_NUM_RECEIVED_I2NP_MSGIDS ||
      now > GetLastActivityTimestamp() + SSU2_RECEIVED_I2NP_MSGIDS_CLEANUP_TIMEOUT)
    m_ReceivedI2NPMsgIDs.clear();
  else
    for (auto it = m_ReceivedI2NPMsgIDs.begin(); it != m_ReceivedI2NPMsgIDs.end();)
      if (now > it->second + SSU2_DECAY_INTERVAL)
        it = m_ReceivedI2NPMsgIDs.erase(it);
      else
        ++it;
  m_ReceivedPackets.CleanUp();
  for (auto it = m_RelaySessions.begin(); it != m_RelaySessions.end();)
    if (now > it->second.second + SSU2_RELAY_NONCE_EXPIRATION_TIMEOUT) {
      LogPrint(eLogInfo, "SSU2: Relay nonce ", it->first, " was not responded in ",
               SSU2_RELAY_NONCE_EXPIRATION_TIMEOUT, " seconds, deleted");
      it = m_RelaySessions.erase(it);
    } else
      ++it;
  // the new endpoint never answered its challenge
  if (m_PathChallenge) RequestTermination(eSSU2TerminationReasonNormalClose);
}

}  // namespace transport
}  // namespace i2p
