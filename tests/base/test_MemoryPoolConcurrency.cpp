// Shared objects of one pool taken, copied across threads, watched by weak
// pointers and let go on threads other than the one that took them, while
// another thread trims the pool: every object stays whole while held, and
// every one is destroyed once all let go.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/MemoryPool.h"

namespace {

using i2p::util::MemoryPoolMt;

std::atomic<int> g_Live{0};

struct PoolItem {
  explicit PoolItem(uint64_t v) : value(v), check(~v) { ++g_Live; }
  ~PoolItem() {
    --g_Live;
    value = check = 0;
  }
  bool Intact() const { return check == ~value; }
  uint64_t value;
  uint64_t check;
};

MemoryPoolMt<PoolItem>& ProcessItemPool() {
  static auto* pool = new MemoryPoolMt<PoolItem>();
  return *pool;
}

// Four threads take shared objects with take(thread, value) and pass them on.
void ShareAcrossThreads(MemoryPoolMt<PoolItem>& pool,
                        std::shared_ptr<PoolItem> (*take)(MemoryPoolMt<PoolItem>&, int, uint64_t)) {
  constexpr int kThreads = 4, kRounds = 3000;
  std::mutex handoverMutex;
  std::vector<std::shared_ptr<PoolItem>> handover;  // taken by one thread, let go by another
  std::atomic<bool> corrupt{false}, done{false};
  std::thread trimmer([&] {
    while (!done) pool.CleanUpMt();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      std::vector<std::weak_ptr<PoolItem>> watched;
      for (int i = 0; i < kRounds; i++) {
        auto item = take(pool, t, (uint64_t(t) << 32) | uint64_t(i));
        if (!item->Intact()) corrupt = true;
        watched.push_back(item);
        std::shared_ptr<PoolItem> other;
        {
          std::lock_guard<std::mutex> l(handoverMutex);
          handover.push_back(std::move(item));
          if (handover.size() > 8) {
            other = std::move(handover.front());
            handover.erase(handover.begin());
          }
        }
        if (other && !other->Intact()) corrupt = true;
        other.reset();
        if (watched.size() > 16) watched.erase(watched.begin());
        for (auto& w : watched)
          if (auto held = w.lock(); held && !held->Intact()) corrupt = true;
      }
    });
  for (auto& th : threads) th.join();
  handover.clear();
  done = true;
  trimmer.join();
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(g_Live, 0);
}

TEST(MemoryPoolConcurrency, SharedObjectsMoveBetweenThreadsWhileThePoolIsTrimmed) {
  MemoryPoolMt<PoolItem> pool;
  ShareAcrossThreads(pool, [](MemoryPoolMt<PoolItem>& p, int, uint64_t v) {
    return p.AcquireSharedMt(v);
  });
}

// Half the threads take from the process-wide pool through its function, the
// others through the pool itself: their blocks differ in size, and none may
// be made from a block of the other size.
TEST(MemoryPoolConcurrency, BothSharedFormsOfOneProcessPoolAcrossThreads) {
  ShareAcrossThreads(ProcessItemPool(), [](MemoryPoolMt<PoolItem>& p, int t, uint64_t v) {
    return t % 2 ? MemoryPoolMt<PoolItem>::AcquireSharedFrom<ProcessItemPool>(v)
                 : p.AcquireSharedMt(v);
  });
}

}  // namespace
