// The blocks of a decrypted payload: the walk that hands each block to its
// handler, and the small blocks handled here (I2NP, Termination, relay tags,
// NewToken, Padding); path challenge and response are in SSU2SessionPath.cpp.

#include "crypto/Random.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "i2np/I2NPProtocol.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

namespace {

// Eight bytes of packet number and one of reason; the parser and the builder of the block both
// depend on this layout.
constexpr size_t SSU2_TERMINATION_BODY_SIZE = 9;
// Applied as a bit mask to a random number, so it has to be one less than a power of two; it
// yields 0 to 31 bytes.
constexpr uint8_t SSU2_MAX_PADDING = 0x1F;
constexpr uint8_t SSU2_FIRST_UNACKED_PEER_TEST_MSG = 5;  // messages 5 to 7 travel outside sessions

}  // namespace

// Each block is a type byte, a big-endian 16-bit size and a body. A broken length ends the walk,
// but blocks before it have already taken effect. Nothing is returned: a bad I2NP block shows only
// in m_IsInvalidBlock, which AdmitRouterInfo reads after its call.
void SSU2Session::HandlePayload(const uint8_t* buf, size_t len) {
  size_t offset = 0;
  while (offset < len) {
    if (len - offset < SSU2_BLOCK_HEADER_SIZE) {
      LogPrint(eLogError, "SSU2: Unexpected block length ", len - offset);
      break;
    }
    const uint8_t blk = buf[offset];
    const size_t size = bufbe16toh(buf + offset + 1);
    offset += SSU2_BLOCK_HEADER_SIZE;
    // A body may end exactly at len: with offset 3 and len 20, a size of 17 passes and 18 ends the
    // walk. Handlers rely on this when they read up to size bytes.
    if (offset + size > len) {
      LogPrint(eLogError, "SSU2: Unexpected block length ", size);
      break;
    }
    const uint8_t* body = buf + offset;
    LogPrint(eLogDebug, "SSU2: Block type ", static_cast<int>(blk), " of size ", size);
    switch (blk) {
      case eSSU2BlkDateTime:
        LogPrint(eLogDebug, "SSU2: Datetime");
        HandleDateTime(body, size);
        break;
      case eSSU2BlkOptions:
        LogPrint(eLogDebug, "SSU2: Options");
        break;
      case eSSU2BlkRouterInfo:
        LogPrint(eLogDebug, "SSU2: RouterInfo");
        HandleRouterInfo(body, size);
        break;
      case eSSU2BlkI2NPMessage: {
        LogPrint(eLogDebug, "SSU2: I2NP message");
        // Without its short header the block is no message; checked first, so
        // that the rebuilt header's size can never underflow.
        if (size < I2NP_SHORT_HEADER_SIZE) {
          LogPrint(eLogWarning, "SSU2: I2NP message block size ", size, " is too short");
          // The break leaves only the switch, so the blocks after this one are still handled.
          m_IsInvalidBlock = true;
          break;
        }
        auto msg = body[0] == eI2NPTunnelData ? NewI2NPTunnelMessage(true) : NewI2NPShortMessage();
        // The block carries the short I2NP header but the message keeps the full one, so the end
        // moves up by the difference, 16 - 9 = 7 bytes: a block of 100 bytes ends at offset + 107.
        const size_t end = msg->offset + size + I2NP_HEADER_SIZE - I2NP_SHORT_HEADER_SIZE;
        if (end > msg->capacity) {
          LogPrint(eLogWarning, "SSU2: I2NP message block size ", size, " exceeds max message size ",
                   msg->capacity);
          m_IsInvalidBlock = true;
          break;
        }
        msg->end = end;
        std::memcpy(msg->GetNTCP2Header(), body, size);
        // Turns the short header just copied into the full one; this must precede HandleI2NPMsg,
        // which asks the message for its ID and expiry.
        msg->FromNTCP2();
        HandleI2NPMsg(std::move(msg));
        // Set even when HandleI2NPMsg drops the message as expired or repeated.
        m_IsDataReceived = true;
        break;
      }
      case eSSU2BlkFirstFragment:
        LogPrint(eLogDebug, "SSU2: First fragment");
        HandleFirstFragment(body, size);
        m_IsDataReceived = true;
        break;
      case eSSU2BlkFollowOnFragment:
        LogPrint(eLogDebug, "SSU2: Follow-on fragment");
        HandleFollowOnFragment(body, size);
        m_IsDataReceived = true;
        break;
      case eSSU2BlkTermination:
        HandleTerminationBlock(body, size);
        break;
      case eSSU2BlkRelayRequest:
        LogPrint(eLogDebug, "SSU2: RelayRequest");
        HandleRelayRequest(body, size);
        m_IsDataReceived = true;
        break;
      case eSSU2BlkRelayResponse:
        LogPrint(eLogDebug, "SSU2: RelayResponse");
        HandleRelayResponse(body, size);
        m_IsDataReceived = true;
        break;
      case eSSU2BlkRelayIntro:
        LogPrint(eLogDebug, "SSU2: RelayIntro");
        HandleRelayIntro(body, size);
        m_IsDataReceived = true;
        break;
      case eSSU2BlkPeerTest:
        // The first two body bytes are read below; a shorter block is skipped without marking the
        // payload invalid.
        if (size < 2) break;
        LogPrint(eLogDebug, "SSU2: PeerTest msg=", static_cast<int>(body[0]), " code=", static_cast<int>(body[1]));
        HandlePeerTest(body, size);
        if (body[0] < SSU2_FIRST_UNACKED_PEER_TEST_MSG) m_IsDataReceived = true;
        break;
      case eSSU2BlkReserved11:
      case eSSU2BlkReserved14:
      case eSSU2BlkReserved20:
        break;
      case eSSU2BlkAck:
        LogPrint(eLogDebug, "SSU2: Ack");
        HandleAck(body, size);
        break;
      case eSSU2BlkAddress:
        LogPrint(eLogDebug, "SSU2: Address");
        HandleAddress(body, size);
        break;
      case eSSU2BlkRelayTagRequest:
        LogPrint(eLogDebug, "SSU2: RelayTagRequest");
        HandleRelayTagRequest();
        break;
      case eSSU2BlkRelayTag:
        LogPrint(eLogDebug, "SSU2: RelayTag");
        if (size >= 4) m_RelayTag = bufbe32toh(body);
        break;
      case eSSU2BlkNewToken:
        LogPrint(eLogDebug, "SSU2: New token");
        HandleNewToken(body, size);
        break;
      case eSSU2BlkPathChallenge:
        LogPrint(eLogDebug, "SSU2: Path challenge");
        SendPathResponse(body, size);
        break;
      case eSSU2BlkPathResponse:
        LogPrint(eLogDebug, "SSU2: Path response");
        HandlePathResponse(body, size);
        break;
      case eSSU2BlkPadding:
        LogPrint(eLogDebug, "SSU2: Padding");
        break;
      default:
        LogPrint(eLogWarning, "SSU2: Unknown block type ", static_cast<int>(blk));
    }
    // The stated size alone moves the walk on, whatever a handler read, so ignored and unknown
    // blocks don't disturb the next one.
    offset += size;
  }
}

