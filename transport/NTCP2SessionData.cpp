// The data phase of an NTCP2 session: queueing, batching and in-place frame
// building of outgoing I2NP messages, control frames, and the receive loop
// that decrypts frames and hands their blocks on. Everything here but
// SendI2NPMessages and SendLocalRouterInfo runs on the "NTCP2" loop.

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/ChaCha20Poly1305.h"
#include "crypto/Random.h"
#include "data/Identity.h"
#include "i2np/I2NPProtocol.h"
#include "transport/NTCP2Session.h"

namespace i2p {
namespace transport {

namespace {

constexpr uint8_t BLOCK_DATETIME = 0;
constexpr uint8_t BLOCK_OPTIONS = 1;
constexpr uint8_t BLOCK_ROUTERINFO = 2;
constexpr uint8_t BLOCK_I2NP = 3;
constexpr uint8_t BLOCK_TERMINATION = 4;
constexpr uint8_t BLOCK_PADDING = 254;
constexpr size_t BLOCK_HEADER_SIZE = 3;
constexpr size_t TAG_SIZE = 16;
constexpr size_t TERMINATION_FRAME_SIZE = 49;
constexpr size_t ROUTERINFO_FRAME_OVERHEAD = 93;
constexpr size_t PADDING_TAIL_SIZE = 287;  // length, padding block and tag of a message frame
constexpr int64_t DATA_PHASE_CLOCK_SKEW = 60;

}  // namespace

// ---------------------------------------------------------------- queueing

void NTCP2Session::SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage> >& msgs) {
  if (m_IsTerminated || msgs.empty()) {
    msgs.clear();
    return;
  }
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> l(m_IntermediateQueueMutex);
    wasEmpty = m_IntermediateQueue.empty();
    m_IntermediateQueue.splice(m_IntermediateQueue.end(), msgs);
  }
  // One post carries everything that arrives before it runs.
  if (wasEmpty) boost::asio::post(m_Server.GetService(), [s = shared_from_this()]() { s->PostI2NPMessages(); });
}

void NTCP2Session::PostI2NPMessages() {
  if (m_IsTerminated) return;
  std::list<std::shared_ptr<I2NPMessage> > msgs;
  {
    std::lock_guard<std::mutex> l(m_IntermediateQueueMutex);
    msgs.swap(m_IntermediateQueue);
  }
  if (m_SendQueue.size() <= NTCP2_MAX_QUEUE_SIZE_FOR_DROP)
    m_SendQueue.splice(m_SendQueue.end(), msgs);
  else {
    // A long queue sheds what its senders can do without.
    for (auto& msg : msgs) {
      if (!msg) continue;
      if (msg->dropCallback)
        msg->Drop();
      else
        m_SendQueue.push_back(std::move(msg));
    }
  }
  if (!m_IsSending && m_IsEstablished)
    SendQueue();
  else if (m_SendQueue.size() > NTCP2_MAX_OUTGOING_QUEUE_SIZE) {
    auto ident = GetRemoteIdentity();
    LogPrint(eLogWarning, "NTCP2: Outgoing messages queue size to ", ident ? ident->GetIdentHash().ToBase64() : "",
             " exceeds ", NTCP2_MAX_OUTGOING_QUEUE_SIZE);
    Terminate();
    return;
  }
  SetSendQueueSize(m_SendQueue.size());
}

void NTCP2Session::MoveSendQueue(std::shared_ptr<NTCP2Session> other) {
  if (!other || m_SendQueue.empty()) return;
  std::list<std::shared_ptr<I2NPMessage> > msgs;
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  for (auto& msg : m_SendQueue) {
    if (!msg) continue;
    if (msg->IsExpired(ts))
      msg->Drop();
    else
      msgs.push_back(msg);
  }
  m_SendQueue.clear();
  SetSendQueueSize(0);
  if (!msgs.empty()) other->SendI2NPMessages(msgs);
}

// ---------------------------------------------------------------- message frames

