/*
 * Forwards the tunnel layer's router lookups, random picks and profile updates to the global
 * network database, through an object that can be swapped at run time. Callers get the installed
 * object from one atomic pointer, which starts out at the forwarding implementation and goes back
 * to it when null is stored. A caller holds a shared reference, so a swap does not destroy an
 * object still in use.
 */
#include "tunnel/TunnelNetDb.h"

#include <utility>

#include "base/AtomicSharedPtr.h"
#include "data/RouterInfo.h"
#include "netdb/NetDb.h"
#include "netdb/Profiling.h"

namespace i2p {
namespace tunnel {

namespace {

class GlobalNetDb : public TunnelNetDb {
 public:
  std::shared_ptr<const i2p::data::RouterInfo> FindRouter(const i2p::data::IdentHash& ident) const override {
    return i2p::data::netdb.FindRouter(ident);
  }
  void RequestRouter(const i2p::data::IdentHash& ident) override {
    i2p::data::netdb.RequestDestination(ident, nullptr, true);
  }
  std::shared_ptr<const i2p::data::RouterInfo> GetRandomRouter(std::shared_ptr<const i2p::data::RouterInfo> previous,
                                                               bool reverse, bool endpoint, bool clientTunnel,
                                                               i2p::data::PeerOrdering* ordering) const override {
    return i2p::data::netdb.GetRandomRouter(std::move(previous), reverse, endpoint, clientTunnel, ordering);
  }
  std::shared_ptr<const i2p::data::RouterInfo> GetHighBandwidthRandomRouter(
      std::shared_ptr<const i2p::data::RouterInfo> previous, bool reverse, bool endpoint,
      i2p::data::PeerOrdering* ordering) const override {
    return i2p::data::netdb.GetHighBandwidthRandomRouter(std::move(previous), reverse, endpoint, ordering);
  }
  bool IsBad(const i2p::data::RouterInfo& router) const override {
    auto profile = router.GetProfile();
    return profile && profile->IsBad();
  }
  void TunnelNonReplied(const i2p::data::IdentHash& ident, int numHops) override {
    // numHops is captured by value, so the callback stays valid even if it runs after this method
    // has returned.
    i2p::data::UpdateRouterProfile(ident, [numHops](std::shared_ptr<i2p::data::RouterProfile> profile) {
      if (profile) profile->TunnelNonReplied(numHops);
    });
  }
};

std::shared_ptr<TunnelNetDb> DefaultNetDb() {
  static auto global = std::make_shared<GlobalNetDb>();
  return global;
}

i2p::util::AtomicSharedPtr<TunnelNetDb>& InstalledNetDb() {
  // Starting from the default instead of an empty pointer is what keeps GetTunnelNetDb from
  // returning null before the first SetTunnelNetDb.
  static i2p::util::AtomicSharedPtr<TunnelNetDb> current{DefaultNetDb()};
  return current;
}

}  // namespace

std::shared_ptr<TunnelNetDb> GetTunnelNetDb() { return InstalledNetDb().load(); }

void SetTunnelNetDb(std::shared_ptr<TunnelNetDb> netDb) { InstalledNetDb().store(netDb ? std::move(netDb) : DefaultNetDb()); }

}  // namespace tunnel
}  // namespace i2p
