#ifndef TESTS_TUNNEL_TUNNEL_TEST_HELPERS_H
#define TESTS_TUNNEL_TUNNEL_TEST_HELPERS_H

// Doubles of what the tunnel layer talks to (the transports, local
// delivery), test tunnels with random hop layers, and an independent writer
// and reader of plain TunnelData payloads.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/TunnelLayer.h"
#include "data/Tag.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"
#include "tunnel/TunnelBase.h"
#include "tunnel/TunnelEndpoint.h"
#include "tunnel/TunnelGateway.h"
#include "tunnel/TunnelTransports.h"

namespace tunneltest {

using Bytes = std::vector<uint8_t>;
using i2p::I2NPMessage;
using MessagePtr = std::shared_ptr<I2NPMessage>;

i2p::data::IdentHash HashOf(uint8_t seed);  // 32 bytes of seed, seed+1, ...
Bytes RandomBytes(size_t n);
// The message's bytes, header included.
Bytes Whole(const I2NPMessage& msg);

// A message of len bytes in all (header included, at least 16), random
// payload, fresh header; len up to 62708, the largest message there is.
MessagePtr MakeMessage(size_t len, uint8_t type = i2p::eI2NPGarlic);

// The transports as the tunnel layer sees them, installed for the double's
// lifetime. Batches answer with the futures handed to AnswerNext, in order,
// then with invalid futures.
class RecordingTransports : public i2p::tunnel::TunnelTransports {
 public:
  struct Batch {
    i2p::data::IdentHash to;
    i2p::I2NPMessageList msgs;
  };

  i2p::tunnel::TransportSessionFuture SendMessages(const i2p::data::IdentHash& ident,
                                                   i2p::I2NPMessageList&& msgs) override;
  void SendMessage(const i2p::data::IdentHash& ident, MessagePtr msg) override;
  bool IsOnline() const override { return online; }
  uint32_t GetTransitBandwidth() const override { return transitBandwidth; }
  void UpdateTotalTransitTransmittedBytes(uint32_t numBytes) override { totalTransitBytes += numBytes; }
  int GetLocalDelay() const override { return localDelay; }
  // Peers: each GetRandomPeer takes the next of randomPeers (then none).
  std::shared_ptr<const i2p::data::RouterInfo> GetRandomPeer(bool highBandwidth,
                                                              i2p::data::PeerOrdering* ordering) const override;
  bool IsConnected(const i2p::data::IdentHash& ident) const override;
  size_t GetNumPeers() const override { return numPeers; }
  bool IsTooManyConnectionsFromSubnet(std::shared_ptr<const i2p::data::RouterInfo> router) const override;
  bool RoutesRestricted() const override { return routesRestricted; }
  std::shared_ptr<const i2p::data::RouterInfo> GetRestrictedPeer() const override;
  void AddRandomPeer(std::shared_ptr<const i2p::data::RouterInfo> r);
  void SetConnected(const i2p::data::IdentHash& ident);
  void SetCrowdedSubnet(const i2p::data::IdentHash& ident);
  void SetRestrictedPeer(std::shared_ptr<const i2p::data::RouterInfo> r);
  int NumRandomPeerCalls() const { return randomPeerCalls; }

  void AnswerNext(i2p::tunnel::TransportSessionFuture future);
  std::vector<Batch> Batches() const;
  std::vector<Batch> Singles() const;  // one message each
  size_t NumBatches() const;
  // Every message of every batch, in order; the batches are forgotten.
  std::vector<MessagePtr> TakeAll();
  void Clear();  // batches and single messages

  std::atomic<bool> online{true};
  std::atomic<uint32_t> transitBandwidth{0};  // bytes per second
  std::atomic<uint64_t> totalTransitBytes{0};
  std::atomic<int> localDelay{0};  // ms
  std::atomic<size_t> numPeers{0};
  std::atomic<bool> routesRestricted{false};

 private:
  mutable std::atomic<int> randomPeerCalls{0};
  mutable std::mutex m_PeersMutex;
  mutable std::deque<std::shared_ptr<const i2p::data::RouterInfo> > m_RandomPeers;
  std::vector<i2p::data::IdentHash> m_Connected, m_Crowded;
  std::shared_ptr<const i2p::data::RouterInfo> m_RestrictedPeer;
  mutable std::mutex m_Mutex;
  std::vector<Batch> m_Batches, m_Singles;
  std::deque<i2p::tunnel::TransportSessionFuture> m_Answers;
};

// Installs a RecordingTransports, and puts back what was there before.
class ScopedTransports {
 public:
  ScopedTransports();
  ~ScopedTransports();
  ScopedTransports(const ScopedTransports&) = delete;
  ScopedTransports& operator=(const ScopedTransports&) = delete;
  RecordingTransports* operator->() const { return m_Transports.get(); }
  RecordingTransports& operator*() const { return *m_Transports; }

 private:
  std::shared_ptr<RecordingTransports> m_Transports;
  std::shared_ptr<i2p::tunnel::TunnelTransports> m_Previous;
};

// Messages the router's own dispatcher handed to the router context
// (Garlic and DeliveryStatus), registered for the object's lifetime.
class LocalDeliveries {
 public:
  LocalDeliveries();
  ~LocalDeliveries();
  LocalDeliveries(const LocalDeliveries&) = delete;
  LocalDeliveries& operator=(const LocalDeliveries&) = delete;
  std::vector<MessagePtr> Take();
  size_t Count() const;

