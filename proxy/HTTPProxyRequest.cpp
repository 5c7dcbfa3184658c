/*
 * Works out where a browser's request should go and rewrites it for sending on. FindHeadEnd is
 * meant to be called again as the buffer grows, until the head is complete or too long; the other
 * functions work on the target and headers taken from it. ResolveRequestTarget may overwrite Host
 * with the URL's host, so SetOverlayHostHeader has to run after it for the base32 name to remain.
 * Nothing is kept here between calls: the search position lives with the caller.
 */
#include "proxy/HTTPProxyRequest.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace i2p {
namespace proxy {

namespace {

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasHeader(const i2p::http::HTTPReq& req, std::string_view name) { return req.GetNumHeaders(name) > 0; }

// A Referer tells the site where the browser came from: it may go only to
// the page's own origin.
void SanitizeReferer(i2p::http::HTTPReq& req) {
  if (!HasHeader(req, "Referer")) return;
  i2p::http::URL target, referer;
  // A target or Referer that does not parse counts as another origin, so the header goes.
  bool sameOrigin = target.parse(req.uri) && referer.parse(req.GetHeader("Referer")) &&
                    IEquals(target.scheme, referer.scheme) && IEquals(target.host, referer.host) &&
                    target.port == referer.port;
  if (!sameOrigin) req.RemoveHeader("Referer");
}

}  // namespace

bool str_rmatch(std::string_view text, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a shorter text.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsOverlayHost(std::string_view host) { return str_rmatch(host, ".i2p") || str_rmatch(host, ".priv"); }

// After 100 bytes without an empty line scanned is 97, so a separator split between two reads is
// still found. scanned belongs to one head: it starts at 0 and must be reset when bytes leave the
// front of the buffer.
HeadState FindHeadEnd(std::string_view buffer, size_t& scanned) {
  // Searching only the first 65536 bytes makes the verdict independent of how the reads were cut.
  // A head that ends exactly at the limit is complete, even with body bytes behind it.
  const auto window = buffer.substr(0, std::min(buffer.size(), HTTP_PROXY_MAX_HEAD_SIZE));
  if (window.find(i2p::http::HTTP_EOH, std::min(scanned, window.size())) != std::string_view::npos)
    return HeadState::eComplete;
  if (buffer.size() >= HTTP_PROXY_MAX_HEAD_SIZE) return HeadState::eTooLong;
  // the empty line may begin in the last three bytes
  scanned = window.size() > 3 ? window.size() - 3 : 0;
  return HeadState::eIncomplete;
}

void SanitizeHTTPRequest(i2p::http::HTTPReq& req, bool sendUserAgent) {
  for (auto name : {"Via", "From", "Forwarded", "DNT"}) req.RemoveHeader(name);
  // The names act as prefixes, and the second argument is the one header to keep.
  req.RemoveHeader("Accept", "Accept-Encoding");
  req.RemoveHeader("X-Forwarded");
  req.RemoveHeader("Proxy-");
  if (!sendUserAgent) req.UpdateHeader("User-Agent", std::string(HTTP_PROXY_USER_AGENT));
  if (HasHeader(req, "X-Requested-With") && req.GetHeader("X-Requested-With").find("HttpRequest") == std::string::npos)
    req.RemoveHeader("X-Requested-With");
  SanitizeReferer(req);
  // The search is case-sensitive, hence two spellings. "keep-alive, Upgrade" is left whole, as a
  // WebSocket handshake needs it, while "keep-alive" becomes "close".
  const auto connection = req.GetHeader("Connection");
  if (connection.find("Upgrade") == std::string::npos && connection.find("upgrade") == std::string::npos)
    req.UpdateHeader("Connection", "close");
}

std::optional<ProxyTarget> ParseConnectTarget(std::string_view target) {
  const auto colon = target.find(':');
  if (colon == std::string_view::npos || colon + 1 == target.size()) return std::nullopt;
  // strtol wants a terminated text, and tells where its number ended
  const std::string portText(target.substr(colon + 1));
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old ERANGE would reject a good port.
  errno = 0;
  const long port = std::strtol(portText.c_str(), &end, 10);
  // The INT bounds matter where long has 64 bits; with 32 bits ERANGE already covers them.
  if (end == portText.c_str() || errno == ERANGE || port < INT_MIN || port > INT_MAX) return std::nullopt;
  return ProxyTarget{std::string(target.substr(0, colon)), static_cast<uint16_t>(port)};
}

std::optional<ProxyTarget> ResolveRequestTarget(i2p::http::HTTPReq& req, const i2p::http::URL& url) {
  if (!url.host.empty()) {
    ProxyTarget t{url.host, url.port};
    if (!t.port) t.port = url.scheme == "https" ? 443 : 80;
    std::string host = t.host;
    if (t.port != 80) host += ":" + std::to_string(t.port);
    req.UpdateHeader("Host", host);
    return t;
  }
  if (!HasHeader(req, "Host")) return std::nullopt;
  // The added scheme lets the URL parser split "a.i2p:8080" into host and port.
  i2p::http::URL fromHost;
  // An empty or unparsable Host names no host either.
  if (!fromHost.parse("http://" + req.GetHeader("Host")) || fromHost.host.empty()) return std::nullopt;
  return ProxyTarget{fromHost.host, fromHost.port};
}

void SetOverlayHostHeader(i2p::http::HTTPReq& req, const std::string& base32) {
  req.UpdateHeader("Host", base32 + ".b32.i2p");
}

std::string RelativeTarget(i2p::http::URL url) {
  url.scheme.clear();
  url.host.clear();
  return url.to_string();
}

}  // namespace proxy
}  // namespace i2p
