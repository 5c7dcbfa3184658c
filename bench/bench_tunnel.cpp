// Transit forwarding: a participant puts its layer over each TunnelData
// message, renumbers it and hands each batch to the next hop's session,
// which the sender reaches directly once the transports named it (here a
// sink that drops what it gets). Messages per second on one core, and for
// scale, in the same run, two AES-256-ECB passes over each 1 KiB message
// (a layer is one CBC pass and the IV twice: about half that block work).

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>

#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "base/ByteOrder.h"
#include "crypto/AES.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPProtocol.h"
#include "transport/TransportSession.h"
#include "tunnel/TransitTunnel.h"
#include "tunnel/TunnelTransports.h"

namespace {

constexpr int kBatch = 64;  // TunnelData messages of one tunnel per pass

class SinkSession : public i2p::transport::TransportSession {
 public:
  SinkSession() : TransportSession(nullptr, 60) {}
  void Done() override {}
  void SendI2NPMessages(std::list<std::shared_ptr<i2p::I2NPMessage> >& msgs) override {
    received += msgs.size();
    msgs.clear();
  }
  bool IsEstablished() const override { return true; }
  uint8_t GetTransportType() const override { return 1; }
  boost::asio::ip::address GetRemoteAddress() const override { return {}; }
  size_t received = 0;
};

// The transports answer every hand-over with the sink, so the sender goes
// straight to it from the second batch on.
class SinkTransports : public i2p::tunnel::TunnelTransports {
 public:
  explicit SinkTransports(std::shared_ptr<SinkSession> sink) : m_Sink(std::move(sink)) {}
  i2p::tunnel::TransportSessionFuture SendMessages(const i2p::data::IdentHash&, i2p::I2NPMessageList&& msgs) override {
    m_Sink->SendI2NPMessages(msgs);
    std::promise<std::shared_ptr<i2p::transport::TransportSession> > p;
    p.set_value(m_Sink);
    return p.get_future();
  }
  void SendMessage(const i2p::data::IdentHash&, std::shared_ptr<i2p::I2NPMessage>) override {}
  bool IsOnline() const override { return true; }

 private:
  std::shared_ptr<SinkSession> m_Sink;
};

i2p::data::Tag<32> RandomKey() {
  i2p::data::Tag<32> key;
  key.Randomize();
  return key;
}

}  // namespace

static void BM_TransitParticipantForwarding(benchmark::State& state) {
  auto sink = std::make_shared<SinkSession>();
  i2p::tunnel::SetTunnelTransports(std::make_shared<SinkTransports>(sink));
  i2p::data::IdentHash next;
  next.Randomize();
  auto tunnel = i2p::tunnel::CreateTransitTunnel(1, next, 2, RandomKey(), RandomKey(), false, false);
  // The same buffers go round: the participant forwards what it received.
  std::vector<std::shared_ptr<i2p::I2NPMessage> > msgs;
  for (int i = 0; i < kBatch; i++) {
    uint8_t payload[i2p::TUNNEL_DATA_MSG_SIZE];
    RAND_bytes(payload, sizeof(payload));
    htobe32buf(payload, 1);
    msgs.push_back(i2p::CreateTunnelDataMsg(payload));
  }
  for (auto _ : state) {
    for (const auto& msg : msgs) {
      auto in = msg;
      tunnel->HandleTunnelDataMsg(std::move(in));
    }
    tunnel->FlushTunnelDataMsgs();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * i2p::TUNNEL_DATA_MSG_SIZE);
  benchmark::DoNotOptimize(sink->received);
  i2p::tunnel::SetTunnelTransports(nullptr);
}
BENCHMARK(BM_TransitParticipantForwarding);

static void BM_AES256ECBTwoPassesPerKiB(benchmark::State& state) {
  i2p::crypto::ECBEncryption first, second;
  first.SetKey(RandomKey());
  second.SetKey(RandomKey());
  std::vector<std::vector<uint8_t> > msgs(kBatch, std::vector<uint8_t>(1024));
  for (auto& m : msgs) RAND_bytes(m.data(), static_cast<int>(m.size()));
  for (auto _ : state) {
    for (auto& m : msgs) {
      for (size_t off = 0; off < m.size(); off += 16) first.Encrypt(m.data() + off, m.data() + off);
      for (size_t off = 0; off < m.size(); off += 16) second.Encrypt(m.data() + off, m.data() + off);
    }
    benchmark::DoNotOptimize(msgs.front().data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * 1024);
}
BENCHMARK(BM_AES256ECBTwoPassesPerKiB);

BENCHMARK_MAIN();
