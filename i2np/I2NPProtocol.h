#ifndef I2NP_I2NP_PROTOCOL_H
#define I2NP_I2NP_PROTOCOL_H

// I2NP messages: a byte buffer whose header may start anywhere within it, so
// that headers can be rewritten in place (the transports' short header, the
// tunnel-gateway wrapping) without moving the payload.
//
// Standard header, big-endian:
//   type (1) | message ID (4) | expiration, ms (8) | payload size (2) | checksum (1)
// Short header of NTCP2 and SSU2 blocks, in the last 9 bytes of that area:
//   type (1) | message ID (4) | expiration, s (4)
//
// A message is written by one thread at a time and handed on by shared
// pointer; nothing in it is locked.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace i2p {

class I2NPTunnelView;  // the inbound tunnel a message came out of (I2NPServices.h)

enum I2NPMessageType : uint8_t {
  eI2NPDatabaseStore = 1,
  eI2NPDatabaseLookup = 2,
  eI2NPDatabaseSearchReply = 3,
  eI2NPDeliveryStatus = 10,
  eI2NPGarlic = 11,
  eI2NPTunnelData = 18,
  eI2NPTunnelGateway = 19,
  eI2NPData = 20,
  eI2NPTunnelBuild = 21,
  eI2NPTunnelBuildReply = 22,
  eI2NPVariableTunnelBuild = 23,
  eI2NPVariableTunnelBuildReply = 24,
  eI2NPShortTunnelBuild = 25,
  eI2NPOutboundTunnelBuildReply = 26,
  eI2NPTunnelTest = 231  // only inside our own tunnels
};

// Standard header
constexpr size_t I2NP_HEADER_TYPEID_OFFSET = 0;
constexpr size_t I2NP_HEADER_MSGID_OFFSET = 1;
constexpr size_t I2NP_HEADER_EXPIRATION_OFFSET = 5;
constexpr size_t I2NP_HEADER_SIZE_OFFSET = 13;
constexpr size_t I2NP_HEADER_CHKS_OFFSET = 15;
constexpr size_t I2NP_HEADER_SIZE = 16;

// Short header
constexpr size_t I2NP_SHORT_HEADER_TYPEID_OFFSET = 0;
constexpr size_t I2NP_SHORT_HEADER_MSGID_OFFSET = 1;
constexpr size_t I2NP_SHORT_HEADER_EXPIRATION_OFFSET = 5;
constexpr size_t I2NP_SHORT_HEADER_SIZE = 9;

// Room a fresh message keeps in front of its header.
constexpr size_t I2NP_HEADER_RESERVE = 2;

// Capacities of the message classes
constexpr size_t I2NP_MAX_SHORT_MESSAGE_SIZE = 4096;
constexpr size_t I2NP_MAX_MEDIUM_MESSAGE_SIZE = 16384;
constexpr size_t I2NP_MAX_MESSAGE_SIZE = 62708;
constexpr size_t I2NP_TUNNEL_MESSAGE_SIZE = 1078;           // one hop
constexpr size_t I2NP_TUNNEL_ENDPOINT_MESSAGE_SIZE = 2106;   // a tunnel's endpoint
// Bytes beyond the capacity that alignment and in-place AEAD may run into.
constexpr size_t I2NP_MESSAGE_SPARE = 32;

constexpr uint64_t I2NP_MESSAGE_EXPIRATION_TIMEOUT = 8000;  // ms after creation
constexpr uint64_t I2NP_MESSAGE_CLOCK_SKEW = 60000;         // ms late still accepted
constexpr uint64_t I2NP_MESSAGE_FUTURE_SKEW = 180000;       // ms early still accepted

class I2NPMessage {
 public:
  I2NPMessage() = default;
  I2NPMessage(const I2NPMessage&) = delete;
  // Copies header, payload and origin tunnel to this message's own offset;
  // the drop callback and the enqueue time stay as they are.
  I2NPMessage& operator=(const I2NPMessage& other);

  uint8_t* GetBuffer() { return storage + offset; }
  const uint8_t* GetBuffer() const { return storage + offset; }
  uint8_t* GetHeader() { return GetBuffer(); }
  const uint8_t* GetHeader() const { return GetBuffer(); }
  uint8_t* GetPayload() { return GetBuffer() + I2NP_HEADER_SIZE; }
  const uint8_t* GetPayload() const { return GetBuffer() + I2NP_HEADER_SIZE; }
  size_t GetLength() const { return end - offset; }
  size_t GetPayloadLength() const { return end - offset - I2NP_HEADER_SIZE; }

  uint8_t* GetNTCP2Header() { return GetPayload() - I2NP_SHORT_HEADER_SIZE; }
  const uint8_t* GetNTCP2Header() const { return GetPayload() - I2NP_SHORT_HEADER_SIZE; }
  size_t GetNTCP2Length() const { return GetPayloadLength() + I2NP_SHORT_HEADER_SIZE; }

