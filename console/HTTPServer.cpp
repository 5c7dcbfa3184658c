#include "console/HTTPServer.h"

#include "base/Log.h"
#include "console/ListeningSocket.h"

namespace i2p {
namespace http {

struct HTTPServer::Impl {
  boost::asio::io_context service;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
};

HTTPServer::HTTPServer(const std::string& address, int port) : m_Impl(std::make_unique<Impl>()) {
  m_Impl->acceptor = BindAcceptor(m_Impl->service, address, port);
}

HTTPServer::~HTTPServer() { Stop(); }

void HTTPServer::Start() {}

void HTTPServer::Stop() {
  if (m_Impl->acceptor) {
    boost::system::error_code ec;
    m_Impl->acceptor->close(ec);
  }
}

}  // namespace http
}  // namespace i2p