void NTCP2Session::SendQueue() {
  if (m_SendQueue.empty() || !m_IsEstablished || m_IsSending) return;
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  std::vector<std::shared_ptr<I2NPMessage> > batch;
  size_t s = 0;
  while (!m_SendQueue.empty()) {
    auto msg = m_SendQueue.front();
    if (!msg) {
      m_SendQueue.pop_front();
      continue;
    }
    if (msg->IsExpired(ts)) {
      msg->Drop();
      m_SendQueue.pop_front();
      continue;
    }
    size_t n = msg->GetNTCP2Length();
    if (s + n + BLOCK_HEADER_SIZE <= NTCP2_UNENCRYPTED_FRAME_MAX_SIZE) {
      batch.push_back(std::move(msg));
      m_SendQueue.pop_front();
      s += n + BLOCK_HEADER_SIZE;
      if (s >= NTCP2_SEND_AFTER_FRAME_SIZE) break;
    } else if (n + BLOCK_HEADER_SIZE > NTCP2_UNENCRYPTED_FRAME_MAX_SIZE) {
      LogPrint(eLogError, "NTCP2: I2NP message of size ", n, " can't be sent. Dropped");
      msg->Drop();
      m_SendQueue.pop_front();
    } else
      break;  // the next frame takes it
  }
  SendI2NPMsgs(batch);
}

// Each message becomes one I2NP block inside its own buffer: the short
// header overwrites the end of the standard one, the block header goes in
// front of it, and the first message also carries the frame length there.
// The padding block and the tag go behind the last message when its buffer
// has the room, else into the small next send buffer.
void NTCP2Session::SendI2NPMsgs(std::vector<std::shared_ptr<I2NPMessage> >& msgs) {
  if (msgs.empty() || m_IsTerminated) return;
  std::vector<std::pair<uint8_t*, size_t> > blocks;
  blocks.reserve(msgs.size() + 1);
  size_t total = 0;
  for (auto& msg : msgs) {
    msg->ToNTCP2();
    size_t n = msg->GetNTCP2Length();
    uint8_t* block = msg->GetNTCP2Header() - BLOCK_HEADER_SIZE;
    block[0] = BLOCK_I2NP;
    htobe16buf(block + 1, static_cast<uint16_t>(n));
    blocks.emplace_back(block, n + BLOCK_HEADER_SIZE);
    total += n + BLOCK_HEADER_SIZE;
  }
  uint8_t* tag;
  auto& last = msgs.back();
  // Room counts from the end of the data, whatever the header's offset.
  if (last->capacity > last->end + TAG_SIZE) {
    uint8_t* tail = last->storage + last->end;
    size_t padding = CreatePaddingBlock(total, tail, last->capacity - last->end - TAG_SIZE);
    blocks.back().second += padding;
    total += padding;
    tag = tail + padding;
  } else {
    m_NextSendBuffer.assign(PADDING_TAIL_SIZE, 0);
    size_t padding = CreatePaddingBlock(total, m_NextSendBuffer.data(), PADDING_TAIL_SIZE - TAG_SIZE);
    if (padding) blocks.emplace_back(m_NextSendBuffer.data(), padding);
    total += padding;
    tag = m_NextSendBuffer.data() + padding;
  }
  if (total > NTCP2_UNENCRYPTED_FRAME_MAX_SIZE) {
    LogPrint(eLogError, "NTCP2: Frame to send is too long ", total);
    m_NextSendBuffer.clear();
    for (auto& msg : msgs) msg->Drop();
    return;
  }
  uint8_t nonce[12];
  CreateNonce(m_SendSequenceNumber++, nonce);
  m_Server.AEADChaCha20Poly1305Encrypt(blocks, m_SendKey, nonce, tag);
  uint8_t* lengthBuf = blocks.front().first - 2;
  SetNextSentFrameLength(total + TAG_SIZE, lengthBuf);

  std::vector<boost::asio::const_buffer> pieces;
  pieces.reserve(blocks.size() + 1);
  for (size_t i = 0; i < blocks.size(); i++) {
    if (i == 0)
      pieces.emplace_back(lengthBuf, blocks[i].second + 2);
    else
      pieces.emplace_back(blocks[i].first, blocks[i].second);
  }
  pieces.emplace_back(tag, TAG_SIZE);
  m_IsSending = true;
  auto batch = std::make_shared<std::vector<std::shared_ptr<I2NPMessage> > >(std::move(msgs));
  msgs.clear();
  boost::asio::async_write(m_Socket, pieces, boost::asio::transfer_all(),
                           [s = shared_from_this(), batch](const ErrorCode& ec, std::size_t n) {
                             s->HandleI2NPMsgsSent(ec, n, batch);
                           });
}

