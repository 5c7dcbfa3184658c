// Throughput of the I2CP server's receive path: an application on a
// 127.0.0.1 TCP connection sends SendMessage frames of one size (1 KB and
// 60 KB of Data body), and the session reads each frame (the payload
// synchronously when it is already there), runs the SendMessage handler
// and hands the body to a destination double that counts it. The session
// asked for no message status ("i2cp.messageReliability=none", nonce 0),
// so nothing flows back. Beside it the same frame bytes pass through a bare
// 127.0.0.1 TCP connection, written the same way and read in 64 KiB
// pieces, in the same run. Reported: MB/s of frame bytes (10^6 bytes, wall
// clock) for both, and their ratio; target: the session reaches at least
// 70 % of the bare connection's MB/s.

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Mapping.h"
#include "base/Timestamp.h"
#include "crypto/Signature.h"
#include "data/Identity.h"
#include "data/PrivateKeys.h"
#include "protocols/i2cp/I2CPFrames.h"
#include "protocols/i2cp/I2CPMessages.h"
#include "protocols/i2cp/I2CPServer.h"
#include "protocols/i2cp/I2CPSession.h"

namespace {

using namespace i2p::client;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Upper bound for one write, unless a single frame is larger. Writing many frames at once keeps
// the number of system calls low for small bodies too.
constexpr size_t kWriteSize = 256 * 1024;
constexpr size_t kBytesPerIteration = 16 * 1024 * 1024;
// The longest wait for the bytes of one iteration. If some never arrive, the benchmark ends with
// an error and does not hang.
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr double kTarget = 0.70;

// What reached the destination, in frame bytes; the waiter wakes at its mark.
class Counter {
 public:
  // Called by the receiving thread for each piece. It takes the mutex only once the total has
  // reached the mark, so the usual call costs two atomic operations. Taking the lock before
  // notifying closes the gap between the waiter's check and its sleep, where a wake-up would
  // otherwise be lost.
  void Add(size_t n) {
    uint64_t total = m_Bytes += n;
    if (total >= m_WakeAt.load()) {
      std::lock_guard<std::mutex> l(m_Mutex);
      m_Changed.notify_all();
    }
  }
  uint64_t Get() const { return m_Bytes.load(); }
  bool WaitFor(uint64_t bytes) {
    std::unique_lock<std::mutex> l(m_Mutex);
    // The mark is set under the lock and before the predicate reads the total. Either the waiter
    // sees the bytes already there, or the adding thread sees the mark and notifies; changing the
    // order could leave the waiter asleep until the deadline. Afterwards the mark returns to its
    // maximum, so later additions skip the mutex.
    m_WakeAt = bytes;
    bool ok = m_Changed.wait_until(l, Clock::now() + kDeadline, [&] { return m_Bytes.load() >= bytes; });
    m_WakeAt = UINT64_MAX;
    return ok;
  }

 private:
  std::atomic<uint64_t> m_Bytes{0}, m_WakeAt{UINT64_MAX};
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
};

// Counts every body handed to it as the frame that carried it.
class CountingDestination : public I2CPSessionDestination {
 public:
  // The counter is held by reference and must outlive the destination. frameOverhead is what
  // surrounds a body in its frame, so that adding it to each body gives the number of bytes the
  // sender wrote.
  CountingDestination(std::shared_ptr<const i2p::data::IdentityEx> identity, Counter& counter, size_t frameOverhead)
      : m_Identity(std::move(identity)), m_Counter(counter), m_Overhead(frameOverhead) {}
  void Start() override {}
  void Stop() override {}
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  bool IsReady() const override { return true; }
  // Runs the work at once on the calling thread, so the figure contains no hand-over to another
  // thread.
  void RunOnDestinationThread(std::function<void()> f) override { f(); }
  bool Reconfigure(const i2p::util::Mapping&) override { return true; }
  void SetEncryptionPrivateKey(uint16_t, const uint8_t*) override {}
  void SetECIESx25519EncryptionPrivateKey(uint16_t, const uint8_t*) override {}
  void LeaseSetCreated(const uint8_t*, size_t) override {}
  void LeaseSet2Created(uint8_t, const uint8_t*, size_t) override {}
  void SendMsgTo(const uint8_t* payload, size_t len, const i2p::data::IdentHash&, uint32_t) override {
    // Reads the last byte so that the body is really touched. len must be at least 1, which the
    // body sizes of 1024 and 60000 satisfy.
    benchmark::DoNotOptimize(payload[len - 1]);
    m_Counter.Add(len + m_Overhead);
  }
  bool SendMsg(const uint8_t*, size_t, std::shared_ptr<i2p::garlic::GarlicRoutingSession>, uint32_t) override {
    return false;
  }
  std::shared_ptr<i2p::data::LeaseSet> FindLeaseSet(const i2p::data::IdentHash&) override { return nullptr; }
  bool RequestDestination(const i2p::data::IdentHash&, RequestComplete) override { return false; }
  std::shared_ptr<LeaseSetDestination> GetLeaseSetDestination() override { return nullptr; }

