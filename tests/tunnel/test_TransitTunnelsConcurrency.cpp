// The transit side under load from every thread that reaches it: the "TBM"
// thread answers build requests and adds transit tunnels while the
// "Tunnels" thread dispatches traffic to them and a console-like reader
// lists them, their peers and counters. Self-contained, so that the
// thread-sanitizer program can take this file alone: the requests are
// written by our own builds with this router as the first hop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Config.h"
#include "base/FS.h"
#include "base/ScopeGuard.h"
#include "common/Options.h"
#include "common/TestPaths.h"
#include "common/Wait.h"
#include "crypto/CryptoKey.h"
#include "crypto/Signature.h"
#include "daemon/Wiring.h"
#include "data/NetworkSettings.h"
#include "data/PrivateKeys.h"
#include "i2np/I2NPBuilders.h"
#include "router/RouterContext.h"
#include "tunnel/TransitTunnel.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelTransports.h"

namespace {

using namespace std::chrono_literals;

constexpr int NUM_TUNNELS = 24;
constexpr int MSGS_PER_TUNNEL = 20;

// Keeps what the tunnel layer sends; counts the TunnelData messages.
class CollectingTransports : public i2p::tunnel::TunnelTransports {
 public:
  i2p::tunnel::TransportSessionFuture SendMessages(const i2p::data::IdentHash&, i2p::I2NPMessageList&& msgs) override {
    std::lock_guard<std::mutex> l(m_Mutex);
    for (auto& msg : msgs)
      if (msg->GetTypeID() == i2p::eI2NPTunnelData) tunnelData++;
    return {};
  }
  // Only the builds of the test's tunnels: the manager builds tunnels of its
  // own through whatever routers the process's database holds.
  void SendMessage(const i2p::data::IdentHash& ident, std::shared_ptr<i2p::I2NPMessage> msg) override {
    std::lock_guard<std::mutex> l(m_Mutex);
    if (msg->GetTypeID() == i2p::eI2NPShortTunnelBuild &&
        std::find(targets.begin(), targets.end(), ident) != targets.end())
      builds.push_back(std::move(msg));
  }
  bool IsOnline() const override { return true; }
  size_t NumBuilds() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return builds.size();
  }
  std::vector<std::shared_ptr<i2p::I2NPMessage> > TakeBuilds() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return std::move(builds);
  }

  std::atomic<int> tunnelData{0};
  std::vector<i2p::data::IdentHash> targets;  // set before any build

 private:
  std::mutex m_Mutex;
  std::vector<std::shared_ptr<i2p::I2NPMessage> > builds;
};

void InitRouterContext(std::string& dir) {
  i2p::data::SetCheckReserved(false);
  i2p::config::Init();
  testutil::ParseCommandLine({});
  i2p::config::Finalize();
  dir = testutil::MakeTempDir("transit-concurrency");
  i2p::fs::DetectDataDir(dir + "/data");
  i2p::fs::Init();
  std::ifstream keys(testutil::SourceDir() + "/tests/router/vectors/router.keys", std::ios::binary);
  std::ofstream(dir + "/data/router.keys", std::ios::binary) << keys.rdbuf();
  i2p::context.Init();
  i2p::util::WireRouterContext(i2p::context);
}

// The last message of the test: once it is dispatched, everything before it
// has been handled and flushed.
class Marker : public i2p::tunnel::TunnelBase {
 public:
  Marker() : TunnelBase(0x7FFFFFFF, 0, i2p::data::IdentHash()) {}
  void HandleTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage>&&) override { seen = true; }
  void SendTunnelDataMsg(std::shared_ptr<i2p::I2NPMessage>) override {}
  void EncryptTunnelMsg(std::shared_ptr<const i2p::I2NPMessage>, std::shared_ptr<i2p::I2NPMessage>) override {}
  std::atomic<bool> seen{false};
};

std::shared_ptr<i2p::I2NPMessage> TunnelData(uint32_t tunnelID) {
  uint8_t payload[i2p::TUNNEL_DATA_MSG_SIZE] = {};
  htobe32buf(payload, tunnelID);
  return i2p::CreateI2NPMessage(i2p::eI2NPTunnelData, payload, sizeof(payload));
}

}  // namespace