void NTCP2Session::HandleI2NPMsgsSent(const ErrorCode& ecode, std::size_t bytes_transferred,
                                      std::shared_ptr<std::vector<std::shared_ptr<I2NPMessage> > >) {
  HandleNextFrameSent(ecode, bytes_transferred);
}

// ---------------------------------------------------------------- control frames

void NTCP2Session::SendLocalRouterInfo(bool update) {
  if (!update && IsOutgoing()) return;
  boost::asio::post(m_Server.GetService(), [s = shared_from_this()]() { s->SendRouterInfo(); });
}

void NTCP2Session::CreateNonce(uint64_t seqn, uint8_t* nonce) {
  std::memset(nonce, 0, 4);
  htole64buf(nonce + 4, seqn);
}

void NTCP2Session::SetNextSentFrameLength(size_t frameLen, uint8_t* lengthBuf) {
  m_SendMask.Next(m_SendIV);
  uint16_t mask = static_cast<uint16_t>(m_SendIV[0] | (m_SendIV[1] << 8));
  htobe16buf(lengthBuf, static_cast<uint16_t>(frameLen) ^ mask);
}

size_t NTCP2Session::CreatePaddingBlock(size_t msgLen, uint8_t* buf, size_t room) {
  if (room < BLOCK_HEADER_SIZE) return 0;
  room -= BLOCK_HEADER_SIZE;
  size_t m = std::max<size_t>(msgLen, 256);
  int64_t limit = static_cast<int64_t>(m * NTCP2_MAX_PADDING_RATIO / 100);
  if (m + limit + BLOCK_HEADER_SIZE > NTCP2_UNENCRYPTED_FRAME_MAX_SIZE) {
    limit = static_cast<int64_t>(NTCP2_UNENCRYPTED_FRAME_MAX_SIZE) - static_cast<int64_t>(m) - 3;
    if (limit <= 0) return 0;
  }
  limit = std::min<int64_t>(limit, static_cast<int64_t>(room));
  size_t size = 0;
  if (limit > 0) {
    if (m_NextPaddingSize >= 16) {
      i2p::crypto::RandBytes(reinterpret_cast<uint8_t*>(m_PaddingSizes), sizeof(m_PaddingSizes));
      m_NextPaddingSize = 0;
    }
    size = m_PaddingSizes[m_NextPaddingSize++] % (limit + 1);
  }
  buf[0] = BLOCK_PADDING;
  htobe16buf(buf + 1, static_cast<uint16_t>(size));
  std::memset(buf + BLOCK_HEADER_SIZE, 0, size);
  return size + BLOCK_HEADER_SIZE;
}

void NTCP2Session::SendRouterInfo() {
  if (!m_IsEstablished) return;
  auto local = m_Server.GetLocalRouter();
  std::vector<uint8_t> ri;
  if (local && local->routerInfo) ri = local->routerInfo();
  if (ri.empty()) return;
  auto frame = std::make_shared<std::vector<uint8_t> >(ri.size() + ROUTERINFO_FRAME_OVERHEAD);
  uint8_t* payload = frame->data() + 2;
  payload[0] = BLOCK_DATETIME;
  htobe16buf(payload + 1, 4);
  htobe32buf(payload + 3, static_cast<uint32_t>((i2p::util::GetMillisecondsSinceEpoch() + 500) / 1000));
  payload[7] = BLOCK_ROUTERINFO;
  htobe16buf(payload + 8, static_cast<uint16_t>(ri.size() + 1));
  payload[10] = 0;  // flag
  std::memcpy(payload + 11, ri.data(), ri.size());
  size_t payloadLen = ri.size() + 11;
  payloadLen += CreatePaddingBlock(payloadLen, payload + payloadLen, 64);
  EncryptAndSendNextBuffer(frame, payloadLen);
}

