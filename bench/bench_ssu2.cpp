// Throughput of the SSU2 data phase between two sessions in this process:
// Alice and Bob have their own identities, static and intro keys, make a
// real handshake (token request, retry, session request, created and
// confirmed), and then Alice sends I2NP messages of one size through the
// real data phase (packing into packets, fragments, header protection,
// ChaCha20-Poly1305, Acks, the window) while Bob opens, reassembles and
// dispatches them. The datagrams are carried by hand on this one thread,
// which runs both sessions' loops too: no sockets, so the figures are the
// sessions' own work per byte, both ends together, making the messages
// included. Reported per size: MB/s of I2NP payload (10^6 bytes, wall clock)
// and process CPU time per MB. Sizes up to a packet go whole, several to a
// packet; larger ones are cut into fragments.
//
// Beside it runs our ChaCha20-Poly1305 sealing and opening of one full
// packet's payload (the session's maximum payload size) in place: the floor
// of what the data phase must spend per byte, since each packet is sealed
// once and opened once. The summary after the run shows them together.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>

#include "BenchDataPhase.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "i2np/I2NPServices.h"
#include "support/SSU2MemoryPair.h"

namespace {

using benchdata::Figures;

constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kMaxBatch = 512;
constexpr auto kArrivalDeadline = std::chrono::seconds(10);
constexpr size_t kWarmUpMessages = 500;  // of 16 KiB

std::map<size_t, Figures> g_DataPhase;
Figures g_AEAD;
size_t g_PacketPayload = 0;

// Alice's and Bob's sessions in memory, joined by a real handshake.
class MemorySessions {
 public:
  bool Start(std::string& error);
  void Stop();
  bool IsUp() const { return m_Pair.session->IsEstablished() && m_Pair.Bob() && m_Pair.Bob()->IsEstablished(); }
  size_t PacketPayload() const { return m_Pair.session->m_MaxPayloadSize; }
  // Hands count new messages of size bytes to Alice and carries the
  // datagrams until Bob has them all; false when they stopped moving first.
  bool Pass(size_t count, size_t size);
  bool WarmUp(std::string& error);

 private:
  ssu2pair::MemoryPair m_Pair;
  uint64_t m_Arrived = 0;
  uint32_t m_MsgID = 0;
};

bool MemorySessions::Start(std::string& error) {
  i2p::I2NPRouterEntries entries;
  entries.ProcessGarlicMessage = [this](std::shared_ptr<i2p::I2NPMessage>) { m_Arrived++; };
  i2p::SetI2NPRouterEntries(entries);
  m_Pair.Connect();
  m_Pair.Run();
  if (!IsUp()) {
    error = "the handshake did not establish both sessions";
    return false;
  }
  m_Pair.session->keepPayloads = false;
  m_Pair.Bob()->keepPayloads = false;
  return true;
}

bool MemorySessions::Pass(size_t count, size_t size) {
  auto msgs = benchdata::MakeBatch(count, size, m_MsgID);
  const uint64_t target = m_Arrived + msgs.size();
  m_Pair.session->SendI2NPMessages(msgs);
  const auto until = benchdata::Clock::now() + kArrivalDeadline;
  while (m_Arrived < target) {
    if (m_Pair.Run() == 0) {
      // nothing in flight: only a timer (a resend) can move things on
      if (benchdata::Clock::now() > until) return false;
      m_Pair.alice.RunUntil([] { return false; }, std::chrono::milliseconds(1));
    }
  }
  // the server's clean-up pass forgets the message IDs a session has seen
  const uint64_t now = i2p::util::GetSecondsSinceEpoch();
  m_Pair.session->CleanUp(now);
  m_Pair.Bob()->CleanUp(now);
  return true;
}

bool MemorySessions::WarmUp(std::string& error) {
  for (size_t sent = 0; sent < kWarmUpMessages; sent += 16) {
    if (!Pass(16, 16384)) {
      error = "the warm-up did not arrive within the deadline";
      return false;
    }
  }
  return true;
}

void MemorySessions::Stop() { i2p::SetI2NPRouterEntries({}); }

// Made before the benchmarks run and kept for all of them, so that the
// handshake stays out of the figures.
std::unique_ptr<MemorySessions> g_Sessions;
std::string g_SessionsError;

}  // namespace

