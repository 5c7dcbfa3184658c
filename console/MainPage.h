#ifndef CONSOLE_MAIN_PAGE_H
#define CONSOLE_MAIN_PAGE_H

// The console's main page (ShowStatus) and the formatting of uptimes,
// network states and byte counts that it and the other pages share. Every
// label goes through the current language.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace i2p {
namespace http {

enum OutputFormatEnum {
  eFormatWebConsole = 0,  // the console's pages
  eFormatCompact = 1      // without the services table and the details' fold
};

// "1 day, 1 hour, 1 minute, 1 second": days, hours and minutes only when
// above zero, seconds always.
void ShowUptime(std::ostream& s, int seconds);
// A router status (0 OK ... 5 Stan), " (Testing)" while a peer test runs,
// and " - " and the error (1 clock skew ... 5 no descriptors) when there is one.
void ShowNetworkStatus(std::ostream& s, int status, bool testing, int error);
// KiB, MiB or GiB with two decimals; leaves the stream in that notation.
void ShowTraffic(std::ostream& s, uint64_t bytes);

// One address of the router's record.
struct AddressFacts {
  int transport = 0;  // 1 NTCP2, 2 SSU2, else unknown
  bool v4 = false, v6 = false;
  bool published = false;
  bool hostIsV6 = false;
  std::string host;
  int port = 0;
};

// Everything the main page shows, read from the router's parts at once.
struct StatusFacts {
  int uptime = 0;  // seconds
  bool supportsV4 = false, supportsV6 = false;
  int status = 2, statusV6 = 2;  // unknown
  bool testing = false, testingV6 = false;
  int error = 0, errorV6 = 0;
  int shutdownSecondsLeft = 0;
  std::string family;
  int successRate = 0;
  bool showTotalSuccessRate = false;
  int totalSuccessRate = 0;
  uint64_t received = 0, sent = 0, transit = 0;  // bytes
  uint32_t inBandwidth = 0, outBandwidth = 0, transitBandwidth = 0;  // bytes per second, over 15 s
  std::string dataPath;
  // the details
  std::string ident, recordFamily, caps, version;
  std::vector<AddressFacts> addresses;
  size_t routers = 0, floodfills = 0, leaseSets = 0;
  int clientTunnels = 0, transitTunnels = 0;
  // the services table
  bool httpProxy = false, socksProxy = false, bob = false, sam = false, i2cp = false, i2pControl = false;
};

StatusFacts GatherStatus(bool includeDetails);
void WriteStatus(std::ostream& s, const StatusFacts& facts, bool includeDetails, OutputFormatEnum format);
// The main page of the running router.
void ShowStatus(std::ostream& s, bool includeDetails, OutputFormatEnum format);

}  // namespace http
}  // namespace i2p

#endif
