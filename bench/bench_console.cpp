// The web console under load: main pages per second for 20 loopback clients
// at once, each asking for one page per connection as a browser's refresh
// does, beside the same server with pages that write nothing (what the
// connections themselves cost, the ceiling of the rate); and the resident
// memory that a started console adds over 10,000 pages.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Config.h"
#include "base/FS.h"
#include "base/Log.h"
#include "console/HTTPServer.h"
#include "console/RequestHandler.h"
#include "router/RouterContext.h"

namespace {

constexpr int kClients = 20;
constexpr int kPagesPerClient = 250;
constexpr int kMemoryPages = 10000;
constexpr double kTargetPagesPerSecond = 500;
constexpr long kTargetAddedKiB = 4096;

// A free loopback port (bound and let go).
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One page over its own connection; the bytes of the reply.
size_t FetchPage(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t total = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    static const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[16384];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

// Pages per second for kClients clients; every reply must have come.
double PagesPerSecond(uint16_t port) {
  std::atomic<int> failed{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++)
    clients.emplace_back([&] {
      for (int i = 0; i < kPagesPerClient; i++)
        if (FetchPage(port) == 0) failed++;
    });
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) std::printf("  %d pages got no reply\n", failed.load());
  return kClients * kPagesPerClient / seconds;
}

long VmRSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void InitRouter() {
  i2p::config::Init();
  const char* argv[] = {"vantro", "--loglevel=none"};
  i2p::config::ParseCmdline(2, const_cast<char**>(argv), true);
  i2p::config::Finalize();
  i2p::log::Logger().SetLogLevel("none");
  char dir[] = "/tmp/bench-console-XXXXXX";
  if (!mkdtemp(dir)) std::exit(1);
  const std::string data = std::string(dir) + "/data";
  i2p::fs::DetectDataDir(data);
  i2p::fs::Init();
  std::ifstream keys(std::string(VANTRO_SOURCE_DIR) + "/tests/router/vectors/router.keys", std::ios::binary);
  std::ofstream(data + "/router.keys", std::ios::binary) << keys.rdbuf();
  i2p::context.Init();
}

}  // namespace

int main() {
  InitRouter();
  std::printf("Web console, %d loopback clients, one page per connection:\n", kClients);

  const uint16_t emptyPort = FreePort();
  auto empty =
      std::make_unique<i2p::http::HTTPServer>("127.0.0.1", emptyPort, std::make_unique<i2p::http::ConsoleSite>());
  empty->Start();
  const double ceiling = PagesPerSecond(emptyPort);
  empty.reset();

  const long before = VmRSSKiB();
  const uint16_t port = FreePort();
  i2p::http::HTTPServer console("127.0.0.1", port);
  console.Start();
  const size_t pageBytes = FetchPage(port);
  const double rate = PagesPerSecond(port);
  std::printf("  main pages: %.0f pages/s (%zu bytes each), target >= %.0f pages/s, %s; floor (empty pages, the "
              "connections alone): %.0f pages/s\n",
              rate, pageBytes, kTargetPagesPerSecond, rate >= kTargetPagesPerSecond ? "met" : "NOT MET", ceiling);

  for (int i = kClients * kPagesPerClient; i < kMemoryPages; i++) FetchPage(port);
  const long added = VmRSSKiB() - before;
  std::printf("  VmRSS added by the started console over %d pages: %ld KiB, target <= %ld KiB, %s\n", kMemoryPages,
              added, kTargetAddedKiB, added <= kTargetAddedKiB ? "met" : "NOT MET");
  console.Stop();
  return 0;
}