// The session state decides the outcome: an established session answers the peer's request, a
// terminated one only records the reason, and the rest finish through Done().
void SSU2Session::HandleTerminationBlock(const uint8_t* buf, size_t len) {
  if (len < SSU2_TERMINATION_BODY_SIZE) {
    LogPrint(eLogWarning, "SSU2: Unexpected termination block size ", len);
    return;
  }
  const auto reason = static_cast<SSU2TerminationReason>(buf[8]);
  LogPrint(eLogDebug, "SSU2: Termination reason=", static_cast<int>(reason));
  const auto state = GetState();
  // A reason of TerminationReceived is itself an answer; excluding it here keeps two peers from
  // answering each other without end.
  if (state == eSSU2SessionStateEstablished && reason != eSSU2TerminationReasonTerminationReceived)
    RequestTermination(eSSU2TerminationReasonTerminationReceived);
  else if (state == eSSU2SessionStateTerminated)
    m_TerminationReason = reason;
  else {
    // The peer has confirmed our own request, so the state records that before Done() runs;
    // another reason while closing goes straight to Done().
    if (state == eSSU2SessionStateClosing && reason == eSSU2TerminationReasonTerminationReceived)
      SetState(eSSU2SessionStateClosingConfirmed);
    Done();
  }
}

// Zero in m_RelayTag means no tag, hence the redraw until the random value is nonzero. A repeated
// request finds the tag set and changes nothing.
void SSU2Session::HandleRelayTagRequest() {
  if (m_RelayTag || !m_Server.AcceptsTunnels()) return;
  auto local = FindLocalAddress();
  if (!local || !local->IsIntroducer()) return;
  while (!m_RelayTag) i2p::crypto::RandBytes(&m_RelayTag, sizeof(m_RelayTag));
  m_Server.AddRelay(m_RelayTag, shared_from_this());
}

