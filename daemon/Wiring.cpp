/*
 * Connects the router context, network database, transports and tunnels to the modules that call
 * them, by filling those modules' callback slots. The Wire functions install lambdas that hold a
 * reference to the given instance, so that instance must stay alive until its Unwire function has
 * put empty tables back. One record per service remembers which instance is wired, and an Unwire
 * call for a different one changes nothing. The data folder, profile and transport server
 * functions are tied to no instance and have no counterpart.
 */
#include "daemon/Wiring.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/FS.h"
#include "data/RouterInfo.h"
#include "garlic/EphemeralKeySource.h"
#include "garlic/GarlicServices.h"
#include "garlic/SessionTags.h"
#include "i2np/I2NPServices.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbServices.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "router/RouterServices.h"
#include "transport/NTCP2Server.h"
#include "transport/TransportServers.h"
#include "transport/Transports.h"
#include "transport/ssu2/SSU2.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace i2p {
namespace util {

namespace {

// The instance of a service that the filled slots lead to.
template <class Service>
class WiredInstance {
 public:
  void Set(const Service& service) { m_Instance = &service; }
  const Service* Get() const { return m_Instance.load(); }
  // True when service was the wired one; it no longer is.
  bool Release(const Service& service) {
    // The exchange overwrites expected when it fails, hence the local copy. If A is wired, then B,
    // releasing A returns false and B stays recorded. Comparing and clearing in one atomic step
    // also means that only one of two simultaneous releases gets true.
    const Service* expected = &service;
    return m_Instance.compare_exchange_strong(expected, nullptr);
  }

 private:
  // Null while nothing is wired. The pointer owns nothing and does not prolong the service's life.
  std::atomic<const Service*> m_Instance{nullptr};
};

// Only the tunnels record is also read through Get; the other three serve just the check made on
// unwiring.
WiredInstance<RouterContext> g_RouterContext;
WiredInstance<i2p::data::NetDb> g_NetDb;
WiredInstance<i2p::transport::Transports> g_Transports;
WiredInstance<i2p::tunnel::Tunnels> g_Tunnels;

// The profiles take a plain function.
double WiredTunnelSuccessRate() {
  auto tunnels = g_Tunnels.Get();
  // The pointer is loaded once, so the test and the call use the same instance. With no tunnels
  // wired the rate counts as a full 100 percent.
  return tunnels ? tunnels->GetPreciseTunnelCreationSuccessRate() : 100.0;
}

// The garlic side takes an object rather than a table of functions, so this adapter forwards to
// the transports. Holding a share of the adapter does not keep the transports alive, as it stores
// a plain reference.
class GarlicTransportsEntry : public i2p::garlic::GarlicTransports {
 public:
  explicit GarlicTransportsEntry(i2p::transport::Transports& t) : m_Transports(t) {}
  void SendMessage(const i2p::data::IdentHash& ident, std::shared_ptr<I2NPMessage> msg) override {
    m_Transports.SendMessage(ident, std::move(msg));
  }

