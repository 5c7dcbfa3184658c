#ifndef NETDB_RESEED_PROXY_H
#define NETDB_RESEED_PROXY_H

// The exchanges that turn a socket connected to a proxy into a tunnel to
// the reseed server: HTTP CONNECT, and SOCKS5 CONNECT by host name without
// authentication. Both log why they fail; the caller closes the socket.
// For ReseedHTTPS.cpp only.

#include <cstdint>
#include <string>

#include "netdb/ReseedIO.h"

namespace i2p {
namespace data {
namespace reseed {

// authorization: the Proxy-Authorization value, or empty for none; timeout
// limits each read and write of the exchange.
bool HTTPConnect(tcp::socket& s, const std::string& host, uint16_t port,
                 const std::string& authorization, std::chrono::milliseconds timeout);
bool Socks5Connect(tcp::socket& s, const std::string& host, uint16_t port,
                   std::chrono::milliseconds timeout);

}  // namespace reseed
}  // namespace data
}  // namespace i2p

#endif
