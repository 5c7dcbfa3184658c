/*
 * Writes expected message bytes most significant byte first and replaces the netdb, tunnel and
 * router services with recorders. RecordingServices installs callbacks that append to one log, so
 * a test sees deliveries to different services in the order they happened. The callbacks capture
 * the object itself, so it must stay alive while messages are handled, and its destructor installs
 * empty entries in their place.
 */
#include "I2NPTestDoubles.h"

#include <openssl/sha.h>

#include <cstdio>

namespace i2nptest {

Writer& Writer::U8(uint8_t v) {
  m_Bytes.push_back(v);
  return *this;
}

Writer& Writer::BE16(uint16_t v) { return U8(v >> 8).U8(v & 0xFF); }
Writer& Writer::BE32(uint32_t v) { return BE16(v >> 16).BE16(v & 0xFFFF); }
Writer& Writer::BE64(uint64_t v) { return BE32(v >> 32).BE32(v & 0xFFFFFFFF); }

Writer& Writer::Raw(const uint8_t* p, size_t n) {
  m_Bytes.insert(m_Bytes.end(), p, p + n);
  return *this;
}

Bytes Payload(const i2p::I2NPMessage& msg) {
  return Bytes(msg.GetPayload(), msg.GetPayload() + msg.GetPayloadLength());
}

Bytes Whole(const i2p::I2NPMessage& msg) {
  return Bytes(msg.GetBuffer(), msg.GetBuffer() + msg.GetLength());
}

i2p::data::IdentHash HashOf(uint8_t seed) {
  i2p::data::IdentHash h;
  for (int i = 0; i < 32; i++) h.data()[i] = static_cast<uint8_t>(seed + i);
  return h;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // Multiplying by 7 alone would repeat every 256 bytes; adding i >> 8 shifts each block, so byte
  // 256 is seed + 1, not seed.
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

uint8_t Sha256First(const uint8_t* p, size_t n) {
  uint8_t h[SHA256_DIGEST_LENGTH];
  SHA256(p, n, h);
  return h[0];
}

RecordingServices::RecordingServices(bool ff) : floodfill(ff), ownHash(HashOf(0xA0)) {
  i2p::I2NPNetDbEntries netdb;
  netdb.PostI2NPMsg = [this](std::shared_ptr<const i2p::I2NPMessage> m) { log.push_back({"netdb", m}); };
  netdb.PostDatabaseSearchReplyMsg = [this](std::shared_ptr<const i2p::I2NPMessage> m) {
    log.push_back({"searchreply", m});
  };
  i2p::SetI2NPNetDbEntries(std::move(netdb));

  i2p::I2NPTunnelsEntries tunnels;
  tunnels.PostTunnelData = [this](std::shared_ptr<i2p::I2NPMessage> m) { log.push_back({"tunnels", m}); };
  tunnels.PostTunnelDataList = [this](i2p::I2NPMessageList& list) {
    listSizes.push_back(list.size());
    for (auto& m : list) log.push_back({"tunnels", std::move(m)});
    // The pointers were moved out above, so clearing leaves the poster an empty list instead of
    // one full of nulls.
    list.clear();
  };
  i2p::SetI2NPTunnelsEntries(std::move(tunnels));

  i2p::I2NPRouterEntries router;
  router.ProcessGarlicMessage = [this](std::shared_ptr<i2p::I2NPMessage> m) {
    log.push_back({"router.garlic", m});
  };
  router.ProcessDeliveryStatusMessage = [this](std::shared_ptr<i2p::I2NPMessage> m) {
    log.push_back({"router.status", m});
  };
  // Members are read at call time, so a test can change them after construction.
  router.IsFloodfill = [this] { return floodfill; };
  router.GetIdentHash = [this] { return ownHash; };
  router.GetSharedRouterInfo = [this] { return ownRouter; };
  i2p::SetI2NPRouterEntries(std::move(router));
}

RecordingServices::~RecordingServices() {
  i2p::SetI2NPNetDbEntries({});
  i2p::SetI2NPTunnelsEntries({});
  i2p::SetI2NPRouterEntries({});
}

}  // namespace i2nptest
