#include "netdb/NetDb.h"

#include "base/Log.h"

namespace i2p {
namespace data {

NetDb netdb;

void NetDb::Start() {
  m_IsRunning = true;
  LogPrint(eLogDebug, "NetDb: Started");
}

void NetDb::Stop() {
  if (!m_IsRunning.exchange(false)) return;
  LogPrint(eLogDebug, "NetDb: Stopped");
}

}  // namespace data
}  // namespace i2p
