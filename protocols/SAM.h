#ifndef PROTOCOLS_SAM_H
#define PROTOCOLS_SAM_H

// The SAM bridge. Constructing it binds its TCP port and its datagram port
// (0: one the system chooses) and throws when that is not possible. Not
// built yet: until it is, the started bridge closes every connection at once
// and reads no datagram (the single-thread flag matters once sessions exist).

#include <memory>

#include "protocols/ClosingServer.h"

namespace i2p {
namespace client {

class SAMBridge : public ClosingServer {
 public:
  SAMBridge(const std::string& address, uint16_t port, uint16_t portUDP, bool singleThread);
  ~SAMBridge() override;

  void Stop() override;

 private:
  struct Datagrams;
  std::unique_ptr<Datagrams> m_Datagrams;
};

}  // namespace client
}  // namespace i2p

#endif
