// Publishing the own record to floodfills, with doubles in place of the
// network database, the transports and the tunnels. The publishing steps
// run on the context's own "Router" thread; the tests start them there at
// once instead of waiting for their timers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "i2np/I2NPBuilders.h"
#include "router/RouterContext.h"
#include "router/RouterTestHelpers.h"

namespace {

using namespace routertest;
using Access = i2p::RouterContextTestAccess;

class RouterPublish : public RouterTest {
 protected:
  void SetUp() override {
    StartRouter();
    Ctx().Start();
  }
  void TearDown() override {
    if (m_Ctx) m_Ctx->Stop();
    RouterTest::TearDown();
  }
  void AddFloodfills(int n, bool published) {
    for (int i = 0; i < n; i++) services.floodfills.push_back(MakeFloodfill(published));
  }
  size_t IndexOf(const i2p::data::IdentHash& h) {
    for (size_t i = 0; i < services.floodfills.size(); i++)
      if (services.floodfills[i]->GetIdentHash() == h) return i;
    return SIZE_MAX;
  }
  // Waits for the router thread to have handled what was posted so far.
  void Sync() {
    Access::OnRouterThread(Ctx(), [] {});
  }

  FakeServices services;
};

TEST_F(RouterPublish, DirectlyToAConnectedFloodfillAndConfirmed) {
  AddFloodfills(2, false);
  services.connected = {services.floodfills[0]->GetIdentHash()};
  testutil::LogCapture log;
  Access::StartPublishCycle(Ctx());
  ASSERT_EQ(services.sent.Size(), 1u);
  auto sent = services.sent.At(0);
  EXPECT_EQ(sent.to, services.floodfills[0]->GetIdentHash());
  EXPECT_FALSE(sent.throughTunnel);
  ASSERT_TRUE(sent.msg->dropCallback);
  auto store = ReadDatabaseStore(*sent.msg);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->key, Ctx().GetIdentHash());
  EXPECT_EQ(store->type, 0);
  const uint32_t token = Access::ReplyToken(Ctx());
  ASSERT_NE(token, 0u);
  EXPECT_EQ(store->replyToken, token);
  EXPECT_EQ(store->replyTunnelID, 0u);  // the reply comes to us directly
  EXPECT_EQ(store->replyGateway, Ctx().GetIdentHash());
  EXPECT_TRUE(log.WaitFor("info - Router: Publishing our RouterInfo to " +
                          i2p::data::GetIdentHashAbbreviation(sent.to) +
                          ". reply token=" + std::to_string(token)));

  // a status for something else confirms nothing
  Ctx().ProcessDeliveryStatusMessage(i2p::CreateDeliveryStatusMsg(token + 1));
  Sync();
  EXPECT_EQ(Access::ReplyToken(Ctx()), token);
  EXPECT_FALSE(log.Contains("Publishing confirmed"));

  Ctx().ProcessDeliveryStatusMessage(i2p::CreateDeliveryStatusMsg(token));
  EXPECT_TRUE(log.WaitFor("info - Router: Publishing confirmed. reply token=" + std::to_string(token)));
  EXPECT_EQ(Access::ReplyToken(Ctx()), 0u);
  EXPECT_EQ(Access::NumExcluded(Ctx()), 0u);
  double due = Access::PublishTimerDue(Ctx());
  EXPECT_GT(due, 2330);
  EXPECT_LT(due, 2445);
  EXPECT_EQ(services.sent.Size(), 1u);
}