void NTCP2Session::SendTermination(NTCP2TerminationReason reason) {
  if (!m_SendKey || !m_SendMask.IsSet()) return;
  auto frame = std::make_shared<std::vector<uint8_t> >(TERMINATION_FRAME_SIZE);
  uint8_t* payload = frame->data() + 2;
  payload[0] = BLOCK_TERMINATION;
  htobe16buf(payload + 1, 9);
  htobe64buf(payload + 3, m_ReceiveSequenceNumber);
  payload[11] = reason;
  size_t payloadLen = 12;
  payloadLen += CreatePaddingBlock(payloadLen, payload + payloadLen, 19);
  EncryptAndSendNextBuffer(frame, payloadLen);
}

// Control frames are encrypted when their turn comes, since nonce and
// length mask follow the order on the wire; one asked for while a frame is
// being written waits for it.
void NTCP2Session::EncryptAndSendNextBuffer(std::shared_ptr<std::vector<uint8_t> > frame, size_t payloadLen) {
  if (m_IsTerminated) return;
  if (payloadLen >= NTCP2_UNENCRYPTED_FRAME_MAX_SIZE + 1) {
    LogPrint(eLogError, "NTCP2: Buffer to send is too long ", payloadLen);
    return;
  }
  m_ControlFrames.emplace_back(std::move(frame), payloadLen);
  if (!m_IsSending) SendNextControlFrame();
}

void NTCP2Session::SendNextControlFrame() {
  if (m_ControlFrames.empty() || m_IsTerminated) return;
  auto [frame, payloadLen] = m_ControlFrames.front();
  m_ControlFrames.pop_front();
  uint8_t nonce[12];
  CreateNonce(m_SendSequenceNumber++, nonce);
  uint8_t* payload = frame->data() + 2;
  m_Server.AEADChaCha20Poly1305Encrypt({{payload, payloadLen}}, m_SendKey, nonce, payload + payloadLen);
  SetNextSentFrameLength(payloadLen + TAG_SIZE, frame->data());
  m_IsSending = true;
  m_FrameInFlight = frame;
  boost::asio::async_write(m_Socket, boost::asio::buffer(frame->data(), payloadLen + TAG_SIZE + 2),
                           boost::asio::transfer_all(), [s = shared_from_this()](const ErrorCode& ec, std::size_t n) {
                             s->HandleNextFrameSent(ec, n);
                           });
}

void NTCP2Session::HandleNextFrameSent(const ErrorCode& ecode, std::size_t bytes_transferred) {
  m_IsSending = false;
  m_FrameInFlight.reset();
  m_NextSendBuffer.clear();
  if (SocketIOFailed(ecode, "NTCP2: Couldn't send frame ")) return;
  UpdateNumSentBytes(bytes_transferred);
  m_Server.UpdateSentBytes(bytes_transferred);
  if (m_NextRouterInfoResendTime && m_NextRouterInfoResendTime < GetLastActivityTimestamp()) {
    m_NextRouterInfoResendTime += NTCP2_ROUTERINFO_RESEND_INTERVAL + m_Server.GetRng()() % NTCP2_ROUTERINFO_RESEND_INTERVAL;
    SendRouterInfo();
    if (m_IsSending) return;  // the queue continues after that frame
  }
  if (!m_ControlFrames.empty()) {
    SendNextControlFrame();
    return;
  }
  SendQueue();
  SetSendQueueSize(m_SendQueue.size());
}

// ---------------------------------------------------------------- receiving

void NTCP2Session::ReceiveLength() {
  if (m_IsTerminated) return;
  boost::asio::async_read(m_Socket, boost::asio::buffer(&m_NextReceivedLen, 2), boost::asio::transfer_all(),
                          [s = shared_from_this()](const ErrorCode& ec, std::size_t n) {
                            s->HandleReceivedLength(ec, n);
                          });
}

