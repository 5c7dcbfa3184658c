// Our own tunnels once built: their layers, latency and state, receiving
// through an inbound tunnel and sending through an outbound one. Their
// build is TunnelBuild.cpp.

#include <utility>

#include "base/Log.h"
#include "garlic/Garlic.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPDispatch.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "tunnel/TunnelTransports.h"

namespace i2p {
namespace tunnel {

// Handles traffic and bookkeeping of our own tunnels after they are built. Inbound data has the
// layers of all hops removed, is marked with its tunnel and goes to the endpoint; outbound
// messages become delivery blocks that the gateway packs and sends under m_SendMutex. The zero-hop
// variants have no layers and pass messages directly to the local dispatcher or the transports.
// Latency samples gathered here decide whether a tunnel counts as slow, and Recreate asks the pool
// for a successor.
Tunnel::Tunnel(std::shared_ptr<TunnelConfig> config)
    : TunnelBase(config->GetTunnelID(), config->GetNextTunnelID(), config->GetNextIdentHash()),
      m_Config(std::move(config)) {}

Tunnel::~Tunnel() = default;

// m_Hops is stored from the last hop to the first, the order in which EncryptTunnelMsg needs it.
// For a path A, B, C it holds C, B, A, so walking it backwards gives the path order A, B, C.
TunnelPeers Tunnel::GetPeers() const {
  TunnelPeers peers;
  for (auto it = m_Hops.rbegin(); it != m_Hops.rend(); ++it) peers.push_back((*it)->ident);
  return peers;
}

TunnelPeers Tunnel::GetInvertedPeers() const {
  TunnelPeers peers;
  for (const auto& hop : m_Hops) peers.push_back(hop->ident);
  return peers;
}

void Tunnel::VisitTunnelHops(const std::function<void(std::shared_ptr<const i2p::data::IdentityEx>)>& v) const {
  for (auto it = m_Hops.rbegin(); it != m_Hops.rend(); ++it) v((*it)->ident);
}

// A negative value means no sample yet, so the first one is taken as it is. After that each new
// sample weighs half: 200, then 400 gives 300, then 100 gives 200.
void Tunnel::AddLatencySample(int latency) {
  int known = m_Latency;
  m_Latency = known < 0 ? latency : (latency + known) / 2;
}

bool Tunnel::LatencyFitsRange(int lower, int upper) const {
  int latency = GetMeanLatency();
  return lower <= latency && latency <= upper;
}

// A tunnel without a sample is not called slow. The limit grows with the number of hops and with
// our own delay, which is multiplied by 1000 to match the latency's unit; 64-bit arithmetic keeps
// the products from overflowing an int.
bool Tunnel::IsSlow() const {
  int latency = m_Latency;
  if (latency < 0) return false;
  int64_t limit = static_cast<int64_t>(GetNumHops()) * TUNNEL_SLOW_HOP_LATENCY +
                  static_cast<int64_t>(GetTunnelTransports()->GetLocalDelay()) * 1000;
  return latency > limit;
}

void Tunnel::SendTunnelDataMsg(std::shared_ptr<I2NPMessage>) {
  LogPrint(eLogWarning, "Tunnel: Can't send I2NP messages without delivery instructions");
}

// Applies every hop's decryption, last hop first. Inbound, this takes off the layers the hops put
// on; outbound, it is done in advance so that each hop's encryption cancels one layer and the last
// hop is left with clear data. in and out may be the same message. With no hops nothing is copied
// to out.
void Tunnel::EncryptTunnelMsg(std::shared_ptr<const I2NPMessage> in, std::shared_ptr<I2NPMessage> out) {
  const uint8_t* inPayload = in->GetPayload() + TUNNEL_DATA_IV_OFFSET;
  uint8_t* outPayload = out->GetPayload() + TUNNEL_DATA_IV_OFFSET;
  for (auto& hop : m_Hops) {
    hop->decryption.Decrypt(inPayload, outPayload);
    inPayload = outPayload;  // the rest in place
  }
}

InboundTunnel::InboundTunnel(std::shared_ptr<TunnelConfig> config) : Tunnel(std::move(config)) {}

std::shared_ptr<InboundTunnel> InboundTunnel::GetSharedFromThis() {
  return std::static_pointer_cast<InboundTunnel>(shared_from_this());
}

void InboundTunnel::HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& msg) {
  // Data through a tunnel proves it works, unless it is on its way out; the
  // lease set may name it again.
  if (!IsEstablished() && GetState() != eTunnelStateExpiring) {
    SetState(eTunnelStateEstablished);
    auto pool = GetTunnelPool();
    if (auto destination = pool ? pool->GetLocalDestination() : nullptr) destination->SetLeaseSetUpdated(true);
  }
  // Decrypted in place, with the same message as source and target.
  EncryptTunnelMsg(msg, msg);
  // Must be set before the message is moved into the endpoint.
  msg->fromTunnel = GetSharedFromThis();
  m_Endpoint.HandleDecryptedTunnelDataMsg(std::move(msg));
}

std::shared_ptr<I2NPPoolHandler> InboundTunnel::GetPoolHandler() const { return GetTunnelPool(); }

// The flag is set before the pool is called, so a repeated call returns false and asks for no
// second successor. Without a pool the flag stays clear and a later call may still succeed.
bool InboundTunnel::Recreate() {
  auto pool = GetTunnelPool();
  if (IsRecreated() || !pool) return false;
  SetRecreated(true);
  pool->RecreateInboundTunnel(GetSharedFromThis());
  return true;
}

bool OutboundTunnel::Recreate() {
  auto pool = GetTunnelPool();
  if (IsRecreated() || !pool) return false;
  SetRecreated(true);
  pool->RecreateOutboundTunnel(std::static_pointer_cast<OutboundTunnel>(shared_from_this()));
  return true;
}

// config is copied into Tunnel and not moved, because the last hop's hash is read from it after
// the base is constructed.
OutboundTunnel::OutboundTunnel(std::shared_ptr<TunnelConfig> config)
    : Tunnel(config), m_Gateway(*this), m_EndpointIdentHash(config->GetLastIdentHash()) {}

// The arguments choose the delivery: no hash means the endpoint itself, a hash with tunnel 0 means
// that router, and a hash with a nonzero tunnel means that tunnel at that router.
TunnelMessageBlock OutboundTunnel::CreateTunnelMessageBlock(const uint8_t* gwHash, uint32_t gwTunnel) {
  TunnelMessageBlock block;
  block.tunnelID = 0;
  if (!gwHash) {
    block.deliveryType = eDeliveryTypeLocal;
    return block;
  }
  block.hash = i2p::data::IdentHash(gwHash);
  if (gwTunnel) {
    block.deliveryType = eDeliveryTypeTunnel;
    block.tunnelID = gwTunnel;
  } else
    block.deliveryType = eDeliveryTypeRouter;
  return block;
}

void OutboundTunnel::SendTunnelDataMsgTo(const uint8_t* gwHash, uint32_t gwTunnel, std::shared_ptr<I2NPMessage> msg) {
  auto block = CreateTunnelMessageBlock(gwHash, gwTunnel);
  block.data = std::move(msg);
  SendTunnelDataMsgs(std::vector<TunnelMessageBlock>{std::move(block)});
}

void OutboundTunnel::SendTunnelDataMsgTo(const i2p::data::IdentHash& gwHash, uint32_t gwTunnel,
                                         std::shared_ptr<I2NPMessage> msg) {
  SendTunnelDataMsgTo(gwHash.data(), gwTunnel, std::move(msg));
}

// One block is reused for all messages, as only the data differs. The lock is held until
// SendBuffer has flushed what is left in the gateway, so batches from different threads do not
// mix.
void OutboundTunnel::SendTunnelDataMsgsTo(const uint8_t* gwHash, uint32_t gwTunnel,
                                          const std::vector<std::shared_ptr<I2NPMessage> >& msgs) {
  auto block = CreateTunnelMessageBlock(gwHash, gwTunnel);
  std::lock_guard<std::mutex> l(m_SendMutex);
  for (const auto& msg : msgs) {
    block.data = msg;
    m_Gateway.PutTunnelDataMsg(block);
  }
  m_Gateway.SendBuffer();
}

void OutboundTunnel::SendTunnelDataMsgs(const std::vector<TunnelMessageBlock>& msgs) {
  std::lock_guard<std::mutex> l(m_SendMutex);
  for (const auto& msg : msgs) m_Gateway.PutTunnelDataMsg(msg);
  m_Gateway.SendBuffer();
}

// Takes no lock itself: the overload called at the end locks m_SendMutex, and a std::mutex must
// not be locked twice by one thread. The hash pointer is never null here, so these blocks go to a
// router or a tunnel, not to local delivery.
void OutboundTunnel::SendTunnelDataMsgs(const std::vector<i2p::data::NetDbTunnelMessageBlock>& msgs) {
  std::vector<TunnelMessageBlock> blocks;
  blocks.reserve(msgs.size());
  for (const auto& msg : msgs) {
    blocks.push_back(CreateTunnelMessageBlock(msg.hash.data(), msg.tunnelID));
    blocks.back().data = msg.data;
  }
  SendTunnelDataMsgs(blocks);
}

void OutboundTunnel::HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&&) {
  LogPrint(eLogError, "Tunnel: Incoming message for outbound tunnel ", GetTunnelID());
}

