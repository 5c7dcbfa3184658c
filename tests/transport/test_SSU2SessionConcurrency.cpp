// An established SSU2 session fed from several threads at once: senders on
// any thread only fill the session's intermediate queue under its mutex and
// post to the "SSU2" loop, which a thread of the test runs for both ends
// while it carries their datagrams (our Alice and our Bob in memory).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"
#include "support/SSU2MemoryPair.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSenders = 4;
constexpr int kPerSender = 150;
constexpr int kPerCall = 5;

TEST(SSU2SessionConcurrency, SendI2NPMessagesFromSeveralThreads) {
  std::mutex mutex;
  std::set<uint32_t> ids;
  std::atomic<int> arrived{0};
  i2p::I2NPRouterEntries entries;
  entries.ProcessDeliveryStatusMessage = [&](std::shared_ptr<i2p::I2NPMessage> m) {
    std::lock_guard<std::mutex> l(mutex);
    ids.insert(m->GetMsgID());
    arrived++;
  };
  i2p::SetI2NPRouterEntries(entries);

  ssu2pair::MemoryPair pair;
  pair.Connect();
  pair.Run();
  ASSERT_TRUE(pair.session->IsEstablished());
  ASSERT_TRUE(pair.Bob() && pair.Bob()->IsEstablished());
  pair.session->keepPayloads = false;
  pair.Bob()->keepPayloads = false;

  // the "SSU2" thread of both ends
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!stop && std::chrono::steady_clock::now() < until)
      if (!pair.Run()) pair.alice.RunUntil([] { return false; }, 1ms);
  });

  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; t++)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerSender; i += kPerCall) {
        std::list<std::shared_ptr<i2p::I2NPMessage> > msgs;
        for (int k = 0; k < kPerCall; k++) {
          const uint32_t id = static_cast<uint32_t>(1 + t * kPerSender + i + k);
          // whole messages and some that need fragments
          const size_t len = (id % 7 == 0) ? 4000 + id : 20 + id % 900;
          auto msg = i2p::NewI2NPMessage(len);
          std::memset(msg->GetPayload(), static_cast<int>(id & 0xFF), len);
          msg->end += len;
          msg->FillI2NPMessageHeader(i2p::eI2NPDeliveryStatus, id);
          msgs.push_back(std::move(msg));
        }
        pair.session->SendI2NPMessages(msgs);
        std::this_thread::yield();
      }
    });
  for (auto& s : senders) s.join();

  const auto until = std::chrono::steady_clock::now() + 60s;
  while (arrived < kSenders * kPerSender && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  stop = true;
  loop.join();
  i2p::SetI2NPRouterEntries({});

  EXPECT_EQ(arrived.load(), kSenders * kPerSender);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kSenders * kPerSender));
  EXPECT_TRUE(pair.session->IsEstablished());
}

}  // namespace
