/*
 * Queues the datagrams for one remote destination and sends them in batches, wrapped by a garlic
 * session, through an outbound tunnel to one of the remote's leases. A message enters through
 * SendMsg, which either arms a timer or flushes; the flush asks GetPathLocked for a lease set, a
 * garlic session and a path, in that order, and SendQueue then wraps and sends. One mutex guards
 * the queue, the lease set, the garlic session and the timer flag, and the private steps behind
 * the public methods expect it to be held. Flushing belongs on the owner's thread, so a sender on
 * another thread posts it there.
 */
#include "destination/DatagramSession.h"

#include <chrono>

#include "base/Log.h"
#include "data/LeaseSet.h"
#include "data/RouterInfo.h"
#include "destination/Destination.h"
#include "destination/DestinationNetDb.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/GarlicClock.h"
#include "i2np/I2NPProtocol.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace datagram {

// A null pointer leaves its hash unset, which is how a session without a path is reported.
DatagramSession::Info::Info(const uint8_t* ibgw, const uint8_t* obep, uint64_t a) : activity(a) {
  if (ibgw) IBGW = std::make_shared<data::IdentHash>(ibgw);
  if (obep) OBEP = std::make_shared<data::IdentHash>(obep);
}

// The timer is built from the member because the parameter has been moved from by then, so
// m_LocalDestination has to be declared ahead of m_FlushTimer.
DatagramSession::DatagramSession(std::shared_ptr<client::ClientDestination> localDestination,
                                 const data::IdentHash& remoteIdent)
    : m_LocalDestination(std::move(localDestination)),
      m_RemoteIdent(remoteIdent),
      m_FlushTimer(m_LocalDestination->GetService()) {}

DatagramSession::~DatagramSession() = default;

// Counts as a use, so LastActivity dates a session that has sent nothing from this moment.
void DatagramSession::Start() {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_LastUse = garlic::GetGarlicMilliseconds();
}

uint64_t DatagramSession::LastActivity() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_LastUse;
}

DatagramVersion DatagramSession::GetVersion() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Version;
}

void DatagramSession::SetVersion(DatagramVersion version) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Version = version;
}

std::shared_ptr<const data::LeaseSet> DatagramSession::GetRemoteLeaseSet() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_RemoteLeaseSet;
}

void DatagramSession::SetRemoteLeaseSet(std::shared_ptr<const data::LeaseSet> ls) {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_RemoteLeaseSet = std::move(ls);
}

bool DatagramSession::IsRatchets() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return IsRatchetsLocked();
}

// False also while no garlic session has been chosen yet.
bool DatagramSession::IsRatchetsLocked() const { return m_RoutingSession && m_RoutingSession->IsRatchets(); }

size_t DatagramSession::GetSendQueueSize() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_SendQueue.size();
}

bool DatagramSession::IsRequestingLeaseSet() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_RequestingLS;
}

// True just inside a handler that the owner's service is running; before the service runs, a flush
// is therefore posted and waits for it.
bool DatagramSession::IsOwnerThread() const {
  return m_LocalDestination->GetService().get_executor().running_in_this_thread();
}

// Callable from any thread. If the flush interval were 5 ms and the last flush at 1000, a message
// at 1002 arms the timer for 3 ms, while one at 1006 is flushed at once. A full queue or a null
// message does not wait for the interval.
void DatagramSession::SendMsg(std::shared_ptr<I2NPMessage> msg) {
  std::lock_guard<std::mutex> l(m_Mutex);
  uint64_t now = garlic::GetGarlicMilliseconds();
  m_LastUse = now;
  // A null message asks for a flush. It takes a place in the queue when there is nothing else to
  // send, since FlushLocked returns at once on an empty queue.
  if (msg || m_SendQueue.empty()) m_SendQueue.push_back(msg);
  if (msg && m_SendQueue.size() < DATAGRAM_SEND_QUEUE_MAX_SIZE && now <= m_LastFlush + DATAGRAM_MAX_FLUSH_INTERVAL) {
    // Nothing else may come soon to take it along.
    ArmFlushTimer(m_LastFlush + DATAGRAM_MAX_FLUSH_INTERVAL - now);
    return;
  }
  // Set before a posted flush has run, so that messages arriving meanwhile wait on the timer
  // instead of each posting another one.
  m_LastFlush = now;
  if (IsOwnerThread())
    FlushLocked();
  else
    PostFlush();
}

