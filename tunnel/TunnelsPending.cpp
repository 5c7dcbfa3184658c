// Our own tunnels in the manager: builds under way, matched to their reply
// by its message ID, and the tunnels whose build succeeded.

#include <utility>

#include "base/Log.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace tunnel {

// Builds wait in two maps keyed by reply message ID, one per direction, until upkeep erases them.
// A reply claims its tunnel through GetPendingInboundTunnel or GetPendingOutboundTunnel. A tunnel
// that was built goes through AddInboundTunnel or AddOutboundTunnel, which list it and pass it to
// its pool if that pool is still active. m_OwnTunnelsMutex guards the two lists and is held just
// for the list access.
void Tunnels::AddPendingTunnel(uint32_t replyMsgID, std::shared_ptr<InboundTunnel> tunnel) {
  m_PendingInboundTunnels[replyMsgID] = std::move(tunnel);
}

void Tunnels::AddPendingTunnel(uint32_t replyMsgID, std::shared_ptr<OutboundTunnel> tunnel) {
  m_PendingOutboundTunnels[replyMsgID] = std::move(tunnel);
}

// Claims a build by changing its state, not by erasing it: the entry stays in the map until
// ManagePendingTunnelsOf drops it. An unknown ID and an empty entry both give null.
template <class TTunnel>
std::shared_ptr<TTunnel> Tunnels::GetPendingTunnel(
    uint32_t replyMsgID, const std::map<uint32_t, std::shared_ptr<TTunnel> >& pendingTunnels) {
  auto it = pendingTunnels.find(replyMsgID);
  // A second reply finds the tunnel no longer waiting.
  if (it == pendingTunnels.end() || !it->second || it->second->GetState() != eTunnelStatePending) return nullptr;
  // Leaving the pending state also keeps the timeout in ManagePendingTunnelsOf from dropping the
  // build while its reply is handled.
  it->second->SetState(eTunnelStateBuildReplyReceived);
  return it->second;
}

std::shared_ptr<InboundTunnel> Tunnels::GetPendingInboundTunnel(uint32_t replyMsgID) {
  return GetPendingTunnel(replyMsgID, m_PendingInboundTunnels);
}

std::shared_ptr<OutboundTunnel> Tunnels::GetPendingOutboundTunnel(uint32_t replyMsgID) {
  return GetPendingTunnel(replyMsgID, m_PendingOutboundTunnels);
}

void Tunnels::AddInboundTunnel(std::shared_ptr<InboundTunnel> newTunnel) {
  if (!AddTunnel(newTunnel)) {
    LogPrint(eLogError, "Tunnel: Tunnel with id ", newTunnel->GetTunnelID(), " already exists");
    return;
  }
  {
    // The lock must end with this block: GetNextOutboundTunnel below takes the same mutex, which
    // is not recursive.
    std::lock_guard<std::mutex> l(m_OwnTunnelsMutex);
    m_InboundTunnels.push_back(newTunnel);
  }
  if (auto pool = newTunnel->GetTunnelPool()) {
    if (pool->IsActive())
      pool->TunnelCreated(newTunnel);
    else
      newTunnel->SetTunnelPool(nullptr);
    return;
  }
  // One of the manager's own one-hop tunnels: an outbound tunnel back
  // through the same router answers into it.
  auto config = std::make_shared<TunnelConfig>(newTunnel->GetInvertedPeers(), newTunnel->GetNextTunnelID(),
                                               newTunnel->GetNextIdentHash(), 0);
  CreateTunnel<OutboundTunnel>(std::move(config), nullptr, GetNextOutboundTunnel());
}

void Tunnels::AddOutboundTunnel(std::shared_ptr<OutboundTunnel> newTunnel) {
  {
    std::lock_guard<std::mutex> l(m_OwnTunnelsMutex);
    m_OutboundTunnels.push_back(newTunnel);
  }
  auto pool = newTunnel->GetTunnelPool();
  // A pool stopped during the build gets no new tunnel, and the tunnel lives on without one.
  if (pool && pool->IsActive())
    pool->TunnelCreated(newTunnel);
  else
    newTunnel->SetTunnelPool(nullptr);
}

// Returns a copy, so callers can iterate without the mutex while their pointers keep the tunnels
// alive.
std::vector<std::shared_ptr<InboundTunnel> > Tunnels::GetInboundTunnels() const {
  std::lock_guard<std::mutex> l(m_OwnTunnelsMutex);
  return {m_InboundTunnels.begin(), m_InboundTunnels.end()};
}

std::vector<std::shared_ptr<OutboundTunnel> > Tunnels::GetOutboundTunnels() const {
  std::lock_guard<std::mutex> l(m_OwnTunnelsMutex);
  return {m_OutboundTunnels.begin(), m_OutboundTunnels.end()};
}

// Counts the whole list, whatever state its tunnels are in.
int Tunnels::CountInboundTunnels() const {
  std::lock_guard<std::mutex> l(m_OwnTunnelsMutex);
  return static_cast<int>(m_InboundTunnels.size());
}

int Tunnels::CountOutboundTunnels() const {
  std::lock_guard<std::mutex> l(m_OwnTunnelsMutex);
  return static_cast<int>(m_OutboundTunnels.size());
}

}  // namespace tunnel
}  // namespace i2p
