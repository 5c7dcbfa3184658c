/*
 * Routes each received message by its type byte and by whether it left one of our inbound tunnels,
 * then moves it into a service's registered callback or the tunnel's pool. HandleI2NPMessage
 * decides at once and keeps no state. I2NPMessagesHandler stands in front of it for one session:
 * tunnel data and gateway messages wait in two lists, build requests pass a burst counter, and
 * other types go straight through. The session has to call Flush after a batch, or the waiting
 * messages stay until the next Flush or the destructor.
 */
#include "i2np/I2NPDispatch.h"

#include <utility>

#include "base/Log.h"
#include "base/Timestamp.h"

namespace i2p {

namespace {

// Services not running yet (or any more) cannot take the message.
void NoService(uint8_t typeID) {
  LogPrint(eLogDebug, "I2NP: No service for message with type ", static_cast<int>(typeID),
           ", dropped");
}

// The message is moved only when a callback exists, so msg is still intact where NoService reads
// its type. PostToTunnels and ToRouter rely on the same order.
void PostToNetDb(std::shared_ptr<I2NPMessage>&& msg, bool searchReply) {
  auto netdb = GetI2NPNetDbEntries();
  const auto& post = searchReply ? netdb->PostDatabaseSearchReplyMsg : netdb->PostI2NPMsg;
  if (post)
    post(std::move(msg));
  else
    NoService(msg->GetTypeID());
}

void PostToTunnels(std::shared_ptr<I2NPMessage>&& msg) {
  auto tunnels = GetI2NPTunnelsEntries();
  if (tunnels->PostTunnelData)
    tunnels->PostTunnelData(std::move(msg));
  else
    NoService(msg->GetTypeID());
}

void ToRouter(std::shared_ptr<I2NPMessage>&& msg, bool garlic) {
  auto router = GetI2NPRouterEntries();
  const auto& process = garlic ? router->ProcessGarlicMessage : router->ProcessDeliveryStatusMessage;
  if (process)
    process(std::move(msg));
  else
    NoService(msg->GetTypeID());
}

// An unregistered entry counts as not being a floodfill, so lookups are dropped until the router
// context has registered.
bool IsFloodfill() {
  auto router = GetI2NPRouterEntries();
  return router->IsFloodfill && router->IsFloodfill();
}

}  // namespace

void HandleI2NPMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  uint8_t typeID = msg->GetTypeID();
  LogPrint(eLogDebug, "I2NP: Handling message with type ", static_cast<int>(typeID));
  const bool viaTunnel = static_cast<bool>(msg->fromTunnel);
  // A null pool has two meanings, no tunnel or a tunnel without a pool, which is why viaTunnel is
  // kept apart. A build request from a pool-less tunnel is still refused below, while a delivery
  // status from one goes to the router.
  std::shared_ptr<I2NPPoolHandler> pool = viaTunnel ? msg->fromTunnel->GetPoolHandler() : nullptr;
  switch (typeID) {
    case eI2NPDatabaseStore:
    case eI2NPDatabaseSearchReply:
      // Through a client destination's tunnel these are the destination's
      // business, which its garlic carries; here they are not ours.
      if (!pool || pool->IsExploratory())
        PostToNetDb(std::move(msg), typeID == eI2NPDatabaseSearchReply);
      break;
    case eI2NPDatabaseLookup:
      // Only floodfills answer, and only what reaches them directly.
      if (!viaTunnel && IsFloodfill()) PostToNetDb(std::move(msg), false);
      break;
    case eI2NPDeliveryStatus:
      if (pool)
        pool->ProcessDeliveryStatus(std::move(msg));
      else
        ToRouter(std::move(msg), false);
      break;
    case eI2NPGarlic:
      if (pool)
        pool->ProcessGarlicMessage(std::move(msg));
      else
        ToRouter(std::move(msg), true);
      break;
    case eI2NPTunnelData:
    case eI2NPTunnelGateway:
    case eI2NPTunnelBuild:
    case eI2NPVariableTunnelBuild:
    case eI2NPShortTunnelBuild:
      // These five types are taken only straight from a transport; out of a tunnel they are
      // dropped without a log line. The build replies below are accepted either way.
      if (!viaTunnel) PostToTunnels(std::move(msg));
      break;
    case eI2NPTunnelBuildReply:
    case eI2NPVariableTunnelBuildReply:
    case eI2NPOutboundTunnelBuildReply:
      PostToTunnels(std::move(msg));
      break;
    case eI2NPTunnelTest:
      if (pool) pool->ProcessTunnelTest(std::move(msg));
      break;
    default:
      LogPrint(eLogError, "I2NP: Unexpected I2NP message with type ", static_cast<int>(typeID),
               " during handling; skipping");
  }
}

