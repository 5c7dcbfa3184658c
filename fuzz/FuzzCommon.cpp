#include "base/Log.h"

namespace {

// The logger thread never runs under the fuzzer, so anything logged would pile
// up in its queue. Level "none" keeps every message out.
const bool g_Quiet = [] {
  i2p::log::Logger().SetLogLevel("none");
  return true;
}();

}  // namespace
