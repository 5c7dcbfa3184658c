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
// packet; larger ones are cut into fragments. Each size runs twice: with each
// session flushed (its Ack sent, its resends walked) after every datagram it
// is handed, and flushed once after all the datagrams of a round, as the
// server flushes once it has drained its queue of received datagrams.
//
// Beside it runs our ChaCha20-Poly1305 sealing and opening of one full
// packet's payload (the session's maximum payload size) in place: the floor
// of what the data phase must spend per byte, since each packet is sealed
// once and opened once. The summary after the run shows them together.
//
// Then the same over real UDP sockets on 127.0.0.1: two servers in this
// process, each with its receiving thread and an "SSU2" thread of its own,
// beside a bare exchange of 1440-byte datagrams between two sockets in the
// same run (a sender thread kept within a window by a receiver thread's
// counts): the floor of what the sockets themselves cost. Beside the SSU2
// figures stand the datagrams lost in each run and where: a datagram lost
// costs a resend after the retransmission timeout, a wait the figures show.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <cstdio>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <sys/socket.h>

#include "BenchDataPhase.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "data/NetworkSettings.h"
#include "i2np/I2NPServices.h"
#include "support/SSU2LoopbackServer.h"
#include "support/SSU2MemoryPair.h"

namespace {

using benchdata::Figures;

constexpr size_t kBatchBytes = 256 * 1024;
constexpr size_t kMaxBatch = 512;
constexpr auto kArrivalDeadline = std::chrono::seconds(10);
constexpr size_t kWarmUpMessages = 500;  // of 16 KiB
// The received message IDs a session's clean-up pass keeps; more are cleared.
constexpr uint64_t kMessageIDsKept = 5000;

std::map<size_t, Figures> g_DataPhase, g_DataPhasePerRound, g_Sockets;
Figures g_BareUDP;
constexpr size_t kBareDatagram = 1440;
Figures g_AEAD, g_AEADQuickAck;
size_t g_PacketPayload = 0;
// A quick acknowledgement's payload on average: an Ack block without ranges
// (8 bytes) and a padding block of 0 to 31 bytes (3 + 15.5).
constexpr size_t kQuickAckPayload = 27;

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
  void SetFlushPerRound(bool perRound) { m_Pair.flushPerRound = perRound; }

 private:
  ssu2pair::MemoryPair m_Pair;
  uint64_t m_Arrived = 0, m_CleanedUpAt = 0;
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
  // The server's clean-up pass runs every 23 to 27 s and forgets the message
  // IDs a session has seen at once when they are more than 5000, as they are
  // at these rates. Run after every pass, it walked the table of up to 5000
  // IDs each time, a cost the server does not have; run once the table holds
  // more, it clears it as the server's pass does.
  if (m_Arrived - m_CleanedUpAt > kMessageIDsKept) {
    const uint64_t now = i2p::util::GetSecondsSinceEpoch();
    m_Pair.session->CleanUp(now);
    m_Pair.Bob()->CleanUp(now);
    m_CleanedUpAt = m_Arrived;
  }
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

void StopMemorySessions() {
  if (g_Sessions) g_Sessions->Stop();
  g_Sessions.reset();
}

}  // namespace

namespace {

// Batches of messages of the argument's size through sessions (in memory or
// over sockets), their figures kept in into.
template <class Sessions>
void PassBatches(benchmark::State& state, Sessions* sessions, const std::string& error,
                 std::map<size_t, Figures>& into) {
  const size_t size = static_cast<size_t>(state.range(0));
  if (!sessions || !sessions->IsUp()) {
    state.SkipWithError(sessions ? "the session has ended" : error.c_str());
    return;
  }
  const size_t batch = std::clamp<size_t>(kBatchBytes / size, 4, kMaxBatch);
  uint64_t sent = 0;
  benchdata::Meter meter;
  for (auto _ : state) {
    if (!sessions->Pass(batch, size)) {
      state.SkipWithError("messages did not arrive within the deadline");
      return;
    }
    sent += batch;
  }
  Figures f;
  if (meter.Measure(state, sent * size, f)) into[size] = f;
}

}  // namespace

