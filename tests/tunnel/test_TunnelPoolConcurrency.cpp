// What a pool shares between threads: the "Tunnels" thread adds, expires and
// tests tunnels and manages the pools while destinations ask for tunnels and
// read the lists, answers arrive from another thread, transports drop test
// messages from theirs, and a destination's owner attaches, detaches,
// creates and deletes pools.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "BuildTestHelpers.h"
#include "base/Timestamp.h"
#include "crypto/CryptoKey.h"
#include "crypto/Signature.h"
#include "crypto/Random.h"
#include "data/PrivateKeys.h"
#include "garlic/Garlic.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace {

using i2p::tunnel::InboundTunnel;
using i2p::tunnel::OutboundTunnel;
using i2p::tunnel::TunnelPool;

class Destination : public i2p::garlic::GarlicDestination {
 public:
  Destination()
      : m_Identity(i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                            i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET)
                       .GetPublic()) {}
  bool Decrypt(const uint8_t*, uint8_t*, uint16_t) const override { return false; }
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  std::shared_ptr<const i2p::data::LocalLeaseSet> GetLeaseSet() override { return nullptr; }
  std::shared_ptr<i2p::garlic::GarlicTunnelPool> GetTunnelPool() const override { return nullptr; }
  void HandleI2NPMessage(const uint8_t*, size_t) override {}
  bool HandleCloveI2NPMessage(i2p::I2NPMessageType, const uint8_t*, size_t, uint32_t,
                              i2p::garlic::ECIESX25519AEADRatchetSession*) override {
    return false;
  }
  // One-time keys are not opened here: the keys of many passes pile up.
  void SubmitECIESx25519Key(const uint8_t*, uint64_t) override { keys++; }
  void SetLeaseSetUpdated(bool) override { updates++; }
  // Atomic, so increments add up whichever thread the pool calls from, and the test can read keys
  // without a lock.
  std::atomic<int> keys{0}, updates{0};

 private:
  std::shared_ptr<const i2p::data::IdentityEx> m_Identity;
};

// Test messages in flight, dropped or answered by other threads.
struct Wire {
  // Guards msgs, which the sending and the taking threads share.
  std::mutex mutex;
  std::deque<std::shared_ptr<i2p::I2NPMessage> > msgs;
  void Put(std::shared_ptr<i2p::I2NPMessage> msg) {
    std::lock_guard<std::mutex> l(mutex);
    // A full wire discards the new message instead of waiting, so the tunnels thread is never held
    // up by a slow reader. The discarded message is released only when the parameter goes away,
    // after the lock has been given back.
    if (msgs.size() < 64) msgs.push_back(std::move(msg));
  }
  // Returns null at once when nothing is waiting. The lock is released before the caller gets the
  // message, so a drop callback that goes back into the pool does not run under it.
  std::shared_ptr<i2p::I2NPMessage> Take() {
    std::lock_guard<std::mutex> l(mutex);
    if (msgs.empty()) return nullptr;
    auto msg = msgs.front();
    msgs.pop_front();
    return msg;
  }
};

i2p::tunnel::TunnelPeers Peers() {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                       i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  // Both hops share one identity, and the two entries agree with the fixed GetNumHops of the
  // tunnels below.
  return {keys.GetPublic(), keys.GetPublic()};
}

class WireOutboundTunnel : public OutboundTunnel {
 public:
  WireOutboundTunnel(const i2p::tunnel::TunnelPeers& peers, Wire& wire)
      : OutboundTunnel(std::make_shared<i2p::tunnel::TunnelConfig>(peers, 1, i2p::data::IdentHash())), m_Wire(wire) {}
  using OutboundTunnel::SendTunnelDataMsgs;
  // The blocks' messages go onto the wire as they are, without being packed into TunnelData, so
  // the transport thread finds the drop callback on the message itself. The other overloads stay
  // visible through the using line, as this override would hide them.
  void SendTunnelDataMsgs(const std::vector<i2p::tunnel::TunnelMessageBlock>& msgs) override {
    for (const auto& m : msgs) m_Wire.Put(m.data);
  }
  int GetNumHops() const override { return 2; }

 private:
  // Only a reference: the Wire has to outlive each tunnel that sends into it.
  Wire& m_Wire;
};

class TestInboundTunnel : public InboundTunnel {
 public:
  explicit TestInboundTunnel(const i2p::tunnel::TunnelPeers& peers)
      : InboundTunnel(std::make_shared<i2p::tunnel::TunnelConfig>(peers)) {}
  int GetNumHops() const override { return 2; }
};

// The public using declaration lets the test call ManageTunnelPools itself, with a time of its own
// choosing.
class Manager : public i2p::tunnel::Tunnels {
 public:
  using Tunnels::ManageTunnelPools;
};

