/*
 * Checks how the daemon turns its bandwidth, transit limit and trust options into router settings.
 * The bandwidth and trust tests capture the log, apply the options, then compare both the daemon's
 * own log lines and the resulting state of the router context or the transports. The transit limit
 * is a plain calculation and is checked from a table. Context, transports and option values are
 * shared by the whole process, so each bandwidth case first sets a known class, and the trust
 * fixture puts everything back after each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Config.h"
#include "common/LogCapture.h"
#include "daemon/Daemon.h"
#include "data/Tag.h"
#include "router/RouterContext.h"
#include "transport/Transports.h"

namespace {

// The lines the daemon itself wrote ("Daemon: ..."), without time and thread.
std::vector<std::string> DaemonLines(testutil::LogCapture& log) {
  // The log has to be flushed before it is read, or lines that are still queued would be missing.
  log.Flush();
  std::vector<std::string> out;
  for (const auto& line : log.Lines()) {
    // The first slash ends the time and thread part. The search for the daemon's prefix starts
    // there, so lines of other components are skipped.
    auto pos = line.find("/");
    if (pos == std::string::npos || line.find(" - Daemon: ", pos) == std::string::npos) continue;
    out.push_back(line.substr(pos + 1));  // "level - text"
  }
  return out;
}

struct BandwidthCase {
  const char* option;
  bool floodfill;
  const char* line;  // the one daemon line expected, "" for none
  // Expected limit in kB/s once the option is applied. Smaller units are divided down to whole
  // kilobytes: 1500b gives 1 and 999b gives 0.
  int limit;
  char cls;
};

// Before each case the router holds N (128 kB/s): a text that is ignored must leave exactly that.
const std::vector<BandwidthCase> kBandwidthCases = {
    {"P", false, "info - Daemon: Bandwidth set to 2048KBps", 2048, 'P'},
    {"X", false, "info - Daemon: Bandwidth set to 1000000KBps", 1000000, 'X'},
    {"K", true, "info - Daemon: Bandwidth set to 12KBps", 12, 'K'},
    {"Q", false, "", 128, 'N'},
    {"p", false, "", 128, 'N'},
    {"abc", false, "", 128, 'N'},
    {"10 kb", false, "", 128, 'N'},
    {"2MB", false, "", 128, 'N'},  // units are lower case only
    {"-5", false, "", 128, 'N'},
    {"500", false, "info - Daemon: Bandwidth set to 500 KBps", 500, 'P'},
    {"0", false, "info - Daemon: Unexpected bandwidth 0. Set to 'low'", 48, 'L'},
    {"2mb", false, "", 2000, 'P'},
    {"1500b", false, "", 1, 'K'},
    {"999b", false, "", 0, 'K'},
    {"0kb", false, "", 0, 'K'},
    {"64kb", false, "", 64, 'M'},
    {"3gb", false, "", 3000000, 'X'},
    // 3000 * 1000000 does not fit in 32 bits and comes out negative
    {"3000gb", false, "info - Daemon: Unexpected bandwidth 3000gb. Set to 'low'", 48, 'L'},
    {"", true, "info - Daemon: Floodfill bandwidth set to 'extra'", 1000000, 'X'},
    {"", false, "info - Daemon: bandwidth set to 'low'", 48, 'L'},
};

TEST(DaemonBandwidthOption, Grammar) {
  testutil::LogCapture log;
  for (const auto& c : kBandwidthCases) {
    SCOPED_TRACE(std::string("bandwidth '") + c.option + "'" + (c.floodfill ? " floodfill" : ""));
    i2p::context.SetBandwidth('N');
    // Drops what was logged up to here, so that the lines collected below come from this one
    // option.
    log.Flush();
    log.Clear();
    i2p::util::ApplyBandwidthOption(c.option, c.floodfill);
    auto lines = DaemonLines(log);
    if (*c.line) {
      // Must be an ASSERT: the next line reads element 0, which exists only if the size is right.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    } else {
      // The message after << is evaluated only when the check fails, so lines[0] is not touched on
      // an empty list.
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
    EXPECT_EQ(i2p::context.GetBandwidthLimit(), c.limit);
    EXPECT_EQ(i2p::context.GetBandwidthClass(), c.cls);
  }
}

// The limit never comes out below 2, so 0 and 1 both become 2 while 3 stays. Doubling needs both
// flags: 25000 becomes 50000 only for a floodfill that kept the default.
TEST(DaemonTransitLimit, Table) {
  struct Case {
    uint32_t option;
    bool isDefault, floodfill;
    uint32_t limit;
  };
  const std::vector<Case> cases = {
      {25000, true, true, 50000},   // a floodfill that kept the default gets twice as many
      {25000, false, true, 25000},  // the same number given explicitly stays
      {25000, true, false, 25000},
      {1, false, false, 2},
      {0, false, true, 2},
      {3, false, true, 3},
      {100000, false, false, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.option) + (c.isDefault ? " default" : "") +
                 (c.floodfill ? " floodfill" : ""));
    EXPECT_EQ(i2p::util::TransitTunnelLimit(c.option, c.isDefault, c.floodfill), c.limit);
  }
}

// The trust options are read from the option table, so each case parses its own command line.
class DaemonTrustOptions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { i2p::config::Init(); }
  // Option values, route restrictions and hidden mode outlive a test, so each of them is reset for
  // the next one.
  void TearDown() override {
    i2p::config::ClearValues();
    i2p::transport::transports.RestrictRoutesToFamilies({});
    i2p::transport::transports.RestrictRoutesToRouters({});
    i2p::context.SetHidden(false);
  }
  void Parse(std::vector<std::string> args) {
    // The program name goes in before any pointer is taken, because inserting into the vector
    // moves the strings that argv points to.
    args.insert(args.begin(), "vantro");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // As in main, argv ends with a null pointer that is not part of the count.
    argv.push_back(nullptr);
    // Without this, options parsed by an earlier call could still be in force.
    i2p::config::ClearValues();
    i2p::config::ParseCmdline(static_cast<int>(args.size()), argv.data());
    i2p::config::Finalize();
  }
  static i2p::data::IdentHash SomeHash() {
    i2p::data::IdentHash h;
    for (size_t i = 0; i < 32; i++) h.data()[i] = static_cast<uint8_t>(i);
    return h;
  }
};

const char kNoTrusted[] = "error - Daemon: No trusted routers of families specified";
const char kTrustOn[] = "info - Daemon: Explicit trust enabled";

TEST_F(DaemonTrustOptions, EnabledWithNothingToTrustRestrictsNothing) {
  Parse({"--trust.enabled=true"});
  testutil::LogCapture log;
  i2p::util::ApplyTrustOptions();
  EXPECT_EQ(DaemonLines(log), (std::vector<std::string>{kTrustOn, kNoTrusted}));
  EXPECT_FALSE(i2p::transport::transports.RoutesRestricted());
  EXPECT_FALSE(i2p::context.IsHidden());
}

TEST_F(DaemonTrustOptions, OnlyInvalidRouterHashesHandOverAnEmptyList) {
  // A restriction set before must be replaced by the empty list, not left in place.
  i2p::transport::transports.RestrictRoutesToRouters({SomeHash()});
  ASSERT_TRUE(i2p::transport::transports.RoutesRestricted());
  // Neither text can be a router hash: 32 bytes take 44 characters in base64, and these have 8 and
  // 4.
  Parse({"--trust.enabled=true", "--trust.routers=notahash,AAAA"});
  testutil::LogCapture log;
  i2p::util::ApplyTrustOptions();
  EXPECT_EQ(DaemonLines(log),
            (std::vector<std::string>{kTrustOn,
                                      "info - Daemon: Setting restricted routes to use 0 trusted routers",
                                      kNoTrusted}));
  EXPECT_FALSE(i2p::transport::transports.RoutesRestricted());
}

TEST_F(DaemonTrustOptions, FamilyAloneIsEnough) {
  Parse({"--trust.enabled=true", "--trust.family=fam1,fam2"});
  testutil::LogCapture log;
  i2p::util::ApplyTrustOptions();
  // Naming a family is enough to avoid the error line, even though no restriction results from it.
  EXPECT_EQ(DaemonLines(log), (std::vector<std::string>{kTrustOn}));
  // the manager keeps only families that its family table knows: these two
  // have no certificate, so nothing is restricted
  EXPECT_FALSE(i2p::transport::transports.RoutesRestricted());
}

TEST_F(DaemonTrustOptions, ValidRouterHashesAreCounted) {
  const std::string good = SomeHash().ToBase64();
  ASSERT_EQ(good.size(), 44u);
  // The invalid entry between the two good ones is dropped without a daemon line. The same hash
  // given twice counts as 2, so the number is one of entries and not of distinct routers.
  Parse({"--trust.enabled=true", "--trust.routers=" + good + ",bad," + good, "--trust.hidden=true"});
  testutil::LogCapture log;
  i2p::util::ApplyTrustOptions();
  EXPECT_EQ(DaemonLines(log),
            (std::vector<std::string>{kTrustOn,
                                      "info - Daemon: Setting restricted routes to use 2 trusted routers",
                                      "info - Daemon: Hidden mode enabled"}));
  EXPECT_TRUE(i2p::transport::transports.RoutesRestricted());
  EXPECT_TRUE(i2p::context.IsHidden());
}

TEST_F(DaemonTrustOptions, DisabledIgnoresTheOthers) {
  // Everything but trust.enabled is given, including a valid hash and hidden mode, so a single
  // option applied on its own would show.
  Parse({"--trust.family=fam", "--trust.routers=" + SomeHash().ToBase64(), "--trust.hidden=true"});
  testutil::LogCapture log;
  i2p::util::ApplyTrustOptions();
  EXPECT_TRUE(DaemonLines(log).empty());
  EXPECT_FALSE(i2p::transport::transports.RoutesRestricted());
  EXPECT_FALSE(i2p::context.IsHidden());
}

}  // namespace
