/*
 * Connects the control interface to the running process: RunningRouter answers each call by
 * reading or steering the process-wide router, netdb, transport, tunnel and client objects. It
 * keeps no state of its own, so figures are read afresh on each call. Where a service may be
 * absent, nullopt says it is not there, while an empty string or list says it is there with
 * nothing to show. Other code gets the class only through MakeRunningRouter, as the interface
 * type.
 */
#include "console/I2PControlRouter.h"

#include "version.h"
#include "client/AddressBook.h"
#include "client/ClientContext.h"
#include "client/I2PTunnel.h"
#include "client/UDPTunnel.h"
#include "console/DaemonControl.h"
#include "destination/Destination.h"
#include "netdb/NetDb.h"
#include "protocols/sam/SAMBridge.h"
#include "protocols/sam/SAMSession.h"
#include "protocols/sam/SAMSocket.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"

namespace i2p {
namespace client {

namespace {

// A null destination gives an empty string, so callers pass on what they hold without a check.
std::string AddressOf(const std::shared_ptr<const ClientDestination>& destination) {
  return destination ? GetB32Address(destination->GetIdentHash()) : std::string();
}

class RunningRouter final : public I2PControlRouter {
 public:
  // Each figure comes from its own call with no lock held across them, so the values can be from
  // slightly different moments and need not add up.
  RouterFigures ReadFigures() const override {
    RouterFigures f;
    // i2p::context is the router's, i2p::client::context the client side's. Inside this namespace
    // a bare context would mean the client one, so the names are written out.
    f.uptimeSeconds = i2p::context.GetUptime();
    f.version = VANTRO_VERSION;
    auto shared = i2p::client::context.GetSharedLocalDestination();
    f.sharedDestinationReady = shared && shared->IsReady();
    f.knownPeers = static_cast<int>(i2p::data::netdb.GetNumRouters());
    f.activePeers = static_cast<int>(i2p::transport::transports.GetNumPeers());
    f.floodfills = static_cast<int>(i2p::data::netdb.GetNumFloodfills());
    f.leaseSets = static_cast<int>(i2p::data::netdb.GetNumLeaseSets());
    auto& t = i2p::transport::transports;
    f.inbound1s = t.GetInBandwidth();
    f.inbound15s = t.GetInBandwidth15s();
    f.outbound1s = t.GetOutBandwidth();
    f.outbound15s = t.GetOutBandwidth15s();
    f.transit15s = t.GetTransitBandwidth15s();
    // Byte totals go into doubles, which hold whole numbers exactly up to 2^53, far beyond the 2
    // GiB at which an int would overflow.
    f.received = static_cast<double>(t.GetTotalReceivedBytes());
    f.sent = static_cast<double>(t.GetTotalSentBytes());
    f.transitSent = static_cast<double>(t.GetTotalTransitTransmittedBytes());
    // Status and error are passed on by number, so renumbering the values behind them changes what
    // is reported.
    f.status = static_cast<int>(i2p::context.GetStatus());
    f.statusV6 = static_cast<int>(i2p::context.GetStatusV6());
    f.error = static_cast<int>(i2p::context.GetError());
    f.errorV6 = static_cast<int>(i2p::context.GetErrorV6());
    f.testing = i2p::context.GetTesting();
    f.testingV6 = i2p::context.GetTestingV6();
    auto& tunnels = i2p::tunnel::tunnels;
    f.transitTunnels = tunnels.CountTransitTunnels();
    f.inboundTunnels = tunnels.CountInboundTunnels();
    f.outboundTunnels = tunnels.CountOutboundTunnels();
    f.successRate = tunnels.GetTunnelCreationSuccessRate();
    f.totalSuccessRate = tunnels.GetTotalTunnelCreationSuccessRate();
    f.tunnelQueue = static_cast<int>(tunnels.GetQueueSize());
    f.tbmQueue = static_cast<int>(tunnels.GetTBMQueueSize());
    return f;
  }

