#ifndef CONSOLE_REQUEST_HANDLER_H
#define CONSOLE_REQUEST_HANDLER_H

// One console request in, one reply out, apart from any socket: the
// credentials, the Host check, the dispatch by "page=" and "cmd=" and the
// reply's fixed headers. What the replies are made of (the frame, the pages,
// the commands' effects) comes in as a ConsoleSite, so that tests and the
// fuzz target put their own parts in. Runs on the console's thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/HTTP.h"
#include "console/Commands.h"
#include "console/ConsoleRequest.h"
#include "console/RouterControl.h"

namespace i2p {
namespace http {

constexpr const char* HTTP_PAGE_TRANSPORTS = "transports";
constexpr const char* HTTP_PAGE_TUNNELS = "tunnels";
constexpr const char* HTTP_PAGE_COMMANDS = "commands";
constexpr const char* HTTP_PAGE_TRANSIT_TUNNELS = "transit_tunnels";
constexpr const char* HTTP_PAGE_LOCAL_DESTINATIONS = "local_destinations";
constexpr const char* HTTP_PAGE_LOCAL_DESTINATION = "local_destination";
constexpr const char* HTTP_PAGE_I2CP_LOCAL_DESTINATION = "i2cp_local_destination";
constexpr const char* HTTP_PAGE_SAM_SESSIONS = "sam_sessions";
constexpr const char* HTTP_PAGE_SAM_SESSION = "sam_session";
constexpr const char* HTTP_PAGE_I2P_TUNNELS = "i2p_tunnels";
constexpr const char* HTTP_PAGE_LEASESETS = "leasesets";

// The pages by their page= names, in the order the names are compared.
enum class Page {
  eTransports,
  eTunnels,
  eCommands,
  eTransitTunnels,
  eLocalDestinations,
  eLocalDestination,
  eI2CPLocalDestination,
  eSAMSessions,
  eSAMSession,
  eI2PTunnels,
  eLeaseSets
};
constexpr size_t NUM_CONSOLE_PAGES = 11;

// A page's body: the query's parameters and, for the pages with command
// links ("commands", "local_destination"), a new token; 0 for the others.
using PageRenderer = std::function<void(std::ostream& s, const QueryParams& params, uint32_t token)>;

struct ConsoleSite {
  std::function<void(std::ostream& s)> pageHead, pageTail, mainPage;
  std::array<PageRenderer, NUM_CONSOLE_PAGES> pages;  // an empty one writes an empty body
  RouterControl* control = nullptr;                   // what the commands act on
  TokenTable tokens;
};

// Who may ask, as the connection read it.
struct ConsoleAccess {
  bool needAuth = false;
  std::string user, password;
  bool strictHeaders = true;
  std::string listenAddress;  // the server's address text
  std::string hostname;       // http.hostname
};

// The whole reply to request, from remoteAddress (for the log), fixed
// headers included. A number in the request that is not one throws
// BadNumber: the request is abandoned.
HTTPRes HandleRequest(const HTTPReq& request, const ConsoleAccess& access, const std::string& remoteAddress,
                      ConsoleSite& site);

// The body of a page= request; an unknown page marks the reply 400.
void HandlePage(const HTTPReq& request, HTTPRes& reply, std::ostream& s, ConsoleSite& site);

// Adds the headers every reply carries, without replacing one already set,
// and the body.
void FinishReply(HTTPRes& reply, const std::string& body);

}  // namespace http
}  // namespace i2p

#endif
