/*
 * Turns a received byte stream into whole I2CP frames and computes the lengths and headers of the
 * frames to send. Feed is a state machine that keeps its place between calls, so a header or
 * payload may arrive in pieces of any size. A finished payload goes through Dispatch to the
 * handler, and the state for the next frame is set before that call.
 */
#include "protocols/i2cp/I2CPFrames.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"

namespace i2p {
namespace client {

I2CPFrameHeader ReadI2CPFrameHeader(const uint8_t* header) {
  I2CPFrameHeader h;
  h.length = bufbe32toh(header);
  h.type = header[I2CP_HEADER_TYPE_OFFSET];
  return h;
}

size_t I2CPFrameLength(size_t payloadLen) {
  // The largest payload is 65535 - 5 = 65530 bytes, giving a frame of 65535; 65531 gives 0.
  // Comparing before adding keeps the sum from wrapping.
  if (payloadLen > I2CP_MAX_MESSAGE_LENGTH - I2CP_HEADER_SIZE) return 0;
  return payloadLen + I2CP_HEADER_SIZE;
}

void WriteI2CPFrameHeader(uint8_t* out, uint8_t type, size_t payloadLen) {
  htobe32buf(out, static_cast<uint32_t>(payloadLen));
  out[I2CP_HEADER_TYPE_OFFSET] = type;
}

size_t I2CPStreamReader::Feed(const uint8_t* buf, size_t len) {
  size_t taken = 0;
  while (taken < len && !HasEnded()) {
    switch (m_State) {
      case State::ProtocolByte:
        m_State = buf[taken++] == I2CP_PROTOCOL_BYTE ? State::Header : State::BadProtocolByte;
        break;
      case State::Header: {
        size_t n = std::min(len - taken, I2CP_HEADER_SIZE - m_HeaderFill);
        std::memcpy(m_HeaderBytes + m_HeaderFill, buf + taken, n);
        m_HeaderFill += n;
        taken += n;
        if (m_HeaderFill < I2CP_HEADER_SIZE) break;
        m_HeaderFill = 0;
        m_Header = ReadI2CPFrameHeader(m_HeaderBytes);
        // an empty payload is dispatched before the length is judged
        if (!m_Header.length)
          Dispatch(nullptr, 0);
        else if (!m_Header.Fits())
          m_State = State::PayloadTooLong;
        else
          m_State = State::Payload;
        break;
      }
      case State::Payload: {
        if (!m_PayloadFill && len - taken >= m_Header.length) {
          // whole where it lies
          const uint8_t* payload = buf + taken;
          taken += m_Header.length;
          // Set before Dispatch: a handler that calls Stop() would otherwise have its Stopped
          // state overwritten by Header.
          m_State = State::Header;
          Dispatch(payload, m_Header.length);
          break;
        }
        if (m_Payload.empty()) m_Payload.resize(I2CP_MAX_MESSAGE_LENGTH);
        // With a length of 10 and 4 bytes fed, m_PayloadFill becomes 4; a next feed of 20 gives up
        // 6 and leaves 14 for the following header.
        size_t n = std::min<size_t>(len - taken, m_Header.length - m_PayloadFill);
        std::memcpy(m_Payload.data() + m_PayloadFill, buf + taken, n);
        m_PayloadFill += n;
        taken += n;
        if (m_PayloadFill < m_Header.length) break;
        m_PayloadFill = 0;
        m_State = State::Header;
        Dispatch(m_Payload.data(), m_Header.length);
        break;
      }
      default:
        break;
    }
  }
  return taken;
}

void I2CPStreamReader::Dispatch(const uint8_t* payload, size_t len) {
  if (m_OnFrame) m_OnFrame(m_Header.type, payload, len);
}

}  // namespace client
}  // namespace i2p
