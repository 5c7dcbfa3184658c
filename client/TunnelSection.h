#ifndef CLIENT_TUNNEL_SECTION_H
#define CLIENT_TUNNEL_SECTION_H

// The sections of the tunnel files (tunnels.conf and tunnels.d/*.conf) as
// settings: the keys of each kind of section with their defaults, and the
// destination options a section gives. A required key that is missing or a
// value that does not convert throws a std::exception whose text names the
// key; the caller reports it for that section alone.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree_fwd.hpp>

namespace i2p {
namespace util {
class Mapping;
}
namespace client {

using TunnelSection = boost::property_tree::ptree;

// Keys of created destinations above this signature type get the default one.
constexpr uint16_t MAX_TUNNEL_SIGNATURE_TYPE = 11;

enum class SectionSide { client, server, unknown };
// "client", "socks", "httpproxy", "websocks" and "udpclient" are client
// side; "server", "http", "irc" and "udpserver" server side.
SectionSide SideOf(std::string_view type);

struct ClientTunnelSettings {
  std::string destination;  // "client" and "udpclient" only
  uint16_t port = 0;
  bool matchTunnels = false;
  std::string keys = "transient";
  std::string address = "127.0.0.1";
  uint16_t destinationPort = 0;
  uint16_t sigType = 7, cryptoType = 0;
  bool gzip = true;              // "udpclient"
  int datagramVersion = 3;       // "udpclient"
  uint32_t keepAliveInterval = 0;  // s; "client" and "udpclient"
  std::string outproxy;          // "socks" and "httpproxy"
  bool addressHelper = true, sendUserAgent = false;  // "httpproxy"
  uint32_t connectTimeout = 0;   // s; "client", "socks" and "httpproxy"
  int32_t closeIdleTime = 0;     // ms; as connectTimeout
  bool newDestOnResume = false;  // read only with a close-idle time
};

struct ServerTunnelSettings {
  std::string host;
  uint16_t port = 0;
  std::string keys;
  uint16_t inPort = 0;  // the port's value when absent
  std::string accessList;  // "whitelist" when "accesslist" is empty
  bool gzip = false;
  uint16_t sigType = 7, cryptoType = 0;
  std::string address;
  bool uniqueLocal = true;  // false by default for host "::1"
  bool ssl = false;
  std::string hostOverride;  // "http"
  bool i2pHeaders = true;    // "http"
  std::string webircPassword;  // "irc"
};

ClientTunnelSettings ReadClientTunnelSettings(const TunnelSection& section, std::string_view type);
ServerTunnelSettings ReadServerTunnelSettings(const TunnelSection& section, std::string_view type);

// The destination options of a section, defaults by side; never a nickname.
void ReadI2CPOptions(const TunnelSection& section, bool isServer, util::Mapping& options);
// The section's text of name, or the default; the dots are part of the name.
std::string GetI2CPOption(const TunnelSection& section, const std::string& name, int defaultValue);
std::string GetI2CPStringOption(const TunnelSection& section, const std::string& name,
                                const std::string& defaultValue);
// Every key of the section that begins with prefix.
void ReadI2CPOptionsGroup(const TunnelSection& section, std::string_view prefix, util::Mapping& options);

}  // namespace client
}  // namespace i2p

#endif
