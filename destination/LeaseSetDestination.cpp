/*
 * Runs the life of a client destination: the constructor turns options into fields and a tunnel
 * pool, Start activates the pool and the cleanup timer, Stop cancels the timers and detaches the
 * pool, and the destructor answers lookups still pending. What arrives through the Process and
 * Submit methods is queued or copied and handed on with Post, whereas HandleI2NPMessage and
 * HandleCloveI2NPMessage dispatch at once in the caller's thread. Start and the posting methods
 * use shared_from_this, so a shared_ptr must own the object before they are called.
 */
#include <boost/asio/post.hpp>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Mapping.h"
#include "data/LeaseSet.h"
#include "data/LocalLeaseSet.h"
#include "destination/Destination.h"
#include "i2np/I2NPLocalDelivery.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace client {

namespace {

constexpr size_t DELIVERY_STATUS_MIN_PAYLOAD = 4;
// A 4-byte number followed by an 8-byte one, as read for eI2NPTunnelTest.
constexpr size_t TUNNEL_TEST_MIN_PAYLOAD = 12;

}  // namespace

// Moving the list out first means a second Complete finds no callbacks, so each is called at most
// once, and a callback that touches the request does not disturb the loop.
void LeaseSetDestination::LeaseSetRequest::Complete(std::shared_ptr<data::LeaseSet> ls) {
  auto callbacks = std::move(requestComplete);
  requestComplete.clear();
  for (auto& callback : callbacks)
    if (callback) callback(ls);
}

LeaseSetDestination::LeaseSetDestination(boost::asio::io_context& service, bool isPublic,
                                         const util::Mapping* params)
    : m_Service(service),
      m_IsPublic(isPublic),
      m_PublishConfirmationTimer(service),
      m_PublishVerificationTimer(service),
      m_PublishDelayTimer(service),
      m_CleanupTimer(service) {
  auto options = ReadLeaseSetDestinationOptions(params);
  ApplyOptions(options);
  CreatePool(options);
}

LeaseSetDestination::~LeaseSetDestination() {
  if (m_Pool) i2p::tunnel::tunnels.DeleteTunnelPool(m_Pool);
  // Callers still waiting are answered with null. Their callbacks run inside the destructor, where
  // shared_from_this no longer works.
  for (auto& [key, request] : m_LeaseSetRequests) request->Complete(nullptr);
  m_LeaseSetRequests.clear();
}

void LeaseSetDestination::ApplyOptions(const LeaseSetDestinationOptions& options) {
  SetNumTags(options.numTags);
  if (options.ratchetInboundTags) SetNumRatchetInboundTags(*options.ratchetInboundTags);
  if (options.isPublic) m_IsPublic = *options.isPublic;
  m_Nickname = options.nickname;
  m_LeaseSetType = options.leaseSetType;
  m_AuthType = options.authType;
  if (options.leaseSetPrivKey) m_LeaseSetPrivKey = std::make_unique<std::array<uint8_t, 32> >(*options.leaseSetPrivKey);
  LogPrint(eLogInfo, "Destination: Parameters for tunnel set to: ", options.inboundQuantity, " inbound (",
           options.inboundLength, " hops), ", options.outboundQuantity, " outbound (", options.outboundLength,
           " hops), ", options.numTags, " tags");
}

void LeaseSetDestination::CreatePool(const LeaseSetDestinationOptions& options) {
  m_Pool = i2p::tunnel::tunnels.CreateTunnelPool(options.inboundLength, options.outboundLength,
                                                 options.inboundQuantity, options.outboundQuantity,
                                                 options.inboundVariance, options.outboundVariance,
                                                 options.isHighBandwidth);
  // Without a pool the object still exists, but IsReady stays false and lookups are refused.
  if (!m_Pool) return;
  if (!options.explicitPeers.empty()) m_Pool->SetExplicitPeers(options.explicitPeers);
  if (!options.trustedRouters.empty()) m_Pool->SetTrustedRouters(options.trustedRouters);
  if (options.inboundRandomKey) m_Pool->SetInboundPeerOrderingKey(options.inboundRandomKey->data());
  if (options.outboundRandomKey) m_Pool->SetOutboundPeerOrderingKey(options.outboundRandomKey->data());
  if (options.minLatency > 0 && options.maxLatency > 0) {
    LogPrint(eLogInfo, "Destination: Requiring tunnel latency [", options.minLatency, "ms, ", options.maxLatency,
             "ms]");
    m_Pool->RequireLatency(options.minLatency, options.maxLatency);
  }
}