// Arguments: the message size; 1 to flush once per round.
static void BM_SSU2DataPhase(benchmark::State& state) {
  const bool perRound = state.range(1) != 0;
  if (g_Sessions) g_Sessions->SetFlushPerRound(perRound);
  PassBatches(state, g_Sessions.get(), g_SessionsError, perRound ? g_DataPhasePerRound : g_DataPhase);
}
BENCHMARK(BM_SSU2DataPhase)
    ->ArgsProduct({{256,     // several to a packet
                    1024,    // whole, one or two to a packet
                    16384,   // a dozen fragments
                    60000},  // the largest, some 42 fragments
                   {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

namespace {

// What Bob's side dispatches, counted from Bob's "SSU2" thread.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t count = 0;

  void Add() {
    {
      std::lock_guard<std::mutex> l(mutex);
      count++;
    }
    cv.notify_all();
  }
  bool WaitFor(uint64_t target) {
    std::unique_lock<std::mutex> l(mutex);
    return cv.wait_for(l, kArrivalDeadline, [&] { return count >= target; });
  }
  uint64_t Get() {
    std::lock_guard<std::mutex> l(mutex);
    return count;
  }
};

// Alice's and Bob's servers on loopback sockets, joined by a real handshake,
// then each run by a thread of its own.
class SocketSessions {
 public:
  bool Start(std::string& error);
  void Stop();
  bool IsUp() const { return m_Session && m_Session->IsEstablished(); }
  bool Pass(size_t count, size_t size);
  // Datagrams lost so far, in both servers together, by where they went.
  struct Losses {
    uint64_t kernel = 0;     // the socket's receive buffer was full
    uint64_t queueFull = 0;  // read, but the queue to the "SSU2" thread was full
    uint64_t unsent = 0;     // the socket did not take them
    Losses operator-(const Losses& o) const { return {kernel - o.kernel, queueFull - o.queueFull, unsent - o.unsent}; }
  };
  Losses CountLosses();

 private:
  void Run(ssu2loop::LoopbackServer& server);

  ssu2loop::LoopbackServer m_Alice, m_Bob;
  std::shared_ptr<ssu2loop::KeyedSession> m_Session;
  Arrivals m_Arrived;
  std::atomic<bool> m_Stopping{false};
  std::thread m_AliceThread, m_BobThread;
  uint32_t m_MsgID = 0x40000000;
};

bool SocketSessions::Start(std::string& error) {
  i2p::I2NPRouterEntries entries;
  entries.ProcessGarlicMessage = [this](std::shared_ptr<i2p::I2NPMessage>) { m_Arrived.Add(); };
  i2p::SetI2NPRouterEntries(entries);
  i2p::data::SetCheckReserved(false);  // both are on 127.0.0.1
  if (m_Alice.Listen() == ssu2loop::Endpoint() || m_Bob.Listen() == ssu2loop::Endpoint()) {
    error = "no loopback socket";
    return false;
  }
  m_Session = m_Alice.ConnectTo(m_Bob.Record());
  if (!m_Session ||
      !ssu2loop::RunUntil({&m_Alice, &m_Bob}, [&] { return m_Session->IsEstablished() && !m_Bob.connected.empty(); },
                          std::chrono::seconds(20))) {
    error = "the handshake over loopback did not establish the session";
    return false;
  }
  m_Session->keepPayloads = false;
  m_Bob.Connected()->keepPayloads = false;
  m_AliceThread = std::thread([this] { Run(m_Alice); });
  m_BobThread = std::thread([this] { Run(m_Bob); });
  return true;
}

void SocketSessions::Run(ssu2loop::LoopbackServer& server) {
  while (!m_Stopping) server.Step(std::chrono::milliseconds(2));
}

bool SocketSessions::Pass(size_t count, size_t size) {
  auto msgs = std::make_shared<std::list<std::shared_ptr<i2p::I2NPMessage> > >(
      benchdata::MakeBatch(count, size, m_MsgID));
  const uint64_t target = m_Arrived.Get() + msgs->size();
  auto session = m_Session;
  boost::asio::post(m_Alice.GetService(), [session, msgs] { session->SendI2NPMessages(*msgs); });
  return m_Arrived.WaitFor(target);
}

SocketSessions::Losses SocketSessions::CountLosses() {
  Losses l;
  for (auto* server : {&m_Alice, &m_Bob}) {
    l.kernel += server->KernelDrops();
    const auto ours = server->GetLosses();
    l.queueFull += ours.queueFull;
    l.unsent += ours.unsent;
  }
  return l;
}

void SocketSessions::Stop() {
  m_Stopping = true;
  if (m_AliceThread.joinable()) m_AliceThread.join();
  if (m_BobThread.joinable()) m_BobThread.join();
  i2p::SetI2NPRouterEntries({});
}

std::unique_ptr<SocketSessions> g_SocketSessions;
std::string g_SocketSessionsError;

void StopMemorySessions();

// The servers start at the first run over sockets, once the runs in memory,
// whose arrivals the I2NP entries counted, are over.
void StartSocketSessions() {
  static bool started = false;
  if (started) return;
  started = true;
  StopMemorySessions();
  auto sessions = std::make_unique<SocketSessions>();
  if (sessions->Start(g_SocketSessionsError))
    g_SocketSessions = std::move(sessions);
  else
    sessions->Stop();
}

std::map<size_t, SocketSessions::Losses> g_SocketLosses;

void BM_SSU2Sockets(benchmark::State& state) {
  StartSocketSessions();
  SocketSessions::Losses before;
  if (g_SocketSessions) before = g_SocketSessions->CountLosses();
  PassBatches(state, g_SocketSessions.get(), g_SocketSessionsError, g_Sockets);
  if (g_SocketSessions) g_SocketLosses[static_cast<size_t>(state.range(0))] = g_SocketSessions->CountLosses() - before;
}

// Datagrams of kBareDatagram bytes from one loopback socket to another; the
// receiver answers every kBareAckEvery with its count, and the sender keeps
// at most kBareWindow unanswered, so that the socket buffers never overflow.
// Every wait on a socket ends after kBareWait: a lost datagram ends the run
// with an error instead of holding it.
constexpr uint64_t kBareAckEvery = 16, kBareWindow = 64;
constexpr timeval kBareWait{2, 0};

bool SetReceiveDeadline(boost::asio::ip::udp::socket& s) {
  return setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &kBareWait, sizeof(kBareWait)) == 0;
}

void BM_BareLoopbackUDP(benchmark::State& state) {
  using boost::asio::ip::udp;
  boost::asio::io_context io;
  boost::system::error_code ec;
  udp::socket sender(io), receiver(io);
  sender.open(udp::v4(), ec);
  if (!ec) receiver.open(udp::v4(), ec);
  if (!ec) sender.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) receiver.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) sender.connect(receiver.local_endpoint(), ec);
  if (!ec) receiver.connect(sender.local_endpoint(), ec);
  if (!ec && (!SetReceiveDeadline(sender) || !SetReceiveDeadline(receiver)))
    ec = boost::system::error_code(errno, boost::system::system_category());
  if (ec) {
    state.SkipWithError(ec.message().c_str());
    return;
  }
  // Plain send and recv: the socket's receive deadline holds for them, while
  // the library's blocking calls would wait on after it.
  const int in = receiver.native_handle(), out = sender.native_handle();
  std::atomic<bool> stopping{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(65536);
    uint64_t got = 0;
    while (!stopping) {
      if (recv(in, buf.data(), buf.size(), 0) <= 0) break;
      if (++got % kBareAckEvery == 0 && send(in, &got, sizeof(got), 0) < 0) break;
    }
  });
  std::vector<uint8_t> datagram(kBareDatagram, 0x5a);
  uint64_t sent = 0, answered = 0;
  bool failed = false;
  auto takeAnswer = [&] { failed = recv(out, &answered, sizeof(answered), 0) != sizeof(answered); };
  benchdata::Meter meter;
  for (auto _ : state) {
    for (size_t n = 0; n < kBatchBytes / kBareDatagram && !failed; n++) {
      while (sent - answered >= kBareWindow && !failed) takeAnswer();
      failed = failed || send(out, datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(datagram.size());
      sent++;
    }
    if (failed) break;
  }
  // the last counts, so that all that was sent has arrived
  while (!failed && answered + kBareAckEvery <= sent) takeAnswer();
  Figures f;
  if (failed)
    state.SkipWithError("a datagram or a count was lost");
  else if (meter.Measure(state, answered * kBareDatagram, f))
    g_BareUDP = f;
  stopping = true;
  send(out, datagram.data(), datagram.size(), 0);  // wakes the reader, or its deadline does
  reader.join();
}

}  // namespace

