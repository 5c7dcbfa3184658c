// Transit forwarding: a participant puts its layer over each TunnelData
// message, renumbers it and hands each batch to the next hop's session,
// which the sender reaches directly once the transports named it (here a
// sink that drops what it gets). Messages per second on one core, and for
// scale, in the same run, two AES-256-ECB passes over each whole 1 KiB
// message, one cipher call per pass with the key set once (a layer is one CBC
// pass and the IV twice: about half that block work, so the reference is a
// floor of the layer's cost). The summary prints forwarding as a share of it,
// and of a second reference: the work no participant can avoid, done with
// bare cipher calls on keys set once (the IV twice by ECB, 1008 bytes by
// CBC, whose blocks chain and so cannot overlap as ECB's do, and the header
// checksum's SHA-256 over the 1028-byte payload).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "base/ByteOrder.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPProtocol.h"
#include "transport/TransportSession.h"
#include "tunnel/TransitTunnel.h"
#include "tunnel/TunnelTransports.h"

namespace {

constexpr int kBatch = 64;  // TunnelData messages of one tunnel per pass
constexpr double kTargetShare = 0.40;  // forwarding / reference, at least

// This thread's CPU seconds: both runs work on the calling thread alone, so
// that other load on the machine does not count.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// MB (10^6 bytes of message) per CPU second of the last run of each benchmark.
double g_ForwardingMBs = 0, g_ReferenceMBs = 0, g_LayerMBs = 0;

void Record(double& figure, double start, uint64_t bytes) {
  double cpu = ThreadSeconds() - start;
  if (cpu > 0) figure = double(bytes) / 1e6 / cpu;
}

// AES-256-ECB over whole buffers, the key set once.
class WholeBufferECB {
 public:
  explicit WholeBufferECB(const uint8_t* key) : m_Ctx(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(m_Ctx, EVP_aes_256_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(m_Ctx, 0);
  }
  ~WholeBufferECB() { EVP_CIPHER_CTX_free(m_Ctx); }
  WholeBufferECB(const WholeBufferECB&) = delete;
  WholeBufferECB& operator=(const WholeBufferECB&) = delete;
  void Encrypt(uint8_t* buf, int len) {
    int out = 0;
    EVP_EncryptUpdate(m_Ctx, buf, &out, buf, len);
  }

 private:
  EVP_CIPHER_CTX* m_Ctx;
};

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
  double start = ThreadSeconds();
  for (auto _ : state) {
    for (const auto& msg : msgs) {
      auto in = msg;
      tunnel->HandleTunnelDataMsg(std::move(in));
    }
    tunnel->FlushTunnelDataMsgs();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * i2p::TUNNEL_DATA_MSG_SIZE);
  Record(g_ForwardingMBs, start, state.iterations() * kBatch * i2p::TUNNEL_DATA_MSG_SIZE);
  benchmark::DoNotOptimize(sink->received);
  i2p::tunnel::SetTunnelTransports(nullptr);
}
BENCHMARK(BM_TransitParticipantForwarding);

static void BM_AES256ECBTwoPassesPerKiB(benchmark::State& state) {
  WholeBufferECB first(RandomKey()), second(RandomKey());
  std::vector<std::vector<uint8_t> > msgs(kBatch, std::vector<uint8_t>(1024));
  for (auto& m : msgs) RAND_bytes(m.data(), static_cast<int>(m.size()));
  double start = ThreadSeconds();
  for (auto _ : state) {
    for (auto& m : msgs) {
      first.Encrypt(m.data(), static_cast<int>(m.size()));
      second.Encrypt(m.data(), static_cast<int>(m.size()));
    }
    benchmark::DoNotOptimize(msgs.front().data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * 1024);
  Record(g_ReferenceMBs, start, state.iterations() * kBatch * 1024);
}
BENCHMARK(BM_AES256ECBTwoPassesPerKiB);

static void BM_BareLayerAndChecksum(benchmark::State& state) {
  EVP_CIPHER_CTX* ivCtx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* layerCtx = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_MD* sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_EncryptInit_ex(ivCtx, EVP_aes_256_ecb(), nullptr, RandomKey(), nullptr);
  EVP_CIPHER_CTX_set_padding(ivCtx, 0);
  EVP_EncryptInit_ex(layerCtx, EVP_aes_256_cbc(), nullptr, RandomKey(), nullptr);
  EVP_CIPHER_CTX_set_padding(layerCtx, 0);
  std::vector<std::vector<uint8_t> > msgs(kBatch, std::vector<uint8_t>(i2p::TUNNEL_DATA_MSG_SIZE));
  for (auto& m : msgs) RAND_bytes(m.data(), static_cast<int>(m.size()));
  double start = ThreadSeconds();
  for (auto _ : state) {
    for (auto& m : msgs) {
      uint8_t* layer = m.data() + 4;  // after the tunnel ID
      uint8_t iv[16], hash[32];
      int n = 0;
      unsigned int h = 0;
      EVP_EncryptUpdate(ivCtx, iv, &n, layer, 16);
      EVP_EncryptInit_ex(layerCtx, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(layerCtx, layer + 16, &n, layer + 16, 1008);
      EVP_EncryptUpdate(ivCtx, layer, &n, iv, 16);
      EVP_DigestInit_ex(md, sha, nullptr);
      EVP_DigestUpdate(md, m.data(), m.size());
      EVP_DigestFinal_ex(md, hash, &h);
      benchmark::DoNotOptimize(hash[0]);
    }
  }
  Record(g_LayerMBs, start, state.iterations() * kBatch * i2p::TUNNEL_DATA_MSG_SIZE);
  EVP_MD_free(sha);
  EVP_MD_CTX_free(md);
  EVP_CIPHER_CTX_free(layerCtx);
  EVP_CIPHER_CTX_free(ivCtx);
}
BENCHMARK(BM_BareLayerAndChecksum);

namespace {

void PrintSummary() {
  if (g_ForwardingMBs <= 0 || g_ReferenceMBs <= 0) return;
  double share = g_ForwardingMBs / g_ReferenceMBs;
  std::printf("\nTransit forwarding of 1 KiB TunnelData beside its floor, two whole-buffer\n"
              "AES-256-ECB passes over each 1 KiB (a layer's block work is about half of it).\n"
              "MB = 10^6 bytes, per second of the benchmark thread's CPU; share = forwarding / floor.\n"
              "%16s %11s %8s %8s\n",
              "forwarding MB/s", "floor MB/s", "share", "target");
  std::printf("%16.1f %11.1f %7.0f%% %7.0f%%  %s\n", g_ForwardingMBs, g_ReferenceMBs, share * 100,
              kTargetShare * 100, share >= kTargetShare ? "met" : "below target");
  if (g_LayerMBs > 0)
    std::printf("The same beside the work a participant cannot avoid (bare cipher and digest calls):\n"
                "%16.1f %11.1f %7.0f%%  (what is left is the message's own handling)\n",
                g_ForwardingMBs, g_LayerMBs, g_ForwardingMBs / g_LayerMBs * 100);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
