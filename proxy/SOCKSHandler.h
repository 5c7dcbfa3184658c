#ifndef PROXY_SOCKS_HANDLER_H
#define PROXY_SOCKS_HANDLER_H

// One client connection of the SOCKS proxy: it reads the request through
// the parser (proxy/SOCKSRequest.h), answers, and hands the connection on
// to a stream connection, a UDP tunnel or a pipe to the upstream proxy.
// Everything runs on the server's destination's thread; each asynchronous
// step holds the handler. The handler ends once (the dead flag): one that
// hands its socket on sets the flag first, so that its end leaves the
// socket alone.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "client/I2PService.h"
#include "proxy/SOCKSRequest.h"

namespace i2p {
namespace stream {
class Stream;
}
namespace client {
class I2PUDPClientTunnel;
}
namespace proxy {

class SOCKSServer;

class SOCKSHandler : public i2p::client::I2PServiceHandler, public std::enable_shared_from_this<SOCKSHandler> {
 public:
  SOCKSHandler(std::shared_ptr<SOCKSServer> server, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
               const std::string& upstreamAddress, uint16_t upstreamPort, bool useUpstream);
  ~SOCKSHandler() override;
  SOCKSHandler(const SOCKSHandler&) = delete;
  SOCKSHandler& operator=(const SOCKSHandler&) = delete;

  void Handle() override { AsyncSockRead(); }
  void Terminate() override;

 private:
  using WriteDone = void (SOCKSHandler::*)(const boost::system::error_code&);
  using LocalSocket = boost::asio::local::stream_protocol::socket;

  std::shared_ptr<SOCKSServer> GetServer() const;
  void AsyncSockRead();
  void HandleSockRecv(const boost::system::error_code& ecode, std::size_t len);
  // false when the handler has answered for good or ended.
  bool HandleData(const uint8_t* data, std::size_t len);
  // A complete request: fake IPv4 addresses back to their names, then the
  // check; false when it was refused.
  bool ValidateRequest();
  void ServeRequest();
  void StartUDPAssociation(const std::string& name);
  // Posted: the RESOLVE answer.
  void SendResolved();

  bool Socks5ChooseAuth(authMethods method);
  void Socks5UserPasswdResponse();
  void SocksRequestFailed(uint8_t code);
  void SocksRequestSuccess();
  // The success answer in the client's version; version 5 names the address.
  void SendSuccess(addrTypes type, const SOCKSAddress& address, uint16_t port, WriteDone done);
  void SentSocksFailed(const boost::system::error_code& ecode);
  void SentSocksResponse(const boost::system::error_code& ecode);
  void SentSocksDone(const boost::system::error_code& ecode);
  void SentAuthRefusal(const boost::system::error_code& ecode);
  void HandleStreamRequestComplete(std::shared_ptr<i2p::stream::Stream> stream);

  // Replies leave one after the other, each with its completion.
  void Send(const uint8_t* data, std::size_t len, WriteDone done);
  void WriteNext();

  // Upstream forwarding (proxy/SOCKSUpstream.cpp).
  void ForwardSOCKS();
  void HandleUpstreamResolved(const boost::system::error_code& ecode,
                              const boost::asio::ip::tcp::resolver::results_type& results);
  void HandleUpstreamConnected(const boost::system::error_code& ecode, const boost::asio::ip::tcp::endpoint& ep);
  template <typename Socket>
  void SendUpstreamRequest(std::shared_ptr<Socket> socket);
  template <typename Socket>
  void SocksUpstreamSuccess(std::shared_ptr<Socket> socket);
  void SendUpstreamReply();
  void SentUpstreamReply(const boost::system::error_code& ecode);
  template <typename Socket>
  void StartUpstreamPipe(std::shared_ptr<Socket> socket);

  // Closes what the handler still holds.
  void Close();

  std::weak_ptr<SOCKSServer> m_Server;
  boost::asio::ip::tcp::resolver m_UpstreamResolver;
  std::array<uint8_t, SOCKS_BUFFER_SIZE> m_Buffer;
  std::shared_ptr<boost::asio::ip::tcp::socket> m_Sock;
  std::shared_ptr<boost::asio::ip::tcp::socket> m_UpstreamSock;
  std::shared_ptr<LocalSocket> m_UpstreamLocalSock;
  std::shared_ptr<i2p::stream::Stream> m_Stream;
  // What followed the request in the read that completed it.
  const uint8_t* m_RemainingData = nullptr;
  std::size_t m_RemainingDataLen = 0;
  struct PendingWrite {
    std::vector<uint8_t> bytes;
    WriteDone done;
  };
  std::deque<PendingWrite> m_Writes;
  SOCKSRequestParser m_Parser;
  std::string m_UpstreamProxyAddress;
  uint16_t m_UpstreamProxyPort;
  bool m_UseUpstreamProxy;
  std::shared_ptr<i2p::client::I2PUDPClientTunnel> m_UDPTunnel;
  boost::asio::ip::udp::endpoint m_UDPEndpoint;
};

}  // namespace proxy
}  // namespace i2p

#endif
