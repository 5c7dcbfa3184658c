// Tunnel files as the INI reader hands them over: every section read as
// each kind, with its destination options. A bad value may only throw, and
// what is read must hold together.

#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "FuzzCommon.h"
#include "base/Mapping.h"
#include "client/TunnelSection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  i2p::client::TunnelSection file;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    boost::property_tree::read_ini(in, file);
  } catch (std::exception&) {
    return 0;
  }
  for (const auto& [name, section] : file) {
    for (auto type : {"client", "udpclient", "socks", "httpproxy"}) {
      try {
        auto s = i2p::client::ReadClientTunnelSettings(section, type);
        FUZZ_CHECK(s.sigType <= i2p::client::MAX_TUNNEL_SIGNATURE_TYPE);
      } catch (std::exception&) {
      }
    }
    for (auto type : {"server", "http", "irc", "udpserver"}) {
      try {
        auto s = i2p::client::ReadServerTunnelSettings(section, type);
        FUZZ_CHECK(s.sigType <= i2p::client::MAX_TUNNEL_SIGNATURE_TYPE);
        FUZZ_CHECK(section.find("inport") != section.not_found() || s.inPort == s.port);
      } catch (std::exception&) {
      }
    }
    for (bool isServer : {false, true}) {
      i2p::util::Mapping options;
      i2p::client::ReadI2CPOptions(section, isServer, options);
      FUZZ_CHECK(options.Contains("inbound.length") && !options.Contains("outbound.nickname"));
    }
  }
  return 0;
}
