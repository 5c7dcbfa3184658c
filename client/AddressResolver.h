#ifndef CLIENT_ADDRESS_RESOLVER_H
#define CLIENT_ADDRESS_RESOLVER_H

// Name lookups by datagram. A name below a domain the address book knows is
// asked of the destination that owns the domain: a repliable datagram from
// port 54 of the shared local destination to port 53 of the owner, whose
// AddressResolver answers for the subdomains listed in local.csv.
//
// Request (big-endian): 4 zero bytes, a 4-byte nonce, the name's length in
// one byte, the name. Answer, 44 bytes: 4 zero bytes, bytes 4-7 of the
// request, the 32-byte ident hash of the name (zeros when unknown), 4 zero
// bytes.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data/Tag.h"

namespace i2p {
namespace data {
class IdentityEx;
}
namespace client {

class ClientDestination;

constexpr uint16_t ADDRESS_RESOLVER_DATAGRAM_PORT = 53;  // answers
constexpr uint16_t ADDRESS_RESPONSE_DATAGRAM_PORT = 54;  // questions and their answers
constexpr size_t LOOKUP_REQUEST_HEADER_SIZE = 9;
constexpr size_t LOOKUP_RESPONSE_SIZE = 44;
constexpr size_t MAX_LOOKUP_NAME_LENGTH = 255;  // one length byte
constexpr uint64_t LOOKUP_TIMEOUT = 60;          // seconds a lookup waits for its answer

std::vector<uint8_t> MakeLookupRequest(uint32_t nonce, std::string_view name);
// The name asked for; false when the request is too short for its length byte.
bool ParseLookupRequest(const uint8_t* buf, size_t len, std::string& name);
// The answer to a request of at least 8 bytes; hash null: not known.
std::array<uint8_t, LOOKUP_RESPONSE_SIZE> MakeLookupResponse(const uint8_t* request,
                                                             const i2p::data::IdentHash* hash);
// false when shorter than an answer.
bool ParseLookupResponse(const uint8_t* buf, size_t len, uint32_t& nonce, i2p::data::IdentHash& hash);

// Answers the requests on port 53 of one local destination.
class AddressResolver {
 public:
  // Takes the destination's datagram endpoint, made when missing, and
  // registers on port 53.
  explicit AddressResolver(std::shared_ptr<ClientDestination> destination);
  ~AddressResolver();
  AddressResolver(const AddressResolver&) = delete;
  AddressResolver& operator=(const AddressResolver&) = delete;

  void AddAddress(const std::string& name, const i2p::data::IdentHash& ident);
  // On the destination's thread.
  void HandleRequest(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                     size_t len);

 private:
  struct Gate;

  std::shared_ptr<ClientDestination> m_LocalDestination;
  std::mutex m_NamesMutex;  // filled from the context's thread, read on the destination's
  std::map<std::string, i2p::data::IdentHash> m_LocalAddresses;
  std::shared_ptr<Gate> m_Gate;
};

}  // namespace client
}  // namespace i2p

#endif
