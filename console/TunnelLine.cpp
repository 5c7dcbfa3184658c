/*
 * Writes own tunnels as HTML list entries straight into the caller's stream and keeps nothing
 * between calls. Both line functions pass a visitor over the tunnel's hops, then add latency,
 * state and byte count in that order. They differ in the side on which the own id stands and in
 * the byte counter they read.
 */
#include "console/TunnelLine.h"

#include "console/MainPage.h"
#include "data/Tag.h"
#include "i18n/I18N.h"
#include "netdb/NetDb.h"

namespace i2p {
namespace http {

namespace {

struct StateText {
  const char* word;
  const char* shown;  // null: the word, translated
};

// The word serves both as CSS class and as text to translate, so changing it also changes the
// styling. The failing states share the class "failed" and differ in the text:
// eTunnelStateBuildFailed shows "declined".
StateText TextOfState(i2p::tunnel::TunnelState state) {
  using namespace i2p::tunnel;
  switch (state) {
    case eTunnelStatePending:
    case eTunnelStateBuildReplyReceived: return {"building", nullptr};
    case eTunnelStateBuildFailed: return {"failed", "declined"};
    case eTunnelStateEstablished: return {"established", nullptr};
    case eTunnelStateTestFailed: return {"failed", "test failed"};
    case eTunnelStateFailed: return {"failed", nullptr};
    case eTunnelStateExpiring: return {"expiring", nullptr};
  }
  // Reached by a value the switch doesn't list.
  return {"unknown", nullptr};
}

void ShowLatency(std::ostream& s, const i2p::tunnel::Tunnel& tunnel) {
  // An unmeasured tunnel gets no parentheses at all, rather than a zero.
  if (tunnel.LatencyIsKnown()) s << " ( " << tr("%dms", tunnel.GetMeanLatency()) << " )";
}

}  // namespace

void ShowHeading(std::ostream& s, std::string_view label) { s << "<b>" << tr(label) << ":</b><br>\r\n"; }

void ShowTunnelDetails(std::ostream& s, i2p::tunnel::TunnelState state, bool exploratory, uint64_t bytes) {
  const StateText text = TextOfState(state);
  s << "<span class=\"tunnel " << text.word << "\"> ";
  if (text.shown)
    s << text.shown;
  else
    s << tr(text.word);
  if (exploratory) s << " (" << tr("exploratory") << ")";
  s << "</span>, ";
  ShowTraffic(s, bytes);
  s << "\r\n";
}

void ShowHop(std::ostream& s, const i2p::data::IdentityEx& hop) {
  const auto& hash = hop.GetIdentHash();
  s << i2p::data::GetIdentHashAbbreviation(hash);
  auto record = i2p::data::netdb.FindRouter(hash);
  if (record) s << "<small style=\"color:gray\"> " << record->GetBandwidthCap() << "</small>";
}

// An arrow precedes each hop and one more leads to the own id: hops A and B with id 7 read "⇒ A ⇒
// B ⇒ 7:me".
void ShowInboundTunnelLine(std::ostream& s, const i2p::tunnel::InboundTunnel& tunnel, bool exploratory) {
  s << "<div class=\"listitem\">";
  tunnel.VisitTunnelHops([&s](std::shared_ptr<const i2p::data::IdentityEx> hop) {
    s << "&#8658; ";
    // A null hop still leaves its arrow, so the length of the tunnel stays visible.
    if (hop) ShowHop(s, *hop);
    s << " ";
  });
  s << "&#8658; " << tunnel.GetTunnelID() << ":me";
  ShowLatency(s, tunnel);
  ShowTunnelDetails(s, tunnel.GetState(), exploratory, tunnel.GetNumReceivedBytes());
  s << "</div>\r\n";
}

// The mirror of the inbound line: the arrow follows each hop, so the same tunnel reads "7:me ⇒ A ⇒
// B ⇒".
void ShowOutboundTunnelLine(std::ostream& s, const i2p::tunnel::OutboundTunnel& tunnel, bool exploratory) {
  s << "<div class=\"listitem\">";
  s << tunnel.GetTunnelID() << ":me &#8658;";
  tunnel.VisitTunnelHops([&s](std::shared_ptr<const i2p::data::IdentityEx> hop) {
    s << " ";
    if (hop) ShowHop(s, *hop);
    s << " &#8658;";
  });
  ShowLatency(s, tunnel);
  ShowTunnelDetails(s, tunnel.GetState(), exploratory, tunnel.GetNumSentBytes());
  s << "</div>\r\n";
}

}  // namespace http
}  // namespace i2p