TEST(TunnelPoolConcurrency, ManagementBesideChoosersAnswersAndDrops) {
  // A failed tunnel is recreated, and selection starts at our own record.
  tunneltest::InitTestRouterContext();
  Manager manager;
  Wire wire;
  auto destination = std::make_shared<Destination>();
  // Quantities of 0: management tests, but builds nothing.
  auto pool = manager.CreateTunnelPool(2, 2, 0, 0, 0, 0, false);
  pool->SetLocalDestination(destination);
  auto peers = Peers();
  std::atomic<bool> done{false};
  std::atomic<uint32_t> lastTestID{0};

  std::thread tunnelsThread([&] {
    std::deque<std::shared_ptr<InboundTunnel> > inbound;
    std::deque<std::shared_ptr<OutboundTunnel> > outbound;
    for (int i = 0; i < 300; i++) {
      auto in = std::make_shared<TestInboundTunnel>(peers);
      auto out = std::make_shared<WireOutboundTunnel>(peers, wire);
      for (std::shared_ptr<i2p::tunnel::Tunnel> t : {std::shared_ptr<i2p::tunnel::Tunnel>(in), std::shared_ptr<i2p::tunnel::Tunnel>(out)}) {
        t->SetState(i2p::tunnel::eTunnelStateEstablished);
        // Ages run from 0 to 49 seconds and start over, so a tunnel added later is often the older
        // one and the pool inserts at different places in its lists.
        t->SetCreationTime(static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch()) - i % 50);
        t->SetTunnelPool(pool);
      }
      pool->TunnelCreated(std::shared_ptr<InboundTunnel>(in));
      pool->TunnelCreated(std::shared_ptr<OutboundTunnel>(out));
      inbound.push_back(in);
      outbound.push_back(out);
      // Both queues grow and shrink together, so one size check serves for both. The fifth tunnel
      // of each kind pushes out the first added, which leaves four in the pool after a pass.
      if (inbound.size() > 4) {
        pool->TunnelExpired(inbound.front());
        inbound.pop_front();
        pool->TunnelExpired(outbound.front());
        outbound.pop_front();
      }
      pool->TestTunnels(i2p::util::GetSecondsSinceEpoch());
      // A time one second past the next due time makes the pool due on each pass, without waiting
      // for the clock.
      manager.ManageTunnelPools(pool->GetNextManageTime() + 1);
    }
    done = true;
  });

  auto chooser = [&] {
    while (!done) {
      auto out = pool->GetNextOutboundTunnel(nullptr, 0xFF);
      auto in = pool->GetNextInboundTunnel(nullptr, 0x01);
      // out may be null while the pool is still empty, so this call is made with null as well.
      auto fresh = pool->GetNewOutboundTunnel(out);
      auto leases = pool->GetInboundTunnels(3);
      auto lowest = pool->GetLowestLatencyOutboundTunnel(nullptr);
      size_t n = pool->GetOutboundTunnels().size() + pool->GetInboundTunnels().size();
      // The tunnel may have expired in the pool by now. The shared pointer keeps the object alive
      // for this call.
      if (in) in->GetNextIdentHash();
      if (fresh.first) fresh.first->IsEstablished();
      (void)leases;
      (void)lowest;
      (void)n;
    }
  };
  std::thread destination1(chooser), destination2(chooser);

  // Transports: half the messages are dropped, the rest answered.
  std::thread transport([&] {
    bool drop = false;
    while (!done) {
      auto msg = wire.Take();
      if (!msg) {
        std::this_thread::yield();
        continue;
      }
      // The toggle runs for each message taken, so the first one is dropped and the next answered.
      // A message without a callback falls through to the answer branch even on its turn to be
      // dropped.
      if ((drop = !drop) && msg->dropCallback)
        msg->dropCallback();
      else
        lastTestID = i2p::crypto::RandUInt32();
    }
  });
  std::thread answers([&] {
    while (!done) {
      // Passes whatever ID was stored last, 0 at the start, so the same ID can be handed in many
      // times.
      pool->ProcessTunnelTest(lastTestID.load(), i2p::util::GetMonotonicMicroseconds());
      pool->GetNumPendingTests();
      std::this_thread::yield();
    }
  });
  // The owner side: pools come and go, the destination detaches and returns.
  std::thread owner([&] {
    while (!done) {
      // Adding and deleting a second pool changes the manager's list while the tunnels thread
      // walks it in ManageTunnelPools.
      auto other = manager.CreateTunnelPool(1, 1, 0, 0, 0, 0, false);
      // Between these two calls the pool has no destination, so the other threads also meet that
      // state in the middle of their work.
      pool->SetLocalDestination(nullptr);
      pool->SetLocalDestination(destination);
      manager.DeleteTunnelPool(other);
    }
  });

  // All threads end before the wire is emptied and the pool deleted. The last five leave their
  // loops only once the tunnels thread has set done.
  for (auto* t : {&tunnelsThread, &destination1, &destination2, &transport, &answers, &owner}) t->join();
  while (auto msg = wire.Take()) msg->dropCallback = nullptr;
  // Messages left on the wire have lost their callbacks by now, so none can call back into the
  // pool during or after its deletion.
  manager.DeleteTunnelPool(pool);
  // Shows that tunnel tests really took place and handed over keys, and that the threads did not
  // just spin.
  EXPECT_GT(destination->keys, 0);
  // Up to four outbound tunnels were left after the last pass. Deleting the pool detaches them,
  // while the local pointer keeps the pool itself readable.
  EXPECT_TRUE(pool->GetOutboundTunnels().empty());
}

}  // namespace
