/*
 * Renders the pages of own and transit tunnels, with reading kept apart from writing. The Show
 * functions fetch from the tunnel manager, and the Write functions work from their arguments
 * alone. The shared pointers keep the tunnels alive until their lines are written, but state and
 * byte counts are read only at that point.
 */
#include "console/TunnelPages.h"

#include <iomanip>

#include "console/MainPage.h"
#include "console/TunnelLine.h"
#include "i18n/I18N.h"

namespace i2p {
namespace http {

namespace {

// Compares pools by identity. Without the null check, a missing exploratory pool would match a
// tunnel whose own pool is null, and mark it as exploratory.
template <typename TunnelPtr>
bool IsExploratory(const TunnelPtr& tunnel, const std::shared_ptr<i2p::tunnel::TunnelPool>& exploratory) {
  return exploratory && tunnel->GetTunnelPool() == exploratory;
}

}  // namespace

void WriteTunnels(std::ostream& s, const TunnelsFacts& facts) {
  ShowHeading(s, "Tunnels");
  s << "<b>" << tr("Queue size") << ":</b> " << facts.queueSize << "<br>\r\n<br>\r\n";
  s << "<b>" << tr("TBM Queue size") << ":</b> " << facts.tbmQueueSize << "<br>\r\n<br>\r\n";
  ShowHeading(s, "Inbound tunnels");
  s << "<div class=\"list\">\r\n";
  // Entries are dereferenced unchecked, so the lists must hold no null pointers.
  for (const auto& tunnel : facts.inbound)
    ShowInboundTunnelLine(s, *tunnel, IsExploratory(tunnel, facts.exploratory));
  s << "</div><br>\r\n";
  ShowHeading(s, "Outbound tunnels");
  s << "<div class=\"list\">\r\n";
  for (const auto& tunnel : facts.outbound)
    ShowOutboundTunnelLine(s, *tunnel, IsExploratory(tunnel, facts.exploratory));
  s << "</div><br>\r\n";
}

void ShowTunnels(std::ostream& s) {
  auto& tunnels = i2p::tunnel::tunnels;
  // The values are fetched one after another, so they may describe slightly different moments.
  TunnelsFacts facts;
  facts.queueSize = tunnels.GetQueueSize();
  facts.tbmQueueSize = tunnels.GetTBMQueueSize();
  facts.exploratory = tunnels.GetExploratoryPool();
  facts.inbound = tunnels.GetInboundTunnels();
  facts.outbound = tunnels.GetOutboundTunnels();
  WriteTunnels(s, facts);
}

void WriteTransitTunnels(std::ostream& s, const std::vector<std::shared_ptr<i2p::tunnel::TransitTunnel>>& transit) {
  // An empty list gives a sentence in place of a table with nothing but headings.
  if (transit.empty()) {
    s << "<b>" << tr("Transit Tunnels") << ":</b> " << tr("no transit tunnels currently built") << ".<br>\r\n";
    return;
  }
  ShowHeading(s, "Transit Tunnels");
  s << "<table>\r\n<thead><tr><th>&#8658;</th><th>ID</th><th>&#8658;</th><th>" << tr("Amount") << "</th><th>"
    << tr("Next") << "</th></tr></thead>\r\n<tbody class=\"tableitem\">\r\n";
  for (const auto& tunnel : transit) {
    // The runtime type decides the arrows: a gateway has a blank before its id, an endpoint a
    // blank after it, and a tunnel that is neither shows both arrows.
    const bool gateway = std::dynamic_pointer_cast<i2p::tunnel::TransitTunnelGateway>(tunnel) != nullptr;
    const bool endpoint = std::dynamic_pointer_cast<i2p::tunnel::TransitTunnelEndpoint>(tunnel) != nullptr;
    // setw lasts for one output, setfill stays in the stream: id 1234 gets six spaces in front.
    s << "<tr class=\"tcell_center\"><td>" << (gateway ? " &nbsp;" : "&#8658;") << "</td><td class=\"tcell_right\">"
      << std::setw(10) << std::setfill(' ') << tunnel->GetTunnelID() << std::setw(0) << "</td><td>"
      << (endpoint ? " &nbsp;" : "&#8658;") << "</td><td class=\"tcell_right\">";
    ShowTraffic(s, tunnel->GetNumTransmittedBytes());
    s << "</td><td class=\"tcell_left\">&nbsp;" << tunnel->GetNextPeerName() << "</td></tr>\r\n";
  }
  s << "</tbody>\r\n</table>\r\n<br>\r\n";
}

void ShowTransitTunnels(std::ostream& s) {
  // CountTransitTunnels and the copy may disagree for a moment; the copy decides
  WriteTransitTunnels(s, i2p::tunnel::tunnels.GetTransitTunnels());
}

}  // namespace http
}  // namespace i2p
