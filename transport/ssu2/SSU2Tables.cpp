// The session tables, tokens and the opening of outgoing sessions.

#include "crypto/Random.h"

#include <iterator>

#include <boost/asio/post.hpp>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "data/Identity.h"
#include "netdb/Profiling.h"
#include "transport/ssu2/SSU2.h"

namespace i2p {
namespace transport {

namespace {

uint64_t NewToken() {
  uint64_t token = 0;
  i2p::crypto::RandBytes(&token, sizeof(token));
  return token ? token : 1;  // 0 stands for no token
}

}  // namespace

// ---------------------------------------------------------------- sessions

bool SSU2Server::AddSession(std::shared_ptr<SSU2Session> session) {
  if (!session || !m_Sessions.emplace(session->GetConnID(), session).second) return false;
  if (session->GetState() != eSSU2SessionStatePeerTest) AddSessionByRouterHash(session);
  return true;
}

void SSU2Server::AddSessionByRouterHash(std::shared_ptr<SSU2Session> session) {
  if (!session) return;
  auto ident = session->GetRemoteIdentity();
  if (!ident) return;
  std::shared_ptr<SSU2Session> oldSession, kept;
  {
    std::lock_guard<std::mutex> l(m_SessionsByRouterHashMutex);
    auto ret = m_SessionsByRouterHash.emplace(ident->GetIdentHash(), session);
    if (!ret.second) {
      oldSession = ret.first->second.lock();
      kept = oldSession && oldSession != session ? KeptOfCrossing(oldSession, session) : nullptr;
      if (kept) {
        ret.first->second = kept;
        m_CrossingSessions[ident->GetIdentHash()] = kept == session ? oldSession : session;
      } else
        ret.first->second = session;
    }
  }
  if (!oldSession || oldSession == session) return;
  LogPrint(eLogWarning, "SSU2: Session to ", ident->GetIdentHash().ToBase64(), " already exists");
  if (kept) {
    // Both go on: the peer may have settled on either, and ending one here
    // would end what the peer sends over. The one that is up carries what
    // the other had queued.
    (kept == session ? oldSession : session)->MoveSendQueue(kept);
    return;
  }
  oldSession->MoveSendQueue(session);
  boost::asio::post(GetIOService(), [oldSession] {
    oldSession->RequestTermination(eSSU2TerminationReasonReplacedByNewSession);
  });
}

// Two routers that reach each other at the same moment make two sessions,
// one each way, and each may file the other's first. While one of the two
// is still in its handshake this is such a crossing: the one that is up (or
// comes up now) is kept for the router and the other finishes or fails on
// its own, so that neither side ends what the other may have settled on.
// When both are up the newcomer replaces the old one (a router that
// restarted comes back this way); of two crossing routers at most one sees
// that, as the other's second session comes up only after its own was
// filed, and that one keeps both and follows.
std::shared_ptr<SSU2Session> SSU2Server::KeptOfCrossing(const std::shared_ptr<SSU2Session>& oldSession,
                                                        const std::shared_ptr<SSU2Session>& newcomer) {
  const auto oldState = oldSession->GetState();
  if (oldState == eSSU2SessionStateClosing || oldState == eSSU2SessionStateClosingConfirmed ||
      oldState == eSSU2SessionStateTerminated)
    return nullptr;
  // an incoming session is filed once its SessionConfirmed is read, as it
  // comes up; an outgoing one once SessionCreated is, a step before
  const bool newcomerUp = newcomer->IsEstablished() || !newcomer->IsOutgoing();
  const bool oldUp = oldSession->IsEstablished();
  if (oldUp == newcomerUp) return nullptr;
  return oldUp ? oldSession : newcomer;
}

void SSU2Server::RemoveSession(uint64_t connID) {
  auto it = m_Sessions.find(connID);
  if (it == m_Sessions.end()) return;
  auto session = it->second;
  if (session->GetState() != eSSU2SessionStatePeerTest) {
    if (auto ident = session->GetRemoteIdentity()) {
      std::lock_guard<std::mutex> l(m_SessionsByRouterHashMutex);
      auto it1 = m_SessionsByRouterHash.find(ident->GetIdentHash());
      auto other = m_CrossingSessions.find(ident->GetIdentHash());
      auto twin = other != m_CrossingSessions.end() ? other->second.lock() : nullptr;
      if (it1 != m_SessionsByRouterHash.end() && it1->second.lock() == session) {
        // the other one of a crossing takes the entry over
        if (twin && twin != session && twin->GetState() != eSSU2SessionStateTerminated)
          it1->second = twin;
        else
          m_SessionsByRouterHash.erase(it1);
        if (other != m_CrossingSessions.end()) m_CrossingSessions.erase(other);
      } else if (other != m_CrossingSessions.end() && (!twin || twin == session))
        m_CrossingSessions.erase(other);
      // a newer session to the same router keeps its entry
    }
  }
  if (m_LastSession == session) m_LastSession = nullptr;
  m_Sessions.erase(it);
}

void SSU2Server::RequestRemoveSession(uint64_t connID) {
  boost::asio::post(GetIOService(), [this, connID] { RemoveSession(connID); });
}

std::shared_ptr<SSU2Session> SSU2Server::FindSession(const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_SessionsByRouterHashMutex);
  auto it = m_SessionsByRouterHash.find(ident);
  if (it == m_SessionsByRouterHash.end()) return nullptr;
  auto session = it->second.lock();
  if (session && session->GetState() != eSSU2SessionStateTerminated) return session;
  m_SessionsByRouterHash.erase(it);
  return nullptr;
}

bool SSU2Server::AddPendingOutgoingSession(std::shared_ptr<SSU2Session> session) {
  if (!session) return false;
  std::lock_guard<std::mutex> l(m_PendingOutgoingSessionsMutex);
  return m_PendingOutgoingSessions.emplace(session->GetRemoteEndpoint(), session).second;
}

std::shared_ptr<SSU2Session> SSU2Server::FindPendingOutgoingSession(const Endpoint& ep) const {
  std::lock_guard<std::mutex> l(m_PendingOutgoingSessionsMutex);
  auto it = m_PendingOutgoingSessions.find(ep);
  return it != m_PendingOutgoingSessions.end() ? it->second : nullptr;
}

bool SSU2Server::CheckPendingOutgoingSession(const Endpoint& ep, bool peerTest) {
  auto session = FindPendingOutgoingSession(ep);
  if (!session) return false;
  // the session's own thread may be establishing it right now
  if (peerTest) boost::asio::post(GetIOService(), [session] { session->SendPeerTestWhenEstablished(); });
  return true;
}

std::future<void> SSU2Server::GetSSU2Sessions(std::map<uint64_t, std::shared_ptr<SSU2Session> >& sessions) {
  auto done = std::make_shared<std::promise<void> >();
  auto future = done->get_future();
  boost::asio::post(GetIOService(), [this, &sessions, done] {
    sessions.clear();
    sessions.insert(m_Sessions.begin(), m_Sessions.end());
    done->set_value();
  });
  return future;
}

// ---------------------------------------------------------------- relays and peer tests

bool SSU2Server::AddRelay(uint32_t tag, std::shared_ptr<SSU2Session> session) {
  return m_Relays.emplace(tag, session).second;
}

void SSU2Server::RemoveRelay(uint32_t tag) { m_Relays.erase(tag); }

std::shared_ptr<SSU2Session> SSU2Server::FindRelaySession(uint32_t tag) {
  auto it = m_Relays.find(tag);
  if (it == m_Relays.end()) return nullptr;
  auto session = it->second.lock();
  if (session && session->IsEstablished()) return session;
  m_Relays.erase(it);
  return nullptr;
}

bool SSU2Server::AddPeerTest(uint32_t nonce, std::shared_ptr<SSU2Session> session, uint64_t ts) {
  return m_PeerTests.emplace(nonce, std::make_pair(std::weak_ptr<SSU2Session>(session), ts)).second;
}

std::shared_ptr<SSU2Session> SSU2Server::GetPeerTest(uint32_t nonce) {
  auto it = m_PeerTests.find(nonce);
  if (it == m_PeerTests.end()) return nullptr;
  auto session = it->second.first.lock();
  m_PeerTests.erase(it);
  return session;
}

bool SSU2Server::AddRequestedPeerTest(uint32_t nonce, std::shared_ptr<SSU2Session> session, uint64_t ts) {
  return m_RequestedPeerTests.emplace(nonce, std::make_pair(std::weak_ptr<SSU2Session>(session), ts)).second;
}

std::shared_ptr<SSU2Session> SSU2Server::GetRequestedPeerTest(uint32_t nonce) {
  auto it = m_RequestedPeerTests.find(nonce);
  if (it == m_RequestedPeerTests.end()) return nullptr;
  auto session = it->second.first.lock();
  m_RequestedPeerTests.erase(it);
  return session;
}

std::shared_ptr<SSU2Session> SSU2Server::GetRandomPeerTestSession(uint8_t transports,
                                                                  const i2p::data::IdentHash& excluded) {
  if (m_Sessions.empty()) return nullptr;
  const size_t start = m_Rng() % m_Sessions.size();
  auto qualifies = [transports, &excluded](const std::shared_ptr<SSU2Session>& s) {
    if (!s->IsEstablished() || !(s->GetRemotePeerTestTransports() & transports) ||
        s->GetRemoteVersion() < SSU2_MIN_VERSION_FOR_PEER_TEST)
      return false;
    auto ident = s->GetRemoteIdentity();
    return ident && ident->GetIdentHash() != excluded;
  };
  auto first = std::next(m_Sessions.begin(), static_cast<std::ptrdiff_t>(start));
  for (auto it = first; it != m_Sessions.end(); ++it)
    if (qualifies(it->second)) return it->second;
  for (auto it = m_Sessions.begin(); it != first; ++it)
    if (qualifies(it->second)) return it->second;
  return nullptr;
}

// ---------------------------------------------------------------- connected recently

bool SSU2Server::IsConnectedRecently(const Endpoint& ep, bool longWindow) const {
  if (!ep.port() || ep.address().is_unspecified()) return false;
  std::lock_guard<std::mutex> l(m_ConnectedRecentlyMutex);
  auto it = m_ConnectedRecently.find(ep);
  if (it == m_ConnectedRecently.end()) return false;
  const uint64_t now = i2p::util::GetSecondsSinceEpoch();
  if (it->second + (longWindow ? SSU2_CONNECTED_RECENTLY_LONG : SSU2_CONNECTED_RECENTLY_SHORT) >= now) return true;
  if (longWindow) m_ConnectedRecently.erase(it);  // too old for either window
  return false;
}

void SSU2Server::AddConnectedRecently(const Endpoint& ep, uint64_t ts) {
  if (!ep.port() || ep.address().is_unspecified() ||
      ts + SSU2_CONNECTED_RECENTLY_LONG < i2p::util::GetSecondsSinceEpoch())
    return;
  std::lock_guard<std::mutex> l(m_ConnectedRecentlyMutex);
  auto ret = m_ConnectedRecently.emplace(ep, ts);
  if (!ret.second && ts > ret.first->second) ret.first->second = ts;
}

bool SSU2Server::IsInTouchWith(const Endpoint& ep) const {
  if (IsConnectedRecently(ep, true) || FindPendingOutgoingSession(ep)) return true;
  auto sent = m_SentRecently.find(ep);
  if (sent != m_SentRecently.end() && sent->second + SSU2_CONNECTED_RECENTLY_LONG >= i2p::util::GetSecondsSinceEpoch())
    return true;
  for (const auto& it : m_Sessions) {
    const auto state = it.second->GetState();
    if (state != eSSU2SessionStatePeerTest && state != eSSU2SessionStateTerminated &&
        it.second->GetRemoteEndpoint() == ep)
      return true;
  }
  return false;
}

// ---------------------------------------------------------------- tokens

uint64_t SSU2Server::FindOutgoingToken(const Endpoint& ep) {
  auto it = m_OutgoingTokens.find(ep);
  if (it == m_OutgoingTokens.end()) return 0;
  if (it->second.second >= i2p::util::GetSecondsSinceEpoch() + SSU2_TOKEN_EXPIRATION_THRESHOLD)
    return it->second.first;
  m_OutgoingTokens.erase(it);
  return 0;
}

void SSU2Server::UpdateOutgoingToken(const Endpoint& ep, uint64_t token, uint32_t exp) {
  m_OutgoingTokens[ep] = {token, exp};
}

uint64_t SSU2Server::GetIncomingToken(const Endpoint& ep) {
  const auto now = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch());
  auto it = m_IncomingTokens.find(ep);
  if (it != m_IncomingTokens.end()) {
    if (it->second.second >= now + SSU2_TOKEN_EXPIRATION_THRESHOLD) return it->second.first;
    m_IncomingTokens.erase(it);
  }
  const uint64_t token = NewToken();
  m_IncomingTokens.emplace(ep, std::make_pair(token, now + SSU2_TOKEN_EXPIRATION_TIMEOUT));
  return token;
}

