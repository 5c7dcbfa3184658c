#ifndef CONSOLE_HTTP_SERVER_H
#define CONSOLE_HTTP_SERVER_H

// The web console. Constructing it binds its listening socket and throws when
// the address is invalid or the port cannot be bound. Not built yet: until it
// is, the started console closes every connection at once.

#include <memory>
#include <string>

namespace i2p {
namespace http {

class HTTPServer {
 public:
  HTTPServer(const std::string& address, int port);
  ~HTTPServer();

  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};

}  // namespace http
}  // namespace i2p

#endif
