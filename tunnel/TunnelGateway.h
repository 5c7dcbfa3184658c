#ifndef TUNNEL_TUNNEL_GATEWAY_H
#define TUNNEL_TUNNEL_GATEWAY_H

// The entry of a tunnel: messages with delivery instructions are packed back
// to back into TunnelData messages, and fragmented where they do not fit,
// then layer-encrypted by the tunnel and sent to its next hop in one batch.
//
// Plain TunnelData layout (payload offsets; the tunnel's layers later cover
// bytes 4-1027):
//   0 tunnel ID (4) | 4 IV (16) | 20 checksum (4) | 24 non-zero padding |
//   zero byte | content: instructions and fragment data, at most 1003 bytes
// The checksum is the first 4 bytes of SHA-256 over content and IV.
//
// Instructions of a first fragment: flag (bit 7 clear; bits 6-5 delivery
// type; bit 3 fragmented), [tunnel ID (4)], [hash (32)], [message ID (4)],
// size (2). Of a follow-on fragment: flag (bit 7 set; bits 6-1 fragment
// number; bit 0 last), message ID (4), size (2).
//
// Not locked: the owning tunnel serialises every call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tunnel/TunnelBase.h"
#include "tunnel/TunnelTransportSender.h"

namespace i2p {
namespace tunnel {

constexpr size_t TUNNEL_DATA_FOLLOW_ON_HEADER_SIZE = 7;  // flag, message ID, size
constexpr size_t TUNNEL_DATA_MAX_FOLLOW_ON_FRAGMENT_SIZE =
    TUNNEL_DATA_MAX_PAYLOAD_SIZE - TUNNEL_DATA_FOLLOW_ON_HEADER_SIZE;  // 996
constexpr uint8_t TUNNEL_DATA_FOLLOW_ON_FLAG = 0x80;
constexpr uint8_t TUNNEL_DATA_FRAGMENTED_FLAG = 0x08;
constexpr int TUNNEL_DATA_MAX_FRAGMENT_NUMBER = 63;

class TunnelGatewayBuffer {
 public:
  TunnelGatewayBuffer() = default;
  ~TunnelGatewayBuffer();
  TunnelGatewayBuffer(const TunnelGatewayBuffer&) = delete;
  TunnelGatewayBuffer& operator=(const TunnelGatewayBuffer&) = delete;

  void PutI2NPMsg(const TunnelMessageBlock& block);
  // Closes the open message: IV, checksum, padding and zero byte.
  void CompleteCurrentTunnelDataMessage();
  // Plain TunnelData messages, in order, not yet encrypted.
  const std::vector<std::shared_ptr<I2NPMessage> >& GetTunnelDataMsgs() const {
    return m_TunnelDataMsgs;
  }
  void ClearTunnelDataMsgs();

 private:
  void CreateCurrentTunnelDataMessage();
  void Append(const uint8_t* data, size_t len);
  // Fragments the message into what is left of the open message and as
  // many follow-on fragments as it takes.
  void PutFragmented(uint8_t* instructions, size_t instructionsLen, const I2NPMessage& msg);
  void FillPadding(uint8_t* padding, size_t len);

  std::vector<std::shared_ptr<I2NPMessage> > m_TunnelDataMsgs;
  std::shared_ptr<I2NPMessage> m_CurrentTunnelDataMsg;
  size_t m_RemainingSize = 0;
  // Padding comes out of one prepared buffer without zero bytes.
  std::unique_ptr<uint8_t[]> m_NonZeroRandomBuffer;
  std::unique_ptr<std::mt19937> m_Rng;
};

class TunnelGateway {
 public:
  // The gateway lives inside its tunnel and never outlives it.
  explicit TunnelGateway(TunnelBase& tunnel) : m_Tunnel(tunnel) {}
  TunnelGateway(const TunnelGateway&) = delete;
  TunnelGateway& operator=(const TunnelGateway&) = delete;

  void PutTunnelDataMsg(const TunnelMessageBlock& block);
  // Puts the block and sends at once.
  void SendTunnelDataMsg(const TunnelMessageBlock& block);
  void SendBuffer();
  uint64_t GetNumSentBytes() const { return m_NumSentBytes.load(std::memory_order_relaxed); }
  // Empty before the first send.
  const std::unique_ptr<TunnelTransportSender>& GetSender() const { return m_Sender; }

 private:
  TunnelBase& m_Tunnel;
  TunnelGatewayBuffer m_Buffer;
  std::atomic<uint64_t> m_NumSentBytes{0};  // read by the console
  std::unique_ptr<TunnelTransportSender> m_Sender;
};

}  // namespace tunnel
}  // namespace i2p

#endif
