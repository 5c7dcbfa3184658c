// The peer table: sending, connecting, session establishment and closing,
// cleanup.

#include <exception>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/NetDb.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "transport/IntermediateQueue.h"
#include "transport/Transports.h"
#include "transport/TransportsService.h"

namespace i2p {
namespace transport {

using i2p::data::IdentHash;
using i2p::data::RouterInfo;

SessionFuture Transports::SendMessage(const IdentHash& ident, std::shared_ptr<I2NPMessage> msg) {
  if (!m_IsOnline) {
    // the sender learns at once that nothing goes out, not by time-out
    if (msg) msg->Drop();
    return {};
  }
  MessageList msgs;
  msgs.push_back(std::move(msg));
  return SendMessages(ident, std::move(msgs));
}

SessionFuture Transports::SendMessages(const IdentHash& ident, MessageList&& msgs) {
  // The future shares its state with the task's callable: what PostMessages
  // did not hand on must go with the call, or it lives as long as a holder
  // of the future (a tunnel keeps it), and drop callbacks that hold the
  // tunnel itself would keep both for ever.
  auto task = std::make_shared<std::packaged_task<std::shared_ptr<TransportSession>()> >(
      [this, ident, msgs = std::move(msgs)]() mutable {
        // An exception thrown in here is stored in the future by packaged_task and doesn't reach
        // Run.
        auto session = PostMessages(ident, msgs);
        msgs.clear();
        return session;
      });
  auto future = task->get_future();
  // std::function needs a copyable callable and packaged_task can only be moved, hence the shared
  // pointer captured by the lambda.
  Post([task] { (*task)(); });
  return future;
}

bool Transports::IsConnected(const IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  return m_Peers.count(ident) > 0;
}

size_t Transports::GetNumPeers() const {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  return m_Peers.size();
}

void Transports::ErasePeer(const IdentHash& ident) {
  // Must stay declared before the lock: locals are destroyed in reverse order. An unknown ident is
  // ignored. The peer's queue isn't dropped here, so callers that give a peer up call Done
  // afterwards.
  std::shared_ptr<Peer> peer;  // released after the mutex
  std::lock_guard<std::mutex> l(m_PeersMutex);
  auto it = m_Peers.find(ident);
  if (it == m_Peers.end()) return;
  peer = std::move(it->second);
  m_Peers.erase(it);
}

// Sends over an open session or leaves the messages with a connecting peer. A null result covers
// loopback, refusal and queueing alike, so it doesn't mean failure: queued messages go out later
// from AddSessionToPeer.
std::shared_ptr<TransportSession> Transports::PostMessages(const IdentHash& ident, MessageList& msgs) {
  if (ident == i2p::context.GetIdentHash()) {
    // to ourselves: processed as if received
    for (auto& m : msgs) m_LoopbackHandler.PutNextMessage(std::move(m));
    m_LoopbackHandler.Flush();
    return nullptr;
  }
  // Whatever is turned away here goes with its drop callback: a sender must
  // not take a refusal for a send in flight and wait for its time-out.
  if (RoutesRestricted() && !IsRestrictedPeer(ident)) {
    DropMessages(msgs);
    return nullptr;
  }
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    auto it = m_Peers.find(ident);
    if (it != m_Peers.end()) {
      // A terminated entry counts as absent, so that CreatePeer below begins with a fresh one and
      // a new set of attempts.
      if (it->second->isTerminated)
        m_Peers.erase(it);
      else
        peer = it->second;
    }
  }
  if (!peer) {
    peer = CreatePeer(ident);
    if (!peer) {
      DropMessages(msgs);
      return nullptr;
    }
  }
  if (peer->IsConnected()) {
    // AddSessionToPeer appends, so the front is the session that has been up longest.
    auto session = peer->sessions.front();
    session->SendI2NPMessages(msgs);
    return session;
  }
  return QueueDelayed(ident, peer, msgs);
}

// A new entry for an outgoing need, connecting; null when the router is not
// to be contacted or the connection could not start.
std::shared_ptr<Peer> Transports::CreatePeer(const IdentHash& ident) {
  if (i2p::data::IsRouterBanned(ident)) return nullptr;
  try {
    auto r = i2p::data::netdb.FindRouter(ident);
    // A router without a record passes this test, and ConnectToPeer then requests the record. A
    // known one is refused if marked unreachable, if we share no way to reach it, or if it is old;
    // an old one with high bandwidth is still tried.
    if (r && (r->IsUnreachable() || !r->IsReachableFrom(i2p::context.GetRouterInfo()) ||
              (r->GetVersion() < PEER_MIN_VERSION && !r->IsHighBandwidth())))
      return nullptr;
    auto peer = std::make_shared<Peer>(r, i2p::util::GetSecondsSinceEpoch());
    {
      std::lock_guard<std::mutex> l(m_PeersMutex);
      peer = m_Peers.emplace(ident, peer).first->second;  // an entry that appeared meanwhile wins
    }
    // On false ConnectToPeer has already erased the entry, so the caller has only its own messages
    // left to drop.
    if (!ConnectToPeer(ident, peer)) return nullptr;  // no transport left
    return peer;
  } catch (std::exception& ex) {
    LogPrint(eLogError, "Transports: PostMessages exception:", ex.what());
  }
  return nullptr;
}

// The longer the queue of a connecting peer, the stricter this gets: everything is taken at first,
// then only messages without a drop callback, and at the limit the peer is given up. Nothing is
// sent from here, so the result is null on each path.
std::shared_ptr<TransportSession> Transports::QueueDelayed(const IdentHash& ident,
                                                           std::shared_ptr<Peer> peer,
                                                           MessageList& msgs) {
  const size_t n = peer->delayedMessages.size();
  // n is the length before this batch, so the batch that reaches the limit is still handled; the
  // next one ends the peer.
  if (n >= MAX_NUM_DELAYED_MESSAGES) {
    LogPrint(eLogWarning, "Transports: Delayed messages queue size to ", ident.ToBase64(),
             " exceeds ", MAX_NUM_DELAYED_MESSAGES);
    EndPeer(ident, peer, msgs);
    return nullptr;
  }
  // The ban is looked up only by the batch that crosses the threshold. For a threshold T, one
  // message arriving at n = T-1 triggers it, while at n = T it is skipped, which spares a lookup
  // for each message.
  if (n < CHECK_PROFILE_NUM_DELAYED_MESSAGES &&
      n + msgs.size() >= CHECK_PROFILE_NUM_DELAYED_MESSAGES && i2p::data::IsRouterBanned(ident)) {
    LogPrint(eLogWarning, "Transports: Router ", ident.ToBase64(), " is banned. Peer dropped");
    EndPeer(ident, peer, msgs);
    return nullptr;
  }
  if (n <= NUM_DELAYED_MESSAGES_DROPPABLE) {
    // splice moves the list nodes without copying and leaves msgs empty.
    peer->delayedMessages.splice(peer->delayedMessages.end(), msgs);
    return nullptr;
  }
  // Past the droppable mark, a message with a callback is dropped, as its sender gets to know and
  // can react. One without a callback would vanish silently, so it is still queued.
  for (auto& m : msgs) {
    if (!m) continue;
    if (m->dropCallback)
      m->Drop();
    else
      peer->delayedMessages.push_back(std::move(m));
  }
  msgs.clear();
  return nullptr;
}

// A connecting peer given up: nothing it queued nor the new messages will go
// out (a session that comes up later makes a new entry), so all are dropped.
void Transports::EndPeer(const IdentHash& ident, std::shared_ptr<Peer> peer, MessageList& msgs) {
  // peer is held by value, so it survives the removal of its table entry and Done can still work
  // on it.
  ErasePeer(ident);
  peer->Done();
  DropMessages(msgs);
}

// True means that something is under way, either a connection or a request for the router's
// record. False means that the peer is gone from the table, and callers must not queue to it.
bool Transports::ConnectToPeer(const IdentHash& ident, std::shared_ptr<Peer> peer) {
  if (!peer->router) {
    auto r = i2p::data::netdb.FindRouter(ident);
    if (r) {
      std::lock_guard<std::mutex> l(m_PeersMutex);
      // The mutex is for readers on other threads, which may look at the router of a peer in the
      // table.
      peer->SetRouter(r);
      // Counterpart of ScheduleBufferToDelete in HandlePeerDisconnected: the record is needed
      // again for connecting.
      r->CancelBufferToDelete();
    }
  }
  if (peer->router) return ConnectByPriority(ident, peer);
  if (i2p::data::IsRouterBanned(ident)) {
    LogPrint(eLogWarning, "Transports: Router ", ident.ToBase64(), " is banned. Peer dropped");
    ErasePeer(ident);
    peer->Done();
    return false;
  }
  LogPrint(eLogInfo, "Transports: RouterInfo for ", ident.ToBase64(), " not found, requested");
  // The answer comes back through RequestComplete, which posts it to the manager's thread,
  // whichever thread calls the callback. Until then messages gather in the peer's delayed queue.
  i2p::data::netdb.RequestDestination(
      ident, [this, ident](std::shared_ptr<RouterInfo> r) { RequestComplete(r, ident); }, true);
  return true;
}

// numAttempts is both the count of tries and the index of the next one, and it outlives the call.
// With priority A, B, C, if A can't start and B does, it returns true with numAttempts 2. If B
// then fails, HandlePeerDisconnected leads back here and C is tried; after that 3 >= 3 gives the
// peer up. peer->router must be set.
bool Transports::ConnectByPriority(const IdentHash& ident, std::shared_ptr<Peer> peer) {
  if (peer->priority.empty()) SetPriority(peer);
  while (true) {
    if (peer->numAttempts >= static_cast<int>(peer->priority.size())) {
      LogPrint(eLogInfo, "Transports: No compatible addresses available");
      // The router is blamed only if our own connectivity is not limited and its addresses suit
      // us; otherwise the failure may be on our side.
      if (!i2p::context.IsLimitedConnectivity() &&
          peer->router->IsReachableFrom(i2p::context.GetRouterInfo()))
        i2p::data::netdb.SetUnreachable(ident, true);
      ErasePeer(ident);  // first: other threads look at the peers in the table
      peer->Done();
      return false;
    }
    const uint8_t t = peer->priority[peer->numAttempts++];
    if (ConnectWith(t, peer->router)) return true;
  }
}

// One attempt over transport bit t; false to go on with the next one.
bool Transports::ConnectWith(uint8_t t, std::shared_ptr<const RouterInfo> router) {
  // A missing address counts as reserved, so a single test covers both cases and the address may
  // be dereferenced after it.
  auto reserved = [this](const std::shared_ptr<RouterInfo::Address>& a) {
    return !a || IsInReservedRange(a->host);
  };
  switch (t) {
    case RouterInfo::eNTCP2V4:
    case RouterInfo::eNTCP2V6: {
      if (!m_NTCP2Server) return false;
      auto address = t == RouterInfo::eNTCP2V6 ? router->GetPublishedNTCP2V6Address()
                                               : router->GetPublishedNTCP2V4Address();
      if (reserved(address)) return false;
      return m_NTCP2Server->Connect(router, address);
    }
    case RouterInfo::eSSU2V4:
    case RouterInfo::eSSU2V6: {
      if (!m_SSU2Server) return false;
      auto address = t == RouterInfo::eSSU2V6 ? router->GetSSU2V6Address() : router->GetSSU2V4Address();
      // The order matters: the first test also rules out a null address.
      if (reserved(address) || !address->IsReachableSSU()) return false;
      return m_SSU2Server->Connect(router, address);
    }
    case RouterInfo::eNTCP2V6Mesh: {
      if (!m_NTCP2Server) return false;
      auto address = router->GetYggdrasilAddress();
      if (!address) return false;
      return m_NTCP2Server->Connect(router, address);
    }
    default:
      LogPrint(eLogError, "Transports: Unknown transport ", static_cast<int>(t));
      return false;
  }
}

void Transports::RequestComplete(std::shared_ptr<const RouterInfo> router, const IdentHash& ident) {
  Post([this, router, ident] { HandleRequestComplete(router, ident); });
}

void Transports::HandleRequestComplete(std::shared_ptr<const RouterInfo> router, const IdentHash& ident) {
  std::shared_ptr<Peer> peer, erased;
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    auto it = m_Peers.find(ident);
    if (it != m_Peers.end()) {
      if (router) {
        peer = it->second;
      } else {
        // not Done: a session that came in meanwhile stays up
        erased = std::move(it->second);
        m_Peers.erase(it);
      }
    }
  }
  if (!router) {
    LogPrint(eLogInfo, "Transports: RouterInfo not found, failed to send messages");
    // the waiting messages have nowhere to go now
    if (erased) DropMessages(erased->delayedMessages);
    return;
  }
  if (peer && !peer->router) {
    LogPrint(eLogDebug, "Transports: RouterInfo for ", ident.ToBase64(), " found, trying to connect");
    {
      std::lock_guard<std::mutex> l(m_PeersMutex);
      peer->SetRouter(router);
    }
    // A session may have come in from the router while its record was being fetched, and then no
    // second connection is needed.
    if (!peer->IsConnected()) ConnectToPeer(ident, peer);
  }
}

