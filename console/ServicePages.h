#ifndef CONSOLE_SERVICE_PAGES_H
#define CONSOLE_SERVICE_PAGES_H

// The pages about the router's local services: "sam_sessions" and
// "sam_session" (the SAM bridge's sessions and one session's connections)
// and "i2p_tunnels" (client and server tunnels, the proxies and the UDP
// forwards, each linked to its destination's page). Session ids and
// nicknames come from SAM clients and are escaped; tunnel names come from
// our own tunnel files.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace i2p {
namespace http {

struct SAMSessionEntry {
  std::string id;        // the client's name for the session, any bytes
  std::string nickname;  // its destination's nickname
};
// bridge false: "SAM disabled".
void WriteSAMSessions(std::ostream& s, bool bridge, const std::vector<SAMSessionEntry>& sessions);

struct SAMSocketView {
  uint32_t type = 0;
  std::string endpoint;  // "address:port"; empty when it cannot be read or is not shown
};
struct SAMSessionFacts {
  std::string base32;  // the session destination's hash
  std::vector<SAMSocketView> sockets;
};
// The session's id from the sam_id value: nothing when none decodes.
std::optional<std::string> DecodeSAMId(const std::string& value);
void WriteSAMSession(std::ostream& s, const SAMSessionFacts& facts);

// An entry of "i2p_tunnels": its link text, its destination's base32 and
// what follows the address (":port" for server tunnels).
struct ServiceEntry {
  std::string name, base32, suffix;
};
struct I2PTunnelsFacts {
  std::vector<ServiceEntry> clientTunnels;
  std::optional<ServiceEntry> httpProxy, socksProxy;
  std::vector<ServiceEntry> serverTunnels, clientForwards, serverForwards;
};
void WriteI2PTunnels(std::ostream& s, const I2PTunnelsFacts& facts);

void ShowSAMSessions(std::ostream& s);
void ShowSAMSession(std::ostream& s, const std::string& id);
void ShowI2PTunnels(std::ostream& s);

}  // namespace http
}  // namespace i2p

#endif
