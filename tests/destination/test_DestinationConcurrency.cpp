// A running client destination reached from other threads while its own
// thread works: garlic queued from the tunnels' side, lease-set updates
// posted by the pool, cache reads and copies for status pages, readiness,
// lookups posted from service threads, and the use counter.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "BuildTestHelpers.h"
#include "base/Mapping.h"
#include "crypto/Random.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "i2np/I2NPProtocol.h"

namespace {

TEST(DestinationConcurrency, OtherThreadsPostAndReadWhileTheDestinationRuns) {
  tunneltest::InitTestRouterContext();
  i2p::util::Mapping params;
  params.Insert("i2cp.leaseSetEncType", "4");
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  auto dest = std::make_shared<i2p::client::RunnableClientDestination>(keys, false, &params);
  dest->Start();

  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    uint8_t garbage[200];
    while (!stop) {
      i2p::crypto::RandBytes(garbage, sizeof(garbage));
      dest->ProcessGarlicMessage(i2p::CreateI2NPMessage(i2p::eI2NPGarlic, garbage, sizeof(garbage)));
      dest->SetLeaseSetUpdated(true);
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    i2p::data::IdentHash key;
    while (!stop) {
      key.Randomize();
      dest->FindLeaseSet(key);
      dest->GetLeaseSets();
      dest->GetNumRemoteLeaseSets();
      dest->GetLeaseSetMt();
      dest->IsReady();
      dest->RequestDestination(key, [&](std::shared_ptr<i2p::data::LeaseSet>) { answers++; });
      dest->Acquire();
      dest->Release();
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answers < 50 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(answers, 50);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(dest->GetRefCounter(), 0);
  dest->Stop();
}

// What other threads post while and after the destination stops must not keep
// it alive: a handler queued behind the service's last run holds it for ever.
TEST(DestinationConcurrency, WhatIsPostedAroundTheStopLetsTheDestinationGo) {
  tunneltest::InitTestRouterContext();
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  for (int round = 0; round < 20; round++) {
    auto dest = std::make_shared<i2p::client::RunnableClientDestination>(keys, false);
    std::weak_ptr<i2p::client::RunnableClientDestination> weak = dest;
    dest->Start();
    std::atomic<bool> stop{false};
    std::thread poster([&] {
      uint8_t status[12] = {};
      while (!stop) {
        dest->ProcessDeliveryStatusMessage(i2p::CreateI2NPMessage(i2p::eI2NPDeliveryStatus, status, sizeof(status)));
        i2p::data::IdentHash key;
        key.Randomize();
        dest->RequestDestination(key, nullptr);
      }
      // and once more after the stop has ended
      dest->ProcessDeliveryStatusMessage(i2p::CreateI2NPMessage(i2p::eI2NPDeliveryStatus, status, sizeof(status)));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    dest->Stop();
    stop = true;
    poster.join();
    dest.reset();
    EXPECT_TRUE(weak.expired()) << "round " << round;
  }
}

}  // namespace
