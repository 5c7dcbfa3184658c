// Short I2NP messages come from one pool of the process: four threads make
// them, fill them with their own pattern, hand them over and let go of the
// ones other threads made, as transports and tunnels do. Every message keeps
// its bytes while held, and a reused one starts fresh.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "i2np/I2NPProtocol.h"

namespace {

constexpr size_t kPooledFill = 1000;

bool HoldsPattern(const i2p::I2NPMessage& m, uint8_t pattern) {
  if (m.GetLength() != kPooledFill) return false;
  const uint8_t* p = m.GetBuffer();
  for (size_t i = 0; i < kPooledFill; i++)
    if (p[i] != pattern) return false;
  return true;
}

}  // namespace

TEST(I2NPMessagePoolConcurrency, MessagesMadeAndLetGoOnDifferentThreads) {
  constexpr int kThreads = 4, kRounds = 3000;
  std::mutex handoverMutex;
  std::deque<std::pair<std::shared_ptr<i2p::I2NPMessage>, uint8_t>> handover;
  std::atomic<bool> corrupt{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        auto m = i2p::NewI2NPShortMessage();
        if (m->GetLength() != i2p::I2NP_HEADER_SIZE || m->dropCallback || m->fromTunnel || m->enqueueTime)
          corrupt = true;
        const uint8_t pattern = static_cast<uint8_t>(t * 64 + i % 64);
        m->end = m->offset;
        std::vector<uint8_t> bytes(kPooledFill, pattern);
        m->Concat(bytes.data(), bytes.size());
        m->enqueueTime = 1 + i;
        std::pair<std::shared_ptr<i2p::I2NPMessage>, uint8_t> other;
        {
          std::lock_guard<std::mutex> l(handoverMutex);
          handover.emplace_back(std::move(m), pattern);
          if (handover.size() > 16) {
            other = std::move(handover.front());
            handover.pop_front();
          }
        }
        if (other.first && !HoldsPattern(*other.first, other.second)) corrupt = true;
      }
    });
  for (auto& th : threads) th.join();
  for (auto& [m, pattern] : handover)
    if (!HoldsPattern(*m, pattern)) corrupt = true;
  EXPECT_FALSE(corrupt);
}
