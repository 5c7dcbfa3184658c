// The database messages that reach the "NetDB" thread. Stores and lookups are
// not handled yet: they are logged and dropped.

#include "base/Log.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/NetDb.h"

namespace i2p {
namespace data {

void NetDb::HandleDatabaseStoreMsg(std::shared_ptr<const I2NPMessage> msg) {
  LogPrint(eLogDebug, "NetDb: DatabaseStore of ", msg->GetPayloadLength(),
           " bytes dropped: not handled");
}

void NetDb::HandleDatabaseLookupMsg(std::shared_ptr<const I2NPMessage> msg) {
  LogPrint(eLogDebug, "NetDb: DatabaseLookup of ", msg->GetPayloadLength(),
           " bytes dropped: not handled");
}

}  // namespace data
}  // namespace i2p
