// The data phase of an NTCP2 session: queueing, batching and in-place frame
// building of outgoing I2NP messages, control frames, and the receive loop
// that decrypts frames and hands their blocks on. Everything here but
// SendI2NPMessages and SendLocalRouterInfo runs on the "NTCP2" loop.

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/ChaCha20Poly1305.h"
#include "crypto/Random.h"
#include "data/Identity.h"
#include "i2np/I2NPProtocol.h"
#include "transport/NTCP2Session.h"
#include "transport/NTCP2Blocks.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t BLOCK_HEADER_SIZE = 3;
constexpr size_t TAG_SIZE = 16;
constexpr size_t TERMINATION_FRAME_SIZE = 49;
constexpr size_t ROUTERINFO_FRAME_OVERHEAD = 93;
constexpr size_t PADDING_TAIL_SIZE = 287;  // length, padding block and tag of a message frame
constexpr int64_t DATA_PHASE_CLOCK_SKEW = 60;

// The size of a payload's I2NP block when the payload is that block alone
// or followed by one padding block, and the block can become a message where
// it lies; 0 otherwise. Tunnel messages come from the tunnels' own pool.
size_t LoneI2NPBlockSize(const uint8_t* payload, size_t len) {
  if (len < BLOCK_HEADER_SIZE || payload[0] != NTCP2_BLOCK_I2NP) return 0;
  size_t size = bufbe16toh(payload + 1);
  size_t end = BLOCK_HEADER_SIZE + size;
  if (end > len || size < I2NP_SHORT_HEADER_SIZE || size > I2NP_MAX_MESSAGE_SIZE) return 0;
  if (payload[BLOCK_HEADER_SIZE] == eI2NPTunnelData) return 0;
  if (end == len) return size;
  if (len - end < BLOCK_HEADER_SIZE || payload[end] != NTCP2_BLOCK_PADDING) return 0;
  return end + BLOCK_HEADER_SIZE + bufbe16toh(payload + end + 1) == len ? size : 0;
}

}  // namespace

// ---------------------------------------------------------------- queueing

