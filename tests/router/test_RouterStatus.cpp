// Status, caps, bandwidth class, share and congestion of the own record, as
// the signed record carries them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/LogCapture.h"
#include "router/RouterContext.h"
#include "router/RouterTestHelpers.h"

namespace {

using namespace routertest;
using i2p::data::RouterInfo;

// Caps letters without the congestion letter.
std::string Base(const std::string& caps) {
  // D, E and G are dropped wherever they stand and the order of the rest is kept, so "PG" becomes
  // "P".
  std::string s;
  for (char c : caps)
    if (c != 'D' && c != 'E' && c != 'G') s += c;
  return s;
}

class RouterStatus : public RouterTest {};

// Each case sets the bandwidth by number or by letter, then checks that the limit, the context's
// own caps and the signed record agree on it.
TEST_F(RouterStatus, BandwidthClassesAndLimits) {
  StartRouter();
  struct Case {
    int kBps;    // 0: set by letter
    char letter;
    int limit;
    char published;  // the letter the signed record carries
  };
  // The numeric cases sit on both sides of each class edge: 128 still publishes L and 129 gives O,
  // 256 stays O and 257 gives P, 2048 stays P and 2049 gives X. A letter sets a fixed limit for
  // its class, so K gives 12 and N gives 128, yet both publish L.
  const std::vector<Case> cases = {
      {2049, 0, 2049, 'X'}, {2048, 0, 2048, 'P'}, {257, 0, 257, 'P'},  {256, 0, 256, 'O'},
      {129, 0, 129, 'O'},   {128, 0, 128, 'L'},   {49, 0, 49, 'L'},    {13, 0, 13, 'L'},
      {12, 0, 12, 'L'},     {0, 'Q', 48, 'L'},    {0, 'K', 12, 'L'},   {0, 'N', 128, 'L'},
      {0, 'O', 256, 'O'},   {0, 'P', 2048, 'P'},  {0, 'X', 1000000, 'X'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letter ? std::string("letter ") + c.letter : std::to_string(c.kBps) + " kB/s");
    if (c.letter)
      Ctx().SetBandwidth(c.letter);
    else
      Ctx().SetBandwidth(c.kBps);
    EXPECT_EQ(Ctx().GetBandwidthLimit(), c.limit);
    // One bare letter is expected: no R or U may follow the class, while a congestion letter would
    // be ignored here.
    EXPECT_EQ(Base(Ctx().GetCaps()), std::string(1, c.published));
    auto signed_ = Signed();
    // Stops the test here on a missing record, because the next lines dereference it.
    ASSERT_TRUE(signed_);
    EXPECT_FALSE(signed_->IsUnreachable());
    EXPECT_EQ(signed_->GetBandwidthCap(), c.published);
  }
  // the class below 13 kB/s is K even though it publishes L
  Ctx().SetBandwidth(12);
  EXPECT_EQ(Ctx().GetBandwidthClass(), 'K');
}

TEST_F(RouterStatus, ShareRatioIsClampedAndNoShareRejectsAll) {
  StartRouter();
  Ctx().SetBandwidth('P');
  struct Case {
    int given, stored;
    uint64_t transit;
  };
  // With class P the limit is 2048, so the transit share is 2048 * ratio / 100: a ratio of 50
  // gives 1024, and 250 is stored as 100 and gives 2048. The zero case must stay last, because the
  // checks after the loop rely on the ratio it leaves behind.
  for (const auto& c : {Case{-5, 0, 0}, Case{250, 100, 2048}, Case{50, 50, 1024}, Case{0, 0, 0}}) {
    SCOPED_TRACE(c.given);
    Ctx().SetShareRatio(c.given);
    EXPECT_EQ(Ctx().GetShareRatio(), c.stored);
    EXPECT_EQ(Ctx().GetTransitBandwidthLimit(), c.transit);
  }
  FakeServices services;
  Ctx().UpdateCongestion();
  // The bandwidth class stays P with nothing shared; only the G is added to it.
  EXPECT_EQ(Ctx().GetCaps(), "PG");
  EXPECT_EQ(Signed()->GetCongestion(), RouterInfo::eRejectAll);
}

// The letters change just above 70 and just above 90: 70 gives none, 71 and 90 give D, 91 gives E.
TEST_F(RouterStatus, CongestionLevels) {
  StartRouter();
  FakeServices services;
  struct Case {
    int tunnels, transports;
    bool acceptsTunnels;
    const char* letter;
    RouterInfo::Congestion congestion;
  };
  const std::vector<Case> cases = {
      {70, 0, true, "", RouterInfo::eLowCongestion},
      {71, 0, true, "D", RouterInfo::eMediumCongestion},
      {90, 0, true, "D", RouterInfo::eMediumCongestion},
      {91, 0, true, "E", RouterInfo::eHighCongestion},
      {0, 91, true, "E", RouterInfo::eHighCongestion},  // the larger of the two levels
      {0, 70, true, "", RouterInfo::eLowCongestion},
      {10, 95, false, "G", RouterInfo::eRejectAll},     // transit refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tunnels) + "/" + std::to_string(c.transports) +
                 (c.acceptsTunnels ? "" : " notransit"));
    services.tunnelsCongestion = c.tunnels;
    services.transportsCongestion = c.transports;
    Ctx().SetAcceptsTunnels(c.acceptsTunnels);
    // The level is the plain maximum even when transit is refused: the last case still reports 95,
    // though its letter is G and not E.
    EXPECT_EQ(Ctx().GetCongestionLevel(true), std::max(c.tunnels, c.transports));
    Ctx().UpdateCongestion();
    // No bandwidth is set in this test, so the class in front of the congestion letter is the
    // default L.
    EXPECT_EQ(Ctx().GetCaps(), std::string("L") + c.letter);
    EXPECT_EQ(Signed()->GetCongestion(), c.congestion);
  }
}

