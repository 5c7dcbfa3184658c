// Throughput of the NTCP2 data phase between two routers in this process:
// Alice and Bob have their own identities and static keys, make a real
// handshake over a 127.0.0.1 TCP connection, and then Alice sends I2NP
// messages of one size through the real data phase (frames, SipHash length
// masks, ChaCha20-Poly1305) on her "NTCP2" loop while Bob reads and dispatches
// them on his. Reported per size: MB/s of I2NP payload (10^6 bytes, wall
// clock) and process CPU time per MB, which covers both ends, making the
// messages and the kernel's loopback work, and the part of it spent on the
// two sessions' threads (everything but the thread that makes the messages).
// Beside it runs our ChaCha20-Poly1305 sealing and opening the same sizes in
// place, the floor of what the data phase must spend per byte, and the same
// bytes through a bare 127.0.0.1 TCP connection written and read in the
// sessions' sizes (64 KiB writes, 256 KiB reads), the kernel's part of that
// floor; the summary after the run shows them together.
//
// Messages go out in batches of about 512 KiB; a new batch is handed over
// once all but the last few have arrived, so that Alice always has a batch
// queued even when this thread wakes late on a busy machine, while the
// messages in flight stay below the queue's limit. Before the first figure
// some megabytes pass once, so that the connection's windows and the heap
// have grown.

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "base/Log.h"
#include "crypto/ChaCha20Poly1305.h"
#include "data/NetworkSettings.h"
#include "i2np/I2NPProtocol.h"
#include "i2np/I2NPServices.h"
#include "BenchDataPhase.h"
#include "support/NTCP2SessionTestHelpers.h"

namespace {

using benchdata::Clock;

constexpr size_t kBatchBytes = 512 * 1024;
constexpr size_t kMaxBatch = 200;
constexpr size_t kMaxInFlight = 400;  // messages, below the queue's 500
constexpr size_t kMaxBatchesInFlight = 4;
constexpr auto kArrivalDeadline = std::chrono::seconds(10);
constexpr auto kHandshakeDeadline = std::chrono::seconds(10);
constexpr size_t kWarmUpMessages = 2000;  // of 16 KiB

using benchdata::Figures;
using benchdata::MakeBatch;

// The last run of each benchmark and size, for the summary.
std::map<size_t, Figures> g_DataPhase, g_AEAD;
Figures g_LoopbackTCP;  // the kernel's work per MB, whatever the message size

// For the data phase, the threads beyond this one are the two sessions'
// loops with their socket calls.
class Meter : public benchdata::Meter {
 public:
  void Finish(benchmark::State& state, uint64_t bytes, std::map<size_t, Figures>& into, size_t size) {
    Figures f;
    if (!Measure(state, bytes, f)) return;
    if (&into == &g_DataPhase) state.counters["sessions_ms/MB"] = f.othersMsPerMB;
    into[size] = f;
  }
};

// Counts what reaches Bob's router entry; wakes the waiter only when the
// count it waits for is reached, so that the arrivals after it do not take
// the waiter's lock on Bob's thread.
class Arrivals {
 public:
  void Add() {
    uint64_t n = ++m_Count;
    if (n == m_WakeAt.load()) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Changed.notify_all();
    }
  }
  uint64_t Count() const { return m_Count.load(); }
  bool WaitFor(uint64_t count) {
    auto until = Clock::now() + kArrivalDeadline;
    std::unique_lock<std::mutex> l(m_Mutex);
    m_WakeAt = count;
    bool arrived = true;
    while (arrived && m_Count.load() < count)
      if (m_Changed.wait_until(l, until) == std::cv_status::timeout && m_Count.load() < count) arrived = false;
    // Until the next wait, arrivals only count.
    m_WakeAt = UINT64_MAX;
    return arrived;
  }

 private:
  std::atomic<uint64_t> m_Count{0}, m_WakeAt{UINT64_MAX};
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
};

