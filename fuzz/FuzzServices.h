#ifndef FUZZ_FUZZ_SERVICES_H
#define FUZZ_FUZZ_SERVICES_H

// Services of the message layer that take everything and keep nothing, so
// that dispatching runs every branch: the network database, the tunnels and
// a floodfill router context.

#include <memory>

#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"

namespace fuzzcommon {

inline void InstallDiscardingI2NPServices() {
  i2p::I2NPNetDbEntries netdb;
  netdb.PostI2NPMsg = [](std::shared_ptr<const i2p::I2NPMessage>) {};
  netdb.PostDatabaseSearchReplyMsg = [](std::shared_ptr<const i2p::I2NPMessage>) {};
  i2p::SetI2NPNetDbEntries(netdb);
  i2p::I2NPTunnelsEntries tunnels;
  tunnels.PostTunnelData = [](std::shared_ptr<i2p::I2NPMessage>) {};
  tunnels.PostTunnelDataList = [](i2p::I2NPMessageList& list) { list.clear(); };
  i2p::SetI2NPTunnelsEntries(tunnels);
  i2p::I2NPRouterEntries router;
  router.ProcessGarlicMessage = [](std::shared_ptr<i2p::I2NPMessage>) {};
  router.ProcessDeliveryStatusMessage = [](std::shared_ptr<i2p::I2NPMessage>) {};
  router.IsFloodfill = [] { return true; };
  i2p::SetI2NPRouterEntries(router);
}

}  // namespace fuzzcommon

#endif
