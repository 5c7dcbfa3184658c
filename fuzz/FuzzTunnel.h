#ifndef FUZZ_FUZZ_TUNNEL_H
#define FUZZ_FUZZ_TUNNEL_H

// What the tunnel fuzz targets share: services that take everything and
// keep nothing, so that every delivery path runs, and TunnelData payloads
// whose checksum is made to match, so that the parser gets past it.

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzServices.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPProtocol.h"
#include "tunnel/TunnelBase.h"
#include "tunnel/TunnelTransports.h"

// InstallServices puts the discarding transports and message-layer services
// in place once. FixChecksum writes the checksum of a plain TunnelData
// payload (1028 bytes) as the gateway would (nothing without a zero byte);
// EndpointMessage makes an endpoint-size TunnelData message of such a payload.
namespace fuzztunnel {

class DiscardingTransports : public i2p::tunnel::TunnelTransports {
 public:
  i2p::tunnel::TransportSessionFuture SendMessages(const i2p::data::IdentHash&, i2p::I2NPMessageList&&) override {
    return {};
  }
  void SendMessage(const i2p::data::IdentHash&, std::shared_ptr<i2p::I2NPMessage>) override {}
  bool IsOnline() const override { return true; }
};

inline void InstallServices() {
  static const bool installed = [] {
    i2p::tunnel::SetTunnelTransports(std::make_shared<DiscardingTransports>());
    fuzzcommon::InstallDiscardingI2NPServices();
    return true;
  }();
  (void)installed;
}

inline void FixChecksum(uint8_t* payload) {
  using namespace i2p::tunnel;
  auto* zero = static_cast<uint8_t*>(std::memchr(payload + TUNNEL_DATA_PADDING_OFFSET, 0,
                                                 i2p::TUNNEL_DATA_MSG_SIZE - TUNNEL_DATA_PADDING_OFFSET));
  if (!zero) return;
  size_t contentSize = payload + i2p::TUNNEL_DATA_MSG_SIZE - (zero + 1);
  uint8_t hashed[TUNNEL_DATA_MAX_PAYLOAD_SIZE + TUNNEL_DATA_IV_SIZE + 1];
  std::memcpy(hashed, zero + 1, contentSize);
  std::memcpy(hashed + contentSize, payload + TUNNEL_DATA_IV_OFFSET, TUNNEL_DATA_IV_SIZE);
  uint8_t hash[SHA256_DIGEST_LENGTH];
  SHA256(hashed, contentSize + TUNNEL_DATA_IV_SIZE, hash);
  std::memcpy(payload + TUNNEL_DATA_CHECKSUM_OFFSET, hash, 4);
}

inline std::shared_ptr<i2p::I2NPMessage> EndpointMessage(const uint8_t* payload) {
  auto msg = i2p::CreateEmptyTunnelDataMsg(true);
  msg->end = msg->offset + i2p::I2NP_HEADER_SIZE + i2p::TUNNEL_DATA_MSG_SIZE;
  std::memcpy(msg->GetPayload(), payload, i2p::TUNNEL_DATA_MSG_SIZE);
  msg->FillI2NPMessageHeader(i2p::eI2NPTunnelData);
  return msg;
}

}  // namespace fuzztunnel

#endif
