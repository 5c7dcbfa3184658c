// Messages too large for one packet: cutting them into a FirstFragment and
// FollowOnFragments, and handing the received fragments to the reassembly.

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "i2np/I2NPProtocol.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t SSU2_MIN_FIRST_FRAGMENT_ROOM = 12;
constexpr size_t SSU2_FOLLOW_ON_OVERHEAD = 8;  // block header, number, message ID

}  // namespace

bool SSU2Session::SendFragmentedMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return false;
  const size_t room = m_MaxPayloadSize;
  const uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  auto& pool = m_Server.GetSentPacketsPool();
  const size_t len = msg->GetNTCP2Length() + SSU2_BLOCK_HEADER_SIZE;
  if (len <= room) {
    auto packet = pool.AcquireShared();
    packet->payloadSize = CreateI2NPBlock(packet->payload, room, msg);
    SendReliable(std::move(packet), 0, ts);
    return true;
  }
  // The room the packet of the last fragment would leave: the packets before
  // it may be shrunk at random by that much in all without adding one.
  size_t slack = room - (len - room) % (room - SSU2_FOLLOW_ON_OVERHEAD);
  // the same four bytes as in the short header (made once, by the FirstFragment)
  uint32_t msgID;
  std::memcpy(&msgID, msg->GetHeader() + I2NP_HEADER_MSGID_OFFSET, 4);
  bool ackSent = false;
  auto packet = pool.AcquireShared();
  if (slack >= SSU2_ACK_BLOCK_MIN_SIZE) {
    packet->payloadSize = CreateAckBlock(packet->payload, slack);
    ackSent = true;
    if (packet->payloadSize + SSU2_MIN_FIRST_FRAGMENT_ROOM < room)
      slack -= packet->payloadSize;
    else {
      SendReliable(std::move(packet), 0, ts);
      packet = pool.AcquireShared();
    }
  }
  size_t shrink = slack ? m_Server.GetRng()() % slack : 0;
  // the FirstFragment keeps room for its header and some of the message
  if (shrink + packet->payloadSize + SSU2_MIN_FIRST_FRAGMENT_ROOM > room) shrink = 0;
  size_t offset = 0;
  const size_t first =
      CreateFirstFragmentBlock(packet->payload + packet->payloadSize, room - shrink - packet->payloadSize, msg, offset);
  if (!first) {
    LogPrint(eLogError, "SSU2: Can't create first fragment of message of ", len, " bytes");
    msg->Drop();
    return false;
  }
  packet->payloadSize += first;
  slack -= shrink;
  SendReliable(std::move(packet), 0, ts);
  const size_t total = msg->GetNTCP2Length();
  uint8_t fragmentNum = 0;
  while (offset < total) {
    shrink = slack ? m_Server.GetRng()() % slack : 0;
    // every fragment carries a byte at least (the slack of a message whose
    // last fragment comes out full is the whole packet)
    if (shrink + SSU2_FOLLOW_ON_OVERHEAD >= room) shrink = 0;
    packet = pool.AcquireShared();
    packet->payloadSize = CreateFollowOnFragmentBlock(packet->payload, room - shrink, msg, offset, fragmentNum, msgID);
    if (!packet->payloadSize) break;  // cannot happen while room >= 8
    slack -= shrink;
    uint8_t flags = 0;
    if (offset >= total) {
      if (packet->payloadSize + SSU2_MIN_PADDING_ROOM < room)
        packet->payloadSize += CreatePaddingBlock(packet->payload + packet->payloadSize, room - packet->payloadSize);
      if (fragmentNum > 2) flags = SSU2_FLAG_IMMEDIATE_ACK_REQUESTED;
    }
    SendReliable(std::move(packet), flags, ts);
  }
  return ackSent;
}

size_t SSU2Session::CreateFirstFragmentBlock(uint8_t* buf, size_t room, const std::shared_ptr<I2NPMessage>& msg,
                                             size_t& offset) {
  if (room < SSU2_MIN_FIRST_FRAGMENT_ROOM) return 0;
  msg->ToNTCP2();
  const size_t size = room - SSU2_BLOCK_HEADER_SIZE;
  if (size >= msg->GetNTCP2Length()) return 0;  // it would fit whole
  buf[0] = eSSU2BlkFirstFragment;
  htobe16buf(buf + 1, static_cast<uint16_t>(size));
  std::memcpy(buf + SSU2_BLOCK_HEADER_SIZE, msg->GetNTCP2Header(), size);
  offset = size;
  return room;
}

size_t SSU2Session::CreateFollowOnFragmentBlock(uint8_t* buf, size_t room, const std::shared_ptr<I2NPMessage>& msg,
                                                size_t& offset, uint8_t& fragmentNum, uint32_t msgID) {
  if (room < SSU2_FOLLOW_ON_OVERHEAD) return 0;
  const size_t total = msg->GetNTCP2Length();
  const size_t left = offset < total ? total - offset : 0;
  const bool isLast = room >= left + SSU2_FOLLOW_ON_OVERHEAD;
  const size_t size = isLast ? left : room - SSU2_FOLLOW_ON_OVERHEAD;
  fragmentNum++;
  buf[0] = eSSU2BlkFollowOnFragment;
  htobe16buf(buf + 1, static_cast<uint16_t>(size + 5));
  buf[3] = static_cast<uint8_t>(fragmentNum << 1) | (isLast ? 0x01 : 0);
  std::memcpy(buf + 4, &msgID, 4);
  std::memcpy(buf + SSU2_FOLLOW_ON_OVERHEAD, msg->GetNTCP2Header() + offset, size);
  offset += size;
  return size + SSU2_FOLLOW_ON_OVERHEAD;
}

void SSU2Session::HandleFirstFragment(const uint8_t* buf, size_t len) {
  bool invalid = false;
  auto msg = m_IncompleteMessages.AddFirstFragment(buf, len, static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch()),
                                                   invalid);
  if (invalid) m_IsInvalidBlock = true;
  if (msg) HandleI2NPMsg(std::move(msg));
}

void SSU2Session::HandleFollowOnFragment(const uint8_t* buf, size_t len) {
  bool invalid = false;
  auto msg = m_IncompleteMessages.AddFollowOnFragment(
      buf, len, static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch()), invalid);
  if (invalid) m_IsInvalidBlock = true;
  if (msg) HandleI2NPMsg(std::move(msg));
}

}  // namespace transport
}  // namespace i2p
