// The sending side of the data phase: the queues that take messages from any
// thread, packing them into data packets within the window, resending what
// is not acknowledged, and the single packets (quick acks, keep-alives,
// termination, the own record).

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "data/Identity.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPProtocol.h"
#include "transport/ssu2/SSU2AddressBlocks.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t SSU2_TERMINATION_PAYLOAD_SIZE = 32;
constexpr size_t SSU2_MIN_DATA_PAYLOAD_SIZE = 8;
constexpr size_t SSU2_DATA_PACKET_OVERHEAD = SSU2_HEADER_SIZE + 16;  // header and tag
constexpr uint32_t SSU2_MAX_PACKETS_WITHOUT_DATETIME = 256;
constexpr size_t SSU2_ROUTERINFO_PAYLOAD_RESERVE = 32;

}  // namespace

// ---------------------------------------------------------------- queues

void SSU2Session::SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage> >& msgs) {
  if (GetState() == eSSU2SessionStateTerminated || msgs.empty()) {
    // the senders learn at once that nothing goes out, not by a time-out
    DropMessages(msgs);
    return;
  }
  if (m_IntermediateQueue.Put(msgs))
    boost::asio::post(m_Server.GetService(), [s = shared_from_this()] { s->PostI2NPMessages(); });
}

void SSU2Session::PostI2NPMessages() {
  I2NPMessageQueue msgs;
  m_IntermediateQueue.MoveTo(msgs);
  if (GetState() == eSSU2SessionStateTerminated) {
    // put in while the session ended, after its queues were dropped
    DropMessages(msgs);
    return;
  }
  const uint64_t now = i2p::util::GetMonotonicMicroseconds();
  const uint64_t lag = m_SendQueue.empty() ? 0 : now - m_SendQueue.front()->GetEnqueueTime();
  if (lag > m_MsgLocalSemiExpirationTimeout) {
    auto ident = GetRemoteIdentity();
    LogPrint(eLogWarning, "SSU2: Outgoing messages queue to ",
             ident ? i2p::data::GetIdentHashAbbreviation(ident->GetIdentHash()) : std::string(),
             " is semi-full (size = ", m_SendQueue.size(), ", lag = ", lag / 1000, ", rtt = ", m_RTT, ")");
    // what its sender can replace goes back to it; the rest still waits
    for (auto& msg : msgs) {
      if (!msg) continue;
      if (msg->dropCallback)
        msg->Drop();
      else {
        msg->SetEnqueueTime(now);
        m_SendQueue.push_back(std::move(msg));
      }
    }
  } else {
    for (auto& msg : msgs)
      if (msg) msg->SetEnqueueTime(now);
    m_SendQueue.splice(m_SendQueue.end(), msgs);
  }
  if (IsEstablished()) {
    SendQueue();
    if (!m_SendQueue.empty()) ResendIfDue(i2p::util::GetMillisecondsSinceEpoch());
  }
  SetSendQueueSize(m_SendQueue.size());
}

void SSU2Session::MoveSendQueue(std::shared_ptr<SSU2Session> other) {
  if (!other || m_SendQueue.empty()) return;
  auto msgs = TakeUnexpiredMessages(m_SendQueue);
  SetSendQueueSize(0);
  if (!msgs.empty()) other->SendI2NPMessages(msgs);
}

// ---------------------------------------------------------------- packing

