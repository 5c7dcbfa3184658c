#ifndef CLIENT_I2P_TUNNEL_H
#define CLIENT_I2P_TUNNEL_H

// TCP tunnels. A client tunnel listens on a local endpoint and carries each
// accepted connection as one stream to a fixed remote destination and port;
// a server tunnel takes the streams that reach one port of its destination
// and carries each as one TCP connection (optionally TLS) to a fixed local
// service. The HTTP and IRC server tunnels rewrite on the way (see
// I2PTunnelConnectionHTTP.h).
//
// The tunnels' sockets, timers, resolver and stream acceptors run on the
// local destination's thread; Start, Stop and the setters come from the
// client context's thread. What runs on the destination's thread holds the
// tunnel by weak reference or through its own shared one, so nothing runs
// against a destroyed tunnel.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/I2PService.h"
#include "data/Tag.h"

namespace boost {
namespace asio {
namespace ssl {
class context;
}
}  // namespace asio
}  // namespace boost

namespace i2p {
namespace data {
class IdentityEx;
}
namespace stream {
class Stream;
class StreamingDestination;
}  // namespace stream
namespace client {

struct Address;
class I2PTunnelConnection;

// 127.h0.h1.h2 from the first bytes of the hash.
boost::asio::ip::address_v4 GetLoopbackAddressFor(const data::IdentHash& addr);
// fd followed by the first 15 bytes of the hash.
boost::asio::ip::address_v6 GetLoopbackAddress6For(const data::IdentHash& addr);

// The identity hashes of a comma-separated list of base32 hashes; an empty
// or undecodable piece is skipped with a warning.
std::set<data::IdentHash> ParseAccessList(const std::string& list);

// One accepted socket waiting for its stream; then handed to a tunnel
// connection.
class I2PClientTunnelHandler : public I2PServiceHandler, public std::enable_shared_from_this<I2PClientTunnelHandler> {
 public:
  I2PClientTunnelHandler(std::shared_ptr<I2PService> parent, std::shared_ptr<const Address> address,
                         uint16_t destinationPort, std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  void Handle() override;
  void Terminate() override;

 private:
  void HandleStreamRequestComplete(std::shared_ptr<stream::Stream> stream);

  std::shared_ptr<const Address> m_Address;
  uint16_t m_DestinationPort;
  std::shared_ptr<boost::asio::ip::tcp::socket> m_Socket;
};

class I2PClientTunnel : public TCPIPAcceptor {
 public:
  // destination: a name or address the address book resolves. Throws when
  // address is not an IP address.
  I2PClientTunnel(const std::string& name, const std::string& destination, const std::string& address,
                  uint16_t port, std::shared_ptr<ClientDestination> localDestination, uint16_t destinationPort = 0);
  ~I2PClientTunnel() override;

  void Start() override;
  void Stop() override;
  const char* GetName() override { return m_Name.c_str(); }
  // 0 sends no pings.
  void SetKeepAliveInterval(uint32_t keepAliveInterval);
  // Resolves on first use; empty while the name is unknown.
  std::shared_ptr<const Address> GetAddress();

 protected:
  std::shared_ptr<I2PServiceHandler> CreateHandler(std::shared_ptr<boost::asio::ip::tcp::socket> socket) override;

 private:
  void ScheduleKeepAliveTimer();
  void HandleKeepAliveTimer(const boost::system::error_code& ecode);

  std::string m_Name, m_Destination;
  std::mutex m_AddressMutex;  // Start and Stop come from another thread than the accepts
  std::shared_ptr<const Address> m_Address;
  uint16_t m_DestinationPort;
  uint32_t m_KeepAliveInterval = 0;  // s
  std::shared_ptr<boost::asio::steady_timer> m_KeepAliveTimer;
};

class I2PServerTunnel : public I2PService {
 public:
  // address: an IP literal or a host name resolved at start. The streams of
  // port inport are taken (gzip applies to an endpoint made for it).
  I2PServerTunnel(const std::string& name, const std::string& address, uint16_t port,
                  std::shared_ptr<ClientDestination> localDestination, uint16_t inport = 0, bool gzip = true);
  ~I2PServerTunnel() override;

