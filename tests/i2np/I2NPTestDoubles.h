#ifndef TESTS_I2NP_I2NP_TEST_DOUBLES_H
#define TESTS_I2NP_I2NP_TEST_DOUBLES_H

// Recording stand-ins for the services and tunnels the message layer talks
// to, and a writer of expected message bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/Tag.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"

#include "common/Hex.h"

namespace i2nptest {

using Bytes = std::vector<uint8_t>;

// Expected bytes, written field by field in wire order.
class Writer {
 public:
  Writer& U8(uint8_t v);
  Writer& BE16(uint16_t v);
  Writer& BE32(uint32_t v);
  Writer& BE64(uint64_t v);
  Writer& Raw(const uint8_t* p, size_t n);
  Writer& Raw(const Bytes& b) { return Raw(b.data(), b.size()); }
  Writer& Hash(const i2p::data::IdentHash& h) { return Raw(h.data(), 32); }
  const Bytes& Get() const { return m_Bytes; }

 private:
  Bytes m_Bytes;
};

Bytes Payload(const i2p::I2NPMessage& msg);
Bytes Whole(const i2p::I2NPMessage& msg);  // header and payload
i2p::data::IdentHash HashOf(uint8_t seed);  // 32 bytes of seed, seed+1, ...
Bytes Pattern(size_t n, uint8_t seed);      // n bytes of a repeating pattern
uint8_t Sha256First(const uint8_t* p, size_t n);
inline std::string Hex(const Bytes& b) { return testutil::ToHex(b); }

// Where a message ended up.
struct Delivery {
  std::string to;  // "netdb", "searchreply", "tunnels", "router.garlic", "router.status",
                   // "pool.garlic", "pool.status", "pool.test"
  std::shared_ptr<const i2p::I2NPMessage> msg;
};

class FakePool : public i2p::I2NPPoolHandler {
 public:
  FakePool(bool exploratory, std::vector<Delivery>& log) : m_Exploratory(exploratory), m_Log(log) {}
  bool IsExploratory() const override { return m_Exploratory; }
  void ProcessGarlicMessage(std::shared_ptr<i2p::I2NPMessage> msg) override {
    m_Log.push_back({"pool.garlic", msg});
  }
  void ProcessDeliveryStatus(std::shared_ptr<i2p::I2NPMessage> msg) override {
    m_Log.push_back({"pool.status", msg});
  }
  void ProcessTunnelTest(std::shared_ptr<i2p::I2NPMessage> msg) override {
    m_Log.push_back({"pool.test", msg});
  }

 private:
  bool m_Exploratory;
  std::vector<Delivery>& m_Log;
};

class FakeTunnel : public i2p::I2NPTunnelView {
 public:
  FakeTunnel(const i2p::data::IdentHash& gateway, uint32_t tunnelID,
             std::shared_ptr<i2p::I2NPPoolHandler> pool = nullptr)
      : m_Gateway(gateway), m_TunnelID(tunnelID), m_Pool(std::move(pool)) {}
  const i2p::data::IdentHash& GetNextIdentHash() const override { return m_Gateway; }
  uint32_t GetNextTunnelID() const override { return m_TunnelID; }
  std::shared_ptr<i2p::I2NPPoolHandler> GetPoolHandler() const override { return m_Pool; }

 private:
  i2p::data::IdentHash m_Gateway;
  uint32_t m_TunnelID;
  std::shared_ptr<i2p::I2NPPoolHandler> m_Pool;
};

// Registers recording entries for all three services for its lifetime and
// clears them afterwards.
class RecordingServices {
 public:
  explicit RecordingServices(bool floodfill = false);
  ~RecordingServices();
  RecordingServices(const RecordingServices&) = delete;
  RecordingServices& operator=(const RecordingServices&) = delete;

  std::vector<Delivery> log;
  std::vector<size_t> listSizes;  // one per list posted, in order
  bool floodfill;
  i2p::data::IdentHash ownHash;
  std::shared_ptr<const i2p::data::RouterInfo> ownRouter;
};

}  // namespace i2nptest

#endif
