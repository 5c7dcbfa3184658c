#ifndef PROTOCOLS_SAM_SAM_DATAGRAM_PARSER_H
#define PROTOCOLS_SAM_SAM_DATAGRAM_PARSER_H

// The datagram formats of the SAM bridge as pure functions: the header of a
// datagram that an application sends to the bridge's UDP port, what a
// DATAGRAM SEND (or RAW SEND) line and the bytes after it hold, and the
// lines that announce a received datagram. The connection and the bridge do
// the I/O around them; the fuzz target drives them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace i2p {
namespace client {

// The most a datagram to the UDP port may hold.
constexpr size_t SAM_UDP_DATAGRAM_MAX_SIZE = 32768;

inline constexpr std::string_view SAM_DATAGRAM_RECEIVED =
    "DATAGRAM RECEIVED DESTINATION=%s SIZE=%lu FROM_PORT=%u TO_PORT=%u\n";
inline constexpr std::string_view SAM_RAW_RECEIVED = "RAW RECEIVED SIZE=%lu\n";

// "<version> <session ID> <destination>[ <options>]\n<payload>"
struct SAMUDPDatagram {
  enum Result { eOk, eInvalid, eMissingSessionID, eMissingDestination };
  Result result = eInvalid;
  std::string_view header;  // the line without its line feed
  std::string_view sessionID, destination, options;
  std::string_view payload;
  uint16_t fromPort = 0, toPort = 0;  // FROM_PORT and TO_PORT of the options, 0 when absent
};
// bytes: what one receive got. The header ends at the first line feed, and
// a zero byte before it leaves the datagram without one.
SAMUDPDatagram ParseUDPDatagram(std::string_view bytes);

// A DATAGRAM SEND or RAW SEND: params are the line's parameters, available
// what came after the line.
struct SAMDatagramSend {
  std::string destination;
  size_t size = 0;        // SIZE, 0 when missing or not a number
  bool complete = false;  // SIZE bytes have arrived
};
SAMDatagramSend ParseDatagramSend(std::string_view params, std::string_view available);

// The line before a received datagram's payload; the source is the text
// that names the sender.
std::string DatagramReceivedLine(std::string_view source, size_t size, uint16_t fromPort, uint16_t toPort);
std::string RawReceivedLine(size_t size);

}  // namespace client
}  // namespace i2p

#endif
