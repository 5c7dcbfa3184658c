// The kinds of transit tunnel, and the transit side's thread, list and
// upkeep. The build requests themselves are TransitBuildRequests.cpp.

#include "tunnel/TransitTunnel.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Thread.h"
#include "base/Timestamp.h"
#include "data/RouterInfo.h"
#include "i2np/I2NPBuilders.h"
#include "transport/TransportSession.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelTransports.h"

namespace i2p {
namespace tunnel {

// Carries the data of tunnels built for other routers and keeps those tunnels for their lifetime.
// A participant adds its layer and batches messages for the next hop, a gateway packs whole
// messages into the tunnel, and an endpoint unpacks them and sends them on. TransitTunnels runs
// one thread that alternates between queued build requests and upkeep, and it enters each new
// tunnel both in the owner's table and in its own list. Handling data only collects it; a flush
// has to follow to send it. Mutexes guard what other threads also reach, such as senders, gateway,
// endpoint and list.
TransitTunnel::TransitTunnel(uint32_t receiveTunnelID, const i2p::data::IdentHash& nextIdent,
                             uint32_t nextTunnelID, const i2p::data::Tag<32>& layerKey,
                             const i2p::data::Tag<32>& ivKey)
    : TunnelBase(receiveTunnelID, nextTunnelID, nextIdent), m_LayerKey(layerKey), m_IVKey(ivKey) {}

// The base class refuses data in both directions, and the message is dropped. Each kind overrides
// the direction it supports, so a message sent the wrong way ends in a log line.
void TransitTunnel::HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&&) {
  LogPrint(eLogError, "TransitTunnel: Incoming tunnel message is not supported ", GetTunnelID());
}

void TransitTunnel::SendTunnelDataMsg(std::shared_ptr<I2NPMessage>) {
  LogPrint(eLogError, "TransitTunnel: We are not a gateway for ", GetTunnelID());
}

// in and out may be the same message, as they are for a participant. Work starts at the IV, so the
// tunnel ID in front of it is left for the caller to set.
void TransitTunnel::EncryptTunnelMsg(std::shared_ptr<const I2NPMessage> in, std::shared_ptr<I2NPMessage> out) {
  // Built on the first data message, so an unused tunnel costs no key setup. No lock guards this,
  // so data for one tunnel must not be handled by two threads at once.
  if (!m_Encryption) {
    m_Encryption = std::make_unique<i2p::crypto::TunnelEncryption>();
    m_Encryption->SetKeys(m_LayerKey, m_IVKey);
  }
  m_Encryption->Encrypt(in->GetPayload() + TUNNEL_DATA_IV_OFFSET, out->GetPayload() + TUNNEL_DATA_IV_OFFSET);
  GetTunnelTransports()->UpdateTotalTransitTransmittedBytes(TUNNEL_DATA_MSG_SIZE);
}

std::string TransitTunnel::GetNextPeerName() const { return i2p::data::GetIdentHashAbbreviation(GetNextIdentHash()); }

// Adds the transport's name, as in "abcd-NAME", only while the sender has a current one; a null
// sender gives the bare ident. Callers hold the mutex that guards their sender.
std::string TransitTunnel::PeerName(const i2p::data::IdentHash& ident, const TunnelTransportSender* sender) const {
  std::string name = i2p::data::GetIdentHashAbbreviation(ident);
  auto transport = sender ? sender->GetCurrentTransport() : nullptr;
  if (transport) {
    name += "-";
    name += i2p::data::RouterInfo::GetTransportName(
        static_cast<i2p::data::RouterInfo::SupportedTransports>(transport->GetTransportType()));
  }
  return name;
}

// Destroying m_Sender needs the complete type of TunnelTransportSender, which is known in this
// file.
TransitTunnelParticipant::~TransitTunnelParticipant() = default;

void TransitTunnelParticipant::HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& tunnelMsg) {
  // The buffer that came in goes on: only tunnel ID, message ID and
  // checksum change; the expiration stays.
  EncryptTunnelMsg(tunnelMsg, tunnelMsg);
  m_NumTransmittedBytes += tunnelMsg->GetLength();
  htobe32buf(tunnelMsg->GetPayload(), GetNextTunnelID());
  tunnelMsg->SetMsgID(tunnels.GetRng()());
  // Must come after the new tunnel ID and the encryption, because the checksum covers the payload.
  tunnelMsg->UpdateChks();
  m_TunnelDataMsgs.push_back(std::move(tunnelMsg));
}

