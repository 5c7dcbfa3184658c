#ifndef CLIENT_CLIENT_FRONT_ENDS_H
#define CLIENT_CLIENT_FRONT_ENDS_H

// The front ends the client context starts, as factories that the program
// hands in: the HTTP and SOCKS proxies (of the main configuration and of
// the tunnel files) and the SAM, BOB and I2CP servers. The client layer
// knows them only through this seam; a factory left empty means that front
// end is not part of this program.
//
// The factories run on the thread that starts or reloads the client
// context; what they build runs on its destination's or its own thread.
// Each may throw a std::exception when its service cannot be made (an
// address that does not parse, a port that cannot be bound).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace i2p {
namespace client {

class ClientDestination;
class TCPIPAcceptor;

// A protocol server with a thread of its own.
class FrontEndServer {
 public:
  virtual ~FrontEndServer() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

struct HttpProxySettings {
  std::string name, address;
  uint16_t port = 0;
  std::string outproxy;  // URL, empty: none
  bool addressHelper = true;
  bool sendUserAgent = false;
};

struct SocksProxySettings {
  std::string name, address;
  uint16_t port = 0;
  bool outproxyEnabled = false;
  std::string outproxyAddress;
  uint16_t outproxyPort = 0;
};

struct SamSettings {
  std::string address;
  uint16_t port = 0, portUDP = 0;
  bool singleThread = true;
};

struct BobSettings {
  std::string address;
  uint16_t port = 0;
};

struct I2cpSettings {
  std::string address;
  uint16_t port = 0;
  bool singleThread = true;
};

struct ClientFrontEnds {
  // The proxies are built on the given destination, never empty, and not
  // started.
  using Destination = std::shared_ptr<ClientDestination>;
  std::function<std::shared_ptr<TCPIPAcceptor>(const HttpProxySettings&, Destination)> httpProxy;
  std::function<std::shared_ptr<TCPIPAcceptor>(const SocksProxySettings&, Destination)> socksProxy;
  // Bound, not started.
  std::function<std::unique_ptr<FrontEndServer>(const SamSettings&)> samBridge;
  std::function<std::unique_ptr<FrontEndServer>(const BobSettings&)> bobCommandChannel;
  std::function<std::unique_ptr<FrontEndServer>(const I2cpSettings&)> i2cpServer;
};

}  // namespace client
}  // namespace i2p

#endif
