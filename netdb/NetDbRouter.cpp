/*
 * Answers the database's questions about the local router, taking its record and identity from the
 * I2NP entries registered at the moment of the call, with a null or all-zero answer when an entry
 * is empty.
 */
#include "netdb/NetDbRouter.h"

#include "i2np/I2NPServices.h"
#include "router/RouterContext.h"

namespace i2p {
namespace data {

std::shared_ptr<RouterInfo> GetOwnRouterInfo() {
  auto entries = GetI2NPRouterEntries();
  if (!entries->GetSharedRouterInfo) return nullptr;
  return std::const_pointer_cast<RouterInfo>(entries->GetSharedRouterInfo());
}

IdentHash GetOwnIdentHash() {
  auto entries = GetI2NPRouterEntries();
  if (entries->GetIdentHash) return entries->GetIdentHash();
  IdentHash zero;
  zero.Fill(0);
  return zero;
}

bool IsLimitedConnectivity() { return i2p::context.IsLimitedConnectivity(); }

}  // namespace data
}  // namespace i2p
