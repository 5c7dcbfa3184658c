// The context's tables and destinations reached from other threads (the
// console, SAM and BOB, services) while the context starts, reloads and
// stops on its own.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ClientTestHelpers.h"
#include "destination/Destination.h"

namespace {

using i2p::client::context;

TEST(ClientContextConcurrency, ReadersAndCreatorsMeetStartReloadAndStop) {
  clienttest::UseOptions({"--sam.enabled=false"});
  std::atomic<bool> stop{false};
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      for (auto& [hash, dest] : context.GetDestinations()) context.FindLocalDestination(hash);
      if (auto shared = context.GetSharedLocalDestination()) shared->GetRefCounter();
      if (auto http = context.GetHttpProxy()) http->GetLocalDestination();
      context.GetSocksProxy();
      context.GetClientTunnels();
      context.GetServerTunnels();
      context.SetLanguage(nullptr);
      context.GetLanguage();
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      // what a SAM session does with destinations of its own
      auto dest = context.CreateNewLocalDestination();
      created++;
      context.DeleteLocalDestination(dest);
    }
  });
  for (int round = 0; round < 2; round++) {
    context.Start();
    context.ReloadConfig();
    context.ReloadConfig();
    context.Stop();
  }
  while (created < 3) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  context.Stop();
  EXPECT_TRUE(context.GetDestinations().empty());
}

}  // namespace
