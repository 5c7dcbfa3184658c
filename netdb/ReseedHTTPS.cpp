// Downloads of reseed bundles: HTTPS directly or through a proxy, plain HTTP
// to servers on the Yggdrasil mesh, and the request and response they share.
// The server's certificate must lead to one the system trusts and be valid
// for the host name of the URL.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include <boost/asio/ssl.hpp>

#include "base/Config.h"
#include "base/HTTP.h"
#include "base/Log.h"
#include "base/NetUtil.h"
#include "netdb/Reseed.h"
#include "netdb/ReseedIO.h"
#include "netdb/ReseedProxy.h"

namespace i2p {
namespace data {

using namespace reseed;

namespace {

// Bytes asked for in one read of the response. The size limit is checked after each piece, so the
// collected data can pass it by at most this much before the download is dropped.
constexpr size_t RESEED_READ_PIECE = 1024;

// Other 3xx codes, 303 and 308 among them, are not followed: they fail the test for code 200 and
// end the download.
bool IsRedirect(int code) { return code == 301 || code == 302 || code == 307; }

// The server must prove it is the URL's host: a name, or an IP literal.
bool SetExpectedHost(SSL* ssl, const std::string& host) {
  ErrorCode ec;
  boost::asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace

std::string Reseeder::HttpsRequest(const std::string& url) { return HttpsRequest(url, 0); }

std::string Reseeder::YggdrasilRequest(const std::string& url) { return YggdrasilRequest(url, 0); }

// Gets a TCP connection either through the configured proxy or straight to one of the host's
// addresses, runs the TLS handshake over it and leaves the request to ReseedRequest. redirects
// counts those already followed and is shared with YggdrasilRequest, so a chain that alternates
// between the two still ends.
std::string Reseeder::HttpsRequest(const std::string& address, int redirects) {
  std::string proxy;
  i2p::config::GetOption("reseed.proxy", proxy);
  i2p::http::URL proxyUrl;
  if (!proxy.empty()) {
    if (!proxyUrl.parse(proxy) || (proxyUrl.scheme != "http" && proxyUrl.scheme != "socks")) {
      LogPrint(eLogCritical, "Reseed: Bad proxy url: ", i2p::http::MaskProxyURL(proxy));
      return "";
    }
    if (!proxyUrl.port) proxyUrl.port = proxyUrl.scheme == "http" ? 80 : 1080;
  }
  i2p::http::URL url;
  if (!url.parse(address)) {
    LogPrint(eLogCritical, "Reseed: Failed to parse url: ", address);
    return "";
  }
  // The scheme is overwritten, not checked: whatever the address says, the connection uses TLS, on
  // port 443 unless the URL names another.
  url.scheme = "https";
  if (!url.port) url.port = 443;

  const Timeouts timeouts = GetTimeouts();
  // The order of declaration matters: the stream uses both io and ctx, and locals are destroyed in
  // reverse, so it goes first.
  boost::asio::io_context io;
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  boost::asio::ssl::stream<tcp::socket> s(io, ctx);
  // Connecting and the proxy exchange use the bare TCP socket beneath the TLS stream; the
  // handshake later continues on the same connection.
  tcp::socket& socket = s.next_layer();

  tcp::resolver::results_type results;
  if (!proxy.empty()) {
    // Only the proxy's name is resolved here. The reseed host is passed to the proxy as text, and
    // the router's own address families are not consulted.
    ErrorCode ec = ResolveFor(io, proxyUrl.host, proxyUrl.port, results, timeouts.io);
    if (!ec) ec = results.empty() ? boost::asio::error::host_not_found
                                  : ConnectFor(socket, *results.begin(), timeouts.io);
    if (ec) {
      LogPrint(eLogError, "Reseed: Couldn't connect to ", url.host, ": ", ec.message());
      return "";
    }
    bool tunnelled =
        proxyUrl.scheme == "http"
            ? HTTPConnect(socket, url.host, url.port,
                          i2p::http::CreateBasicAuthorizationString(proxyUrl.user, proxyUrl.pass),
                          timeouts.io)
            : Socks5Connect(socket, url.host, url.port, timeouts.io);
    if (!tunnelled) {
      CloseStream(socket);
      return "";
    }
  } else {
    ErrorCode ec = ResolveFor(io, url.host, url.port, results, timeouts.io);
    if (ec) {
      LogPrint(eLogError, "Reseed: Couldn't connect to ", url.host, ": ", ec.message());
      return "";
    }
    auto support = GetNetworkSupport();
    bool connected = false;
    // Addresses are tried in the resolver's order until one connects. ConnectFor closes the socket
    // after a failure and the next connect opens it anew, so an IPv6 attempt can be followed by an
    // IPv4 one.
    for (const auto& entry : results) {
      auto addr = entry.endpoint().address();
      if (addr.is_unspecified()) continue;
      // A mesh address is an IPv6 address too, so it is told apart first: with mesh support alone,
      // an ordinary IPv6 address is skipped and a Yggdrasil one is tried.
      if (addr.is_v4() ? !support.v4
                       : (i2p::util::net::IsYggdrasilAddress(addr) ? !support.mesh : !support.v6))
        continue;
      if (!ConnectFor(socket, entry.endpoint(), std::chrono::seconds(RESEED_CONNECT_TIMEOUT))) {
        LogPrint(eLogDebug, "Reseed: Connected to ", addr.to_string());
        connected = true;
        break;
      }
    }
    if (!connected) {
      LogPrint(eLogError, "Reseed: Failed to connect to ", url.host);
      return "";
    }
  }

  ErrorCode ec;
  // Both names must be set before the handshake: the first travels in the client's opening
  // message, and the second is compared while the server's certificate is verified.
  if (!SSL_set_tlsext_host_name(s.native_handle(), url.host.c_str()) ||
      !SetExpectedHost(s.native_handle(), url.host))
    ec = boost::asio::error::invalid_argument;
  else {
    ErrorCode limit = RunFor(
        io, timeouts.io,
        [&](auto done) {
          s.async_handshake(boost::asio::ssl::stream_base::client, [&ec, done](const ErrorCode& e) {
            ec = e;
            done();
          });
        },
        [&]() { CloseStream(s); });
    // When the limit passes, closing the socket makes the handler report an error of its own; the
    // limit replaces it, so the log gives the real reason.
    if (limit) ec = limit;
  }
  if (ec) {
    LogPrint(eLogError, "Reseed: SSL handshake failed: ", ec.message());
    return "";
  }
  LogPrint(eLogDebug, "Reseed: Connected to ", url.host, ":", url.port);
  return ReseedRequest(s, url.to_string(), redirects);
}

std::string Reseeder::YggdrasilRequest(const std::string& address, int redirects) {
  i2p::http::URL url;
  if (!url.parse(address)) {
    LogPrint(eLogError, "Reseed: Failed to parse url: ", address);
    return "";
  }
  url.scheme = "http";
  if (!url.port) url.port = 80;

  boost::asio::io_context io;
  tcp::socket s(io);
  ErrorCode ec;
  // Without IPv6 on this system the open fails, and the download ends before any name is looked
  // up.
  s.open(tcp::v6(), ec);
  tcp::resolver::results_type results;
  if (!ec) ec = ResolveFor(io, url.host, url.port, results, GetTimeouts().io);
  if (ec) {
    LogPrint(eLogError, "Reseed: Yggdrasil: Couldn't connect to ", url.host, ": ", ec.message());
    return "";
  }
  bool connected = false;
  if (GetNetworkSupport().mesh) {
    for (const auto& entry : results) {
      auto addr = entry.endpoint().address();
      // Nothing but mesh addresses gets through, so this unencrypted request is not sent over an
      // ordinary IPv4 or IPv6 route.
      if (!addr.is_v6() || !i2p::util::net::IsYggdrasilAddress(addr)) continue;
      LogPrint(eLogDebug, "Reseed: Yggdrasil: Resolved to ", addr.to_string());
      if (!ConnectFor(s, entry.endpoint(), std::chrono::seconds(RESEED_YGGDRASIL_CONNECT_TIMEOUT))) {
        connected = true;
        break;
      }
    }
  }
  if (!connected) {
    LogPrint(eLogError, "Reseed: Yggdrasil: Failed to connect to ", url.host);
    return "";
  }
  LogPrint(eLogDebug, "Reseed: Yggdrasil: Connected to ", url.host, ":", url.port);
  return ReseedRequest(s, url.to_string(), redirects);
}

// Works on the TLS stream and the plain socket alike: sends one request, collects the response
// until the connection ends, then returns the body, follows a redirect or gives up with an empty
// string.
template <typename Stream>
std::string Reseeder::ReseedRequest(Stream& s, const std::string& url, int redirects) {
  i2p::http::HTTPReq req;
  req.uri = url;
  req.AddHeader("User-Agent", "Wget/1.11.4");
  // The read loop does not look at a content length; it relies on the server closing the
  // connection to mark the end of the response.
  req.AddHeader("Connection", "close");
  std::string request = req.to_string();
  const Timeouts timeouts = GetTimeouts();
  // A failed write shows as a missing response.
  WriteFor(s, boost::asio::buffer(request), timeouts.io);

  // What a read that timed out has collected is cut off somewhere: it is
  // no response. So is one that grows past the size limit.
  std::string data;
  char piece[RESEED_READ_PIECE];
  // Each read gets the smaller of its own limit and what is left of the whole. With 30 s and 120
  // s, a read begun after 100 s may take 20 s, so a server that sends a byte now and then cannot
  // prolong the download.
  const auto deadline = std::chrono::steady_clock::now() + timeouts.response;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    size_t n = 0;
    ErrorCode ec = left.count() > 0
                       ? ReadSomeFor(s, piece, sizeof(piece), n, std::min(timeouts.io, left))
                       : ErrorCode(boost::asio::error::timed_out);
    data.append(piece, n);
    if (data.size() > RESEED_MAX_RESPONSE_SIZE) {
      CloseStream(s);
      LogPrint(eLogError, "Reseed: Response from ", url, " is larger than ",
               RESEED_MAX_RESPONSE_SIZE, " bytes. Dropped");
      return "";
    }
    if (ec == boost::asio::error::operation_aborted) {
      CloseStream(s);
      LogPrint(eLogWarning, "Reseed: Download from ", url, " abandoned: the router is stopping");
      return "";
    }
    if (ec == boost::asio::error::timed_out) {
      CloseStream(s);
      LogPrint(eLogError, "Reseed: Response from ", url, " timed out after ", data.size(),
               " bytes. Dropped");
      return "";
    }
    // The end of the stream arrives as an error as well. Apart from the two handled above, an
    // error ends the loop and keeps what was collected, for the parser to judge.
    if (ec || !n) break;
  }
  CloseStream(s);

  i2p::http::HTTPRes res;
  int headerLength = res.parse(data);
  if (headerLength <= 0) {
    LogPrint(eLogWarning, "Reseed: Incomplete/broken response from ", url);
    return "";
  }
  bool followRedirect = false;
  i2p::config::GetOption("reseed.followredirect", followRedirect);
  // With the option off, a redirect falls through to the status check below and counts as a
  // failure.
  if (IsRedirect(res.code) && followRedirect) {
    LogPrint(eLogDebug, "Reseed: Received redirect from ", url);
    std::string location = res.get_header("Location");
    if (location.empty()) {
      LogPrint(eLogWarning, "Reseed: Broken redirect from ", url);
      return "";
    }
    // The count starts at 0, so five redirects are followed and a sixth in a row is refused.
    if (redirects >= RESEED_MAX_REDIRECTS) {
      LogPrint(eLogWarning, "Reseed: Too many redirects from ", url);
      return "";
    }
    // The comparison is case-sensitive, and any location without this exact prefix goes to
    // YggdrasilRequest, where an http URL succeeds only if its host has a mesh address.
    if (location.size() > 8 && location.compare(0, 8, "https://") == 0)
      return HttpsRequest(location, redirects + 1);
    return YggdrasilRequest(location, redirects + 1);
  }
  if (res.code != 200) {
    LogPrint(eLogError, "Reseed: Failed to reseed from ", url, ", http code ", res.code);
    return "";
  }
  data.erase(0, static_cast<size_t>(headerLength));
  LogPrint(eLogDebug, "Reseed: Got ", data.size(), " bytes of data from ", url);
  // A chunked body still has the chunk sizes between its pieces; they must be removed, or they
  // would end up inside the bundle.
  if (!res.is_chunked()) return data;
  std::istringstream in(data);
  std::ostringstream out;
  if (!i2p::http::MergeChunkedResponse(in, out)) {
    LogPrint(eLogWarning, "Reseed: Failed to merge chunked response from ", url);
    return "";
  }
  std::string merged = out.str();
  LogPrint(eLogDebug, "Reseed: Got ", data.size(), "(", merged.size(), ") bytes of data from ", url);
  return merged;
}

}  // namespace data
}  // namespace i2p
