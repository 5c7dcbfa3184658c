#ifndef TUNNEL_TRANSIT_TUNNEL_H
#define TUNNEL_TRANSIT_TUNNEL_H

// Tunnels other routers built through us, and the transit side of tunnel
// building.
//
// A transit tunnel is one hop of someone else's tunnel: a participant (a
// middle hop) puts its layer over each TunnelData message and forwards it;
// a gateway (the first hop of another router's inbound tunnel) packs whole
// messages into TunnelData messages; an endpoint (the last hop of another
// router's outbound tunnel) removes its layer and reassembles.
//
// TransitTunnels, inside the tunnels manager, takes the build requests that
// are not replies to our own builds onto its "TBM" thread: it finds the
// record addressed to us, has the router context open it, decides whether
// to take part, answers in the record, puts its layer over the others and
// forwards the message, or sends the reply when we are the last hop. It
// owns the list of transit tunnels and removes expired and idle ones.
//
// Threads: participants are used on the "Tunnels" thread only; gateways and
// endpoints lock, since the "TBM" thread reaches them too (a reply into a
// local gateway, the endpoints' clean-up). Only the "TBM" thread changes the
// list; other threads read copies or the count under its mutex. The byte
// counters and peer names may be read from anywhere.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Queue.h"
#include "crypto/TunnelLayer.h"
#include "data/Tag.h"
#include "i2np/I2NPProtocol.h"
#include "tunnel/TunnelBase.h"
#include "tunnel/TunnelEndpoint.h"
#include "tunnel/TunnelGateway.h"
#include "tunnel/TunnelTransportSender.h"

namespace i2p {
namespace crypto {
struct NoiseSymmetricState;
}

namespace tunnel {

class Tunnels;

class TransitTunnel : public TunnelBase {
 public:
  TransitTunnel(uint32_t receiveTunnelID, const i2p::data::IdentHash& nextIdent, uint32_t nextTunnelID,
                const i2p::data::Tag<32>& layerKey, const i2p::data::Tag<32>& ivKey);

  // Refuse what does not suit the kind.
  void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& tunnelMsg) override;
  void SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) override;
  // Our one layer, over payload bytes 4-1027.
  void EncryptTunnelMsg(std::shared_ptr<const I2NPMessage> in, std::shared_ptr<I2NPMessage> out) override;

  virtual uint64_t GetNumTransmittedBytes() const { return 0; }
  // For the console's list: the next router, and the transport to it once
  // there is a session.
  virtual std::string GetNextPeerName() const;

 protected:
  std::string PeerName(const i2p::data::IdentHash& ident, const TunnelTransportSender* sender) const;

 private:
  const i2p::data::Tag<32> m_LayerKey, m_IVKey;
  std::unique_ptr<i2p::crypto::TunnelEncryption> m_Encryption;  // on first use
};

class TransitTunnelParticipant : public TransitTunnel {
 public:
  using TransitTunnel::TransitTunnel;
  ~TransitTunnelParticipant() override;

  void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& tunnelMsg) override;
  void FlushTunnelDataMsgs() override;
  uint64_t GetNumTransmittedBytes() const override { return m_NumTransmittedBytes; }
  std::string GetNextPeerName() const override;

 private:
  std::atomic<uint64_t> m_NumTransmittedBytes{0};
  I2NPMessageList m_TunnelDataMsgs;
  mutable std::mutex m_SenderMutex;  // its creation against the console's reads
  std::unique_ptr<TunnelTransportSender> m_Sender;
};

class TransitTunnelGateway : public TransitTunnel {
 public:
  TransitTunnelGateway(uint32_t receiveTunnelID, const i2p::data::IdentHash& nextIdent, uint32_t nextTunnelID,
                       const i2p::data::Tag<32>& layerKey, const i2p::data::Tag<32>& ivKey)
      : TransitTunnel(receiveTunnelID, nextIdent, nextTunnelID, layerKey, ivKey), m_Gateway(*this) {}

  void SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) override;
  void FlushTunnelDataMsgs() override;
  uint64_t GetNumTransmittedBytes() const override { return m_Gateway.GetNumSentBytes(); }
  std::string GetNextPeerName() const override;

 private:
  mutable std::mutex m_SendMutex;
  TunnelGateway m_Gateway;
};

class TransitTunnelEndpoint : public TransitTunnel {
 public:
  using TransitTunnel::TransitTunnel;

  void Cleanup() override;
  void HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& tunnelMsg) override;
  void FlushTunnelDataMsgs() override;
  uint64_t GetNumTransmittedBytes() const override;
  std::string GetNextPeerName() const override;

 private:
  mutable std::mutex m_EndpointMutex;
  std::unique_ptr<TunnelEndpoint> m_Endpoint;  // on the first message
};

// The endpoint flag wins over the gateway flag.
std::shared_ptr<TransitTunnel> CreateTransitTunnel(uint32_t receiveTunnelID, const i2p::data::IdentHash& nextIdent,
                                                   uint32_t nextTunnelID, const i2p::data::Tag<32>& layerKey,
                                                   const i2p::data::Tag<32>& ivKey, bool isGateway,
                                                   bool isEndpoint);