  void SetTypeID(uint8_t typeID) { GetHeader()[I2NP_HEADER_TYPEID_OFFSET] = typeID; }
  uint8_t GetTypeID() const { return GetHeader()[I2NP_HEADER_TYPEID_OFFSET]; }
  void SetMsgID(uint32_t msgID);
  uint32_t GetMsgID() const;
  void SetExpiration(uint64_t expiration);  // ms since the epoch
  uint64_t GetExpiration() const;
  void SetSize(uint16_t size);  // the payload-size field
  uint16_t GetSize() const;
  void SetChks(uint8_t chks) { GetHeader()[I2NP_HEADER_CHKS_OFFSET] = chks; }
  void UpdateSize() { SetSize(static_cast<uint16_t>(GetPayloadLength())); }
  void UpdateChks();  // first byte of SHA-256 over the payload

  void SetEnqueueTime(uint64_t ts) { enqueueTime = ts; }
  uint64_t GetEnqueueTime() const { return enqueueTime; }

  // Type, ID (random when replyMsgID is 0), expiration now + 8 s, size and,
  // when checksum is set, the checksum. Size and checksum come from end, so
  // the payload must be in place first.
  void FillI2NPMessageHeader(I2NPMessageType msgType, uint32_t replyMsgID = 0,
                             bool checksum = true);
  // New random ID and expiration; size and checksum stay.
  void RenewI2NPMessageHeader();
  bool IsExpired(uint64_t ts) const;  // ts in ms of network time
  bool IsExpired() const;

  // Appends what fits of n bytes; returns the count appended.
  size_t Concat(const uint8_t* data, size_t n);
  // Moves the header start of a fresh message to an address that is a
  // multiple of alignment, when the room is there.
  void Align(size_t alignment);

  // Standard header to short header in place, and back. FromNTCP2 expects
  // the received block at GetNTCP2Header and end just past its payload; the
  // checksum of a received message is not computed and reads 0.
  void ToNTCP2();
  void FromNTCP2();

  // Runs the drop callback, at most once.
  void Drop();

  uint8_t* storage = nullptr;          // the owning buffer's bytes
  size_t end = I2NP_HEADER_RESERVE + I2NP_HEADER_SIZE;  // one past the last byte used
  size_t offset = I2NP_HEADER_RESERVE;                  // where the header starts
  size_t capacity = 0;                                  // bytes of storage the message may use
  std::shared_ptr<I2NPTunnelView> fromTunnel;           // set when it left one of our inbound tunnels
  std::function<void()> dropCallback;                   // run when a transport discards it
  uint64_t enqueueTime = 0;                             // set by the transport that queues it
};

// A message with its storage embedded: N usable bytes plus spare room.
template <size_t N>
class I2NPMessageBuffer : public I2NPMessage {
 public:
  I2NPMessageBuffer() {
    storage = m_Storage;
    capacity = N;
  }
  I2NPMessageBuffer(const I2NPMessageBuffer&) = delete;
  I2NPMessageBuffer& operator=(const I2NPMessageBuffer&) = delete;
  ~I2NPMessageBuffer() = default;

 private:
  alignas(16) uint8_t m_Storage[N + I2NP_MESSAGE_SPARE];
};

std::shared_ptr<I2NPMessage> NewI2NPShortMessage();   // 4096
std::shared_ptr<I2NPMessage> NewI2NPMediumMessage();  // 16384
std::shared_ptr<I2NPMessage> NewI2NPMessage();        // 62708
// The smallest class that holds a payload of len bytes with its header.
std::shared_ptr<I2NPMessage> NewI2NPMessage(size_t len);
// A hop (1078) or endpoint (2106) message of the tunnels, no header written.
std::shared_ptr<I2NPMessage> NewI2NPTunnelMessage(bool endpoint);
// Gives a fresh tunnel message its start: a hop message's header aligned to
// 12 bytes, an endpoint message's to 6 and then 6 bytes further, so that a
// TunnelGateway header fits in front.
void ShapeI2NPTunnelMessage(I2NPMessage& msg, bool endpoint);

// A message of the given type around a copy of the payload; empty when the
// payload does not fit the largest class.
std::shared_ptr<I2NPMessage> CreateI2NPMessage(I2NPMessageType msgType, const uint8_t* payload,
                                               size_t len, uint32_t replyMsgID = 0);
// A message from the bytes of a complete received message, header included;
// empty when they are shorter than a header or do not fit.
std::shared_ptr<I2NPMessage> CreateI2NPMessage(const uint8_t* buf, size_t len,
                                               std::shared_ptr<I2NPTunnelView> from = nullptr);
// Header, payload and origin tunnel; not the drop callback.
std::shared_ptr<I2NPMessage> CopyI2NPMessage(std::shared_ptr<I2NPMessage> msg);

// The length of the message at buf as its header states it, never more than len.
size_t GetI2NPMessageLength(const uint8_t* buf, size_t len);

}  // namespace i2p

#endif
