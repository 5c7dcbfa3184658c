#ifndef CONSOLE_TRANSPORT_PAGES_H
#define CONSOLE_TRANSPORT_PAGES_H

// The page "transports": the established NTCP2 and SSU2 sessions, each
// transport in an IPv4 and an IPv6 fold, ordered by remote endpoint. The
// sessions are first read into plain views (a snapshot of shared
// references for NTCP2, a copy made on the SSU2 thread for SSU2), then
// written from the views.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace i2p {
namespace http {

// How long the page waits for the SSU2 thread's copy of its sessions.
constexpr std::chrono::seconds SSU2_COPY_DEADLINE{5};

struct SessionView {
  boost::asio::ip::address address;
  uint16_t port = 0;
  bool established = false, outgoing = false, slow = false;
  std::string abbreviation;  // the first four base64 characters of the remote's hash
  uint64_t sent = 0, received = 0;
  uint32_t relayTag = 0;
  size_t sendQueue = 0;
  int version = 2;
};

// sessions in the table's own order; name "NTCP2" or "SSU2". A session
// whose endpoint repeats an earlier one's is left out and logged.
void WriteTransportSessions(std::ostream& s, const std::vector<SessionView>& sessions, const std::string& name);
void ShowTransports(std::ostream& s);

}  // namespace http
}  // namespace i2p

#endif
