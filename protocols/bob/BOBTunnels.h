#ifndef PROTOCOLS_BOB_BOB_TUNNELS_H
#define PROTOCOLS_BOB_BOB_TUNNELS_H

// The two plain TCP tunnels a started BOB nickname runs on its destination.
//
// The inbound tunnel listens on a local address. A client that connects
// first sends one line naming the overlay destination it wants (a
// ".b32.i2p" address, a base64 destination or a name of the address book),
// ended by a line feed (a carriage return before it is cut off) within its
// first 1024 bytes; then the connection carries bytes both ways, those sent
// right behind the line first. Every failure closes the connection without
// a byte written.
//
// The outbound tunnel takes every stream that reaches the destination and
// connects it to a fixed local host and port; unless quiet, the local
// service first reads the peer's base64 destination and a line feed.
//
// Threads: sockets, accepts, streams and connections run on the
// destination's thread; the BOB channel's thread makes, starts and stops the
// tunnels, and stopping waits for the destination's thread to close the
// listener.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "client/I2PService.h"
#include "client/I2PTunnelConnection.h"

namespace i2p {
namespace util {
class AcceptLoop;
}
namespace data {
class LeaseSet;
}
namespace client {

// The frame both tunnels share; its own start and stop do nothing.
class BOBI2PTunnel : public I2PService {
 public:
  explicit BOBI2PTunnel(std::shared_ptr<ClientDestination> localDestination)
      : I2PService(std::move(localDestination)) {}
  void Start() override {}
  void Stop() override {}
};

class BOBI2PInboundTunnel : public BOBI2PTunnel {
 public:
  class AddressReceiver;

  // Binds the endpoint (address reuse on); throws when it cannot.
  BOBI2PInboundTunnel(const boost::asio::ip::tcp::endpoint& endpoint, std::shared_ptr<ClientDestination> localDestination);
  ~BOBI2PInboundTunnel() override;

  // Listens and accepts; nothing more once started or stopped.
  void Start() override;
  // Closes the listener (the port is free on return) and every connection.
  void Stop() override;
  const boost::asio::ip::tcp::endpoint& GetLocalEndpoint() const { return m_LocalEndpoint; }

 private:
  void HandleAccept(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

  boost::asio::ip::tcp::endpoint m_LocalEndpoint;
  std::mutex m_AcceptorMutex;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> m_Acceptor;  // bound, until the loop takes it
  std::shared_ptr<i2p::util::AcceptLoop> m_AcceptLoop;
  bool m_IsStopped = false;
};

// One accepted connection of the inbound tunnel while its address line
// comes and its lease set is found; then it hands its socket to a tunnel
// connection.
class BOBI2PInboundTunnel::AddressReceiver : public I2PServiceHandler,
                                             public std::enable_shared_from_this<AddressReceiver> {
 public:
  static constexpr size_t MAX_LINE = 1024;  // the line and its line feed

  AddressReceiver(std::shared_ptr<I2PService> owner, std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  void Handle() override { ReceiveAddress(); }
  void Terminate() override;

 private:
  void ReceiveAddress();
  void HandleReceivedAddress(const boost::system::error_code& ec, size_t count);
  void HandleDestinationRequestComplete(std::shared_ptr<const data::LeaseSet> leaseSet);
  void CreateConnection(std::shared_ptr<const data::LeaseSet> leaseSet);

  std::shared_ptr<boost::asio::ip::tcp::socket> m_Socket;
  std::array<uint8_t, MAX_LINE + 1> m_Buffer{};
  const uint8_t* m_Data = nullptr;  // the first byte behind the line
  size_t m_DataLength = 0, m_BufferOffset = 0;
};

class BOBI2POutboundTunnel : public BOBI2PTunnel {
 public:
  // Throws when host is not an IP address.
  BOBI2POutboundTunnel(const std::string& host, uint16_t port, std::shared_ptr<ClientDestination> localDestination,
                       bool quiet);
  ~BOBI2POutboundTunnel() override;

  // Takes the destination's streams; nothing once stopped.
  void Start() override;
  // Gives them back and closes every connection.
  void Stop() override;
  const boost::asio::ip::tcp::endpoint& GetEndpoint() const { return m_Endpoint; }

 private:
  void HandleAccept(std::shared_ptr<stream::Stream> stream);

  boost::asio::ip::tcp::endpoint m_Endpoint;
  bool m_IsQuiet;
  std::atomic<bool> m_IsStopped{false};
};

// A stream carried to the outbound tunnel's local service, led by the
// peer's destination unless quiet.
class BOBI2PTunnelIncomingConnection : public I2PTunnelConnection {
 public:
  BOBI2PTunnelIncomingConnection(std::shared_ptr<I2PService> owner, std::shared_ptr<stream::Stream> stream,
                                 const boost::asio::ip::tcp::endpoint& target, bool quiet)
      : I2PTunnelConnection(std::move(owner), std::move(stream), target), m_IsQuiet(quiet) {}

 protected:
  void Established() override;

 private:
  bool m_IsQuiet;
  std::string m_IdentityLine;  // kept until its write completes
};

}  // namespace client
}  // namespace i2p

#endif
