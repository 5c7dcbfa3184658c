/*
 * Packs I2NP messages into fixed-size TunnelData messages and sends them encrypted to the next
 * hop. PutI2NPMsg fills one open message, tracking its free content bytes in m_RemainingSize, and
 * falls back to PutFragmented when a message has to be cut. CompleteCurrentTunnelDataMessage seals
 * the open message and moves it to m_TunnelDataMsgs. SendBuffer seals what is still open, encrypts
 * the finished messages into new buffers and hands them to the sender as one batch, so blocks that
 * were only put wait until it is called.
 */
#include "tunnel/TunnelGateway.h"

#include <openssl/sha.h>

#include <cstring>
#include <utility>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPProtocol.h"

namespace i2p {
namespace tunnel {

namespace {

// Head room of an open message: the I2NP header and the whole payload fit
// in front of its content once it is complete.
constexpr size_t TUNNEL_DATA_HEAD_ROOM = I2NP_HEADER_SIZE + TUNNEL_DATA_MSG_SIZE;  // 1044
// Worst case, 43 bytes: flag, tunnel ID, hash, message ID and size.
constexpr size_t MAX_INSTRUCTIONS_SIZE = 1 + 4 + 32 + 4 + 2;
// The first fragment may be empty; 63 follow-on fragments carry the rest.
constexpr size_t MAX_FRAGMENTED_MESSAGE_SIZE =
    TUNNEL_DATA_MAX_FRAGMENT_NUMBER * TUNNEL_DATA_MAX_FOLLOW_ON_FRAGMENT_SIZE;

}  // namespace

TunnelGatewayBuffer::~TunnelGatewayBuffer() { ClearTunnelDataMsgs(); }

void TunnelGatewayBuffer::PutI2NPMsg(const TunnelMessageBlock& block) {
  const auto& msg = block.data;
  if (!msg) return;
  if (block.deliveryType > eDeliveryTypeRouter) {
    LogPrint(eLogError, "TunnelGateway: Unknown delivery type ", static_cast<int>(block.deliveryType));
    return;
  }
  size_t msgLen = msg->GetLength();
  // The limit is 63 * 996 = 62748 bytes, which also keeps the 16-bit size fields from overflowing.
  if (msgLen > MAX_FRAGMENTED_MESSAGE_SIZE) {
    LogPrint(eLogError, "TunnelGateway: Message of ", msgLen, " bytes does not fit a tunnel");
    return;
  }
  bool messageCreated = false;
  if (!m_CurrentTunnelDataMsg) {
    CreateCurrentTunnelDataMessage();
    if (msg->dropCallback) {
      // The callback moves to the TunnelData message that this message opens, and SendBuffer later
      // passes it on to the encrypted one.
      m_CurrentTunnelDataMsg->dropCallback = std::move(msg->dropCallback);
      msg->dropCallback = nullptr;
    }
    messageCreated = true;
  }

  uint8_t instructions[MAX_INSTRUCTIONS_SIZE];
  size_t instructionsLen = 1;
  instructions[0] = static_cast<uint8_t>(block.deliveryType << 5);
  if (block.deliveryType == eDeliveryTypeTunnel) {
    htobe32buf(instructions + instructionsLen, block.tunnelID);
    instructionsLen += 4;
  }
  if (block.deliveryType == eDeliveryTypeTunnel || block.deliveryType == eDeliveryTypeRouter) {
    std::memcpy(instructions + instructionsLen, block.hash, 32);
    instructionsLen += 32;
  }

  size_t fullMsgLen = instructionsLen + msgLen + 2;
  if (!messageCreated && fullMsgLen > m_RemainingSize) {
    // Start afresh rather than cut the message where its pieces would fill
    // the messages badly.
    size_t numFollowOnFragments = fullMsgLen / TUNNEL_DATA_MAX_PAYLOAD_SIZE;
    // Estimates what is left over after filling whole messages. For fullMsgLen 1200 it is (1200 +
    // 7) % 1003 = 204: with 400 bytes free the message is cut here, with 200 free it starts in a
    // new one.
    size_t nonFit = (fullMsgLen + numFollowOnFragments * TUNNEL_DATA_FOLLOW_ON_HEADER_SIZE) %
                    TUNNEL_DATA_MAX_PAYLOAD_SIZE;
    if (!nonFit || nonFit > m_RemainingSize || m_RemainingSize < fullMsgLen / 5) {
      CompleteCurrentTunnelDataMessage();
      CreateCurrentTunnelDataMessage();
    }
  }

  if (fullMsgLen <= m_RemainingSize) {
    htobe16buf(instructions + instructionsLen, static_cast<uint16_t>(msgLen));
    Append(instructions, instructionsLen + 2);
    Append(msg->GetBuffer(), msgLen);
    m_RemainingSize -= fullMsgLen;
    if (!m_RemainingSize) CompleteCurrentTunnelDataMessage();
  } else if (instructionsLen + 6 <= m_RemainingSize) {
    // The 6 bytes are message ID and size; a first fragment without data is allowed.
    PutFragmented(instructions, instructionsLen, *msg);
  } else {
    // Not even the instructions fit: the message starts the next one.
    CompleteCurrentTunnelDataMessage();
    // Recurses only once: no message is open now, so a fresh one with 1003 free bytes is created,
    // and the instructions fit there.
    PutI2NPMsg(block);
  }
}

void TunnelGatewayBuffer::PutFragmented(uint8_t* instructions, size_t instructionsLen,
                                        const I2NPMessage& msg) {
  const uint8_t* msgID = msg.GetHeader() + I2NP_HEADER_MSGID_OFFSET;  // as it stands
  size_t msgLen = msg.GetLength();
  // The caller comes here only if the whole message does not fit, so size is at least 5 less than
  // msgLen. A follow-on fragment marked as last therefore always remains for the loop.
  size_t size = m_RemainingSize - instructionsLen - 6;  // may be 0
  instructions[0] |= TUNNEL_DATA_FRAGMENTED_FLAG;
  std::memcpy(instructions + instructionsLen, msgID, 4);
  htobe16buf(instructions + instructionsLen + 4, static_cast<uint16_t>(size));
  Append(instructions, instructionsLen + 6);
  Append(msg.GetBuffer(), size);
  CompleteCurrentTunnelDataMessage();

  size_t pos = size;
  int fragmentNumber = 1;
  // 2000 bytes for local delivery in an empty message split into 996, 996 and 8. The final piece
  // leaves its message open with 1003 - 15 = 988 bytes for the next block.
  while (pos < msgLen) {
    CreateCurrentTunnelDataMessage();
    size_t s = msgLen - pos;
    bool isLastFragment = s <= TUNNEL_DATA_MAX_FOLLOW_ON_FRAGMENT_SIZE;
    if (!isLastFragment) s = TUNNEL_DATA_MAX_FOLLOW_ON_FRAGMENT_SIZE;
    size_t needed = s + TUNNEL_DATA_FOLLOW_ON_HEADER_SIZE;
    if (needed > m_RemainingSize) {
      LogPrint(eLogError, "TunnelGateway: remaining size overflow: ", m_RemainingSize, " < ", needed);
      return;
    }
    uint8_t header[TUNNEL_DATA_FOLLOW_ON_HEADER_SIZE];
    // The size limit in PutI2NPMsg keeps the number at 63 or below, so it stays within its six
    // bits and clear of the follow-on flag.
    header[0] = static_cast<uint8_t>(TUNNEL_DATA_FOLLOW_ON_FLAG | (fragmentNumber << 1) |
                                     (isLastFragment ? 1 : 0));
    std::memcpy(header + 1, msgID, 4);
    htobe16buf(header + 5, static_cast<uint16_t>(s));
    Append(header, sizeof(header));
    Append(msg.GetBuffer() + pos, s);
    m_RemainingSize -= needed;
    // A full-size piece takes exactly 996 + 7 = 1003 bytes, so its message is sealed here before
    // the next pass replaces the open one.
    if (!m_RemainingSize) CompleteCurrentTunnelDataMessage();
    pos += s;
    fragmentNumber++;
  }
}

// Checks no bounds and leaves m_RemainingSize alone; callers make sure the data fits and do the
// accounting.
void TunnelGatewayBuffer::Append(const uint8_t* data, size_t len) {
  if (!len) return;
  std::memcpy(m_CurrentTunnelDataMsg->storage + m_CurrentTunnelDataMsg->end, data, len);
  m_CurrentTunnelDataMsg->end += len;
}

void TunnelGatewayBuffer::ClearTunnelDataMsgs() {
  m_TunnelDataMsgs.clear();
  m_CurrentTunnelDataMsg = nullptr;
}

// Replaces the open message, so a caller has to complete the previous one first or its content is
// lost.
void TunnelGatewayBuffer::CreateCurrentTunnelDataMessage() {
  // An endpoint-size buffer: the head room in front of the content and 16
  // bytes behind it for the checksum's IV copy.
  m_CurrentTunnelDataMsg = NewI2NPTunnelMessage(true);
  m_CurrentTunnelDataMsg->offset += TUNNEL_DATA_HEAD_ROOM;
  m_CurrentTunnelDataMsg->end = m_CurrentTunnelDataMsg->offset;
  m_RemainingSize = TUNNEL_DATA_MAX_PAYLOAD_SIZE;
}

void TunnelGatewayBuffer::CompleteCurrentTunnelDataMessage() {
  // Lets SendBuffer call this without knowing whether a message is open.
  if (!m_CurrentTunnelDataMsg) return;
  auto& msg = *m_CurrentTunnelDataMsg;
  size_t size = msg.end - msg.offset;
  // Slides the start so that the payload ends exactly where the content ends. Content of 103 bytes
  // then sits at payload offset 925, the zero byte at 924 and 900 bytes of padding from 24 on,
  // without moving the content.
  msg.offset = msg.end - TUNNEL_DATA_HEAD_ROOM;
  uint8_t* payload = msg.GetPayload();
  uint8_t* content = msg.storage + msg.end - size;
  uint8_t* iv = payload + TUNNEL_DATA_IV_OFFSET;
  i2p::crypto::RandBytes(iv, TUNNEL_DATA_IV_SIZE);
  // Placed behind the content only for the hash; it lies outside the payload.
  std::memcpy(msg.storage + msg.end, iv, TUNNEL_DATA_IV_SIZE);
  uint8_t hash[SHA256_DIGEST_LENGTH];
  SHA256(content, size + TUNNEL_DATA_IV_SIZE, hash);
  std::memcpy(payload + TUNNEL_DATA_CHECKSUM_OFFSET, hash, 4);
  content[-1] = 0;
  size_t paddingSize = TUNNEL_DATA_MAX_PAYLOAD_SIZE - size;
  if (paddingSize) FillPadding(payload + TUNNEL_DATA_PADDING_OFFSET, paddingSize);
  m_TunnelDataMsgs.push_back(std::move(m_CurrentTunnelDataMsg));
  m_CurrentTunnelDataMsg = nullptr;
}

void TunnelGatewayBuffer::FillPadding(uint8_t* padding, size_t len) {
  if (!m_NonZeroRandomBuffer) {
    m_Rng = std::make_unique<std::mt19937>(i2p::util::GetMonotonicMicroseconds() % 1000000ULL);
    m_NonZeroRandomBuffer = std::make_unique<uint8_t[]>(TUNNEL_DATA_MAX_PAYLOAD_SIZE);
    i2p::crypto::RandBytes(m_NonZeroRandomBuffer.get(), TUNNEL_DATA_MAX_PAYLOAD_SIZE);
    // A zero inside the padding would be taken by the endpoint for the end of it, so zeros are
    // replaced by values from 1 to 255.
    for (size_t i = 0; i < TUNNEL_DATA_MAX_PAYLOAD_SIZE; i++)
      if (!m_NonZeroRandomBuffer[i]) m_NonZeroRandomBuffer[i] = static_cast<uint8_t>((*m_Rng)() % 255 + 1);
  }
  // Picks a random window that stays inside the buffer: for len 900, start is 0 to 103.
  size_t start = (*m_Rng)() % (TUNNEL_DATA_MAX_PAYLOAD_SIZE - len + 1);
  std::memcpy(padding, m_NonZeroRandomBuffer.get() + start, len);
}

void TunnelGateway::PutTunnelDataMsg(const TunnelMessageBlock& block) {
  if (block.data) m_Buffer.PutI2NPMsg(block);
}

void TunnelGateway::SendTunnelDataMsg(const TunnelMessageBlock& block) {
  if (!block.data) return;
  PutTunnelDataMsg(block);
  SendBuffer();
}

void TunnelGateway::SendBuffer() {
  m_Buffer.CompleteCurrentTunnelDataMessage();
  I2NPMessageList newTunnelMsgs;
  for (const auto& tunnelMsg : m_Buffer.GetTunnelDataMsgs()) {
    auto newMsg = CreateEmptyTunnelDataMsg(false);
    m_Tunnel.EncryptTunnelMsg(tunnelMsg, newMsg);
    // Written after encryption, in the first four bytes, which the layers do not cover.
    htobe32buf(newMsg->GetPayload(), m_Tunnel.GetNextTunnelID());
    newMsg->FillI2NPMessageHeader(eI2NPTunnelData);
    if (tunnelMsg->dropCallback) {
      newMsg->dropCallback = std::move(tunnelMsg->dropCallback);
      tunnelMsg->dropCallback = nullptr;
    }
    newTunnelMsgs.push_back(std::move(newMsg));
    m_NumSentBytes.fetch_add(TUNNEL_DATA_MSG_SIZE, std::memory_order_relaxed);
  }
  // The plain messages are done with; kept, they would be sent again by the next call.
  m_Buffer.ClearTunnelDataMsgs();
  if (!m_Sender) m_Sender = std::make_unique<TunnelTransportSender>();
  m_Sender->SendMessagesTo(m_Tunnel.GetNextIdentHash(), std::move(newTunnelMsgs));
}

}  // namespace tunnel
}  // namespace i2p