TEST(TransitTunnelsConcurrency, RequestsTrafficAndReadersAtOnce) {
  std::string dir;
  InitRouterContext(dir);
  auto transports = std::make_shared<CollectingTransports>();
  i2p::tunnel::SetTunnelTransports(transports);
  auto next = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                        i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, false);
  transports->targets = {i2p::context.GetIdentHash(), next.GetPublic()->GetIdentHash()};
  // We are the first hop of each: participants (outbound builds) and
  // gateways (inbound builds), every other one.
  std::vector<uint32_t> ids;
  std::vector<std::shared_ptr<i2p::I2NPMessage> > requests;
  for (int i = 0; i < NUM_TUNNELS; i++) {
    i2p::tunnel::TunnelPeers peers{i2p::context.GetIdentity(), next.GetPublic()};
    std::shared_ptr<i2p::tunnel::Tunnel> tunnel;
    if (i % 2)
      tunnel = std::make_shared<i2p::tunnel::InboundTunnel>(std::make_shared<i2p::tunnel::TunnelConfig>(peers));
    else
      tunnel = std::make_shared<i2p::tunnel::OutboundTunnel>(
          std::make_shared<i2p::tunnel::TunnelConfig>(peers, 1, next.GetPublic()->GetIdentHash()));
    ids.push_back(tunnel->GetNextTunnelID());
    tunnel->Build(static_cast<uint32_t>(i + 1));
  }
  requests = transports->TakeBuilds();
  ASSERT_EQ(requests.size(), static_cast<size_t>(NUM_TUNNELS));

  i2p::tunnel::Tunnels tunnels;
  i2p::util::WireTunnels(tunnels);
  i2p::util::Defer unwireTunnels([&tunnels] { i2p::util::UnwireTunnels(tunnels); });
  tunnels.Start();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      for (const auto& t : tunnels.GetTransitTunnels()) {
        reads += !t->GetNextPeerName().empty();
        reads += t->GetNumTransmittedBytes() < (1u << 30);
      }
      reads += tunnels.CountTransitTunnels() >= 0;
      reads += tunnels.GetCongestionLevel() >= 0;
      reads += tunnels.GetTBMQueueSize() < 1000;
      reads += tunnels.GetTransitTunnelsExpirationTimeout() >= 0;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread poster([&] {
    for (const auto& msg : requests) tunnels.PostTunnelData(msg);
  });
  // Traffic for each tunnel as soon as it exists.
  std::vector<bool> fed(NUM_TUNNELS, false);
  int numFed = 0;
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        for (int i = 0; i < NUM_TUNNELS; i++) {
          if (fed[i] || !tunnels.GetTunnel(ids[i])) continue;
          for (int m = 0; m < MSGS_PER_TUNNEL; m++) {
            if (i % 2)
              tunnels.PostTunnelData(i2p::CreateTunnelGatewayMsg(ids[i], i2p::eI2NPData,
                                                                  reinterpret_cast<const uint8_t*>("data"), 4, 0));
            else
              tunnels.PostTunnelData(TunnelData(ids[i]));
          }
          fed[i] = true;
          numFed++;
        }
        return numFed == NUM_TUNNELS;
      },
      120s));
  poster.join();
  // Every participant forwards each message; every gateway sends at least one.
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return transports->tunnelData >= NUM_TUNNELS / 2 * MSGS_PER_TUNNEL + NUM_TUNNELS / 2; }, 120s));
  EXPECT_TRUE(testutil::WaitUntil([&] { return transports->NumBuilds() == static_cast<size_t>(NUM_TUNNELS); }, 60s))
      << "each request forwarded to the next hop";
  done = true;
  reader.join();
  auto marker = std::make_shared<Marker>();
  ASSERT_TRUE(tunnels.AddTunnel(marker));
  tunnels.PostTunnelData(TunnelData(marker->GetTunnelID()));
  EXPECT_TRUE(testutil::WaitUntil([&] { return marker->seen.load(); }, 60s));
  EXPECT_EQ(tunnels.CountTransitTunnels(), NUM_TUNNELS);
  EXPECT_GT(reads, 0);
  tunnels.Stop();
  EXPECT_EQ(tunnels.CountTransitTunnels(), 0);
  i2p::tunnel::SetTunnelTransports(nullptr);
  testutil::RemoveTree(dir);
}
