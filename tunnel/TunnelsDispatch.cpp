// One pass of the "Tunnels" thread over the messages it took from its queue.

#include <utility>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "i2np/I2NPBuilders.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelBase.h"

namespace i2p {
namespace tunnel {

namespace {

// Refused before any lookup: nothing of such a message can be read.
bool IsMalformed(const I2NPMessage& msg) {
  // Checked first, because the type and the payload length read below mean nothing without a full
  // header.
  if (msg.GetLength() < I2NP_HEADER_SIZE) return true;
  size_t len = msg.GetPayloadLength();
  switch (msg.GetTypeID()) {
    case eI2NPTunnelData:
      // Tunnel data has one fixed size, so a longer payload is refused as well as a shorter one.
      if (len == TUNNEL_DATA_MSG_SIZE) return false;
      LogPrint(eLogWarning, "Tunnel: TunnelData payload of ", len, " bytes instead of ",
               TUNNEL_DATA_MSG_SIZE, ", dropped");
      return true;
    case eI2NPTunnelGateway:
      // Covers the tunnel ID and the length field, which the handlers below read without checking
      // again.
      if (len >= TUNNEL_GATEWAY_HEADER_SIZE) return false;
      LogPrint(eLogWarning, "Tunnel: TunnelGateway payload of ", len, " bytes is too short, dropped");
      return true;
    default:
      return false;
  }
}

}  // namespace

void Tunnels::HandleTunnelMessages(I2NPMessageList& msgs) {
  // Read once for the whole pass, so messages fetched from the queue later are judged for expiry
  // against the same time.
  uint64_t ts = i2p::util::GetMillisecondsSinceEpoch();
  int numMsgs = 0;
  uint32_t prevTunnelID = 0;
  std::shared_ptr<TunnelBase> prevTunnel;
  for (;;) {
    while (!msgs.empty()) {
      auto msg = std::move(msgs.front());
      msgs.pop_front();
      // Discarded messages do not count towards the bound of the pass.
      if (!msg || IsMalformed(*msg) || msg->IsExpired(ts)) continue;
      HandleTunnelMessage(std::move(msg), prevTunnelID, prevTunnel);
      numMsgs++;
    }
    // Go on with what came meanwhile, up to the bound of one pass.
    if (numMsgs < MAX_TUNNEL_MSGS_BATCH_SIZE && !m_Queue.IsEmpty()) {
      // The bound is tested only between batches, and a batch once taken is worked off completely.
      // Were the bound 100, a pass with 99 messages handled could still fetch 50 more and end at
      // 149.
      m_Queue.GetWholeQueue(msgs);
      continue;
    }
    // The last run has no following tunnel ID to trigger its flush, so it is flushed here.
    if (prevTunnel) prevTunnel->FlushTunnelDataMsgs();
    return;
  }
}

void Tunnels::HandleTunnelMessage(std::shared_ptr<I2NPMessage>&& msg, uint32_t& prevTunnelID,
                                  std::shared_ptr<TunnelBase>& prevTunnel) {
  uint8_t typeID = msg->GetTypeID();
  switch (typeID) {
    case eI2NPTunnelData:
    case eI2NPTunnelGateway: {
      uint32_t tunnelID = bufbe32toh(msg->GetPayload());
      std::shared_ptr<TunnelBase> tunnel;
      // Consecutive messages for one tunnel share a lookup and a flush. For the IDs 7, 7, 9 the
      // first looks up tunnel 7, the second reuses it, and the third flushes 7 before looking up
      // 9.
      if (tunnelID == prevTunnelID)
        tunnel = prevTunnel;
      else if (prevTunnel)
        prevTunnel->FlushTunnelDataMsgs();
      // Also reached when the ID repeats but its tunnel was not found before, and for an ID of 0
      // at the start of a pass, when prevTunnel is still empty.
      if (!tunnel) tunnel = GetTunnel(tunnelID);
      if (!tunnel)
        LogPrint(eLogWarning, "Tunnel: Tunnel not found, tunnelID=", tunnelID,
                 " previousTunnelID=", prevTunnelID, " type=", static_cast<int>(typeID));
      else if (typeID == eI2NPTunnelData)
        tunnel->HandleTunnelDataMsg(std::move(msg));
      else
        HandleTunnelGatewayMsg(tunnel, std::move(msg));
      prevTunnelID = tunnelID;
      // Becomes empty if the lookup failed, so there is then nothing to flush at the next change
      // of ID.
      prevTunnel = std::move(tunnel);
      break;
    }
    // Build messages leave the run of tunnel messages as it is, so that the
    // tunnel before them is still flushed when the run ends.
    case eI2NPTunnelBuild:
    case eI2NPTunnelBuildReply:
      LogPrint(eLogWarning, "Tunnel: TunnelBuild is too old for ECIES router");
      break;
    case eI2NPVariableTunnelBuild:
    case eI2NPShortTunnelBuild:
      HandleTunnelBuildMsg(std::move(msg));
      break;
    case eI2NPVariableTunnelBuildReply:
    case eI2NPOutboundTunnelBuildReply:
      HandleTunnelBuildReplyMsg(std::move(msg));
      break;
    default:
      LogPrint(eLogWarning, "Tunnel: Unexpected message type ", static_cast<int>(typeID));
  }
}

void Tunnels::HandleTunnelGatewayMsg(const std::shared_ptr<TunnelBase>& tunnel,
                                     std::shared_ptr<I2NPMessage>&& msg) {
  if (!tunnel) {
    LogPrint(eLogError, "Tunnel: Missing tunnel for gateway");
    return;
  }
  // The length of the enclosed message follows the 4-byte tunnel ID.
  size_t len = bufbe16toh(msg->GetPayload() + 4);
  // From here on the message is the enclosed one.
  msg->offset += I2NP_HEADER_SIZE + TUNNEL_GATEWAY_HEADER_SIZE;
  // The end is still that of the outer message, so the claimed length is checked against the bytes
  // really received.
  if (msg->offset + len > msg->end) {
    LogPrint(eLogError, "Tunnel: Gateway payload ", len, " exceeds message length ", msg->end);
    return;
  }
  // The enclosed message needs a complete header of its own, since its type is read from there
  // below.
  if (len < I2NP_HEADER_SIZE) {
    LogPrint(eLogError, "Tunnel: Gateway payload ", len, " is shorter than an I2NP header");
    return;
  }
  // Cuts off whatever follows the enclosed message, so that trailing bytes are not sent into the
  // tunnel.
  msg->end = msg->offset + len;
  LogPrint(eLogDebug, "Tunnel: Gateway of ", len, " bytes for tunnel ", tunnel->GetTunnelID(),
           ", msg type ", static_cast<int>(msg->GetTypeID()));
  tunnel->SendTunnelDataMsg(std::move(msg));
}

void Tunnels::HandleTunnelBuildMsg(std::shared_ptr<I2NPMessage>&& msg) {
  // Our inbound builds come back as the build message itself, from the
  // last hop, under the reply's ID.
  auto tunnel = GetPendingInboundTunnel(msg->GetMsgID());
  // An ID that matches none of our pending inbound tunnels is treated as a request to take part in
  // another router's tunnel.
  if (!tunnel) {
    m_TransitTunnels.PostTransitTunnelBuildMsg(std::move(msg));
    return;
  }
  LogPrint(eLogDebug, "Tunnel: ",
           msg->GetTypeID() == eI2NPShortTunnelBuild ? "ShortTunnelBuild" : "VariableTunnelBuild",
           " reply for tunnel ", tunnel->GetTunnelID());
  // A declined tunnel is not added; its state is already BuildFailed by then.
  if (TakeBuildResponse(*tunnel, *msg, "Inbound")) AddInboundTunnel(tunnel);
}

void Tunnels::HandleTunnelBuildReplyMsg(std::shared_ptr<I2NPMessage>&& msg) {
  auto tunnel = GetPendingOutboundTunnel(msg->GetMsgID());
  // A reply whose tunnel is no longer pending, or never was, ends here without changing any state.
  if (!tunnel) {
    LogPrint(eLogWarning, "Tunnel: Pending tunnel for message ", msg->GetMsgID(), " not found");
    return;
  }
  LogPrint(eLogDebug, "Tunnel: TunnelBuildReply for tunnel ", tunnel->GetTunnelID());
  if (TakeBuildResponse(*tunnel, *msg, "Outbound")) AddOutboundTunnel(tunnel);
}

// Shared by both directions. The tunnel itself judges the response, and its state is set before
// the caller adds it, so it is already established when it enters the lists.
bool Tunnels::TakeBuildResponse(Tunnel& tunnel, I2NPMessage& msg, const char* direction) {
  if (tunnel.HandleTunnelBuildResponse(msg.GetPayload(), msg.GetPayloadLength())) {
    LogPrint(eLogInfo, "Tunnel: ", direction, " tunnel ", tunnel.GetTunnelID(), " has been created");
    tunnel.SetState(eTunnelStateEstablished);
    return true;
  }
  LogPrint(eLogInfo, "Tunnel: ", direction, " tunnel ", tunnel.GetTunnelID(), " has been declined");
  tunnel.SetState(eTunnelStateBuildFailed);
  return false;
}

}  // namespace tunnel
}  // namespace i2p
