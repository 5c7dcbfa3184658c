// The context's tables and destinations reached from other threads (the
// console, SAM and BOB, services) while the context starts, reloads and
// stops on its own.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ClientTestHelpers.h"
#include "LeaseSetTestHelpers.h"
#include "PoolTestHelpers.h"
#include "TunnelTestHelpers.h"
#include "base/Timestamp.h"
#include "client/AddressBook.h"
#include "client/MatchedDestination.h"
#include "crypto/Signature.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"

namespace {

using i2p::client::context;

// The threads check no results. The test passes if nothing crashes or hangs and the table is empty
// at the end.
TEST(ClientContextConcurrency, ReadersAndCreatorsMeetStartReloadAndStop) {
  clienttest::UseOptions({"--sam.enabled=false"});
  std::atomic<bool> stop{false};
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      for (auto& [hash, dest] : context.GetDestinations()) context.FindLocalDestination(hash);
      // The pointer is held for the length of the call, so the destination stays alive even if a
      // reload replaces it meanwhile.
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
  // Two rounds, so that the other threads also meet a start that follows a stop.
  for (int round = 0; round < 2; round++) {
    context.Start();
    context.ReloadConfig();
    context.ReloadConfig();
    context.Stop();
  }
  while (created < 3) std::this_thread::yield();
  // Set only after at least three creations; otherwise fast rounds could end before the creator
  // had done anything.
  stop = true;
  for (auto& t : threads) t.join();
  // The creator runs on after the last round's stop and can register a destination then. With the
  // threads joined, this stop clears what is left.
  context.Stop();
  EXPECT_TRUE(context.GetDestinations().empty());
}

// The pool chooses paths on the "Tunnels" thread while the destination's
// thread retries its lookup and found lease sets replace the remote one.
TEST(ClientContextConcurrency, MatchedPathsMeetNewRemoteLeaseSets) {
  clienttest::UseOptions({"--sam.enabled=false"});
  // Declared before the destination and so destroyed after it, as is the net database below.
  tunneltest::ScopedTransports transports;
  tunneltest::ScopedNetDb netDb;
  netDb->SetRandomPool(tunneltest::MakeRouterRecords(4));
  auto keys = [] {
    return i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 0, true);
  };
  i2p::data::IdentHash remote;
  remote.Randomize();
  auto dest = std::make_shared<i2p::client::MatchedTunnelDestination>(keys(), i2p::client::GetB32Address(remote),
                                                                     i2p::client::context);
  dest->Start();
  std::vector<std::shared_ptr<const i2p::data::LeaseSet> > leaseSets;
  // Two lease sets with different keys, each with one lease dated 600000 ms, ten minutes, ahead,
  // so that neither runs out during the test.
  for (uint8_t seed = 1; seed <= 2; seed++) {
    auto buf = lstest::WriteLS1(keys(), {{seed, 1, i2p::util::GetMillisecondsSinceEpoch() + 600000}});
    leaseSets.push_back(std::make_shared<i2p::data::LeaseSet>(buf.data(), buf.size()));
  }
  std::atomic<bool> stop{false};
  std::thread tunnels([&] {
    // The chosen path is thrown away; what counts is that choosing runs while the lease set
    // changes.
    while (!stop) {
      i2p::tunnel::Path path;
      dest->SelectPeers(path, 2, false);
    }
  });
  // Even rounds hand in the first lease set and odd ones the second, so each call replaces the
  // remote one with a different object.
  for (int i = 0; i < 2000; i++) dest->HandleFoundCurrentLeaseSet(leaseSets[i % 2]);
  stop = true;
  // The selecting thread must be gone before the destination is stopped.
  tunnels.join();
  dest->Stop();
  EXPECT_TRUE(dest->GetRemoteLeaseSet());
}

}  // namespace
