// The order in which the transports to a peer are tried.

#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"

namespace i2p {
namespace transport {

using i2p::data::RouterInfo;

namespace {

// Both tables name the same five transports once each, IPv6 ahead of IPv4 and the mesh transport
// last, so they differ only in whether NTCP2 or SSU2 leads.
constexpr uint8_t kNTCP2Priority[] = {RouterInfo::eNTCP2V6, RouterInfo::eNTCP2V4, RouterInfo::eSSU2V6,
                                      RouterInfo::eSSU2V4, RouterInfo::eNTCP2V6Mesh};
constexpr uint8_t kSSU2Priority[] = {RouterInfo::eSSU2V6, RouterInfo::eSSU2V4, RouterInfo::eNTCP2V6,
                                     RouterInfo::eNTCP2V4, RouterInfo::eNTCP2V6Mesh};
constexpr uint8_t kSSU2Bits = RouterInfo::eSSU2V4 | RouterInfo::eSSU2V6;
constexpr uint8_t kNTCP2Bits = RouterInfo::eNTCP2V4 | RouterInfo::eNTCP2V6;

// The table decides the order and the mask decides membership: NTCP2V4 and SSU2V4 with
// kSSU2Priority give SSU2V4, then NTCP2V4. Entries already in the vector stay in front.
void AppendInOrder(std::vector<uint8_t>& priority, const uint8_t (&table)[5], uint8_t transports) {
  for (uint8_t t : table)
    if (transports & t) priority.push_back(t);
}

}  // namespace

// Whether a post-quantum SSU2 session can be made: our server speaks above
// version 2 and neither of the peer's SSU2 addresses is a plain one.
static bool IsPostQuantumSSU2(const TransportServer* server, const RouterInfo& r) {
  if (!server || server->GetVersion() <= 2) return false;
  auto v4 = r.GetSSU2V4Address(), v6 = r.GetSSU2V6Address();
  return !(v4 && v4->v == 2) && !(v6 && v6->v == 2);
}

// Rebuilds the peer's list from scratch, with published transports ahead of the other compatible
// ones, and restarts the attempt counter along with it. A peer without a router keeps its old list
// and counter.
void Transports::SetPriority(std::shared_ptr<Peer> peer) {
  auto r = peer->router;
  if (!r) return;
  uint8_t compatible = i2p::context.GetRouterInfo().GetCompatibleTransports(false) &
                       r->GetCompatibleTransports(true);
  uint8_t direct = compatible & r->GetPublishedTransports();
  peer->numAttempts = 0;
  peer->priority.clear();
  std::shared_ptr<i2p::data::RouterProfile> profile = r->HasProfile() ? r->GetProfile() : nullptr;
  bool isReal = profile ? profile->IsReal() : true;
  bool ssu2First = false;
  if (isReal) {
    const FirstTransport first = m_FirstTransport;
    ssu2First = first == FirstTransport::Random ? (Random() & 1) : first == FirstTransport::SSU2;
  }
  if (ssu2First && (compatible & kSSU2Bits)) {
    const bool pq = IsPostQuantumSSU2(m_SSU2Server.get(), *r);
    // A peer without a profile has counted as real up to here. Its profile is asked for only when
    // SSU2 would lead, and if that does not show a real router, NTCP2 leads instead. A
    // post-quantum session skips the question and keeps SSU2 in front.
    if (!pq && !profile) {
      profile = r->GetProfile();
      isReal = profile && profile->IsReal();
      if (!isReal) ssu2First = false;
    }
  } else
    ssu2First = false;
  const auto& table = ssu2First ? kSSU2Priority : kNTCP2Priority;
  if (direct) {
    if (!isReal && (direct & kNTCP2Bits)) {
      // The full direct mask must leave compatible before SSU2 is cut from it, or the published
      // SSU2 transports would return in the second pass. With NTCP2V4 and SSU2V4 both published,
      // only NTCP2V4 gets listed.
      compatible &= ~direct;  // an unknown router is met over TCP first
      direct &= ~kSSU2Bits;
    }
    AppendInOrder(peer->priority, table, direct);
    // Transports just listed leave the set, so the second pass cannot repeat them.
    compatible &= ~direct;
  }
  if (compatible) AppendInOrder(peer->priority, table, compatible);
  if (peer->priority.empty()) {
    // no address left: the UDP endpoint the router last came from, when recent
    const uint8_t shared = i2p::context.GetRouterInfo().GetCompatibleTransports(false) &
                           r->GetCompatibleTransports(false);
    // Only the family of the stored endpoint is considered, so this fallback adds at most one
    // entry.
    if ((shared & kSSU2Bits) && r->HasProfile() && m_SSU2Server) {
      auto ep = r->GetProfile()->GetLastEndpoint();
      if (!ep.address().is_unspecified() && ep.port()) {
        if (ep.address().is_v4()) {
          if ((shared & RouterInfo::eSSU2V4) && m_SSU2Server->IsConnectedRecently(ep, false))
            peer->priority.push_back(RouterInfo::eSSU2V4);
        } else if ((shared & RouterInfo::eSSU2V6) && m_SSU2Server->IsConnectedRecently(ep, true))
          peer->priority.push_back(RouterInfo::eSSU2V6);
      }
    }
  }
}

}  // namespace transport
}  // namespace i2p