// Alice and Bob, each with the "NTCP2" and "NTCP2e" loops of a host, joined
// by one established session.
class LoopbackPair {
 public:
  bool Start(std::string& error);
  void Stop();
  bool IsUp() const { return m_Alice && m_Bob && m_Alice->IsEstablished() && m_Bob->IsEstablished(); }
  void Send(std::list<std::shared_ptr<i2p::I2NPMessage> >& msgs) { m_Alice->SendI2NPMessages(msgs); }
  bool WarmUp(std::string& error);
  Arrivals& GetArrivals() { return *m_Arrivals; }

 private:
  ntcp2session::TestRouter m_RA = ntcp2session::MakeTestRouter(true, 0x10);
  ntcp2session::TestRouter m_RB = ntcp2session::MakeTestRouter(false, 0x40);
  std::unique_ptr<ntcp2session::TestHost> m_BobHost, m_AliceHost;
  std::shared_ptr<i2p::transport::NTCP2Session> m_Alice, m_Bob;
  std::shared_ptr<Arrivals> m_Arrivals = std::make_shared<Arrivals>();
};

bool LoopbackPair::Start(std::string& error) {
  using namespace ntcp2session;
  i2p::data::SetCheckReserved(false);  // the records name 127.0.0.1
  i2p::I2NPRouterEntries entries;
  auto arrivals = m_Arrivals;
  entries.ProcessGarlicMessage = [arrivals](std::shared_ptr<i2p::I2NPMessage>) { arrivals->Add(); };
  i2p::SetI2NPRouterEntries(entries);

  m_BobHost = std::make_unique<TestHost>(nullptr, 2);
  RecordOptions bob;
  bob.port = m_BobHost->Listen();
  Bytes bobRecordBytes = MakeRecord(m_RB, bob);
  m_BobHost->Serve(MakeLocal(m_RB, bobRecordBytes));
  auto bobRecord = std::make_shared<i2p::data::RouterInfo>(bobRecordBytes.data(), bobRecordBytes.size());
  m_AliceHost = std::make_unique<TestHost>(MakeLocal(m_RA, MakeRecord(m_RA, {})), 2);
  m_Alice = m_AliceHost->Connect(bobRecord);
  auto connected = [](TestHost& h) { return h.WaitFor([&] { return !h.connected.empty(); }, kHandshakeDeadline); };
  if (!connected(*m_BobHost) || !connected(*m_AliceHost)) {
    error = "no session within the deadline";
    return false;
  }
  std::lock_guard<std::mutex> l(m_BobHost->mutex);
  m_Bob = m_BobHost->connected.front();
  return true;
}

bool LoopbackPair::WarmUp(std::string& error) {
  uint32_t msgID = 0;
  uint64_t base = m_Arrivals->Count();
  for (size_t sent = 0; sent < kWarmUpMessages; sent += kMaxBatch / 2) {
    auto msgs = MakeBatch(kMaxBatch / 2, 16384, msgID);
    Send(msgs);
    if (!m_Arrivals->WaitFor(base + sent + kMaxBatch / 2)) {
      error = "the warm-up did not arrive within the deadline";
      return false;
    }
  }
  return true;
}

void LoopbackPair::Stop() {
  m_Alice = nullptr;
  m_Bob = nullptr;
  if (m_AliceHost) m_AliceHost->Stop();
  if (m_BobHost) m_BobHost->Stop();
  m_AliceHost.reset();
  m_BobHost.reset();
  i2p::SetI2NPRouterEntries({});
  i2p::data::SetCheckReserved(true);
}

// Made at the first data-phase benchmark and kept for all of them, so that
// the handshake stays out of the figures.
std::unique_ptr<LoopbackPair> g_Pair;
std::string g_PairError;

