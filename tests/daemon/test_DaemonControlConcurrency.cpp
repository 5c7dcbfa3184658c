// The console thread starts and cancels graceful shutdowns and reads their
// countdown while the main loop counts it down.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "console/DaemonControl.h"
#include "daemon/Daemon.h"
#include "daemon/UnixDaemonControl.h"

namespace {

TEST(DaemonControlConcurrency, TheConsoleAndTheMainLoopShareTheCountdown) {
  auto& daemon = i2p::util::DaemonUnix::Instance();
  daemon.gracefulShutdownInterval = 0;
  daemon.running = true;
  i2p::util::SetDaemonControl(i2p::util::MakeDaemonControl(daemon));
  std::atomic<bool> done{false};
  std::thread console([&] {
    for (int i = 0; i < 2000; i++) {
      i2p::util::StartGracefulShutdown();
      int left = i2p::util::GracefulShutdownSecondsLeft();
      EXPECT_TRUE(left >= 0 && left <= 600) << left;
      i2p::util::CancelGracefulShutdown();
    }
    i2p::util::StopDaemonNow();
    done = true;
  });
  auto transitLeft = [] { return 1; };
  // The main loop's part, until the console thread is through.
  while (!done) i2p::util::GracefulShutdownTick(daemon.gracefulShutdownInterval, transitLeft);
  console.join();
  EXPECT_FALSE(daemon.running);
  EXPECT_EQ(daemon.gracefulShutdownInterval, 0);  // the last request was a cancel

  i2p::util::SetDaemonControl(nullptr);
  daemon.running = true;
}

}  // namespace
