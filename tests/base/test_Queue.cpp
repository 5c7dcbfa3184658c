#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
