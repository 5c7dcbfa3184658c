/*
 * Turns the console's control calls into direct reads and writes of the daemon's atomics, so no
 * lock is needed between the calling thread and the main loop.
 */
#include "daemon/UnixDaemonControl.h"

namespace i2p {
namespace util {

namespace {

class UnixDaemonControl final : public DaemonControl {
 public:
  explicit UnixDaemonControl(DaemonUnix& daemon) : m_Daemon(daemon) {}

  void StopNow() override { m_Daemon.running = false; }
  // Sets the countdown alone; unlike the SIGINT handling, it does not stop the router accepting
  // tunnels.
  void SetGracefulShutdownInterval(int seconds) override { m_Daemon.gracefulShutdownInterval = seconds; }
  int GetGracefulShutdownInterval() const override { return m_Daemon.GetGracefulShutdownInterval(); }
  bool IsRunning() const override { return m_Daemon.running; }

 private:
  DaemonUnix& m_Daemon;
};

}  // namespace

std::shared_ptr<DaemonControl> MakeDaemonControl(DaemonUnix& daemon) {
  return std::make_shared<UnixDaemonControl>(daemon);
}

}  // namespace util
}  // namespace i2p