// The task holds only a weak pointer, so a queued notice doesn't keep a session alive; if the
// session is gone by the time the task runs, nothing happens.
void Transports::PeerConnected(std::weak_ptr<TransportSession> session) {
  Post([this, session] {
    if (auto s = session.lock()) HandlePeerConnected(s);
  });
}

void Transports::PeerDisconnected(std::weak_ptr<TransportSession> session) {
  Post([this, session] {
    if (auto s = session.lock()) HandlePeerDisconnected(s);
  });
}

void Transports::UpdatePeerParams(std::shared_ptr<const RouterInfo> router) {
  if (!router) return;
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    auto it = m_Peers.find(router->GetIdentHash());
    if (it == m_Peers.end()) return;
    peer = it->second;
  }
  // Done on a copied pointer after the mutex is released, so the table isn't blocked meanwhile;
  // the copy keeps the peer alive even if it is erased.
  peer->UpdateParams(router);
}

static bool IsOwnDatabaseStore(const std::shared_ptr<I2NPMessage>& msg) {
  // A DatabaseStore payload begins with the 32-byte key of the stored entry. The length is tested
  // first, so that a shorter payload, say 31 bytes, gives false and isn't read beyond its end.
  return msg && msg->GetTypeID() == eI2NPDatabaseStore && msg->GetPayloadLength() >= 32 &&
         i2p::context.GetIdentHash() == IdentHash(msg->GetPayload());
}

