#ifndef LAUNCHER_HTTP_H
#define LAUNCHER_HTTP_H

// The launcher's HTTP client (libcurl). Each time-out covers the whole
// exchange: connecting, sending and reading the body to its end. Proxy
// settings of the environment are ignored: the console is on loopback and
// the web API is reached directly. Redirects are followed (at most 10); the
// web API's only to https.

#include <chrono>
#include <string>
#include <string_view>

namespace quillgate {

// A body larger than this fails the request: the launcher keeps bodies in
// memory, and a server that never ends one must not exhaust it.
constexpr size_t HTTP_MAX_BODY_SIZE = 64 << 20;

struct HttpOptions {
  std::string caFile;                     // certificates to trust instead of the system's; empty: the system's
  bool httpsOnly = true;                  // the address and every redirect must be https
  size_t maxBody = HTTP_MAX_BODY_SIZE;    // the launcher's own requests keep this bound
};

// Sets up the library; call before any other thread may use it (requests
// also call it, once).
void HttpGlobalInit();

// The body of a final status 200; otherwise false with the reason: the
// transport's, or "HTTP <status> de <url>".
bool HttpGetBytes(const std::string& url, std::chrono::milliseconds timeout, const HttpOptions& options,
                  std::string& body, std::string& error);

// POSTs a JSON text (Content-Type application/json); the reply is read to
// its end and its status returned. False only on a transport error or the
// time-out.
bool HttpPost(const std::string& url, std::string_view json, std::chrono::milliseconds timeout,
              const HttpOptions& options, long& status, std::string& reply, std::string& error);

}  // namespace quillgate

#endif
