#ifndef DAEMON_UNIX_DAEMON_CONTROL_H
#define DAEMON_UNIX_DAEMON_CONTROL_H

// The daemon's side of the console's control: requests from the console and
// control threads become writes of the daemon's own atomics, which the main
// loop reads each second.

#include <memory>

#include "console/DaemonControl.h"
#include "daemon/Daemon.h"

namespace i2p {
namespace util {

// A control acting on daemon, which must outlive it (Instance() does).
std::shared_ptr<DaemonControl> MakeDaemonControl(DaemonUnix& daemon);

}  // namespace util
}  // namespace i2p

#endif