void Transports::HandlePeerConnected(std::shared_ptr<TransportSession> session) {
  auto remote = session->GetRemoteIdentity();
  if (!remote) return;
  const IdentHash ident = remote->GetIdentHash();
  auto it = m_Peers.find(ident);  // only this thread writes the table
  if (it != m_Peers.end()) {
    AddSessionToPeer(it->second, session);
  } else {
    if (RoutesRestricted() && !IsRestrictedPeer(ident)) {
      LogPrint(eLogWarning, "Transports: Closing untrusted inbound connection from ", ident.ToBase64());
      session->Done();
      return;
    }
    if (!session->IsOutgoing()) session->SendLocalRouterInfo(false);
    i2p::data::UpdateRouterProfile(ident, [](std::shared_ptr<i2p::data::RouterProfile> p) {
      if (p) p->Connected();
    });
    auto peer = std::make_shared<Peer>(i2p::data::netdb.FindRouter(ident), i2p::util::GetSecondsSinceEpoch());
    peer->sessions.push_back(session);
    // The record serves only the constructor: a connected peer holds none, as in AddSessionToPeer.
    // The peer isn't in the table yet, so these changes need no mutex.
    peer->router = nullptr;
    std::lock_guard<std::mutex> l(m_PeersMutex);
    m_Peers.emplace(ident, peer);
  }
  // Counts sessions and not peers, so two sessions with the same router count twice;
  // HandlePeerDisconnected takes them off one by one.
  ChangeSubnetCount(session, 1);
}

