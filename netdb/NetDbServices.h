#ifndef NETDB_NETDB_SERVICES_H
#define NETDB_NETDB_SERVICES_H

// What the network database needs of the transports and the tunnels. Both
// sit above it, so it cannot call them by name: the router's wiring fills in
// each one's group here around its start and clears it around its stop, and
// the database calls through whatever is registered at the time. Tests fill
// the groups with doubles.
//
// A group is published as one immutable snapshot, so it may be replaced
// while other threads use it; a caller works with the snapshot it took. An
// entry left empty gives the answer of a router that has nothing there:
// transports offline and not running, no session, not trusted, no peers, no
// routes restricted, messages dropped; tunnels with a build success rate of
// 100 percent (no evidence of failures) and no exploratory pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "data/Tag.h"

namespace i2p {

class I2NPMessage;

namespace data {

// One block of a batch sent through an outbound tunnel: the message goes to
// tunnel tunnelID at router hash, or to that router itself for tunnel ID 0.
struct NetDbTunnelMessageBlock {
  IdentHash hash;
  uint32_t tunnelID = 0;
  std::shared_ptr<I2NPMessage> data;
};

// An outbound tunnel of the exploratory pool.
class NetDbOutboundTunnel {
 public:
  virtual ~NetDbOutboundTunnel() = default;
  virtual void SendTunnelDataMsgTo(const IdentHash& gateway, uint32_t gatewayTunnelID,
                                   std::shared_ptr<I2NPMessage> msg) = 0;
  virtual void SendTunnelDataMsgs(const std::vector<NetDbTunnelMessageBlock>& msgs) = 0;
};

// An inbound tunnel of the exploratory pool: replies are addressed to its
// gateway and the tunnel ID there.
class NetDbInboundTunnel {
 public:
  virtual ~NetDbInboundTunnel() = default;
  virtual const IdentHash& GetNextIdentHash() const = 0;
  virtual uint32_t GetNextTunnelID() const = 0;
};

// The exploratory tunnel pool. A tunnel qualifies when its first hop is
// reached by one of the transport bits; with no excluded tunnel and all bits
// set any established tunnel does. Null when none qualifies.
class NetDbTunnelPool {
 public:
  virtual ~NetDbTunnelPool() = default;
  virtual std::shared_ptr<NetDbOutboundTunnel> GetNextOutboundTunnel(
      std::shared_ptr<NetDbOutboundTunnel> excluded, uint8_t transports) = 0;
  virtual std::shared_ptr<NetDbInboundTunnel> GetNextInboundTunnel(
      std::shared_ptr<NetDbInboundTunnel> excluded, uint8_t transports) = 0;
};

struct NetDbTransportsEntries {
  // Periodic work of the database runs only while both are true.
  std::function<bool()> IsOnline;
  std::function<bool()> IsRunning;
  // Whether a session with the router exists.
  std::function<bool(const IdentHash& ident)> IsConnected;
  std::function<bool(const IdentHash& ident)> IsTrustedRouter;
  std::function<size_t()> GetNumPeers;
  // Only trusted routers may be contacted directly.
  std::function<bool()> RoutesRestricted;
  std::function<void(const IdentHash& ident, std::shared_ptr<I2NPMessage> msg)> SendMessage;
};

struct NetDbTunnelsEntries {
  // Percent, 0 to 100.
  std::function<double()> GetPreciseTunnelCreationSuccessRate;
  std::function<std::shared_ptr<NetDbTunnelPool>()> GetExploratoryPool;
};

// Replace a group; a default-constructed group clears it.
void SetNetDbTransportsEntries(NetDbTransportsEntries entries);
void SetNetDbTunnelsEntries(NetDbTunnelsEntries entries);

// The current snapshot of a group; never null (an empty group when unset).
std::shared_ptr<const NetDbTransportsEntries> GetNetDbTransportsEntries();
std::shared_ptr<const NetDbTunnelsEntries> GetNetDbTunnelsEntries();

// The answers of one snapshot, with the defaults of empty entries.
class NetDbTransportsView {
 public:
  NetDbTransportsView() : m_Entries(GetNetDbTransportsEntries()) {}
  bool IsOnlineAndRunning() const;
  bool IsConnected(const IdentHash& ident) const;
  bool IsTrustedRouter(const IdentHash& ident) const;
  size_t GetNumPeers() const;
  bool RoutesRestricted() const;
  // Dropped when nothing is registered.
  void SendMessage(const IdentHash& ident, std::shared_ptr<I2NPMessage> msg) const;

 private:
  std::shared_ptr<const NetDbTransportsEntries> m_Entries;
};

class NetDbTunnelsView {
 public:
  NetDbTunnelsView() : m_Entries(GetNetDbTunnelsEntries()) {}
  double GetPreciseTunnelCreationSuccessRate() const;
  std::shared_ptr<NetDbTunnelPool> GetExploratoryPool() const;

 private:
  std::shared_ptr<const NetDbTunnelsEntries> m_Entries;
};

}  // namespace data
}  // namespace i2p

#endif
