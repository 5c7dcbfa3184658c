#ifndef CLIENT_I2P_TUNNEL_CONNECTION_H
#define CLIENT_I2P_TUNNEL_CONNECTION_H

// One local TCP socket (optionally under TLS) joined to one stream: bytes are
// pumped both ways, one operation in flight per direction, until either side
// ends; then both sides are closed (there is no half-close). The client side
// starts with its stream open; the server side first connects to its local
// service.
//
// Every completion runs on the owner's destination thread: the socket lives
// on the owner's I/O service and the stream posts its completions there.
// TLS types are only declared here, so that files including this one do not
// pay for Boost.Asio's SSL headers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "client/I2PService.h"

namespace boost {
namespace asio {
namespace ssl {
class context;
template <typename Stream>
class stream;
}  // namespace ssl
}  // namespace asio
}  // namespace boost

namespace i2p {
namespace data {
class LeaseSet;
}
namespace stream {
class Stream;
}
namespace client {

using I2PTunnelSSLContext = boost::asio::ssl::context;
// Layered over the connection's own socket.
using I2PTunnelSSLStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

constexpr size_t I2P_TUNNEL_CONNECTION_BUFFER_SIZE = 8192;          // socket to stream
constexpr size_t I2P_TUNNEL_CONNECTION_STREAM_BUFFER_SIZE = 16384;  // stream to socket
constexpr int I2P_TUNNEL_CONNECTION_MAX_IDLE = 3600;                // s a stream read waits
// What waits in the stream's send buffer at most; above the threshold the
// socket is read only for the room left.
constexpr size_t I2P_TUNNEL_CONNECTION_STREAM_MAX_SEND_BUFFER_SIZE = 65536;
constexpr size_t I2P_TUNNEL_CONNECTION_STREAM_SEND_BUFFER_THRESHOLD = 57344;
// What a client's first bytes may add to the stream's first packet.
constexpr size_t I2P_TUNNEL_CONNECTION_FIRST_SEND_SIZE = 906;

// Sets the receive buffer to the connection's buffer size on an open socket.
void I2PTunnelSetSocketOptions(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

// How much the next socket read may take with sendBufferFill bytes waiting in
// the stream: the buffer size, less above the threshold, 0 when full.
size_t I2PTunnelSocketReadSize(size_t sendBufferFill);

class I2PTunnelConnection : public I2PServiceHandler, public std::enable_shared_from_this<I2PTunnelConnection> {
 public:
  // Client side: the stream is opened at once to the lease set's destination.
  I2PTunnelConnection(std::shared_ptr<I2PService> owner, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                      std::shared_ptr<const data::LeaseSet> leaseSet, uint16_t port = 0);
  // Client side with an open stream.
  I2PTunnelConnection(std::shared_ptr<I2PService> owner, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                      std::shared_ptr<stream::Stream> stream);
  // Server side: connects to target, under TLS when sslContext is given.
  I2PTunnelConnection(std::shared_ptr<I2PService> owner, std::shared_ptr<stream::Stream> stream,
                      const boost::asio::ip::tcp::endpoint& target,
                      std::shared_ptr<I2PTunnelSSLContext> sslContext = nullptr);
  ~I2PTunnelConnection() override;
  I2PTunnelConnection(const I2PTunnelConnection&) = delete;
  I2PTunnelConnection& operator=(const I2PTunnelConnection&) = delete;

  // Client side start: msg (or up to I2P_TUNNEL_CONNECTION_FIRST_SEND_SIZE
  // bytes the socket already holds) goes out with the stream's first packet.
  void I2PConnect(const uint8_t* msg = nullptr, size_t len = 0);
  // Server side start. The flag has no effect: connections are never bound
  // to a loopback address of their own.
  void Connect(bool isUniqueLocal = true);
  // The same from a local address (port 0); a failed bind is logged and the
  // connection goes on unbound.
  void Connect(const boost::asio::ip::address& localAddress);
  // Closes both sides once.
  void Terminate() override;

  std::shared_ptr<stream::Stream> GetStream() const { return m_Stream; }
  std::shared_ptr<boost::asio::ip::tcp::socket> GetSocket() const { return m_Socket; }
  std::shared_ptr<I2PTunnelSSLStream> GetSSL() const { return m_SSL; }

 protected:
  // Both pumps start.
  virtual void Established();
  // To the socket; the bytes must stay until the write completes.
  virtual void Write(const uint8_t* buf, size_t len);
  // To the stream, which copies them.
  virtual void WriteToStream(const uint8_t* buf, size_t len);

  void Receive();
  void StreamReceive();
  void HandleStreamReceive(const boost::system::error_code& ecode, size_t bytes_transferred);
  const uint8_t* GetStreamBuffer() const { return m_StreamBuffer.data(); }

 private:
  void HandleReceive(const boost::system::error_code& ecode, size_t bytes_transferred);
  size_t TopUp(size_t received);
  void HandleWrite(const boost::system::error_code& ecode);
  void HandleConnect(const boost::system::error_code& ecode);
  void HandleHandshake(const boost::system::error_code& ecode);
  void UpdateOwnerActivity();

  std::array<uint8_t, I2P_TUNNEL_CONNECTION_BUFFER_SIZE> m_Buffer;
  std::array<uint8_t, I2P_TUNNEL_CONNECTION_STREAM_BUFFER_SIZE> m_StreamBuffer;
  std::shared_ptr<boost::asio::ip::tcp::socket> m_Socket;
  std::shared_ptr<I2PTunnelSSLContext> m_SSLContext;
  // Kept until the connection goes: pending operations refer to it.
  std::shared_ptr<I2PTunnelSSLStream> m_SSL;
  std::shared_ptr<stream::Stream> m_Stream;
  boost::asio::ip::tcp::endpoint m_RemoteEndpoint;
  bool m_IsReceiving = false;
};

}  // namespace client
}  // namespace i2p

#endif
