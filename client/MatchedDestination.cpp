/*
 * Keeps the lease set of one remote destination at hand and uses it to choose the last hop of
 * outbound tunnels. Start installs the object as the pool's peer selector and begins the lookup; a
 * lookup that comes back empty arms a timer that repeats it. SelectPeers takes the pool's standard
 * path and appends a gateway from the stored lease set. The lookup and the path choice share that
 * lease set through m_RemoteMutex, and callbacks hold only weak references, so they do nothing
 * once the destination is gone.
 */
#include "client/MatchedDestination.h"

#include <vector>

#include "base/Log.h"
#include "client/AddressBook.h"
#include "crypto/Random.h"
#include "data/LeaseSet.h"
#include "data/RouterInfo.h"
#include "destination/DestinationNetDb.h"

namespace i2p {
namespace client {

MatchedTunnelDestination::MatchedTunnelDestination(const data::PrivateKeys& keys, const std::string& remoteName,
                                                   NameResolver& names, const util::Mapping* params)
    : RunnableClientDestination(keys, false, params), m_RemoteName(remoteName), m_Names(names) {}

MatchedTunnelDestination::~MatchedTunnelDestination() {
  // Does nothing if Stop has already run, since the running flag is then false.
  Stop();
  // The pool holds the selector without owning it, and may outlive us.
  if (auto pool = GetClientTunnelPool()) pool->UnsetCustomPeerSelector();
}

void MatchedTunnelDestination::Start() {
  if (m_IsRunning.exchange(true)) return;
  RunnableClientDestination::Start();
  if (!m_ResolveTimer) m_ResolveTimer = std::make_shared<boost::asio::steady_timer>(GetService());
  if (auto pool = GetClientTunnelPool()) pool->SetCustomPeerSelector(this);
  ResolveCurrentLeaseSet();
}

void MatchedTunnelDestination::Stop() {
  if (!m_IsRunning.exchange(false)) return;
  RunnableClientDestination::Stop();
  // The thread has ended; a wait it left behind holds no reference to us.
  if (m_ResolveTimer) m_ResolveTimer->cancel();
}

void MatchedTunnelDestination::ResolveCurrentLeaseSet() {
  auto address = m_Names.ResolveName(m_RemoteName);
  if (!address || !address->IsIdentHash()) {
    LogPrint(eLogWarning, "Destination: Failed to resolve ", m_RemoteName);
    return;
  }
  {
    // The inner block releases the mutex before HandleFoundCurrentLeaseSet takes it again;
    // std::mutex can't be locked twice by one thread.
    std::lock_guard<std::mutex> l(m_RemoteMutex);
    m_RemoteIdent = address->identHash;
  }
  if (auto leaseSet = FindLeaseSet(address->identHash)) {
    HandleFoundCurrentLeaseSet(leaseSet);
    return;
  }
  // the destination's own requests hold the completion: no cycle through it
  std::weak_ptr<LeaseSetDestination> weak = weak_from_this();
  RequestDestination(address->identHash, [weak](std::shared_ptr<data::LeaseSet> leaseSet) {
    if (auto self = std::static_pointer_cast<MatchedTunnelDestination>(weak.lock()))
      self->HandleFoundCurrentLeaseSet(leaseSet);
  });
}

// A found lease set may come from any caller of ResolveCurrentLeaseSet; an
// empty one only ever from the destination's thread, which owns the timer.
void MatchedTunnelDestination::HandleFoundCurrentLeaseSet(std::shared_ptr<const data::LeaseSet> leaseSet) {
  if (leaseSet) {
    LogPrint(eLogDebug, "Destination: Resolved remote lease set for ", m_RemoteName);
    std::lock_guard<std::mutex> l(m_RemoteMutex);
    m_RemoteLeaseSet = std::move(leaseSet);
    return;
  }
  // Checking the flag keeps a late answer from arming the timer again after Stop.
  if (!m_ResolveTimer || !m_IsRunning) return;
  LogPrint(eLogDebug, "Destination: Remote lease set for ", m_RemoteName, " not found, looking again in ",
           MATCHED_RESOLVE_RETRY_INTERVAL, " s");
  // Setting a new expiry cancels a wait still pending, whose handler then gets an error and
  // returns, so lookups don't pile up.
  m_ResolveTimer->expires_after(std::chrono::seconds(MATCHED_RESOLVE_RETRY_INTERVAL));
  std::weak_ptr<LeaseSetDestination> weak = weak_from_this();
  m_ResolveTimer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = std::static_pointer_cast<MatchedTunnelDestination>(weak.lock())) self->ResolveCurrentLeaseSet();
  });
}

std::shared_ptr<const data::LeaseSet> MatchedTunnelDestination::GetRemoteLeaseSet() const {
  std::lock_guard<std::mutex> l(m_RemoteMutex);
  return m_RemoteLeaseSet;
}

bool MatchedTunnelDestination::SelectPeers(i2p::tunnel::Path& path, int hops, bool inbound) {
  auto pool = GetClientTunnelPool();
  if (!pool) return false;
  auto nextHop = [pool](std::shared_ptr<const data::RouterInfo> prev, bool reverse, bool endpoint) {
    return pool->SelectNextHop(std::move(prev), reverse, endpoint);
  };
  if (!pool->StandardSelectPeers(path, hops, inbound, nextHop)) return false;
  if (inbound) return true;
  auto leaseSet = GetRemoteLeaseSet();
  if (!leaseSet) return true;
  if (leaseSet->IsExpired()) {
    ResolveCurrentLeaseSet();  // the cache may answer at once
    leaseSet = GetRemoteLeaseSet();
    // leaseSet can't be empty here: a stored lease set is only ever replaced by another one, never
    // cleared.
    if (leaseSet->IsExpired()) return true;
  }
  auto leases = leaseSet->GetNonExpiredLeases(true);
  std::shared_ptr<const data::RouterInfo> gateway;
  // Draws leases at random without putting them back, so each is tried at most once and the loop
  // ends. With three leases and r = 7, 7 % 3 = 1 picks the second; if its router isn't found, two
  // remain.
  while (!gateway && !leases.empty()) {
    uint32_t r;
    i2p::crypto::RandBytes(&r, sizeof(r));
    auto it = leases.begin() + r % leases.size();
    gateway = GetDestinationNetDb()->FindRouter((*it)->tunnelGateway);
    leases.erase(it);
  }
  if (gateway) {
    path.Add(gateway);
    LogPrint(eLogDebug, "Destination: Found OBEP matching IBGW");
  } else {
    // Not a failure: the path keeps its standard hops and the tunnel can still be built, only
    // without the matching end.
    LogPrint(eLogWarning, "Destination: Could not find proper IBGW for matched outbound tunnel");
  }
  return true;
}

}  // namespace client
}  // namespace i2p