BENCHMARK(BM_SSU2Sockets)->Arg(1024)->Arg(16384)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoopbackUDP)->UseRealTime()->Unit(benchmark::kMillisecond);

namespace {

// Registered once the session's packet size is known.
void BM_ChaCha20Poly1305SealOpenPacket(benchmark::State& state) {
  Figures f;
  if (benchdata::SealOpen(state, static_cast<size_t>(state.range(0)), f)) g_AEAD = f;
}

void BM_ChaCha20Poly1305SealOpenQuickAck(benchmark::State& state) {
  Figures f;
  if (benchdata::SealOpen(state, kQuickAckPayload, f)) g_AEADQuickAck = f;
}
BENCHMARK(BM_ChaCha20Poly1305SealOpenQuickAck)->UseRealTime();

// CPU ms per MB of packet payload when each packet of payload bytes is also
// answered by a quick acknowledgement: the floor of the runs flushed per
// datagram, where the receiver acknowledges every data packet on its own.
double FloorWithQuickAcks(size_t payload) {
  if (g_AEAD.cpuMsPerMB <= 0 || g_AEADQuickAck.cpuMsPerMB <= 0 || !payload) return 0;
  const double packetMs = g_AEAD.cpuMsPerMB * static_cast<double>(payload) / 1e6;
  const double ackMs = g_AEADQuickAck.cpuMsPerMB * static_cast<double>(kQuickAckPayload) / 1e6;
  return (packetMs + ackMs) * 1e6 / static_cast<double>(payload);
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
  const double ackFloor = FloorWithQuickAcks(g_PacketPayload);
  std::printf("Target at 1 KiB and 16 KiB: MB/s ratio at least 0.50, CPU/AEAD CPU at most 2.50. Flushed per\n"
              "datagram, the receiver answers each data packet with a quick acknowledgement: with the seal +\n"
              "open of one (%zu bytes of payload: %.2f CPU ms/MB) per packet the floor is %.2f CPU ms/MB,\n"
              "beside which stands the last column.\n",
              kQuickAckPayload, g_AEADQuickAck.cpuMsPerMB, ackFloor);
  std::printf("%-10s %8s %10s %10s %11s %14s %14s\n", "flushed", "size", "SSU2 MB/s", "CPU ms/MB", "MB/s ratio",
              "CPU/AEAD CPU", "CPU/with acks");
  for (const auto* table : {&g_DataPhase, &g_DataPhasePerRound})
    for (const auto& [size, f] : *table)
      std::printf("%-10s %8zu %10.2f %10.2f %11s %14s %14s\n", table == &g_DataPhase ? "per dgram" : "per round",
                  size, f.mbPerSecond, f.cpuMsPerMB, Ratio(f.mbPerSecond, g_AEAD.mbPerSecond).c_str(),
                  Ratio(f.cpuMsPerMB, g_AEAD.cpuMsPerMB).c_str(),
                  table == &g_DataPhase ? Ratio(f.cpuMsPerMB, ackFloor).c_str() : "-");
  if (g_Sockets.empty()) return;
  std::printf("\nSSU2 over UDP sockets on 127.0.0.1 (two servers, each with a receiving and an \"SSU2\" thread)\n"
              "beside bare 127.0.0.1 UDP datagrams of %zu bytes in the same run: %.2f MB/s, %.2f CPU ms/MB.\n"
              "Floor per MB: the bare datagrams' CPU plus the AEAD's (%.2f ms). Datagrams lost in the\n"
              "run (both servers): at the socket's full receive buffer (the kernel's count), at the full\n"
              "queue to the \"SSU2\" thread, and refused by the socket when sent.\n",
              kBareDatagram, g_BareUDP.mbPerSecond, g_BareUDP.cpuMsPerMB, g_BareUDP.cpuMsPerMB + g_AEAD.cpuMsPerMB);
  std::printf("%8s %10s %10s %12s %13s %8s %8s %8s\n", "size", "SSU2 MB/s", "CPU ms/MB", "of bare MB/s",
              "CPU/floor CPU", "lost rcv", "queue", "unsent");
  const double floor = g_BareUDP.cpuMsPerMB > 0 ? g_BareUDP.cpuMsPerMB + g_AEAD.cpuMsPerMB : 0;
  for (const auto& [size, f] : g_Sockets) {
    const auto lost = g_SocketLosses[size];
    std::printf("%8zu %10.2f %10.2f %12s %13s %8llu %8llu %8llu\n", size, f.mbPerSecond, f.cpuMsPerMB,
                Ratio(f.mbPerSecond, g_BareUDP.mbPerSecond).c_str(), Ratio(f.cpuMsPerMB, floor).c_str(),
                static_cast<unsigned long long>(lost.kernel), static_cast<unsigned long long>(lost.queueFull),
                static_cast<unsigned long long>(lost.unsent));
  }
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
  StopMemorySessions();
  if (g_SocketSessions) g_SocketSessions->Stop();
  g_SocketSessions.reset();
  PrintSummary();
  i2p::log::Logger().Stop();
  return 0;
}
