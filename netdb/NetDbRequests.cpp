#include "netdb/NetDbRequests.h"

#include "base/Log.h"

namespace i2p {
namespace data {

void NetDbRequests::Start() {}

void NetDbRequests::Stop() {}

void NetDbRequests::PostRequestDestination(const IdentHash& destination, RequestCompleteCallback,
                                           bool direct) {
  LogPrint(eLogDebug, "NetDb: Lookup of ", destination.ToBase64(), direct ? " (direct)" : "",
           " not sent: lookups are not available");
}

void NetDbRequests::PostDatabaseSearchReplyMsg(std::shared_ptr<const I2NPMessage>) {}

void NetDbRequests::RequestComplete(const IdentHash&, std::shared_ptr<RouterInfo>) {}

}  // namespace data
}  // namespace i2p