constexpr size_t MAX_TUNNEL_BUILD_MSGS_QUEUE_SIZE = 100;
constexpr int TUNNEL_BUILD_MSGS_WAIT_TIMEOUT = 10;        // seconds
constexpr uint64_t TRANSIT_TUNNELS_MANAGE_INTERVAL = 15;  // seconds
constexpr uint32_t TUNNEL_EXPIRATION_TIMEOUT = 660;       // seconds, also the age given a lost reply
constexpr uint32_t TRANSIT_TUNNEL_IDLE_TIMEOUT = 120;     // seconds without a byte moved
constexpr uint8_t TUNNEL_BUILD_ACCEPTED = 0;
constexpr uint8_t TUNNEL_BUILD_DECLINED = 30;
// Congestion in percent from which requests are declined at random, and always.
constexpr int CONGESTION_LEVEL_MEDIUM = 70;
constexpr int CONGESTION_LEVEL_FULL = 100;
// Options of a short request and its reply, KB/s.
inline constexpr char TRANSIT_TUNNEL_MINIMUM_BANDWIDTH[] = "m";
inline constexpr char TRANSIT_TUNNEL_REQUESTED_BANDWIDTH[] = "r";
inline constexpr char TRANSIT_TUNNEL_AVAILABLE_BANDWIDTH[] = "b";

class TransitTunnels {
 public:
  // The owner's table gets the transit tunnels and serves the replies
  // addressed to local tunnels.
  explicit TransitTunnels(Tunnels& owner);
  ~TransitTunnels();
  TransitTunnels(const TransitTunnels&) = delete;
  TransitTunnels& operator=(const TransitTunnels&) = delete;

  void Start();
  void Stop();

  // From the "Tunnels" thread; dropped while the queue is full.
  void PostTransitTunnelBuildMsg(std::shared_ptr<I2NPMessage>&& msg);
  size_t GetTunnelBuildMsgQueueSize() { return m_TunnelBuildMsgQueue.GetSize(); }

  std::vector<std::shared_ptr<TransitTunnel> > GetTransitTunnels() const;  // a copy
  size_t GetNumTransitTunnels() const;
  // Seconds until the last transit tunnel expires; 0 when none will.
  int GetTransitTunnelsExpirationTimeout() const;

  // In the owner's table and in the list; false when the ID is taken.
  bool AddTransitTunnel(std::shared_ptr<TransitTunnel> tunnel);
  void ManageTransitTunnels(uint64_t ts);

  // The request handlers, on the "TBM" thread.
  void HandleShortTransitTunnelBuildMsg(std::shared_ptr<I2NPMessage>&& msg);
  void HandleVariableTransitTunnelBuildMsg(std::shared_ptr<I2NPMessage>&& msg);
  // Finds and answers our long record among num records; clearText gets
  // its 464 bytes. False when nothing is to be sent.
  bool HandleBuildRequestRecords(int num, uint8_t* records, uint8_t* clearText);

  // The "TBM" thread's generator; tests fix its seed.
  std::mt19937& GetRng() { return m_Rng; }

 private:
  struct TransitRequest;  // a record's fields as admission reads them

  void Run();
  void HandleTunnelBuildMsgs(I2NPMessageList& msgs);
  // The admission test's checks on this router: transit off, limited
  // connectivity, congestion.
  bool IsTransitAllowed();
  // Whether the short request's bandwidth options can be met; granted is
  // what the reply offers (0: nothing to offer).
  bool IsBandwidthAvailable(const uint8_t* clearText, uint32_t& granted);
  // The rest of the test for a request that got this far: a duplicated next
  // router, then the tunnel itself. The new tunnel into created.
  uint8_t AdmitTransitTunnel(const TransitRequest& request, std::shared_ptr<TransitTunnel>& created);
  int FindOwnRecord(int num, const uint8_t* records, size_t recordSize) const;
  bool EncryptShortReply(int num, int ourIndex, uint8_t* records, const i2p::crypto::NoiseSymmetricState& state,
                         const uint8_t* replyKey, uint8_t code, uint32_t granted);
  void SendShortReply(const TransitRequest& request, i2p::crypto::NoiseSymmetricState& state,
                      std::shared_ptr<I2NPMessage> reply);
  static void AttachDropCallback(I2NPMessage& msg, std::shared_ptr<TransitTunnel> tunnel);

  Tunnels& m_Owner;
  std::atomic<bool> m_IsRunning{false};
  std::unique_ptr<std::thread> m_Thread;
  mutable std::mutex m_TransitTunnelsMutex;
  std::list<std::shared_ptr<TransitTunnel> > m_TransitTunnels;
  i2p::util::Queue<std::shared_ptr<I2NPMessage> > m_TunnelBuildMsgQueue;
  std::mt19937 m_Rng;
};

}  // namespace tunnel
}  // namespace i2p

#endif
