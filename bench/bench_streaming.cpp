// Stream payload over the in-process link, beside the same link carrying
// the same bytes as bare Data messages (raw-datagram protocol to an endpoint
// that only counts them), in the same run: the difference is what streaming
// itself costs. Four stream runs: a fresh stream without loss or delay (its
// start-up included), the same bytes on a stream already past its start-up,
// and a link that delays every message 50 ms each way, without loss and with
// 1 % loss. The summary prints each figure beside its floor or bound.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/Log.h"
#include "data/LeaseSet.h"
#include "destination/Datagram.h"
#include "destination/Stream.h"
#include "destination/Streaming.h"
#include "support/StreamingLink.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t BYTES_PER_RUN = 4 * 1024 * 1024;
constexpr size_t DELAYED_BYTES_PER_RUN = 16 * 1024 * 1024;
constexpr size_t CHUNK = 1812;  // the payload of one packet over a ratchet session
constexpr int LINK_DELAY_MS = 50;
constexpr double kTargetOfBare = 0.25;   // no loss, no delay: share of the bare Data messages
constexpr double kTargetOfBound = 0.50;  // 50 ms each way, no loss: share of the window bound

double g_Fresh = 0, g_Open = 0, g_Bare = 0;
struct DelayedFigures {
  double fresh = 0, open = 0;
};
DelayedFigures g_Delayed, g_DelayedLossy;

// What the window allows over a round trip of 2 × LINK_DELAY_MS: the largest
// window of full packets, once per round trip.
double WindowBoundMBps() {
  return double(i2p::stream::MAX_WINDOW_SIZE) * CHUNK / 1e6 / (2 * LINK_DELAY_MS / 1000.0);
}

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

// A stream from side 0 to side 1 of a link, its receiver reading all it gets.
class Transfer {
 public:
  Transfer(boost::asio::io_context& io, streamtest::StreamingLink& link) : m_Io(io) {
    auto received = m_Received;
    link.Side(1)->AcceptStreams([received](std::shared_ptr<i2p::stream::Stream> s) {
      if (s) ReadAll(s, received, std::make_shared<std::array<uint8_t, 65536> >());
    });
    m_Stream = link.Side(0)->CreateStream(link.Side(0)->FindLeaseSet(link.Side(1)->GetIdentHash()), 0);
  }
  // Sends bytes more and runs until they all arrived.
  bool Send(size_t bytes) {
    if (!m_Stream) return false;
    m_Data.assign(bytes, 'v');
    size_t until = *m_Received + bytes;
    m_Stream->AsyncSend(reinterpret_cast<const uint8_t*>(m_Data.data()), m_Data.size(), nullptr);
    return RunUntil(m_Io, [&] { return *m_Received >= until; });
  }
  void Close() {
    if (!m_Stream) return;
    m_Stream->Close();
    RunUntil(m_Io, [&] { return m_Stream->GetStatus() == i2p::stream::eStreamStatusTerminated; });
  }

 private:
  boost::asio::io_context& m_Io;
  std::shared_ptr<size_t> m_Received = std::make_shared<size_t>(0);
  std::shared_ptr<i2p::stream::Stream> m_Stream;
  std::string m_Data;
};

void Record(benchmark::State& state, double& into, size_t bytes, double seconds) {
  if (seconds <= 0) return;
  into = double(bytes) / 1e6 / seconds;
  state.counters["MB/s"] = into;
}

void StopLink(streamtest::StreamingLink& link, boost::asio::io_context& io) {
  link.Stop();
  io.restart();
  io.poll();
}