  void Start() override;
  void Stop() override;
  const char* GetName() override { return m_Name.c_str(); }

  // Only these identities may connect.
  void SetAccessList(const std::set<data::IdentHash>& accessList);
  // Local connections are made from this IP address; a text that is not one
  // is refused with an error.
  void SetLocalAddress(const std::string& localAddress);
  void SetSSL(bool ssl);
  bool IsSSL() const { return m_SSLCtx != nullptr; }
  // Kept, but without effect: see I2PTunnelConnection::Connect.
  void SetUniqueLocal(bool isUniqueLocal) { m_IsUniqueLocal = isUniqueLocal; }
  bool IsUniqueLocal() const { return m_IsUniqueLocal; }

  const std::string& GetAddress() const { return m_Address; }
  uint16_t GetLocalPort() const;
  // Its address stays unspecified until known.
  const boost::asio::ip::tcp::endpoint& GetEndpoint() const { return m_Endpoint; }
  std::shared_ptr<boost::asio::ssl::context> GetSSLCtx() const { return m_SSLCtx; }

 protected:
  virtual std::shared_ptr<I2PTunnelConnection> CreateI2PConnection(std::shared_ptr<stream::Stream> stream);
  // A stream that reached the tunnel's port (on the destination's thread).
  void HandleAccept(std::shared_ptr<stream::Stream> stream);

 private:
  using Resolver = boost::asio::ip::tcp::resolver;

  void Accept();
  // false when a resolution runs already.
  bool Resolve(std::shared_ptr<stream::Stream> stream);
  void HandleResolve(const boost::system::error_code& ecode, Resolver::results_type endpoints,
                     std::shared_ptr<stream::Stream> stream);
  void Connect(std::shared_ptr<stream::Stream> stream);
  void ResetAcceptors();

  bool m_IsUniqueLocal = true;
  std::string m_Name, m_Address;
  uint16_t m_Port, m_InPort;
  boost::asio::ip::tcp::endpoint m_Endpoint;
  std::shared_ptr<stream::StreamingDestination> m_PortDestination;
  std::set<data::IdentHash> m_AccessList;
  bool m_IsAccessList = false;
  std::optional<boost::asio::ip::address> m_LocalAddress;
  std::shared_ptr<boost::asio::ssl::context> m_SSLCtx;
  std::shared_ptr<Resolver> m_Resolver;
};

class I2PServerTunnelHTTP : public I2PServerTunnel {
 public:
  // host: the Host the local server sees (empty keeps the client's);
  // isI2PHeaders adds the X-I2P lines naming the remote destination.
  I2PServerTunnelHTTP(const std::string& name, const std::string& address, uint16_t port,
                      std::shared_ptr<ClientDestination> localDestination, const std::string& host,
                      uint16_t inport = 0, bool gzip = true, bool isI2PHeaders = true);

 protected:
  std::shared_ptr<I2PTunnelConnection> CreateI2PConnection(std::shared_ptr<stream::Stream> stream) override;

 private:
  std::string m_Host, m_XI2P;
  std::weak_ptr<const data::IdentityEx> m_From;
  bool m_IsI2PHeaders;
};

class I2PServerTunnelIRC : public I2PServerTunnel {
 public:
  // webircpass: with one, each connection begins with a WEBIRC line.
  I2PServerTunnelIRC(const std::string& name, const std::string& address, uint16_t port,
                     std::shared_ptr<ClientDestination> localDestination, const std::string& webircpass,
                     uint16_t inport = 0, bool gzip = true);

 protected:
  std::shared_ptr<I2PTunnelConnection> CreateI2PConnection(std::shared_ptr<stream::Stream> stream) override;

 private:
  std::string m_WebircPass;
};

}  // namespace client
}  // namespace i2p

#endif
