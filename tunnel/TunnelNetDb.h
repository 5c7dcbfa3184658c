#ifndef TUNNEL_TUNNEL_NETDB_H
#define TUNNEL_TUNNEL_NETDB_H

// The network database as the tunnel layer reaches it: the global database
// and profiles, unless a test has put a double in its place. Hop choice,
// the rebuild check and the charging of hops that never answered go through
// this and nothing else.

#include <memory>

#include "data/Tag.h"

namespace i2p {
namespace data {
class PeerOrdering;
class RouterInfo;
}  // namespace data

namespace tunnel {

class TunnelNetDb {
 public:
  virtual ~TunnelNetDb() = default;
  // From the table alone; never starts a lookup.
  virtual std::shared_ptr<const i2p::data::RouterInfo> FindRouter(const i2p::data::IdentHash& ident) const = 0;
  // Starts a lookup (directly when allowed) so that a later FindRouter can
  // succeed.
  virtual void RequestRouter(const i2p::data::IdentHash& ident) = 0;
  virtual std::shared_ptr<const i2p::data::RouterInfo> GetRandomRouter(
      std::shared_ptr<const i2p::data::RouterInfo> previous, bool reverse, bool endpoint, bool clientTunnel,
      i2p::data::PeerOrdering* ordering) const = 0;
  virtual std::shared_ptr<const i2p::data::RouterInfo> GetHighBandwidthRandomRouter(
      std::shared_ptr<const i2p::data::RouterInfo> previous, bool reverse, bool endpoint,
      i2p::data::PeerOrdering* ordering) const = 0;
  // The router's history says not to use it for tunnels now; false for a
  // router without a profile.
  virtual bool IsBad(const i2p::data::RouterInfo& router) const = 0;
  // A build through numHops hops got no answer: charged to this hop.
  virtual void TunnelNonReplied(const i2p::data::IdentHash& ident, int numHops) = 0;
};

// Never null.
std::shared_ptr<TunnelNetDb> GetTunnelNetDb();
// Empty: back to the global network database.
void SetTunnelNetDb(std::shared_ptr<TunnelNetDb> netDb);

}  // namespace tunnel
}  // namespace i2p

#endif
