#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/MemoryPool.h"

using i2p::util::MemoryPool;
using i2p::util::MemoryPoolMt;

namespace {

// Counts live objects so a test sees that every one was destroyed.
struct Tracked {
  static std::atomic<int> live;
  explicit Tracked(uint64_t v = 0) : value(v), check(~v) { ++live; }
  ~Tracked() {
    --live;
    value = check = 0xdeadbeef;
  }
  bool Intact() const { return check == ~value; }
  uint64_t value;
  uint64_t check;
};
std::atomic<int> Tracked::live{0};

// No constructor: a reused block must still come back zeroed.
struct Plain {
  uint64_t a;
  uint32_t b[6];
};

struct Throws {
  explicit Throws(bool fail) {
    if (fail) throw std::runtime_error("no");
  }
  uint64_t pad[2];
};

}  // namespace

TEST(MemoryPool, LastReleasedIsFirstReused) {
  MemoryPool<Tracked> pool;
  Tracked* a = pool.Acquire(1);
  Tracked* b = pool.Acquire(2);
  Tracked* c = pool.Acquire(3);
  EXPECT_EQ(Tracked::live, 3);
  pool.Release(a);
  pool.Release(c);
  pool.Release(b);
  pool.Release(nullptr);
  EXPECT_EQ(Tracked::live, 0);
  Tracked* x = pool.Acquire(10);
  Tracked* y = pool.Acquire(11);
  Tracked* z = pool.Acquire(12);
  EXPECT_EQ(x, b);
  EXPECT_EQ(y, c);
  EXPECT_EQ(z, a);
  EXPECT_EQ(x->value, 10u);
  EXPECT_TRUE(x->Intact() && y->Intact() && z->Intact());
  for (auto* t : {x, y, z}) pool.Release(t);
}

TEST(MemoryPool, ReusedBlockIsValueInitialised) {
  MemoryPool<Plain> pool;
  Plain* p = pool.Acquire();
  p->a = ~0ull;
  for (auto& v : p->b) v = 0xffffffffu;
  pool.Release(p);
  Plain* q = pool.Acquire();
  ASSERT_EQ(q, p);
  EXPECT_EQ(q->a, 0u);  // the free-list link lived here
  for (auto v : q->b) EXPECT_EQ(v, 0u);
  pool.Release(q);

  // Blocks smaller than a pointer still carry the link.
  MemoryPool<uint8_t> bytes;
  uint8_t* b1 = bytes.Acquire(uint8_t(7));
  uint8_t* b2 = bytes.Acquire(uint8_t(8));
  bytes.Release(b1);
  bytes.Release(b2);
  EXPECT_EQ(bytes.Acquire(), b2);
  uint8_t* again = bytes.Acquire();
  EXPECT_EQ(again, b1);
  EXPECT_EQ(*again, 0u);
  bytes.Release(b1);
  bytes.Release(b2);
}

TEST(MemoryPool, SharedPointersReturnToThePool) {
  MemoryPool<Tracked> pool;
  Tracked* raw;
  {
    auto sp = pool.AcquireShared(5);
    raw = sp.get();
    auto copy = sp;
    sp.reset();
    EXPECT_EQ(Tracked::live, 1);  // still held by the copy
  }
  EXPECT_EQ(Tracked::live, 0);
  auto again = pool.AcquireShared(6);
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->value, 6u);
}

// As the locked pool's: a shared object and its counts share one block of the
// second list, which comes back only after the last weak pointer, and the
// first list's blocks stay apart.
TEST(MemoryPool, SharedBlockReturnsAfterTheLastWeakPointer) {
  MemoryPool<Tracked> pool;
  auto first = pool.AcquireShared(1);
  std::weak_ptr<Tracked> watcher = first;
  const Tracked* firstObject = first.get();
  first.reset();
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_TRUE(watcher.expired());
  EXPECT_FALSE(pool.HasFree());  // the raw list got nothing
  auto second = pool.AcquireShared(2);
  const Tracked* secondObject = second.get();
  EXPECT_NE(secondObject, firstObject);  // still held by the weak pointer
  watcher.reset();
  second.reset();
  auto third = pool.AcquireShared(3);
  auto fourth = pool.AcquireShared(4);
  EXPECT_EQ(third.get(), secondObject);
  EXPECT_EQ(fourth.get(), firstObject);
  EXPECT_TRUE(third->Intact() && fourth->Intact() && fourth->value == 4u);
  Tracked* raw = pool.Acquire(5);
  EXPECT_NE(raw, third.get());
  EXPECT_NE(raw, fourth.get());
  pool.Release(raw);
  third.reset();
  fourth.reset();
  pool.CleanUp();  // frees both lists (LeakSanitizer checks)
  auto fresh = pool.AcquireShared(6);
  EXPECT_TRUE(fresh->Intact());
}

