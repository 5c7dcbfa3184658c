// A datagram endpoint of a running destination used from several threads at
// once: senders building and queueing datagrams to many remotes, a thread
// registering and removing receivers, while the destination's own thread
// receives datagrams, acknowledges them, flushes the queues and cleans up.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "BuildTestHelpers.h"
#include "base/Gzip.h"
#include "base/Mapping.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"

namespace {

std::vector<uint8_t> StoredMember(const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out(content.size() + i2p::data::GZIP_STORED_OVERHEAD);
  // The buffer starts at the largest size a stored member can need and is then cut to the length
  // the function reports, so the member carries no trailing zeros.
  out.resize(i2p::data::GzipNoCompression({{content.data(), content.size()}}, out.data(), out.size()));
  return out;
}

// Three threads send, one registers and removes receivers, and one keeps posting received
// datagrams and clean-ups to the destination's own thread. Which datagram meets which receiver
// depends on timing, so the test checks that the work keeps advancing and that sessions exist at
// the end, not how many datagrams were delivered.
TEST(DatagramConcurrency, SendersReceiversAndTheOwnerThreadTogether) {
  tunneltest::InitTestRouterContext();
  i2p::util::Mapping params;
  params.Insert("i2cp.leaseSetEncType", "4");
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
  auto dest = std::make_shared<i2p::client::RunnableClientDestination>(keys, false, &params);
  dest->Start();
  auto endpoint = dest->CreateDatagramDestination(false, i2p::datagram::eDatagramV2);

  // A signed version 1 datagram from the destination itself, and a raw one.
  std::vector<uint8_t> payload(200, 0x5a);
  auto identity = dest->GetIdentity();
  std::vector<uint8_t> v1(identity->GetFullLen());
  identity->ToBuffer(v1.data(), v1.size());
  std::vector<uint8_t> signature(dest->GetPrivateKeys().GetSignatureLen());
  // A version 1 datagram is identity, signature, payload, and the signature here covers the
  // payload alone.
  dest->Sign(payload.data(), static_cast<int>(payload.size()), signature.data());
  v1.insert(v1.end(), signature.begin(), signature.end());
  v1.insert(v1.end(), payload.begin(), payload.end());
  auto v1Member = StoredMember(v1), rawMember = StoredMember(payload);

  std::atomic<bool> stop{false};
  std::atomic<int> received{0}, rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++)
    threads.emplace_back([&, t] {
      std::vector<i2p::data::IdentHash> remotes(8);
      for (auto& r : remotes) r.Randomize();
      // The other seven hashes are random and differ from thread to thread, so sessions are
      // created side by side, while this one is contended by all the senders.
      remotes[0] = dest->GetIdentHash();  // shared with the receiving side
      size_t i = 0;
      while (!stop) {
        const auto& remote = remotes[i++ % remotes.size()];
        endpoint->SendDatagramTo(payload.data(), payload.size(), remote, static_cast<uint16_t>(t), 7);
        endpoint->SendRawDatagramTo(payload.data(), 50, remote, static_cast<uint16_t>(t), 7);
        auto session = endpoint->GetSession(remote);
        // An empty payload is sent through the session just obtained, a second way into the same
        // queues besides the calls that take a hash.
        endpoint->SendDatagram(session, payload.data(), 0, 1, 2, nullptr);
        session->GetVersion();
        endpoint->GetInfoForRemote(remote);
      }
    });
  threads.emplace_back([&] {
    while (!stop) {
      endpoint->SetReceiver([&](const i2p::data::IdentityEx&, uint16_t, uint16_t, const uint8_t*, size_t,
                                const i2p::util::Mapping*) { received++; },
                            7);
      endpoint->SetRawReceiver([&](uint16_t, uint16_t, const uint8_t*, size_t) { received++; }, 7);
      endpoint->ResetReceiver(7);
      endpoint->ResetRawReceiver(0);
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      // The handlers are meant for the destination's thread, so the work is posted rather than
      // called from here. It refers to locals of the test, which therefore have to outlive it.
      dest->Post([&] {
        endpoint->HandleDataMessagePayload(1, 7, v1Member.data(), v1Member.size(), i2p::client::PROTOCOL_TYPE_DATAGRAM,
                                           nullptr);
        endpoint->HandleDataMessagePayload(1, 7, rawMember.data(), rawMember.size(), i2p::client::PROTOCOL_TYPE_RAW,
                                           nullptr);
        endpoint->CleanUp();
        rounds++;
      });
      // Spaces out the posts, so the destination's queue is not flooded faster than it is worked
      // off.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for 200 rounds on the destination's thread. The deadline turns a deadlock there into a
  // failed expectation instead of an endless loop.
  while (rounds < 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  // The threads are joined before the destination stops, so none of them is still calling it
  // during the shutdown.
  for (auto& t : threads) t.join();
  EXPECT_GE(rounds, 200);
  dest->Stop();
  EXPECT_GE(endpoint->GetNumSessions(), 1u);
}

// The client context makes the endpoints of its lookups and resolvers on
// its own thread while the destination's thread already looks for one.
TEST(DatagramConcurrency, TheEndpointIsMadeOnceWhicheverThreadsAskAtOnce) {
  tunneltest::InitTestRouterContext();
  // Whether the threads really collide is a matter of chance, so the race is run twenty times,
  // each with a fresh destination that has no endpoint yet.
  for (int round = 0; round < 20; round++) {
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
    auto dest = std::make_shared<i2p::client::RunnableClientDestination>(keys, false);
    dest->Start();
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> seen{0};
    std::shared_ptr<i2p::datagram::DatagramDestination> made[2];
    // A std::function, because the handler posts itself again and so has to refer to itself by
    // name. It keeps the destination's thread looking for the endpoint until stop is set.
    std::function<void()> look = [&] {
      if (auto endpoint = dest->GetDatagramDestination()) {
        endpoint->CleanUp();
        seen++;
      }
      if (!stop) dest->Post(look);
    };
    // Looking starts before the endpoint is made, so the lookups overlap with its creation.
    dest->Post(look);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        made[t] = dest->CreateDatagramDestination(true, i2p::datagram::eDatagramV1);
      });
    // Both threads spin on this flag, so that their calls fall as close together as possible.
    go = true;
    for (auto& t : threads) t.join();
    // The endpoint exists by now, but the destination's thread may not have looked since; it gets
    // up to 20 seconds to see it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Set before Stop, so that the handler no longer posts itself while the destination shuts
    // down.
    stop = true;
    dest->Stop();
    ASSERT_TRUE(made[0]);
    // Both callers must hold the same endpoint, whichever of them came first.
    EXPECT_EQ(made[0], made[1]);
    EXPECT_GT(seen, 0);
    EXPECT_EQ(dest->GetNumRatchetInboundTags(), i2p::datagram::DATAGRAM_NUM_RATCHET_INBOUND_TAGS);
  }
}

}  // namespace