TEST_F(RouterPublish, DirectOrThroughTheExploratoryTunnels) {
  struct Case {
    const char* name;
    bool connected, published, restricted, limited;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"reachable", false, true, false, false, true},
      {"connected", true, false, false, false, true},
      {"connected, routes restricted", true, true, true, false, true},
      {"unreachable", false, false, false, false, false},
      {"routes restricted", false, true, true, false, false},
      {"limited connectivity", false, true, false, true, false},
  };
  services.pool = std::make_shared<FakePool>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.floodfills = {MakeFloodfill(c.published)};
    services.connected.clear();
    if (c.connected) services.connected.push_back(services.floodfills[0]->GetIdentHash());
    services.restricted = c.restricted;
    Ctx().SetStatus(c.limited ? i2p::eRouterStatusProxy : i2p::eRouterStatusUnknown);
    testutil::LogCapture log;
    size_t before = services.sent.Size();
    // the resend timer publishes whatever the status
    int delay = Access::ResendTimer(Ctx());
    if (c.direct) {
      ASSERT_EQ(services.sent.Size(), before + 1);
      EXPECT_FALSE(services.sent.At(before).throughTunnel);
      EXPECT_EQ(delay, i2p::ROUTER_INFO_CONFIRMATION_TIMEOUT);
    } else {
      // the pool has no tunnels
      EXPECT_EQ(services.sent.Size(), before);
      EXPECT_EQ(delay, 10000);
      EXPECT_TRUE(log.WaitFor(
          "warn - Router: Can't publish our RouterInfo. No tunnels. Try again in 10000 milliseconds"));
    }
  }
}

// Not reachable directly: garlic for the floodfill's key through an
// outbound tunnel, the reply through an inbound one. The independent model
// opens the garlic with the floodfill's key.
TEST_F(RouterPublish, ThroughTunnelsAsGarlicForTheFloodfill) {
  Bytes floodfillKey;
  services.floodfills = {MakeFloodfill(false, &floodfillKey), MakeFloodfill(false)};
  services.pool = std::make_shared<FakePool>();
  services.pool->outbound = std::make_shared<FakeTunnel>(services.sent, 300, 2);
  services.pool->inbound = std::make_shared<FakeTunnel>(services.sent, -1, 2);
  Access::StartPublishCycle(Ctx());
  ASSERT_EQ(services.sent.Size(), 1u);
  auto sent = services.sent.At(0);
  EXPECT_TRUE(sent.throughTunnel);
  EXPECT_EQ(sent.to, services.floodfills[0]->GetIdentHash());
  EXPECT_EQ(sent.tunnelID, 0u);  // to the floodfill itself at the tunnel's end
  EXPECT_EQ(sent.msg->GetTypeID(), i2p::eI2NPGarlic);
  EXPECT_TRUE(sent.msg->dropCallback) << "the garlic carries the store's drop action";
  const uint32_t token = Access::ReplyToken(Ctx());

  // the wait for the confirmation, seen on the next attempt: the measured
  // latency in milliseconds, and 250 ms per hop for the tunnel without one
  EXPECT_EQ(Access::ResendTimer(Ctx()), 1600 + 300 + 2 * 250);
  EXPECT_EQ(services.sent.Size(), 2u);

  auto opened = RunPyJson({testutil::SourceDir() + "/tests/garlic/py/ratchet_model.py", "open-router",
                           "--priv", ToHex(floodfillKey), "--msg",
                           ToHex(sent.msg->GetBuffer(), sent.msg->GetLength())});
  if (opened.skipped) ORACLE_UNAVAILABLE(opened.error);
  ASSERT_EQ(opened.error, "");
  ASSERT_EQ(opened.tree.get<std::string>("error", ""), "");
  int cloves = 0;
  for (const auto& [_, block] : opened.tree.get_child("blocks")) {
    auto clove = block.get_child_optional("clove");
    if (!clove) continue;
    cloves++;
    EXPECT_EQ(clove->get<int>("i2np_type"), i2p::eI2NPDatabaseStore);
    Bytes body = FromHex(clove->get<std::string>("body_hex"));
    auto store = i2p::CreateI2NPMessage(i2p::eI2NPDatabaseStore, body.data(), body.size());
    auto fields = ReadDatabaseStore(*store);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->key, Ctx().GetIdentHash());
    EXPECT_EQ(fields->replyToken, token);
    EXPECT_EQ(fields->replyTunnelID, services.pool->inbound->GetNextTunnelID());
    EXPECT_EQ(fields->replyGateway, services.pool->inbound->GetNextIdentHash());
  }
  EXPECT_EQ(cloves, 1);
}