// Runs the whole sequence twice, each time on a freshly started router, first with IPv4 only and
// then with IPv6 enabled.
TEST_F(RouterStatus, FirewalledDropsTheFloodfillCapOnlyWithoutIPv6) {
  for (bool withV6 : {false, true}) {
    SCOPED_TRACE(withV6 ? "with IPv6" : "IPv4 only");
    StartRouter({"--host=127.0.0.1"});
    if (withV6) Ctx().SetSupportsV6(true);
    ASSERT_EQ(Ctx().SupportsV6(), withV6);
    Ctx().SetFloodfill(true);
    // Taking the floodfill role also lifts the published class from the default L to O.
    EXPECT_EQ(Ctx().GetCaps(), "Of");

    Ctx().SetStatus(i2p::eRouterStatusFirewalled);
    // The role itself survives being firewalled; what can disappear is the cap in the published
    // record. Without IPv6 the f goes and the class falls back from O to L, giving "LU".
    EXPECT_TRUE(Ctx().IsFloodfill());
    EXPECT_TRUE(Ctx().IsUnreachable());
    EXPECT_EQ(Ctx().GetCaps(), withV6 ? "OfU" : "LU");
    auto signed_ = Signed();
    EXPECT_EQ(signed_->IsFloodfill(), withV6);
    auto ssu2 = Ctx().GetRouterInfo().GetSSU2V4Address();
    ASSERT_TRUE(ssu2);
    // The IPv4 address is withdrawn in both rounds, so IPv6 support saves the floodfill cap but
    // not this address.
    EXPECT_FALSE(ssu2->published);
    EXPECT_FALSE(ssu2->IsIntroducer());

    // reachable again: the role comes back with the cap
    Ctx().SetStatus(i2p::eRouterStatusOK);
    EXPECT_EQ(Ctx().GetCaps(), "OfR");
    EXPECT_TRUE(Ctx().GetRouterInfo().GetSSU2V4Address()->published);
    EXPECT_TRUE(Signed()->IsFloodfill());
    // Ends this round so that the next StartRouter begins anew. The fixture calls TearDown once
    // more after the test body, so it has to cope with a router that is already gone.
    TearDown();
  }
}

