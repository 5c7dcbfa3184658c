#ifndef PROTOCOLS_BOB_H
#define PROTOCOLS_BOB_H

// The BOB command channel. Constructing it binds its listening socket and
// throws when that is not possible. Not built yet: until it is, the started
// channel closes every connection at once.

#include "protocols/ClosingServer.h"

namespace i2p {
namespace client {

class BOBCommandChannel : public ClosingServer {
 public:
  BOBCommandChannel(const std::string& address, uint16_t port) : ClosingServer(address, port, "BOB") {}
};

}  // namespace client
}  // namespace i2p

#endif
