#ifndef TUNNEL_TUNNEL_BASE_H
#define TUNNEL_TUNNEL_BASE_H

// The vocabulary of the tunnel layer: a message with its delivery
// instructions, and the base that every tunnel (own or transit) shares, so
// that the tunnels manager can dispatch to any of them by tunnel ID.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "data/Tag.h"
#include "i2np/I2NPBuilders.h"

namespace i2p {
namespace tunnel {

// A TunnelData payload (TUNNEL_DATA_MSG_SIZE bytes): tunnel ID (4), IV (16),
// checksum (4), then padding, a zero byte and at most 1003 bytes of delivery
// instructions and fragments.
constexpr size_t TUNNEL_DATA_IV_OFFSET = 4;
constexpr size_t TUNNEL_DATA_IV_SIZE = 16;
constexpr size_t TUNNEL_DATA_CHECKSUM_OFFSET = 20;
constexpr size_t TUNNEL_DATA_PADDING_OFFSET = 24;
constexpr size_t TUNNEL_DATA_MAX_PAYLOAD_SIZE = 1003;

enum TunnelDeliveryType : uint32_t {
  eDeliveryTypeLocal = 0,
  eDeliveryTypeTunnel = 1,
  eDeliveryTypeRouter = 2
};

struct TunnelMessageBlock {
  TunnelDeliveryType deliveryType;
  i2p::data::IdentHash hash;  // gateway (tunnel) or target router (router)
  uint32_t tunnelID;          // the gateway's tunnel ID (tunnel)
  std::shared_ptr<I2NPMessage> data;
};

class TunnelBase {
 public:
  TunnelBase(uint32_t tunnelID, uint32_t nextTunnelID, const i2p::data::IdentHash& nextIdent);
  virtual ~TunnelBase() = default;
  TunnelBase(const TunnelBase&) = delete;
  TunnelBase& operator=(const TunnelBase&) = delete;

  // Drops reassembly state that has gone stale.
  virtual void Cleanup() {}
  // A TunnelData message arrived on this tunnel's ID.
  virtual void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& tunnelMsg) = 0;
  // A whole I2NP message (a TunnelGateway's content) enters the tunnel here.
  virtual void SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) = 0;
  // Sends what the tunnel has batched since the last flush.
  virtual void FlushTunnelDataMsgs() {}
  // The tunnel's layer (or all hop layers of an own tunnel) over the 1024
  // bytes behind the tunnel ID; in and out may be the same message.
  virtual void EncryptTunnelMsg(std::shared_ptr<const I2NPMessage> in,
                                std::shared_ptr<I2NPMessage> out) = 0;
  virtual uint32_t GetTunnelID() const { return m_TunnelID; }

  uint32_t GetNextTunnelID() const { return m_NextTunnelID; }
  const i2p::data::IdentHash& GetNextIdentHash() const { return m_NextIdent; }
  // Read by the expiry checks while a dropped build reply ages the tunnel
  // from a transport's thread.
  uint32_t GetCreationTime() const { return m_CreationTime.load(std::memory_order_relaxed); }
  void SetCreationTime(uint32_t t) { m_CreationTime.store(t, std::memory_order_relaxed); }

 private:
  const uint32_t m_TunnelID, m_NextTunnelID;
  const i2p::data::IdentHash m_NextIdent;
  std::atomic<uint32_t> m_CreationTime;  // network seconds
};

}  // namespace tunnel
}  // namespace i2p

#endif