void DatagramSession::FlushSendQueue() {
  if (!IsOwnerThread()) {
    PostFlush();
    return;
  }
  std::lock_guard<std::mutex> l(m_Mutex);
  FlushLocked();
}

void DatagramSession::PostFlush() {
  // The strong reference keeps the session, and what it has queued, alive until the posted flush
  // has run; the flush timer holds a weak one.
  m_LocalDestination->Post([s = shared_from_this()]() { s->FlushSendQueue(); });
}

// A timer already running keeps its deadline, even when the new delay is shorter. The weak pointer
// lets the session be destroyed while the timer is pending.
void DatagramSession::ArmFlushTimer(uint64_t delay) {
  if (m_IsFlushTimerArmed) return;
  m_IsFlushTimerArmed = true;
  m_FlushTimer.expires_after(std::chrono::milliseconds(delay));
  std::weak_ptr<DatagramSession> weak = shared_from_this();
  m_FlushTimer.async_wait([weak](const boost::system::error_code& ecode) {
    if (auto s = weak.lock()) s->HandleFlushTimer(ecode);
  });
}

void DatagramSession::HandleFlushTimer(const boost::system::error_code& ecode) {
  std::lock_guard<std::mutex> l(m_Mutex);
  // Cleared ahead of the early return and of FlushLocked, because HoldForReply may arm the timer
  // again and would be ignored while the flag is set.
  m_IsFlushTimerArmed = false;
  if (ecode == boost::asio::error::operation_aborted || m_SendQueue.empty()) return;
  m_LastFlush = garlic::GetGarlicMilliseconds();
  FlushLocked();
}

// The queue ends up sent, held or dropped. Without a path, as when the lease set is still being
// requested, the datagrams are discarded rather than kept for its arrival; they are held just
// while the garlic session waits for its reply.
void DatagramSession::FlushLocked() {
  if (m_SendQueue.empty()) return;
  auto path = GetPathLocked();
  // A path alone is not enough: ChooseRoutingSession also accepts a session that cannot wrap yet.
  // A non-null path does imply that m_RoutingSession is set.
  if (path && path->outboundTunnel && path->remoteLease && m_RoutingSession->IsReadyToSend()) SendQueue(path);
  if (m_SendQueue.empty()) return;
  if (path && IsAwaitingReply(garlic::GetGarlicMilliseconds())) {
    HoldForReply();
    return;
  }
  m_SendQueue.clear();
}

// A new garlic session wraps nothing after its first message until the
// remote's reply has come, and another new session now would be refused by
// the remote as too soon after the first: the rest waits, its newest
// entries kept.
void DatagramSession::HoldForReply() {
  if (m_SendQueue.size() > DATAGRAM_SEND_QUEUE_MAX_SIZE) {
    LogPrint(eLogDebug, "Datagram: ", m_SendQueue.size() - DATAGRAM_SEND_QUEUE_MAX_SIZE,
             " datagrams dropped while the session to ", m_RemoteIdent.ToBase32(), " waits for its reply");
    m_SendQueue.erase(m_SendQueue.begin(), m_SendQueue.end() - DATAGRAM_SEND_QUEUE_MAX_SIZE);
  }
  // Nothing here signals the reply, so the queue is tried again by timer. Once IsAwaitingReply
  // runs out, ChooseRoutingSession looks for another session.
  ArmFlushTimer(DATAGRAM_SESSION_REPLY_POLL_INTERVAL);
}

// A session of another kind than ratchet has no such state to wait for and counts as done.
bool DatagramSession::IsHandshakeDoneLocked() const {
  auto ratchet = std::dynamic_pointer_cast<garlic::ECIESX25519AEADRatchetSession>(m_RoutingSession);
  return !ratchet || ratchet->GetState() == garlic::ECIESX25519AEADRatchetSession::eSessionStateEstablished;
}