bool SSU2Session::SendQueue() {
  if (m_SendQueue.empty() || m_SentPackets.size() > m_WindowSize || !IsEstablished()) return false;
  const uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  const uint64_t mts = i2p::util::GetMonotonicMicroseconds();
  const size_t room = m_MaxPayloadSize;
  auto& pool = m_Server.GetSentPacketsPool();
  auto packet = pool.AcquireShared();
  const size_t ackSize = CreateAckBlock(packet->payload, room);
  packet->payloadSize = ackSize;
  bool ackSent = false;
  // up to window + 1 packets may be outstanding
  while (!m_SendQueue.empty() && m_SentPackets.size() <= m_WindowSize) {
    auto msg = m_SendQueue.front();
    if (!msg || msg->IsExpired(ts) || msg->GetEnqueueTime() + SSU2_SEND_QUEUE_EXPIRATION_TIMEOUT < mts) {
      if (msg) msg->Drop();
      m_SendQueue.pop_front();
      continue;
    }
    const size_t len = msg->GetNTCP2Length() + SSU2_BLOCK_HEADER_SIZE;
    if (len > room) {
      m_SendQueue.pop_front();
      if (SendFragmentedMessage(msg)) ackSent = true;
      continue;
    }
    if (packet->payloadSize + len > room) {
      // the next packet carries the same Ack block
      auto next = pool.AcquireShared();
      std::memcpy(next->payload, packet->payload, ackSize);
      next->payloadSize = ackSize;
      if (packet->payloadSize > ackSize) {
        ackSent = true;
        if (packet->payloadSize + SSU2_MIN_PADDING_ROOM < room)
          packet->payloadSize += CreatePaddingBlock(packet->payload + packet->payloadSize, room - packet->payloadSize);
      } else {
        // an Ack block too large to go along: its last ranges are cut off,
        // or it is left out
        if (len + SSU2_ACK_BLOCK_MIN_SIZE < room) {
          ackSent = true;
          packet->payloadSize = (room - len) & ~static_cast<size_t>(1);
          htobe16buf(packet->payload + 1, static_cast<uint16_t>(packet->payloadSize - SSU2_BLOCK_HEADER_SIZE));
        } else
          packet->payloadSize = 0;
        m_SendQueue.pop_front();
        packet->payloadSize += CreateI2NPBlock(packet->payload + packet->payloadSize, room - packet->payloadSize, msg);
      }
      SendReliable(std::move(packet), 0, ts);
      packet = std::move(next);
    } else {
      m_SendQueue.pop_front();
      packet->payloadSize += CreateI2NPBlock(packet->payload + packet->payloadSize, room - packet->payloadSize, msg);
    }
  }
  if (packet->payloadSize > ackSize) {
    ackSent = true;
    if (packet->payloadSize + SSU2_MIN_PADDING_ROOM < room)
      packet->payloadSize += CreatePaddingBlock(packet->payload + packet->payloadSize, room - packet->payloadSize);
    // the last packet of the burst asks for the Ack
    SendReliable(std::move(packet), SSU2_FLAG_IMMEDIATE_ACK_REQUESTED, ts);
  }
  return ackSent;
}

void SSU2Session::SendReliable(std::shared_ptr<SSU2SentPacket> packet, uint8_t flags, uint64_t ts) {
  const uint32_t packetNum = SendData(packet->payload, packet->payloadSize, flags);
  packet->sendTime = ts;
  NoteSentPacket(ts);
  m_SentPackets.emplace(packetNum, std::move(packet));
}

// ---------------------------------------------------------------- one packet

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
  UpdateNumSentBytes(len + SSU2_DATA_PACKET_OVERHEAD);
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

void SSU2Session::SendKeepAlive() {
  if (!IsEstablished()) return;
  uint8_t payload[SSU2_KEEP_ALIVE_MAX_PADDING];
  const size_t size = CreatePaddingBlock(payload, sizeof(payload), SSU2_KEEP_ALIVE_MIN_PADDING);
  SendData(payload, size, SSU2_FLAG_IMMEDIATE_ACK_REQUESTED);
}

void SSU2Session::SendTermination() {
  uint8_t payload[SSU2_TERMINATION_PAYLOAD_SIZE];
  size_t size = CreateTerminationBlock(payload, sizeof(payload));
  size += CreatePaddingBlock(payload + size, sizeof(payload) - size);
  SendData(payload, size);
}

void SSU2Session::SendLocalRouterInfo(bool update) {
  if (!update && IsOutgoing()) return;  // our SessionConfirmed carried it
  boost::asio::post(m_Server.GetService(), [s = shared_from_this()] {
    if (!s->IsEstablished()) return;
    auto record = s->m_Server.CopyRouterInfoBuffer();
    if (!record) return;
    uint8_t payload[SSU2_MAX_PACKET_SIZE];
    const size_t room = std::min(s->m_MaxPayloadSize, sizeof(payload));
    size_t size = CreateRouterInfoBlock(payload, room - SSU2_ROUTERINFO_PAYLOAD_RESERVE, record);
    if (size) {
      if (size < room) size += s->CreatePaddingBlock(payload + size, room - size);
      s->SendData(payload, size);
    } else
      s->SendFragmentedMessage(CreateDatabaseStoreMsg());
  });
}

// ---------------------------------------------------------------- resending