void NTCP2Session::SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage> >& msgs) {
  if (m_IsTerminated || msgs.empty()) {
    // The senders learn at once that nothing goes out (a tunnel build
    // fails and is made again), not by a time-out.
    for (auto& msg : msgs)
      if (msg) msg->Drop();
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
  std::list<std::shared_ptr<I2NPMessage> > msgs;
  {
    std::lock_guard<std::mutex> l(m_IntermediateQueueMutex);
    msgs.swap(m_IntermediateQueue);
  }
  if (m_IsTerminated) {
    // queued after the end took the queue: dropped as the end drops
    for (auto& msg : msgs)
      if (msg) msg->Drop();
    return;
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

namespace {

// The pieces of the write in flight not yet written, as asio reads them,
// without a copy of the list per socket call.
struct WriteBufferRange {
  using value_type = boost::asio::const_buffer;
  using const_iterator = const boost::asio::const_buffer*;
  const_iterator first, last;
  const_iterator begin() const { return first; }
  const_iterator end() const { return last; }
};

}  // namespace

// While the queue has messages, frame after frame joins the one write in
// flight: a busy session pays a socket call per NTCP2_MAX_WRITE_SIZE bytes
// (or per 64 pieces of messages), not one per frame. Each frame is built as
// if it went alone.
void NTCP2Session::SendQueue() {
  if (m_SendQueue.empty() || !m_IsEstablished || m_IsSending) return;
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  size_t written = 0;
  bool full = false;
  while (!m_SendQueue.empty() && !full && written < NTCP2_MAX_WRITE_SIZE && m_NextSendBuffer.empty()) {
    size_t first = m_MessagesInFlight.size();
    size_t room = written ? FrameRoom(NTCP2_MAX_WRITE_SIZE - written) : NTCP2_UNENCRYPTED_FRAME_MAX_SIZE;
    // A frame cut short by the room ends the write: one more would carry
    // only the odd message that the padding left room for.
    full = TakeFrameMessages(ts, room) && written > 0;
    if (m_MessagesInFlight.size() == first) break;  // nothing left that can be sent, or no room
    written += SendI2NPMsgs(first);
  }
  if (m_WriteBuffers.empty()) return;
  StartWrite();
}

size_t NTCP2Session::FrameRoom(size_t wireBytes) {
  constexpr size_t overhead = 2 + BLOCK_HEADER_SIZE + TAG_SIZE;  // length, padding block, tag
  if (wireBytes <= overhead) return 0;
  return (wireBytes - overhead) * 100 / (100 + NTCP2_MAX_PADDING_RATIO);
}

// A frame takes what fits into the room its write has left, so that a write
// of smaller messages ends below NTCP2_MAX_WRITE_SIZE: a few bytes past it
// would cost a segment of their own. A message of half a write or more may
// open a frame without the room; the segment behind it is then well filled.
bool NTCP2Session::TakeFrameMessages(uint64_t ts, size_t room) {
  size_t s = 0;
  while (!m_SendQueue.empty()) {
    auto& msg = m_SendQueue.front();
    if (!msg) {
      m_SendQueue.pop_front();
      continue;
    }
    if (msg->IsExpired(ts)) {
      msg->Drop();
      m_SendQueue.pop_front();
      continue;
    }
    size_t block = msg->GetNTCP2Length() + BLOCK_HEADER_SIZE;
    bool fits = s + block <= room || (s == 0 && block >= NTCP2_MAX_WRITE_SIZE / 2);
    if (fits && s + block <= NTCP2_UNENCRYPTED_FRAME_MAX_SIZE) {
      m_MessagesInFlight.push_back(std::move(msg));
      m_SendQueue.pop_front();
      s += block;
      if (s >= NTCP2_SEND_AFTER_FRAME_SIZE) break;
    } else if (block > NTCP2_UNENCRYPTED_FRAME_MAX_SIZE) {
      LogPrint(eLogError, "NTCP2: I2NP message of size ", block - BLOCK_HEADER_SIZE, " can't be sent. Dropped");
      msg->Drop();
      m_SendQueue.pop_front();
    } else
      return s + block > room;  // the next frame takes it
  }
  return false;
}

// Pieces that continue one another go out as one.
void NTCP2Session::AddWriteBuffer(const uint8_t* buf, size_t len) {
  if (!m_WriteBuffers.empty()) {
    auto& last = m_WriteBuffers.back();
    if (static_cast<const uint8_t*>(last.data()) + last.size() == buf) {
      last = boost::asio::const_buffer(last.data(), last.size() + len);
      return;
    }
  }
  m_WriteBuffers.emplace_back(buf, len);
}

// Each message becomes one I2NP block inside its own buffer: the short
// header overwrites the end of the standard one, the block header goes in
// front of it, and the first message also carries the frame length there.
// The padding block and the tag go behind the last message when its buffer
// has the room, else into the small next send buffer.
size_t NTCP2Session::SendI2NPMsgs(size_t first) {
  if (first >= m_MessagesInFlight.size()) return 0;
  auto& blocks = m_FramePieces;
  blocks.clear();
  size_t total = 0;
  for (size_t i = first; i < m_MessagesInFlight.size(); i++) {
    auto& msg = m_MessagesInFlight[i];
    msg->ToNTCP2();
    size_t n = msg->GetNTCP2Length();
    uint8_t* block = msg->GetNTCP2Header() - BLOCK_HEADER_SIZE;
    block[0] = NTCP2_BLOCK_I2NP;
    htobe16buf(block + 1, static_cast<uint16_t>(n));
    blocks.emplace_back(block, n + BLOCK_HEADER_SIZE);
    total += n + BLOCK_HEADER_SIZE;
  }
  uint8_t* tag;
  auto& last = m_MessagesInFlight.back();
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
    for (size_t i = first; i < m_MessagesInFlight.size(); i++) m_MessagesInFlight[i]->Drop();
    m_MessagesInFlight.resize(first);
    return 0;
  }
  uint8_t nonce[12];
  CreateNonce(m_SendSequenceNumber++, nonce);
  m_Server.AEADChaCha20Poly1305Encrypt(blocks, m_SendKey, nonce, tag);
  uint8_t* lengthBuf = blocks.front().first - 2;
  SetNextSentFrameLength(total + TAG_SIZE, lengthBuf);

  AddWriteBuffer(lengthBuf, blocks.front().second + 2);
  for (size_t i = 1; i < blocks.size(); i++) AddWriteBuffer(blocks[i].first, blocks[i].second);
  AddWriteBuffer(tag, TAG_SIZE);
  return total + TAG_SIZE + 2;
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
    if (m_NextPaddingSize >= NTCP2_PADDING_SIZES_PER_DRAW) {
      i2p::crypto::RandBytes(reinterpret_cast<uint8_t*>(m_PaddingSizes), sizeof(m_PaddingSizes));
      m_NextPaddingSize = 0;
    }
    size = m_PaddingSizes[m_NextPaddingSize++] % (limit + 1);
  }
  buf[0] = NTCP2_BLOCK_PADDING;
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
  payload[0] = NTCP2_BLOCK_DATETIME;
  htobe16buf(payload + 1, 4);
  htobe32buf(payload + 3, static_cast<uint32_t>((i2p::util::GetMillisecondsSinceEpoch() + 500) / 1000));
  payload[7] = NTCP2_BLOCK_ROUTERINFO;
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
  payload[0] = NTCP2_BLOCK_TERMINATION;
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
  m_FrameInFlight = frame;
  m_WriteBuffers.emplace_back(frame->data(), payloadLen + TAG_SIZE + 2);
  StartWrite();
}

// ---------------------------------------------------------------- writing

// The socket takes what it has room for at once, usually the whole write:
// the write then ends here, and the next one starts from within this call,
// without a round through the loop per write. After a few such writes, or
// when the socket is full, the rest waits for the loop.
void NTCP2Session::StartWrite() {
  m_IsSending = true;
  m_WriteNext = 0;
  m_WrittenBytes = 0;
  if (!UseDataPhaseSocket()) return;
  ContinueWrite();
}

void NTCP2Session::ContinueWrite() {
  while (m_WriteNext < m_WriteBuffers.size()) {
    ErrorCode ec;
    WriteBufferRange pieces{m_WriteBuffers.data() + m_WriteNext, m_WriteBuffers.data() + m_WriteBuffers.size()};
    size_t n = m_Socket.write_some(pieces, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      m_Socket.async_wait(boost::asio::ip::tcp::socket::wait_write, [s = shared_from_this()](const ErrorCode& e) {
        if (e)
          s->HandleNextFrameSent(e, s->m_WrittenBytes);
        else
          s->ContinueWrite();
      });
      return;
    }
    if (ec) {
      HandleNextFrameSent(ec, m_WrittenBytes);
      return;
    }
    m_WrittenBytes += n;
    for (; m_WriteNext < m_WriteBuffers.size() && n >= m_WriteBuffers[m_WriteNext].size(); m_WriteNext++)
      n -= m_WriteBuffers[m_WriteNext].size();
    if (n) m_WriteBuffers[m_WriteNext] += n;
  }
  if (m_NestedWrites < NTCP2_MAX_WRITES_PER_TURN) {
    m_NestedWrites++;
    HandleNextFrameSent(ErrorCode(), m_WrittenBytes);
    m_NestedWrites--;
  } else
    boost::asio::post(m_Server.GetService(),
                      [s = shared_from_this()]() { s->HandleNextFrameSent(ErrorCode(), s->m_WrittenBytes); });
}

void NTCP2Session::HandleNextFrameSent(const ErrorCode& ecode, std::size_t bytes_transferred) {
  m_IsSending = false;
  m_FrameInFlight.reset();
  m_NextSendBuffer.clear();
  m_MessagesInFlight.clear();
  m_WriteBuffers.clear();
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

// Reads and writes only take what the socket has or has room for; a socket
// that is not open fails them. Writes go out at once: frames are already
// gathered into large writes, and Nagle's wait for an acknowledgement would
// only hold back the last segment of each.
bool NTCP2Session::UseDataPhaseSocket() {
  if (!m_Socket.is_open() || m_Socket.non_blocking()) return true;
  ErrorCode ec;
  m_Socket.non_blocking(true, ec);
  if (SocketIOFailed(ec, "NTCP2: Couldn't make socket non-blocking: ")) return false;
  m_Socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);  // a matter of speed only
  return true;
}

// ---------------------------------------------------------------- receiving

// Reading waits for the socket to have bytes and then takes what it has, up
// to the free room of the receive buffer: one socket call brings in as many
// frames as have arrived, and while the session is idle no read holds the
// buffer, so that it can be freed.
void NTCP2Session::ReceiveLength() {
  if (m_IsTerminated || !UseDataPhaseSocket()) return;
  m_Socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                      [s = shared_from_this()](const ErrorCode& ec) { s->HandleReceived(ec); });
}