LoopbackPair* Pair() {
  if (!g_Pair && g_PairError.empty()) {
    auto pair = std::make_unique<LoopbackPair>();
    if (pair->Start(g_PairError) && pair->WarmUp(g_PairError))
      g_Pair = std::move(pair);
    else
      pair->Stop();
  }
  return g_Pair.get();
}

}  // namespace

static void BM_NTCP2DataPhase(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  LoopbackPair* pair = Pair();
  if (!pair || !pair->IsUp()) {
    state.SkipWithError(pair ? "the session has ended" : g_PairError.c_str());
    return;
  }
  size_t batch = std::clamp<size_t>(kBatchBytes / size, 4, kMaxBatch);
  size_t inFlight = batch * std::clamp<size_t>(kMaxInFlight / batch, 1, kMaxBatchesInFlight);
  Arrivals& arrivals = pair->GetArrivals();
  uint64_t base = arrivals.Count(), sent = 0;
  uint32_t msgID = 0;
  bool late = false;
  Meter meter;
  for (auto _ : state) {
    auto msgs = MakeBatch(batch, size, msgID);
    pair->Send(msgs);
    sent += batch;
    if (sent >= inFlight && !arrivals.WaitFor(base + sent - (inFlight - batch))) {
      late = true;
      break;
    }
  }
  if (late || !arrivals.WaitFor(base + sent)) {
    state.SkipWithError("messages did not arrive within the deadline");
    return;
  }
  meter.Finish(state, sent * size, g_DataPhase, size);
}
BENCHMARK(BM_NTCP2DataPhase)
    ->Arg(1024)
    ->Arg(16384)
    ->Arg(60000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One direction's sealing and the other's opening of a frame, in place as the
// sessions do.
static void BM_ChaCha20Poly1305SealOpen(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  Figures f;
  if (benchdata::SealOpen(state, len, f)) g_AEAD[len] = f;
}
BENCHMARK(BM_ChaCha20Poly1305SealOpen)->Arg(1024)->Arg(16384)->Arg(60000)->UseRealTime();

// A bare TCP connection over 127.0.0.1: this thread writes 64 KiB at a time,
// as a busy session does, and a reader takes up to 256 KiB per call, as a
// busy session's receive buffer does. No crypto, no frames: what the
// sessions' socket calls cost the kernel per byte.
static void BM_LoopbackTCP(benchmark::State& state) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  boost::system::error_code ec;
  tcp::endpoint listenAt(boost::asio::ip::address_v4::loopback(), 0);
  tcp::acceptor acceptor(io);
  tcp::socket writer(io), reader(io);
  acceptor.open(listenAt.protocol(), ec);
  if (!ec) acceptor.bind(listenAt, ec);
  if (!ec) acceptor.listen(1, ec);
  if (!ec) listenAt = acceptor.local_endpoint(ec);
  if (!ec) writer.connect(listenAt, ec);
  if (!ec) acceptor.accept(reader, ec);
  if (!ec) writer.set_option(tcp::no_delay(true), ec);
  if (ec) {
    state.SkipWithError(ec.message().c_str());
    return;
  }
  std::atomic<uint64_t> received{0};
  std::thread readerThread([&reader, &received] {
    std::vector<uint8_t> buf(i2p::transport::NTCP2_MAX_RECEIVE_BUFFER_SIZE);
    boost::system::error_code e;
    for (;;) {
      size_t n = reader.read_some(boost::asio::buffer(buf), e);
      if (e) break;
      received += n;
    }
  });
  std::vector<uint8_t> chunk(i2p::transport::NTCP2_MAX_WRITE_SIZE);
  RAND_bytes(chunk.data(), static_cast<int>(chunk.size()));
  constexpr int kChunksPerIteration = 64;  // 4 MiB
  uint64_t sent = 0;
  Meter meter;
  for (auto _ : state) {
    for (int i = 0; i < kChunksPerIteration && !ec; i++) sent += boost::asio::write(writer, boost::asio::buffer(chunk), ec);
    if (ec) break;
  }
  // The reader ends at the end of file, once it has taken every byte.
  writer.shutdown(tcp::socket::shutdown_send, ec);
  readerThread.join();
  if (received != sent) {
    state.SkipWithError("the reader did not receive every byte");
    return;
  }
  meter.Measure(state, sent, g_LoopbackTCP);
}
BENCHMARK(BM_LoopbackTCP)->UseRealTime()->Unit(benchmark::kMillisecond);