static void BM_SSU2DataPhase(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  if (!g_Sessions || !g_Sessions->IsUp()) {
    state.SkipWithError(g_Sessions ? "the session has ended" : g_SessionsError.c_str());
    return;
  }
  const size_t batch = std::clamp<size_t>(kBatchBytes / size, 4, kMaxBatch);
  uint64_t sent = 0;
  benchdata::Meter meter;
  for (auto _ : state) {
    if (!g_Sessions->Pass(batch, size)) {
      state.SkipWithError("messages did not arrive within the deadline");
      return;
    }
    sent += batch;
  }
  Figures f;
  if (meter.Measure(state, sent * size, f)) g_DataPhase[size] = f;
}
BENCHMARK(BM_SSU2DataPhase)
    ->Arg(256)    // several to a packet
    ->Arg(1024)   // whole, one or two to a packet
    ->Arg(16384)  // a dozen fragments
    ->Arg(60000)  // the largest, some 42 fragments
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

namespace {

// Registered once the session's packet size is known.
void BM_ChaCha20Poly1305SealOpenPacket(benchmark::State& state) {
  Figures f;
  if (benchdata::SealOpen(state, static_cast<size_t>(state.range(0)), f)) g_AEAD = f;
}

std::string Ratio(double of, double to) {
  if (of <= 0 || to <= 0) return "-";
  char s[32];
  std::snprintf(s, sizeof(s), "%.2f", of / to);
  return s;
}

void PrintSummary() {
  if (g_DataPhase.empty()) return;
  std::printf("\nSSU2 data phase (Alice to Bob, both sessions and the carrying of their datagrams on one\n"
              "thread of this process, no sockets) beside ChaCha20-Poly1305 seal + open of one packet's\n"
              "payload (%zu bytes): %.2f MB/s, %.2f CPU ms/MB. MB = 10^6 bytes of I2NP payload;\n"
              "CPU = process CPU time (user + system) per MB, making the messages included.\n",
              g_PacketPayload, g_AEAD.mbPerSecond, g_AEAD.cpuMsPerMB);
  std::printf("%8s %10s %10s %11s %14s\n", "size", "SSU2 MB/s", "CPU ms/MB", "MB/s ratio", "CPU/AEAD CPU");
  for (const auto& [size, f] : g_DataPhase)
    std::printf("%8zu %10.2f %10.2f %11s %14s\n", size, f.mbPerSecond, f.cpuMsPerMB,
                Ratio(f.mbPerSecond, g_AEAD.mbPerSecond).c_str(), Ratio(f.cpuMsPerMB, g_AEAD.cpuMsPerMB).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (!benchdata::Start(argc, argv)) return 1;
  auto sessions = std::make_unique<MemorySessions>();
  if (sessions->Start(g_SessionsError) && sessions->WarmUp(g_SessionsError)) {
    g_PacketPayload = sessions->PacketPayload();
    g_Sessions = std::move(sessions);
  } else {
    std::fprintf(stderr, "bench_ssu2: %s\n", g_SessionsError.c_str());
    sessions->Stop();
  }
  if (g_PacketPayload)
    benchmark::RegisterBenchmark("BM_ChaCha20Poly1305SealOpen/packet", BM_ChaCha20Poly1305SealOpenPacket)
        ->Arg(static_cast<int64_t>(g_PacketPayload))
        ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_Sessions) g_Sessions->Stop();
  g_Sessions.reset();
  PrintSummary();
  i2p::log::Logger().Stop();
  return 0;
}