std::pair<uint64_t, uint32_t> SSU2Server::NewIncomingToken(const Endpoint& ep) {
  const auto now = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch());
  auto& entry = m_IncomingTokens[ep];
  entry = {NewToken(), now + SSU2_NEXT_TOKEN_EXPIRATION_TIMEOUT};
  return entry;
}

// ---------------------------------------------------------------- connecting

bool SSU2Server::CreateSession(std::shared_ptr<const i2p::data::RouterInfo> router,
                               std::shared_ptr<const i2p::data::RouterInfo::Address> address, bool peerTest) {
  if (!router || !address) return false;
  // A session to the router that is up or in its handshake, or our attempt
  // to it still waiting for an answer, tells the transports how it ends, as
  // a new attempt would: for them it is one under way, not a failed one
  // that marks the router unreachable and drops what waits for it.
  if (auto existing = FindSession(router->GetIdentHash())) {
    if (peerTest && existing->IsEstablished())
      boost::asio::post(GetIOService(), [existing] { existing->SendPeerTest(); });
    const auto state = existing->GetState();
    return state != eSSU2SessionStateClosing && state != eSSU2SessionStateClosingConfirmed;
  }
  // whether the attempt pending at ep is one to this router
  auto toRouter = [&router](const std::shared_ptr<SSU2Session>& pending) {
    auto ident = pending ? pending->GetRemoteIdentity() : nullptr;
    return ident && ident->GetIdentHash() == router->GetIdentHash();
  };
  bool usable = !address->host.is_unspecified() && address->port;
  if (usable) {
    if (IsInReservedRange(address->host)) return false;
    const Endpoint ep(address->host, static_cast<uint16_t>(address->port));
    auto pending = FindPendingOutgoingSession(ep);
    if (CheckPendingOutgoingSession(ep, peerTest)) return toRouter(pending);
  }
  auto session = std::make_shared<SSU2Session>(*this, router, address);
  if (!usable && router->HasProfile()) {
    // a router without a published host may still be where it was lately
    auto profile = router->GetProfile();
    if (profile && profile->HasLastEndpoint(address->IsV4())) {
      auto ep = profile->GetLastEndpoint();
      if (IsConnectedRecently(ep, false)) {
        auto pending = FindPendingOutgoingSession(ep);
        if (CheckPendingOutgoingSession(ep, peerTest)) return toRouter(pending);
        session->SetRemoteEndpoint(ep);
        usable = true;
      }
    }
  }
  // nobody else holds the session yet: its callback is set here
  if (peerTest) session->SendPeerTestWhenEstablished();
  if (usable) {
    boost::asio::post(GetIOService(), [session] { session->Connect(); });
    return true;
  }
  if (address->UsesIntroducer()) {
    boost::asio::post(GetIOService(), [this, session] { ConnectThroughIntroducer(session); });
    return true;
  }
  return false;
}

}  // namespace transport
}  // namespace i2p
