#include "console/I2PControl.h"

#include "console/ListeningSocket.h"

namespace i2p {
namespace client {

struct I2PControlService::Impl {
  boost::asio::io_context service;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
};

I2PControlService::I2PControlService(const std::string& address, int port)
    : m_Impl(std::make_unique<Impl>()) {
  m_Impl->acceptor = i2p::http::BindAcceptor(m_Impl->service, address, port);
}

I2PControlService::~I2PControlService() { Stop(); }

void I2PControlService::Start() {}

void I2PControlService::Stop() {
  if (m_Impl->acceptor) {
    boost::system::error_code ec;
    m_Impl->acceptor->close(ec);
  }
}

}  // namespace client
}  // namespace i2p
