#ifndef PROXY_HTTP_PROXY_REQUEST_H
#define PROXY_HTTP_PROXY_REQUEST_H

// The HTTP proxy's rules for a browser's request, apart from any socket:
// where the head ends, what is cleaned out of it before it enters the
// overlay, and which host and port a request or a CONNECT is for. The
// connection handler (HTTPProxy.h) applies them in turn; the fuzz target
// reaches them through it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/HTTP.h"

namespace i2p {
namespace proxy {

// A browser that never ends its head is not buffered without bound: the
// empty line must come within this many bytes.
constexpr size_t HTTP_PROXY_MAX_HEAD_SIZE = 65536;
// What every request into the overlay says it is, unless the browser's own
// User-Agent is to be passed on.
constexpr std::string_view HTTP_PROXY_USER_AGENT = "MYOB/6.66 (AN/ON)";
// What requests that leave through an outproxy outside the overlay say they
// are: a common browser's, so that they stand out less there.
constexpr std::string_view HTTP_OUTPROXY_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; rv:109.0) Gecko/20100101 Firefox/115.0";

// true when text ends with suffix (false when text is shorter).
bool str_rmatch(std::string_view text, std::string_view suffix);
// Names inside the overlay: those ending in ".i2p" or ".priv".
bool IsOverlayHost(std::string_view host);

enum class HeadState { eIncomplete, eComplete, eTooLong };
// Whether buffer holds a whole head. scanned carries, from one call to the
// next on a growing buffer, how far the search for the empty line has got,
// so that a head arriving a byte at a time is not searched from the start
// each time.
HeadState FindHeadEnd(std::string_view buffer, size_t& scanned);

// Removes what would identify the browser or its user, in place: Via, From,
// Forwarded, DNT, Accept* but Accept-Encoding, X-Forwarded*, Proxy-*; the
// User-Agent (when there is one) becomes HTTP_PROXY_USER_AGENT unless
// sendUserAgent; an X-Requested-With other than an XMLHttpRequest goes; a
// Referer stays only on the target's own scheme, host and port (so a
// relative target loses it); Connection becomes "close" unless it asks for
// an upgrade. Works on the target as received, before it is made relative.
void SanitizeHTTPRequest(i2p::http::HTTPReq& req, bool sendUserAgent);

struct ProxyTarget {
  std::string host;
  uint16_t port = 0;  // 0: none given (the destination's default)
};

// The host and port of a CONNECT target ("host:port"); empty when it has no
// ":" or its port part does not start with a decimal number that fits 32
// signed bits (white space and a sign before it allowed, anything after it
// ignored). The number is taken modulo 65536.
std::optional<ProxyTarget> ParseConnectTarget(std::string_view target);

// The host and port of an ordinary request: the URL's, with 443 for an
// "https" URL without port and 80 otherwise; the URL's host also becomes the
// Host header (with ":port" unless the port is 0 or 80). A target without
// host takes both from the Host header (port 0 when it gives none). Empty
// when neither names a host.
std::optional<ProxyTarget> ResolveRequestTarget(i2p::http::HTTPReq& req, const i2p::http::URL& url);

// The Host header of a request to a name the address book resolved: the
// destination's "<base32>.b32.i2p", never with a port.
void SetOverlayHostHeader(i2p::http::HTTPReq& req, const std::string& base32);

// The target sent into the overlay: url without scheme and host (its path,
// "/" when it has none, then query and fragment).
std::string RelativeTarget(i2p::http::URL url);

}  // namespace proxy
}  // namespace i2p

#endif
