#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "base/Queue.h"

using i2p::util::Queue;
using Item = std::shared_ptr<int>;

TEST(Queue, FifoAndLists) {
  Queue<Item> q;
  EXPECT_FALSE(q.Get());
  q.Put(std::make_shared<int>(1));
  std::list<Item> l{std::make_shared<int>(2), std::make_shared<int>(3)};
  q.Put(l);
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(q.GetSize(), 3u);
  EXPECT_EQ(*q.GetNonThreadSafe(true), 1);  // peek keeps it
  EXPECT_EQ(q.GetSize(), 3u);
  EXPECT_EQ(*q.Get(), 1);
  std::list<Item> whole{std::make_shared<int>(99)};
  q.GetWholeQueue(whole);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(*whole.front(), 2);
  EXPECT_TRUE(q.IsEmpty());
  q.GetWholeQueue(whole);
  EXPECT_TRUE(whole.empty());  // the caller's previous contents are discarded
  std::list<Item> empty;
  q.Put(empty);
  EXPECT_TRUE(q.IsEmpty());
}

TEST(Queue, WaitTimesOut) {
  Queue<Item> q;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.Wait(0, 100));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(ms, 95);
  EXPECT_LT(ms, 5000);
}

// Producers on several threads, one consumer that waits without a time-out
// through WaitWhileEmpty: every item arrives, and the consumer ends when told,
// within a bound.
TEST(Queue, NoLostWakeUps) {
  Queue<Item> q;
  std::atomic<bool> running{true};
  std::atomic<int> received{0};
  const int producers = 4, perProducer = 5000;
  std::thread consumer([&] {
    while (running || !q.IsEmpty()) {
      while (auto e = q.Get()) received++;
      q.WaitWhileEmpty([&] { return running.load(); });
    }
  });
  std::vector<std::thread> ps;
  for (int p = 0; p < producers; p++)
    ps.emplace_back([&] {
      for (int i = 0; i < perProducer; i++) q.Put(std::make_shared<int>(i));
    });
  for (auto& t : ps) t.join();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received < producers * perProducer && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(received.load(), producers * perProducer);
  running = false;
  q.WakeUp();
  consumer.join();
}

TEST(Queue, WakeUpReleasesWaiter) {
  Queue<Item> q;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    q.Wait(10, 0);
    woke = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!woke && std::chrono::steady_clock::now() < deadline) {
    q.WakeUp();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  t.join();
  EXPECT_TRUE(woke);
}

// The timed wait ends at once when it need not wait (an element is there, or
// the consumer was stopped and woken before it began: the wake-up a plain
// Wait would miss), when an element arrives, and at its time-out.
TEST(Queue, TimedWaitEndsWhenThereIsNoLongerAReasonToWait) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::function<void(Queue<Item>&, std::atomic<bool>& running)> before, during;
  };
  auto nothing = [](Queue<Item>&, std::atomic<bool>&) {};
  const Case cases[] = {
      {"stopped before the wait", std::chrono::hours(1),
       [](Queue<Item>& q, std::atomic<bool>& running) {
         running = false;
         q.WakeUp();
       },
       nothing},
      {"element already there", std::chrono::hours(1),
       [](Queue<Item>& q, std::atomic<bool>&) { q.Put(std::make_shared<int>(1)); }, nothing},
      {"element put while waiting", std::chrono::hours(1), nothing,
       [](Queue<Item>& q, std::atomic<bool>&) { q.Put(std::make_shared<int>(2)); }},
      {"stopped while waiting", std::chrono::hours(1), nothing,
       [](Queue<Item>& q, std::atomic<bool>& running) {
         running = false;
         q.WakeUp();
       }},
      {"time-out", 50ms, nothing, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue<Item> q;
    std::atomic<bool> running{true};
    c.before(q, running);
    auto waited = std::async(std::launch::async,
                             [&] { q.WaitWhileEmptyFor(c.timeout, [&] { return running.load(); }); });
    // The waiter may not have begun yet: what comes now must reach it either way.
    c.during(q, running);
    const bool ended = waited.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (!ended) q.Put(std::make_shared<int>(0));  // a waiter that missed its reason still ends
    waited.wait();
  }
}
