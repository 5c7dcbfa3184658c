/*
 * Turns one parsed console request into one reply. HandleRequest applies the credentials check and
 * then the Host check, answering a failure of either with a bare refusal. Otherwise it collects
 * head, body and tail in one string stream, and FinishReply attaches the result. The body comes
 * from HandlePage, HandleCommand or the main page's writer, as the request target decides. The
 * site's token table joins two of these paths: HandlePage creates tokens in it, and HandleCommand
 * is given the same table.
 */
#include "console/RequestHandler.h"

#include <sstream>

#include "base/Log.h"
#include "console/PageFrame.h"
#include "i18n/I18N.h"

namespace i2p {
namespace http {

namespace {

struct PageEntry {
  const char* name;
  Page page;
  bool withToken;
};

// Each row carries its own Page value, so finding a renderer does not depend on the order of the
// rows. All NUM_CONSOLE_PAGES rows must be filled: a missing one would be zero-initialised, and
// HandlePage would compare the requested name with a null pointer.
const PageEntry kPages[NUM_CONSOLE_PAGES] = {
    {HTTP_PAGE_TRANSPORTS, Page::eTransports, false},
    {HTTP_PAGE_TUNNELS, Page::eTunnels, false},
    {HTTP_PAGE_COMMANDS, Page::eCommands, true},
    {HTTP_PAGE_TRANSIT_TUNNELS, Page::eTransitTunnels, false},
    {HTTP_PAGE_LOCAL_DESTINATIONS, Page::eLocalDestinations, false},
    {HTTP_PAGE_LOCAL_DESTINATION, Page::eLocalDestination, true},
    {HTTP_PAGE_I2CP_LOCAL_DESTINATION, Page::eI2CPLocalDestination, false},
    {HTTP_PAGE_SAM_SESSIONS, Page::eSAMSessions, false},
    {HTTP_PAGE_SAM_SESSION, Page::eSAMSession, false},
    {HTTP_PAGE_I2P_TUNNELS, Page::eI2PTunnels, false},
    {HTTP_PAGE_LEASESETS, Page::eLeaseSets, false},
};

HTTPRes Refusal(int code, const std::string& body) {
  HTTPRes reply;
  reply.code = static_cast<uint16_t>(code);
  FinishReply(reply, body);
  return reply;
}

}  // namespace

HTTPRes HandleRequest(const HTTPReq& request, const ConsoleAccess& access, const std::string& remoteAddress,
                      ConsoleSite& site) {
  // a target may carry the console's own user and password
  LogPrint(eLogDebug, "HTTPServer: Request: ", MaskProxyURL(request.uri));
  if (access.needAuth && !CheckAuth(request, access.user, access.password)) {
    LogPrint(eLogWarning, "HTTPServer: Auth failure from ", remoteAddress);
    HTTPRes reply = Refusal(401, "");
    reply.add_header("WWW-Authenticate", "Basic realm=\"WebAdmin\"");
    return reply;
  }
  // Checked after the credentials, so with authentication on, a client that lacks them gets 401
  // whatever Host it sent.
  if (access.strictHeaders && !HostMatches(request.GetHeader("Host"), access.listenAddress, access.hostname))
    return Refusal(403, "host mismatch");

  HTTPRes reply;
  std::stringstream s;
  // The frame is written whatever the body turns out to be, so an unknown page's 400 reply has the
  // head and tail too.
  if (site.pageHead) site.pageHead(s);
  switch (ClassifyTarget(request.uri)) {
    case TargetKind::ePage: HandlePage(request, reply, s, site); break;
    case TargetKind::eCommand:
      if (site.control) HandleCommand(ParseQuery(request.uri), reply, s, *site.control, site.tokens);
      break;
    case TargetKind::eMainPage:
      if (site.mainPage) site.mainPage(s);
      reply.add_header("Refresh", "10");
      break;
  }
  if (site.pageTail) site.pageTail(s);
  FinishReply(reply, s.str());
  return reply;
}

void HandlePage(const HTTPReq& request, HTTPRes& reply, std::ostream& s, ConsoleSite& site) {
  const QueryParams params = ParseQuery(request.uri);
  const std::string name = Param(params, "page");
  for (const auto& entry : kPages) {
    if (name != entry.name) continue;
    // A token is created only for the rows that ask for one: "local_destination" gets a new token
    // and renderer 5, "tunnels" gets 0 and renderer 1.
    const uint32_t token = entry.withToken ? site.tokens.Create() : 0;
    const auto& render = site.pages[static_cast<size_t>(entry.page)];
    if (render) render(s, params, token);
    return;
  }
  reply.code = 400;
  // The name comes from the request, so it is escaped before it is echoed into the page.
  ShowError(s, std::string(tr("Unknown page")) + ": " + EscapeHTML(name));
}

void FinishReply(HTTPRes& reply, const std::string& body) {
  reply.add_header("X-Frame-Options", "SAMEORIGIN");
  reply.add_header("X-Content-Type-Options", "nosniff");
  reply.add_header("X-XSS-Protection", "1; mode=block");
  reply.add_header("Content-Type", "text/html");
  reply.body = body;
}

}  // namespace http
}  // namespace i2p