  int GetBandwidthLimit() const override { return i2p::context.GetBandwidthLimit(); }
  void SetBandwidthLimit(int kbps) override { i2p::context.SetBandwidth(kbps); }
  // The graceful shutdown calls this before SecondsUntilTransitEnds; the other order would measure
  // the time while new tunnels were still being accepted.
  void DeclineTransitTunnels() override { i2p::context.SetAcceptsTunnels(false); }
  int SecondsUntilTransitEnds() const override { return i2p::tunnel::tunnels.GetTransitTunnelsExpirationTimeout(); }
  void Reseed() override { i2p::data::netdb.Reseed(); }
  void StopRouter() override { i2p::util::StopDaemonNow(); }

  // Tunnels come first in each list and forwards after them. A port of -1 means that none is known
  // for the entry.
  ControlTunnels ReadTunnels() const override {
    ControlTunnels out;
    auto& ctx = i2p::client::context;
    for (const auto& [endpoint, tunnel] : ctx.GetClientTunnels())
      out.clients.push_back({tunnel->GetName(), AddressOf(tunnel->GetLocalDestination()), -1});
    for (const auto& [endpoint, forward] : ctx.GetClientForwards())
      out.clients.push_back({forward->GetName(), AddressOf(forward->GetLocalDestination()), -1});
    for (const auto& [key, tunnel] : ctx.GetServerTunnels()) {
      // The map holds tunnels through a more general type; the cast is null for one that is no
      // I2PServerTunnel, which is then listed with port -1.
      auto server = std::dynamic_pointer_cast<I2PServerTunnel>(tunnel);
      out.servers.push_back(
          {tunnel->GetName(), AddressOf(tunnel->GetLocalDestination()), server ? server->GetLocalPort() : -1});
    }
    for (const auto& [key, forward] : ctx.GetServerForwards())
      out.servers.push_back({forward->GetName(), AddressOf(forward->GetLocalDestination()), -1});
    return out;
  }

  // A proxy that runs without a destination gives an empty string, not nullopt.
  std::optional<std::string> HttpProxyAddress() const override {
    auto proxy = i2p::client::context.GetHttpProxy();
    if (!proxy) return std::nullopt;
    return AddressOf(proxy->GetLocalDestination());
  }

  std::optional<std::string> SocksProxyAddress() const override {
    auto proxy = i2p::client::context.GetSocksProxy();
    if (!proxy) return std::nullopt;
    return AddressOf(proxy->GetLocalDestination());
  }

  std::optional<std::vector<ControlSamSession>> ReadSamSessions() const override {
    // The cast gives null both for no bridge and for one of another type, so one test covers the
    // two.
    auto* bridge = dynamic_cast<SAMBridge*>(i2p::client::context.GetSAMBridge());
    if (!bridge) return std::nullopt;
    // The qualifier is needed: inside the class the bare name finds this member, which takes no
    // argument and hides the free function.
    return client::ReadSamSessions(*bridge);
  }

  bool HasBob() const override { return i2p::client::context.GetBOBCommandChannel() != nullptr; }
  bool HasI2cp() const override { return i2p::client::context.GetI2CPServer() != nullptr; }
};

}  // namespace

// A session without a destination is still listed, with empty name and address. It takes the
// bridge as an argument, so it also works on one that is not the process's own.
std::vector<ControlSamSession> ReadSamSessions(const SAMBridge& bridge) {
  std::vector<ControlSamSession> out;
  for (const auto& [id, session] : bridge.GetSessions()) {
    ControlSamSession s;
    s.id = id;
    auto destination = session->GetLocalDestination();
    if (destination) s.name = destination->GetNickname();
    s.address = AddressOf(destination);
    for (const auto& socket : bridge.ListSockets(id)) {
      auto peer = socket->GetPeer();
      if (!peer) continue;  // not connected yet
      s.sockets.push_back({static_cast<int>(socket->GetSocketType()),
                           peer->address().to_string() + ":" + std::to_string(peer->port())});
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The caller owns the object. Since it holds no state, a second one would act on the same router.
std::unique_ptr<I2PControlRouter> MakeRunningRouter() { return std::make_unique<RunningRouter>(); }

}  // namespace client
}  // namespace i2p