size_t SSU2Session::Resend(uint64_t now) {
  if (now + 3 < m_LastResendAttemptTime) return 0;  // the clock stepped back
  m_LastResendAttemptTime = now;
  if (m_SentHandshakePacket && now >= m_SentHandshakePacket->sendTime + SSU2_HANDSHAKE_RESEND_INTERVAL) {
    LogPrint(eLogDebug, "SSU2: Resending ", static_cast<int>(GetState()));
    ResendHandshakePacket();
    m_SentHandshakePacket->sendTime = now;
    return 0;
  }
  if (m_NextRouterInfoResendTime && now > m_NextRouterInfoResendTime) {
    SendLocalRouterInfo(true);
    m_NextRouterInfoResendTime =
        now + SSU2_ROUTERINFO_RESEND_INTERVAL + m_Server.GetRng()() % SSU2_ROUTERINFO_RESEND_VARIANCE;
  }
  if (m_SentPackets.empty()) return 0;
  // the k-th resend of a packet comes k x RTO after the one before
  std::map<uint32_t, std::shared_ptr<SSU2SentPacket> > resent;
  for (auto it = m_SentPackets.begin(); it != m_SentPackets.end();) {
    auto& packet = it->second;
    if (now < packet->sendTime + static_cast<uint64_t>(packet->numResends + 1) * m_RTO) {
      ++it;
      continue;
    }
    if (packet->numResends > SSU2_MAX_NUM_RESENDS) {
      LogPrint(eLogInfo, "SSU2: Packet was not Acked after ", packet->numResends, " attempts. Terminate session");
      m_SentPackets.clear();
      m_EarlierSends.clear();
      // their senders learn at once that these will not go
      DropMessages(m_SendQueue);
      SetSendQueueSize(0);
      RequestTermination(eSSU2TerminationReasonTooManyResends);
      return resent.size();
    }
    const uint8_t flags = packet->numResends > 1 ? SSU2_FLAG_IMMEDIATE_ACK_REQUESTED : 0;
    const uint32_t packetNum = SendData(packet->payload, packet->payloadSize, flags);
    // the number it leaves may still be acknowledged by a slow peer
    m_EarlierSends.emplace(it->first, EarlierSend{packet, packet->sendTime});
    packet->earlierNums[packet->numResends++] = it->first;
    packet->sendTime = now;
    packet->packetNum = packetNum;
    resent.emplace(packetNum, std::move(packet));
    it = m_SentPackets.erase(it);
  }
  if (resent.empty()) return 0;
  m_LastResendTime = now;
  const size_t count = resent.size();
  m_SentPackets.merge(resent);
  m_WindowSize = std::max(m_WindowSize / 2, SSU2_MIN_WINDOW_SIZE);
  return count;
}

void SSU2Session::FlushData() {
  // SendQueue answers whether an Ack went out, not whether the queue moved:
  // a fragmented message without an Ack block, or messages dropped as
  // expired, leave it shorter too, and a stale size holds back senders that
  // wait for the queue to drain.
  const bool sent = SendQueue();
  SetSendQueueSize(m_SendQueue.size());
  if (m_IsDataReceived) {
    if (!sent) SendQuickAck();
    m_Handler.Flush();
    m_IsDataReceived = false;
  } else if (!sent && !m_SentPackets.empty())
    ResendIfDue(i2p::util::GetMillisecondsSinceEpoch());
}

// A flush after each acknowledgement of a full window walked every packet
// still outstanding for resends, none of them due: the walk cost more than
// the acknowledgements themselves. The pass runs whenever it has anything
// besides that walk to do, or the bound of the earliest due time says a
// packet may be due; skipped, it notes the attempt as the pass would have.
void SSU2Session::ResendIfDue(uint64_t now) {
  if (m_SentHandshakePacket || (m_NextRouterInfoResendTime && now > m_NextRouterInfoResendTime) ||
      IsResendDue(now)) {
    Resend(now);
    return;
  }
  if (now + 3 >= m_LastResendAttemptTime) m_LastResendAttemptTime = now;
}

// Whether a packet may be due: the bound first, then, when it says so, the
// packets' own due times, from which the bound is made anew (packets
// acknowledged or resent since leave it lower than it could be).
bool SSU2Session::IsResendDue(uint64_t now) {
  if (m_ResendDueFrom && m_RTO >= m_ResendDueRTO && now < m_ResendDueFrom) return false;
  m_ResendDueFrom = 0;
  if (m_SentPackets.empty()) return false;
  uint64_t from = UINT64_MAX;
  for (const auto& [num, packet] : m_SentPackets)
    from = std::min(from, packet->sendTime + static_cast<uint64_t>(packet->numResends + 1) * m_RTO);
  if (now >= from) return true;
  m_ResendDueFrom = from;
  m_ResendDueRTO = m_RTO;
  return false;
}

// A new packet is due one RTO after its send, and the RTO of the bound is at
// most the RTO now.
void SSU2Session::NoteSentPacket(uint64_t sendTime) {
  if (m_ResendDueFrom) m_ResendDueFrom = std::min(m_ResendDueFrom, sendTime + m_ResendDueRTO);
}

}  // namespace transport
}  // namespace i2p
