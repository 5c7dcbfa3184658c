// The local proxies beside a plain client tunnel on the same in-process link
// (tests/support/StreamingLink.h), in the same run: a local origin behind a
// server tunnel on one side, and on the other the client tunnel, the SOCKS
// proxy and the HTTP proxy, each reached by loopback clients. Per way in:
// 32 MB fetched through one connection (through the HTTP proxy a GET whose
// answer carries them), and connections per second (connect, SOCKS5 CONNECT
// where there is one, one byte there and back, or a GET of a one-byte
// answer, close). Target: each proxy figure at least 80 % of the tunnel's.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/Log.h"
#include "client/AddressBook.h"
#include "client/ServiceSources.h"
#include "destination/Destination.h"
#include "proxy/HTTPProxy.h"
#include "proxy/SOCKS.h"
#include "BenchTunnelPair.h"

namespace {

using boost::asio::ip::tcp;

using benchorigin::BULK;
using benchorigin::Origin;
constexpr size_t CONNECTIONS = 20;  // per timed round

class BenchNames : public i2p::client::NameResolver {
 public:
  explicit BenchNames(const i2p::data::IdentHash& ident) : m_Ident(ident) {}
  std::shared_ptr<const i2p::client::Address> ResolveName(const std::string& name) override {
    return name == "bench.i2p" ? std::make_shared<const i2p::client::Address>(m_Ident) : nullptr;
  }

 private:
  i2p::data::IdentHash m_Ident;
};

// The shared carrier, with the proxies on side 0.
struct Setup {
  benchorigin::TunnelPair pair;
  std::unique_ptr<BenchNames> names;
  std::shared_ptr<i2p::proxy::SOCKSServer> socks;
  std::shared_ptr<i2p::proxy::HTTPProxy> http;