 private:
  mutable std::mutex m_Mutex;
  std::vector<MessagePtr> m_Messages;
};

// The layers of a chain of hops with random keys.
class HopLayers {
 public:
  explicit HopLayers(int numHops);
  int NumHops() const { return static_cast<int>(m_Hops.size()); }
  // What an own outbound tunnel's gateway does: every hop's layer removed in
  // advance, the last hop's first, from in into out.
  void Precompensate(const I2NPMessage& in, I2NPMessage& out);
  // What the hops do in turn, first to last, in place.
  void PassHops(I2NPMessage& msg);

 private:
  struct Hop {
    i2p::data::Tag<32> layerKey, ivKey;
    i2p::crypto::TunnelEncryption encryption;
    i2p::crypto::TunnelDecryption decryption;
  };
  std::vector<std::unique_ptr<Hop> > m_Hops;
};

// The sending end of a test tunnel: a gateway whose tunnel applies the
// layers of its hops (none for a plain gateway).
class GatewayTunnel : public i2p::tunnel::TunnelBase {
 public:
  GatewayTunnel(uint32_t nextTunnelID, const i2p::data::IdentHash& nextIdent, int numHops = 0);
  void HandleTunnelDataMsg(MessagePtr&&) override {}
  void SendTunnelDataMsg(MessagePtr msg) override;  // local delivery, sent at once
  void EncryptTunnelMsg(std::shared_ptr<const I2NPMessage> in, MessagePtr out) override;

  i2p::tunnel::TunnelGateway& Gateway() { return m_Gateway; }
  HopLayers& Layers() { return m_Layers; }
  // Puts one block per message and sends the buffer once.
  void Send(const std::vector<i2p::tunnel::TunnelMessageBlock>& blocks);

 private:
  HopLayers m_Layers;
  i2p::tunnel::TunnelGateway m_Gateway;
};

// The receiving end: TunnelData arriving here passes the hops of its
// sender, then reaches an endpoint.
class EndpointTunnel : public i2p::tunnel::TunnelBase {
 public:
  EndpointTunnel(uint32_t tunnelID, HopLayers* layers, bool inbound);
  void HandleTunnelDataMsg(MessagePtr&& msg) override;
  void SendTunnelDataMsg(MessagePtr) override {}
  void FlushTunnelDataMsgs() override { m_Endpoint.FlushI2NPMsgs(); }
  void EncryptTunnelMsg(std::shared_ptr<const I2NPMessage>, MessagePtr) override {}
  void Cleanup() override { m_Endpoint.Cleanup(); }
  i2p::tunnel::TunnelEndpoint& Endpoint() { return m_Endpoint; }

 private:
  HopLayers* m_Layers;
  i2p::tunnel::TunnelEndpoint m_Endpoint;
};

// One delivered message: delivery type, target router (hex; empty for local
// delivery), the gateway's tunnel ID (tunnel delivery; else 0) and bytes.
using Delivery = std::tuple<int, std::string, uint32_t, Bytes>;
Delivery Expected(const i2p::tunnel::TunnelMessageBlock& block);
std::vector<Delivery> Expected(const std::vector<i2p::tunnel::TunnelMessageBlock>& blocks);
// What endpoints delivered since the last call: locally, in TunnelGateway
// messages batched per router, and at once to routers.
std::vector<Delivery> Delivered(LocalDeliveries& local, RecordingTransports& transports);
// The same deliveries, in any order.
void ExpectSameDeliveries(std::vector<Delivery> got, std::vector<Delivery> want);

i2p::tunnel::TunnelMessageBlock Block(MessagePtr msg,
                                      i2p::tunnel::TunnelDeliveryType type = i2p::tunnel::eDeliveryTypeLocal,
                                      const i2p::data::IdentHash& hash = HashOf(0),
                                      uint32_t tunnelID = 0);

// An endpoint-size TunnelData message (2106-byte buffer) with room for a
// whole payload, length set.
MessagePtr EmptyEndpointTunnelData();
// Such a message holding a copy of msg's header and payload, the way an
// endpoint receives it.
MessagePtr ToEndpointMessage(const I2NPMessage& msg);

// Plain TunnelData payloads written item by item, independently of the
// gateway: checksum, non-zero padding and the zero byte as the format says.
class TunnelDataWriter {
 public:
  // A first fragment: flag (type << 5, fragmented bit when msgID is
  // given), tunnel ID and hash as the type needs, message ID, size.
  TunnelDataWriter& First(uint8_t deliveryType, const Bytes& data, const uint8_t* msgID = nullptr,
                          uint32_t tunnelID = 0, const i2p::data::IdentHash& hash = HashOf(0));
  TunnelDataWriter& FollowOn(int number, bool last, const uint8_t* msgID, const Bytes& data);
  TunnelDataWriter& Raw(const Bytes& bytes);  // anything, as it stands
  size_t ContentSize() const { return m_Content.size(); }
  // The 1028-byte payload, in an endpoint-size TunnelData message.
  MessagePtr Finish(uint32_t tunnelID = 1) const;

 private:
  Bytes m_Content;
};

// Items of a plain TunnelData payload, read back.
struct TunnelDataItem {
  bool followOn = false;
  uint8_t deliveryType = 0;  // first fragments
  bool fragmented = false;
  int number = 0;            // follow-on fragments
  bool last = false;
  uint32_t tunnelID = 0;
  i2p::data::IdentHash hash;
  uint32_t msgID = 0;
  Bytes data;
};

struct ParsedTunnelData {
  bool checksumOk = false;
  size_t zeroOffset = 0;  // payload offset of the zero byte
  Bytes padding;
  std::vector<TunnelDataItem> items;
};

// Fails the current test on a layout error.
ParsedTunnelData ParseTunnelData(const I2NPMessage& msg);

}  // namespace tunneltest

#endif
