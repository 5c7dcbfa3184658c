#ifndef DESTINATION_STREAMING_PACKET_H
#define DESTINATION_STREAMING_PACKET_H

// The streaming packet as it travels in one Data message, and the queue of
// application data that a stream cuts into packets.
//
// All integers on the wire are big-endian. A packet is a 22-byte header
// (plus 4 bytes per NACK), the options the flags announce, then the payload.
// Accessors read relative to the start of the buffer, except GetBuffer and
// GetLength, which honour the offset of what is already consumed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/ByteOrder.h"

namespace i2p {
namespace garlic {
class ECIESX25519AEADRatchetSession;
}

namespace stream {

constexpr uint16_t PACKET_FLAG_SYNCHRONIZE = 0x0001;
constexpr uint16_t PACKET_FLAG_CLOSE = 0x0002;
constexpr uint16_t PACKET_FLAG_RESET = 0x0004;
constexpr uint16_t PACKET_FLAG_SIGNATURE_INCLUDED = 0x0008;
constexpr uint16_t PACKET_FLAG_SIGNATURE_REQUESTED = 0x0010;
constexpr uint16_t PACKET_FLAG_FROM_INCLUDED = 0x0020;
constexpr uint16_t PACKET_FLAG_DELAY_REQUESTED = 0x0040;
constexpr uint16_t PACKET_FLAG_MAX_PACKET_SIZE_INCLUDED = 0x0080;
constexpr uint16_t PACKET_FLAG_PROFILE_INTERACTIVE = 0x0100;
constexpr uint16_t PACKET_FLAG_ECHO = 0x0200;
constexpr uint16_t PACKET_FLAG_NO_ACK = 0x0400;
constexpr uint16_t PACKET_FLAG_OFFLINE_SIGNATURE = 0x0800;

constexpr size_t STREAMING_MTU = 1730;
constexpr size_t STREAMING_MTU_RATCHETS = 1812;
constexpr size_t MAX_PACKET_SIZE = 3072;
// The header without NACKs and options.
constexpr size_t STREAMING_HEADER_SIZE = 22;
constexpr int MAX_NUM_NACKS = 255;

// Delay-requested values that are signals.
constexpr uint16_t DELAY_CHOKING = 60000;
constexpr uint16_t DELAY_CHOKING_JAVA = 61000;
constexpr uint16_t DELAY_CHOKING_QUEUE_FULL = 65534;
constexpr uint16_t DELAY_CHOKING_OUT_OF_WINDOW = 65535;

struct Packet {
  size_t len = 0;
  size_t offset = 0;
  uint8_t buf[MAX_PACKET_SIZE];  // not cleared
  uint64_t sendTime = 0;         // ms, 0 until first sent
  bool resent = false;
  // Kept so that a held packet's session stays valid.
  std::shared_ptr<garlic::ECIESX25519AEADRatchetSession> from;

  Packet() {}

  uint8_t* GetBuffer() { return buf + offset; }
  size_t GetLength() const { return len > offset ? len - offset : 0; }

  uint32_t GetSendStreamID() const { return bufbe32toh(buf); }
  uint32_t GetReceiveStreamID() const { return bufbe32toh(buf + 4); }
  uint32_t GetSeqn() const { return bufbe32toh(buf + 8); }
  uint32_t GetAckThrough() const { return bufbe32toh(buf + 12); }
  uint8_t GetNACKCount() const { return buf[16]; }
  const uint8_t* GetNACKs() const { return buf + 17; }
  uint32_t GetNACK(int i) const { return bufbe32toh(buf + 17 + 4 * i); }
  const uint8_t* GetOption() const { return buf + 17 + GetNACKCount() * 4 + 3; }
  uint16_t GetFlags() const { return bufbe16toh(GetOption() - 2); }
  uint16_t GetOptionSize() const { return bufbe16toh(GetOption()); }
  const uint8_t* GetOptionData() const { return GetOption() + 2; }
  uint8_t* GetOptionData() { return buf + 22 + GetNACKCount() * 4; }
  const uint8_t* GetPayload() const { return GetOptionData() + GetOptionSize(); }
  size_t GetPayloadOffset() const { return STREAMING_HEADER_SIZE + GetNACKCount() * 4 + GetOptionSize(); }

  bool IsSYN() const { return GetFlags() & PACKET_FLAG_SYNCHRONIZE; }
  bool IsNoAck() const { return GetFlags() & PACKET_FLAG_NO_ACK; }
  bool IsEcho() const { return GetFlags() & PACKET_FLAG_ECHO; }

  // Header, NACKs and options lie within the length. Anything else read
  // from a received packet depends on this.
  bool IsWellFormed() const {
    return len >= STREAMING_HEADER_SIZE && len <= MAX_PACKET_SIZE &&
           len >= STREAMING_HEADER_SIZE + 4 * size_t(GetNACKCount()) &&
           len >= GetPayloadOffset();
  }
};

// Smaller sequence number first, compared as unsigned.
struct PacketCmp {
  bool operator()(const Packet* p1, const Packet* p2) const { return p1->GetSeqn() < p2->GetSeqn(); }
};

using SendHandler = std::function<void(const boost::system::error_code& ecode, size_t bytes)>;

class SendBuffer {
 public:
  SendBuffer(const uint8_t* b, size_t l, SendHandler h);
  // The pieces in order, cut at exactly len bytes.
  SendBuffer(const std::vector<std::pair<const uint8_t*, size_t> >& bufs, size_t len, SendHandler h);
  // Uninitialised, for a caller that fills it.
  explicit SendBuffer(size_t len);
  // Runs the handler with success and the length when it is still set.
  ~SendBuffer();
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;

  size_t GetRemainingSize() const { return len - offset; }
  const uint8_t* GetRemaningBuffer() const { return buf.get() + offset; }
  uint8_t* GetBuffer() { return buf.get(); }
  // The handler, once, with operation aborted and the bytes taken.
  void Cancel();

  std::unique_ptr<uint8_t[]> buf;
  size_t len;
  size_t offset = 0;
  SendHandler handler;
};

class SendBufferQueue {
 public:
  SendBufferQueue() = default;
  ~SendBufferQueue() { CleanUp(); }
  SendBufferQueue(const SendBufferQueue&) = delete;
  SendBufferQueue& operator=(const SendBufferQueue&) = delete;

  void Add(std::shared_ptr<SendBuffer>&& buf);
  // Bytes copied into buf, at most len.
  size_t Get(uint8_t* buf, size_t len);
  size_t GetSize() const { return m_Size.load(std::memory_order_relaxed); }
  bool IsEmpty() const { return m_Buffers.empty(); }
  // Every buffer cancelled.
  void CleanUp();

 private:
  std::list<std::shared_ptr<SendBuffer> > m_Buffers;
  // Read by a stream's users on other threads (how much waits to be sent).
  std::atomic<size_t> m_Size{0};
};

}  // namespace stream
}  // namespace i2p

#endif
