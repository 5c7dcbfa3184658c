#ifndef CLIENT_I2P_TUNNEL_REWRITE_H
#define CLIENT_I2P_TUNNEL_REWRITE_H

// The rewrites that HTTP and IRC tunnel connections apply to the first bytes
// passing through them, as plain functions of the chunks they are fed: a
// chunk may end anywhere, inside a line too, and the result is the same as
// for the bytes arriving whole. No sockets or streams here.
//
// An HTTP header is taken line by line (a line ends at a line feed; a
// carriage return before it stays part of the line) until an empty line,
// "\r" or bare; forwarded lines keep their own endings. Once the header is
// out, the direction passes bytes through unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace i2p {
namespace data {
class IdentityEx;
}
namespace client {

constexpr size_t I2P_TUNNEL_HTTP_MAX_HEADER_SIZE = 8192;
// An IRC line is at most 512 bytes; an unfinished one this long is passed on
// as it stands rather than held without bound.
constexpr size_t I2P_TUNNEL_IRC_MAX_PENDING_LINE = 16384;

enum class HeaderRewriteStatus {
  ePassThrough,  // the header went out before: the chunk passes unchanged
  eNeedMore,     // the header is not complete yet
  eComplete,     // the output holds the rewritten header and the body start
  eTooLarge      // the header reached I2P_TUNNEL_HTTP_MAX_HEADER_SIZE
};

// Gathers header lines across chunks; what a line becomes is the
// derived rewrite's choice.
class HeaderRewrite {
 public:
  virtual ~HeaderRewrite() = default;

  // Feeds one chunk. On eComplete, out holds the whole result and the
  // rewrite passes everything through from then on.
  HeaderRewriteStatus Feed(std::string_view chunk, std::string& out);
  bool IsHeaderSent() const { return m_HeaderSent; }

 protected:
  // line without its line feed; append what goes on to out.
  virtual void Line(std::string_view line, std::string& out) = 0;
  // Appends what follows the forwarded lines, up to and including the empty line.
  virtual void End(std::string& out) = 0;

 private:
  std::string m_In;   // bytes not taken as lines yet
  std::string m_Out;  // the lines forwarded so far
  bool m_HeaderSent = false;
};

// The response header on its way to the HTTP proxy's client: the connection
// closes after the response unless it is an upgrade.
class ProxyResponseRewrite : public HeaderRewrite {
 protected:
  void Line(std::string_view line, std::string& out) override;
  void End(std::string& out) override;

 private:
  bool m_ConnectionSent = false, m_ProxyConnectionSent = false;
};

// The request header on its way to the local web server: no Keep-Alive or
// X-I2P lines from the remote side, Host replaced when a host is set, a
// closing connection unless it is an upgrade, then the X-I2P block.
class ServerRequestRewrite : public HeaderRewrite {
 public:
  ServerRequestRewrite(std::string host, std::string xi2pHeaders)
      : m_Host(std::move(host)), m_XI2PHeaders(std::move(xi2pHeaders)) {}

 protected:
  void Line(std::string_view line, std::string& out) override;
  void End(std::string& out) override;

 private:
  std::string m_Host, m_XI2PHeaders;
  bool m_ConnectionSent = false;
};

// The response header from the local web server: the lines that tell about
// the server are dropped.
class ServerResponseRewrite : public HeaderRewrite {
 protected:
  void Line(std::string_view line, std::string& out) override;
  void End(std::string& out) override;
};

// The lines of an IRC client on their way to the server: a WEBIRC line
// first when a password is set, and the host field of USER replaced by the
// client's address. Lines are passed on whole, however they were split.
class IRCRewrite {
 public:
  // remoteAddress: the client destination's b32 address; localIP: the IP of
  // the socket's own end toward the server.
  IRCRewrite(std::string remoteAddress, std::string webircPassword, std::string localIP);

  // out is replaced by what goes to the server for this chunk.
  void Feed(std::string_view chunk, std::string& out);

 private:
  void Line(std::string_view line, std::string& out) const;

  std::string m_RemoteAddress, m_WebircPassword, m_LocalIP;
  bool m_NeedsWebIRC;
  std::string m_Pending;  // an unfinished line
};

// The X-I2P-DestB32, X-I2P-DestHash and X-I2P-DestB64 lines for identity.
std::string BuildXI2PHeaders(const data::IdentityEx& identity);

}  // namespace client
}  // namespace i2p

#endif