 private:
  std::shared_ptr<const i2p::data::IdentityEx> m_Identity;
  Counter& m_Counter;
  size_t m_Overhead;
};

struct Figures {
  double mbPerSecond = 0;
};
// Keyed by body size, which pairs the two benchmarks in the summary. The library may call a
// benchmark several times while it looks for an iteration count; each call overwrites the entry,
// so the last one stands.
std::map<size_t, Figures> g_Session, g_Bare;

i2p::data::PrivateKeys Keys() {
  return i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 4, true);
}

Bytes Frame(uint8_t type, const Bytes& payload) {
  Bytes f(I2CP_HEADER_SIZE + payload.size());
  WriteI2CPFrameHeader(f.data(), type, payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + I2CP_HEADER_SIZE);
  return f;
}

// Builds the payload in order: identity, options, an 8-byte big-endian time in milliseconds, then
// the signature over all that precedes it. The 1024 spare bytes are room for the options, and the
// final resize cuts off what they did not use.
Bytes CreateSession(const i2p::data::PrivateKeys& keys) {
  auto identity = keys.GetPublic();
  i2p::util::Mapping options;
  options.Insert(I2CP_PARAM_MESSAGE_RELIABILITY, "none");
  Bytes p(identity->GetFullLen() + 1024 + 8 + keys.GetSignatureLen());
  size_t offset = identity->ToBuffer(p.data(), p.size());
  offset += options.ToBuffer(p.data() + offset, p.size() - offset);
  htobe64buf(p.data() + offset, i2p::util::GetMillisecondsSinceEpoch());
  offset += 8;
  keys.Sign(p.data(), int(offset), p.data() + offset);
  p.resize(offset + keys.GetSignatureLen());
  return p;
}

// SendMessage frames with bodies of size bytes, to fill about kWriteSize.
Bytes SendMessages(uint16_t sessionID, const i2p::data::IdentityEx& remote, size_t size, size_t& frameLen) {
  // The payload is the session id, the destination's identity, the body's length, the body and the
  // nonce, with the integers in big-endian order. The same random body is repeated in each frame
  // of the chunk.
  Bytes payload(2 + remote.GetFullLen() + 4 + size + 4);
  htobe16buf(payload.data(), sessionID);
  size_t offset = 2 + remote.ToBuffer(payload.data() + 2, payload.size() - 2);
  htobe32buf(payload.data() + offset, uint32_t(size));
  RAND_bytes(payload.data() + offset + 4, int(size));
  htobe32buf(payload.data() + offset + 4 + size, 0);  // nonce 0: no status
  Bytes frame = Frame(I2CP_SEND_MESSAGE_MESSAGE, payload);
  frameLen = frame.size();
  // Only whole frames go in, so the chunk can be sent again and again and the stream stays in
  // step. With bodies of 60000 bytes and a few hundred bytes around each, four frames fit in
  // 262144 bytes and a fifth would not. A frame above the limit is still added once, so the result
  // is never empty.
  Bytes out;
  while (out.size() + frame.size() <= kWriteSize || out.empty()) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// Blocks until one whole frame is there. The payload is resized to the length in the header; on
// false, type and payload must not be used.
bool ReadFrame(tcp::socket& s, uint8_t& type, Bytes& payload) {
  uint8_t header[I2CP_HEADER_SIZE];
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::buffer(header), ec);
  if (ec) return false;
  auto h = ReadI2CPFrameHeader(header);
  payload.resize(h.length);
  boost::asio::read(s, boost::asio::buffer(payload), ec);
  type = h.type;
  return !ec;
}

