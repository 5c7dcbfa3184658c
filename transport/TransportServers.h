#ifndef TRANSPORT_TRANSPORT_SERVERS_H
#define TRANSPORT_TRANSPORT_SERVERS_H

// What the transports manager needs of the NTCP2 and SSU2 servers. The
// router's wiring registers a factory for each; the manager creates one
// server per enabled transport at start. A transport whose server is not registered
// gets an idle server: it is bound in name only, accepts nothing and opens
// no session, so that every connection attempt moves on to the next
// transport.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include <boost/asio/ip/udp.hpp>

#include "data/RouterInfo.h"

namespace i2p {
namespace transport {

class TransportServer {
 public:
  virtual ~TransportServer() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // The protocol version spoken: 2 standard, above 2 post-quantum.
  virtual int GetVersion() const = 0;
  virtual bool UsesProxy() const { return false; }
  // Configuration before Start; a server ignores what it does not use.
  virtual void SetVersion(int version) { (void)version; }
  // The local address that listeners and outgoing sockets bind to.
  virtual void SetLocalAddress(const boost::asio::ip::address& address) { (void)address; }
  // type 1 SOCKS5, 2 HTTP CONNECT.
  virtual void UseProxy(int type, const std::string& host, uint16_t port, const std::string& user,
                        const std::string& password) {
    (void)type, (void)host, (void)port, (void)user, (void)password;
  }
  // UDP only: a SOCKS5 proxy for the datagrams, at a literal IP address;
  // false when it is refused and nothing changed.
  virtual bool SetProxy(const std::string& address, uint16_t port) {
    (void)address, (void)port;
    return false;
  }
  // Opens an outgoing session to router at address; false when no attempt
  // was started.
  virtual bool Connect(std::shared_ptr<const i2p::data::RouterInfo> router,
                       std::shared_ptr<const i2p::data::RouterInfo::Address> address) = 0;
  // UDP only: whether a session with that endpoint ended recently.
  virtual bool IsConnectedRecently(const boost::asio::ip::udp::endpoint& ep, bool v6) const {
    (void)ep;
    (void)v6;
    return false;
  }
  // UDP only: asks router to test our reachability over IPv4 or IPv6.
  virtual void StartPeerTest(std::shared_ptr<const i2p::data::RouterInfo> router, bool v4) {
    (void)router;
    (void)v4;
  }
};

enum class TransportServerKind { eNTCP2, eSSU2 };

using TransportServerFactory = std::function<std::unique_ptr<TransportServer>()>;

// Replaces the factory of one kind; an empty one restores the idle server.
void SetTransportServerFactory(TransportServerKind kind, TransportServerFactory factory);
// A server of that kind from the registered factory, else an idle one.
std::unique_ptr<TransportServer> CreateTransportServer(TransportServerKind kind);

}  // namespace transport
}  // namespace i2p

#endif
