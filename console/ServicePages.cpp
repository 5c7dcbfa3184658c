/*
 * Builds the pages about SAM sessions and I2P tunnels in two stages. The Show functions read the
 * client context and the SAM bridge and copy what a page needs into plain structs. The Write
 * functions turn those structs into HTML without touching the bridge or the tunnels, so they can
 * be run on made-up facts. A session's id makes a round trip: WriteSAMSessions puts it into a link
 * as Base64, and ShowSAMSession decodes it again to find the session.
 */
#include "console/ServicePages.h"

#include <sstream>

#include "base/Base.h"
#include "client/ClientContext.h"
#include "client/I2PTunnel.h"
#include "client/UDPTunnel.h"
#include "destination/Destination.h"
#include "console/ConsoleRequest.h"
#include "console/PageFrame.h"
#include "console/TunnelLine.h"
#include "i18n/I18N.h"
#include "protocols/sam/SAMBridge.h"
#include "protocols/sam/SAMSession.h"
#include "protocols/sam/SAMSocket.h"

namespace i2p {
namespace http {

namespace {

// Any value outside 1 to 4, including the 0 a new SAMSocketView starts with, is shown as
// "unknown".
const char* SocketTypeWord(uint32_t type) {
  switch (type) {
    case 1: return "session";
    case 2: return "stream";
    case 3: return "acceptor";
    case 4: return "forward";
  }
  return "unknown";
}

// Only the name is link text; arrow, address and suffix follow it. The arrow is ready-made HTML
// with its own spaces, and nothing here is escaped, so callers must pass text that is fit for
// HTML.
void WriteServiceEntry(std::ostream& s, const ServiceEntry& entry, const char* arrow) {
  s << "<div class=\"listitem\"><a href=\"" << Webroot() << "?page=local_destination&b32=" << entry.base32 << "\">"
    << entry.name << "</a>" << arrow << entry.base32 << ".b32.i2p" << entry.suffix << "</div>\r\n";
}

// An empty list writes nothing at all, not even its heading.
void WriteServiceList(std::ostream& s, const char* heading, const std::vector<ServiceEntry>& entries,
                      const char* arrow) {
  if (entries.empty()) return;
  s << "<br>\r\n";
  ShowHeading(s, heading);
  s << "<div class=\"list\">\r\n";
  for (const auto& entry : entries) WriteServiceEntry(s, entry, arrow);
  s << "</div>\r\n<br>\r\n";
}

// Null when the context has no bridge or the object it returns is not a SAMBridge; the callers
// show both as SAM being disabled.
i2p::client::SAMBridge* Bridge() {
  return dynamic_cast<i2p::client::SAMBridge*>(i2p::client::context.GetSAMBridge());
}

// Works for any service with a GetLocalDestination that returns a pointer. A service without a
// destination yields nothing, because there would be no address to show or link, and so it is left
// off the page.
template <typename Service>
std::optional<ServiceEntry> EntryOf(const std::string& name, const Service& service) {
  auto destination = service.GetLocalDestination();
  if (!destination) return std::nullopt;
  return ServiceEntry{name, destination->GetIdentHash().ToBase32(), ""};
}

SAMSocketView ViewOf(i2p::client::SAMSocket& socket) {
  SAMSocketView view;
  view.type = socket.GetSocketType();
  const auto peer = socket.GetPeer();
  // The endpoint stays empty for a terminated socket or one without a peer, and WriteSAMSession
  // then leaves out the brackets. This test must come before the peer is dereferenced.
  if (view.type == i2p::client::eSAMSocketTypeTerminated || !peer) return view;
  const auto& endpoint = *peer;
  std::ostringstream t;
  if (endpoint.address().is_v6())
    t << "[" << endpoint.address().to_string() << "]:" << endpoint.port();
  else
    t << endpoint.address().to_string() << ":" << endpoint.port();
  view.endpoint = t.str();
  return view;
}

}  // namespace

void WriteSAMSessions(std::ostream& s, bool bridge, const std::vector<SAMSessionEntry>& sessions) {
  if (!bridge) {
    ShowError(s, tr("SAM disabled"));
    return;
  }
  if (sessions.empty()) {
    s << "<b>" << tr("SAM sessions") << ":</b> " << tr("no sessions currently running") << ".<br>\r\n";
    return;
  }
  ShowHeading(s, "SAM sessions");
  s << "<div class=\"list\">\r\n";
  for (const auto& session : sessions) {
    // An id may hold any bytes, which would not survive in a query string, so the link carries it
    // in Base64. The visible copy below is escaped instead.
    const std::string link = i2p::data::ByteStreamToBase64(reinterpret_cast<const uint8_t*>(session.id.data()),
                                                           session.id.size());
    s << "<div class=\"listitem\"><a href=\"" << Webroot() << "?page=sam_session&sam_id=" << link << "\">"
      << EscapeHTML(session.nickname) << " (" << EscapeHTML(session.id) << ")</a></div>\r\n";
  }
  s << "</div>\r\n<br>\r\n";
}

std::optional<std::string> DecodeSAMId(const std::string& value) {
  // Decoded bytes never outnumber the Base64 characters, so the value's own length is enough room.
  // For "YWI=" the buffer has 4 bytes, 2 are decoded, and the string is cut to "ab". A decoded
  // length of 0 counts as invalid.
  std::string id(value.size(), '\0');
  const size_t len = i2p::data::Base64ToByteStream(value, reinterpret_cast<uint8_t*>(id.data()), id.size());
  if (len == 0) return std::nullopt;
  id.resize(len);
  return id;
}

void WriteSAMSession(std::ostream& s, const SAMSessionFacts& facts) {
  ShowHeading(s, "SAM Session");
  s << "<div class=\"list\">\r\n<div class=\"listitem\"><a href=\"" << Webroot() << "?page=local_destination&b32="
    << facts.base32 << "\">" << facts.base32 << ".b32.i2p</a></div>\r\n</div>\r\n<br>\r\n";
  ShowHeading(s, "Streams");
  s << "<div class=\"list\">\r\n";
  for (const auto& socket : facts.sockets) {
    s << "<div class=\"listitem\">" << SocketTypeWord(socket.type);
    if (!socket.endpoint.empty()) s << " [" << socket.endpoint << "]";
    s << "</div>\r\n";
  }
  s << "</div>\r\n";
}

void WriteI2PTunnels(std::ostream& s, const I2PTunnelsFacts& facts) {
  // The proxies share the client tunnels' list, so the heading is needed even when a proxy is the
  // only entry. That is why this section does not go through WriteServiceList, which looks at a
  // single vector.
  if (!facts.clientTunnels.empty() || facts.httpProxy || facts.socksProxy) {
    ShowHeading(s, "Client Tunnels");
    s << "<div class=\"list\">\r\n";
    for (const auto& entry : facts.clientTunnels) WriteServiceEntry(s, entry, " &#8656; ");
    if (facts.httpProxy) WriteServiceEntry(s, *facts.httpProxy, " &#8656; ");
    if (facts.socksProxy) WriteServiceEntry(s, *facts.socksProxy, " &#8656; ");
    s << "</div>\r\n<br>\r\n";
  }
  WriteServiceList(s, "Server Tunnels", facts.serverTunnels, " &#8658; ");
  WriteServiceList(s, "Client Forwards", facts.clientForwards, " &#8656; ");
  WriteServiceList(s, "Server Forwards", facts.serverForwards, " &#8656; ");
}

void ShowSAMSessions(std::ostream& s) {
  auto bridge = Bridge();
  std::vector<SAMSessionEntry> sessions;
  if (bridge)
    for (const auto& [id, session] : bridge->GetSessions()) {
      // A session that is null or has no destination is still listed, with an empty nickname.
      auto destination = session ? session->GetLocalDestination() : nullptr;
      sessions.push_back({id, destination ? destination->GetNickname() : std::string()});
    }
  WriteSAMSessions(s, bridge != nullptr, sessions);
}

void ShowSAMSession(std::ostream& s, const std::string& id) {
  auto bridge = Bridge();
  if (!bridge) {
    ShowError(s, tr("SAM disabled"));
    return;
  }
  // Here id is still the encoded sam_id value. Testing it for emptiness before decoding separates
  // a parameter that was not given from one that does not decode.
  if (id.empty()) {
    ShowError(s, tr("No sam_id"));
    return;
  }
  auto name = DecodeSAMId(id);
  if (!name) {
    ShowError(s, tr("Invalid sam_id"));
    return;
  }
  auto session = bridge->FindSession(*name);
  auto destination = session ? session->GetLocalDestination() : nullptr;
  // Covers an unknown id as well as a session without a destination, since the page is built
  // around the destination's hash.
  if (!destination) {
    ShowError(s, tr("SAM session not found"));
    return;
  }
  SAMSessionFacts facts;
  facts.base32 = destination->GetIdentHash().ToBase32();
  for (const auto& socket : bridge->ListSockets(*name))
    if (socket) facts.sockets.push_back(ViewOf(*socket));
  WriteSAMSession(s, facts);
}

void ShowI2PTunnels(std::ostream& s) {
  auto& context = i2p::client::context;
  I2PTunnelsFacts facts;
  for (const auto& entry : context.GetClientTunnels())
    if (entry.second)
      if (auto e = EntryOf(entry.second->GetName(), *entry.second)) facts.clientTunnels.push_back(*e);
  if (auto proxy = context.GetHttpProxy()) facts.httpProxy = EntryOf("HTTP " + std::string(tr("Proxy")), *proxy);
  if (auto proxy = context.GetSocksProxy()) facts.socksProxy = EntryOf("SOCKS " + std::string(tr("Proxy")), *proxy);
  for (const auto& entry : context.GetServerTunnels()) {
    // The port shown below is read from an I2PServerTunnel, so entries of another type, and null
    // ones, are skipped. A local port of 8080 becomes the suffix ":8080" after the address.
    auto server = std::dynamic_pointer_cast<i2p::client::I2PServerTunnel>(entry.second);
    if (!server) continue;
    if (auto e = EntryOf(server->GetName(), *server)) {
      e->suffix = ":" + std::to_string(server->GetLocalPort());
      facts.serverTunnels.push_back(*e);
    }
  }
  for (const auto& entry : context.GetClientForwards())
    if (entry.second)
      if (auto e = EntryOf(entry.second->GetName(), *entry.second)) facts.clientForwards.push_back(*e);
  for (const auto& entry : context.GetServerForwards())
    if (entry.second)
      if (auto e = EntryOf(entry.second->GetName(), *entry.second)) facts.serverForwards.push_back(*e);
  WriteI2PTunnels(s, facts);
}

}  // namespace http
}  // namespace i2p
