#ifndef CLIENT_CLIENT_CONTEXT_H
#define CLIENT_CLIENT_CONTEXT_H

// Owner of every local service: destinations, proxies, tunnels, SAM, BOB, I2CP.

#include <atomic>

namespace i2p {
namespace client {

class ClientContext {
 public:
  void Start();
  void Stop();
  void ReloadConfig();

 private:
  std::atomic<bool> m_IsRunning{false};
};

extern ClientContext context;

}  // namespace client
}  // namespace i2p

#endif