void Transports::AddSessionToPeer(std::shared_ptr<Peer> peer, std::shared_ptr<TransportSession> session) {
  const IdentHash ident = session->GetRemoteIdentity()->GetIdentHash();
  const int attempts = peer->numAttempts;
  if (attempts > 1) {
    uint8_t failed = 0;
    // Transports are bits, so failed collects each one tried before the last. With priority A, B,
    // C and attempts 3, the loop gives A|B, while C, at index 2, is the one that worked.
    for (int i = 0; i < attempts - 1 && i < static_cast<int>(peer->priority.size()); i++)
      failed |= peer->priority[i];
    i2p::data::netdb.ExcludeReachableTransports(ident, failed);
  }
  if (peer->router && attempts > 0 && attempts <= static_cast<int>(peer->priority.size())) {
    const uint8_t t = peer->priority[attempts - 1];
    if (t == RouterInfo::eNTCP2V4 || t == RouterInfo::eNTCP2V6 || t == RouterInfo::eNTCP2V6Mesh)
      i2p::data::UpdateRouterProfile(ident, [](std::shared_ptr<i2p::data::RouterProfile> p) {
        if (p) p->Connected();
      });
    i2p::data::netdb.SetUnreachable(ident, false);
  }
  // If the session is lost later, connecting begins again with the preferred transport.
  peer->numAttempts = 0;
  // A session opened to deliver our own record needs no extra copy of it, as the queued message is
  // that record, and it is given a short time-out because it has served its purpose after that.
  if (!peer->delayedMessages.empty() && IsOwnDatabaseStore(peer->delayedMessages.front()))
    session->SetTerminationTimeout(ROUTER_DATABASE_STORE_TIMEOUT);
  else
    session->SendLocalRouterInfo(false);
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    peer->router = nullptr;  // a connected peer holds no record: see GetRandomPeer
    peer->sessions.push_back(session);
  }
  // Goes after our own RouterInfo, if that was sent, and in the order of queueing. Only the
  // manager's thread handles the queue, so the mutex isn't needed.
  session->SendI2NPMessages(peer->delayedMessages);
  peer->delayedMessages.clear();
}

