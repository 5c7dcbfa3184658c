#include "console/I2PControl.h"

#include "base/ClosingListener.h"

namespace i2p {
namespace client {

// Until the control interface is built, its port closes what it accepts.
struct I2PControlService::Impl {
  Impl(const std::string& address, int port) : listener(address, port, "I2PC") {}
  i2p::util::ClosingListener listener;
};

I2PControlService::I2PControlService(const std::string& address, int port)
    : m_Impl(std::make_unique<Impl>(address, port)) {}

I2PControlService::~I2PControlService() { Stop(); }

void I2PControlService::Start() { m_Impl->listener.Start(); }

void I2PControlService::Stop() { m_Impl->listener.Stop(); }

}  // namespace client
}  // namespace i2p