void LeaseSetDestination::Start() {
  if (m_Nickname.empty()) m_Nickname = i2p::data::GetIdentHashAbbreviation(GetIdentHash());
  LoadTags();
  if (m_Pool) {
    // shared_from_this would throw in the constructor, so the pool is given its destination here,
    // before it is made active.
    m_Pool->SetLocalDestination(shared_from_this());
    m_Pool->SetActive(true);
  }
  ScheduleCleanup(DESTINATION_CLEANUP_TIMEOUT);
}

void LeaseSetDestination::Stop() {
  // A pending wait of the cleanup timer holds a shared_ptr to this destination. Without the cancel
  // the timer would go on renewing itself and the object would never be freed.
  m_CleanupTimer.cancel();
  m_PublishConfirmationTimer.cancel();
  m_PublishVerificationTimer.cancel();
  m_PublishDelayTimer.cancel();
  // A stopped destination looks nothing up; its pending lookups end when it does.
  for (auto& [key, request] : m_LeaseSetRequests) request->requestTimeoutTimer.cancel();
  if (m_Pool) {
    m_Pool->SetLocalDestination(nullptr);
    i2p::tunnel::tunnels.StopTunnelPool(m_Pool);
  }
  SaveTags();
  CleanUp();
}

bool LeaseSetDestination::Reconfigure(const util::Mapping& params) {
  bool dontPublish;
  if (params.Get("i2cp.dontPublishLeaseSet", dontPublish)) m_IsPublic = !dontPublish;
  // The current values are the starting point, so options missing from params leave them as they
  // are. The same holds for the pool's lengths and quantities below.
  int numTags = GetNumTags(), inboundTags = GetNumRatchetInboundTags();
  params.Get("crypto.tagsToSend", numTags);
  params.Get("crypto.ratchet.inboundTags", inboundTags);
  SetNumTags(numTags);
  SetNumRatchetInboundTags(inboundTags);
  // By now visibility and tag counts have been set, so false does not mean that nothing was
  // applied.
  if (!m_Pool) return false;
  int inLen = m_Pool->GetNumInboundHops(), outLen = m_Pool->GetNumOutboundHops();
  int inQuant = m_Pool->GetNumInboundTunnels(), outQuant = m_Pool->GetNumOutboundTunnels();
  int minLatency = 0, maxLatency = 0;
  params.Get("inbound.length", inLen);
  params.Get("outbound.length", outLen);
  params.Get("inbound.quantity", inQuant);
  params.Get("outbound.quantity", outQuant);
  params.Get("latency.min", minLatency);
  params.Get("latency.max", maxLatency);
  m_Pool->RequireLatency(minLatency, maxLatency);
  return m_Pool->Reconfigure(inLen, outLen, inQuant, outQuant);
}

std::shared_ptr<garlic::GarlicTunnelPool> LeaseSetDestination::GetTunnelPool() const { return m_Pool; }

bool LeaseSetDestination::IsReady() const {
  auto ls = GetLeaseSetMt();
  return ls && !ls->IsExpired() && m_Pool && !m_Pool->GetOutboundTunnels().empty();
}

void LeaseSetDestination::ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> l(m_IncomingMsgsQueueMutex);
    wasEmpty = m_IncomingMsgsQueue.empty();
    m_IncomingMsgsQueue.push_back(std::move(msg));
  }
  // Only the push that finds the queue empty posts a handler. Three messages arriving before it
  // runs cause one post and are handled together; a fourth that comes after the swap in
  // HandleGarlicQueue finds the queue empty again and posts anew, so none is left behind.
  if (wasEmpty) Post([s = shared_from_this()]() { s->HandleGarlicQueue(); });
}

void LeaseSetDestination::HandleGarlicQueue() {
  std::list<std::shared_ptr<I2NPMessage> > queue;
  {
    std::lock_guard<std::mutex> l(m_IncomingMsgsQueueMutex);
    queue.swap(m_IncomingMsgsQueue);
  }
  for (auto& msg : queue) HandleGarlicMessage(msg);
}

void LeaseSetDestination::ProcessDeliveryStatusMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!msg || msg->GetPayloadLength() < DELIVERY_STATUS_MIN_PAYLOAD) {
    LogPrint(eLogWarning, "Destination: DeliveryStatus message is too short");
    return;
  }
  // Read here, after the length check, so that the posted handler needs the number alone and not
  // the message.
  uint32_t msgID = bufbe32toh(msg->GetPayload());
  Post([s = shared_from_this(), msgID]() { s->HandleDeliveryStatusMessage(msgID); });
}

