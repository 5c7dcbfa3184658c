// The held clock of a test read on other threads (a log writer, a service
// thread) while the test thread holds, advances and releases it: every
// reading taken wholly inside the hold comes from the held instant, which
// only moves forward.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/Timestamp.h"

namespace {

// 0: not held; odd: held, the writer advancing
std::atomic<int> g_HoldPhase{0};

}  // namespace

TEST(HeldClockConcurrency, ReadersSeeTheHeldInstantOnlyMoveForward) {
  constexpr int kReaders = 3, kHolds = 20, kSteps = 50;
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0}, heldReads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&] {
      int lastPhase = 0;
      uint64_t lastMs = 0, lastUs = 0;
      for (; !done.load(); std::this_thread::yield()) {
        const int before = g_HoldPhase.load();
        const uint64_t ms = i2p::util::GetMillisecondsSinceEpoch();
        const uint64_t us = i2p::util::GetMonotonicMicroseconds();
        if (before % 2 == 0 || g_HoldPhase.load() != before) continue;
        heldReads++;
        if (before == lastPhase && (ms < lastMs || us < lastUs)) backwards++;
        lastPhase = before;
        lastMs = ms;
        lastUs = us;
      }
    });
  for (int h = 0; h < kHolds; ++h) {
    i2p::util::HoldClock();
    g_HoldPhase++;  // odd: held
    // steps until the readers had a look at this hold, within a deadline
    const int seen = heldReads.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int s = 0; s < kSteps || (heldReads.load() < seen + kReaders && std::chrono::steady_clock::now() < deadline);
         ++s) {
      i2p::util::AdvanceHeldClock(1 + s % 3);
      std::this_thread::yield();
    }
    g_HoldPhase++;  // even: about to release
    i2p::util::ReleaseClock();
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(i2p::util::IsClockHeld());
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GE(heldReads.load(), kHolds * kReaders);
}