// Version 3 lets an established garlic session pack several datagrams into
// one message; otherwise they are wrapped one by one, as long as the session
// can wrap: what is left stays queued. Either way one batch goes through the
// tunnel, under its send lock once.
void DatagramSession::SendQueue(const std::shared_ptr<garlic::GarlicRoutingPath>& path) {
  std::vector<std::shared_ptr<I2NPMessage> > garlics;
  size_t wrapped = 0;
  if (m_Version == eDatagramV3 && IsHandshakeDoneLocked()) {
    garlics = m_RoutingSession->WrapMultipleMessages(m_SendQueue);
    wrapped = m_SendQueue.size();
  } else
    for (; wrapped < m_SendQueue.size() && m_RoutingSession->IsReadyToSend(); wrapped++)
      garlics.push_back(m_RoutingSession->WrapSingleMessage(m_SendQueue[wrapped]));
  m_SendQueue.erase(m_SendQueue.begin(), m_SendQueue.begin() + static_cast<std::ptrdiff_t>(wrapped));
  // A wrap that gave nothing loses its datagram: its queue entry is already gone.
  std::erase(garlics, nullptr);
  const auto& lease = *path->remoteLease;
  auto tunnel = std::dynamic_pointer_cast<tunnel::OutboundTunnel>(path->outboundTunnel);
  // Other tunnel types have no batch call here and get the messages one by one.
  if (!tunnel) {
    for (auto& garlic : garlics) path->outboundTunnel->SendTunnelDataMsgTo(lease.tunnelGateway.data(), lease.tunnelID, garlic);
    return;
  }
  std::vector<tunnel::TunnelMessageBlock> blocks;
  for (auto& garlic : garlics) {
    blocks.push_back(tunnel::OutboundTunnel::CreateTunnelMessageBlock(lease.tunnelGateway.data(), lease.tunnelID));
    blocks.back().data = garlic;
  }
  if (!blocks.empty()) tunnel->SendTunnelDataMsgs(blocks);
}

// More than a getter: it may request the lease set, change the garlic session or build a path.
std::shared_ptr<garlic::GarlicRoutingPath> DatagramSession::GetSharedRoutingPath() {
  std::lock_guard<std::mutex> l(m_Mutex);
  return GetPathLocked();
}

// Keeps the garlic session; the next GetPathLocked builds a new path for it.
void DatagramSession::DropSharedRoutingPath() {
  std::lock_guard<std::mutex> l(m_Mutex);
  if (m_RoutingSession) m_RoutingSession->SetSharedRoutingPath(nullptr);
}

// One request runs at a time. The callback locks m_Mutex, which is held here, so it has to run
// after this method has released it.
void DatagramSession::RequestLeaseSetLocked() {
  if (m_RequestingLS) return;
  m_RequestingLS = true;
  std::weak_ptr<DatagramSession> weak = shared_from_this();
  m_LocalDestination->RequestDestination(m_RemoteIdent, [weak](std::shared_ptr<data::LeaseSet> ls) {
    if (auto s = weak.lock()) s->HandleLeaseSetUpdated(ls);
  });
}

void DatagramSession::RequestUpdatedLeaseSet() {
  std::lock_guard<std::mutex> l(m_Mutex);
  RequestLeaseSetLocked();
}

void DatagramSession::HandleLeaseSetUpdated(std::shared_ptr<const data::LeaseSet> ls) {
  std::lock_guard<std::mutex> l(m_Mutex);
  // Cleared on failure too, when ls is null, so that a later flush can ask again.
  m_RequestingLS = false;
  // A lease set that expires no later than the one held is ignored, so a late answer cannot
  // replace a newer one.
  if (ls && (!m_RemoteLeaseSet || ls->GetExpirationTime() > m_RemoteLeaseSet->GetExpirationTime()))
    m_RemoteLeaseSet = std::move(ls);
}

