#include "client/ClientContext.h"

#include "base/Log.h"

namespace i2p {
namespace client {

ClientContext context;

void ClientContext::Start() { m_IsRunning = true; }

void ClientContext::Stop() { m_IsRunning = false; }

void ClientContext::ReloadConfig() { LogPrint(eLogInfo, "Clients: Reloading configuration"); }

}  // namespace client
}  // namespace i2p
