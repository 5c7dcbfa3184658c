#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/RunnableService.h"
#include "common/LogCapture.h"

using i2p::util::RunnableService;
using i2p::util::RunnableServiceWithWork;

namespace {

constexpr auto kDeadline = std::chrono::seconds(5);

// Runs f on the service's thread and waits for its result.
template <typename R>
bool RunOn(RunnableService& svc, std::function<R()> f, R& out) {
  std::promise<R> p;
  auto fut = p.get_future();
  boost::asio::post(svc.GetIOService(), [&p, &f] { p.set_value(f()); });
  if (fut.wait_for(kDeadline) != std::future_status::ready) return false;
  out = fut.get();
  return true;
}

std::string ThreadComm() {
  long tid = syscall(SYS_gettid);
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

TEST(RunnableService, ThrowingHandlerIsLoggedAndLoopGoesOn) {
  testutil::LogCapture log;
  RunnableServiceWithWork svc("Thrower");
  svc.StartIOService();
  boost::asio::post(svc.GetIOService(), [] { throw std::runtime_error("handler broke"); });
  int v = 0;
  ASSERT_TRUE(RunOn<int>(svc, [] { return 42; }, v));
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(log.WaitFor("Thrower: Runtime exception: handler broke"));
  log.Flush();
  for (const auto& l : log.Lines()) {
    if (l.find("Runtime exception") != std::string::npos) {
      EXPECT_NE(l.find("/error - "), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(svc.IsRunning());
  svc.StopIOService();
  EXPECT_FALSE(svc.IsRunning());
}

TEST(RunnableService, ThreadCarriesTheCutName) {
  RunnableServiceWithWork svc("x");
  svc.SetName("ABCDEFGHIJKLMNOPQRST");
  svc.StartIOService();
  std::string comm;
  ASSERT_TRUE(RunOn<std::string>(svc, ThreadComm, comm));
  EXPECT_EQ(comm, "ABCDEFGHIJKLMNO");
  svc.StopIOService();

  // A name of exactly 15 characters is kept whole.
  svc.SetName("NTCP2-establish");
  svc.StartIOService();
  ASSERT_TRUE(RunOn<std::string>(svc, ThreadComm, comm));
  EXPECT_EQ(comm, "NTCP2-establish");
  svc.StopIOService();
}

TEST(RunnableService, StopWhenStoppedDoesNothingAndRestartWorks) {
  RunnableServiceWithWork svc("Restart");
  svc.StopIOService();  // never started
  EXPECT_FALSE(svc.IsRunning());

  svc.StartIOService();
  svc.StartIOService();  // already running
  EXPECT_TRUE(svc.IsRunning());
  svc.StopIOService();
  svc.StopIOService();
  EXPECT_FALSE(svc.IsRunning());

  // A stopped loop runs handlers again once the service is restarted.
  svc.StartIOService();
  int v = 0;
  ASSERT_TRUE(RunOn<int>(svc, [] { return 7; }, v));
  EXPECT_EQ(v, 7);
  svc.StopIOService();
}

TEST(RunnableService, StopInterruptsPendingWork) {
  // A plain service kept busy by its owner's timer, as an acceptor would.
  RunnableService svc("Plain");
  boost::asio::steady_timer timer(svc.GetIOService(), std::chrono::hours(1));
  std::atomic<bool> fired{false};
  timer.async_wait([&](const boost::system::error_code&) { fired = true; });
  svc.StartIOService();
  int v = 0;
  ASSERT_TRUE(RunOn<int>(svc, [] { return 1; }, v));
  svc.StopIOService();  // returns although the timer is still pending
  EXPECT_FALSE(svc.IsRunning());
  EXPECT_FALSE(fired);
}

TEST(RunnableService, StopWorkAndFinishTasksRunsQueuedHandlers) {
  testutil::LogCapture log;
  constexpr int kChain = 2000;
  // The stop comes at once after the start, often before the thread has run
  // anything, and one handler of the chain throws: all queued work still runs.
  for (bool throwInChain : {false, true}) {
    RunnableServiceWithWork svc("Finisher");
    int count = 0;  // touched on the service thread only until it is joined
    std::function<void()> step = [&] {
      ++count;
      if (count < kChain) boost::asio::post(svc.GetIOService(), step);
      if (throwInChain && count == kChain / 2) throw std::runtime_error("midway");
    };
    boost::asio::post(svc.GetIOService(), step);
    svc.StartIOService();
    svc.StopWorkAndFinishTasks();
    EXPECT_FALSE(svc.IsRunning());
    EXPECT_EQ(count, kChain) << "throwing handler in chain: " << throwInChain;
  }
  EXPECT_TRUE(log.WaitFor("Finisher: Runtime exception: midway"));
}
