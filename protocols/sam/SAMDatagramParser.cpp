/*
 * Cuts datagram headers and send lines into their fields and formats the lines that announce
 * received datagrams. The parsers report bad input through result or complete and never throw by
 * design of their own; fields found before a failure stay filled. A SAMUDPDatagram holds views
 * into the caller's bytes, so it must not outlive them.
 */
#include "protocols/sam/SAMDatagramParser.h"

#include <charconv>

#include "base/Mapping.h"
#include "protocols/sam/SAMProtocol.h"

namespace i2p {
namespace client {

SAMUDPDatagram ParseUDPDatagram(std::string_view bytes) {
  SAMUDPDatagram d;
  // The length 2 is needed, as the zero byte would otherwise end the literal. "3.0 s d\nhi" gives
  // the header "3.0 s d" and the payload "hi".
  auto end = bytes.find_first_of(std::string_view("\n\0", 2));
  if (end == std::string_view::npos || bytes[end] != '\n') return d;
  d.header = bytes.substr(0, end);
  d.payload = bytes.substr(end + 1);
  auto space = d.header.find(' ');
  if (space == std::string_view::npos) {
    d.result = SAMUDPDatagram::eMissingSessionID;
    return d;
  }
  auto rest = d.header.substr(space + 1);
  space = rest.find(' ');
  if (space == std::string_view::npos) {
    d.result = SAMUDPDatagram::eMissingDestination;
    return d;
  }
  d.sessionID = rest.substr(0, space);
  rest = rest.substr(space + 1);
  space = rest.find(' ');
  // Without a further space, npos makes substr take the whole rest.
  d.destination = rest.substr(0, space);
  if (space != std::string_view::npos) {
    d.options = rest.substr(space + 1);
    auto params = ExtractParams(d.options);
    d.fromPort = ReadU16(params[SAM_PARAM_FROM_PORT]).value_or(0);
    d.toPort = ReadU16(params[SAM_PARAM_TO_PORT]).value_or(0);
  }
  d.result = SAMUDPDatagram::eOk;
  return d;
}

SAMDatagramSend ParseDatagramSend(std::string_view params, std::string_view available) {
  SAMDatagramSend s;
  auto mapping = ExtractParams(params);
  auto size = mapping[SAM_PARAM_SIZE];
  size_t n = 0;
  // Leading digits suffice, so "12x" gives 12; overflow leaves size at 0.
  auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
  if (ec == std::errc() && ptr != size.data()) s.size = n;
  s.destination = std::string(mapping[SAM_PARAM_DESTINATION]);
  s.complete = s.size <= available.size();
  return s;
}

std::string DatagramReceivedLine(std::string_view source, size_t size, uint16_t fromPort, uint16_t toPort) {
  return FormatReply(SAM_DATAGRAM_RECEIVED,
                     {source, std::to_string(size), std::to_string(fromPort), std::to_string(toPort)});
}

std::string RawReceivedLine(size_t size) { return FormatReply(SAM_RAW_RECEIVED, {std::to_string(size)}); }

}  // namespace client
}  // namespace i2p
