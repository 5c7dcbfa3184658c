#ifndef PROTOCOLS_I2CP_I2CP_FRAMES_H
#define PROTOCOLS_I2CP_I2CP_FRAMES_H

// The framing of I2CP. The application opens its connection with the
// protocol byte; after it both directions carry frames of a 4-byte
// big-endian payload length, a type byte and the payload. A received
// payload may be as long as the session's receive area (65535 bytes); a
// frame the router sends may be 65535 bytes in all, header included.
//
// Pure functions: the session's send path decides with them, and the
// session reads its connection through I2CPStreamReader, which the tests and
// the fuzz target drive on their own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace i2p {
namespace client {

constexpr uint8_t I2CP_PROTOCOL_BYTE = 0x2A;
constexpr size_t I2CP_HEADER_SIZE = 5;
constexpr size_t I2CP_HEADER_TYPE_OFFSET = 4;
constexpr size_t I2CP_MAX_MESSAGE_LENGTH = 65535;
// Bytes of frames a session queues behind a write in progress.
constexpr size_t I2CP_MAX_SEND_QUEUE_SIZE = 1048576;

struct I2CPFrameHeader {
  uint32_t length = 0;  // of the payload
  uint8_t type = 0;
  // A payload that fits the receive area; a longer one ends the session.
  bool Fits() const { return length <= I2CP_MAX_MESSAGE_LENGTH; }
};

// header: I2CP_HEADER_SIZE bytes.
I2CPFrameHeader ReadI2CPFrameHeader(const uint8_t* header);
// The whole frame's length for a payload of payloadLen bytes; 0 when that
// frame would be longer than a frame may be.
size_t I2CPFrameLength(size_t payloadLen);
// Writes the header of a frame with payloadLen bytes of payload into out
// (I2CP_HEADER_SIZE bytes).
void WriteI2CPFrameHeader(uint8_t* out, uint8_t type, size_t payloadLen);

// Reads a received byte stream in steps: the protocol byte, then a header,
// then (unless the header ends the stream) its payload, and hands on every
// whole frame, one at a time: the next header is read only once the handler
// has returned. A payload whole in the bytes fed is handed on where it lies,
// else it is gathered in the reader's receive area first.
class I2CPStreamReader {
 public:
  enum class State { ProtocolByte, Header, Payload, BadProtocolByte, PayloadTooLong, Stopped };
  using FrameHandler = std::function<void(uint8_t type, const uint8_t* payload, size_t len)>;

  explicit I2CPStreamReader(FrameHandler onFrame) : m_OnFrame(std::move(onFrame)) {}
  // Takes what it can of the bytes; returns how many it took. Once the
  // stream has ended (bad protocol byte, payload too long, stopped) it
  // takes none.
  size_t Feed(const uint8_t* buf, size_t len);
  // Nothing more is taken, from within a frame's handler too: the frames
  // after it are not handed on.
  void Stop() { m_State = State::Stopped; }
  State GetState() const { return m_State; }
  bool HasEnded() const {
    return m_State == State::BadProtocolByte || m_State == State::PayloadTooLong || m_State == State::Stopped;
  }
  // The length of the header that ended the stream.
  uint32_t GetRefusedLength() const { return m_Header.length; }

 private:
  void Dispatch(const uint8_t* payload, size_t len);

  FrameHandler m_OnFrame;
  State m_State = State::ProtocolByte;
  uint8_t m_HeaderBytes[I2CP_HEADER_SIZE] = {};
  size_t m_HeaderFill = 0;
  I2CPFrameHeader m_Header;
  std::vector<uint8_t> m_Payload;  // the receive area, made on first use
  size_t m_PayloadFill = 0;
};

}  // namespace client
}  // namespace i2p

#endif
