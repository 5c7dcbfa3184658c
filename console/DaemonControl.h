#ifndef CONSOLE_DAEMON_CONTROL_H
#define CONSOLE_DAEMON_CONTROL_H

// What the web console and the control interface may ask of the daemon: stop
// the router now, start or cancel a graceful shutdown and read its countdown.
// The daemon sits above them, so they cannot name it: it hands in its control
// before it starts them and takes it back after it has stopped them. Until
// then, and after, a request that needs the daemon is logged and dropped.

#include <memory>

namespace i2p {
namespace util {

class DaemonControl {
 public:
  virtual ~DaemonControl() = default;
  // Ends the daemon's main loop; the router stops within about a second.
  virtual void StopNow() = 0;
  // Seconds until the router stops (or earlier, once no transit tunnel is
  // left); 0 cancels a graceful shutdown.
  virtual void SetGracefulShutdownInterval(int seconds) = 0;
  // Seconds left of a graceful shutdown; 0 when none is under way.
  virtual int GetGracefulShutdownInterval() const = 0;
  virtual bool IsRunning() const = 0;
};

// How long a graceful shutdown started from the console may take.
constexpr int CONSOLE_GRACEFUL_SHUTDOWN_INTERVAL = 10 * 60;  // seconds

// Hands in the daemon's control; an empty pointer takes it back. Safe while
// other threads use the control they took.
void SetDaemonControl(std::shared_ptr<DaemonControl> control);
// The control handed in, or empty.
std::shared_ptr<DaemonControl> GetDaemonControl();

// What the console's commands and the control interface do to the daemon.
// Each returns false, with an error logged, when no daemon is handed in.
bool StopDaemonNow();
bool StartGracefulShutdown();
bool CancelGracefulShutdown();
// The countdown for a page: 0 also when no daemon is handed in, which has no
// graceful shutdown under way.
int GracefulShutdownSecondsLeft();

}  // namespace util
}  // namespace i2p

#endif
