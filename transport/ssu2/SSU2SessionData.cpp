// The data phase: the queues that take messages from any thread, packing
// them into data packets, acknowledgements, resending, fragments, path
// validation and the session's periodic clean-up.
//
// Not built yet: packing queued messages into packets, resending data
// packets, fragments and path validation. Queued messages wait until the
// session ends and are then dropped through their callbacks; received data
// packets are read and acknowledged, and handshake packets are resent.

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "i2np/I2NPProtocol.h"
#include "transport/ssu2/SSU2AddressBlocks.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t SSU2_TERMINATION_PAYLOAD_SIZE = 32;
constexpr size_t SSU2_MAX_NUM_RECEIVED_I2NP_MSGIDS = 5000;
constexpr uint64_t SSU2_RECEIVED_I2NP_MSGIDS_CLEANUP_TIMEOUT = 20;  // seconds of silence
constexpr uint64_t SSU2_DECAY_INTERVAL = 10;                        // seconds an ID is kept
constexpr size_t SSU2_MIN_DATA_PAYLOAD_SIZE = 8;
constexpr size_t SSU2_MIN_DATA_PACKET_SIZE = SSU2_HEADER_SIZE + 16;
constexpr uint8_t SSU2_FLAG_IMMEDIATE_ACK_REQUESTED = 0x01;
constexpr uint32_t SSU2_MAX_PACKETS_WITHOUT_DATETIME = 256;
// the single-precision 1.8 the retransmission time-out is taken as
constexpr double SSU2_RTO_FACTOR = static_cast<double>(1.8f);
constexpr double SSU2_RTT_OLD_WEIGHT = 0.875, SSU2_RTT_SAMPLE_WEIGHT = 0.125;

}  // namespace

void SSU2Session::SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage> >& msgs) {
  if (GetState() == eSSU2SessionStateTerminated || msgs.empty()) {
    msgs.clear();
    return;
  }
  if (m_IntermediateQueue.Put(msgs))
    boost::asio::post(m_Server.GetService(), [s = shared_from_this()] { s->PostI2NPMessages(); });
}

void SSU2Session::PostI2NPMessages() {
  if (GetState() == eSSU2SessionStateTerminated) return;
  I2NPMessageQueue msgs;
  m_IntermediateQueue.MoveTo(msgs);
  const uint64_t now = i2p::util::GetMonotonicMicroseconds();
  for (auto& msg : msgs) msg->SetEnqueueTime(now);
  m_SendQueue.splice(m_SendQueue.end(), msgs);
  if (IsEstablished()) SendQueue();
  SetSendQueueSize(m_SendQueue.size());
}

void SSU2Session::MoveSendQueue(std::shared_ptr<SSU2Session> other) {
  if (!other || m_SendQueue.empty()) return;
  auto msgs = TakeUnexpiredMessages(m_SendQueue);
  SetSendQueueSize(0);
  if (!msgs.empty()) other->SendI2NPMessages(msgs);
}

bool SSU2Session::SendQueue() { return false; }

void SSU2Session::SendTermination() {
  uint8_t payload[SSU2_TERMINATION_PAYLOAD_SIZE];
  size_t size = CreateTerminationBlock(payload, sizeof(payload));
  size += CreatePaddingBlock(payload + size, sizeof(payload) - size);
  SendData(payload, size);
}

void SSU2Session::SendLocalRouterInfo(bool update) { (void)update; }

// ---------------------------------------------------------------- sending