void NTCP2Session::HandleReceived(const ErrorCode& ecode) {
  // Between frames a failure is the next length's, else the frame's.
  const char* what = m_IsReceiving ? "NTCP2: Receive read error: " : "NTCP2: Receive length read error: ";
  if (SocketIOFailed(ecode, what) || m_IsTerminated) return;
  bool filled = false;
  for (int reads = 0; reads < NTCP2_MAX_READS_PER_WAKEUP; reads++) {
    size_t size = std::max(m_NextReceivedBuffer.size(), NTCP2_RECEIVE_BUFFER_SIZE);
    // A read that filled the buffer left more behind: a busy session reads more at once.
    if (filled) size = std::min(2 * size, NTCP2_MAX_RECEIVE_BUFFER_SIZE);
    CreateNextReceivedBuffer(std::max<size_t>(size, m_NextReceivedLen));
    size_t room = m_NextReceivedBuffer.size() - m_ReceivedEnd;
    ErrorCode ec;
    size_t n = m_Socket.read_some(boost::asio::buffer(m_NextReceivedBuffer.data() + m_ReceivedEnd, room), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
    what = m_IsReceiving ? "NTCP2: Receive read error: " : "NTCP2: Receive length read error: ";
    if (SocketIOFailed(ec, what)) return;
    m_ReceivedEnd += n;
    if (!ProcessReceivedFrames()) return;
    filled = n == room;
    if (!filled) break;  // the socket had no more
  }
  ReceiveLength();
}

bool NTCP2Session::ProcessReceivedFrames() {
  for (;;) {
    size_t available = m_ReceivedEnd - m_ReceivedStart;
    uint8_t* data = m_NextReceivedBuffer.data() + m_ReceivedStart;
    if (!m_NextReceivedLen) {
      if (available < 2) break;
      m_ReceiveMask.Next(m_ReceiveIV);
      uint16_t mask = static_cast<uint16_t>(m_ReceiveIV[0] | (m_ReceiveIV[1] << 8));
      uint16_t len = bufbe16toh(data) ^ mask;
      LogPrint(eLogDebug, "NTCP2: Received length ", len);
      if (len < TAG_SIZE) {
        LogPrint(eLogError, "NTCP2: Received length ", len, " is too short");
        Terminate();
        return false;
      }
      m_NextReceivedLen = len;
      m_ReceivedStart += 2;
      continue;
    }
    if (available < m_NextReceivedLen) break;
    size_t len = m_NextReceivedLen;
    m_ReceivedStart += len;
    m_NextReceivedLen = 0;
    if (!HandleReceivedFrame(data, len)) {
      m_IsReceiving = false;
      return false;
    }
  }
  if (m_ReceivedStart == m_ReceivedEnd) m_ReceivedStart = m_ReceivedEnd = 0;
  m_IsReceiving = m_NextReceivedLen || m_ReceivedEnd > m_ReceivedStart;
  return !m_IsTerminated;
}

// The bytes not yet taken move to the front only when the frame they begin
// would not fit behind them or little room is left to read into, so that a
// busy session moves about one partial frame per buffer, not one per read.
void NTCP2Session::CreateNextReceivedBuffer(size_t size) {
  size_t kept = m_ReceivedEnd - m_ReceivedStart;
  size_t have = m_NextReceivedBuffer.size();
  if (have >= size) {
    size_t need = std::max<size_t>(m_NextReceivedLen, 2);
    bool fits = m_ReceivedStart + need <= have && have - m_ReceivedEnd >= have / 8;
    if (m_ReceivedStart == 0 || fits) return;
    std::memmove(m_NextReceivedBuffer.data(), m_NextReceivedBuffer.data() + m_ReceivedStart, kept);
  } else {
    std::vector<uint8_t> buf(size);
    if (kept > 0) std::memcpy(buf.data(), m_NextReceivedBuffer.data() + m_ReceivedStart, kept);
    m_NextReceivedBuffer.swap(buf);
  }
  m_ReceivedStart = 0;
  m_ReceivedEnd = kept;
}

void NTCP2Session::DeleteNextReceiveBuffer(uint64_t now) {
  if (m_IsReceiving || m_NextReceivedBuffer.empty()) return;
  if (GetLastActivityTimestamp() + NTCP2_RECEIVE_BUFFER_DELETION_TIMEOUT < now) {
    std::vector<uint8_t>().swap(m_NextReceivedBuffer);
    m_ReceivedStart = m_ReceivedEnd = 0;
  }
}

// A frame that holds one I2NP block, with at most the padding block behind
// it, is decrypted right into the message that block becomes; any other is
// decrypted into a message buffer all the same (or in place when it is too
// long for one) and its blocks are copied out.
bool NTCP2Session::HandleReceivedFrame(uint8_t* frame, size_t frameLen) {
  UpdateNumReceivedBytes(frameLen + 2);
  m_Server.UpdateReceivedBytes(frameLen + 2);
  uint8_t nonce[12];
  CreateNonce(m_ReceiveSequenceNumber++, nonce);
  size_t len = frameLen - TAG_SIZE;
  auto msg = NewI2NPMessage(len);
  uint8_t* payload = msg->GetNTCP2Header() - BLOCK_HEADER_SIZE;
  if (payload + len > msg->storage + msg->capacity) {
    msg = nullptr;
    payload = frame;
  }
  if (!m_Server.AEADChaCha20Poly1305Decrypt(frame, len, nullptr, 0, m_ReceiveKey, nonce, payload, len)) {
    LogPrint(eLogWarning, "NTCP2: Received AEAD verification failed ");
    SendTerminationAndTerminate(eNTCP2DataPhaseAEADFailure);
    return false;
  }
  size_t size = msg ? LoneI2NPBlockSize(payload, len) : 0;
  if (size) {
    LogPrint(eLogDebug, "NTCP2: I2NP block of ", size, " bytes received");
    msg->end = msg->offset + size + I2NP_HEADER_SIZE - I2NP_SHORT_HEADER_SIZE;
    msg->FromNTCP2();
    m_Handler.PutNextMessage(std::move(msg));
    m_Handler.Flush();
  } else
    ProcessNextFrame(payload, len);
  return !m_IsTerminated;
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
      case NTCP2_BLOCK_DATETIME:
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
      case NTCP2_BLOCK_OPTIONS:
        LogPrint(eLogDebug, "NTCP2: Options block of ", size, " bytes ignored");
        break;
      case NTCP2_BLOCK_ROUTERINFO:
        HandleRouterInfoBlock(data, size);
        break;
      case NTCP2_BLOCK_I2NP:
        HandleI2NPBlock(data, size);
        break;
      case NTCP2_BLOCK_TERMINATION:
        if (size < 9)
          LogPrint(eLogWarning, "NTCP2: Unexpected termination block size ", size);
        else {
          LogPrint(eLogDebug, "NTCP2: Termination received with reason ", static_cast<int>(data[8]));
          Terminate();
        }
        break;
      case NTCP2_BLOCK_PADDING:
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