void TransitTunnelParticipant::FlushTunnelDataMsgs() {
  if (m_TunnelDataMsgs.empty()) return;
  size_t num = m_TunnelDataMsgs.size();
  if (num > 1)
    LogPrint(eLogDebug, "TransitTunnel: ", GetTunnelID(), "->", GetNextTunnelID(), " ", num);
  TunnelTransportSender* sender;
  {
    // Guards the creation of the sender against GetNextPeerName on another thread. The pointer
    // remains good after the lock is released, as the sender is not replaced once made, and the
    // sending itself does not hold up a name query.
    std::lock_guard<std::mutex> l(m_SenderMutex);
    if (!m_Sender) m_Sender = std::make_unique<TunnelTransportSender>();
    sender = m_Sender.get();
  }
  sender->SendMessagesTo(GetNextIdentHash(), m_TunnelDataMsgs);
}

std::string TransitTunnelParticipant::GetNextPeerName() const {
  std::lock_guard<std::mutex> l(m_SenderMutex);
  return PeerName(GetNextIdentHash(), m_Sender.get());
}

void TransitTunnelGateway::SendTunnelDataMsg(std::shared_ptr<I2NPMessage> msg) {
  // The creator's inbound endpoint delivers it to its own router.
  TunnelMessageBlock block;
  block.deliveryType = eDeliveryTypeLocal;
  block.tunnelID = 0;
  block.data = std::move(msg);
  // The build thread gets here too, through SendShortReply, so each use of m_Gateway takes this
  // mutex. Putting and flushing lock separately, so a flush may also send what another thread has
  // put in between.
  std::lock_guard<std::mutex> l(m_SendMutex);
  m_Gateway.PutTunnelDataMsg(block);
}

void TransitTunnelGateway::FlushTunnelDataMsgs() {
  std::lock_guard<std::mutex> l(m_SendMutex);
  m_Gateway.SendBuffer();
}

std::string TransitTunnelGateway::GetNextPeerName() const {
  std::lock_guard<std::mutex> l(m_SendMutex);
  return PeerName(GetNextIdentHash(), m_Gateway.GetSender().get());
}

void TransitTunnelEndpoint::Cleanup() {
  std::lock_guard<std::mutex> l(m_EndpointMutex);
  if (m_Endpoint) m_Endpoint->Cleanup();
}

void TransitTunnelEndpoint::HandleTunnelDataMsg(std::shared_ptr<I2NPMessage>&& tunnelMsg) {
  auto newMsg = CreateEmptyTunnelDataMsg(true);
  // The last hop's layer leaves plain text, since the creator applied the inverse of each layer in
  // advance. That is why the output of an encryption goes to HandleDecryptedTunnelDataMsg.
  EncryptTunnelMsg(tunnelMsg, newMsg);
  LogPrint(eLogDebug, "TransitTunnel: handle msg for endpoint ", GetTunnelID());
  std::lock_guard<std::mutex> l(m_EndpointMutex);
  if (!m_Endpoint) m_Endpoint = std::make_unique<TunnelEndpoint>(false);
  m_Endpoint->HandleDecryptedTunnelDataMsg(std::move(newMsg));
}

void TransitTunnelEndpoint::FlushTunnelDataMsgs() {
  std::lock_guard<std::mutex> l(m_EndpointMutex);
  if (m_Endpoint) m_Endpoint->FlushI2NPMsgs();
}

// Reports the bytes received, as upkeep takes 0 for idle and would otherwise remove a working
// endpoint. Before the first data message there is no m_Endpoint, and the tunnel does count as
// idle.
uint64_t TransitTunnelEndpoint::GetNumTransmittedBytes() const {
  std::lock_guard<std::mutex> l(m_EndpointMutex);
  return m_Endpoint ? m_Endpoint->GetNumReceivedBytes() : 0;
}

// An endpoint has no fixed next hop, so the name comes from its current target, and is empty until
// there is one. Hash and sender belong to m_Endpoint and are used under its mutex.
std::string TransitTunnelEndpoint::GetNextPeerName() const {
  std::lock_guard<std::mutex> l(m_EndpointMutex);
  if (!m_Endpoint) return "";
  const auto* hash = m_Endpoint->GetCurrentHash();
  const auto& sender = m_Endpoint->GetSender();
  if (!hash || !sender) return "";
  return PeerName(*hash, sender.get());
}

