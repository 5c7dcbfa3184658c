/*
 * Compares the daemon's status output with exact text: uptime, traffic totals, network status and
 * the whole main window. The printing functions write to a stream, so each test passes a lambda to
 * Text and checks the string that comes back. The main window test also sets the shutdown interval
 * on the shared daemon object and expects a process with no traffic, routers or tunnels.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/Daemon.h"

namespace {

template <typename F>
std::string Text(F f) {
  std::ostringstream s;
  f(s);
  return s.str();
}

TEST(StatusText, Uptime) {
  // Larger units that are zero are left out, while seconds are always printed. For example, 90061
  // is 86400 + 3600 + 60 + 1, one of each unit, and 86401 skips both hours and minutes.
  const std::vector<std::pair<int, std::string>> cases = {
      {90061, "1 days, 1 hours, 1 min, 1 seconds\n"},
      {86401, "1 days, 1 seconds\n"},
      {0, "0 seconds\n"},
      {59, "59 seconds\n"},
      {60, "1 min, 0 seconds\n"},
      {3600, "1 hours, 0 seconds\n"},
      {86400 * 3 + 61, "3 days, 1 min, 1 seconds\n"},
  };
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    // The init capture makes a plain variable of the structured binding, which a lambda cannot
    // capture by name before C++20.
    EXPECT_EQ(Text([&, seconds = seconds](std::ostream& s) { i2p::util::ShowUptime(s, seconds); }), text);
  }
}

TEST(StatusText, Transfered) {
  const uint64_t G = 1ull << 30;
  // Units step by 1024, and zero ones are dropped except bytes: 1049600 is 1048576 + 1024, hence 1
  // MB, 1 KB and 0 Bytes.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {1049600, "1 MB, 1 KB, 0 Bytes\n"},
      {0, "0 Bytes\n"},
      {1023, "1023 Bytes\n"},
      {1024, "1 KB, 0 Bytes\n"},
      {G, "1 GB, 0 Bytes\n"},
      {G + 5, "1 GB, 5 Bytes\n"},
      {G - 1, "1023 MB, 1023 KB, 1023 Bytes\n"},
      {5000 * G + (2ull << 20), "5000 GB, 2 MB, 0 Bytes\n"},  // gigabytes are not cut to 10 bits
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(Text([&, bytes = bytes](std::ostream& s) { i2p::util::ShowTransfered(s, bytes); }), text);
  }
}

TEST(StatusText, NetworkStatus) {
  struct Case {
    int status;
    bool testing;
    int error;
    const char* text;
  };
  // Numbers outside the known ranges must still print: status 6 or -1 reads "Unk", just as 2 does,
  // and error 6 or -1 adds no suffix.
  const std::vector<Case> cases = {
      {0, false, 0, "OK"},
      {1, true, 0, "FW (Test)"},
      {2, false, 0, "Unk"},
      {3, false, 1, "Proxy - Clock skew"},
      {4, false, 2, "Mesh - Offline"},
      {5, true, 3, "Stan (Test) - Symmetric NAT"},
      {0, false, 4, "OK - Full cone NAT"},
      {1, false, 5, "FW - No Descriptors"},
      {6, false, 6, "Unk"},
      {-1, false, -1, "Unk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text([&](std::ostream& s) {
                i2p::util::ShowNetworkStatus(s, c.status, c.testing, c.error);
              }),
              c.text);
  }
}

TEST(StatusText, MainWindowLayout) {
  auto& daemon = i2p::util::DaemonUnix::Instance();
  // No tunnel built yet: the tunnels' starting creation rate of 0.1.
  const std::string head = "\nStatus: Unk; Caps: [^;\n]*; Success Rate: 10%\nUptime: [0-9a-z, ]* seconds\n";
  const std::string tail =
      "Inbound: 0 KiB/s; Outbound: 0 KiB/s\n"
      "Received: 0 Bytes\nSent: 0 Bytes\n\n"
      "Routers: 0; Floodfills: 0; LeaseSets: 0\n"
      "Tunnels: In: 0; Out: 0; Transit: 0\n\n";

  daemon.gracefulShutdownInterval = 0;
  std::string idle = Text([](std::ostream& s) { i2p::util::PrintMainWindowText(s); });
  EXPECT_TRUE(std::regex_match(idle, std::regex(head + "\n" + tail))) << idle;

  // With an interval above zero, the countdown takes the place of the blank line in the idle
  // layout, in the same format as the uptime.
  daemon.gracefulShutdownInterval = 90061;
  std::string graceful = Text([](std::ostream& s) { i2p::util::PrintMainWindowText(s); });
  daemon.gracefulShutdownInterval = 0;
  EXPECT_TRUE(std::regex_match(
      graceful,
      std::regex(head + "Graceful shutdown, time left: 1 days, 1 hours, 1 min, 1 seconds\n" + tail)))
      << graceful;
}

}  // namespace
