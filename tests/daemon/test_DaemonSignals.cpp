/*
 * Checks how a graceful shutdown counts down and how the daemon answers signals. The first tests
 * drive GracefulShutdownTick with a local counter and a lambda that supplies the transit tunnel
 * count, so they need no daemon. The others call HandleSignal directly, without raising a real
 * signal, on the process-wide daemon and router context. That state is shared, so the fixture
 * resets it before and after each test.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/LogCapture.h"
#include "daemon/Daemon.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"

namespace {

using i2p::util::GracefulShutdownTick;

TEST(GracefulShutdownTick, CountsDownWhileTransitTunnelsRemain) {
  std::atomic<int> interval{3};
  auto three = [] { return 3; };
  EXPECT_FALSE(GracefulShutdownTick(interval, three));
  EXPECT_EQ(interval, 2);
  EXPECT_FALSE(GracefulShutdownTick(interval, three));
  EXPECT_EQ(interval, 1);
  EXPECT_TRUE(GracefulShutdownTick(interval, three));  // time is up, tunnels or not
  EXPECT_EQ(interval, 0);
  // and once it is over, nothing more happens
  EXPECT_FALSE(GracefulShutdownTick(interval, three));
  EXPECT_EQ(interval, 0);
}

TEST(GracefulShutdownTick, EndsWhenTheLastTransitTunnelIsGone) {
  std::atomic<int> interval{600};
  std::vector<int> counts = {3, 2, 1, 0};
  size_t i = 0;
  // Hands out 3, 2, 1, 0 on successive calls and then stays at the last element, so extra ticks
  // cannot read past the vector.
  auto shrinking = [&] { return counts[i < counts.size() ? i++ : counts.size() - 1]; };
  // Counts only the ticks that return false; the limit of 10 ends the loop even if the shutdown
  // never completes.
  int ticks = 0;
  while (!GracefulShutdownTick(interval, shrinking) && ticks < 10) ticks++;
  EXPECT_EQ(ticks, 3);  // the fourth tick sees no tunnel left
  // The tick that ends the shutdown also takes its second: 600 less four ticks is 596.
  EXPECT_EQ(interval, 596);
}

TEST(GracefulShutdownTick, EndsAtOnceWithoutTransitTunnels) {
  std::atomic<int> interval{600};
  EXPECT_TRUE(GracefulShutdownTick(interval, [] { return 0; }));
  EXPECT_EQ(interval, 599);
}

TEST(GracefulShutdownTick, DoesNothingOutsideAGracefulShutdown) {
  // An interval of zero or below means no shutdown is in progress, so the tick must neither change
  // it nor ask for the tunnel count.
  for (int start : {0, -5}) {
    std::atomic<int> interval{start};
    bool asked = false;
    EXPECT_FALSE(GracefulShutdownTick(interval, [&] {
      asked = true;
      return 0;
    }));
    EXPECT_EQ(interval, start);
    EXPECT_FALSE(asked);
  }
}

class DaemonSignal : public ::testing::Test {
 protected:
  void SetUp() override { Reset(true); }
  void TearDown() override { Reset(true); }
  static void Reset(bool acceptsTunnels) {
    auto& d = i2p::util::DaemonUnix::Instance();
    d.running = true;
    d.gracefulShutdownInterval = 0;
    i2p::context.SetAcceptsTunnels(acceptsTunnels);
  }
  i2p::util::DaemonUnix& daemon = i2p::util::DaemonUnix::Instance();
};

TEST_F(DaemonSignal, FirstSigintStartsGracefulShutdownSecondStops) {
  testutil::LogCapture log;
  daemon.HandleSignal(SIGINT);
  EXPECT_TRUE(daemon.running);
  EXPECT_FALSE(i2p::context.AcceptsTunnels());
  EXPECT_EQ(daemon.gracefulShutdownInterval, 600);
  EXPECT_EQ(daemon.GetGracefulShutdownInterval(), 600);
  EXPECT_TRUE(log.WaitFor("/info - Graceful shutdown after 600 seconds\n"));

  // The first signal turned transit off, and that is the state in which a further SIGINT stops the
  // daemon.
  daemon.HandleSignal(SIGINT);
  EXPECT_FALSE(daemon.running);
}

TEST_F(DaemonSignal, SigintWithTransitRefusedStopsAtOnce) {
  Reset(false);
  daemon.HandleSignal(SIGINT);
  EXPECT_FALSE(daemon.running);
  EXPECT_EQ(daemon.gracefulShutdownInterval, 0);
}

TEST_F(DaemonSignal, SigintDuringAConsoleGracefulShutdownStops) {
  // The console's graceful shutdown: transit off and an interval of its own.
  Reset(false);
  daemon.gracefulShutdownInterval = 300;
  daemon.HandleSignal(SIGINT);
  EXPECT_FALSE(daemon.running);
  EXPECT_EQ(daemon.gracefulShutdownInterval, 300);
}

TEST_F(DaemonSignal, TermAndAbortStop) {
  for (int sig : {SIGTERM, SIGABRT}) {
    SCOPED_TRACE(sig);
    // Needed on each pass: the signal before it left running false, which would let the next check
    // pass by itself.
    Reset(true);
    daemon.HandleSignal(sig);
    EXPECT_FALSE(daemon.running);
    EXPECT_TRUE(i2p::context.AcceptsTunnels());
    EXPECT_EQ(daemon.gracefulShutdownInterval, 0);
  }
}

TEST_F(DaemonSignal, HupPipeAndUsr1KeepTheRouterRunning) {
  testutil::LogCapture log;
  daemon.HandleSignal(SIGHUP);
  EXPECT_TRUE(log.WaitFor("/info - Daemon: Got SIGHUP, reopening tunnel configuration...\n"));
  EXPECT_TRUE(log.WaitFor("Clients: Reloading configuration"));
  daemon.HandleSignal(SIGPIPE);
  EXPECT_TRUE(log.WaitFor("/info - SIGPIPE received\n"));
  daemon.HandleSignal(SIGUSR1);
  EXPECT_TRUE(log.WaitFor("/info - Daemon: Got SIGUSR1, reopening logs...\n"));
  EXPECT_TRUE(daemon.running);
  EXPECT_TRUE(i2p::context.AcceptsTunnels());
  EXPECT_EQ(daemon.gracefulShutdownInterval, 0);
}

TEST_F(DaemonSignal, TstpTakesTheTransportsOfflineAndContBringsThemBack) {
  daemon.HandleSignal(SIGTSTP);
  EXPECT_FALSE(i2p::transport::transports.IsOnline());
  EXPECT_EQ(i2p::context.GetError(), i2p::eRouterErrorOffline);
  EXPECT_TRUE(daemon.running);
  daemon.HandleSignal(SIGCONT);
  EXPECT_TRUE(i2p::transport::transports.IsOnline());
  EXPECT_TRUE(daemon.running);
  // Reset does not touch the router error, so it is cleared here to keep it from reaching later
  // tests.
  i2p::context.SetError(i2p::eRouterErrorNone);
}

}  // namespace
