// The manager's part in our builds: a build message whose ID is that of a
// pending inbound build completes it, a build reply completes a pending
// outbound one, anything else goes to the transit side or is dropped; the
// transit tunnels count towards the congestion level.

#include <gtest/gtest.h>

#include "BuildTestHelpers.h"
#include "TestTunnels.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "tunnel/Tunnel.h"

using namespace tunneltest;
using i2p::tunnel::InboundTunnel;
using i2p::tunnel::OutboundTunnel;

namespace {

// The one number serves as the model's reply ID, the key in the pending table and the ID of the
// reply message; the manager can match a reply to its build only while all three agree.
constexpr uint32_t REPLY_ID = 0x0BADCAFE;

// m_Transports is declared before m_Tunnels and so is destroyed after it, which keeps the
// transports alive for as long as the manager exists.
class TunnelsBuildDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { InitTestRouterContext(); }
  // Calls the handler directly on the test's own thread, with a list of one, so the tables can be
  // checked as soon as it returns.
  void Dispatch(MessagePtr msg) {
    i2p::I2NPMessageList msgs{std::move(msg)};
    m_Tunnels.HandleTunnelMessages(msgs);
  }
  ScopedTransports m_Transports;
  TestTunnels m_Tunnels;
};

}  // namespace

TEST_F(TunnelsBuildDispatchTest, ThePendingInboundBuildIsCompletedByItsOwnBuildMessage) {
  struct Case {
    int code;
    const char* line;
    i2p::tunnel::TunnelState state;
    int count;
  };
  // The first hop accepts in both cases; a single refusal, code 30 from the second hop, is enough
  // to fail the whole build.
  for (const auto& c : std::vector<Case>{{0, " has been created", i2p::tunnel::eTunnelStateEstablished, 1},
                                         {30, " has been declined", i2p::tunnel::eTunnelStateBuildFailed, 0}}) {
    SCOPED_TRACE(c.code);
    // A manager of its own for each case, not the fixture's, so that the tunnel count and the
    // queue size start from zero.
    TestTunnels tunnels;
    ModelBuild build;
    ASSERT_MODEL_OK(BuildThroughModel(*m_Transports, true, 2, REPLY_ID, {0, c.code}, build));
    auto tunnel = std::dynamic_pointer_cast<InboundTunnel>(build.tunnel);
    tunnels.AddPendingTunnel(REPLY_ID, tunnel);
    testutil::LogCapture log;
    i2p::I2NPMessageList msgs{MessageWith(i2p::eI2NPShortTunnelBuild, build.reply, REPLY_ID)};
    tunnels.HandleTunnelMessages(msgs);
    std::string id = std::to_string(tunnel->GetTunnelID());
    EXPECT_TRUE(log.WaitFor("Tunnel: ShortTunnelBuild reply for tunnel " + id));
    EXPECT_TRUE(log.WaitFor("Tunnel: Inbound tunnel " + id + c.line));
    EXPECT_EQ(tunnel->GetState(), c.state);
    EXPECT_EQ(tunnels.CountInboundTunnels(), c.count);
    // Checks both ways at once: the established tunnel must be found under its ID, the declined
    // one must not.
    EXPECT_EQ(tunnels.GetTunnel(tunnel->GetTunnelID()) == tunnel, c.count == 1);
    // a second one finds nothing pending: a request for the transit side
    msgs = {MessageWith(i2p::eI2NPVariableTunnelBuild, build.reply, REPLY_ID)};
    tunnels.HandleTunnelMessages(msgs);
    // Exactly one: the first message was not queued as well. It holds in the declined case too, so
    // a failed build also leaves the pending table.
    EXPECT_EQ(tunnels.GetTBMQueueSize(), 1u);
  }
}

TEST_F(TunnelsBuildDispatchTest, ABuildReplyCompletesThePendingOutboundBuild) {
  ModelBuild build;
  // The list of hop codes is left empty, and the build is expected to succeed.
  ASSERT_MODEL_OK(BuildThroughModel(*m_Transports, false, 3, REPLY_ID, {}, build));
  auto tunnel = std::dynamic_pointer_cast<OutboundTunnel>(build.tunnel);
  m_Tunnels.AddPendingTunnel(REPLY_ID, tunnel);
  EXPECT_FALSE(m_Tunnels.GetPendingInboundTunnel(REPLY_ID)) << "the tables are kept apart";
  testutil::LogCapture log;
  Dispatch(MessageWith(i2p::eI2NPOutboundTunnelBuildReply, build.reply, REPLY_ID));
  std::string id = std::to_string(tunnel->GetTunnelID());
  EXPECT_TRUE(log.WaitFor("Tunnel: TunnelBuildReply for tunnel " + id));
  EXPECT_TRUE(log.WaitFor("Tunnel: Outbound tunnel " + id + " has been created"));
  EXPECT_TRUE(tunnel->IsEstablished());
  EXPECT_EQ(m_Tunnels.CountOutboundTunnels(), 1);
  EXPECT_FALSE(m_Tunnels.GetTunnel(tunnel->GetTunnelID())) << "outbound tunnels are not in the table";

  // The same reply again, under the other reply type: the pending entry was used up by the first,
  // so the count must stay at 1.
  Dispatch(MessageWith(i2p::eI2NPVariableTunnelBuildReply, build.reply, REPLY_ID));
  EXPECT_TRUE(log.WaitFor("Tunnel: Pending tunnel for message " + std::to_string(REPLY_ID) + " not found"));
  EXPECT_EQ(m_Tunnels.CountOutboundTunnels(), 1);
}

TEST_F(TunnelsBuildDispatchTest, AnInboundTunnelWhoseIdIsTakenGoesNowhere) {
  auto tunnel = std::make_shared<InboundTunnel>(std::make_shared<i2p::tunnel::TunnelConfig>(PeersOf(MakeHops(1))));
  EventLog events;
  // The other tunnel has to take the ID first; the inbound one already has its ID on construction,
  // before any build.
  ASSERT_TRUE(m_Tunnels.AddTunnel(std::make_shared<RecordingTunnel>("other", tunnel->GetTunnelID(), events)));
  testutil::LogCapture log;
  m_Tunnels.AddInboundTunnel(tunnel);
  EXPECT_TRUE(log.WaitFor("Tunnel: Tunnel with id " + std::to_string(tunnel->GetTunnelID()) + " already exists"));
  EXPECT_EQ(m_Tunnels.CountInboundTunnels(), 0);
}

TEST_F(TunnelsBuildDispatchTest, TransitTunnelsMakeTheCongestionLevel) {
  // Three transit tunnels against a limit of four give the 75 expected below.
  m_Tunnels.SetMaxNumTransitTunnels(4);
  for (uint32_t id = 1; id <= 3; id++)
    ASSERT_TRUE(m_Tunnels.GetTransitSide().AddTransitTunnel(i2p::tunnel::CreateTransitTunnel(
        id, HashOf(1), 1, ZeroKey(), ZeroKey(), false, false)));
  EXPECT_EQ(m_Tunnels.CountTransitTunnels(), 3);
  EXPECT_EQ(m_Tunnels.GetTransitTunnels().size(), 3u);
  EXPECT_EQ(m_Tunnels.GetCongestionLevel(), 75);
}
