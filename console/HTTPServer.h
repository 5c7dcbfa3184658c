#ifndef CONSOLE_HTTP_SERVER_H
#define CONSOLE_HTTP_SERVER_H

// The web console: plain HTTP/1.1 on the listen address, one request per
// connection, on a thread of its own ("Webconsole"). Constructing it binds
// its listening socket and throws when the address is invalid or the port
// cannot be bound; Start serves, Stop closes the port and ends the thread.
// Start and Stop come from the owner's thread.

#include <chrono>
#include <memory>
#include <string>

namespace i2p {
namespace http {

struct ConsoleSite;

// How long a connection may take to send a whole request head.
constexpr std::chrono::milliseconds CONSOLE_HEAD_TIMEOUT{30 * 1000};

class HTTPServer {
 public:
  // The running router's console.
  HTTPServer(const std::string& address, int port);
  // Replies made of site's parts instead, and another wait for the head:
  // for tests.
  HTTPServer(const std::string& address, int port, std::unique_ptr<ConsoleSite> site,
             std::chrono::milliseconds headTimeout = CONSOLE_HEAD_TIMEOUT);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // With http.auth on and no http.pass, first sets http.pass to a new
  // random password, which every connection opened afterwards requires.
  void Start();
  // May run more than once.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_Impl;
};

// The site of the running router: its frame, main page, commands page and
// commands.
std::unique_ptr<ConsoleSite> MakeRouterSite();

}  // namespace http
}  // namespace i2p

#endif