namespace {

std::string Cell(const std::map<size_t, Figures>& figures, size_t size, double Figures::*field) {
  auto it = figures.find(size);
  if (it == figures.end()) return "-";
  char s[32];
  std::snprintf(s, sizeof(s), "%.2f", it->second.*field);
  return s;
}

void PrintSummary() {
  if (g_DataPhase.empty() && g_AEAD.empty()) return;
  std::printf("\nNTCP2 data phase (Alice to Bob over 127.0.0.1, both in this process) beside\n"
              "ChaCha20-Poly1305 seal + open of the same size. MB = 10^6 bytes of I2NP payload;\n"
              "CPU = process CPU time (user + system) per MB, making the messages included;\n"
              "sessions = the part spent on the two sessions' threads.\n");
  if (g_LoopbackTCP.cpuMsPerMB > 0)
    std::printf("Bare 127.0.0.1 TCP in the sessions' write and read sizes: %.2f MB/s, %.2f CPU ms/MB (floor =\n"
                "AEAD + TCP, what the sessions must spend at least, as a multiple of the AEAD).\n",
                g_LoopbackTCP.mbPerSecond, g_LoopbackTCP.cpuMsPerMB);
  std::printf("%8s %11s %10s %14s %11s %10s %11s %14s %11s\n", "size", "NTCP2 MB/s", "CPU ms/MB", "sessions ms/MB",
              "AEAD MB/s", "CPU ms/MB", "MB/s ratio", "sessions/AEAD", "floor/AEAD");
  std::map<size_t, bool> sizes;
  for (const auto& [size, f] : g_DataPhase) sizes[size] = true;
  for (const auto& [size, f] : g_AEAD) sizes[size] = true;
  auto ratio = [](double of, double to) -> std::string {
    if (of <= 0 || to <= 0) return "-";
    char s[32];
    std::snprintf(s, sizeof(s), "%.2f", of / to);
    return s;
  };
  for (const auto& [size, unused] : sizes) {
    auto d = g_DataPhase.find(size);
    auto a = g_AEAD.find(size);
    double aead = a != g_AEAD.end() ? a->second.cpuMsPerMB : 0;
    double sessions = d != g_DataPhase.end() ? d->second.othersMsPerMB : 0;
    double floor = g_LoopbackTCP.cpuMsPerMB > 0 ? aead + g_LoopbackTCP.cpuMsPerMB : 0;
    double speed = d != g_DataPhase.end() ? d->second.mbPerSecond : 0;
    double aeadSpeed = a != g_AEAD.end() ? a->second.mbPerSecond : 0;
    std::printf("%8zu %11s %10s %14s %11s %10s %11s %14s %11s\n", size, Cell(g_DataPhase, size, &Figures::mbPerSecond).c_str(),
                Cell(g_DataPhase, size, &Figures::cpuMsPerMB).c_str(),
                Cell(g_DataPhase, size, &Figures::othersMsPerMB).c_str(), Cell(g_AEAD, size, &Figures::mbPerSecond).c_str(),
                Cell(g_AEAD, size, &Figures::cpuMsPerMB).c_str(), ratio(speed, aeadSpeed).c_str(),
                ratio(sessions, aead).c_str(), ratio(floor, aead).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!benchdata::Start(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Closing one end makes the other log the peer's end of file; expected here.
  i2p::log::Logger().SetLogLevel("error");
  if (g_Pair) g_Pair->Stop();
  g_Pair.reset();
  PrintSummary();
  i2p::log::Logger().Stop();
  return 0;
}
