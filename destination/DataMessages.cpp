/*
 * Takes a Data message apart and routes it without inflating it. The length field is checked
 * against the buffer first, then the ports and protocol are read from the gzip header. Streaming
 * payloads go to the endpoint of their destination port or the default one, datagram protocols to
 * the datagram endpoint if there is one. The functions that get, set and remove endpoints by port
 * work on the map this routing reads.
 */
#include "base/ByteOrder.h"
#include "base/Log.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "destination/StreamingDestination.h"

namespace i2p {
namespace client {

namespace {

// The four datagram protocol numbers are consecutive, so a range test covers them, raw datagrams
// included.
bool IsDatagramProtocol(uint8_t protocol) {
  return protocol >= PROTOCOL_TYPE_DATAGRAM && protocol <= PROTOCOL_TYPE_DATAGRAM3;
}

}  // namespace

void ClientDestination::HandleDataMessage(const uint8_t* buf, size_t len,
                                          garlic::ECIESX25519AEADRatchetSession* from) {
  if (len < DATA_LENGTH_SIZE) {
    LogPrint(eLogWarning, "Destination: Data message of ", len, " bytes has no length field, dropped");
    return;
  }
  uint32_t length = bufbe32toh(buf);
  // Subtracting from len cannot wrap, since len is at least 4 here, whereas adding to length
  // could. A 30-byte message allows a length of up to 26; bytes beyond a smaller length are
  // ignored.
  if (length > len - DATA_LENGTH_SIZE) {
    LogPrint(eLogError, "Destination: Data message length ", length, " exceeds buffer length ", len);
    return;
  }
  // The header reads below go up to byte 9 of the member, so ten bytes must be there.
  if (length < GZIP_HEADER_SIZE) {
    LogPrint(eLogWarning, "Destination: Data message gzip member of ", length, " bytes is too short, dropped");
    return;
  }
  const uint8_t* member = buf + DATA_LENGTH_SIZE;
  uint16_t fromPort = bufbe16toh(member + GZIP_SOURCE_PORT_OFFSET);
  uint16_t toPort = bufbe16toh(member + GZIP_DESTINATION_PORT_OFFSET);
  uint8_t protocol = member[GZIP_PROTOCOL_OFFSET];
  if (protocol == PROTOCOL_TYPE_STREAMING)
    HandleStreamingData(toPort, member, length, from);
  else if (IsDatagramProtocol(protocol)) {
    if (auto endpoint = m_DatagramDestination.load())
      endpoint->HandleDataMessagePayload(fromPort, toPort, member, length, protocol, from);
    else
      LogPrint(eLogError, "Destination: Missing datagram destination");
  } else
    LogPrint(eLogError, "Destination: Data: Unexpected protocol ", static_cast<int>(protocol));
}

void ClientDestination::HandleStreamingData(uint16_t toPort, const uint8_t* buf, size_t len,
                                            garlic::ECIESX25519AEADRatchetSession* from) {
  // Remembers the last endpoint, so a run of payloads for one port costs one map lookup. The
  // default endpoint is remembered in the same way for a port without its own.
  if (toPort != m_LastPort || !m_LastStreamingDestination) {
    auto endpoint = GetStreamingDestination(toPort);
    m_LastStreamingDestination = endpoint ? endpoint : m_StreamingDestination;
    m_LastPort = toPort;
  }
  if (m_LastStreamingDestination)
    m_LastStreamingDestination->HandleDataMessagePayload(buf, len, from);
  else
    LogPrint(eLogError, "Destination: Missing streaming destination");
}

// Port 0 means the default endpoint. Another port without an endpoint gives null, and falling back
// to the default is left to the caller.
std::shared_ptr<stream::StreamingDestination> ClientDestination::GetStreamingDestination(uint16_t port) const {
  if (!port) return m_StreamingDestination;
  auto it = m_StreamingDestinationsByPorts.find(port);
  return it != m_StreamingDestinationsByPorts.end() ? it->second : nullptr;
}

void ClientDestination::SetStreamingDestination(uint16_t port, std::shared_ptr<stream::StreamingDestination> endpoint) {
  if (!port)
    m_StreamingDestination = std::move(endpoint);
  else
    m_StreamingDestinationsByPorts[port] = std::move(endpoint);
}

// The default endpoint cannot be removed here: port 0 gives null. A removed endpoint is returned
// as it is, without being stopped.
std::shared_ptr<stream::StreamingDestination> ClientDestination::RemoveStreamingDestination(uint16_t port) {
  if (!port) return nullptr;
  auto it = m_StreamingDestinationsByPorts.find(port);
  if (it == m_StreamingDestinationsByPorts.end()) return nullptr;
  auto endpoint = it->second;
  m_StreamingDestinationsByPorts.erase(it);
  return endpoint;
}

}  // namespace client
}  // namespace i2p
