// IP bans, restricted routes, peer tests and the online switch.

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "netdb/NetDb.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "transport/TransportsService.h"

namespace i2p {
namespace transport {

using i2p::data::IdentHash;
using i2p::data::RouterInfo;

// Expiry is kept in monotonic seconds, so changes to the wall clock neither shorten nor prolong a
// ban. The random part keeps bans set together from all ending together.
bool Transports::AddBan(const boost::asio::ip::address& addr) {
  const uint64_t expires = i2p::util::GetMonotonicSeconds() + IP_BAN_DURATION + Random() % IP_BAN_VARIANCE;
  std::lock_guard<std::mutex> l(m_BanMutex);
  return m_BanList.emplace(addr, expires).second;  // an existing ban keeps its expiry
}

// A ban ends in the very second of its expiry, the same boundary CleanupBanList uses. An expired
// entry is erased on lookup, which is why even this query changes the table.
bool Transports::IsBanned(const boost::asio::ip::address& addr) {
  std::lock_guard<std::mutex> l(m_BanMutex);
  auto it = m_BanList.find(addr);
  if (it == m_BanList.end()) return false;
  if (it->second > i2p::util::GetMonotonicSeconds()) return true;
  m_BanList.erase(it);
  return false;
}

// Removes expired bans for addresses that nobody asks about again, which IsBanned alone would
// leave in the table.
void Transports::CleanupBanList() {
  const uint64_t now = i2p::util::GetMonotonicSeconds();
  std::lock_guard<std::mutex> l(m_BanMutex);
  for (auto it = m_BanList.begin(); it != m_BanList.end();)
    it = it->second <= now ? m_BanList.erase(it) : std::next(it);
}

void Transports::ScheduleBanListCleanup() {
  m_Service->banListCleanupTimer.expires_after(
      std::chrono::seconds(BAN_LIST_CLEANUP_INTERVAL + Random() % BAN_LIST_CLEANUP_VARIANCE));
  m_Service->banListCleanupTimer.async_wait([this](const boost::system::error_code& ec) {
    // CancelTimers makes the pending wait finish with this error, and returning without rearming
    // stops the cycle.
    if (ec == boost::asio::error::operation_aborted) return;
    CleanupBanList();
    ScheduleBanListCleanup();
  });
}

// Replaces the whole list; it does not add to it. Names are lowercased in a copy before the
// lookup, so the caller's strings keep their case.
void Transports::RestrictRoutesToFamilies(const std::vector<std::string>& families) {
  std::lock_guard<std::mutex> l(m_FamilyMutex);
  m_TrustedFamilies.clear();
  auto& table = i2p::data::netdb.GetFamilies();
  for (auto name : families) {
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const int32_t id = table.GetFamilyID(name);
    // Id 0 must stay out of the list, because GetRestrictedPeer uses 0 to mean that no family was
    // chosen.
    if (id) m_TrustedFamilies.push_back(id);
  }
}

void Transports::RestrictRoutesToRouters(const std::vector<IdentHash>& routers) {
  std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
  m_TrustedRouters.clear();
  m_TrustedRouters.insert(routers.begin(), routers.end());
}

// Either list alone is enough to restrict routes. The two mutexes are taken one after the other
// and never together, so no lock order between them arises.
bool Transports::RoutesRestricted() const {
  {
    std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
    if (!m_TrustedRouters.empty()) return true;
  }
  std::lock_guard<std::mutex> l(m_FamilyMutex);
  return !m_TrustedFamilies.empty();
}

bool Transports::IsTrustedRouter(const IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
  return !m_TrustedRouters.empty() && m_TrustedRouters.count(ident) > 0;
}

// True means the peer belongs to the trusted routers or families, not that it is shut out. A
// listed router matches by hash even without a netdb record, while the family check needs the
// record. With both lists empty the answer is false for every peer.
bool Transports::IsRestrictedPeer(const IdentHash& ident) const {
  if (IsTrustedRouter(ident)) return true;
  auto r = i2p::data::netdb.FindRouter(ident);
  if (!r) return false;
  std::lock_guard<std::mutex> l(m_FamilyMutex);
  for (auto id : m_TrustedFamilies)
    if (r->IsFamily(id)) return true;
  return false;
}

// Families take precedence: once one is listed, the router list is not consulted here, even if the
// netdb finds no member. The choice is copied out under the lock and the netdb is asked after its
// release. Null is a possible result.
std::shared_ptr<const RouterInfo> Transports::GetRestrictedPeer() const {
  int32_t family = 0;
  {
    std::lock_guard<std::mutex> l(m_FamilyMutex);
    if (m_TrustedFamilies.size() == 1)
      family = m_TrustedFamilies[0];
    else if (m_TrustedFamilies.size() > 1)
      family = m_TrustedFamilies[Random() % m_TrustedFamilies.size()];
  }
  if (family) return i2p::data::netdb.GetRandomRouterInFamily(family);
  IdentHash chosen;
  {
    std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
    if (m_TrustedRouters.empty()) return nullptr;
    auto it = m_TrustedRouters.begin();
    if (m_TrustedRouters.size() > 1) std::advance(it, Random() % m_TrustedRouters.size());
    chosen = *it;
  }
  return i2p::data::netdb.FindRouter(chosen);
}

// Does nothing under restricted routes, limited connectivity, a proxy or a missing SSU2 server.
// PeerTestFamily calls the server without checking it first, so this guard has to stay ahead of
// it.
void Transports::PeerTest(bool ipv4, bool ipv6) {
  if (RoutesRestricted() || i2p::context.IsLimitedConnectivity() || !m_SSU2Server ||
      m_SSU2Server->UsesProxy())
    return;
  if (ipv4 && i2p::context.SupportsV4()) PeerTestFamily(true);
  if (ipv6 && i2p::context.SupportsV6()) PeerTestFamily(false);
}

// Five routers; the first at once unless a test runs already, every other
// one a little later than the one before.
void Transports::PeerTestFamily(bool v4) {
  LogPrint(eLogInfo, "Transports: Started peer test ", v4 ? "IPv4" : "IPv6");
  // Our own hash is in the set from the start, so we are never picked, and a final size below 2
  // means that no router was found.
  std::unordered_set<IdentHash> excluded{i2p::context.GetIdentHash()};
  int delay = 0;
  for (int i = 0; i < PEER_TEST_NUM_ROUTERS; i++) {
    auto router = i2p::data::netdb.GetRandomSSU2PeerTestRouter(v4, excluded);
    if (!router) continue;
    // Read anew on each pass, because the first immediate test sets the flag that sends later
    // routers down the delayed path.
    const bool testing = v4 ? i2p::context.GetTesting() : i2p::context.GetTestingV6();
    if (testing) {
      // The delay accumulates: draws of 5000 and 7000 start tests after 5000 and 12000 ms.
      delay += PEER_TEST_DELAY_INTERVAL + Random() % PEER_TEST_DELAY_VARIANCE;
      auto timer = std::make_shared<boost::asio::steady_timer>(m_Service->io, std::chrono::milliseconds(delay));
      // The handler holds the timer's shared pointer, since destroying the timer would cancel the
      // wait. The server is checked again because it may be gone by the time the delay ends.
      timer->async_wait([this, timer, router, v4](const boost::system::error_code& ec) {
        if (ec != boost::asio::error::operation_aborted && m_SSU2Server)
          m_SSU2Server->StartPeerTest(router, v4);
      });
    } else {
      if (v4)
        i2p::context.SetTesting(true);
      else
        i2p::context.SetTestingV6(true);
      m_SSU2Server->StartPeerTest(router, v4);
    }
    excluded.insert(router->GetIdentHash());
  }
  if (excluded.size() < 2)
    LogPrint(eLogWarning, "Transports: Can't find routers for peer test ", v4 ? "IPv4" : "IPv6");
}

void Transports::SchedulePeerTest() {
  m_Service->peerTestTimer.expires_after(
      std::chrono::seconds(PEER_TEST_INTERVAL + Random() % PEER_TEST_VARIANCE));
  m_Service->peerTestTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    PeerTest(true, true);
    SchedulePeerTest();
  });
}

void Transports::DetectExternalIP() {
  // PeerTest would return at once under restricted routes, so the status is set to OK here without
  // a test.
  if (RoutesRestricted()) {
    LogPrint(eLogInfo, "Transports: Restricted routes enabled, not detecting IP");
    i2p::context.SetStatus(eRouterStatusOK);
  } else if (m_SSU2Server)
    PeerTest(true, true);
  else
    LogPrint(eLogWarning, "Transports: Can't detect external IP. SSU or SSU2 is not available");
}

void Transports::SetOnline(bool online) {
  // The exchange returns the previous state in one atomic step, so repeated or concurrent reports
  // of the same state trigger the reaction only once.
  if (m_IsOnline.exchange(online) == online) return;
  if (!online)
    i2p::context.SetError(eRouterErrorOffline);
  else
    PeerTest(true, true);
}

}  // namespace transport
}  // namespace i2p