void SSU2Session::HandleNewToken(const uint8_t* buf, size_t len) {
  if (len < 12) return;
  // The body holds four bytes of expiry, then the eight-byte token; the call takes them in the
  // opposite order.
  m_Server.UpdateOutgoingToken(m_RemoteEndpoint, buf64toh(buf + 4), bufbe32toh(buf));
}

void SSU2Session::HandleI2NPMsg(std::shared_ptr<I2NPMessage>&& msg) {
  if (!msg) return;
  const uint32_t msgID = msg->GetMsgID();
  const uint64_t lastActivity = GetLastActivityTimestamp();
  // The last activity time, in seconds, serves as the clock and is scaled to milliseconds. Expired
  // messages leave here before their ID is recorded.
  if (msg->IsExpired(lastActivity * 1000)) {
    LogPrint(eLogDebug, "SSU2: Message ", msgID, " expired");
    return;
  }
  // One emplace both tests and records the ID; a repeat fails to insert and keeps the time first
  // stored.
  if (!m_ReceivedI2NPMsgIDs.emplace(msgID, static_cast<uint32_t>(lastActivity)).second) {
    LogPrint(eLogDebug, "SSU2: Message ", msgID, " already received");
    return;
  }
  m_Handler.PutNextMessage(std::move(msg));
}

// Returns the whole block's size, header included, or 0 when even minSize doesn't fit. A draw of 0
// still gives a valid block, a bare header.
size_t SSU2Session::CreatePaddingBlock(uint8_t* buf, size_t len, size_t minSize) {
  if (len < SSU2_BLOCK_HEADER_SIZE || len < minSize) return 0;
  size_t paddingSize = m_Server.GetRng()() & SSU2_MAX_PADDING;
  // Cutting to len cannot break the minimum, as len >= minSize was checked above. Otherwise a
  // small draw is raised: with minSize 24, a draw of 5 makes 8 bytes, so padding becomes 21.
  if (paddingSize + SSU2_BLOCK_HEADER_SIZE > len)
    paddingSize = len - SSU2_BLOCK_HEADER_SIZE;
  else if (paddingSize + SSU2_BLOCK_HEADER_SIZE < minSize)
    paddingSize = minSize - SSU2_BLOCK_HEADER_SIZE;
  buf[0] = eSSU2BlkPadding;
  htobe16buf(buf + 1, static_cast<uint16_t>(paddingSize));
  std::memset(buf + SSU2_BLOCK_HEADER_SIZE, 0, paddingSize);
  return paddingSize + SSU2_BLOCK_HEADER_SIZE;
}

size_t SSU2Session::CreateI2NPBlock(uint8_t* buf, size_t len, const std::shared_ptr<I2NPMessage>& msg) {
  const size_t msgLen = msg->GetNTCP2Length();
  // Checked before ToNTCP2() so that a message that doesn't fit is left unconverted.
  if (msgLen + SSU2_BLOCK_HEADER_SIZE > len) return 0;
  msg->ToNTCP2();
  buf[0] = eSSU2BlkI2NPMessage;
  htobe16buf(buf + 1, static_cast<uint16_t>(msgLen));
  std::memcpy(buf + SSU2_BLOCK_HEADER_SIZE, msg->GetNTCP2Header(), msgLen);
  return msgLen + SSU2_BLOCK_HEADER_SIZE;
}

size_t SSU2Session::CreateTerminationBlock(uint8_t* buf, size_t len) {
  if (len < SSU2_BLOCK_HEADER_SIZE + SSU2_TERMINATION_BODY_SIZE) return 0;
  buf[0] = eSSU2BlkTermination;
  htobe16buf(buf + 1, SSU2_TERMINATION_BODY_SIZE);
  htobe64buf(buf + 3, m_ReceivedPackets.GetReceivePacketNum());
  // Offset 11 is the 3-byte header plus 8 bytes of packet number, the same byte
  // HandleTerminationBlock reads as buf[8] of the body.
  buf[11] = m_TerminationReason;
  return SSU2_BLOCK_HEADER_SIZE + SSU2_TERMINATION_BODY_SIZE;
}

}  // namespace transport
}  // namespace i2p