void NTCP2Session::CreateNextReceivedBuffer(size_t size) {
  if (m_NextReceivedBuffer.size() >= size) return;
  m_NextReceivedBuffer = std::vector<uint8_t>(size);
}

void NTCP2Session::DeleteNextReceiveBuffer(uint64_t now) {
  if (m_IsReceiving || m_NextReceivedBuffer.empty()) return;
  if (GetLastActivityTimestamp() + NTCP2_RECEIVE_BUFFER_DELETION_TIMEOUT < now)
    std::vector<uint8_t>().swap(m_NextReceivedBuffer);
}

void NTCP2Session::HandleReceivedLength(const ErrorCode& ecode, std::size_t) {
  if (SocketIOFailed(ecode, "NTCP2: Receive length read error: ")) return;
  m_ReceiveMask.Next(m_ReceiveIV);
  uint16_t mask = static_cast<uint16_t>(m_ReceiveIV[0] | (m_ReceiveIV[1] << 8));
  m_NextReceivedLen = bufbe16toh(reinterpret_cast<uint8_t*>(&m_NextReceivedLen)) ^ mask;
  LogPrint(eLogDebug, "NTCP2: Received length ", m_NextReceivedLen);
  if (m_NextReceivedLen < TAG_SIZE) {
    LogPrint(eLogError, "NTCP2: Received length ", m_NextReceivedLen, " is too short");
    Terminate();
    return;
  }
  CreateNextReceivedBuffer(m_NextReceivedLen);
  ErrorCode ec;
  size_t available = m_Socket.available(ec);
  if (ec) {
    LogPrint(eLogWarning, "NTCP2: Socket error: ", ec.message());
    return;
  }
  if (available >= m_NextReceivedLen) {
    size_t n = boost::asio::read(m_Socket, boost::asio::buffer(m_NextReceivedBuffer.data(), m_NextReceivedLen),
                                 boost::asio::transfer_all(), ec);
    HandleReceived(ec, n);
  } else
    Receive();
}

void NTCP2Session::Receive() {
  if (m_IsTerminated) return;
  m_IsReceiving = true;
  boost::asio::async_read(m_Socket, boost::asio::buffer(m_NextReceivedBuffer.data(), m_NextReceivedLen),
                          boost::asio::transfer_all(),
                          [s = shared_from_this()](const ErrorCode& ec, std::size_t n) { s->HandleReceived(ec, n); });
}

void NTCP2Session::HandleReceived(const ErrorCode& ecode, std::size_t) {
  if (SocketIOFailed(ecode, "NTCP2: Receive read error: ")) return;
  UpdateNumReceivedBytes(m_NextReceivedLen + 2);
  m_Server.UpdateReceivedBytes(m_NextReceivedLen + 2);
  uint8_t nonce[12];
  CreateNonce(m_ReceiveSequenceNumber++, nonce);
  size_t len = m_NextReceivedLen - TAG_SIZE;
  uint8_t* frame = m_NextReceivedBuffer.data();
  if (!m_Server.AEADChaCha20Poly1305Decrypt(frame, len, nullptr, 0, m_ReceiveKey, nonce, frame, len)) {
    LogPrint(eLogWarning, "NTCP2: Received AEAD verification failed ");
    m_IsReceiving = false;
    SendTerminationAndTerminate(eNTCP2DataPhaseAEADFailure);
    return;
  }
  ProcessNextFrame(frame, len);
  m_IsReceiving = false;
  ReceiveLength();
}