// A fresh choice after a path reset finds the same or a restarted garlic
// session, so the loop ends: the reset needs an acknowledgement that the
// session has just forgotten.
std::shared_ptr<garlic::GarlicRoutingPath> DatagramSession::GetPathLocked() {
  for (;;) {
    if (!m_RemoteLeaseSet || m_RemoteLeaseSet->IsExpired()) m_RemoteLeaseSet = m_LocalDestination->FindLeaseSet(m_RemoteIdent);
    if (!m_RemoteLeaseSet) {
      RequestLeaseSetLocked();
      return nullptr;
    }
    if (!ChooseRoutingSession()) return nullptr;
    auto path = m_RoutingSession->GetSharedRoutingPath();
    if (path && m_RoutingSession->IsRatchets() && m_RoutingSession->CleanupUnconfirmedTags()) {
      LogPrint(eLogDebug, "Datagram: path reset");
      m_RoutingSession->SetSharedRoutingPath(nullptr);
      m_RoutingSession = nullptr;
      continue;
    }
    if (path) RepairPath(path);
    // Asks the session instead of testing path, because RepairPath may have detached the path
    // while this local pointer still holds it.
    if (!m_RoutingSession->HasSharedRoutingPath()) return BuildPath();
    return path;
  }
}

bool DatagramSession::IsAwaitingReply(uint64_t now) const {
  return m_RoutingSession && !m_RoutingSession->IsTerminated() && !m_RoutingSession->IsReadyToSend() &&
         now < m_RoutingSessionTaken + DATAGRAM_SESSION_REPLY_WAIT;
}

// Order of preference: the current session if it can send and is not inactive, the current one
// while its reply is due, an earlier one that has become ready, then one from the destination.
// True means m_RoutingSession is set, not that it can send.
bool DatagramSession::ChooseRoutingSession() {
  if (m_RoutingSession && !m_RoutingSession->IsTerminated() && m_RoutingSession->IsReadyToSend()) {
    auto last = m_RoutingSession->GetLastActivityTimestamp();
    if (!last || !m_RoutingSession->IsInactive(garlic::GetGarlicSeconds())) return true;
  }
  uint64_t now = garlic::GetGarlicMilliseconds();
  if (IsAwaitingReply(now)) return true;
  m_RoutingSession = nullptr;
  for (auto it = m_PendingRoutingSessions.begin(); it != m_PendingRoutingSessions.end();) {
    auto session = it->lock();
    if (!session) {
      it = m_PendingRoutingSessions.erase(it);
      continue;
    }
    if (session->GetOwner() && session->IsReadyToSend()) {
      m_RoutingSession = session;
      m_PendingRoutingSessions.clear();
      return true;
    }
    ++it;
  }
  auto session = m_LocalDestination->GetRoutingSession(m_RemoteLeaseSet, true, true);
  if (!session) return false;
  session->SetAckRequestInterval(DATAGRAM_SESSION_ACK_REQUEST_INTERVAL);
  // Remembered so that it can be taken up later, should its reply come after another session has
  // replaced it.
  if (!session->GetOwner() || !session->IsReadyToSend()) m_PendingRoutingSessions.push_back(session);
  m_RoutingSession = session;
  m_RoutingSessionTaken = now;
  return true;
}