TEST_F(RouterPublish, ADroppedStoreIsResentAtOnce) {
  AddFloodfills(3, true);
  Access::StartPublishCycle(Ctx());
  ASSERT_EQ(services.sent.Size(), 1u);
  const uint32_t first = Access::ReplyToken(Ctx());
  // a transport gives up on the message, on its own thread
  auto msg = services.sent.At(0).msg;
  std::thread([msg] { msg->Drop(); }).join();
  ASSERT_TRUE(services.sent.WaitForMore(1));
  auto again = services.sent.At(1);
  EXPECT_EQ(IndexOf(again.to), 1u);  // the next closest
  auto store = ReadDatabaseStore(*again.msg);
  ASSERT_TRUE(store);
  EXPECT_NE(store->replyToken, first);
  EXPECT_EQ(store->replyToken, Access::ReplyToken(Ctx()));
  // the resend replaced the armed one
  double due = Access::PublishTimerDue(Ctx());
  EXPECT_GT(due, 0.5);
  EXPECT_LT(due, 1.7);
}

TEST_F(RouterPublish, TheListOfTriedFloodfillsRestartsAfterTheFifteenth) {
  for (bool floodfill : {false, true}) {
    SCOPED_TRACE(floodfill ? "floodfill" : "not a floodfill");
    services.floodfills.clear();
    AddFloodfills(20, true);
    Ctx().SetFloodfill(floodfill);
    testutil::LogCapture log;
    const size_t start = services.sent.Size();
    Access::StartPublishCycle(Ctx());
    for (int n = 1; n < 17; n++) Access::ResendTimer(Ctx());
    std::vector<size_t> order;
    for (size_t i = start; i < services.sent.Size(); i++) order.push_back(IndexOf(services.sent.At(i).to));
    ASSERT_EQ(order.size(), 17u);
    // a floodfill skips itself too, so its list is full one attempt earlier
    const size_t restart = floodfill ? 15 : 16;
    for (size_t i = 0; i < order.size(); i++) {
      size_t expected = i < restart ? i : i - restart;
      EXPECT_EQ(order[i], expected) << "attempt " << i + 1;
    }
    EXPECT_TRUE(log.WaitFor("error - Router: Couldn't publish our RouterInfo to 15 closest routers. Try again"));
  }
}

TEST_F(RouterPublish, HiddenOrLimitedNeverPublishes) {
  AddFloodfills(2, true);
  struct Case {
    bool hidden;
    i2p::RouterStatus status;
  };
  for (const auto& c : {Case{true, i2p::eRouterStatusOK}, Case{false, i2p::eRouterStatusStan}}) {
    SCOPED_TRACE(c.hidden ? "hidden" : "stan");
    Ctx().SetHidden(c.hidden);
    Ctx().SetStatus(c.status);
    Access::StartPublishCycle(Ctx());
    EXPECT_EQ(services.sent.Size(), 0u);
    EXPECT_TRUE(services.excludedSizes.empty()) << "asked for a floodfill";
    double due = Access::PublishTimerDue(Ctx());
    EXPECT_GT(due, 2330);
    EXPECT_LT(due, 2445);
  }
}

TEST_F(RouterPublish, OfflineOrWithoutFloodfillsTriesAgainLater) {
  services.online = false;
  AddFloodfills(1, true);
  Access::StartPublishCycle(Ctx());
  EXPECT_TRUE(services.excludedSizes.empty());
  EXPECT_EQ(services.sent.Size(), 0u);
  double due = Access::PublishTimerDue(Ctx());
  EXPECT_GT(due, 5);
  EXPECT_LE(due, 10);

  services.online = true;
  services.floodfills.clear();
  testutil::LogCapture log;
  EXPECT_EQ(Access::ResendTimer(Ctx()), 10000);
  EXPECT_TRUE(log.WaitFor("warn - Router: Can't find floodfill to publish our RouterInfo"));
  EXPECT_EQ(Access::ReplyToken(Ctx()), 0u);
}

TEST_F(RouterPublish, NothingIsPostedBeforeStart) {
  i2p::RouterContext idle;
  testutil::LogCapture log;
  idle.ProcessGarlicMessage(i2p::CreateDeliveryStatusMsg(1));
  idle.ProcessDeliveryStatusMessage(i2p::CreateDeliveryStatusMsg(1));
  log.Flush();
  int lines = 0;
  for (const auto& l : log.Lines())
    if (l.find("error - Router: service is NULL") != std::string::npos) lines++;
  EXPECT_EQ(lines, 2);
}

}  // namespace