 private:
  i2p::transport::Transports& m_Transports;
};

void WireNetDbForMessages(i2p::data::NetDb& netdb) {
  I2NPNetDbEntries entries;
  entries.PostI2NPMsg = [&netdb](std::shared_ptr<const I2NPMessage> msg) { netdb.PostI2NPMsg(std::move(msg)); };
  entries.PostDatabaseSearchReplyMsg = [&netdb](std::shared_ptr<const I2NPMessage> msg) {
    netdb.PostDatabaseSearchReplyMsg(std::move(msg));
  };
  SetI2NPNetDbEntries(std::move(entries));
}

void WireNetDbForRouter(i2p::data::NetDb& netdb) {
  RouterNetDbEntries entries;
  entries.GetClosestFloodfill = [&netdb](const i2p::data::IdentHash& hash, const IdentHashSet& excluded) {
    // The slot has two parameters; the third argument is fixed to false for every request that
    // comes this way.
    return netdb.GetClosestFloodfill(hash, excluded, false);
  };
  entries.GetNumRouters = [&netdb] { return netdb.GetNumRouters(); };
  entries.GetNumLeaseSets = [&netdb] { return netdb.GetNumLeaseSets(); };
  SetRouterNetDbEntries(std::move(entries));
}

void WireTransportsForNetDb(i2p::transport::Transports& t) {
  i2p::data::NetDbTransportsEntries entries;
  entries.IsOnline = [&t] { return t.IsOnline(); };
  entries.IsRunning = [&t] { return t.IsRunning(); };
  entries.IsConnected = [&t](const i2p::data::IdentHash& h) { return t.IsConnected(h); };
  entries.IsTrustedRouter = [&t](const i2p::data::IdentHash& h) { return t.IsTrustedRouter(h); };
  entries.GetNumPeers = [&t] { return t.GetNumPeers(); };
  entries.RoutesRestricted = [&t] { return t.RoutesRestricted(); };
  entries.SendMessage = [&t](const i2p::data::IdentHash& h, std::shared_ptr<I2NPMessage> m) {
    t.SendMessage(h, std::move(m));
  };
  i2p::data::SetNetDbTransportsEntries(std::move(entries));
}

void WireTransportsForRouter(i2p::transport::Transports& t) {
  RouterTransportsEntries entries;
  entries.IsOnline = [&t] { return t.IsOnline(); };
  entries.IsConnected = [&t](const i2p::data::IdentHash& h) { return t.IsConnected(h); };
  entries.RoutesRestricted = [&t] { return t.RoutesRestricted(); };
  entries.SendMessage = [&t](const i2p::data::IdentHash& h, std::shared_ptr<I2NPMessage> m) {
    t.SendMessage(h, std::move(m));
  };
  entries.GetCongestionLevel = [&t](bool longTerm) { return t.GetCongestionLevel(longTerm); };
  SetRouterTransportsEntries(std::move(entries));
}

void WireTransportsForGarlic(i2p::transport::Transports& t) {
  i2p::garlic::SetGarlicTransports(std::make_shared<GarlicTransportsEntry>(t));
  i2p::garlic::EphemeralKeySource keys;
  // Both functions lead to the same transports object, so a key pair given back goes to the object
  // that hands pairs out.
  keys.acquire = [&t] { return t.GetNextX25519KeysPair(); };
  keys.reuse = [&t](std::shared_ptr<i2p::crypto::X25519Keys> k) { t.ReuseX25519KeysPair(std::move(k)); };
  i2p::garlic::SetEphemeralKeySource(std::move(keys));
}

void WireTunnelsForMessages(i2p::tunnel::Tunnels& tunnels) {
  I2NPTunnelsEntries entries;
  entries.PostTunnelData = [&tunnels](std::shared_ptr<I2NPMessage> msg) { tunnels.PostTunnelData(std::move(msg)); };
  // The list is passed on by reference and not copied here, whereas a single message is moved.
  entries.PostTunnelDataList = [&tunnels](I2NPMessageList& msgs) { tunnels.PostTunnelData(msgs); };
  entries.NewI2NPTunnelMessage = [&tunnels](bool endpoint) { return tunnels.NewI2NPTunnelMessage(endpoint); };
  SetI2NPTunnelsEntries(std::move(entries));
}

void WireTunnelsForRouter(i2p::tunnel::Tunnels& tunnels) {
  RouterTunnelsEntries entries;
  entries.GetCongestionLevel = [&tunnels] { return tunnels.GetCongestionLevel(); };
  // The return type is spelled out so that the pool is handed over as the garlic interface; the
  // database's table below gives the same pool under its own interface.
  entries.GetExploratoryPool = [&tunnels]() -> std::shared_ptr<i2p::garlic::GarlicTunnelPool> {
    return tunnels.GetExploratoryPool();
  };
  SetRouterTunnelsEntries(std::move(entries));
}

void WireTunnelsForNetDb(i2p::tunnel::Tunnels& tunnels) {
  i2p::data::NetDbTunnelsEntries entries;
  entries.GetPreciseTunnelCreationSuccessRate = [&tunnels] { return tunnels.GetPreciseTunnelCreationSuccessRate(); };
  entries.GetExploratoryPool = [&tunnels]() -> std::shared_ptr<i2p::data::NetDbTunnelPool> {
    return tunnels.GetExploratoryPool();
  };
  i2p::data::SetNetDbTunnelsEntries(std::move(entries));
}

}  // namespace

void WireDataFolder() {
  // Passes the directory it is called with straight to the garlic cleanup, so nothing here depends
  // on where the data folder is.
  i2p::fs::SetTagsCleanupHook([](const std::string& dir) { i2p::garlic::CleanUpTagsFiles(dir); });
}

void WireRouterContext(RouterContext& context) {
  I2NPRouterEntries entries;
  entries.ProcessGarlicMessage = [&context](std::shared_ptr<I2NPMessage> msg) {
    context.ProcessGarlicMessage(std::move(msg));
  };
  entries.ProcessDeliveryStatusMessage = [&context](std::shared_ptr<I2NPMessage> msg) {
    context.ProcessDeliveryStatusMessage(std::move(msg));
  };
  entries.IsFloodfill = [&context] { return context.IsFloodfill(); };
  entries.GetIdentHash = [&context] { return context.GetIdentHash(); };
  entries.GetSharedRouterInfo = [&context] { return context.GetSharedRouterInfo(); };
  SetI2NPRouterEntries(std::move(entries));
  // Recorded after the slots are filled; from here on UnwireRouterContext with this context will
  // empty them.
  g_RouterContext.Set(context);
}

// The slots are emptied only if this context is still the wired one, so a late call for a replaced
// context cannot cut off its successor.
void UnwireRouterContext(const RouterContext& context) {
  if (g_RouterContext.Release(context)) SetI2NPRouterEntries(I2NPRouterEntries());
}

// Installs a plain function with no database behind it, so UnwireNetDb leaves it in place. Calling
// it again just sets the same getter.
void WireProfiles() { i2p::data::SetRouterProfileGetter(&i2p::data::GetRouterProfile); }

void WireNetDb(i2p::data::NetDb& netdb) {
  WireProfiles();
  WireNetDbForMessages(netdb);
  WireNetDbForRouter(netdb);
  g_NetDb.Set(netdb);
}

void UnwireNetDb(const i2p::data::NetDb& netdb) {
  if (!g_NetDb.Release(netdb)) return;
  SetI2NPNetDbEntries(I2NPNetDbEntries());
  SetRouterNetDbEntries(RouterNetDbEntries());
}

// Registers one factory for each kind of server. A factory makes a new server on each call and
// gives the caller sole ownership, so no server exists yet after this function.
void WireTransportServers() {
  using i2p::transport::TransportServerKind;
  i2p::transport::SetTransportServerFactory(TransportServerKind::eNTCP2,
                                            [] { return std::make_unique<i2p::transport::NTCP2Server>(); });
  i2p::transport::SetTransportServerFactory(TransportServerKind::eSSU2,
                                            [] { return std::make_unique<i2p::transport::SSU2Server>(); });
}

// Wiring a second instance replaces both the slots and the record; unwiring the first one
// afterwards does nothing.
void WireTransports(i2p::transport::Transports& transports) {
  WireTransportsForNetDb(transports);
  WireTransportsForRouter(transports);
  WireTransportsForGarlic(transports);
  g_Transports.Set(transports);
}

// Undoes WireTransports in reverse order, once the release has shown that the slots belong to this
// instance. Every slot table filled there must be emptied here too, or its lambdas would keep a
// reference to transports that may be gone.
void UnwireTransports(const i2p::transport::Transports& transports) {
  if (!g_Transports.Release(transports)) return;
  i2p::garlic::SetEphemeralKeySource(i2p::garlic::EphemeralKeySource());
  i2p::garlic::SetGarlicTransports(nullptr);
  SetRouterTransportsEntries(RouterTransportsEntries());
  i2p::data::SetNetDbTransportsEntries(i2p::data::NetDbTransportsEntries());
}

void WireTunnels(i2p::tunnel::Tunnels& tunnels) {
  WireTunnelsForMessages(tunnels);
  WireTunnelsForRouter(tunnels);
  WireTunnelsForNetDb(tunnels);
  // Recorded before the getter is installed, because the getter finds the tunnels through this
  // record; the other way round, an early call would get the default of 100.
  g_Tunnels.Set(tunnels);
  i2p::data::SetTunnelSuccessRateGetter(&WiredTunnelSuccessRate);
}

// The release clears the record first, so a success rate asked for before the getter is removed
// comes out as 100 and does not touch these tunnels. The slots are then emptied in the reverse
// order of WireTunnels.
void UnwireTunnels(const i2p::tunnel::Tunnels& tunnels) {
  if (!g_Tunnels.Release(tunnels)) return;
  i2p::data::SetTunnelSuccessRateGetter(nullptr);
  i2p::data::SetNetDbTunnelsEntries(i2p::data::NetDbTunnelsEntries());
  SetRouterTunnelsEntries(RouterTunnelsEntries());
  SetI2NPTunnelsEntries(I2NPTunnelsEntries());
}

}  // namespace util
}  // namespace i2p