uint32_t SSU2Session::SendData(const uint8_t* buf, size_t len, uint8_t flags) {
  if (len < SSU2_MIN_DATA_PAYLOAD_SIZE) {
    LogPrint(eLogWarning, "SSU2: Data message payload is too short ", len);
    return 0;
  }
  if (!m_Address) return 0;
  const uint32_t packetNum = m_SendPacketNum;
  Header header;
  header.SetConnID(m_DestConnID);
  header.SetPacketNum(packetNum);
  header.SetType(eSSU2Data);
  header.buf[13] = flags;
  header.buf[14] = header.buf[15] = 0;
  uint8_t nonce[12];
  CreateNonce(packetNum, nonce);
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  if (!m_Server.AEADChaCha20Poly1305Encrypt(buf, len, header.buf, SSU2_HEADER_SIZE, m_KeyDataSend, nonce, payload,
                                            sizeof(payload)))
    return 0;
  const size_t size = len + 16;
  MaskHeader(header, m_Address->i, m_KeyDataSend + 32, payload + size);
  m_Server.Send(header.buf, SSU2_HEADER_SIZE, payload, size, m_RemoteEndpoint);
  m_SendPacketNum++;
  UpdateNumSentBytes(len + SSU2_MIN_DATA_PACKET_SIZE);
  return packetNum;
}

void SSU2Session::SendQuickAck() {
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t room = std::min(m_MaxPayloadSize, sizeof(payload));
  size_t size = 0;
  // now and then the peer learns our time too
  if (m_SendPacketNum > m_LastDatetimeSentPacketNum + SSU2_MAX_PACKETS_WITHOUT_DATETIME) {
    size += CreateDateTimeBlock(payload, room);
    m_LastDatetimeSentPacketNum = m_SendPacketNum;
  }
  size += CreateAckBlock(payload + size, room - size);
  size += CreatePaddingBlock(payload + size, room - size);
  SendData(payload, size);
}

size_t SSU2Session::Resend(uint64_t now) {
  if (now + 3 < m_LastResendAttemptTime) return 0;  // the clock stepped back
  m_LastResendAttemptTime = now;
  if (m_SentHandshakePacket && now >= m_SentHandshakePacket->sendTime + SSU2_HANDSHAKE_RESEND_INTERVAL) {
    LogPrint(eLogDebug, "SSU2: Resending ", static_cast<int>(GetState()));
    ResendHandshakePacket();
    m_SentHandshakePacket->sendTime = now;
  }
  return 0;
}

void SSU2Session::FlushData() {
  const bool sent = SendQueue();
  if (sent) SetSendQueueSize(m_SendQueue.size());
  if (m_IsDataReceived) {
    if (!sent) SendQuickAck();
    m_Handler.Flush();
    m_IsDataReceived = false;
  } else if (!sent && !m_SentPackets.empty())
    Resend(i2p::util::GetMillisecondsSinceEpoch());
}

// ---------------------------------------------------------------- receiving

void SSU2Session::ProcessData(uint8_t* buf, size_t len, const Endpoint& sender) {
  (void)sender;  // a new endpoint is checked once paths are validated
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
    LogPrint(eLogWarning, "SSU2: Data AEAD verification failed ");
    return;
  }
  UpdateNumReceivedBytes(len);
  if (header.buf[13] & SSU2_FLAG_IMMEDIATE_ACK_REQUESTED) m_IsDataReceived = true;
  if (!packetNum || UpdateReceivePacketNum(packetNum)) HandlePayload(payload, payloadLen);
}

void SSU2Session::HandleAck(const uint8_t* buf, size_t len) {
  if (GetState() == eSSU2SessionStateSessionConfirmedSent) {
    Established();  // Bob's first acknowledgement completes our handshake
    return;
  }
  if (m_SentPackets.empty() || len < 5) return;
  const uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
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
    it = m_SentPackets.erase(it);
    acked++;
  }
  if (acked) m_WindowSize = std::min(m_WindowSize + acked, SSU2_MAX_WINDOW_SIZE);
}

void SSU2Session::CleanUp(uint64_t now) {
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
}

void SSU2Session::HandleFirstFragment(const uint8_t* buf, size_t len) { (void)buf, (void)len; }

void SSU2Session::HandleFollowOnFragment(const uint8_t* buf, size_t len) { (void)buf, (void)len; }

void SSU2Session::SendPathResponse(const uint8_t* data, size_t len) { (void)data, (void)len; }

}  // namespace transport
}  // namespace i2p
