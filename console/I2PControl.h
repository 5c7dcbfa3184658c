#ifndef CONSOLE_I2P_CONTROL_H
#define CONSOLE_I2P_CONTROL_H

// The JSON-RPC control interface. Constructing it binds its listening socket
// and throws when that is not possible. Not built yet: until it is, the
// started service closes every connection at once.

#include <memory>
#include <string>

namespace i2p {
namespace client {

class I2PControlService {
 public:
  I2PControlService(const std::string& address, int port);
  ~I2PControlService();

  void Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};

}  // namespace client
}  // namespace i2p

#endif
