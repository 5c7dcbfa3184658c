#ifndef BENCH_BENCH_DATA_PHASE_H
#define BENCH_BENCH_DATA_PHASE_H

// What the transport data-phase benchmarks share: the figures they report
// (MB/s of I2NP payload and process CPU per MB), the meter that takes them,
// and the messages they send.

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "base/Log.h"
#include "crypto/ChaCha20Poly1305.h"
#include "i2np/I2NPProtocol.h"

namespace benchdata {

using Clock = std::chrono::steady_clock;

// User and system CPU seconds of the whole process or of the calling thread.
inline double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

struct Figures {
  double mbPerSecond = 0, cpuMsPerMB = 0, othersMsPerMB = 0;
};

// Wall clock, process CPU and this thread's CPU from construction to
// Measure. What the process spent beyond this thread is the other threads'
// work.
class Meter {
 public:
  bool Measure(benchmark::State& state, uint64_t bytes, Figures& f) {
    double wall = std::chrono::duration<double>(Clock::now() - m_Wall).count();
    double cpu = CpuSeconds(RUSAGE_SELF) - m_Cpu;
    double others = cpu - (CpuSeconds(RUSAGE_THREAD) - m_ThreadCpu);
    double mb = double(bytes) / 1e6;
    if (mb <= 0 || wall <= 0) return false;
    f = Figures{mb / wall, cpu * 1000 / mb, others * 1000 / mb};
    state.counters["MB/s"] = f.mbPerSecond;
    state.counters["CPU_ms/MB"] = f.cpuMsPerMB;
    return true;
  }

 private:
  Clock::time_point m_Wall = Clock::now();
  double m_Cpu = CpuSeconds(RUSAGE_SELF), m_ThreadCpu = CpuSeconds(RUSAGE_THREAD);
};

inline const std::vector<uint8_t>& RandomPayload() {
  static const std::vector<uint8_t> payload = [] {
    std::vector<uint8_t> b(60000);
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    return b;
  }();
  return payload;
}

// Garlic messages of size bytes of payload, numbered on from msgID. Without
// the header's checksum: the short header of the transports does not carry
// it, and a SHA-256 per message on the producing thread would cost about as
// much as the sessions' AEAD.
inline std::list<std::shared_ptr<i2p::I2NPMessage> > MakeBatch(size_t count, size_t size, uint32_t& msgID) {
  std::list<std::shared_ptr<i2p::I2NPMessage> > msgs;
  for (size_t i = 0; i < count; i++) {
    auto msg = i2p::NewI2NPMessage(size);
    msg->Concat(RandomPayload().data(), size);
    msg->FillI2NPMessageHeader(i2p::eI2NPGarlic, ++msgID, false);
    msgs.push_back(std::move(msg));
  }
  return msgs;
}

// ChaCha20-Poly1305 sealing and opening len bytes in place, with a context
// each made once: the floor of what a data phase spends per byte. False when
// a tag failed or nothing ran.
inline bool SealOpen(benchmark::State& state, size_t len, Figures& f) {
  std::vector<uint8_t> key(32), nonce(12, 0), buf(len + 16);
  RAND_bytes(key.data(), 32);
  RAND_bytes(buf.data(), static_cast<int>(len));
  i2p::crypto::AEADChaCha20Poly1305Encryptor enc;
  i2p::crypto::AEADChaCha20Poly1305Decryptor dec;
  std::vector<std::pair<uint8_t*, size_t> > pieces{{buf.data(), len}};
  Meter meter;
  for (auto _ : state) {
    enc.Encrypt(pieces, key.data(), nonce.data(), buf.data() + len);
    if (!dec.Decrypt(buf.data(), len, nullptr, 0, key.data(), nonce.data(), buf.data(), len)) {
      state.SkipWithError("the tag did not verify");
      return false;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  return meter.Measure(state, state.iterations() * len, f);
}

// The start of a data-phase benchmark's main: the heap, the log (warnings
// only) and the benchmark library. False when an argument is not understood.
inline bool Start(int& argc, char** argv) {
#if defined(__GLIBC__)
  // The messages of a batch are made on one thread and freed on another
  // once written, megabytes at a time; with glibc's default threshold each
  // batch would hand that heap back to the kernel and fault it in again, a
  // cost of this producer's pattern that would outweigh the data phase itself.
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
#endif
  i2p::log::Logger().SetLogLevel("warn");
  i2p::log::Logger().Start();
  benchmark::Initialize(&argc, argv);
  return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

}  // namespace benchdata

#endif
