#ifndef PROTOCOLS_I2CP_H
#define PROTOCOLS_I2CP_H

// The I2CP server. Constructing it binds its listening socket and throws
// when that is not possible. Not built yet: until it is, the started server
// closes every connection at once (the single-thread flag matters once
// sessions exist).

#include "protocols/ClosingServer.h"

namespace i2p {
namespace client {

class I2CPServer : public ClosingServer {
 public:
  I2CPServer(const std::string& address, uint16_t port, bool /*singleThread*/) : ClosingServer(address, port, "I2CP") {}
};

}  // namespace client
}  // namespace i2p

#endif
