// Stream payload over the in-process link without loss, beside the same
// link carrying the same bytes as bare Data messages (raw-datagram protocol
// to an endpoint that only counts them), in the same run: the difference is
// what streaming itself costs.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "base/Log.h"
#include "data/LeaseSet.h"
#include "destination/Datagram.h"
#include "destination/Streaming.h"
#include "support/StreamingLink.h"

namespace {

constexpr size_t BYTES_PER_RUN = 4 * 1024 * 1024;
constexpr size_t CHUNK = 1812;

bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
  return streamtest::RunServiceUntil(io, done, 120000);
}

class CountingEndpoint : public i2p::datagram::DatagramDestination {
 public:
  explicit CountingEndpoint(std::shared_ptr<i2p::client::ClientDestination> owner)
      : DatagramDestination(std::move(owner), false, i2p::datagram::eDatagramV1) {}
  void HandleDataMessagePayload(uint16_t, uint16_t, const uint8_t*, size_t len, uint8_t,
                                i2p::garlic::ECIESX25519AEADRatchetSession*) override {
    bytes += len;
  }
  size_t bytes = 0;
};

void ReadAll(std::shared_ptr<i2p::stream::Stream> s, std::shared_ptr<size_t> received,
             std::shared_ptr<std::array<uint8_t, 65536> > buf) {
  s->AsyncReceive(
      boost::asio::buffer(*buf),
      [s, received, buf](const boost::system::error_code& ecode, size_t n) {
        *received += n;
        if (!ecode || n) ReadAll(s, received, buf);
      },
      30);
}

void BM_StreamPayload(benchmark::State& state) {
  boost::asio::io_context io;
  streamtest::StreamingLink link(io, io, 1);
  link.Start();
  std::string data(BYTES_PER_RUN, 'v');
  for (auto _ : state) {
    auto received = std::make_shared<size_t>(0);
    link.Side(1)->AcceptStreams([received](std::shared_ptr<i2p::stream::Stream> s) {
      if (s) ReadAll(s, received, std::make_shared<std::array<uint8_t, 65536> >());
    });
    auto ls = link.Side(0)->FindLeaseSet(link.Side(1)->GetIdentHash());
    auto stream = link.Side(0)->CreateStream(ls, 0);
    if (!stream) {
      state.SkipWithError("no stream");
      break;
    }
    stream->AsyncSend(reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr);
    if (!RunUntil(io, [&] { return *received >= data.size(); })) {
      state.SkipWithError("transfer did not finish");
      break;
    }
    stream->Close();
    RunUntil(io, [&] { return stream->GetStatus() == i2p::stream::eStreamStatusTerminated; });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BYTES_PER_RUN));
  link.Stop();
  io.restart();
  io.poll();
}
BENCHMARK(BM_StreamPayload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareDataMessages(benchmark::State& state) {
  boost::asio::io_context io;
  streamtest::StreamingLink link(io, io, 1);
  link.Start();
  auto counter = std::make_shared<CountingEndpoint>(link.Side(1));
  link.Side(1)->SetDatagramDestination(counter);
  auto endpoint = link.Side(0)->GetStreamingDestination();
  std::string chunk(CHUNK, 'v');
  for (auto _ : state) {
    size_t start = counter->bytes, sent = 0;
    while (sent < BYTES_PER_RUN) {
      auto msg = endpoint->CreateDataMessage(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), 0, false);
      msg->GetPayload()[4 + 9] = i2p::client::PROTOCOL_TYPE_RAW;
      link.Carry(0, {i2p::tunnel::TunnelMessageBlock{i2p::tunnel::eDeliveryTypeTunnel, {}, 0, msg}});
      sent += CHUNK;
      if (sent % (64 * CHUNK) == 0) {
        io.restart();
        io.poll();
      }
    }
    RunUntil(io, [&] { return counter->bytes - start >= BYTES_PER_RUN; });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BYTES_PER_RUN));
  link.Stop();
  io.restart();
  io.poll();
}
BENCHMARK(BM_BareDataMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  i2p::log::Logger().SetLogLevel("error");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
