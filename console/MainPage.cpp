/*
 * Builds the router's main status page as HTML and supplies the formatting of times, network
 * states and byte counts. ShowStatus first has GatherStatus copy the figures out of the router's
 * parts into a StatusFacts, then has WriteStatus print that struct without asking those parts
 * again. Both steps take the same includeDetails flag, because the detail fields are filled only
 * when it is set. The format decides on the fold around the details and on the services table.
 */
#include "console/MainPage.h"

#include <iomanip>

#include "base/Config.h"
#include "base/FS.h"
#include "client/ClientContext.h"
#include "console/ConsoleRequest.h"
#include "console/DaemonControl.h"
#include "data/RouterInfo.h"
#include "i18n/I18N.h"
#include "netdb/NetDb.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "version.h"

namespace i2p {
namespace http {

namespace {

// The label goes out as it is, so it has to be valid HTML already.
void Label(std::ostream& s, std::string_view label) { s << "<b>" << label << ":</b> "; }

void LineEnd(std::ostream& s) { s << "<br>\r\n"; }

// Bytes so far, and the 15-second rate in KiB/s behind them.
void TrafficLine(std::ostream& s, std::string_view label, uint64_t bytes, uint32_t rate) {
  Label(s, label);
  // Has to come before the rate: it leaves the stream at two fixed decimals, so a rate of 1536
  // prints as 1.50.
  ShowTraffic(s, bytes);
  s << " (" << static_cast<double>(rate) / 1024 << " KiB/s)";
  LineEnd(s);
}

void AddressRow(std::ostream& s, const AddressFacts& a) {
  s << "<tr>\r\n<td>";
  if (a.transport == data::RouterInfo::eTransportNTCP2)
    s << "NTCP2";
  else if (a.transport == data::RouterInfo::eTransportSSU2)
    s << "SSU2";
  else
    s << tr("Unknown");
  // IPv4 alone gets no suffix: NTCP2 for v4, NTCP2v6 for v6, NTCP2v4v6 for both.
  if (a.v6) s << (a.v4 ? "v4" : "") << "v6";
  s << "</td>\r\n<td style=\"padding-left: 0.5em\">";
  if (a.published) {
    // An IPv6 host has colons of its own, so brackets set it apart from the port.
    if (a.hostIsV6)
      s << "[" << a.host << "]:";
    else
      s << a.host << ":";
    s << a.port;
  } else {
    s << tr("supported");
    // An unpublished address shows no host, and its port only when that is not zero.
    if (a.port) s << " :" << a.port;
  }
  s << "</td>\r\n</tr>\r\n";
}

// Called only with includeDetails; otherwise the rows would come out with empty values.
void Details(std::ostream& s, const StatusFacts& f) {
  Label(s, tr("Router Ident"));
  s << f.ident;
  LineEnd(s);
  if (!f.recordFamily.empty()) {
    Label(s, tr("Router Family"));
    s << EscapeHTML(f.recordFamily);
    LineEnd(s);
  }
  Label(s, tr("Router Caps"));
  s << f.caps;
  LineEnd(s);
  Label(s, tr("Version"));
  s << f.version;
  LineEnd(s);
  s << "<b>" << tr("Our external address") << ":</b><br>\r\n<table class=\"extaddr\">\r\n<tbody>\r\n";
  for (const auto& address : f.addresses) AddressRow(s, address);
  s << "</tbody>\r\n</table>\r\n";
}

void ServiceRow(std::ostream& s, const std::string& name, bool enabled) {
  // The class names pick the green and red of the built-in style sheet.
  s << "<tr><td>" << name << "</td><td class=\"" << (enabled ? "enabled" : "disabled") << "\">"
    << (enabled ? tr("Enabled") : tr("Disabled")) << "</td></tr>\r\n";
}

void Services(std::ostream& s, const StatusFacts& f) {
  s << "<table class=\"services\"><caption>" << tr("Services") << "</caption>\r\n<tbody>\r\n";
  ServiceRow(s, "HTTP " + std::string(tr("Proxy")), f.httpProxy);
  ServiceRow(s, "SOCKS " + std::string(tr("Proxy")), f.socksProxy);
  ServiceRow(s, "BOB", f.bob);
  ServiceRow(s, "SAM", f.sam);
  ServiceRow(s, "I2CP", f.i2cp);
  ServiceRow(s, "I2PControl", f.i2pControl);
  s << "</tbody>\r\n</table>\r\n<br>\r\n";
}

std::vector<AddressFacts> GatherAddresses() {
  std::vector<AddressFacts> list;
  auto addresses = i2p::context.GetRouterInfo().GetAddresses();
  // Without an address list the result is empty, and the page's address table then has no rows.
  // Null entries in the list are skipped below.
  if (!addresses) return list;
  for (const auto& address : *addresses) {
    if (!address) continue;
    AddressFacts a;
    a.transport = address->transportStyle;
    a.v4 = address->IsV4();
    a.v6 = address->IsV6();
    a.published = address->published;
    a.hostIsV6 = address->host.is_v6();
    a.host = address->host.to_string();
    a.port = address->port;
    list.push_back(std::move(a));
  }
  return list;
}

}  // namespace

void ShowUptime(std::ostream& s, int seconds) {
  // Each unit is taken from the remainder of the larger one, and all three before seconds is cut
  // down to its own remainder: 90061 gives 1 day, 1 hour, 1 minute, 1 second, and 3600 gives 1
  // hour, 0 seconds.
  const int days = seconds / 86400, hours = seconds % 86400 / 3600, minutes = seconds % 3600 / 60;
  seconds %= 60;
  // The count is passed twice, once to choose the singular or plural form and once to fill in %d.
  if (days > 0) s << ntr("%d day", "%d days", days, days) << ", ";
  if (hours > 0) s << ntr("%d hour", "%d hours", hours, hours) << ", ";
  if (minutes > 0) s << ntr("%d minute", "%d minutes", minutes, minutes) << ", ";
  s << ntr("%d second", "%d seconds", seconds, seconds);
}

void ShowNetworkStatus(std::ostream& s, int status, bool testing, int error) {
  switch (status) {
    case eRouterStatusOK: s << tr("OK"); break;
    case eRouterStatusFirewalled: s << tr("Firewalled"); break;
    case eRouterStatusProxy: s << tr("Proxy"); break;
    case eRouterStatusMesh: s << tr("Mesh"); break;
    case eRouterStatusStan: s << tr("Stan"); break;
    // Covers the unknown status and any value without a case.
    default: s << tr("Unknown");
  }
  if (testing) s << " (" << tr("Testing") << ")";
  switch (error) {
    case eRouterErrorClockSkew: s << " - " << tr("Clock skew"); break;
    case eRouterErrorOffline: s << " - " << tr("Offline"); break;
    case eRouterErrorSymmetricNAT: s << " - " << tr("Symmetric NAT"); break;
    case eRouterErrorFullConeNAT: s << " - " << tr("Full cone NAT"); break;
    case eRouterErrorNoDescriptors: s << " - " << tr("No Descriptors"); break;
    // No error, or one without a case, adds nothing.
    default: break;
  }
}

void ShowTraffic(std::ostream& s, uint64_t bytes) {
  s << std::fixed << std::setprecision(2);
  // The unit changes at 1024 of the smaller one: 1536 bytes print as 1.50 KiB, 1048576 as 1.00
  // MiB. GiB is the largest unit, so bigger counts just grow in it.
  const double kibs = static_cast<double>(bytes) / 1024;
  if (kibs < 1024)
    s << kibs << " KiB";
  else if (kibs < 1024 * 1024)
    s << kibs / 1024 << " MiB";
  else
    s << kibs / 1024 / 1024 << " GiB";
}

StatusFacts GatherStatus(bool includeDetails) {
  StatusFacts f;
  f.uptime = static_cast<int>(i2p::context.GetUptime());
  f.supportsV4 = i2p::context.SupportsV4();
  f.supportsV6 = i2p::context.SupportsV6();
  f.status = i2p::context.GetStatus();
  f.statusV6 = i2p::context.GetStatusV6();
  f.testing = i2p::context.GetTesting();
  f.testingV6 = i2p::context.GetTestingV6();
  f.error = i2p::context.GetError();
  f.errorV6 = i2p::context.GetErrorV6();
  f.shutdownSecondsLeft = util::GracefulShutdownSecondsLeft();
  f.family = i2p::context.GetFamily();
  f.successRate = tunnel::tunnels.GetTunnelCreationSuccessRate();
  config::GetOption("http.showTotalTCSR", f.showTotalSuccessRate);
  f.totalSuccessRate = tunnel::tunnels.GetTotalTunnelCreationSuccessRate();
  auto& transports = transport::transports;
  f.received = transports.GetTotalReceivedBytes();
  f.sent = transports.GetTotalSentBytes();
  f.transit = transports.GetTotalTransitTransmittedBytes();
  f.inBandwidth = transports.GetInBandwidth15s();
  f.outBandwidth = transports.GetOutBandwidth15s();
  f.transitBandwidth = transports.GetTransitBandwidth15s();
  f.dataPath = fs::GetUTF8DataDir();
  if (includeDetails) {
    auto& record = i2p::context.GetRouterInfo();
    f.ident = record.GetIdentHashBase64();
    f.recordFamily = record.GetProperty("family");
    f.caps = record.GetProperty("caps");
    f.version = VANTRO_VERSION;
    f.addresses = GatherAddresses();
  }
  f.routers = data::netdb.GetNumRouters();
  f.floodfills = data::netdb.GetNumFloodfills();
  f.leaseSets = data::netdb.GetNumLeaseSets();
  // Both directions are added up: 3 inbound and 4 outbound tunnels show as 7.
  f.clientTunnels = tunnel::tunnels.CountInboundTunnels() + tunnel::tunnels.CountOutboundTunnels();
  f.transitTunnels = tunnel::tunnels.CountTransitTunnels();
  // A service in this group counts as enabled while its object exists; I2PControl is judged by its
  // configuration option instead.
  f.httpProxy = client::context.GetHttpProxy() != nullptr;
  f.socksProxy = client::context.GetSocksProxy() != nullptr;
  f.bob = client::context.GetBOBCommandChannel() != nullptr;
  f.sam = client::context.GetSAMBridge() != nullptr;
  f.i2cp = client::context.GetI2CPServer() != nullptr;
  config::GetOption("i2pcontrol.enabled", f.i2pControl);
  return f;
}

void WriteStatus(std::ostream& s, const StatusFacts& f, bool includeDetails, OutputFormatEnum format) {
  Label(s, tr("Uptime"));
  ShowUptime(s, f.uptime);
  LineEnd(s);
  // This line also appears without IPv4 support once the status is known; the v6 line depends on
  // support alone.
  if (f.supportsV4 || f.status != eRouterStatusUnknown) {
    Label(s, tr("Network status"));
    ShowNetworkStatus(s, f.status, f.testing, f.error);
    LineEnd(s);
  }
  if (f.supportsV6) {
    Label(s, tr("Network status v6"));
    ShowNetworkStatus(s, f.statusV6, f.testingV6, f.errorV6);
    LineEnd(s);
  }
  // Shown only while seconds are left, as a duration like the uptime.
  if (f.shutdownSecondsLeft > 0) {
    Label(s, tr("Stopping in"));
    ShowUptime(s, f.shutdownSecondsLeft);
    LineEnd(s);
  }
  if (!f.family.empty()) {
    Label(s, tr("Family"));
    // The family and the data path are free text, so their markup characters have to be escaped.
    s << EscapeHTML(f.family);
    LineEnd(s);
  }
  Label(s, tr("Tunnel creation success rate"));
  s << f.successRate << "%";
  LineEnd(s);
  if (f.showTotalSuccessRate) {
    Label(s, tr("Total tunnel creation success rate"));
    s << f.totalSuccessRate << "%<br/>\r\n";
  }
  TrafficLine(s, tr("Received"), f.received, f.inBandwidth);
  TrafficLine(s, tr("Sent"), f.sent, f.outBandwidth);
  TrafficLine(s, tr("Transit"), f.transit, f.transitBandwidth);
  Label(s, tr("Data path"));
  s << EscapeHTML(f.dataPath);
  LineEnd(s);

  // the router's details, folded away on the console
  const bool fold = format == eFormatWebConsole || !includeDetails;
  s << "<div class='slide'>";
  // The web console always folds; the compact form folds only when the details are left out, and
  // the fold is then empty. The fold opens an extra div here, which the same flag has to close
  // below.
  if (fold)
    s << "<label for=\"slide-info\">" << tr("Hidden content. Press on text to see.")
      << "</label>\r\n<input type=\"checkbox\" id=\"slide-info\" />\r\n<div class=\"slidecontent\">\r\n";
  if (includeDetails) Details(s, f);
  if (fold) s << "</div>\r\n";
  s << "</div>\r\n";
  if (format == eFormatCompact) LineEnd(s);

  Label(s, tr("Routers"));
  s << f.routers << "&nbsp;&nbsp;&nbsp;";
  Label(s, tr("Floodfills"));
  s << f.floodfills << "&nbsp;&nbsp;&nbsp;";
  Label(s, tr("LeaseSets"));
  s << f.leaseSets;
  LineEnd(s);
  Label(s, tr("Client Tunnels"));
  s << f.clientTunnels << "&nbsp;&nbsp;&nbsp;";
  Label(s, tr("Transit Tunnels"));
  s << f.transitTunnels << "<br>\r\n<br>\r\n";
  // Compact output ends with the tunnel counts.
  if (format == eFormatWebConsole) Services(s, f);
}

void ShowStatus(std::ostream& s, bool includeDetails, OutputFormatEnum format) {
  WriteStatus(s, GatherStatus(includeDetails), includeDetails, format);
}

}  // namespace http
}  // namespace i2p
