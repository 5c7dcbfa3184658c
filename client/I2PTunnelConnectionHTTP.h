#ifndef CLIENT_I2P_TUNNEL_CONNECTION_HTTP_H
#define CLIENT_I2P_TUNNEL_CONNECTION_HTTP_H

// Tunnel connections that rewrite what passes through them first: the HTTP
// proxy's connection to an overlay site (response header), the HTTP server
// tunnel's connection to the local web server (request and response
// headers) and the IRC server tunnel's connection (WEBIRC and USER lines).
// The rewrites themselves are in I2PTunnelRewrite.h.

#include <memory>
#include <string>

#include "client/I2PTunnelConnection.h"
#include "client/I2PTunnelRewrite.h"

namespace i2p {
namespace data {
class IdentityEx;
}
namespace client {

class I2PClientTunnelConnectionHTTP : public I2PTunnelConnection {
 public:
  I2PClientTunnelConnectionHTTP(std::shared_ptr<I2PService> owner,
                                std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                std::shared_ptr<stream::Stream> stream);

 protected:
  void Write(const uint8_t* buf, size_t len) override;

 private:
  ProxyResponseRewrite m_Rewrite;
  std::string m_Header;  // written to the socket, kept until that completes
};

class I2PServerTunnelConnectionHTTP : public I2PTunnelConnection {
 public:
  // host replaces the request's Host when not empty and names the server to
  // TLS; xi2pHeaders (possibly empty) is added to the request header.
  I2PServerTunnelConnectionHTTP(std::shared_ptr<I2PService> owner, std::shared_ptr<stream::Stream> stream,
                                const boost::asio::ip::tcp::endpoint& target, const std::string& host,
                                const std::string& xi2pHeaders,
                                std::shared_ptr<I2PTunnelSSLContext> sslContext = nullptr);

 protected:
  void Write(const uint8_t* buf, size_t len) override;
  void WriteToStream(const uint8_t* buf, size_t len) override;

 private:
  ServerRequestRewrite m_RequestRewrite;
  ServerResponseRewrite m_ResponseRewrite;
  std::string m_RequestHeader;  // written to the socket, kept until that completes
};

class I2PTunnelConnectionIRC : public I2PTunnelConnection {
 public:
  // With a password, a WEBIRC line announces the client first.
  I2PTunnelConnectionIRC(std::shared_ptr<I2PService> owner, std::shared_ptr<stream::Stream> stream,
                         const boost::asio::ip::tcp::endpoint& target, const std::string& webircPass,
                         std::shared_ptr<I2PTunnelSSLContext> sslContext = nullptr);

 protected:
  void Write(const uint8_t* buf, size_t len) override;

 private:
  std::shared_ptr<const data::IdentityEx> m_From;
  std::string m_WebircPass;
  std::unique_ptr<IRCRewrite> m_Rewrite;  // made once the local end is known
  std::string m_OutPacket;                // written to the socket, kept until that completes
};

}  // namespace client
}  // namespace i2p

#endif