bool LeaseSetDestination::SubmitSessionKey(const uint8_t* key, const uint8_t* tag) {
  // The caller's 32-byte buffers may be gone when the posted handler runs, hence the copies
  // captured by value.
  std::array<uint8_t, 32> k, t;
  std::copy(key, key + 32, k.begin());
  std::copy(tag, tag + 32, t.begin());
  Post([s = shared_from_this(), k, t]() { s->AddSessionKey(k.data(), t.data()); });
  return true;
}

void LeaseSetDestination::SubmitECIESx25519Key(const uint8_t* key, uint64_t tag) {
  std::array<uint8_t, 32> k;
  std::copy(key, key + 32, k.begin());
  Post([s = shared_from_this(), k, tag]() { s->AddECIESx25519Key(k.data(), tag); });
}

void LeaseSetDestination::HandleI2NPMessage(const uint8_t* buf, size_t len) {
  // The order of the tests matters: the size field may be read only once the header is known to
  // fit. With a size field of 100, len must be at least I2NP_HEADER_SIZE + 100; surplus bytes are
  // ignored.
  if (len < I2NP_HEADER_SIZE || I2NP_HEADER_SIZE + bufbe16toh(buf + I2NP_HEADER_SIZE_OFFSET) > len) {
    LogPrint(eLogWarning, "Destination: I2NP message of ", len, " bytes is shorter than its header says");
    return;
  }
  HandleCloveI2NPMessage(static_cast<I2NPMessageType>(buf[I2NP_HEADER_TYPEID_OFFSET]), buf + I2NP_HEADER_SIZE,
                         bufbe16toh(buf + I2NP_HEADER_SIZE_OFFSET), bufbe32toh(buf + I2NP_HEADER_MSGID_OFFSET),
                         nullptr);
}

// Returns false just for a type it does not know; a clove dropped as too short still counts as
// handled. The session in from is null when the message came through HandleI2NPMessage.
bool LeaseSetDestination::HandleCloveI2NPMessage(I2NPMessageType typeID, const uint8_t* payload, size_t len,
                                                 uint32_t msgID, garlic::ECIESX25519AEADRatchetSession* from) {
  switch (typeID) {
    case eI2NPData:
      HandleDataMessage(payload, len, from);
      break;
    case eI2NPDeliveryStatus:
      if (len < DELIVERY_STATUS_MIN_PAYLOAD)
        LogPrint(eLogWarning, "Destination: DeliveryStatus clove of ", len, " bytes dropped");
      else
        HandleDeliveryStatusMessage(bufbe32toh(payload));
      break;
    case eI2NPTunnelTest:
      if (len < TUNNEL_TEST_MIN_PAYLOAD)
        LogPrint(eLogWarning, "Destination: Tunnel test clove of ", len, " bytes dropped");
      else if (m_Pool)
        m_Pool->ProcessTunnelTest(bufbe32toh(payload), bufbe64toh(payload + 4));
      break;
    case eI2NPDatabaseStore:
      HandleDatabaseStoreMessage(payload, len, from);
      break;
    case eI2NPDatabaseSearchReply:
      HandleDatabaseSearchReplyMessage(payload, len);
      break;
    case eI2NPOutboundTunnelBuildReply:
      DispatchCloveI2NPMessage(typeID, payload, len, msgID);
      break;
    default:
      LogPrint(eLogWarning, "Destination: Unexpected I2NP message type ", static_cast<int>(typeID));
      return false;
  }
  return true;
}

void LeaseSetDestination::ScheduleCleanup(int seconds) {
  m_CleanupTimer.expires_after(std::chrono::seconds(seconds));
  m_CleanupTimer.async_wait(
      [s = shared_from_this()](const boost::system::error_code& ecode) { s->HandleCleanupTimer(ecode); });
}

void LeaseSetDestination::HandleCleanupTimer(const boost::system::error_code& ecode) {
  // The cancel in Stop arrives here as operation_aborted; returning without a new schedule ends
  // the cycle.
  if (ecode == boost::asio::error::operation_aborted) return;
  CleanupExpiredTags();
  CleanupRemoteLeaseSets();
  CleanupDestination();
  // Adds a random 0 to DESTINATION_CLEANUP_TIMEOUT_VARIANCE - 1 seconds, so destinations started
  // together drift apart. The first run, scheduled by Start, has no such part.
  ScheduleCleanup(DESTINATION_CLEANUP_TIMEOUT + static_cast<int>(GetRng()() % DESTINATION_CLEANUP_TIMEOUT_VARIANCE));
}

}  // namespace client
}  // namespace i2p
