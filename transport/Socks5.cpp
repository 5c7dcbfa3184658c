/*
 * Holds the byte-level pieces of a SOCKS5 CONNECT: request buffers for an IP address or a host
 * name, the length of a reply's tail, and the mapping of reply codes to errors. The request
 * builders set only the address type and address; version, command and port stay zero until the
 * sender fills them in.
 */
#include "transport/Socks5.h"

#include <cerrno>
#include <cstring>

namespace i2p {
namespace transport {

boost::system::error_code Socks5ReplyError(uint8_t code) {
  switch (code) {
    case 1: return Socks5Error(EACCES);        // general server failure
    case 2: return Socks5Error(EPERM);         // not allowed by ruleset
    case 3: return Socks5Error(ENETUNREACH);
    case 4: return Socks5Error(EHOSTUNREACH);
    case 5: return Socks5Error(ECONNREFUSED);
    case 6: return Socks5Error(ETIMEDOUT);     // TTL expired
    case 7: return Socks5Error(EOPNOTSUPP);    // command not supported
    case 8: return Socks5Error(ENOPROTOOPT);   // address type not supported
    default: return Socks5Error(ECONNABORTED);
  }
}

// Counts the bytes still to read after a reply's first five: the rest of the address plus two for
// the port. IPv4 gives 3 + 2 = 5, IPv6 15 + 2 = 17, and a name of 11 characters 11 + 2 = 13, since
// its fifth byte is the length. An unknown type or an empty name gives 0.
size_t Socks5ReplyRemaining(uint8_t addressType, uint8_t fifthByte) {
  size_t address;
  switch (addressType) {
    case SOCKS5_ATYP_IPV4: address = 3; break;  // the first address byte is already read
    case SOCKS5_ATYP_NAME: address = fifthByte; break;
    case SOCKS5_ATYP_IPV6: address = 15; break;
    default: return 0;
  }
  return address ? address + 2 : 0;
}

std::shared_ptr<std::vector<uint8_t>> CreateSocks5Request(const boost::asio::ip::address& address) {
  std::shared_ptr<std::vector<uint8_t>> request;
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    // Four header bytes, the address and two port bytes: 10 in all for IPv4, 22 for IPv6.
    request = std::make_shared<std::vector<uint8_t>>(4 + bytes.size() + 2);
    (*request)[3] = SOCKS5_ATYP_IPV4;
    std::memcpy(request->data() + 4, bytes.data(), bytes.size());
  } else if (address.is_v6()) {
    auto bytes = address.to_v6().to_bytes();
    request = std::make_shared<std::vector<uint8_t>>(4 + bytes.size() + 2);
    (*request)[3] = SOCKS5_ATYP_IPV6;
    std::memcpy(request->data() + 4, bytes.data(), bytes.size());
  }
  return request;
}

std::shared_ptr<std::vector<uint8_t>> CreateSocks5Request(const std::string& host) {
  // The length has to fit in one byte.
  if (host.size() > 255) return nullptr;
  // Seven is four header bytes, the length byte and two port bytes.
  auto request = std::make_shared<std::vector<uint8_t>>(host.size() + 7);
  (*request)[3] = SOCKS5_ATYP_NAME;
  (*request)[4] = static_cast<uint8_t>(host.size());
  if (!host.empty()) std::memcpy(request->data() + 5, host.data(), host.size());
  return request;
}

}  // namespace transport
}  // namespace i2p
