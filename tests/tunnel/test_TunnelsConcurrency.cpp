// Threads that post tunnel messages, take buffers from the pools and change
// the tunnel table while the "Tunnels" thread dispatches. Self-contained, so
// that the thread-sanitizer program can take this file alone.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "base/ScopeGuard.h"
#include "common/Wait.h"
#include "daemon/Wiring.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelBase.h"

namespace {

constexpr int NUM_THREADS = 4;
constexpr int MSGS_PER_THREAD = 400;

class CountingTunnel : public i2p::tunnel::TunnelBase {
 public:
  CountingTunnel(uint32_t tunnelID, i2p::tunnel::Tunnels& tunnels)
      : TunnelBase(tunnelID, 0, i2p::data::IdentHash()), m_Tunnels(tunnels) {}
  void HandleTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage>&&) override {
    // Buffers from the pools on this thread while others take them too.
    auto buffer = m_Tunnels.NewI2NPTunnelMessage(data % 2 == 0);
    buffer->Concat(reinterpret_cast<const uint8_t*>("x"), 1);
    data++;
  }
  void SendTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage>) override { gateway++; }
  void FlushTunnelDataMsgs() override { flushes++; }
  void EncryptTunnelMsg(std::shared_ptr<const i2p::I2NPMessage>, std::shared_ptr<i2p::I2NPMessage>) override {}

  std::atomic<int> data{0}, gateway{0}, flushes{0};

 private:
  i2p::tunnel::Tunnels& m_Tunnels;
};

std::shared_ptr<i2p::I2NPMessage> TunnelsData(uint32_t tunnelID) {
  uint8_t payload[i2p::TUNNEL_DATA_MSG_SIZE] = {};
  htobe32buf(payload, tunnelID);
  return i2p::CreateI2NPMessage(i2p::eI2NPTunnelData, payload, sizeof(payload));
}

std::shared_ptr<i2p::I2NPMessage> TunnelGateway(uint32_t tunnelID) {
  uint8_t inner[32] = {};
  return i2p::CreateTunnelGatewayMsg(tunnelID, i2p::eI2NPData, inner, sizeof(inner), 0);
}

}  // namespace

TEST(TunnelsConcurrency, FourThreadsPostWhileTheThreadDispatches) {
  i2p::tunnel::Tunnels tunnels;
  std::vector<std::shared_ptr<CountingTunnel> > table;
  for (uint32_t id = 1; id <= NUM_THREADS; id++) {
    table.push_back(std::make_shared<CountingTunnel>(id, tunnels));
    ASSERT_TRUE(tunnels.AddTunnel(table.back()));
  }
  i2p::util::WireTunnels(tunnels);
  i2p::util::Defer unwire([&tunnels] { i2p::util::UnwireTunnels(tunnels); });
  tunnels.Start();
  auto entries = i2p::GetI2NPTunnelsEntries();
  ASSERT_TRUE(entries->PostTunnelDataList);

  std::atomic<int> readers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < NUM_THREADS; t++) {
    threads.emplace_back([&, t] {
      uint32_t own = static_cast<uint32_t>(t + 1), other = static_cast<uint32_t>((t + 1) % NUM_THREADS + 1);
      for (int i = 0; i < MSGS_PER_THREAD; i += 4) {
        // One at a time, as the dispatcher posts; and in lists, as a session's
        // batcher does, through the entries the manager is wired with.
        tunnels.PostTunnelData(TunnelsData(own));
        i2p::I2NPMessageList list{TunnelsData(other), TunnelGateway(own), TunnelsData(own)};
        entries->PostTunnelDataList(list);
        // Buffers, counters and the table from this thread as well.
        auto buffer = i2p::NewI2NPTunnelMessage(i % 8 == 0);
        buffer->Concat(reinterpret_cast<const uint8_t*>("y"), 1);
        uint32_t extra = 1000 + own * 100 + static_cast<uint32_t>(i % 50);
        tunnels.AddTunnel(std::make_shared<CountingTunnel>(extra, tunnels));
        tunnels.GetTunnel(extra);
        tunnels.RemoveTunnel(extra);
        readers += tunnels.GetQueueSize() < 1000000;
        readers += tunnels.GetCongestionLevel() == 0;
        readers += tunnels.GetPreciseTunnelCreationSuccessRate() > 0;
      }
    });
  }
  for (auto& th : threads) th.join();

  auto handled = [&table] {
    int n = 0;
    for (const auto& t : table) n += t->data + t->gateway;
    return n;
  };
  EXPECT_TRUE(testutil::WaitUntil([&] { return handled() == NUM_THREADS * MSGS_PER_THREAD; },
                                  std::chrono::seconds(120)));
  // Every run ends with a flush of its tunnel.
  EXPECT_TRUE(testutil::WaitUntil([&] { return tunnels.GetQueueSize() == 0; }, std::chrono::seconds(30)));
  tunnels.Stop();
  i2p::util::UnwireTunnels(tunnels);
  int flushes = 0;
  for (const auto& t : table) {
    EXPECT_EQ(t->gateway, MSGS_PER_THREAD / 4);
    flushes += t->flushes;
  }
  EXPECT_GT(flushes, 0);
  EXPECT_EQ(readers, 3 * NUM_THREADS * MSGS_PER_THREAD / 4);
  EXPECT_FALSE(i2p::GetI2NPTunnelsEntries()->PostTunnelData);
}
