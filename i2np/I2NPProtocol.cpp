/*
 * Implements the message buffer and the functions that allocate, fill, copy and measure messages.
 * The offset and end fields delimit the bytes in use, and header accessors work relative to
 * offset, so moving it moves the whole header. A new message has end just past an empty header;
 * the payload is appended with Concat, and FillI2NPMessageHeader follows, since size and checksum
 * derive from end. Allocation picks one of three capacities by payload length, with short messages
 * drawn from a shared pool.
 */
#include "i2np/I2NPProtocol.h"


#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/MemoryPool.h"
#include "base/Timestamp.h"
#include "crypto/Digest.h"
#include "crypto/Random.h"
#include "i2np/I2NPServices.h"

namespace i2p {

I2NPMessage& I2NPMessage::operator=(const I2NPMessage& other) {
  if (this == &other) return *this;
  size_t len = other.GetLength();
  // A copy never runs past this message's own storage.
  if (offset + len > capacity) len = offset < capacity ? capacity - offset : 0;
  std::memmove(storage + offset, other.storage + other.offset, len);
  end = offset + len;
  fromTunnel = other.fromTunnel;
  return *this;
}

void I2NPMessage::SetMsgID(uint32_t msgID) {
  htobe32buf(GetHeader() + I2NP_HEADER_MSGID_OFFSET, msgID);
}

uint32_t I2NPMessage::GetMsgID() const {
  return bufbe32toh(GetHeader() + I2NP_HEADER_MSGID_OFFSET);
}

void I2NPMessage::SetExpiration(uint64_t expiration) {
  htobe64buf(GetHeader() + I2NP_HEADER_EXPIRATION_OFFSET, expiration);
}

uint64_t I2NPMessage::GetExpiration() const {
  return bufbe64toh(GetHeader() + I2NP_HEADER_EXPIRATION_OFFSET);
}

void I2NPMessage::SetSize(uint16_t size) {
  htobe16buf(GetHeader() + I2NP_HEADER_SIZE_OFFSET, size);
}

uint16_t I2NPMessage::GetSize() const {
  return bufbe16toh(GetHeader() + I2NP_HEADER_SIZE_OFFSET);
}

void I2NPMessage::UpdateChks() {
  uint8_t hash[i2p::crypto::SHA256_SIZE];
  i2p::crypto::Sha256(GetPayload(), GetPayloadLength(), hash);
  SetChks(hash[0]);
}

void I2NPMessage::FillI2NPMessageHeader(I2NPMessageType msgType, uint32_t replyMsgID,
                                        bool checksum) {
  SetTypeID(msgType);
  // An ID of 0 means none was given, so a caller cannot ask for 0 itself.
  if (!replyMsgID) i2p::crypto::RandBytes(reinterpret_cast<uint8_t*>(&replyMsgID), sizeof(replyMsgID));
  SetMsgID(replyMsgID);
  SetExpiration(i2p::util::GetMillisecondsSinceEpoch() + I2NP_MESSAGE_EXPIRATION_TIMEOUT);
  UpdateSize();
  if (checksum) UpdateChks();
}

void I2NPMessage::RenewI2NPMessageHeader() {
  uint32_t msgID;
  i2p::crypto::RandBytes(reinterpret_cast<uint8_t*>(&msgID), sizeof(msgID));
  SetMsgID(msgID);
  SetExpiration(i2p::util::GetMillisecondsSinceEpoch() + I2NP_MESSAGE_EXPIRATION_TIMEOUT);
}

bool I2NPMessage::IsExpired(uint64_t ts) const {
  // Written as differences: expirations near 0 or near the top of the
  // range must not wrap around.
  uint64_t expiration = GetExpiration();
  // An expiration 60000 ms in the past is still accepted and 60001 is not; ahead of ts the limit
  // is 180000 ms. A fresh message, 8000 ms ahead, passes.
  if (ts > expiration) return ts - expiration > I2NP_MESSAGE_CLOCK_SKEW;
  return expiration - ts > I2NP_MESSAGE_FUTURE_SKEW;
}

bool I2NPMessage::IsExpired() const { return IsExpired(i2p::util::GetMillisecondsSinceEpoch()); }

// Appends a part when not all fits: with 4 bytes of room and n of 10 it copies 4 and returns 4.
// Callers that need the data whole must compare the result with n.
size_t I2NPMessage::Concat(const uint8_t* data, size_t n) {
  size_t room = end < capacity ? capacity - end : 0;
  if (n > room) n = room;
  if (n) std::memcpy(storage + end, data, n);
  end += n;
  return n;
}

// Works on the memory address, not on offset, and moves no bytes, so it has to run before anything
// is written. With a remainder of 2 for an alignment of 12, offset and end both advance by 10. The
// room check uses the full alignment, which is more than any shift needs.
void I2NPMessage::Align(size_t alignment) {
  if (!alignment || end + alignment > capacity) return;
  size_t r = reinterpret_cast<uintptr_t>(storage + offset) % alignment;
  if (r) {
    offset += alignment - r;
    end += alignment - r;
  }
}

void I2NPMessage::ToNTCP2() {
  uint8_t* header = GetHeader();
  uint8_t* ntcp2 = GetNTCP2Header();
  // The short header overlaps the expiration field: read it first.
  uint64_t expiration = bufbe64toh(header + I2NP_HEADER_EXPIRATION_OFFSET);
  htobe32buf(ntcp2 + I2NP_SHORT_HEADER_EXPIRATION_OFFSET, static_cast<uint32_t>(expiration / 1000));
  // The short header starts at header byte 7, so type and ID go from bytes 0-4 to 7-11 without
  // overlap. Size and checksum are overwritten by the seconds, so GetSize is meaningless until
  // FromNTCP2 has run.
  std::memcpy(ntcp2 + I2NP_SHORT_HEADER_TYPEID_OFFSET, header + I2NP_HEADER_TYPEID_OFFSET, 5);
}

void I2NPMessage::FromNTCP2() {
  uint8_t* header = GetHeader();
  const uint8_t* ntcp2 = GetNTCP2Header();
  uint32_t seconds = bufbe32toh(ntcp2 + I2NP_SHORT_HEADER_EXPIRATION_OFFSET);
  // The seconds are already read and type and ID must be moved before SetExpiration, which writes
  // bytes 5-12 and so covers both the short type and ID and the first byte of the seconds.
  std::memcpy(header + I2NP_HEADER_TYPEID_OFFSET, ntcp2 + I2NP_SHORT_HEADER_TYPEID_OFFSET, 5);
  SetExpiration(static_cast<uint64_t>(seconds) * 1000);
  // A block cut short of its short header has no payload at all.
  size_t payloadLen = end > offset + I2NP_HEADER_SIZE ? end - offset - I2NP_HEADER_SIZE : 0;
  SetSize(static_cast<uint16_t>(payloadLen));
  SetChks(0);
}

void I2NPMessage::Drop() {
  if (!dropCallback) return;
  auto callback = std::move(dropCallback);
  // Cleared before the call, because a moved-from function is in an unspecified state and the
  // callback may itself reach Drop again.
  dropCallback = nullptr;
  callback();
}

namespace {

using I2NPShortMessageBuffer = I2NPMessageBuffer<I2NP_MAX_SHORT_MESSAGE_SIZE>;
using I2NPShortMessagesPool = util::MemoryPoolMt<I2NPShortMessageBuffer>;
// Short messages freed wait for reuse up to this many (about 4 MiB); a burst
// beyond it goes back to the heap.
constexpr size_t I2NP_SHORT_MESSAGES_KEPT = 1024;

// Every data packet of a transport makes one and its receiver lets it go on
// another thread, 4 KiB each: past the allocator's per-thread caches, each
// took its arena's slower path twice. Never destroyed, so that messages let
// go while the process ends still find it.
I2NPShortMessagesPool& I2NPShortMessages() {
  static auto* pool = [] {
    auto* p = new I2NPShortMessagesPool();
    // Set inside the static's initializer, so no other thread can see the pool before its limit is
    // in place.
    p->SetSharedLimitMt(I2NP_SHORT_MESSAGES_KEPT);
    return p;
  }();
  return *pool;
}

}  // namespace

std::shared_ptr<I2NPMessage> NewI2NPShortMessage() {
  return I2NPShortMessagesPool::AcquireSharedFrom<I2NPShortMessages>();
}

std::shared_ptr<I2NPMessage> NewI2NPMediumMessage() {
  return std::make_shared<I2NPMessageBuffer<I2NP_MAX_MEDIUM_MESSAGE_SIZE>>();
}

std::shared_ptr<I2NPMessage> NewI2NPMessage() {
  return std::make_shared<I2NPMessageBuffer<I2NP_MAX_MESSAGE_SIZE>>();
}

// The overhead is 18 bytes, so a payload of 4078 still gets a short message and 4079 a medium one.
// A payload too long for the largest class gets that class all the same, which leaves the check to
// the caller's Concat.
std::shared_ptr<I2NPMessage> NewI2NPMessage(size_t len) {
  constexpr size_t overhead = I2NP_HEADER_SIZE + I2NP_HEADER_RESERVE;
  if (len + overhead <= I2NP_MAX_SHORT_MESSAGE_SIZE) return NewI2NPShortMessage();
  if (len + overhead <= I2NP_MAX_MEDIUM_MESSAGE_SIZE) return NewI2NPMediumMessage();
  return NewI2NPMessage();
}

std::shared_ptr<I2NPMessage> NewI2NPTunnelMessage(bool endpoint) {
  auto tunnels = GetI2NPTunnelsEntries();
  if (tunnels->NewI2NPTunnelMessage) return tunnels->NewI2NPTunnelMessage(endpoint);
  // The same shape as the tunnels' pooled messages, freshly allocated.
  std::shared_ptr<I2NPMessage> msg;
  if (endpoint)
    msg = std::make_shared<I2NPMessageBuffer<I2NP_TUNNEL_ENDPOINT_MESSAGE_SIZE>>();
  else
    msg = std::make_shared<I2NPMessageBuffer<I2NP_TUNNEL_MESSAGE_SIZE>>();
  ShapeI2NPTunnelMessage(*msg, endpoint);
  return msg;
}

void ShapeI2NPTunnelMessage(I2NPMessage& msg, bool endpoint) {
  if (endpoint) {
    msg.Align(6);
    msg.offset += 6;  // room to prepend in front of the header
  } else {
    msg.Align(12);
  }
}

std::shared_ptr<I2NPMessage> CreateI2NPMessage(I2NPMessageType msgType, const uint8_t* payload,
                                               size_t len, uint32_t replyMsgID) {
  auto msg = NewI2NPMessage(len);
  if (msg->Concat(payload, len) < len) {
    LogPrint(eLogError, "I2NP: Message length ", len, " exceeds max length ", msg->capacity);
    return nullptr;
  }
  msg->FillI2NPMessageHeader(msgType, replyMsgID);
  return msg;
}

std::shared_ptr<I2NPMessage> CreateI2NPMessage(const uint8_t* buf, size_t len,
                                               std::shared_ptr<I2NPTunnelView> from) {
  if (len < I2NP_HEADER_SIZE) {
    LogPrint(eLogError, "I2NP: Message length ", len, " is smaller than header");
    return nullptr;
  }
  auto msg = NewI2NPMessage();
  // With the usual offset of 2, at most 62705 bytes are accepted.
  if (msg->offset + len >= msg->capacity) {
    LogPrint(eLogError, "I2NP: Message length ", len, " exceeds max length");
    return nullptr;
  }
  std::memcpy(msg->GetBuffer(), buf, len);
  // The bytes bring their own header, so they are laid over the empty one and end is counted from
  // offset; Concat would have put them behind it.
  msg->end = msg->offset + len;
  msg->fromTunnel = std::move(from);
  return msg;
}

std::shared_ptr<I2NPMessage> CopyI2NPMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return nullptr;
  // Sized by end rather than by length, because the copy keeps the same offset. A message from 500
  // to 4500 is 4000 bytes long, which would pick a 4096-byte buffer and be cut at its end. The
  // offset is set first, since the assignment copies to the offset it finds.
  auto copy = NewI2NPMessage(msg->end);
  copy->offset = msg->offset;
  *copy = *msg;
  return copy;
}

size_t GetI2NPMessageLength(const uint8_t* buf, size_t len) {
  // Checks just the 15 bytes needed to read the size field. The result can therefore be below 16,
  // for a buffer shorter than a header, and callers have to test for that.
  if (len < I2NP_HEADER_SIZE_OFFSET + 2) {
    LogPrint(eLogError, "I2NP: Message length ", len, " is smaller than header");
    return len;
  }
  // The sum is made in size_t, so a stated size of 65535 gives 65551 and does not wrap.
  size_t l = bufbe16toh(buf + I2NP_HEADER_SIZE_OFFSET) + I2NP_HEADER_SIZE;
  if (l > len) {
    LogPrint(eLogError, "I2NP: Message length ", l, " exceeds buffer length ", len);
    return len;
  }
  return l;
}

}  // namespace i2p
