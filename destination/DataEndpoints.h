#ifndef DESTINATION_DATA_ENDPOINTS_H
#define DESTINATION_DATA_ENDPOINTS_H

// What a client destination hands the payload of a Data message to: the
// streaming endpoint of the destination port (or the default one) for
// protocol 6, the datagram endpoint (destination/Datagram.h) for protocols
// 17 to 20. The gzip member is handed on whole; the endpoint inflates it.

#include <cstddef>
#include <cstdint>

namespace i2p {
namespace garlic {
class ECIESX25519AEADRatchetSession;
}

namespace datagram {
// The repliable datagram kind a session sends.
enum DatagramVersion : uint32_t { eDatagramV1 = 1, eDatagramV2 = 2, eDatagramV3 = 3 };
class DatagramDestination;
}  // namespace datagram

namespace client {

constexpr uint8_t PROTOCOL_TYPE_STREAMING = 6;
constexpr uint8_t PROTOCOL_TYPE_DATAGRAM = 17;
constexpr uint8_t PROTOCOL_TYPE_RAW = 18;
constexpr uint8_t PROTOCOL_TYPE_DATAGRAM2 = 19;
constexpr uint8_t PROTOCOL_TYPE_DATAGRAM3 = 20;

// The gzip header of a Data payload carries the addressing: source and
// destination ports in the modification time, the protocol in the OS byte.
constexpr size_t DATA_LENGTH_SIZE = 4;
constexpr size_t GZIP_HEADER_SIZE = 10;
constexpr size_t GZIP_SOURCE_PORT_OFFSET = 4;
constexpr size_t GZIP_DESTINATION_PORT_OFFSET = 6;
constexpr size_t GZIP_PROTOCOL_OFFSET = 9;

class StreamingEndpoint {
 public:
  virtual ~StreamingEndpoint() = default;
  virtual void Start() {}
  virtual void Stop() {}
  virtual void HandleDataMessagePayload(const uint8_t* buf, size_t len,
                                        garlic::ECIESX25519AEADRatchetSession* from) = 0;
};

}  // namespace client
}  // namespace i2p

#endif
