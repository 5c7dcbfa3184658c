/*
 * Writes the status summary as plain text, reading live values from the router context,
 * transports, tunnels and network database as it goes. PrintMainWindowText sets the order of the
 * lines and leaves status, durations and byte totals to the three Show functions. The values are
 * fetched one after another, so the text is not a single snapshot.
 */
#include <ostream>

#include "daemon/Daemon.h"
#include "i18n/I18N.h"
#include "netdb/NetDb.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"

namespace i2p {
namespace util {

void ShowNetworkStatus(std::ostream& s, int status, bool testing, int error) {
  switch (status) {
    case eRouterStatusOK: s << "OK"; break;
    case eRouterStatusFirewalled: s << "FW"; break;
    case eRouterStatusProxy: s << "Proxy"; break;
    case eRouterStatusMesh: s << "Mesh"; break;
    case eRouterStatusStan: s << "Stan"; break;
    default: s << "Unk";
  }
  if (testing) s << " (Test)";
  static const char* const errors[] = {"Clock skew", "Offline", "Symmetric NAT", "Full cone NAT",
                                       "No Descriptors"};
  // Codes 1 to 5 map to indexes 0 to 4, so error 3 prints " - Symmetric NAT"; 0 or an unknown code
  // adds nothing. A new code needs both a table entry and a higher bound here.
  if (error >= 1 && error <= 5) s << " - " << tr(errors[error - 1]);
}

// Takes out the largest unit first and carries the rest down: 90061 gives "1 days, 1 hours, 1 min,
// 1 seconds". Units that are zero are left out except seconds, so 3600 gives "1 hours, 0 seconds".
// Ends the line itself.
void ShowUptime(std::ostream& s, int seconds) {
  int num;
  if ((num = seconds / 86400) > 0) {
    s << num << " days, ";
    seconds -= num * 86400;
  }
  if ((num = seconds / 3600) > 0) {
    s << num << " hours, ";
    seconds -= num * 3600;
  }
  if ((num = seconds / 60) > 0) {
    s << num << " min, ";
    seconds -= num * 60;
  }
  s << seconds << " seconds\n";
}

// Each mask keeps the low ten bits, the remainder of a division by 1024, and each shift divides by
// 1024. 1049600 prints "1 MB, 1 KB, 0 Bytes". Gigabytes are not masked, so larger totals stay in
// that unit.
void ShowTransfered(std::ostream& s, size_t transfer) {
  auto bytes = transfer & 0x03ff;
  transfer >>= 10;
  auto kbytes = transfer & 0x03ff;
  transfer >>= 10;
  auto mbytes = transfer & 0x03ff;
  transfer >>= 10;
  auto gbytes = transfer;
  if (gbytes) s << gbytes << " GB, ";
  if (mbytes) s << mbytes << " MB, ";
  if (kbytes) s << kbytes << " KB, ";
  s << bytes << " Bytes\n";
}

void PrintMainWindowText(std::ostream& s) {
  s << "\n";
  s << "Status: ";
  ShowNetworkStatus(s, i2p::context.GetStatus(), i2p::context.GetTesting(), i2p::context.GetError());
  if (i2p::context.SupportsV6()) {
    s << " / ";
    ShowNetworkStatus(s, i2p::context.GetStatusV6(), i2p::context.GetTestingV6(),
                      i2p::context.GetErrorV6());
  }
  s << "; ";
  s << "Caps: " << i2p::context.GetCaps() << "; ";
  s << "Success Rate: " << i2p::tunnel::tunnels.GetTunnelCreationSuccessRate() << "%\n";
  s << "Uptime: ";
  ShowUptime(s, static_cast<int>(i2p::context.GetUptime()));
  auto& daemon = DaemonUnix::Instance();
  // ShowUptime ends its own line, so the other branch only has to write a newline, which leaves an
  // empty line when no shutdown is counting down.
  if (daemon.GetGracefulShutdownInterval() > 0) {
    s << "Graceful shutdown, time left: ";
    ShowUptime(s, daemon.GetGracefulShutdownInterval());
  } else
    s << "\n";
  auto& t = i2p::transport::transports;
  s << "Inbound: " << t.GetInBandwidth() / 1024 << " KiB/s; ";
  s << "Outbound: " << t.GetOutBandwidth() / 1024 << " KiB/s\n";
  s << "Received: ";
  ShowTransfered(s, t.GetTotalReceivedBytes());
  s << "Sent: ";
  ShowTransfered(s, t.GetTotalSentBytes());
  s << "\n";
  s << "Routers: " << i2p::data::netdb.GetNumRouters() << "; ";
  s << "Floodfills: " << i2p::data::netdb.GetNumFloodfills() << "; ";
  s << "LeaseSets: " << i2p::data::netdb.GetNumLeaseSets() << "\n";
  s << "Tunnels: ";
  s << "In: " << i2p::tunnel::tunnels.CountInboundTunnels() << "; ";
  s << "Out: " << i2p::tunnel::tunnels.CountOutboundTunnels() << "; ";
  s << "Transit: " << i2p::tunnel::tunnels.CountTransitTunnels() << "\n";
  s << "\n";
}

}  // namespace util
}  // namespace i2p
