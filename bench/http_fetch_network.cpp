// What a user feels: 32 MiB fetched with curl through the five-router
// loopback test network (tests/e2e/TestNetwork.h: a network namespace of its
// own with only `lo`, private network id, no reseed, no network clock), from
// a local web origin behind a server tunnel of one router, through a client
// tunnel of another and through that router's HTTP proxy, over tunnels of
// VANTRO_FETCH_HOPS hops (default 3) through the other routers. Three rounds,
// each fetch printed in MB/s with the routers' processor seconds, beside the
// floor of the same round: the same 32 MiB from the same origin to curl over
// plain loopback. A router whose HTTP proxy brings no page (older builds had
// none) is measured through its client tunnel alone.
//
// Routers 1 and 2 are floodfills, 3 relays only, 4 hosts the site, 5 runs
// the client tunnel and the HTTP proxy; all over NTCP2. The router program
// is VANTRO_BIN (default: the daemon of this build tree), so an older build
// can be measured by the same program. The routers log warnings only
// (VANTRO_FETCH_LOGLEVEL sets another level, to look at a run). Run as root by bench/http_fetch_network.sh; without root the
// namespace cannot be made and it says so. A benchmark, not a test: nothing
// is compared with a target, but a fetch that fails or brings wrong bytes
// fails the run.

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/Loopback.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kSize = 32u << 20;
constexpr int kFetches = 3;
constexpr uint16_t kProxyPort = 4444, kTunnelPort = 8100, kSitePort = 80;
constexpr int kHost = 4, kClient = 5;

int Hops() {
  const char* env = std::getenv("VANTRO_FETCH_HOPS");
  return env && *env ? std::atoi(env) : 3;
}

// Processor seconds of a process's threads so far (the first field of each
// thread's schedstat, in nanoseconds).
double CpuSeconds(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e9;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// True when the file holds the origin's /size/<n> answer: bytes 0..255 over again.
bool HoldsPattern(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 16);
  size_t at = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    for (std::streamsize i = 0; i < in.gcount(); i++, at++)
      if (static_cast<unsigned char>(buf[i]) != (at & 0xff)) return false;
  }
  return at == n;
}

struct Fetched {
  bool ok = false;
  double seconds = 0;
  std::string error;
};

class HttpFetchNetwork : public e2e::HarnessNetworkTest {
 protected:
  void SetUp() override {
    HarnessNetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_Curl = e2e::TestNamespace::SystemProgram("curl");
    ASSERT_FALSE(m_Curl.empty()) << "curl is not installed (scripts/install-deps.sh installs it)";
  }

  // curl in the namespace: url (through the proxy when given) to a file,
  // byte-checked; its wall time as curl measured it.
  Fetched Fetch(const std::string& url, const std::string& proxy, size_t n, int maxSeconds) {
    const std::string out = Net().Dir() + "/fetched";
    std::vector<std::string> args = {m_Curl, "-sS", "--fail", "--max-time", std::to_string(maxSeconds), "-o", out,
                                     "-w", "%{time_total}"};
    if (!proxy.empty()) args.insert(args.end(), {"-x", proxy});
    args.push_back(url);
    auto r = Net().Run(args, std::chrono::seconds(maxSeconds + 10));
    Fetched f;
    if (!r.exited || r.status != 0) {
      f.error = "curl " + url + ": " + (r.exited ? "status " + std::to_string(r.status) : "did not end") + ": " + r.err;
    } else if (!HoldsPattern(out, n)) {
      f.error = "curl " + url + ": the body is not the origin's " + std::to_string(n) + " bytes";
    } else {
      f.ok = true;
      f.seconds = std::atof(r.out.c_str());
    }
    std::filesystem::remove(out);
    return f;
  }

  // One 32 MiB fetch, printed with the processor time each router spent on it.
  void Measure(const char* what, const std::string& url, const std::string& proxy) {
    std::vector<double> before;
    for (auto* r : m_Routers) before.push_back(CpuSeconds(r->Pid()));
    auto f = Fetch(url, proxy, kSize, 600);
    ASSERT_TRUE(f.ok) << f.error << "\n" << m_Routers.back()->Describe();
    double cpu = 0;
    std::string each;
    for (size_t r = 0; r < m_Routers.size(); r++) {
      const double used = CpuSeconds(m_Routers[r]->Pid()) - before[r];
      cpu += used;
      char part[48];
      std::snprintf(part, sizeof(part), "%sr%d %.2f", r ? ", " : "", m_Routers[r]->Index(), used);
      each += part;
    }
    std::printf("  %s: 32 MiB in %.2f s: %.2f MB/s; routers' CPU %.2f s, %.3f s per MB (%s); load average %s\n",
                what, f.seconds, kSize / 1e6 / f.seconds, cpu, cpu / (kSize / 1e6), each.c_str(),
                LoadAverage().c_str());
    std::fflush(stdout);
  }

  std::string m_Curl;
  std::vector<e2e::TestRouter*> m_Routers;
};

std::string SiteSection(uint16_t originPort, int hops) {
  std::ostringstream s;
  s << "[site]\ntype=server\nhost=127.0.0.1\nport=" << originPort << "\ninport=" << kSitePort
    << "\nkeys=site.dat\ninbound.length=" << hops << "\noutbound.length=" << hops << "\n";
  return s.str();
}