void Transports::HandlePeerDisconnected(std::shared_ptr<TransportSession> session) {
  auto remote = session->GetRemoteIdentity();
  if (!remote) return;
  const IdentHash ident = remote->GetIdentHash();
  auto it = m_Peers.find(ident);
  if (it != m_Peers.end()) {
    auto peer = it->second;
    // Taken before the session is removed, as it tells a lost session from a failed attempt. After
    // a lost session the attempts start from zero; after a failed one numAttempts is kept, so
    // ConnectToPeer goes on with the next transport.
    const bool wasConnected = peer->IsConnected();
    {
      std::lock_guard<std::mutex> l(m_PeersMutex);
      peer->sessions.remove(session);
    }
    if (peer->sessions.empty()) {
      if (!peer->delayedMessages.empty()) {
        if (wasConnected) peer->numAttempts = 0;
        ConnectToPeer(ident, peer);
      } else {
        // Nothing is waiting to be sent, so there is no reason to reconnect.
        ErasePeer(ident);
        auto r = i2p::data::netdb.FindRouter(ident);
        if (r && !r->IsUpdated()) r->ScheduleBufferToDelete();
      }
    }
  }
  ChangeSubnetCount(session, -1);
}

void Transports::ChangeSubnetCount(std::shared_ptr<TransportSession> session, int delta) {
  if (!m_IsCheckReserved) return;
  auto network = GetNetworkAddress(session);
  if (network.is_unspecified()) return;
  std::lock_guard<std::mutex> l(m_SubnetsMutex);
  // Only a rise creates an entry, and one that falls to zero is erased, so the map holds just the
  // subnets in use. Two sessions give 2, closing them gives 1 and then no entry; a further -1
  // finds nothing and is ignored.
  if (delta > 0) {
    m_Subnets[network] += delta;
    return;
  }
  auto it = m_Subnets.find(network);
  if (it == m_Subnets.end()) return;
  it->second += delta;
  if (it->second <= 0) m_Subnets.erase(it);
}

