// What the console's commands and the control interface do to the daemon:
// through the control the daemon handed in, or nothing at all.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeDaemonControl.h"
#include "common/LogCapture.h"
#include "console/DaemonControl.h"

namespace {

using i2p::util::SetDaemonControl;
using testutil::DaemonControlCalls;
using testutil::FakeDaemonControl;

struct ControlRequest {
  const char* name;
  std::function<bool()> send;
  int stops, intervalSets, lastInterval;  // what the daemon sees of it
  const char* dropped;                    // the error line without a daemon
};

const std::vector<ControlRequest>& Requests() {
  static const std::vector<ControlRequest> requests = {
      {"stop now", i2p::util::StopDaemonNow, 1, 0, -1, "/error - DaemonControl: No daemon to stop\n"},
      {"graceful shutdown", i2p::util::StartGracefulShutdown, 0, 1, 600,
       "/error - DaemonControl: No daemon to shut down gracefully\n"},
      {"cancel", i2p::util::CancelGracefulShutdown, 0, 1, 0,
       "/error - DaemonControl: No daemon to cancel the graceful shutdown of\n"},
  };
  return requests;
}

class DaemonControl : public ::testing::Test {
 protected:
  void TearDown() override { SetDaemonControl(nullptr); }
};

TEST_F(DaemonControl, EachRequestReachesTheControlHandedIn) {
  for (const auto& r : Requests()) {
    SCOPED_TRACE(r.name);
    DaemonControlCalls earlier, calls;
    SetDaemonControl(std::make_shared<FakeDaemonControl>(earlier, 0));
    SetDaemonControl(std::make_shared<FakeDaemonControl>(calls, 0));  // the later one counts
    testutil::LogCapture log;
    EXPECT_TRUE(r.send());
    EXPECT_EQ(calls.stops, r.stops);
    EXPECT_EQ(calls.intervalSets, r.intervalSets);
    EXPECT_EQ(calls.lastInterval, r.lastInterval);
    EXPECT_EQ(earlier.stops + earlier.intervalSets, 0);
    EXPECT_FALSE(log.Contains("DaemonControl"));
  }
}

TEST_F(DaemonControl, WithoutADaemonARequestIsLoggedAndDropped) {
  for (const auto& r : Requests()) {
    SCOPED_TRACE(r.name);
    DaemonControlCalls calls;
    SetDaemonControl(std::make_shared<FakeDaemonControl>(calls, 0));
    SetDaemonControl(nullptr);  // taken back, as at the daemon's stop
    ASSERT_EQ(i2p::util::GetDaemonControl(), nullptr);
    testutil::LogCapture log;
    EXPECT_FALSE(r.send());
    EXPECT_TRUE(log.WaitFor(r.dropped));
    EXPECT_EQ(calls.stops + calls.intervalSets, 0);
  }
}

TEST_F(DaemonControl, ThePageReadsTheDaemonsCountdown) {
  EXPECT_EQ(i2p::util::GracefulShutdownSecondsLeft(), 0);  // no daemon, no shutdown under way
  DaemonControlCalls calls;
  SetDaemonControl(std::make_shared<FakeDaemonControl>(calls, 599));
  EXPECT_EQ(i2p::util::GracefulShutdownSecondsLeft(), 599);
  SetDaemonControl(nullptr);
  testutil::LogCapture log;
  EXPECT_EQ(i2p::util::GracefulShutdownSecondsLeft(), 0);
  EXPECT_FALSE(log.Contains("DaemonControl"));  // a page view is not a request
}

}  // namespace
