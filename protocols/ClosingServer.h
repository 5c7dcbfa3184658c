#ifndef PROTOCOLS_CLOSING_SERVER_H
#define PROTOCOLS_CLOSING_SERVER_H

// What SAM, BOB and I2CP are until they are built: a server that binds its
// port while constructing (throwing when it cannot) and, once started,
// closes every connection at once.

#include <cstdint>
#include <memory>
#include <string>

#include "client/ClientFrontEnds.h"

namespace i2p {
namespace util {
class ClosingListener;
}
namespace client {

class ClosingServer : public FrontEndServer {
 public:
  ClosingServer(const ClosingServer&) = delete;
  ClosingServer& operator=(const ClosingServer&) = delete;

  void Start() override;
  void Stop() override;

 protected:
  ClosingServer(const std::string& address, uint16_t port, const char* threadName);
  ~ClosingServer() override;

 private:
  std::unique_ptr<i2p::util::ClosingListener> m_Listener;
};

}  // namespace client
}  // namespace i2p

#endif
