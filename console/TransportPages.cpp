/*
 * Lists the router's NTCP2 and SSU2 sessions. ShowTransports obtains each transport's sessions,
 * ViewOf copies every non-null one into a SessionView, and WriteTransportSessions sorts the views
 * and writes a folding section per address family. The writers work on these copies alone. NTCP2
 * sessions are read directly, while the SSU2 server hands over its sessions through a future that
 * is waited on for a limited time.
 */
#include "console/TransportPages.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/Log.h"
#include "console/PageFrame.h"
#include "console/TunnelLine.h"
#include "data/Tag.h"
#include "i18n/I18N.h"
#include "transport/NTCP2Server.h"
#include "transport/NTCP2Session.h"
#include "transport/Transports.h"
#include "transport/ssu2/SSU2.h"
#include "transport/ssu2/SSU2Session.h"

namespace i2p {
namespace http {

namespace {

// One template serves both session types, which must therefore offer the same getters. The
// abbreviation stays empty while the remote identity is not known.
template <typename Session>
SessionView ViewOf(const Session& session) {
  SessionView v;
  const auto& endpoint = session.GetRemoteEndpoint();
  v.address = endpoint.address();
  v.port = endpoint.port();
  v.established = session.IsEstablished();
  v.outgoing = session.IsOutgoing();
  v.slow = session.IsSlow();
  if (auto remote = session.GetRemoteIdentity())
    v.abbreviation = i2p::data::GetIdentHashAbbreviation(remote->GetIdentHash());
  v.sent = session.GetNumSentBytes();
  v.received = session.GetNumReceivedBytes();
  v.relayTag = session.GetRelayTag();
  v.sendQueue = session.GetSendQueueSize();
  v.version = session.GetVersion();
  return v;
}

std::string EndpointText(const SessionView& v) {
  std::ostringstream t;
  if (v.address.is_v6())
    t << "[" << v.address.to_string() << "]:" << v.port;
  else
    t << v.address.to_string() << ":" << v.port;
  return t.str();
}

// The arrow's place shows the direction: before the peer for an outgoing session, after the
// endpoint for an incoming one. The bracketed pair is bytes sent, then bytes received. The further
// tags appear only when they have something to say, so a zero relay tag or an empty queue adds
// nothing.
void WriteEntry(std::ostream& s, const SessionView& v) {
  s << "<div class=\"listitem\">" << (v.outgoing ? " &#8658; " : " &nbsp; ") << v.abbreviation << ": "
    << EndpointText(v) << (v.outgoing ? " &nbsp; " : " &#8658; ") << " [" << v.sent << ":" << v.received << "]";
  if (v.relayTag) s << " [itag:" << v.relayTag << "]";
  if (v.sendQueue) s << " [queue:" << v.sendQueue << "]";
  if (v.slow) s << " [slow]";
  if (v.version > 2) s << " [pq=" << v.version << "]";
  s << "</div>\r\n";
}

// The label and the checkbox are tied together by id, so each section of a page needs a different
// one.
void WriteSlide(std::ostream& s, const std::string& id, const std::string& label, uint16_t count,
                const std::string& entries) {
  s << "<div class=\"slide\">\r\n<label for=\"" << id << "\"><b>" << label << "</b> ( " << count
    << " )</label>\r\n<input type=\"checkbox\" id=\"" << id << "\" />\r\n<div class=\"slidecontent list\">\r\n"
    << entries << "<div class=\"listitem\">&nbsp; </div>\r\n</div>\r\n</div>\r\n";
}

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char may have; hence the cast to
  // unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The SSU2 copy is written by the SSU2 thread into the map it was given; a
// page that stopped waiting must leave that map alive, so it is kept here.
std::shared_ptr<std::map<uint64_t, std::shared_ptr<i2p::transport::SSU2Session>>> CopySSU2Sessions(
    i2p::transport::SSU2Server& server, bool& answered) {
  // Maps that were given up on stay here until the program ends, because nothing tells this code
  // when a late write is over. The element type is void since they are only kept alive, never
  // read.
  static std::mutex abandonedMutex;
  static std::vector<std::shared_ptr<void>> abandoned;
  auto sessions = std::make_shared<std::map<uint64_t, std::shared_ptr<i2p::transport::SSU2Session>>>();
  // From here until the future is ready the map belongs to the SSU2 thread and must not be read.
  auto done = server.GetSSU2Sessions(*sessions);
  answered = done.wait_for(SSU2_COPY_DEADLINE) == std::future_status::ready;
  if (!answered) {
    std::lock_guard<std::mutex> l(abandonedMutex);
    abandoned.push_back(sessions);
    return nullptr;
  }
  return sessions;
}

}  // namespace

void WriteTransportSessions(std::ostream& s, const std::vector<SessionView>& sessions, const std::string& name) {
  // Sorts the sessions by address, then port, and holds pointers into the caller's vector, which
  // must stay unchanged meanwhile. When two sessions share an endpoint the first is kept; the
  // later one is logged and not shown.
  std::map<std::pair<boost::asio::ip::address, uint16_t>, const SessionView*> byEndpoint;
  for (const auto& v : sessions)
    if (!byEndpoint.emplace(std::make_pair(v.address, v.port), &v).second)
      LogPrint(eLogError, "HTTPServer: Duplicate remote endpoint detected: ", EndpointText(v));
  std::ostringstream v4, v6;
  uint16_t count4 = 0, count6 = 0;
  for (const auto& entry : byEndpoint) {
    const SessionView& v = *entry.second;
    // Sessions not yet established are neither listed nor counted.
    if (!v.established) continue;
    if (v.address.is_v4()) {
      WriteEntry(v4, v);
      count4++;
    } else {
      WriteEntry(v6, v);
      count6++;
    }
  }
  const std::string lower = Lower(name);
  // For "SSU2" with 3 IPv4 sessions and 1 IPv6 session this writes "SSU2 ( 3 )" under the id
  // "slide_ssu2" and "SSU2v6 ( 1 )" under "slide_ssu2v6". A family without sessions gets no
  // section.
  if (count4) WriteSlide(s, "slide_" + lower, name, count4, v4.str());
  if (count6) WriteSlide(s, "slide_" + lower + "v6", name + "v6", count6, v6.str());
}

void ShowTransports(std::ostream& s) {
  ShowHeading(s, "Transports");
  auto& transports = i2p::transport::transports;
  if (auto ntcp2 = dynamic_cast<i2p::transport::NTCP2Server*>(transports.GetNTCP2Server())) {
    std::vector<SessionView> views;
    for (const auto& entry : ntcp2->GetNTCP2Sessions())
      if (entry.second) views.push_back(ViewOf(*entry.second));
    if (!views.empty()) WriteTransportSessions(s, views, "NTCP2");
  }
  if (auto ssu2 = dynamic_cast<i2p::transport::SSU2Server*>(transports.GetSSU2Server())) {
    bool answered = false;
    auto sessions = CopySSU2Sessions(*ssu2, answered);
    // NTCP2 has already been written by now, so a late SSU2 answer costs only its own section,
    // which the error line replaces. The null map must not reach the loop below. An answered but
    // empty map is no error and writes nothing.
    if (!answered) {
      LogPrint(eLogError, "HTTPServer: SSU2 did not copy its sessions in time");
      ShowError(s, tr("SSU2 sessions are not available"));
      return;
    }
    std::vector<SessionView> views;
    for (const auto& entry : *sessions)
      if (entry.second) views.push_back(ViewOf(*entry.second));
    if (!views.empty()) WriteTransportSessions(s, views, "SSU2");
  }
}

}  // namespace http
}  // namespace i2p