void Transports::ScheduleCleanup(int seconds) {
  // Setting a new expiry cancels a pending wait, whose handler then gets operation_aborted and
  // does nothing. This way a single chain of cleanups keeps running.
  m_Service->peerCleanupTimer.expires_after(std::chrono::seconds(seconds));
  m_Service->peerCleanupTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec != boost::asio::error::operation_aborted) HandlePeerCleanupTimer();
  });
}

void Transports::HandlePeerCleanupTimer() {
  CleanupPeers(i2p::util::GetSecondsSinceEpoch());
  // A family is tested again while its test is still marked as running, or if we have an SSU2
  // address for it but don't know its status yet.
  const bool testV4 = i2p::context.GetTesting() ||
                      (i2p::context.GetRouterInfo().GetSSU2V4Address() &&
                       i2p::context.GetStatus() == eRouterStatusUnknown);
  const bool testV6 = i2p::context.GetTestingV6() ||
                      (i2p::context.GetRouterInfo().GetSSU2V6Address() &&
                       i2p::context.GetStatusV6() == eRouterStatusUnknown);
  if (testV4 || testV6) PeerTest(testV4, testV6);
  // Armed only after the work is done, so cleanups can't overlap. A draw of 44 gives 44 % 15 = 14
  // and the next run in 44 seconds; a draw of 45 gives 30.
  ScheduleCleanup(PEER_CLEANUP_INTERVAL + static_cast<int>(Random() % PEER_CLEANUP_VARIANCE));
}

void Transports::CleanupPeers(uint64_t now) {
  std::list<std::shared_ptr<Peer> > removed;
  std::list<std::shared_ptr<TransportSession> > gone;  // released after the mutex
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    for (auto it = m_Peers.begin(); it != m_Peers.end();) {
      auto& peer = it->second;
      // Dead sessions are taken out first, so that IsConnected below judges only what is left.
      // They move to gone, because releasing the last reference may destroy a session, which
      // shouldn't happen under the mutex.
      for (auto s = peer->sessions.begin(); s != peer->sessions.end();) {
        if (!*s || !(*s)->IsEstablished()) {
          gone.push_back(*s);
          s = peer->sessions.erase(s);
        } else
          ++s;
      }
      // The limit is inclusive: with a time-out of T seconds, a peer created at 1000 is kept at
      // 1000 + T and removed from the next second on.
      if (peer->IsConnected() || peer->creationTime + SESSION_CREATION_TIMEOUT >= now) {
        // A peer that is still connecting has no session to send over, but its update time moves
        // on all the same. The random part spreads the updates, so that peers don't all get them
        // in the same pass.
        if (peer->nextRouterInfoUpdateTime < now) {
          if (!peer->sessions.empty()) peer->sessions.front()->SendLocalRouterInfo(true);
          peer->nextRouterInfoUpdateTime = now + PEER_ROUTER_INFO_UPDATE_INTERVAL +
                                           Random() % PEER_ROUTER_INFO_UPDATE_INTERVAL_VARIANCE;
        }
        ++it;
      } else {
        LogPrint(eLogWarning, "Transports: Session to peer ", it->first.ToBase64(),
                 " has not been created in ", SESSION_CREATION_TIMEOUT, " seconds");
        // Marks the peer for whoever still holds a pointer to it once the table entry is gone.
        peer->isTerminated = true;
        removed.push_back(peer);
        it = m_Peers.erase(it);
      }
    }
  }
  // Runs after the mutex is released: std::mutex can't be locked twice by one thread, and code
  // reached from Done may ask for the peer table.
  for (auto& p : removed) p->Done();
}

}  // namespace transport
}  // namespace i2p