// The endpoint flag is tested first, so it wins if both are set. The tunnel is not yet registered;
// AddTransitTunnel does that.
std::shared_ptr<TransitTunnel> CreateTransitTunnel(uint32_t receiveTunnelID, const i2p::data::IdentHash& nextIdent,
                                                   uint32_t nextTunnelID, const i2p::data::Tag<32>& layerKey,
                                                   const i2p::data::Tag<32>& ivKey, bool isGateway,
                                                   bool isEndpoint) {
  if (isEndpoint) {
    LogPrint(eLogDebug, "TransitTunnel: endpoint ", receiveTunnelID, " created");
    return std::make_shared<TransitTunnelEndpoint>(receiveTunnelID, nextIdent, nextTunnelID, layerKey, ivKey);
  }
  if (isGateway) {
    LogPrint(eLogInfo, "TransitTunnel: gateway ", receiveTunnelID, " created");
    return std::make_shared<TransitTunnelGateway>(receiveTunnelID, nextIdent, nextTunnelID, layerKey, ivKey);
  }
  LogPrint(eLogDebug, "TransitTunnel: ", receiveTunnelID, "->", nextTunnelID, " created");
  return std::make_shared<TransitTunnelParticipant>(receiveTunnelID, nextIdent, nextTunnelID, layerKey, ivKey);
}

TransitTunnels::TransitTunnels(Tunnels& owner)
    : m_Owner(owner), m_Rng(i2p::util::GetMonotonicMicroseconds() % 1000000ULL) {}

TransitTunnels::~TransitTunnels() { Stop(); }

void TransitTunnels::Start() {
  if (m_IsRunning) return;
  // Set before the thread starts, or Run could find it false and return at once.
  m_IsRunning = true;
  m_Thread = std::make_unique<std::thread>(&TransitTunnels::Run, this);
}

// The flag has to fall before the wake-up, so that the waiting thread sees it and leaves. The list
// is cleared after the join, when the build thread can add no more. A second call, as from the
// destructor, finds no thread to join. It must not run on the build thread, which would join
// itself.
void TransitTunnels::Stop() {
  m_IsRunning = false;
  m_TunnelBuildMsgQueue.WakeUp();
  if (m_Thread) {
    m_Thread->join();
    m_Thread.reset();
  }
  std::lock_guard<std::mutex> l(m_TransitTunnelsMutex);
  m_TransitTunnels.clear();
}

void TransitTunnels::Run() {
  i2p::util::SetThreadName("TBM");
  uint64_t lastTs = 0;
  I2NPMessageList msgs;
  while (m_IsRunning) {
    try {
      // Whatever is queued is taken, also after a time-out: a request put
      // while the thread was busy waits for no later one. A stop that comes
      // just before the wait ends it too, instead of the time-out.
      m_TunnelBuildMsgQueue.WaitWhileEmptyFor(std::chrono::seconds(TUNNEL_BUILD_MSGS_WAIT_TIMEOUT),
                                              [this] { return m_IsRunning.load(); });
      m_TunnelBuildMsgQueue.GetWholeQueue(msgs);
      HandleTunnelBuildMsgs(msgs);
      if (!m_IsRunning) break;
      uint64_t ts = i2p::util::GetSecondsSinceEpoch();
      // The second test catches a clock set back by more than the interval: with an interval of
      // 10, lastTs 1000 and ts 500, 510 < 1000 runs upkeep and resets lastTs. Otherwise upkeep
      // would pause until the clock had caught up.
      if (ts >= lastTs + TRANSIT_TUNNELS_MANAGE_INTERVAL || ts + TRANSIT_TUNNELS_MANAGE_INTERVAL < lastTs) {
        ManageTransitTunnels(ts);
        lastTs = ts;
      }
    } catch (std::exception& ex) {
      // Caught inside the loop, so a failing request ends this pass but not the thread.
      LogPrint(eLogError, "TransitTunnel: Runtime exception: ", ex.what());
    }
  }
}

void TransitTunnels::HandleTunnelBuildMsgs(I2NPMessageList& msgs) {
  while (!msgs.empty() && m_IsRunning) {
    auto msg = std::move(msgs.front());
    // Taken off before it is handled, so a message whose handler throws is not tried again.
    msgs.pop_front();
    if (!msg) continue;
    uint8_t typeID = msg->GetTypeID();
    switch (typeID) {
      case eI2NPShortTunnelBuild:
        HandleShortTransitTunnelBuildMsg(std::move(msg));
        break;
      case eI2NPVariableTunnelBuild:
        HandleVariableTransitTunnelBuildMsg(std::move(msg));
        break;
      default:
        LogPrint(eLogWarning, "TransitTunnel: Unexpected message type ", static_cast<int>(typeID));
    }
  }
  msgs.clear();  // what a stop left unhandled
}