  Setup() {
    names = std::make_unique<BenchNames>(pair.link->Side(1)->GetIdentHash());
    socks = std::make_shared<i2p::proxy::SOCKSServer>("SOCKS", "127.0.0.1", 0, false, "", 0, pair.link->Side(0));
    socks->SetSources({names.get(), nullptr});
    socks->Start();
    http = std::make_shared<i2p::proxy::HTTPProxy>("HTTP Proxy", "127.0.0.1", 0, "", false, false, pair.link->Side(0));
    http->SetSources({names.get(), nullptr});
    http->Start();
  }
  ~Setup() {
    http->Stop();
    socks->Stop();
    http.reset();
    socks.reset();
    pair.Stop();
  }
};

std::unique_ptr<Setup> g_Setup;  // made at the first use, ended before main returns

Setup& TheSetup() {
  if (!g_Setup) g_Setup = std::make_unique<Setup>();
  return *g_Setup;
}

enum class Way { eTunnel, eSOCKS, eHTTP };

// A connection through the tunnel, through a SOCKS5 CONNECT or to the HTTP
// proxy; empty when it could not be made.
std::unique_ptr<tcp::socket> Open(boost::asio::io_context& io, Way way) {
  auto& s = TheSetup();
  auto sock = std::make_unique<tcp::socket>(io);
  const bool socks = way == Way::eSOCKS;
  const uint16_t port = socks                 ? s.socks->GetLocalEndpoint().port()
                        : way == Way::eHTTP ? s.http->GetLocalEndpoint().port()
                                             : s.pair.client->GetLocalEndpoint().port();
  boost::system::error_code ec;
  sock->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  sock->set_option(tcp::no_delay(true));
  timeval tv{60, 0};
  setsockopt(sock->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (!socks) return sock;
  const std::string name = "bench.i2p";
  std::vector<uint8_t> hello = {5, 1, 0, 5, 1, 0, 3, uint8_t(name.size())};
  hello.insert(hello.end(), name.begin(), name.end());
  hello.push_back(0);
  hello.push_back(80);
  boost::asio::write(*sock, boost::asio::buffer(hello), ec);
  std::array<uint8_t, 12> reply;
  if (boost::asio::read(*sock, boost::asio::buffer(reply), ec) != reply.size() || reply[3] != 0) return nullptr;
  return sock;
}

const std::string kBulkGet = "GET http://bench.i2p/bulk HTTP/1.1\r\nHost: bench.i2p\r\n\r\n";
const std::string kSmallGet = "GET http://bench.i2p/small HTTP/1.1\r\nHost: bench.i2p\r\n\r\n";

// Reads an HTTP answer to its end: the bytes of its body (the head as the
// proxy's connection rewrote it does not count), 0 without a head.
size_t ReadHttpBody(tcp::socket& s, std::vector<char>& buf) {
  std::string head;
  size_t total = 0, headEnd = std::string::npos;
  boost::system::error_code ec;
  while (!ec) {
    const size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (headEnd == std::string::npos) {
      head.append(buf.data(), n);
      headEnd = head.find("\r\n\r\n");
    }
    total += n;
  }
  return headEnd == std::string::npos ? 0 : total - headEnd - 4;
}

void Bulk(benchmark::State& state, Way way) {
  boost::asio::io_context io;
  std::vector<char> buf(1 << 16);
  size_t total = 0;
  const bool http = way == Way::eHTTP;
  for (auto _ : state) {
    auto s = Open(io, way);
    if (!s) {
      state.SkipWithError("no connection");
      return;
    }
    boost::system::error_code ec;
    size_t got = 0;
    if (http) {
      boost::asio::write(*s, boost::asio::buffer(kBulkGet), ec);
      got = ReadHttpBody(*s, buf);
    } else {
      boost::asio::write(*s, boost::asio::buffer("B", 1), ec);
      while (!ec) got += s->read_some(boost::asio::buffer(buf), ec);
    }
    if (got != BULK) {
      state.SkipWithError("the fetch ended early");
      return;
    }
    total += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

void Connections(benchmark::State& state, Way way) {
  boost::asio::io_context io;
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    for (size_t i = 0; i < CONNECTIONS; i++) {
      auto s = Open(io, way);
      if (!s) {
        state.SkipWithError("no connection");
        return;
      }
      boost::system::error_code ec;
      if (way == Way::eHTTP) {
        boost::asio::write(*s, boost::asio::buffer(kSmallGet), ec);
        if (ReadHttpBody(*s, buf) != 1) {
          state.SkipWithError("no answer");
          return;
        }
        continue;
      }
      char c = 'e';
      boost::asio::write(*s, boost::asio::buffer(&c, 1), ec);
      if (boost::asio::read(*s, boost::asio::buffer(&c, 1), ec) != 1) {
        state.SkipWithError("no answer");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * CONNECTIONS));
}

// Each pair runs tunnel first, then proxy, so both meet the same link state.
void BM_TunnelBulk(benchmark::State& state) { Bulk(state, Way::eTunnel); }
void BM_SOCKSBulk(benchmark::State& state) { Bulk(state, Way::eSOCKS); }
void BM_HTTPBulk(benchmark::State& state) { Bulk(state, Way::eHTTP); }
void BM_TunnelConnections(benchmark::State& state) { Connections(state, Way::eTunnel); }
void BM_SOCKSConnections(benchmark::State& state) { Connections(state, Way::eSOCKS); }
void BM_HTTPConnections(benchmark::State& state) { Connections(state, Way::eHTTP); }
BENCHMARK(BM_TunnelBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SOCKSBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_HTTPBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_TunnelConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SOCKSConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_HTTPConnections)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Keeps each run's rate (bytes or items per second) for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value / 1e6;
      it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

// A proxy's figure beside its target (80 % of the tunnel's) and that floor.
void Line(const char* what, const char* unit, double proxy, double tunnel) {
  const double ratio = tunnel > 0 ? proxy / tunnel : 0;
  std::printf("%-30s %10.2f %-6s tunnel %10.2f  ratio %5.2f  target >= 0.80, floor %10.2f %-6s %s\n", what, proxy,
              unit, tunnel, ratio, 0.8 * tunnel, unit, tunnel > 0 && ratio >= 0.8 ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  i2p::log::Logger().SetLogLevel("none");
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  auto rate = [&](const char* name) {
    for (const auto& [n, v] : collector.rates)
      if (n.rfind(name, 0) == 0) return v;
    return 0.0;
  };
  std::printf("\nBeside a plain client tunnel on the same link (the floor each proxy is held to):\n");
  Line("SOCKS5 CONNECT, 32 MB fetch", "MB/s", rate("BM_SOCKSBulk"), rate("BM_TunnelBulk"));
  Line("SOCKS5 CONNECT, connections", "conn/s", rate("BM_SOCKSConnections"), rate("BM_TunnelConnections"));
  Line("HTTP proxy GET, 32 MB fetch", "MB/s", rate("BM_HTTPBulk"), rate("BM_TunnelBulk"));
  Line("HTTP proxy GET, connections", "conn/s", rate("BM_HTTPConnections"), rate("BM_TunnelConnections"));
  g_Setup.reset();
  return 0;
}