void BM_SessionReceive(benchmark::State& state) {
  size_t size = size_t(state.range(0));
  auto remote = Keys();
  size_t identityLen = remote.GetPublic()->GetFullLen();
  // the frame around a body: header, session id, identity, size, nonce
  size_t overhead = I2CP_HEADER_SIZE + 2 + identityLen + 4 + 4;
  // Declared before the server, because the destinations the server creates hold a reference to
  // it.
  Counter counter;
  I2CPServer server("127.0.0.1", 0, true, ServiceSources{nullptr, nullptr},
                    [&](boost::asio::io_context&, std::shared_ptr<I2CPSession>,
                        std::shared_ptr<const i2p::data::IdentityEx> identity, bool,
                        const i2p::util::Mapping&) -> std::shared_ptr<I2CPSessionDestination> {
                      return std::make_shared<CountingDestination>(std::move(identity), counter, overhead);
                    });
  server.Start();
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), server.GetLocalPort()), ec);
  if (!ec) s.set_option(tcp::no_delay(true), ec);
  // The protocol byte opens the connection and has to precede the first frame, so both go out in
  // one write.
  Bytes hello{I2CP_PROTOCOL_BYTE};
  auto create = Frame(I2CP_CREATE_SESSION_MESSAGE, CreateSession(Keys()));
  hello.insert(hello.end(), create.begin(), create.end());
  if (!ec) boost::asio::write(s, boost::asio::buffer(hello), ec);
  uint8_t type = 0;
  Bytes reply;
  // The reply holds a two-byte session id and a status byte, where 1 means created. The id is
  // needed below, since each SendMessage frame carries it.
  if (ec || !ReadFrame(s, type, reply) || type != I2CP_SESSION_STATUS_MESSAGE || reply.size() != 3 || reply[2] != 1) {
    state.SkipWithError("no session");
    server.Stop();
    return;
  }
  size_t frameLen = 0;
  Bytes chunk = SendMessages(bufbe16toh(reply.data()), *remote.GetPublic(), size, frameLen);
  uint64_t sent = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    // Whole chunks are written until at least 16 MiB have gone out, so an iteration can overshoot
    // by part of a chunk. The wait is for the running total since the start, and it keeps the
    // clock going until the last frame has been counted, not merely written.
    for (size_t n = 0; n < kBytesPerIteration && !ec; n += chunk.size()) sent += boost::asio::write(s, boost::asio::buffer(chunk), ec);
    if (ec || !counter.WaitFor(sent)) {
      state.SkipWithError("the frames did not all arrive");
      break;
    }
  }
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (sent && wall > 0) {
    g_Session[size].mbPerSecond = double(sent) / 1e6 / wall;
    state.counters["MB/s"] = g_Session[size].mbPerSecond;
  }
  s.close(ec);
  server.Stop();
}

void BM_BareLoopback(benchmark::State& state) {
  size_t size = size_t(state.range(0));
  auto remote = Keys();
  size_t frameLen = 0;
  // The session id can be any number here, as nothing parses these frames; they only have to match
  // the other benchmark's in size and layout.
  Bytes chunk = SendMessages(1, *remote.GetPublic(), size, frameLen);
  boost::asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket writer(io), reader(io);
  // One thread can connect first and accept afterwards, because the listening socket's backlog
  // completes the connection.
  writer.connect(acceptor.local_endpoint(), ec);
  if (!ec) acceptor.accept(reader, ec);
  if (!ec) writer.set_option(tcp::no_delay(true), ec);
  if (ec) {
    state.SkipWithError(ec.message().c_str());
    return;
  }
  Counter counter;
  std::thread readerThread([&] {
    Bytes buf(65536);
    boost::system::error_code e;
    for (;;) {
      size_t n = reader.read_some(boost::asio::buffer(buf), e);
      if (e) break;
      counter.Add(n);
    }
  });
  uint64_t sent = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    for (size_t n = 0; n < kBytesPerIteration && !ec; n += chunk.size())
      sent += boost::asio::write(writer, boost::asio::buffer(chunk), ec);
    if (ec || !counter.WaitFor(sent)) {
      state.SkipWithError("the bytes did not all arrive");
      break;
    }
  }
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // Closing the writer ends the reader's blocking read with an error, which leaves its loop. The
  // join has to come after it, or it would wait forever.
  writer.close(ec);
  readerThread.join();
  if (sent && wall > 0) {
    g_Bare[size].mbPerSecond = double(sent) / 1e6 / wall;
    state.counters["MB/s"] = g_Bare[size].mbPerSecond;
  }
}

// Wall time is used because much of the work happens on threads other than the one running the
// loop, whose processor time would not show it.
BENCHMARK(BM_SessionReceive)->Arg(1024)->Arg(60000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_BareLoopback)->Arg(1024)->Arg(60000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void PrintSummary() {
  if (g_Session.empty()) return;
  std::printf("\nI2CP SendMessage frames into a counting destination beside the same bytes over bare\n"
              "127.0.0.1 TCP. MB = 10^6 bytes of frames. Target: session >= %.0f %% of bare.\n",
              kTarget * 100);
  std::printf("%8s %13s %10s %11s %8s %8s\n", "body", "session MB/s", "bare MB/s", "floor MB/s", "ratio", "target");
  for (const auto& [size, f] : g_Session) {
    // A size without a bare figure, as when a filter left that benchmark out, shows a dash and no
    // verdict. With 2000 MB/s bare the floor is 1400, and a session at 1500 gives 75 % and meets
    // the target.
    double bare = g_Bare.count(size) ? g_Bare[size].mbPerSecond : 0;
    double ratio = bare > 0 ? f.mbPerSecond / bare : 0;
    std::printf("%8zu %13.1f %10.1f %11.1f %7.0f%% %8s\n", size, f.mbPerSecond, bare, bare * kTarget, ratio * 100,
                bare <= 0 ? "-" : (ratio >= kTarget ? "met" : "MISSED"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  i2p::log::Logger().SetLogLevel("warn");
  i2p::log::Logger().Start();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  i2p::log::Logger().Stop();
  return 0;
}
