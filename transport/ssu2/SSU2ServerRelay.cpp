// The server's side of introductions and peer tests: starting a test with a
// router as Bob, reaching a firewalled router through one of its
// introducers, keeping introducers of our own while we are firewalled, and
// the router's reachability as the sessions' tests report it.

#include <algorithm>
#include <iterator>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "data/Identity.h"
#include "netdb/NetDb.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "transport/ssu2/SSU2.h"

namespace i2p {
namespace transport {

using i2p::data::IdentHash;
using i2p::data::RouterInfo;

namespace {

// The introducer's address of a family when it can take a connection.
std::shared_ptr<const RouterInfo::Address> UsableIntroducerAddress(std::shared_ptr<const RouterInfo::Address> addr,
                                                                   const SSU2Server& server) {
  // Port 0, an unset host or a reserved range means that we could not connect there, even if the
  // router offers to introduce.
  if (!addr || !addr->IsIntroducer() || addr->host.is_unspecified() || !addr->port ||
      server.IsInReservedRange(addr->host))
    return nullptr;
  return addr;
}

}  // namespace

// ---------------------------------------------------------------- peer tests

void SSU2Server::StartPeerTest(std::shared_ptr<const RouterInfo> router, bool v4) {
  if (!router) return;
  auto address = v4 ? router->GetSSU2V4Address() : router->GetSSU2V6Address();
  if (!address) return;
  if (auto session = FindSession(router->GetIdentHash())) {
    // An existing session is the only one considered: if its address does not do peer tests in
    // this family, the request is dropped and no second session is opened.
    auto sessionAddress = session->GetAddress();
    if (!sessionAddress || !sessionAddress->IsPeerTesting() || (v4 ? !sessionAddress->IsV4() : !sessionAddress->IsV6()))
      return;
    // the "SSU2" thread may be establishing it right now, with something
    // else to run when it is
    boost::asio::post(GetIOService(), [session] { session->SendPeerTestWhenEstablished(); });
    return;
  }
  CreateSession(router, address, true);
}

int SSU2Server::GetRouterStatus(bool v4) const {
  // The number passes through unchanged, so the SSU2_ROUTER_STATUS constants have to match the
  // values of i2p::RouterStatus. HandleIntroducersUpdateTimer compares this result with one of
  // them.
  return static_cast<int>(v4 ? i2p::context.GetStatus() : i2p::context.GetStatusV6());
}

void SSU2Server::SetRouterStatus(bool v4, int status) {
  if (v4)
    i2p::context.SetStatus(static_cast<i2p::RouterStatus>(status));
  else
    i2p::context.SetStatusV6(static_cast<i2p::RouterStatus>(status));
}

void SSU2Server::SetTesting(bool v4, bool testing) {
  if (v4)
    i2p::context.SetTesting(testing);
  else
    i2p::context.SetTestingV6(testing);
}

std::shared_ptr<const RouterInfo> SSU2Server::FindRouterToForward(const IdentHash& ident) {
  auto router = i2p::data::netdb.FindRouter(ident);
  // The buffer is asked for last, so that no work goes into a record that is refused anyway.
  if (!router || router->IsUnreachable() || !i2p::data::netdb.PopulateRouterInfoBuffer(router)) return nullptr;
  return router;
}

// ---------------------------------------------------------------- through an introducer

void SSU2Server::ConnectThroughIntroducer(std::shared_ptr<SSU2Session> session) {
  // Bob is looked for in order of cost: an introducer we already have a session with, then one
  // whose handshake is under way, and last a new connection. The waiting session is handed to the
  // first one found, and no further introducer is tried here.
  if (!session) return;
  auto address = session->GetAddress();
  if (!address || !address->ssu) return;
  session->WaitForIntroduction();
  const auto& introducers = address->ssu->introducers;
  const uint64_t ts = i2p::util::GetSecondsSinceEpoch();
  std::vector<size_t> unconnected;
  for (size_t i = 0; i < introducers.size(); i++) {
    const auto& introducer = introducers[i];
    // An expiry equal to the current second counts as expired, and tag 0 means that there is none.
    if (!introducer.iTag || introducer.iExp <= ts) continue;  // never usable
    auto bob = FindSession(introducer.iH);
    if (!bob) {
      unconnected.push_back(i);
      continue;
    }
    auto bobAddress = bob->GetAddress();
    if (!bobAddress || !bobAddress->IsIntroducer()) continue;
    const uint32_t tag = introducer.iTag;
    // The callback is stored in bob, so it holds bob weakly; a strong pointer would make bob keep
    // itself alive. The waiting session is held strongly, so that it still exists when bob is
    // ready.
    bob->RunWhenEstablished([w = std::weak_ptr<SSU2Session>(bob), session, tag] {
      if (auto s = w.lock()) s->Introduce(session, tag);
    });
    return;
  }
  // The random order spreads the load over the published introducers instead of always using the
  // first.
  if (unconnected.size() > 1) std::shuffle(unconnected.begin(), unconnected.end(), m_Rng);
  std::vector<IdentHash> missing;
  std::shared_ptr<const RouterInfo> introducerRouter;
  std::shared_ptr<const RouterInfo::Address> introducerAddress;
  uint32_t tag = 0;
  // Reduced to the two SSU2 bits, this is compared with what each introducer publishes; one that
  // shares no family with us is skipped.
  const auto ownTransports = static_cast<uint8_t>(i2p::context.GetRouterInfo().GetCompatibleTransports(false) &
                                                  (RouterInfo::eSSU2V4 | RouterInfo::eSSU2V6));
  for (size_t i : unconnected) {
    const auto& introducer = introducers[i];
    auto router = FindRouter(introducer.iH);
    if (!router) {
      // Introducers whose record we lack are only noted here. They are requested after the loop,
      // and only when none of the others was usable.
      if (!i2p::data::IsRouterBanned(introducer.iH)) missing.push_back(introducer.iH);
      continue;
    }
    if (!(ownTransports & router->GetPublishedTransports())) continue;
    // The family of the address we want to reach comes first. The introducer's other family will
    // do as well if we support it, because only our own connection to the introducer runs over it.
    auto usable = UsableIntroducerAddress(router->GetSSU2Address(address->IsV4()), *this);
    if (!usable) {
      if (address->IsV4() && i2p::context.SupportsV6())
        usable = UsableIntroducerAddress(router->GetSSU2V6Address(), *this);
      else if (address->IsV6() && i2p::context.SupportsV4())
        usable = UsableIntroducerAddress(router->GetSSU2V4Address(), *this);
    }
    if (usable) {
      introducerRouter = router;
      introducerAddress = usable;
      tag = introducer.iTag;
      break;
    }
  }
  if (!introducerAddress) {
    // a later attempt can use the records asked for now
    for (const auto& ident : missing) RequestRouter(ident);
    session->Done();
    return;
  }
  const Endpoint ep(introducerAddress->host, static_cast<uint16_t>(introducerAddress->port));
  // A handshake to the same endpoint is already running, so the introduction is attached to it
  // rather than starting a second one.
  if (auto pending = FindPendingOutgoingSession(ep)) {
    pending->RunWhenEstablished([w = std::weak_ptr<SSU2Session>(pending), session, tag] {
      if (auto s = w.lock()) s->Introduce(session, tag);
    });
    return;
  }
  auto bob = std::make_shared<SSU2Session>(*this, introducerRouter, introducerAddress);
  // The callback is set before Connect, so that it is in place however soon the session is
  // established.
  bob->SetOnEstablished([w = std::weak_ptr<SSU2Session>(bob), session, tag] {
    if (auto s = w.lock()) s->Introduce(session, tag);
  });
  bob->Connect();
}

// ---------------------------------------------------------------- our introducers

bool SSU2Server::IsMaxNumIntroducers(bool v4) const {
  // The test is >= and not ==, because UpdateIntroducers appends ageing entries and the list can
  // grow beyond the maximum.
  return (v4 ? m_Introducers : m_IntroducersV6).size() >= SSU2_MAX_NUM_INTRODUCERS;
}

void SSU2Server::ScheduleIntroducersUpdateTimer(bool v4) {
  if (!m_IsPublished) return;
  auto& timer = v4 ? m_IntroducersUpdateTimer : m_IntroducersUpdateTimerV6;
  // The random part runs from 0 to the variance less one, so that the updates do not fall into a
  // fixed rhythm. Setting a new expiry cancels a wait still pending on the timer.
  timer.expires_after(std::chrono::seconds(SSU2_KEEP_ALIVE_INTERVAL + m_Rng() % SSU2_KEEP_ALIVE_INTERVAL_VARIANCE));
  timer.async_wait([this, v4](const boost::system::error_code& ecode) { HandleIntroducersUpdateTimer(ecode, v4); });
}

void SSU2Server::RescheduleIntroducersUpdateTimer(bool v4) {
  if (!m_IsPublished) return;
  auto& timer = v4 ? m_IntroducersUpdateTimer : m_IntroducersUpdateTimerV6;
  // The cancelled wait ends with operation_aborted, which the handler ignores. The published
  // introducers and our own list are emptied together, as they must describe the same sessions.
  timer.cancel();
  ClearOwnIntroducers(v4);
  (v4 ? m_Introducers : m_IntroducersV6).clear();
  // Half the usual delay, because the family has no introducers at all until this fires.
  timer.expires_after(
      std::chrono::seconds((SSU2_KEEP_ALIVE_INTERVAL + m_Rng() % SSU2_KEEP_ALIVE_INTERVAL_VARIANCE) / 2));
  timer.async_wait([this, v4](const boost::system::error_code& ecode) { HandleIntroducersUpdateTimer(ecode, v4); });
}

void SSU2Server::HandleIntroducersUpdateTimer(const boost::system::error_code& ecode, bool v4) {
  if (ecode == boost::asio::error::operation_aborted) return;
  // While a test runs the status is not settled, so nothing is changed and the next round decides.
  if (IsTesting(v4)) {
    ScheduleIntroducersUpdateTimer(v4);
    return;
  }
  if (GetRouterStatus(v4) == SSU2_ROUTER_STATUS_FIREWALLED) {
    auto address = GetLocalAddress(v4);
    // The two flags name exactly one family, here the one without introducers. This looks at the
    // list before UpdateIntroducers has had a chance to fill it.
    if (address && address->ssu && address->ssu->introducers.empty()) i2p::context.SetUnreachable(v4, !v4);
    UpdateIntroducers(v4);
    ScheduleIntroducersUpdateTimer(v4);
    return;
  }
  // reachable again: updates resume with the next test that finds us firewalled
  ClearOwnIntroducers(v4);
  (v4 ? m_Introducers : m_IntroducersV6).clear();
}

std::vector<std::shared_ptr<SSU2Session> > SSU2Server::FindIntroducers(
    size_t count, bool v4, const std::unordered_set<IdentHash>& excluded) {
  std::vector<std::shared_ptr<SSU2Session> > ret;
  if (count < 1 || m_Sessions.empty()) return ret;
  const uint64_t ts = i2p::util::GetSecondsSinceEpoch();
  const uint8_t family = v4 ? RouterInfo::eSSU2V4 : RouterInfo::eSSU2V6;
  std::vector<std::shared_ptr<SSU2Session> > candidates;
  for (const auto& it : m_Sessions) {
    const auto& s = it.second;
    // A candidate must be a session we opened, must have given us a relay tag, and must be young
    // enough to serve for a while yet.
    if (!s->IsEstablished() || !s->GetRelayTag() || !s->IsOutgoing() ||
        ts >= s->GetCreationTime() + static_cast<uint64_t>(SSU2_TO_INTRODUCER_SESSION_DURATION))
      continue;
    auto ident = s->GetRemoteIdentity();
    if (!ident || excluded.count(ident->GetIdentHash()) || !(s->GetRemoteTransports() & family)) continue;
    candidates.push_back(s);
  }
  // With no more candidates than asked for, all of them are taken; otherwise std::sample picks
  // count different ones at random.
  if (candidates.size() <= count) return candidates;
  std::sample(candidates.begin(), candidates.end(), std::back_inserter(ret), count, m_Rng);
  return ret;
}

void SSU2Server::UpdateIntroducers(bool v4) {
  const uint64_t ts = i2p::util::GetSecondsSinceEpoch();
  auto& introducers = v4 ? m_Introducers : m_IntroducersV6;
  // Sessions are sorted by age. Those below SSU2_TO_INTRODUCER_SESSION_EXPIRATION stay published
  // in newList; those past it but below SSU2_TO_INTRODUCER_SESSION_KEEP_ALIVE go to oldList,
  // unpublished yet still kept alive; older ones are dropped. All three limits count from the
  // session's creation.
  std::list<std::pair<IdentHash, uint32_t> > newList, oldList;
  std::unordered_set<IdentHash> excluded;
  for (const auto& [ident, listedTag] : introducers) {
    auto session = FindSession(ident);
    // Any introducer that still has a session is excluded, whatever its age, so that
    // FindIntroducers does not offer it as a new one.
    if (session) excluded.insert(ident);
    bool published = false;
    if (session && session->IsEstablished() && session->GetRelayTag() && session->IsOutgoing() &&
        ts < session->GetCreationTime() + static_cast<uint64_t>(SSU2_TO_INTRODUCER_SESSION_KEEP_ALIVE)) {
      session->SendKeepAlive();
      const uint32_t tag = session->GetRelayTag();
      if (ts < session->GetCreationTime() + static_cast<uint64_t>(SSU2_TO_INTRODUCER_SESSION_EXPIRATION)) {
        newList.emplace_back(ident, tag);
        published = true;
        // The router is the same but its session is a new one, so the published tag and expiry
        // must follow or others would ask with a tag that is no longer valid.
        if (listedTag != tag) {
          LogPrint(eLogDebug, "SSU2: Introducer session to  ", ident.ToBase64(), " was replaced. iTag ", listedTag,
                   "->", tag);
          UpdateOwnIntroducer(ident, v4, tag, session->GetCreationTime() + SSU2_TO_INTRODUCER_SESSION_KEEP_ALIVE);
        }
      } else
        oldList.emplace_back(ident, tag);
    }
    if (!published) RemoveOwnIntroducer(ident, v4);
  }
  size_t numReused = 0;
  if (newList.size() < SSU2_MAX_NUM_INTRODUCERS) {
    auto sessions = FindIntroducers(SSU2_MAX_NUM_INTRODUCERS - newList.size(), v4, excluded);
    // Ageing introducers are published again only if there is no fresh candidate at all; one fresh
    // session is enough to leave them in oldList.
    if (sessions.empty() && !oldList.empty()) {
      LogPrint(eLogDebug, "SSU2: No new introducers found. Trying to reuse existing");
      for (const auto& it : oldList) {
        const bool listed =
            std::any_of(newList.begin(), newList.end(), [&it](const auto& n) { return n.first == it.first; });
        if (listed) continue;
        if (auto session = FindSession(it.first)) sessions.push_back(session);
      }
      // The count makes the search below look for replacements. Clearing oldList keeps the splice
      // at the end from listing the reused ones twice.
      numReused = sessions.size();
      oldList.clear();
    }
    for (const auto& session : sessions) {
      const uint32_t expiry = session->GetCreationTime() + SSU2_TO_INTRODUCER_SESSION_KEEP_ALIVE;
      // an introducer without a tag or past its expiry is of no use to anyone
      if (!session->GetRelayTag() || expiry < ts) continue;
      auto ident = session->GetRemoteIdentity();
      if (!ident) continue;
      RouterInfo::Introducer introducer;
      introducer.iH = ident->GetIdentHash();
      introducer.iTag = session->GetRelayTag();
      introducer.iExp = expiry;
      excluded.insert(introducer.iH);
      // The session enters our list only if the router context accepted the introducer, so the two
      // stay in step.
      if (AddOwnIntroducer(introducer, v4)) {
        LogPrint(eLogDebug, "SSU2: Introducer added ", introducer.iTag, " at ",
                 i2p::data::GetIdentHashAbbreviation(introducer.iH));
        newList.emplace_back(introducer.iH, introducer.iTag);
        session->SendKeepAlive();
        if (newList.size() >= SSU2_MAX_NUM_INTRODUCERS) break;
      }
    }
  }
  introducers = newList;
  // Reused introducers are near their end, so replacements are sought even when the list is full.
  // If the maximum were 3, a list of 3 with 1 reused would give one round of the loop.
  if (introducers.size() < SSU2_MAX_NUM_INTRODUCERS || numReused) {
    // candidates are routers we have no session with at all
    excluded.clear();
    {
      std::lock_guard<std::mutex> l(m_SessionsByRouterHashMutex);
      for (const auto& it : m_SessionsByRouterHash) excluded.insert(it.first);
    }
    for (size_t i = introducers.size(); i < SSU2_MAX_NUM_INTRODUCERS + numReused; i++) {
      auto router = GetRandomIntroducer(v4, excluded);
      if (!router) {
        LogPrint(eLogDebug, "SSU2: Can't find more introducers");
        break;
      }
      // Excluded before its address is looked at, so that a router without one in this family is
      // not drawn again.
      excluded.insert(router->GetIdentHash());
      if (auto address = v4 ? router->GetSSU2V4Address() : router->GetSSU2V6Address())
        CreateSession(router, address, false);
    }
  }
  // Back at the end of the list, the unpublished ones get their keep-alive in the next round too,
  // and remain at hand for reuse.
  introducers.splice(introducers.end(), oldList);
}

// ---------------------------------------------------------------- the router context's side

bool SSU2Server::AddOwnIntroducer(const RouterInfo::Introducer& introducer, bool v4) {
  return i2p::context.AddSSU2Introducer(introducer, v4);
}

void SSU2Server::RemoveOwnIntroducer(const IdentHash& ident, bool v4) { i2p::context.RemoveSSU2Introducer(ident, v4); }

void SSU2Server::UpdateOwnIntroducer(const IdentHash& ident, bool v4, uint32_t tag, uint32_t exp) {
  i2p::context.UpdateSSU2Introducer(ident, v4, tag, exp);
}

void SSU2Server::ClearOwnIntroducers(bool v4) { i2p::context.ClearSSU2Introducers(v4); }

std::shared_ptr<const RouterInfo> SSU2Server::GetRandomIntroducer(bool v4,
                                                                  const std::unordered_set<IdentHash>& excluded) {
  return i2p::data::netdb.GetRandomSSU2Introducer(v4, excluded);
}

void SSU2Server::RequestRouter(const IdentHash& ident) { i2p::data::netdb.RequestDestination(ident, nullptr, true); }

}  // namespace transport
}  // namespace i2p
