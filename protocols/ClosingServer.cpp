/*
 * Passes Start and Stop on to a single owned listener, created in the constructor, and stops it
 * once more on destruction.
 */
#include "protocols/ClosingServer.h"

#include "base/ClosingListener.h"

namespace i2p {
namespace client {

ClosingServer::ClosingServer(const std::string& address, uint16_t port, const char* threadName)
    : m_Listener(std::make_unique<i2p::util::ClosingListener>(address, port, threadName)) {}

ClosingServer::~ClosingServer() { Stop(); }

void ClosingServer::Start() { m_Listener->Start(); }

void ClosingServer::Stop() { m_Listener->Stop(); }

}  // namespace client
}  // namespace i2p
