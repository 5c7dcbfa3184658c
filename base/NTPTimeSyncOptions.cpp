// Kept apart from the synchroniser so that code constructing it from explicit
// settings does not pull in the option table.

#include <string>

#include "base/Config.h"
#include "base/NTPTimeSync.h"

namespace i2p {
namespace util {

NTPTimeSync::Settings NTPTimeSync::SettingsFromOptions() {
  Settings s;
  int32_t hours = 72;
  i2p::config::GetOption("nettime.ntpsyncinterval", hours);
  s.syncInterval = std::chrono::hours(hours);
  std::string servers;
  i2p::config::GetOption("nettime.ntpservers", servers);
  s.servers = SplitServerList(servers);
  return s;
}

NTPTimeSync::NTPTimeSync(NTPReachabilityFn reachable)
    : NTPTimeSync(SettingsFromOptions(), std::move(reachable)) {}

}  // namespace util
}  // namespace i2p