TEST_F(RouterStatus, FloodfillRoleAndItsProperties) {
  StartRouter({"--host=127.0.0.1"});
  FakeServices services;
  services.numRouters = 1234;
  services.numLeaseSets = 56;
  // This pointer is kept for the whole test. The later checks through it work because the context
  // changes the address object in place instead of replacing it.
  auto ssu2 = Ctx().GetRouterInfo().GetSSU2V4Address();
  ASSERT_TRUE(ssu2 && ssu2->published);
  EXPECT_TRUE(ssu2->IsIntroducer());

  Ctx().UpdateStats();  // not a floodfill: nothing
  EXPECT_EQ(Ctx().GetRouterInfo().GetProperty("netdb.knownRouters"), "");

  Ctx().SetFloodfill(true);
  EXPECT_TRUE(Signed()->IsFloodfill());
  EXPECT_FALSE(ssu2->IsIntroducer());  // floodfills do not introduce
  Ctx().UpdateStats();
  EXPECT_EQ(Ctx().GetRouterInfo().GetProperty("netdb.knownRouters"), "1234");
  EXPECT_EQ(Ctx().GetRouterInfo().GetProperty("netdb.knownLeaseSets"), "56");
  // a floodfill publishing SSU2 again stays no introducer
  Ctx().PublishSSU2Address(ssu2->port + 1, true, true, false, 2);
  EXPECT_FALSE(ssu2->IsIntroducer());
  // Only introducing is given up by a floodfill; peer testing stays on.
  EXPECT_TRUE(ssu2->IsPeerTesting());

  Ctx().SetFloodfill(false);
  EXPECT_FALSE(Signed()->IsFloodfill());
  EXPECT_TRUE(ssu2->IsIntroducer());
  // Leaving the role removes both properties at once, without another UpdateStats; a property that
  // is absent reads as an empty string.
  EXPECT_EQ(Ctx().GetRouterInfo().GetProperty("netdb.knownRouters"), "");
  EXPECT_EQ(Ctx().GetRouterInfo().GetProperty("netdb.knownLeaseSets"), "");
}

TEST_F(RouterStatus, SettingTheSameStatusOnlyEndsTheTest) {
  StartRouter();
  testutil::LogCapture log;
  Ctx().SetError(i2p::eRouterErrorClockSkew);
  Ctx().SetTesting(true);
  EXPECT_TRUE(Ctx().GetTesting());
  EXPECT_EQ(Ctx().GetError(), i2p::eRouterErrorNone);  // a new test clears the error
  // Unknown is already the current status, so this call ends the test without logging a change.
  // That leaves the step to OK as the single change counted below.
  Ctx().SetStatus(i2p::eRouterStatusUnknown);
  EXPECT_FALSE(Ctx().GetTesting());
  Ctx().SetStatus(i2p::eRouterStatusOK);
  log.Flush();
  int changes = 0;
  for (const auto& l : log.Lines())
    if (l.find("Router: network status v4 changed") != std::string::npos) changes++;
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(log.Contains("info - Router: network status v4 changed Unknown -> OK"));

  // IPv6 keeps its own error, testing flag and status, and they follow the same rules as those for
  // IPv4.
  Ctx().SetErrorV6(i2p::eRouterErrorSymmetricNAT);
  Ctx().SetTestingV6(true);
  EXPECT_EQ(Ctx().GetErrorV6(), i2p::eRouterErrorNone);
  Ctx().SetStatusV6(i2p::eRouterStatusFirewalled);
  EXPECT_FALSE(Ctx().GetTestingV6());
  EXPECT_TRUE(log.WaitFor("info - Router: network status v6 changed Unknown -> Firewalled"));
}

TEST_F(RouterStatus, LimitedConnectivityAndMesh) {
  StartRouter();
  Ctx().SetStatus(i2p::eRouterStatusOK);
  EXPECT_EQ(Ctx().GetCaps(), "LR");
  EXPECT_FALSE(Ctx().IsLimitedConnectivity());
  // The second round enters its status from Mesh and not from OK, so the R and U letters have to
  // be worked out anew from "LRU" to "LU".
  for (auto status : {i2p::eRouterStatusProxy, i2p::eRouterStatusStan}) {
    SCOPED_TRACE(i2p::ROUTER_STATUS_NAMES[status]);
    Ctx().SetStatus(status);
    EXPECT_TRUE(Ctx().IsLimitedConnectivity());
    EXPECT_EQ(Ctx().GetCaps(), "LU");
    Ctx().SetStatus(i2p::eRouterStatusMesh);
    EXPECT_FALSE(Ctx().IsLimitedConnectivity());
    EXPECT_EQ(Ctx().GetCaps(), "LRU");
  }
}

}  // namespace