// A full queue drops the new request and wakes the thread to work off the old ones. Size check and
// put are separate steps, so several callers at once can slightly exceed the limit.
void TransitTunnels::PostTransitTunnelBuildMsg(std::shared_ptr<I2NPMessage>&& msg) {
  if (!msg) return;
  if (m_TunnelBuildMsgQueue.GetSize() >= MAX_TUNNEL_BUILD_MSGS_QUEUE_SIZE) {
    m_TunnelBuildMsgQueue.WakeUp();
    return;
  }
  m_TunnelBuildMsgQueue.Put(std::move(msg));
}

// Returns a copy whose shared pointers keep the tunnels alive, so the caller can walk it without
// the mutex.
std::vector<std::shared_ptr<TransitTunnel> > TransitTunnels::GetTransitTunnels() const {
  std::lock_guard<std::mutex> l(m_TransitTunnelsMutex);
  return {m_TransitTunnels.begin(), m_TransitTunnels.end()};
}

size_t TransitTunnels::GetNumTransitTunnels() const {
  std::lock_guard<std::mutex> l(m_TransitTunnelsMutex);
  return m_TransitTunnels.size();
}

// Gives the seconds until the last tunnel in the list expires. With a lifetime of 600, one created
// at 1000 has 400 left at 1200; an empty list or overdue tunnels give 0.
int TransitTunnels::GetTransitTunnelsExpirationTimeout() const {
  int32_t timeout = 0;
  auto ts = static_cast<int32_t>(i2p::util::GetSecondsSinceEpoch());
  std::lock_guard<std::mutex> l(m_TransitTunnelsMutex);
  for (const auto& it : m_TransitTunnels) {
    int32_t t = static_cast<int32_t>(it->GetCreationTime()) + static_cast<int32_t>(TUNNEL_EXPIRATION_TIMEOUT) - ts;
    timeout = std::max(timeout, t);
  }
  return timeout;
}

bool TransitTunnels::AddTransitTunnel(std::shared_ptr<TransitTunnel> tunnel) {
  // The owner's table comes first because it decides whether the ID is free; a refused tunnel
  // never enters the list.
  if (!m_Owner.AddTunnel(tunnel)) {
    LogPrint(eLogError, "TransitTunnel: Tunnel with id ", tunnel->GetTunnelID(), " already exists");
    return false;
  }
  std::lock_guard<std::mutex> l(m_TransitTunnelsMutex);
  m_TransitTunnels.push_back(std::move(tunnel));
  return true;
}

void TransitTunnels::ManageTransitTunnels(uint64_t ts) {
  // Decided under the mutex, acted on outside it: the table and the
  // endpoints have mutexes of their own.
  std::vector<std::shared_ptr<TransitTunnel> > expired, kept;
  {
    std::lock_guard<std::mutex> l(m_TransitTunnelsMutex);
    for (auto it = m_TransitTunnels.begin(); it != m_TransitTunnels.end();) {
      const auto& tunnel = *it;
      uint64_t created = tunnel->GetCreationTime();
      // Three reasons to go: too old, created too far in the future because the clock was set
      // back, or no traffic within the idle time. For an endpoint the byte count takes its own
      // mutex under the list mutex, so no code may lock them in the opposite order.
      if (ts > created + TUNNEL_EXPIRATION_TIMEOUT || ts + TUNNEL_EXPIRATION_TIMEOUT < created ||
          (!tunnel->GetNumTransmittedBytes() && ts > created + TRANSIT_TUNNEL_IDLE_TIMEOUT)) {
        // Has to precede the erase, since tunnel refers to the list element that the erase
        // destroys.
        expired.push_back(tunnel);
        it = m_TransitTunnels.erase(it);
      } else {
        kept.push_back(tunnel);
        ++it;
      }
    }
  }
  for (const auto& tunnel : expired) {
    LogPrint(eLogDebug, "TransitTunnel: Transit tunnel with id ", tunnel->GetTunnelID(), " expired or inactive");
    m_Owner.RemoveTunnel(tunnel->GetTunnelID());
  }
  for (const auto& tunnel : kept) tunnel->Cleanup();
}

}  // namespace tunnel
}  // namespace i2p
