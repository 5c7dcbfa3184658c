#ifndef TRANSPORT_SSU2_SSU2_PROXY_H
#define TRANSPORT_SSU2_SSU2_PROXY_H

// SSU2 through a SOCKS5 UDP relay (UDP ASSOCIATE): the TCP control
// connection to the proxy, which learns the relay's endpoint and keeps the
// association alive, and the MTU an SSU2 address has while its datagrams
// carry the relay's header. The server (SSU2Proxy.cpp holds its side) wraps
// and unwraps the datagram headers and owns the UDP socket.
//
// Everything here runs on the loop it is given ("SSU2"). The control
// exchange and the server's datagram headers share one buffer; they never
// overlap, since datagrams go out only while associated, and the exchange
// only runs while not.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/ProxyCodec.h"

namespace i2p {
namespace transport {

constexpr std::chrono::seconds SSU2_PROXY_CONNECT_RETRY_TIMEOUT{30};
// The largest UDP request header, and the buffer that also holds the
// control exchange's messages.
constexpr size_t SSU2_PROXY_BUFFER_SIZE = i2p::util::SOCKS5_UDP_HEADER_SIZE_V6;
// datagrams held while the relay is not yet known
constexpr size_t SSU2_PROXY_HELD_DATAGRAMS = 64;
constexpr size_t SSU2_PROXY_UDP_ASSOCIATE_REPLY_SIZE = 10;

// The MTU of an own SSU2 address while the proxy is in use: the option, or
// 1500 less the relay's header when the option is 0 or larger.
int GetSSU2ProxyMTU(int option, bool v4);

class SSU2ProxyClient {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;
  // The relay's endpoint, once the proxy has associated.
  using Associated = std::function<void(const Endpoint& relay)>;
  // The association has ended: the relay must be forgotten and the UDP
  // socket closed.
  using Lost = std::function<void()>;

  SSU2ProxyClient(boost::asio::io_context& service, const boost::asio::ip::tcp::endpoint& proxy,
                  Associated associated, Lost lost,
                  std::chrono::milliseconds retry = SSU2_PROXY_CONNECT_RETRY_TIMEOUT);
  ~SSU2ProxyClient();
  SSU2ProxyClient(const SSU2ProxyClient&) = delete;
  SSU2ProxyClient& operator=(const SSU2ProxyClient&) = delete;

  const boost::asio::ip::tcp::endpoint& GetProxyEndpoint() const { return m_ProxyEndpoint; }
  // For the next ConnectToProxy.
  void SetProxyEndpoint(const boost::asio::ip::tcp::endpoint& proxy) { m_ProxyEndpoint = proxy; }
  uint8_t* GetBuffer() { return m_Buffer; }
  bool IsConnected() const { return m_Connection != nullptr; }

  // A new control connection and the whole exchange on it.
  void ConnectToProxy();
  // The next ConnectToProxy in 30 seconds.
  void ReconnectToProxy();
  // The association is gone (the UDP socket failed): a new one at once.
  void RestartAssociation();
  // Closes the control connection and cancels a pending reconnect.
  void Stop();

 private:
  using Connection = std::shared_ptr<boost::asio::ip::tcp::socket>;

  void HandshakeWithProxy();
  void ReadHandshakeWithProxyReply();
  void SendUDPAssociateRequest();
  void ReadUDPAssociateReply();
  void ReadUDPAssociateSocket();
  // Handlers of a connection that has since been dropped find it replaced.
  bool IsCurrent(const Connection& connection) const { return connection && connection == m_Connection; }
  void DropControlConnection();
  // The shared error paths of the exchange's writes and reads.
  void WriteFailed(const boost::system::error_code& ecode);
  // Writes the buffer's first len bytes, then goes on with next.
  void WriteThen(size_t len, void (SSU2ProxyClient::*next)());
  void ReadFailed(const boost::system::error_code& ecode);

  boost::asio::io_context& m_Service;
  uint8_t m_Buffer[SSU2_PROXY_BUFFER_SIZE];
  boost::asio::ip::tcp::endpoint m_ProxyEndpoint;
  Connection m_Connection;
  uint8_t m_Discarded = 0;  // what the proxy sends on an associated connection
  std::unique_ptr<boost::asio::steady_timer> m_ReconnectTimer;
  std::chrono::milliseconds m_Retry;
  Associated m_Associated;
  Lost m_Lost;
};

}  // namespace transport
}  // namespace i2p

#endif
