/*
 * Edits HTTP headers and IRC traffic on the way between stream and socket by overriding the write
 * steps of I2PTunnelConnection. Each override feeds the arriving chunk to a rewriter, then passes
 * the result to the base class or asks for the next chunk; the HTTP ones may also end the
 * connection. The rewriters are members, so their state lasts from chunk to chunk. When nothing is
 * written no write completion follows, so the override itself must request the next read.
 */
#include "client/I2PTunnelConnectionHTTP.h"

#include <functional>

#include <boost/asio/ssl.hpp>

#include "base/Log.h"
#include "client/AddressBook.h"
#include "data/Identity.h"
#include "destination/Stream.h"

namespace i2p {
namespace client {

namespace {

std::string_view Chunk(const uint8_t* buf, size_t len) { return {reinterpret_cast<const char*>(buf), len}; }

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// What a connection does with a rewrite's answer: write the chunk or the
// rewritten header, read more, or end.
struct RewriteSteps {
  std::function<void(const uint8_t*, size_t)> write;
  std::function<void()> more, end;
};

// The chosen step runs inside this call and is not kept, so the callers' lambdas can hold a bare
// this.
void Rewrite(HeaderRewrite& rewrite, std::string& header, const uint8_t* buf, size_t len, const RewriteSteps& steps) {
  switch (rewrite.Feed(Chunk(buf, len), header)) {
    case HeaderRewriteStatus::ePassThrough:
      steps.write(buf, len);
      break;
    case HeaderRewriteStatus::eComplete:
      steps.write(Bytes(header), header.size());
      break;
    case HeaderRewriteStatus::eNeedMore:
      steps.more();
      break;
    case HeaderRewriteStatus::eTooLarge:
      LogPrint(eLogError, "I2PTunnel: HTTP header exceeds max size ", I2P_TUNNEL_HTTP_MAX_HEADER_SIZE);
      steps.end();
      break;
  }
}

}  // namespace

I2PClientTunnelConnectionHTTP::I2PClientTunnelConnectionHTTP(std::shared_ptr<I2PService> owner,
                                                             std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                                             std::shared_ptr<stream::Stream> stream)
    : I2PTunnelConnection(std::move(owner), std::move(socket), std::move(stream)) {}

void I2PClientTunnelConnectionHTTP::Write(const uint8_t* buf, size_t len) {
  // m_Header is a member because the base Write is asynchronous and reads the bytes until it
  // completes. The qualified call matters: a plain Write would enter this override again.
  Rewrite(m_Rewrite, m_Header, buf, len,
          {[this](const uint8_t* b, size_t n) { I2PTunnelConnection::Write(b, n); }, [this] { StreamReceive(); },
           [this] { Terminate(); }});
}

I2PServerTunnelConnectionHTTP::I2PServerTunnelConnectionHTTP(std::shared_ptr<I2PService> owner,
                                                             std::shared_ptr<stream::Stream> stream,
                                                             const boost::asio::ip::tcp::endpoint& target,
                                                             const std::string& host, const std::string& xi2pHeaders,
                                                             std::shared_ptr<I2PTunnelSSLContext> sslContext)
    : I2PTunnelConnection(std::move(owner), std::move(stream), target, std::move(sslContext)),
      m_RequestRewrite(host, xi2pHeaders) {
  // The server name travels in the first TLS handshake message, so it has to be set before Connect
  // leads to the handshake. With an empty host none is set.
  if (auto ssl = GetSSL(); ssl && !host.empty()) SSL_set_tlsext_host_name(ssl->native_handle(), host.c_str());
}

void I2PServerTunnelConnectionHTTP::Write(const uint8_t* buf, size_t len) {
  Rewrite(m_RequestRewrite, m_RequestHeader, buf, len,
          {[this](const uint8_t* b, size_t n) { I2PTunnelConnection::Write(b, n); }, [this] { StreamReceive(); },
           [this] { Terminate(); }});
}

// The stream copies what it is given, so the header need not stay.
void I2PServerTunnelConnectionHTTP::WriteToStream(const uint8_t* buf, size_t len) {
  std::string header;
  // On an incomplete header the second step calls Receive, and HandleReceive calls it again on
  // return; m_IsReceiving turns that second call into a no-op.
  Rewrite(m_ResponseRewrite, header, buf, len,
          {[this](const uint8_t* b, size_t n) { I2PTunnelConnection::WriteToStream(b, n); }, [this] { Receive(); },
           [this] { Terminate(); }});
}

// stream is copied to the base, not moved, because m_From is initialized afterwards and still
// reads it; a null stream leaves m_From null.
I2PTunnelConnectionIRC::I2PTunnelConnectionIRC(std::shared_ptr<I2PService> owner,
                                               std::shared_ptr<stream::Stream> stream,
                                               const boost::asio::ip::tcp::endpoint& target,
                                               const std::string& webircPass,
                                               std::shared_ptr<I2PTunnelSSLContext> sslContext)
    : I2PTunnelConnection(std::move(owner), stream, target, std::move(sslContext)),
      m_From(stream ? stream->GetRemoteIdentity() : nullptr),
      m_WebircPass(webircPass) {}

void I2PTunnelConnectionIRC::Write(const uint8_t* buf, size_t len) {
  if (!m_Rewrite) {
    // Bytes come from the stream only once the socket is connected.
    boost::system::error_code ec;
    auto local = GetSocket()->local_endpoint(ec);
    // Built once, on the first chunk. A missing remote identity or an unreadable local endpoint is
    // passed as an empty string and does not stop the connection.
    m_Rewrite = std::make_unique<IRCRewrite>(m_From ? AddressBook::ToAddress(m_From->GetIdentHash()) : "",
                                             m_WebircPass, ec ? "" : local.address().to_string());
  }
  // m_OutPacket is a member because the asynchronous write refers to its bytes. The next chunk is
  // requested only after that write completes, so Feed does not touch them in between.
  m_Rewrite->Feed(Chunk(buf, len), m_OutPacket);
  if (m_OutPacket.empty())
    StreamReceive();
  else
    I2PTunnelConnection::Write(Bytes(m_OutPacket), m_OutPacket.size());
}

}  // namespace client
}  // namespace i2p
