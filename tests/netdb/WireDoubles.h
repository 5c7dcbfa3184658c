#ifndef TESTS_NETDB_WIRE_DOUBLES_H
#define TESTS_NETDB_WIRE_DOUBLES_H

// Transports and exploratory tunnels that capture what the database and its
// requests send through them, registered for the life of the object.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "data/Tag.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/NetDbServices.h"

namespace wiretest {

using i2p::data::IdentHash;

struct Sent {
  IdentHash to;
  uint32_t tunnelID;  // through a tunnel: the tunnel at to; directly: 0
  std::shared_ptr<i2p::I2NPMessage> msg;
};

class FakeOutbound : public i2p::data::NetDbOutboundTunnel {
 public:
  void SendTunnelDataMsgTo(const IdentHash& gateway, uint32_t tunnelID,
                           std::shared_ptr<i2p::I2NPMessage> msg) override;
  void SendTunnelDataMsgs(const std::vector<i2p::data::NetDbTunnelMessageBlock>& msgs) override;
  std::vector<Sent> Taken();
  size_t batches = 0;  // calls of SendTunnelDataMsgs

 private:
  std::mutex m_Mutex;
  std::vector<Sent> m_Sent;
};

class FakeInbound : public i2p::data::NetDbInboundTunnel {
 public:
  FakeInbound(const IdentHash& gateway, uint32_t tunnelID) : m_Gateway(gateway), m_ID(tunnelID) {}
  const IdentHash& GetNextIdentHash() const override { return m_Gateway; }
  uint32_t GetNextTunnelID() const override { return m_ID; }

 private:
  IdentHash m_Gateway;
  uint32_t m_ID;
};

class FakePool : public i2p::data::NetDbTunnelPool {
 public:
  std::shared_ptr<i2p::data::NetDbOutboundTunnel> GetNextOutboundTunnel(
      std::shared_ptr<i2p::data::NetDbOutboundTunnel>, uint8_t) override {
    return outbound;
  }
  std::shared_ptr<i2p::data::NetDbInboundTunnel> GetNextInboundTunnel(
      std::shared_ptr<i2p::data::NetDbInboundTunnel>, uint8_t) override {
    return inbound;
  }
  std::shared_ptr<FakeOutbound> outbound;
  std::shared_ptr<FakeInbound> inbound;
};

class WireDoubles {
 public:
  WireDoubles();
  ~WireDoubles();

  std::atomic<bool> up{true};
  std::atomic<double> successRate{100.0};
  // Null: no exploratory pool. Set before the code under test runs.
  std::shared_ptr<FakePool> pool;
  // A pool with both kinds of tunnel; the inbound one ends at gateway.
  void AddPool(const IdentHash& gateway, uint32_t tunnelID, bool outbound = true,
               bool inbound = true);

  void Connect(const IdentHash& ident);
  // What went out directly since the last call.
  std::vector<Sent> Taken();

 private:
  std::mutex m_Mutex;
  std::set<IdentHash> m_Connected;
  std::vector<Sent> m_Sent;
};

// A hash of repeated bytes.
IdentHash Hash(uint8_t b);

using Bytes = std::vector<uint8_t>;

// SHA-256 of the hash and the UTC date of the network time (tomorrow's with
// nextDay), computed here from the clock and OpenSSL.
IdentHash DailyKey(const IdentHash& hash, bool nextDay = false);
// The n of candidates closest to key by XOR distance, closest first.
std::vector<IdentHash> ClosestTo(const IdentHash& key, std::vector<IdentHash> candidates,
                                 size_t n);

// A DatabaseStore payload; the reply fields follow only for a non-zero token.
Bytes StorePayload(const IdentHash& key, uint8_t type, uint32_t token, uint32_t tunnelID,
                   const IdentHash& gateway, const Bytes& data);
// The data part of a router record store: its 16-bit size and gzip bytes.
Bytes RouterData(const Bytes& record);
std::shared_ptr<i2p::I2NPMessage> Message(uint8_t type, const Bytes& payload);
Bytes PayloadOf(const i2p::I2NPMessage& msg);
// The message a TunnelGateway message carries; null when it is none.
std::shared_ptr<i2p::I2NPMessage> Unwrap(const i2p::I2NPMessage& gatewayMsg, uint32_t& tunnelID);
// The hashes of a DatabaseSearchReply, in order; key and from when asked.
std::vector<IdentHash> SearchReplyHashes(const i2p::I2NPMessage& msg, IdentHash* key = nullptr,
                                         IdentHash* from = nullptr);

}  // namespace wiretest

#endif
