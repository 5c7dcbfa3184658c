// The daemon hands in and takes back its control while the console's and the
// control interface's threads send requests through it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "FakeDaemonControl.h"
#include "common/LogCapture.h"
#include "console/DaemonControl.h"

namespace {

using testutil::DaemonControlCalls;
using testutil::FakeDaemonControl;

TEST(DaemonControlConcurrency, ARequestUsesAControlThatStaysWhileTheDaemonTakesItBack) {
  testutil::LogCapture quiet(eLogCritical);  // the dropped requests' lines
  DaemonControlCalls calls;
  std::atomic<bool> reached{false}, done{false};
  std::thread daemon([&] {
    // Until a request got through (a deadline, should none ever).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 2000 || (!reached && std::chrono::steady_clock::now() < deadline); i++) {
      // The slot holds the only reference: taking it back frees the control,
      // unless a request still holds it.
      i2p::util::SetDaemonControl(std::make_shared<FakeDaemonControl>(calls, 600));
      i2p::util::SetDaemonControl(nullptr);
    }
    done = true;
  });
  int sent = 0, intervals = 0;
  while (!done) {
    sent += i2p::util::StopDaemonNow();
    intervals += i2p::util::StartGracefulShutdown();
    int left = i2p::util::GracefulShutdownSecondsLeft();
    EXPECT_TRUE(left == 0 || left == 600) << left;
    if (sent + intervals > 0) reached = true;
  }
  daemon.join();
  EXPECT_TRUE(reached);
  EXPECT_EQ(calls.stops, sent);
  EXPECT_EQ(calls.intervalSets, intervals);
  EXPECT_EQ(i2p::util::GetDaemonControl(), nullptr);
}

}  // namespace
