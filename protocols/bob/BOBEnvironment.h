#ifndef PROTOCOLS_BOB_BOB_ENVIRONMENT_H
#define PROTOCOLS_BOB_BOB_ENVIRONMENT_H

// What the BOB command channel asks of the router: the nicknames' local
// destinations, names and lease sets, and the tunnels and proxies a started
// nickname runs. The router's own (RouterBOBEnvironment) reaches the client
// context, its front-end factories and the network database; tests and the
// fuzz target hand in their own.
//
// The channel calls it on its thread; the lookups of "lookup" and "ping" may
// also call GetSharedLocalDestination from a destination's thread.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "client/ClientFrontEnds.h"
#include "data/Tag.h"

namespace i2p {
namespace data {
class PrivateKeys;
class LeaseSet;
}  // namespace data
namespace util {
class Mapping;
}
namespace client {

class ClientDestination;
class I2PService;
struct Address;

enum class BOBTunnelType { eSocks = 0, eHttpProxy = 1 };

class BOBEnvironment {
 public:
  virtual ~BOBEnvironment() = default;

  // A started, published local destination with these keys and options as
  // its parameters (the one already made for the keys, if any); never empty.
  // Throws when it cannot be made.
  virtual std::shared_ptr<ClientDestination> CreateDestination(const data::PrivateKeys& keys,
                                                               const util::Mapping& options) = 0;
  // A nickname's destination that nothing uses any more: removed and stopped.
  virtual void DeleteDestination(const std::shared_ptr<ClientDestination>& destination) = 0;
  // A cleared nickname's destination stops; it stays the router's.
  virtual void StopDestination(const std::shared_ptr<ClientDestination>& destination);
  // Works the lookups and pings of a session without a running nickname;
  // may be empty.
  virtual std::shared_ptr<ClientDestination> GetSharedLocalDestination() = 0;
  // A ".b32.i2p" address, a base64 destination or a name the address book
  // knows; empty otherwise.
  virtual std::shared_ptr<const Address> ResolveName(const std::string& name) = 0;
  // The router's own network database, without asking the network.
  virtual std::shared_ptr<const data::LeaseSet> FindLocalLeaseSet(const data::IdentHash& ident) = 0;

  // A nickname's tunnels, not started (BOBTunnels.h); each throws when it
  // cannot be made (a port that cannot be bound, a host that is no address).
  virtual std::shared_ptr<I2PService> MakeInboundTunnel(const boost::asio::ip::tcp::endpoint& endpoint,
                                                        std::shared_ptr<ClientDestination> destination);
  virtual std::shared_ptr<I2PService> MakeOutboundTunnel(const std::string& host, uint16_t port,
                                                         std::shared_ptr<ClientDestination> destination, bool quiet);
  // A nickname's proxy on its destination, not started; throws when it
  // cannot be made, or when this program has no such proxy.
  virtual std::shared_ptr<I2PService> MakeSocksProxy(const SocksProxySettings& settings,
                                                     std::shared_ptr<ClientDestination> destination) = 0;
  virtual std::shared_ptr<I2PService> MakeHttpProxy(const HttpProxySettings& settings,
                                                    std::shared_ptr<ClientDestination> destination) = 0;
};

// The router's: the client context (i2p::client::context) and the network
// database, with the proxy factories the program hands in (an empty one:
// that proxy is not part of this program).
class RouterBOBEnvironment : public BOBEnvironment {
 public:
  RouterBOBEnvironment() = default;
  RouterBOBEnvironment(decltype(ClientFrontEnds::httpProxy) httpProxy, decltype(ClientFrontEnds::socksProxy) socksProxy)
      : m_HttpProxy(std::move(httpProxy)), m_SocksProxy(std::move(socksProxy)) {}

  std::shared_ptr<ClientDestination> CreateDestination(const data::PrivateKeys& keys,
                                                       const util::Mapping& options) override;
  void DeleteDestination(const std::shared_ptr<ClientDestination>& destination) override;
  std::shared_ptr<ClientDestination> GetSharedLocalDestination() override;
  std::shared_ptr<const Address> ResolveName(const std::string& name) override;
  std::shared_ptr<const data::LeaseSet> FindLocalLeaseSet(const data::IdentHash& ident) override;
  std::shared_ptr<I2PService> MakeSocksProxy(const SocksProxySettings& settings,
                                             std::shared_ptr<ClientDestination> destination) override;
  std::shared_ptr<I2PService> MakeHttpProxy(const HttpProxySettings& settings,
                                            std::shared_ptr<ClientDestination> destination) override;

 private:
  const decltype(ClientFrontEnds::httpProxy) m_HttpProxy;
  const decltype(ClientFrontEnds::socksProxy) m_SocksProxy;
};

}  // namespace client
}  // namespace i2p

#endif