TEST(MemoryPool, ThrowingConstructorLosesNoBlock) {
  MemoryPool<Throws> pool;
  EXPECT_THROW(pool.Acquire(true), std::runtime_error);  // fresh block freed (LeakSanitizer)
  Throws* t = pool.Acquire(false);
  pool.Release(t);
  EXPECT_THROW(pool.Acquire(true), std::runtime_error);
  EXPECT_EQ(pool.Acquire(false), t);  // the reused block went back to the list
  pool.Release(t);
}

TEST(MemoryPool, CleanUpEmptiesTheFreeList) {
  MemoryPool<Tracked> pool;
  std::vector<Tracked*> v;
  for (int i = 0; i < 8; i++) v.push_back(pool.Acquire(i));
  for (auto* t : v) pool.Release(t);
  pool.CleanUp();
  // Only freshly allocated blocks now; using them after CleanUp is sound.
  Tracked* t = pool.Acquire(1);
  EXPECT_TRUE(t->Intact());
  pool.Release(t);
}

TEST(MemoryPoolMt, ReleaseListSplicesInListOrder) {
  MemoryPoolMt<Tracked> pool;
  Tracked* a = pool.AcquireMt(1);
  Tracked* b = pool.AcquireMt(2);
  Tracked* c = pool.AcquireMt(3);
  Tracked* d = pool.AcquireMt(4);
  pool.ReleaseMt(d);
  std::list<Tracked*> batch{a, nullptr, b, c};
  pool.ReleaseMt(batch);
  pool.ReleaseMt(std::vector<Tracked*>{});
  EXPECT_EQ(Tracked::live, 0);
  // The last object of the list is the new head; the older free block follows.
  EXPECT_EQ(pool.AcquireMt(), c);
  EXPECT_EQ(pool.AcquireMt(), b);
  EXPECT_EQ(pool.AcquireMt(), a);
  EXPECT_EQ(pool.AcquireMt(), d);
  pool.ReleaseMt(std::vector<Tracked*>{a, b, c, d});
  pool.CleanUpMt();
  Tracked* fresh = pool.AcquireMt(9);
  EXPECT_TRUE(fresh->Intact());
  pool.ReleaseMt(fresh);
}

