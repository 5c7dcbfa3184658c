#ifndef PROTOCOLS_BOB_BOB_STATUS_H
#define PROTOCOLS_BOB_BOB_STATUS_H

// One status line of the BOB command channel ("status", "list"), from the
// values it shows: "DATA " and twelve labelled fields.

#include <cstdint>
#include <string>
#include <string_view>

namespace i2p {
namespace client {

struct BOBStatusFields {
  std::string_view nickname;
  bool starting = false, running = false, keys = false, quiet = false;
  uint16_t inport = 0, outport = 0;  // 0: not set
  std::string_view inhost, outhost;  // empty: not set
  std::string_view proxyType = "NONE";
  bool proxyStart = false;
};

// Without a line feed.
std::string BuildBOBStatusLine(const BOBStatusFields& fields);

}  // namespace client
}  // namespace i2p

#endif