// Changes the path in place, so the garlic session sharing it sees the new tunnel or lease. Where
// no replacement exists the path is detached, and GetPathLocked goes on to BuildPath.
void DatagramSession::RepairPath(const std::shared_ptr<garlic::GarlicRoutingPath>& path) {
  if (path->outboundTunnel && !path->outboundTunnel->IsEstablished()) {
    auto pool = m_LocalDestination->GetClientTunnelPool();
    auto old = std::dynamic_pointer_cast<tunnel::OutboundTunnel>(path->outboundTunnel);
    auto next = pool ? pool->GetNextOutboundTunnel(old, garlic::GARLIC_ANY_TRANSPORTS) : nullptr;
    if (next)
      path->outboundTunnel = next;
    else
      m_RoutingSession->SetSharedRoutingPath(nullptr);
  }
  if (path->remoteLease &&
      path->remoteLease->ExpiresWithin(DATAGRAM_SESSION_LEASE_HANDOVER_WINDOW, DATAGRAM_SESSION_LEASE_HANDOVER_FUDGE)) {
    if (!m_RemoteLeaseSet) {
      LogPrint(eLogWarning, "DatagramSession: no cached remote lease set for ", m_RemoteIdent.ToBase32());
      m_RoutingSession->SetSharedRoutingPath(nullptr);
      return;
    }
    uint32_t current = path->remoteLease->tunnelID;
    // The lease running out may still count as non-expired, so it is excluded by its tunnel ID.
    // With leases 7 and 9 and 7 in use, 9 is taken; with 7 alone the path is dropped, and
    // BuildPath may pick 7 again while it lasts.
    auto leases = m_RemoteLeaseSet->GetNonExpiredLeasesExcluding(
        [current](const data::Lease& lease) { return lease.tunnelID == current; });
    if (leases.empty())
      m_RoutingSession->SetSharedRoutingPath(nullptr);
    else
      path->remoteLease = leases[m_LocalDestination->GetRng()() % leases.size()];
  }
}

std::shared_ptr<garlic::GarlicRoutingPath> DatagramSession::BuildPath() {
  if (!m_RemoteLeaseSet) {
    LogPrint(eLogWarning, "DatagramSession: no remote lease set found for ", m_RemoteIdent.ToBase32());
    return nullptr;
  }
  auto leases = m_RemoteLeaseSet->GetNonExpiredLeases();
  // Also keeps the modulo below from dividing by zero.
  if (leases.empty()) return nullptr;
  auto lease = leases[m_LocalDestination->GetRng()() % leases.size()];
  // An unknown gateway router puts no limit on the transports; a known one narrows the choice of
  // tunnel to those it is compatible with.
  uint8_t mask = garlic::GARLIC_ANY_TRANSPORTS;
  if (auto router = client::GetDestinationNetDb()->FindRouter(lease->tunnelGateway))
    mask = router->GetCompatibleTransports(false);
  auto pool = m_LocalDestination->GetClientTunnelPool();
  auto tunnel = pool ? pool->GetNextOutboundTunnel(nullptr, mask) : nullptr;
  if (!tunnel) return nullptr;
  auto path = std::make_shared<garlic::GarlicRoutingPath>();
  path->outboundTunnel = tunnel;
  path->remoteLease = lease;
  m_RoutingSession->SetSharedRoutingPath(path);
  return path;
}

// Flushes on the calling thread, without the check SendMsg makes, so it has to be called on the
// owner's. The flush interval is passed over.
void DatagramSession::Ack() {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_LastUse = garlic::GetGarlicMilliseconds();
  if (auto path = GetPathLocked()) path->updateTime = static_cast<uint32_t>(garlic::GetGarlicSeconds());
  if (!IsRatchetsLocked()) return;
  // With no datagram waiting, an empty entry gives the ratchet session a message to wrap.
  if (m_SendQueue.empty()) m_SendQueue.push_back(nullptr);
  m_LastFlush = m_LastUse;
  FlushLocked();
}

std::shared_ptr<DatagramSession::Info> DatagramSession::GetSessionInfo() const {
  std::lock_guard<std::mutex> l(m_Mutex);
  const uint8_t* ibgw = nullptr;
  const uint8_t* obep = nullptr;
  // Declared outside the branches so that the lease and tunnel behind the raw pointers stay owned
  // until Info has made its own hashes.
  std::shared_ptr<garlic::GarlicRoutingPath> path;
  if (m_RoutingSession && m_RoutingSession->HasSharedRoutingPath()) path = m_RoutingSession->GetSharedRoutingPath();
  if (path) {
    if (path->remoteLease) ibgw = path->remoteLease->tunnelGateway.data();
    if (auto tunnel = std::dynamic_pointer_cast<tunnel::OutboundTunnel>(path->outboundTunnel))
      obep = tunnel->GetEndpointIdentHash().data();
  }
  return std::make_shared<Info>(ibgw, obep, m_LastUse);
}

}  // namespace datagram
}  // namespace i2p