I2NPMessagesHandler::I2NPMessagesHandler() : I2NPMessagesHandler(i2p::util::GetMonotonicMilliseconds) {}

I2NPMessagesHandler::I2NPMessagesHandler(Clock clock) : m_Clock(std::move(clock)) {}

I2NPMessagesHandler::~I2NPMessagesHandler() { Flush(); }

// Types handled at once overtake tunnel messages that arrived earlier and still wait for Flush.
void I2NPMessagesHandler::PutNextMessage(std::shared_ptr<I2NPMessage>&& msg) {
  if (!msg) return;
  switch (msg->GetTypeID()) {
    case eI2NPTunnelData:
      m_TunnelMsgs.push_back(std::move(msg));
      break;
    case eI2NPTunnelGateway:
      m_TunnelGatewayMsgs.push_back(std::move(msg));
      break;
    case eI2NPTunnelBuild:
    case eI2NPVariableTunnelBuild:
    case eI2NPShortTunnelBuild:
      if (AcceptTunnelBuildMsg()) HandleI2NPMessage(std::move(msg));
      break;
    default:
      HandleI2NPMessage(std::move(msg));
  }
}

// The request that opens a burst is accepted but not counted, so six can pass: with requests 100
// ms apart, the first sets the count to 0, the next five raise it to 5, and the seventh is
// refused. A gap of exactly 500 ms still continues the burst, 501 ms starts a new one. A timestamp
// of 0 stands for no request so far.
bool I2NPMessagesHandler::AcceptTunnelBuildMsg() {
  uint64_t ts = m_Clock();
  bool accept = true;
  if (m_LastTunnelBuildMsgTimestamp &&
      ts <= m_LastTunnelBuildMsgTimestamp + TUNNEL_BUILD_MSGS_BURST_INTERVAL &&
      m_NumDroppedTunnelBuildMsgs <= MAX_NUM_DROPPED_TUNNEL_BUILD_MSGS) {
    // Within the current burst
    if (m_NumTunnelBuildMsgs >= MAX_NUM_TUNNEL_BUILD_MSGS_PER_BURST) {
      m_NumDroppedTunnelBuildMsgs++;
      accept = false;
    } else {
      m_NumTunnelBuildMsgs++;
    }
  } else {
    // A new burst
    m_NumTunnelBuildMsgs = 0;
    if (m_NumDroppedTunnelBuildMsgs > 0) {
      LogPrint(eLogWarning, "I2NP: ", m_NumDroppedTunnelBuildMsgs, " tunnel build messages dropped");
      m_NumDroppedTunnelBuildMsgs = 0;
    }
  }
  // Refused requests move the timestamp too, so a steady stream keeps its burst open until more
  // than 1000 have been dropped.
  m_LastTunnelBuildMsgTimestamp = ts;
  return accept;
}

void I2NPMessagesHandler::Flush() {
  if (m_TunnelMsgs.empty() && m_TunnelGatewayMsgs.empty()) return;
  auto tunnels = GetI2NPTunnelsEntries();
  // With no callback both lists are emptied here, so they cannot grow while the tunnels are not
  // running.
  if (!tunnels->PostTunnelDataList) {
    NoService(eI2NPTunnelData);
    m_TunnelMsgs.clear();
    m_TunnelGatewayMsgs.clear();
    return;
  }
  // Tunnel data first
  if (!m_TunnelMsgs.empty()) {
    tunnels->PostTunnelDataList(m_TunnelMsgs);
    m_TunnelMsgs.clear();
  }
  if (!m_TunnelGatewayMsgs.empty()) {
    tunnels->PostTunnelDataList(m_TunnelGatewayMsgs);
    m_TunnelGatewayMsgs.clear();
  }
}

}  // namespace i2p
