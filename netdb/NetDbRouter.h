#ifndef NETDB_NETDB_ROUTER_H
#define NETDB_NETDB_ROUTER_H

// What the network database reads of the local router besides its settings:
// the own live record, its identity hash and its connectivity.

#include <memory>

#include "data/RouterInfo.h"
#include "data/Tag.h"

namespace i2p {
namespace data {

// The router context's live record, which the router table holds but never
// owns; none while the router has no record yet.
std::shared_ptr<RouterInfo> GetOwnRouterInfo();
// All zero while the router has no identity yet.
IdentHash GetOwnIdentHash();
// The router reaches others only through a proxy or a mesh.
bool IsLimitedConnectivity();

}  // namespace data
}  // namespace i2p

#endif