void NTCP2Session::ProcessNextFrame(const uint8_t* frame, size_t len) {
  size_t offset = 0;
  while (offset < len) {
    if (offset + BLOCK_HEADER_SIZE > len) {
      LogPrint(eLogError, "NTCP2: Unexpected block length ", len - offset);
      break;
    }
    uint8_t type = frame[offset];
    size_t size = bufbe16toh(frame + offset + 1);
    offset += BLOCK_HEADER_SIZE;
    if (offset + size > len) {
      LogPrint(eLogError, "NTCP2: Unexpected block length ", size);
      break;
    }
    const uint8_t* data = frame + offset;
    switch (type) {
      case BLOCK_DATETIME:
        if (size < 4)
          LogPrint(eLogError, "NTCP2: Unexpected DateTime block size ", size);
        else if (m_IsEstablished) {
          int64_t ts = bufbe32toh(data);
          int64_t now = static_cast<int64_t>(i2p::util::GetSecondsSinceEpoch());
          if (ts < now - DATA_PHASE_CLOCK_SKEW || ts > now + DATA_PHASE_CLOCK_SKEW) {
            LogPrint(eLogWarning, "NTCP2: Established session time difference ", now - ts, " exceeds clock skew");
            SendTerminationAndTerminate(eNTCP2ClockSkew);
          }
        }
        break;
      case BLOCK_OPTIONS:
        LogPrint(eLogDebug, "NTCP2: Options block of ", size, " bytes ignored");
        break;
      case BLOCK_ROUTERINFO:
        HandleRouterInfoBlock(data, size);
        break;
      case BLOCK_I2NP:
        HandleI2NPBlock(data, size);
        break;
      case BLOCK_TERMINATION:
        if (size < 9)
          LogPrint(eLogWarning, "NTCP2: Unexpected termination block size ", size);
        else {
          LogPrint(eLogDebug, "NTCP2: Termination received with reason ", static_cast<int>(data[8]));
          Terminate();
        }
        break;
      case BLOCK_PADDING:
        break;
      default:
        LogPrint(eLogWarning, "NTCP2: Unknown block type ", static_cast<int>(type));
    }
    offset += size;
  }
  m_Handler.Flush();
}

void NTCP2Session::HandleRouterInfoBlock(const uint8_t* data, size_t size) {
  LogPrint(eLogDebug, "NTCP2: RouterInfo block of ", size, " bytes received");
  if (size < 1) {
    LogPrint(eLogError, "NTCP2: Unexpected RouterInfo block size ", size);
    return;
  }
  LogPrint(eLogDebug, "NTCP2: RouterInfo flag ", static_cast<int>(data[0]));
  if (size > NTCP2_MAX_ROUTERINFO_BLOCK_SIZE) {
    LogPrint(eLogInfo, "NTCP2: RouterInfo block is too long ", size);
    return;
  }
  auto r = m_Server.AddRouterInfo(data + 1, size - 1);
  if (!r) return;
  auto ident = GetRemoteIdentity();
  if (ident && r->GetRouterIdentity() && r->GetIdentHash() == ident->GetIdentHash())
    SetRemoteIdentity(r->GetRouterIdentity());
  m_Server.UpdatePeerParams(r);
}

void NTCP2Session::HandleI2NPBlock(const uint8_t* data, size_t size) {
  LogPrint(eLogDebug, "NTCP2: I2NP block of ", size, " bytes received");
  if (size > I2NP_MAX_MESSAGE_SIZE) {
    LogPrint(eLogError, "NTCP2: I2NP block is too long ", size);
    return;
  }
  // Without a whole short header there is no message to rebuild.
  if (size < I2NP_SHORT_HEADER_SIZE) {
    LogPrint(eLogError, "NTCP2: I2NP block is too short ", size);
    return;
  }
  auto msg = data[0] == eI2NPTunnelData ? NewI2NPTunnelMessage(false) : NewI2NPMessage(size);
  if (!msg) return;
  msg->end = msg->offset + size + I2NP_HEADER_SIZE - I2NP_SHORT_HEADER_SIZE;
  if (msg->end > msg->capacity) {
    LogPrint(eLogError, "NTCP2: I2NP block is too long for I2NP message");
    return;
  }
  std::memcpy(msg->GetNTCP2Header(), data, size);
  msg->FromNTCP2();
  m_Handler.PutNextMessage(std::move(msg));
}

}  // namespace transport
}  // namespace i2p