// A fresh stream per iteration: the connection's start-up is in the figure.
void BM_StreamPayload(benchmark::State& state) {
  boost::asio::io_context io;
  streamtest::StreamingLink link(io, io, 1);
  link.Start();
  double seconds = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    Transfer t(io, link);
    if (!t.Send(BYTES_PER_RUN)) {
      state.SkipWithError("transfer did not finish");
      break;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    bytes += BYTES_PER_RUN;
    t.Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  Record(state, g_Fresh, bytes, seconds);
  StopLink(link, io);
}
BENCHMARK(BM_StreamPayload)->Unit(benchmark::kMillisecond)->UseRealTime();

// One stream whose start-up (first packets, first round-trip samples, the
// window's growth) ran before the measure: what the window and pacing allow
// once they have settled.
void BM_StreamPayloadOpen(benchmark::State& state) {
  boost::asio::io_context io;
  streamtest::StreamingLink link(io, io, 1);
  link.Start();
  Transfer t(io, link);
  if (!t.Send(BYTES_PER_RUN)) {
    state.SkipWithError("the start-up transfer did not finish");
    StopLink(link, io);
    return;
  }
  size_t bytes = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    if (!t.Send(BYTES_PER_RUN)) {
      state.SkipWithError("transfer did not finish");
      break;
    }
    bytes += BYTES_PER_RUN;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  Record(state, g_Open, bytes, std::chrono::duration<double>(Clock::now() - start).count());
  t.Close();
  StopLink(link, io);
}
BENCHMARK(BM_StreamPayloadOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stream over a link that holds every message LINK_DELAY_MS, the
// argument the loss in tenths of a per cent: its first DELAYED_BYTES_PER_RUN
// with the start-up, then as many again on the open stream.
void BM_StreamPayloadDelayed(benchmark::State& state) {
  boost::asio::io_context io;
  streamtest::StreamingLink link(io, io, 1);
  link.Start();
  streamtest::LinkFaults faults;
  faults.minDelayMs = LINK_DELAY_MS;
  faults.loss = double(state.range(0)) / 1000;
  link.SetFaults(faults);
  auto& figures = state.range(0) ? g_DelayedLossy : g_Delayed;
  for (auto _ : state) {
    Transfer t(io, link);
    auto start = Clock::now();
    if (!t.Send(DELAYED_BYTES_PER_RUN)) {
      state.SkipWithError("transfer did not finish");
      break;
    }
    auto opened = Clock::now();
    if (!t.Send(DELAYED_BYTES_PER_RUN)) {
      state.SkipWithError("transfer on the open stream did not finish");
      break;
    }
    figures.fresh = double(DELAYED_BYTES_PER_RUN) / 1e6 / std::chrono::duration<double>(opened - start).count();
    figures.open = double(DELAYED_BYTES_PER_RUN) / 1e6 / std::chrono::duration<double>(Clock::now() - opened).count();
    state.counters["fresh_MB/s"] = figures.fresh;
    state.counters["open_MB/s"] = figures.open;
    t.Close();
  }
  StopLink(link, io);
}
BENCHMARK(BM_StreamPayloadDelayed)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_BareDataMessages(benchmark::State& state) {
  boost::asio::io_context io;
  streamtest::StreamingLink link(io, io, 1);
  link.Start();
  auto counter = std::make_shared<CountingEndpoint>(link.Side(1));
  link.Side(1)->SetDatagramDestination(counter);
  auto endpoint = link.Side(0)->GetStreamingDestination();
  std::string chunk(CHUNK, 'v');
  size_t total = 0;
  auto begin = Clock::now();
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
    total += BYTES_PER_RUN;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  Record(state, g_Bare, total, std::chrono::duration<double>(Clock::now() - begin).count());
  link.Stop();
  io.restart();
  io.poll();
}
BENCHMARK(BM_BareDataMessages)->Unit(benchmark::kMillisecond)->UseRealTime();


const char* Verdict(double figure, double floor, double share) {
  if (floor <= 0 || figure <= 0) return "-";
  return figure >= floor * share ? "met" : "MISSED";
}

// Without delay the stream waits on the protocol's own timers, not on the
// link. A fresh stream: the first packet after the opening one waits a pacing
// interval of the initial round trip over the initial window (its first
// sample is averaged with the initial round trip, as the route was chosen
// just before); then three times the receiver's acknowledgement delay,
// a tenth of a round trip whose only sample (the opener's own delayed
// acknowledgement of the reply) was averaged with the initial round trip as
// well. An open stream: a send tick comes at the earliest 5 ms after the
// last acknowledgement, and each tick may only send what the receiver's
// immediate acknowledgement freed: that answers the first packet of a batch
// before it is counted, so the window moves once every two ticks.
void RulesAllow() {
  using namespace i2p::stream;
  constexpr double kAckDelayMs = 200, kSendTickMs = 5;
  double pacingMs = INITIAL_RTT / INITIAL_WINDOW_SIZE;
  double openerAckMs = std::min(INITIAL_RTT / 2 / 10, kAckDelayMs);
  double receiverAckMs = std::min((INITIAL_RTT + openerAckMs) / 2 / 10, kAckDelayMs);
  double waitsMs = pacingMs + 3 * receiverAckMs;
  std::printf("rules allow, fresh stream: %.0f ms of protocol waits (pacing %.0f ms, 3 acknowledgement delays of %.0f ms)"
              " -> at most %.2f MB/s for 4 MiB\n",
              waitsMs, pacingMs, receiverAckMs, BYTES_PER_RUN / 1e6 / (waitsMs / 1000));
  std::printf("rules allow, open stream: %d packets of %zu bytes per two send ticks of %.0f ms -> at most %.2f MB/s\n",
              MAX_WINDOW_SIZE, CHUNK, kSendTickMs, MAX_WINDOW_SIZE * CHUNK / 1e6 / (2 * kSendTickMs / 1000));
}

void PrintSummary() {
  double bound = WindowBoundMBps();
  std::printf("\nStreams over the in-process link, MB = 10^6 bytes of stream payload. Without delay the floor is\n"
              "the bare Data messages of the same run; with %d ms each way the bound is the largest window\n"
              "(%d packets of %zu bytes) per %d ms round trip.\n",
              LINK_DELAY_MS, i2p::stream::MAX_WINDOW_SIZE, CHUNK, 2 * LINK_DELAY_MS);
  std::printf("%-34s %9s %16s %7s %8s\n", "run", "MB/s", "floor/bound MB/s", "share", "target");
  auto row = [](const char* name, double figure, double floor, double share, bool withTarget) {
    std::printf("%-34s %9.2f %16.2f %6.0f%% %8s\n", name, figure, floor, floor > 0 ? figure * 100 / floor : 0,
                withTarget ? Verdict(figure, floor, share) : "-");
  };
  std::printf("(targets: >= %.0f %% of the bare messages; >= %.0f %% of the bound with delay, no loss)\n",
              kTargetOfBare * 100, kTargetOfBound * 100);
  row("fresh stream, 4 MiB", g_Fresh, g_Bare, kTargetOfBare, true);
  row("open stream, 4 MiB", g_Open, g_Bare, kTargetOfBare, true);
  row("bare Data messages", g_Bare, g_Bare, 1, false);
  RulesAllow();
  row("50 ms each way, fresh, 16 MiB", g_Delayed.fresh, bound, kTargetOfBound, true);
  row("50 ms each way, open, 16 MiB", g_Delayed.open, bound, kTargetOfBound, true);
  row("50 ms, 1 % loss, fresh, 16 MiB", g_DelayedLossy.fresh, bound, kTargetOfBound, false);
  row("50 ms, 1 % loss, open, 16 MiB", g_DelayedLossy.open, bound, kTargetOfBound, false);
}

}  // namespace

int main(int argc, char** argv) {
  i2p::log::Logger().SetLogLevel("error");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
