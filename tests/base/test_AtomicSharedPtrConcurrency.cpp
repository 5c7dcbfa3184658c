// A shared pointer replaced while other threads copy it: every copy is one of
// the pointers stored, whole, and of several threads putting a pointer in
// place of nothing, one wins and the others get the winner's.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/AtomicSharedPtr.h"

namespace {

using i2p::util::AtomicSharedPtr;

constexpr int kThreads = 4;

struct Value {
  explicit Value(int v) : a(v), b(v) {}
  int a, b;  // equal in every value built
};

TEST(AtomicSharedPtrConcurrency, ReadersCopyWholePointersWhileTheyAreReplaced) {
  AtomicSharedPtr<const Value> slot(std::make_shared<const Value>(0));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kThreads; i++)
    readers.emplace_back([&] {
      while (!done) {
        auto v = slot.load();
        if (v && v->a != v->b) bad++;
        reads++;
      }
    });
  for (int i = 1; i <= 20000; i++) slot.store(i % 100 ? std::make_shared<const Value>(i) : nullptr);
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
}

TEST(AtomicSharedPtrConcurrency, OneOfSeveralThreadsFillsAnEmptySlot) {
  for (int round = 0; round < 200; round++) {
    AtomicSharedPtr<Value> slot;
    std::atomic<int> winners{0};
    std::vector<std::shared_ptr<Value>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
      threads.emplace_back([&, i] {
        auto mine = std::make_shared<Value>(i);
        std::shared_ptr<Value> expected;
        if (slot.compare_exchange_strong(expected, mine)) {
          winners++;
          seen[i] = mine;
        } else {
          seen[i] = expected;
        }
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners, 1);
    auto held = slot.load();
    for (const auto& s : seen) ASSERT_EQ(s, held);
  }
}

}  // namespace