TEST(MemoryPoolMt, ManyThreads) {
  MemoryPoolMt<Tracked> pool;
  constexpr int kThreads = 6, kRounds = 2000;
  std::atomic<bool> corrupt{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::vector<Tracked*> batch;
      std::vector<std::shared_ptr<Tracked>> held;
      for (int i = 0; i < kRounds; i++) {
        uint64_t v = (uint64_t(t) << 32) | i;
        batch.push_back(pool.AcquireMt(v));
        held.push_back(pool.AcquireSharedMt(v + 1));
        if (batch.size() == 7) {
          for (auto* p : batch)
            if (!p->Intact() || (p->value >> 32) != uint64_t(t)) corrupt = true;
          pool.ReleaseMt(batch);
          batch.clear();
        }
        if (held.size() == 5) {
          for (auto& p : held)
            if (!p->Intact()) corrupt = true;
          held.clear();
        }
        if (i % 500 == 0) pool.CleanUpMt();
      }
      for (auto* p : batch) pool.ReleaseMt(p);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(Tracked::live, 0);
}

// A shared object and its counts share one pooled block: the block comes back
// for the next shared object only once no shared or weak pointer is left, and
// the last block given back is the first one taken.
TEST(MemoryPoolMt, SharedBlockReturnsAfterTheLastWeakPointer) {
  MemoryPoolMt<Tracked> pool;
  auto first = pool.AcquireSharedMt(1);
  std::weak_ptr<Tracked> watcher = first;
  const Tracked* firstObject = first.get();
  first.reset();
  EXPECT_EQ(Tracked::live, 0);  // destroyed with the last shared pointer
  EXPECT_TRUE(watcher.expired());
  auto second = pool.AcquireSharedMt(2);
  const Tracked* secondObject = second.get();
  EXPECT_NE(secondObject, firstObject);  // the weak pointer still holds its block
  watcher.reset();
  second.reset();
  auto third = pool.AcquireSharedMt(3);
  auto fourth = pool.AcquireSharedMt(4);
  EXPECT_EQ(third.get(), secondObject);
  EXPECT_EQ(fourth.get(), firstObject);
  EXPECT_TRUE(third->Intact() && third->value == 3u);
  EXPECT_TRUE(fourth->Intact() && fourth->value == 4u);
  // Raw objects have blocks of their own list.
  Tracked* raw = pool.AcquireMt(5);
  EXPECT_TRUE(raw->Intact());
  pool.ReleaseMt(raw);
  third.reset();
  fourth.reset();
  EXPECT_EQ(pool.AcquireMt(6), raw);
  pool.ReleaseMt(raw);
  pool.CleanUpMt();  // frees both lists (LeakSanitizer checks)
  auto fresh = pool.AcquireSharedMt(7);
  EXPECT_TRUE(fresh->Intact());
  EXPECT_EQ(Tracked::live, 1);
}

namespace {

MemoryPoolMt<Tracked>& ProcessPool() {
  static auto* pool = new MemoryPoolMt<Tracked>();
  return *pool;
}

}  // namespace

// Shared objects of a pool reached through a function: their blocks go back
// to that pool after the last weak pointer, and are taken again from it.
TEST(MemoryPoolMt, SharedObjectsOfAProcessPoolReturnToIt) {
  auto first = MemoryPoolMt<Tracked>::AcquireSharedFrom<ProcessPool>(1);
  auto second = MemoryPoolMt<Tracked>::AcquireSharedFrom<ProcessPool>(2);
  EXPECT_TRUE(first->Intact() && first->value == 1u);
  EXPECT_TRUE(second->Intact() && second->value == 2u);
  EXPECT_FALSE(ProcessPool().HasFreeMt());  // the raw list stays empty
  const Tracked* firstObject = first.get();
  const Tracked* secondObject = second.get();
  std::weak_ptr<Tracked> watcher = second;
  first.reset();
  second.reset();
  EXPECT_EQ(Tracked::live, 0);
  auto third = MemoryPoolMt<Tracked>::AcquireSharedFrom<ProcessPool>(3);
  EXPECT_EQ(third.get(), firstObject);  // the second block is still watched
  watcher.reset();
  auto fourth = MemoryPoolMt<Tracked>::AcquireSharedFrom<ProcessPool>(4);
  EXPECT_EQ(fourth.get(), secondObject);
  EXPECT_TRUE(third->Intact() && fourth->Intact() && fourth->value == 4u);
  // The other form's blocks are larger (they hold the pool's pointer): none
  // is made from a smaller block, and its own are freed, not listed.
  third.reset();
  auto fifth = ProcessPool().AcquireSharedMt(5);
  EXPECT_NE(fifth.get(), firstObject);
  EXPECT_TRUE(fifth->Intact() && fifth->value == 5u);
  fifth.reset();
  auto sixth = MemoryPoolMt<Tracked>::AcquireSharedFrom<ProcessPool>(6);
  EXPECT_EQ(sixth.get(), firstObject);
  fourth.reset();
  sixth.reset();
  ProcessPool().CleanUpMt();  // frees both lists (LeakSanitizer checks)
  EXPECT_EQ(Tracked::live, 0);
}

// A limit on the second list: blocks given back beyond it are freed (the
// ones kept are taken again, the rest are new), and the raw list is not
// limited by it.
TEST(MemoryPoolMt, SharedListKeepsAtMostItsLimit) {
  MemoryPoolMt<Tracked> pool;
  pool.SetSharedLimitMt(2);
  std::vector<std::shared_ptr<Tracked>> held;
  for (int i = 0; i < 5; i++) held.push_back(pool.AcquireSharedMt(i));
  std::vector<const Tracked*> objects;
  for (auto& h : held) objects.push_back(h.get());
  held.clear();  // given back in order: the first two are kept
  EXPECT_EQ(Tracked::live, 0);
  // without the limit the last ones given back would come first
  auto a = pool.AcquireSharedMt(10);
  auto b = pool.AcquireSharedMt(11);
  EXPECT_EQ(a.get(), objects[1]);
  EXPECT_EQ(b.get(), objects[0]);
  auto c = pool.AcquireSharedMt(12);  // the list is empty: a new block
  EXPECT_TRUE(a->Intact() && b->Intact() && c->Intact() && c->value == 12u);
  std::vector<Tracked*> raw;
  for (int i = 0; i < 4; i++) raw.push_back(pool.AcquireMt(i));
  pool.ReleaseMt(raw);
  for (int i = 3; i >= 0; i--) EXPECT_EQ(pool.AcquireMt(), raw[i]);
  pool.ReleaseMt(raw);
  a.reset();
  b.reset();
  c.reset();
  pool.CleanUpMt();
  EXPECT_EQ(Tracked::live, 0);
}

#ifdef VANTRO_POOL_POISON
// A released object's block waits in the pool, not freed: the sanitizer must
// still report a read of it, or a message used after its release in any
// test would pass unseen.
void ReadAfterRelease(std::shared_ptr<Tracked> sp) {
  const volatile uint64_t* value = &sp->value;
  sp.reset();
  (void)*value;
}

TEST(MemoryPoolDeathTest, AReadOfAReleasedSharedObjectIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MemoryPool<Tracked> pool;
  MemoryPoolMt<Tracked> poolMt;
  EXPECT_DEATH(ReadAfterRelease(pool.AcquireShared(7)), "use-after-poison");
  EXPECT_DEATH(ReadAfterRelease(poolMt.AcquireSharedMt(7)), "use-after-poison");
}
#endif
