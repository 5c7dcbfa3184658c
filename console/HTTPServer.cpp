#include "console/HTTPServer.h"

#include "base/ClosingListener.h"

namespace i2p {
namespace http {

// Until the console is built, its port closes what it accepts.
struct HTTPServer::Impl {
  Impl(const std::string& address, int port) : listener(address, port, "Webconsole") {}
  i2p::util::ClosingListener listener;
};

HTTPServer::HTTPServer(const std::string& address, int port)
    : m_Impl(std::make_unique<Impl>(address, port)) {}

HTTPServer::~HTTPServer() { Stop(); }

void HTTPServer::Start() { m_Impl->listener.Start(); }

void HTTPServer::Stop() { m_Impl->listener.Stop(); }

}  // namespace http
}  // namespace i2p