std::string ClientSection(const std::string& address, const std::string& site, int hops) {
  std::ostringstream s;
  s << "[fetch]\ntype=client\naddress=" << address << "\nport=" << kTunnelPort << "\ndestination=" << site
    << "\ndestinationport=" << kSitePort << "\ninbound.length=" << hops << "\noutbound.length=" << hops << "\n";
  return s.str();
}

double MBps(size_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(HttpFetchNetwork, ThirtyTwoMebibytes) {
  const int hops = Hops();
  cpu_set_t cores;
  CPU_ZERO(&cores);
  sched_getaffinity(0, sizeof(cores), &cores);
  std::printf("router program %s; %d-hop tunnels; %d cores allowed; load average %s\n",
              testutil::VantroBinary().c_str(), hops, CPU_COUNT(&cores), LoadAverage().c_str());

  m_Routers = AddNTCP2Routers(1, 5, 2);
  // The lines the record exchange waits for are informational; the
  // measured run logs warnings only, as a user's router would mostly.
  for (auto* r : m_Routers) r->SetOption("loglevel", "info");
  ASSERT_NO_FATAL_FAILURE(ExchangeRecords(m_Routers));
  const char* level = std::getenv("VANTRO_FETCH_LOGLEVEL");
  for (auto* r : m_Routers) r->SetOption("loglevel", level && *level ? level : "warn");

  auto origin = Net().Start({"python3", std::string(VANTRO_SOURCE_DIR) + "/tests/e2e/py/site_origin.py",
                             "--lifetime", "3600"});
  ASSERT_TRUE(origin);
  testutil::WaitUntil([&] { return testutil::ListeningPort(origin->Result().out) || !origin->Running(); }, 60s);
  const uint16_t originPort = testutil::ListeningPort(origin->Result().out);
  ASSERT_NE(originPort, 0) << origin->Result().err;

  auto& host = *m_Routers[kHost - 1];
  auto& client = *m_Routers[kClient - 1];
  std::ofstream(host.DataDir() + "/tunnels.conf") << SiteSection(originPort, hops);
  const auto started = std::chrono::steady_clock::now();
  for (auto* r : m_Routers) {
    if (r == &client) continue;
    ASSERT_TRUE(r->Start()) << r->Describe();
  }

  // The site's address, from the keys its router makes at start; the client
  // tunnel is written for it.
  const std::string keys = host.DataDir() + "/site.dat";
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(keys, ec) > 0 && !ec;
      },
      60s))
      << host.Describe();
  auto names = testutil::RunPythonScript("e2e/py/record_name.py", {"destination " + keys}, true);
  ASSERT_PY_OK(names);
  ASSERT_EQ(names.lines.size(), 1u);
  const std::string b32 = names.lines[0].substr(0, names.lines[0].find(' ')) + ".b32.i2p";
  std::ofstream(client.DataDir() + "/tunnels.conf") << ClientSection(client.Host(), b32, hops);
  client.SetOption("httpproxy.enabled", "true");
  client.SetOption("httpproxy.address", client.Host());
  client.SetOption("httpproxy.port", std::to_string(kProxyPort));
  client.SetOption("httpproxy.outproxy", "");
  for (auto dir : {"inbound", "outbound"})
    client.SetOption(std::string("httpproxy.") + dir + ".length", std::to_string(hops));
  ASSERT_TRUE(client.Start()) << client.Describe();

  // Ready once a small page comes through: tunnels built both ways, the
  // site's lease set found.
  const std::string tunnel = "http://" + client.Host() + ":" + std::to_string(kTunnelPort);
  Fetched probe;
  ASSERT_TRUE(testutil::WaitUntil([&] { return (probe = Fetch(tunnel + "/size/1024", "", 1024, 20)).ok; }, 600s))
      << probe.error << "\n" << client.Describe() << "\n" << host.Describe();
  std::printf("first page through the client tunnel %.1f s after the start\n", Since(started));
  // The proxy has a destination of its own, with tunnels and a lookup of its own.
  const std::string site = "http://" + b32, proxy = "http://" + client.Host() + ":" + std::to_string(kProxyPort);
  const auto asked = std::chrono::steady_clock::now();
  const bool viaProxy =
      testutil::WaitUntil([&] { return (probe = Fetch(site + "/size/1024", proxy, 1024, 20)).ok; }, 120s);
  if (viaProxy)
    std::printf("first page through the HTTP proxy %.1f s later\n", Since(asked));
  else
    std::printf("HTTP proxy: not measured: no page through it in 120 s (%s)\n", probe.error.c_str());
  std::fflush(stdout);

  const std::string big = "/size/" + std::to_string(kSize);
  for (int i = 1; i <= kFetches; i++) {
    auto floor = Fetch("http://127.0.0.1:" + std::to_string(originPort) + big, "", kSize, 120);
    ASSERT_TRUE(floor.ok) << floor.error;
    std::printf("round %d: floor, curl from the origin over loopback: %.1f MB/s\n", i, MBps(kSize, floor.seconds));
    ASSERT_NO_FATAL_FAILURE(Measure("client tunnel", tunnel + big, ""));
    if (viaProxy) {
      ASSERT_NO_FATAL_FAILURE(Measure("HTTP proxy", site + big, proxy));
    }
  }

  for (auto* r : m_Routers) EXPECT_TRUE(r->Running()) << r->Describe();
  for (auto* r : m_Routers) EXPECT_TRUE(r->Stop(30s)) << r->Describe();
}

}  // namespace
