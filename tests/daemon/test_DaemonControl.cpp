// The console's requests acting on the process's daemon: its running flag and
// the countdown that the main loop reads.

#include <gtest/gtest.h>
#include <signal.h>

#include "console/DaemonControl.h"
#include "daemon/Daemon.h"
#include "daemon/UnixDaemonControl.h"
#include "router/RouterContext.h"

namespace {

// The daemon is one instance per process and the installed control is global as well, so every
// test begins and ends with the same state: running, no countdown, transit accepted, and no
// control left installed afterwards.
class DaemonControlOfDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    Restore();
    i2p::util::SetDaemonControl(i2p::util::MakeDaemonControl(daemon));
  }
  void TearDown() override {
    i2p::util::SetDaemonControl(nullptr);
    Restore();
  }
  void Restore() {
    daemon.running = true;
    daemon.gracefulShutdownInterval = 0;
    i2p::context.SetAcceptsTunnels(true);
  }
  i2p::util::DaemonUnix& daemon = i2p::util::DaemonUnix::Instance();
};

TEST_F(DaemonControlOfDaemon, AGracefulShutdownFromTheConsoleIsTheMainLoopsCountdown) {
  ASSERT_TRUE(i2p::util::StartGracefulShutdown());
  EXPECT_EQ(daemon.gracefulShutdownInterval, 600);
  EXPECT_EQ(i2p::util::GracefulShutdownSecondsLeft(), 600);

  auto transitLeft = [] { return 3; };
  // Three transit tunnels are reported as left, so the tick does not report the end of the
  // shutdown. It takes one second off: 600 becomes 599.
  EXPECT_FALSE(i2p::util::GracefulShutdownTick(daemon.gracefulShutdownInterval, transitLeft));
  EXPECT_EQ(i2p::util::GracefulShutdownSecondsLeft(), 599);  // the page sees the main loop count

  ASSERT_TRUE(i2p::util::CancelGracefulShutdown());
  EXPECT_EQ(daemon.gracefulShutdownInterval, 0);
  bool asked = false;
  // The callback would report that no transit tunnel is left. With the countdown at zero the tick
  // must return false without even calling it, which the flag proves.
  EXPECT_FALSE(i2p::util::GracefulShutdownTick(daemon.gracefulShutdownInterval, [&] {
    asked = true;
    return 0;
  }));
  EXPECT_FALSE(asked);  // cancelled: the loop no longer counts
  EXPECT_EQ(i2p::util::GracefulShutdownSecondsLeft(), 0);
  EXPECT_TRUE(daemon.running);
}

TEST_F(DaemonControlOfDaemon, StopNowClearsTheRunningFlag) {
  auto control = i2p::util::GetDaemonControl();
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(control->IsRunning());
  ASSERT_TRUE(i2p::util::StopDaemonNow());
  EXPECT_FALSE(daemon.running);
  EXPECT_FALSE(control->IsRunning());
  EXPECT_EQ(daemon.gracefulShutdownInterval, 0);
}

TEST_F(DaemonControlOfDaemon, TheConsoleSeesWhatTheSignalsSet) {
  daemon.HandleSignal(SIGINT);  // transit accepted: a graceful shutdown
  EXPECT_EQ(i2p::util::GracefulShutdownSecondsLeft(), 600);
  // The second signal arrives while the countdown from SIGINT is still pending, and it must clear
  // the running flag without waiting for it.
  daemon.HandleSignal(SIGTERM);
  EXPECT_FALSE(i2p::util::GetDaemonControl()->IsRunning());
}

}  // namespace
