// The SAM bridge beside what it stands on, in the same run: PING round
// trips over one greeted 127.0.0.1 connection against a bare echo server on
// the same kind of loop (one read, one write per line); DEST GENERATE of
// Ed25519 keys against making the keys alone; and a 32 MB fetch through a
// SAM stream (STREAM CONNECT of a session on one side of the in-process
// link of tests/support/StreamingLink.h to a server tunnel on the other)
// against the same fetch through a client tunnel to that server tunnel,
// with the CPU time per MB of each. The summary gives each figure, its
// floor and the target share of the floor.

#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <time.h>

#include <boost/asio/read.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "client/AddressBook.h"
#include "client/I2PTunnel.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "protocols/sam/SAMBridge.h"
#include "protocols/sam/SAMSession.h"
#include "support/StreamingLink.h"
#include "BenchTunnelPair.h"

namespace {

double g_EchoPerSecond = 0, g_PingPerSecond = 0, g_KeysPerSecond = 0, g_GeneratePerSecond = 0;
double g_TunnelMBps = 0, g_SamMBps = 0, g_TunnelCpuPerMB = 0, g_SamCpuPerMB = 0;

using Clock = std::chrono::steady_clock;

// The rounds per second of the loop that began at start, kept for the
// summary: a rate counter holds its raw count until the report divides it.
void Record(benchmark::State& state, Clock::time_point start, double& perSecond) {
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  perSecond = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
  state.counters["per_s"] = perSecond;
}

// A blocking client: one line out, one line back.
class LineClient {
 public:
  explicit LineClient(uint16_t port) {
    m_Fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(m_Fd);
      m_Fd = -1;
    }
  }
  ~LineClient() {
    if (m_Fd >= 0) close(m_Fd);
  }
  bool Ok() const { return m_Fd >= 0; }
  // The reply line, empty when the connection failed.
  std::string RoundTrip(const std::string& line) {
    if (send(m_Fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return "";
    for (;;) {
      auto lf = m_Pending.find('\n');
      if (lf != std::string::npos) {
        auto reply = m_Pending.substr(0, lf);
        m_Pending.erase(0, lf + 1);
        return reply;
      }
      char buf[4096];
      auto n = recv(m_Fd, buf, sizeof(buf), 0);
      if (n <= 0) return "";
      m_Pending.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int m_Fd = -1;
  std::string m_Pending;
};

// Echoes what it reads, one asynchronous read and one write at a time, on
// a thread of its own: the floor of a line protocol on such a loop.
class EchoServer {
 public:
  EchoServer() : m_Acceptor(m_Io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    m_Acceptor.async_accept([this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      m_Socket = std::make_unique<boost::asio::ip::tcp::socket>(std::move(s));
      m_Socket->set_option(boost::asio::ip::tcp::no_delay(true));
      Read();
    });
    m_Thread = std::thread([this] { m_Io.run(); });
  }
  ~EchoServer() {
    m_Io.stop();
    m_Thread.join();
  }
  uint16_t Port() const { return m_Acceptor.local_endpoint().port(); }

 private:
  void Read() {
    m_Socket->async_read_some(boost::asio::buffer(m_Buffer), [this](const boost::system::error_code& ec, size_t n) {
      if (ec) return;
      boost::asio::async_write(*m_Socket, boost::asio::buffer(m_Buffer, n),
                               [this](const boost::system::error_code& e, size_t) {
                                 if (!e) Read();
                               });
    });
  }

  boost::asio::io_context m_Io;
  boost::asio::ip::tcp::acceptor m_Acceptor;
  std::unique_ptr<boost::asio::ip::tcp::socket> m_Socket;
  char m_Buffer[8192];
  std::thread m_Thread;
};

void BM_LoopbackEcho(benchmark::State& state) {
  EchoServer server;
  LineClient client(server.Port());
  const auto start = Clock::now();
  for (auto _ : state)
    if (client.RoundTrip("PING bench\n").empty()) {
      state.SkipWithError("echo failed");
      break;
    }
  Record(state, start, g_EchoPerSecond);
}
BENCHMARK(BM_LoopbackEcho)->UseRealTime()->MinTime(1.0);

// A UDP port on 127.0.0.1 that nothing holds now.
uint16_t FreeUDPPort() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

// One greeted connection to a bridge of this process.
struct Bridge {
  Bridge() : bridge("127.0.0.1", 0, FreeUDPPort(), true) {
    bridge.Start();
    client = std::make_unique<LineClient>(bridge.GetTCPEndpoint().port());
    ok = client->Ok() && client->RoundTrip("HELLO VERSION MIN=3.0 MAX=3.3\n").rfind("HELLO REPLY RESULT=OK", 0) == 0;
  }
  ~Bridge() {
    client.reset();
    bridge.Stop();
  }
  i2p::client::SAMBridge bridge;
  std::unique_ptr<LineClient> client;
  bool ok = false;
};

void BM_SamPing(benchmark::State& state) {
  Bridge b;
  if (!b.ok) {
    state.SkipWithError("no greeting");
    return;
  }
  const auto start = Clock::now();
  for (auto _ : state)
    if (b.client->RoundTrip("PING bench\n") != "PONG bench") {
      state.SkipWithError("no pong");
      break;
    }
  Record(state, start, g_PingPerSecond);
}
BENCHMARK(BM_SamPing)->UseRealTime()->MinTime(1.0);

void BM_KeysAlone(benchmark::State& state) {
  const auto start = Clock::now();
  for (auto _ : state) {
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 0, true);
    benchmark::DoNotOptimize(keys);
  }
  Record(state, start, g_KeysPerSecond);
}
BENCHMARK(BM_KeysAlone)->UseRealTime()->MinTime(1.0);

void BM_SamDestGenerate(benchmark::State& state) {
  Bridge b;
  if (!b.ok) {
    state.SkipWithError("no greeting");
    return;
  }
  const auto start = Clock::now();
  for (auto _ : state)
    if (b.client->RoundTrip("DEST GENERATE SIGNATURE_TYPE=7\n").rfind("DEST REPLY PUB=", 0) != 0) {
      state.SkipWithError("no keys");
      break;
    }
  Record(state, start, g_GeneratePerSecond);
}
BENCHMARK(BM_SamDestGenerate)->UseRealTime()->MinTime(1.0);

using boost::asio::ip::tcp;

using benchorigin::BULK;
using benchorigin::Origin;

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The shared carrier, with the SAM session "bench" of a bridge on side 0.
struct StreamSetup {
  benchorigin::TunnelPair pair;
  std::unique_ptr<i2p::client::SAMBridge> bridge;

  StreamSetup() {
    bridge = std::make_unique<i2p::client::SAMBridge>("127.0.0.1", 0, FreeUDPPort(), false);
    bridge->Start();
    auto dest = pair.link->Side(0);
    dest->Acquire();
    bridge->AddSession(bridge->Own(new i2p::client::SAMSingleSession(*bridge, "bench", i2p::client::eSAMSessionTypeStream, dest)));
  }
  ~StreamSetup() {
    bridge->Stop();
    pair.Stop();
    bridge.reset();
  }
};

std::unique_ptr<StreamSetup> g_StreamSetup;  // made at the first use, ended before main returns

StreamSetup& TheStreamSetup() {
  if (!g_StreamSetup) g_StreamSetup = std::make_unique<StreamSetup>();
  return *g_StreamSetup;
}

// A connection that fetches through the client tunnel or, with sam, through
// a SAM stream; empty when it could not be made.
std::unique_ptr<tcp::socket> OpenFetch(boost::asio::io_context& io, bool sam) {
  auto& s = TheStreamSetup();
  auto sock = std::make_unique<tcp::socket>(io);
  const uint16_t port = sam ? s.bridge->GetTCPEndpoint().port() : s.pair.client->GetLocalEndpoint().port();
  boost::system::error_code ec;
  sock->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  sock->set_option(tcp::no_delay(true));
  timeval tv{60, 0};
  setsockopt(sock->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (!sam) {
    boost::asio::write(*sock, boost::asio::buffer("B", 1), ec);
    return ec ? nullptr : std::move(sock);
  }
  // the request rides in the segment of the STREAM CONNECT line
  const std::string lines = "HELLO VERSION MIN=3.0 MAX=3.3\n";
  const std::string connect =
      "STREAM CONNECT ID=bench DESTINATION=" + s.pair.link->Side(1)->GetIdentity()->ToBase64() + "\nB";
  boost::asio::write(*sock, boost::asio::buffer(lines), ec);
  std::string reply;
  char c;
  while (!ec && boost::asio::read(*sock, boost::asio::buffer(&c, 1), ec) == 1 && c != '\n') reply += c;
  if (reply.rfind("HELLO REPLY RESULT=OK", 0) != 0) return nullptr;
  boost::asio::write(*sock, boost::asio::buffer(connect), ec);
  reply.clear();
  while (!ec && boost::asio::read(*sock, boost::asio::buffer(&c, 1), ec) == 1 && c != '\n') reply += c;
  return reply == "STREAM STATUS RESULT=OK" ? std::move(sock) : nullptr;
}

void Fetch(benchmark::State& state, bool sam, double& mbps, double& cpuPerMB) {
  boost::asio::io_context io;
  std::vector<char> buf(1 << 16);
  size_t total = 0;
  const auto start = Clock::now();
  const double cpu = CpuSeconds();
  for (auto _ : state) {
    auto s = OpenFetch(io, sam);
    if (!s) {
      state.SkipWithError("no connection");
      return;
    }
    boost::system::error_code ec;
    size_t got = 0;
    while (!ec && got < BULK) got += s->read_some(boost::asio::buffer(buf), ec);
    if (got != BULK) {
      state.SkipWithError("the fetch ended early");
      return;
    }
    total += got;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double mb = static_cast<double>(total) / 1e6;
  mbps = seconds > 0 ? mb / seconds : 0;
  cpuPerMB = mb > 0 ? (CpuSeconds() - cpu) * 1000 / mb : 0;
  state.counters["MB_per_s"] = mbps;
  state.counters["cpu_ms_per_MB"] = cpuPerMB;
}

// The tunnel first, then SAM, so both meet the same link state.
void BM_TunnelFetch(benchmark::State& state) { Fetch(state, false, g_TunnelMBps, g_TunnelCpuPerMB); }
void BM_SamStreamFetch(benchmark::State& state) { Fetch(state, true, g_SamMBps, g_SamCpuPerMB); }
BENCHMARK(BM_TunnelFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SamStreamFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void Line(const char* what, double figure, const char* floorName, double floor, double target) {
  if (figure <= 0 || floor <= 0) {
    std::printf("%-24s not measured\n", what);
    return;
  }
  double share = figure / floor;
  std::printf("%-24s %10.0f /s  floor (%s) %10.0f /s  share %5.1f %%  target >= %.0f %%  %s\n", what, figure,
              floorName, floor, share * 100, target * 100, share >= target ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  i2p::log::Logger().SetLogLevel("error");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nSAM bridge beside its floor, same run:\n");
  Line("PING round trips", g_PingPerSecond, "bare echo", g_EchoPerSecond, 0.70);
  Line("DEST GENERATE (type 7)", g_GeneratePerSecond, "keys alone", g_KeysPerSecond, 0.90);
  if (g_SamMBps > 0 && g_TunnelMBps > 0) {
    double share = g_SamMBps / g_TunnelMBps;
    std::printf("%-24s %10.2f MB/s (CPU %.1f ms/MB)  floor (client tunnel) %10.2f MB/s (CPU %.1f ms/MB)  share %5.1f %%"
                "  target >= 80 %%  %s\n",
                "SAM stream, 32 MB fetch", g_SamMBps, g_SamCpuPerMB, g_TunnelMBps, g_TunnelCpuPerMB, share * 100,
                share >= 0.8 ? "met" : "NOT MET");
  } else {
    std::printf("%-24s not measured\n", "SAM stream, 32 MB fetch");
  }
  g_StreamSetup.reset();
  i2p::log::Logger().Stop();
  return 0;
}
