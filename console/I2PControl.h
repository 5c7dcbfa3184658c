#ifndef CONSOLE_I2P_CONTROL_H
#define CONSOLE_I2P_CONTROL_H

// The JSON-RPC control interface: a TLS server on its own thread "I2PC" that
// answers one request per connection, a bare JSON text or an HTTP POST, over
// TCP or, with port 0, a UNIX-domain socket at the path given as address.
// Constructing it binds the socket and prepares the certificate (made when
// missing); it throws when the address does not parse or the socket cannot
// be bound.

#include <chrono>
#include <memory>
#include <string>

namespace i2p {
namespace client {

class I2PControlRouter;

struct I2PControlSettings {
  std::string address;
  int port = 0;
  std::string password;
  std::string certPath, keyPath;  // as they are used, relative to the working folder
  // How long one connection may take from accept to its reply: a client
  // that announces a body and never sends it is dropped then.
  std::chrono::milliseconds requestDeadline{std::chrono::seconds(10)};
};

class I2PControlService {
 public:
  // The router's options, the running router.
  I2PControlService(const std::string& address, int port);
  // For tests: settings and a router of their own.
  I2PControlService(const I2PControlSettings& settings, std::unique_ptr<I2PControlRouter> router);
  ~I2PControlService();

  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};

// The settings from the router's options: certificate paths that do not
// begin with "/" are in the data folder.
I2PControlSettings ReadI2PControlSettings(const std::string& address, int port);

}  // namespace client
}  // namespace i2p

#endif
