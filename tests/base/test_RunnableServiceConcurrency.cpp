// Work handed to a service loop and a queue from several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <thread>
#include <vector>

#include "base/Queue.h"
#include "base/RunnableService.h"

namespace {

class Counter : public i2p::util::RunnableServiceWithWork {
 public:
  Counter() : RunnableServiceWithWork("Counter") {}
  // touched only on the service's thread until it has been joined
  long total = 0;
};

}  // namespace

TEST(RunnableServiceConcurrency, PostsFromFourThreadsAllRunOnTheLoop) {
  Counter c;
  c.StartIOService();
  constexpr int kPosters = 4, kPosts = 2000;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; p++)
    posters.emplace_back([&c] {
      // The handlers run one at a time on the service's thread, so the plain long needs no lock
      // although four threads post.
      for (int i = 0; i < kPosts; i++) boost::asio::post(c.GetIOService(), [&c] { c.total++; });
    });
  for (auto& t : posters) t.join();
  // Runs what is still queued and joins the thread, so total can be read below without a race;
  // StopIOService could leave handlers unrun.
  c.StopWorkAndFinishTasks();
  EXPECT_EQ(c.total, long(kPosters) * kPosts);
}

TEST(RunnableServiceConcurrency, RestartWhilePosting) {
  Counter c;
  std::atomic<bool> done{false};
  std::atomic<long> ran{0};
  std::thread poster([&] {
    while (!done) boost::asio::post(c.GetIOService(), [&ran] { ran++; });
  });
  for (int i = 0; i < 20; i++) {
    c.StartIOService();
    c.StopIOService();
  }
  done = true;
  // The poster has to end first: while it keeps posting, finishing the queue below might not come
  // to an end.
  poster.join();
  c.StartIOService();
  c.StopWorkAndFinishTasks();
  EXPECT_GT(ran.load(), 0);
}

TEST(QueueConcurrency, FourProducersOneWaitingConsumer) {
  i2p::util::Queue<int> q;
  constexpr int kProducers = 4, kItems = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++)
    producers.emplace_back([&q, p] {
      // Values start at 1 because the consumer's inner loop takes a 0 from Get as an empty queue.
      // The producers cover 1 to 2000, 2001 to 4000 and so on up to 8000, without overlap, so the
      // sum comes to 32004000.
      for (int i = 1; i <= kItems; i++) q.Put(p * kItems + i);
    });
  long sum = 0;
  int got = 0;
  while (got < kProducers * kItems) {
    q.WaitWhileEmpty([] { return true; });
    while (int v = q.Get()) {
      sum += v;
      got++;
    }
  }
  for (auto& t : producers) t.join();
  const long n = long(kProducers) * kItems;
  EXPECT_EQ(sum, n * (n + 1) / 2);
}
