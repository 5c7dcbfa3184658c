// What a user of the HTTP proxy feels: 32 MiB fetched with curl through the
// proxy of one router of the five-router loopback test network
// (tests/e2e/TestNetwork.h: a network namespace of its own with only `lo`,
// private network id, no reseed, no network clock), from a local web
// origin behind a server tunnel of another router, over client tunnels of
// VANTRO_FETCH_HOPS hops (default 3) through the other routers. Three
// fetches, each printed in MB/s with the routers' processor seconds, beside
// the floor of the same run: the same 32 MiB from the same origin to curl
// over plain loopback.
//
// Routers 1 and 2 are floodfills, 3 relays only, 4 hosts the site, 5 runs
// the HTTP proxy; all over NTCP2. The router program is VANTRO_BIN (default:
// the daemon of this build tree), so an older build can be measured by the
// same program. Run as root by bench/http_fetch_network.sh; without root the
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
constexpr uint16_t kProxyPort = 4444;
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

  std::string m_Curl;
};

std::string SiteSection(uint16_t originPort, int hops) {
  std::ostringstream s;
  s << "[site]\ntype=server\nhost=127.0.0.1\nport=" << originPort << "\nkeys=site.dat\n"
    << "inbound.length=" << hops << "\noutbound.length=" << hops << "\n";
  return s.str();
}

double MBps(size_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

TEST_F(HttpFetchNetwork, ThirtyTwoMebibytesThroughTheProxy) {
  const int hops = Hops();
  cpu_set_t cores;
  CPU_ZERO(&cores);
  sched_getaffinity(0, sizeof(cores), &cores);
  std::printf("router program %s; %d-hop client tunnels; %d cores allowed; load average %s\n",
              testutil::VantroBinary().c_str(), hops, CPU_COUNT(&cores), LoadAverage().c_str());

  auto routers = AddNTCP2Routers(1, 5, 2);
  // The lines the record exchange waits for are informational; the
  // measured run logs warnings only, as a user's router would mostly.
  for (auto* r : routers) r->SetOption("loglevel", "info");
  ASSERT_NO_FATAL_FAILURE(ExchangeRecords(routers));
  for (auto* r : routers) r->SetOption("loglevel", "warn");

  auto origin = Net().Start({"python3", std::string(VANTRO_SOURCE_DIR) + "/tests/e2e/py/site_origin.py",
                             "--lifetime", "3600"});
  ASSERT_TRUE(origin);
  testutil::WaitUntil([&] { return testutil::ListeningPort(origin->Result().out) || !origin->Running(); }, 60s);
  const uint16_t originPort = testutil::ListeningPort(origin->Result().out);
  ASSERT_NE(originPort, 0) << origin->Result().err;

  auto& host = *routers[kHost - 1];
  auto& client = *routers[kClient - 1];
  std::ofstream(host.DataDir() + "/tunnels.conf") << SiteSection(originPort, hops);
  client.SetOption("httpproxy.enabled", "true");
  client.SetOption("httpproxy.address", client.Host());
  client.SetOption("httpproxy.port", std::to_string(kProxyPort));
  client.SetOption("httpproxy.outproxy", "");
  for (auto dir : {"inbound", "outbound"}) client.SetOption(std::string("httpproxy.") + dir + ".length", std::to_string(hops));
  const auto started = std::chrono::steady_clock::now();
  for (auto* r : routers) ASSERT_TRUE(r->Start()) << r->Describe();

  // The site's address, from the keys its router makes at start.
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
  const std::string site = "http://" + names.lines[0].substr(0, names.lines[0].find(' ')) + ".b32.i2p";
  const std::string proxy = "http://" + client.Host() + ":" + std::to_string(kProxyPort);

  // Ready once a small page comes through: tunnels built both ways, the
  // site's lease set found.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Fetch(site + "/size/1024", proxy, 1024, 20).ok; }, 600s))
      << client.Describe() << "\n" << host.Describe();
  std::printf("first page through the proxy %.1f s after the start\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  const std::string big = "/size/" + std::to_string(kSize);
  for (int i = 1; i <= kFetches; i++) {
    auto floor = Fetch("http://127.0.0.1:" + std::to_string(originPort) + big, "", kSize, 120);
    ASSERT_TRUE(floor.ok) << floor.error;
    std::vector<double> before;
    for (auto* r : routers) before.push_back(CpuSeconds(r->Pid()));
    auto f = Fetch(site + big, proxy, kSize, 600);
    ASSERT_TRUE(f.ok) << f.error << "\n" << client.Describe();
    double cpu = 0;
    std::string each;
    for (size_t r = 0; r < routers.size(); r++) {
      const double used = CpuSeconds(routers[r]->Pid()) - before[r];
      cpu += used;
      char part[48];
      std::snprintf(part, sizeof(part), "%sr%d %.2f", r ? ", " : "", routers[r]->Index(), used);
      each += part;
    }
    std::printf("fetch %d: 32 MiB in %.2f s: %.2f MB/s (floor, curl from the origin over loopback: %.1f MB/s); "
                "routers' CPU %.2f s, %.3f s per MB (%s); load average %s\n",
                i, f.seconds, MBps(kSize, f.seconds), MBps(kSize, floor.seconds), cpu, cpu / (kSize / 1e6),
                each.c_str(), LoadAverage().c_str());
    std::fflush(stdout);
  }

  for (auto* r : routers) EXPECT_TRUE(r->Running()) << r->Describe();
  for (auto* r : routers) EXPECT_TRUE(r->Stop(30s)) << r->Describe();
}

}  // namespace