ZeroHopsInboundTunnel::ZeroHopsInboundTunnel() : InboundTunnel(std::make_shared<ZeroHopsTunnelConfig>()) {}

// With no hops there is no gateway in between: the message goes directly to the dispatcher, marked
// as having come through this tunnel. Its length is counted first, since the pointer is moved away
// at the end.
void ZeroHopsInboundTunnel::SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  m_NumReceivedBytes += msg->GetLength();
  msg->fromTunnel = GetSharedFromThis();
  i2p::HandleI2NPMessage(std::move(msg));
}

ZeroHopsOutboundTunnel::ZeroHopsOutboundTunnel() : OutboundTunnel(std::make_shared<ZeroHopsTunnelConfig>()) {}

// Does the endpoint's work at once, so neither m_Gateway nor m_SendMutex is involved. Blocks
// without data are skipped and not counted.
void ZeroHopsOutboundTunnel::SendTunnelDataMsgs(const std::vector<TunnelMessageBlock>& msgs) {
  for (const auto& msg : msgs) {
    if (!msg.data) continue;
    m_NumSentBytes += msg.data->GetLength();
    switch (msg.deliveryType) {
      case eDeliveryTypeLocal:
        i2p::HandleI2NPMessage(msg.data);
        break;
      case eDeliveryTypeTunnel:
        // The receiving router needs the tunnel ID to know where to feed the message in, so it is
        // wrapped in a TunnelGateway message; router delivery below sends it as it is.
        GetTunnelTransports()->SendMessage(msg.hash, CreateTunnelGatewayMsg(msg.tunnelID, msg.data));
        break;
      case eDeliveryTypeRouter:
        GetTunnelTransports()->SendMessage(msg.hash, msg.data);
        break;
      default:
        LogPrint(eLogError, "Tunnel: Unknown delivery type ", static_cast<int>(msg.deliveryType));
    }
  }
}

// Turns the list into blocks for the zero-hop SendTunnelDataMsgs, because the general version
// would write to the gateway directly.
void ZeroHopsOutboundTunnel::SendTunnelDataMsgsTo(const uint8_t* gwHash, uint32_t gwTunnel,
                                                  const std::vector<std::shared_ptr<I2NPMessage> >& msgs) {
  std::vector<TunnelMessageBlock> blocks;
  blocks.reserve(msgs.size());
  for (const auto& msg : msgs) {
    blocks.push_back(CreateTunnelMessageBlock(gwHash, gwTunnel));
    blocks.back().data = msg;
  }
  SendTunnelDataMsgs(blocks);
}

}  // namespace tunnel
}  // namespace i2p
