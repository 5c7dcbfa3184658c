#ifndef DAEMON_FRONT_ENDS_H
#define DAEMON_FRONT_ENDS_H

// The front ends this program builds for the client context: the HTTP and
// SOCKS proxies and the SAM, BOB and I2CP servers.

#include "client/ClientFrontEnds.h"

namespace i2p {
namespace util {

i2p::client::ClientFrontEnds MakeClientFrontEnds();

}  // namespace util
}  // namespace i2p

#endif
