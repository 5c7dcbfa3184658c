// The SSU2 server's periodic passes with test sessions: ending idle sessions,
// cleaning the tables and pools, and the resend pass with its early stop.

#include <gtest/gtest.h>

#include "SSU2TestHelpers.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "support/SSU2SessionTestHelpers.h"

namespace {

using namespace std::chrono_literals;
using namespace i2p::transport;
using ssu2test::Endpoint;
using ssu2test::TestServer;
using ssu2test::TestSession;

Endpoint TimerEp(const std::string& host, uint16_t port) { return Endpoint(boost::asio::ip::make_address(host), port); }

// Last activity lies 10 s back against a 5 s timeout, so the session has expired by a margin that
// a ticking second cannot undo.
void MakeIdle(TestSession& s) {
  s.SetTerminationTimeout(5);
  s.SetLastActivityTimestamp(i2p::util::GetSecondsSinceEpoch() - 10);
}

TEST(SSU2Timers, IdleSessionsEnd) {
  TestServer server;
  auto established = server.AddTestSession(1, eSSU2SessionStateEstablished);
  auto handshaking = server.AddTestSession(2, eSSU2SessionStateSessionCreatedSent);
  auto busy = server.AddTestSession(3, eSSU2SessionStateEstablished);
  // Left out of MakeIdle, yet expected to finish in the same pass: being in the Closing state is
  // enough.
  auto closing = server.AddTestSession(4, eSSU2SessionStateClosing);
  MakeIdle(*established);
  MakeIdle(*handshaking);
  // Pending sessions are looked up by remote endpoint, so it has to be set before the session is
  // added.
  auto pending = std::make_shared<TestSession>(server);
  pending->SetRemoteEndpoint(TimerEp("127.0.0.5", 5000));
  MakeIdle(*pending);
  ASSERT_TRUE(server.AddPendingOutgoingSession(pending));
  server.HandleTerminationTimer({});
  // Idle but established: it gets a reason and moves to Closing, and is not done in this pass.
  EXPECT_EQ(established->LastTerminationReason(), eSSU2TerminationReasonIdleTimeout);
  EXPECT_EQ(established->GetState(), eSSU2SessionStateClosing);
  EXPECT_EQ(established->doneCalls, 0);
  // Mid-handshake there is no termination exchange: the session is done at once and sends no data.
  EXPECT_EQ(handshaking->doneCalls, 1);
  EXPECT_TRUE(handshaking->dataSent.empty());
  EXPECT_EQ(busy->doneCalls, 0);
  EXPECT_EQ(busy->cleanUps, 1);
  EXPECT_EQ(closing->doneCalls, 1);
  EXPECT_FALSE(server.FindPendingOutgoingSession(pending->GetRemoteEndpoint()));
  EXPECT_EQ(pending->doneCalls, 0) << "a pending session only leaves the table";
  // Done has been called, but the Terminated state and the smaller table are checked only once the
  // queued work has run.
  server.Poll();
  EXPECT_EQ(handshaking->GetState(), eSSU2SessionStateTerminated);
  EXPECT_EQ(closing->GetState(), eSSU2SessionStateTerminated);
  // handshaking and closing are gone; established, now Closing, and busy remain.
  EXPECT_EQ(server.m_Sessions.size(), 2u);
}

TEST(SSU2Timers, CleanupDropsStaleEntriesAndReleasesThePools) {
  testutil::LogCapture log;
  TestServer server;
  // Ages are set around the limits: 61 s against the 60 s for peer tests, token expiry 1 s past or
  // 100 s ahead.
  const uint64_t now = i2p::util::GetSecondsSinceEpoch();
  auto live = server.AddTestSession(1, eSSU2SessionStateEstablished);
  auto gone = std::make_shared<TestSession>(server);
  server.AddRelay(10, live);
  server.AddRelay(11, gone);
  server.AddPeerTest(20, live, now);
  server.AddPeerTest(21, live, now - 61);
  // Fresh, so only the loss of its session can get it dropped; 21 is the reverse, a live session
  // with an old entry.
  server.AddPeerTest(22, gone, now);
  server.AddRequestedPeerTest(30, live, now);
  server.AddRequestedPeerTest(31, live, now - 61);
  const auto a = TimerEp("10.1.1.1", 1), b = TimerEp("10.1.1.2", 1);
  server.m_ConnectedRecently[a] = now - 161;
  server.m_ConnectedRecently[b] = now - 100;
  server.UpdateOutgoingToken(a, 1, static_cast<uint32_t>(now - 1));
  server.UpdateOutgoingToken(b, 2, static_cast<uint32_t>(now + 100));
  server.m_IncomingTokens[a] = {3, static_cast<uint32_t>(now - 1)};
  server.m_IncomingTokens[b] = {4, static_cast<uint32_t>(now + 100)};
  {
    // s dies at the end of this block, so the pass finds a router hash entry whose session no
    // longer exists.
    auto keys = ssu2session::NewRouterKeys();
    auto s = std::make_shared<TestSession>(server);
    s->SetRemoteIdentity(keys.GetPublic());
    server.AddSessionByRouterHash(s);
    EXPECT_EQ(server.m_SessionsByRouterHash.size(), 1u);
  }
  // Drops the test's own last reference, leaving relay 11 and peer test 22 without a session.
  gone.reset();
  // The pools must hold free objects before the pass, otherwise the HasFree checks after it would
  // succeed without anything being released.
  server.m_PacketsPool.ReleaseMt(server.NewPacket());
  server.GetSentPacketsPool().Release(server.GetSentPacketsPool().Acquire());
  server.GetFragmentsPool().Release(server.GetFragmentsPool().Acquire());
  server.GetSentPacketsPool().AcquireShared().reset();
  server.GetFragmentsPool().AcquireShared().reset();
  ASSERT_TRUE(server.m_PacketsPool.HasFreeMt());
  ASSERT_TRUE(server.GetSentPacketsPool().HasFreeShared());

  server.HandleCleanupTimer({});
  EXPECT_EQ(server.m_Relays.size(), 1u);
  EXPECT_EQ(server.m_Relays.count(10), 1u);
  EXPECT_EQ(server.m_PeerTests.size(), 1u);
  EXPECT_EQ(server.m_PeerTests.count(20), 1u);
  EXPECT_TRUE(log.WaitFor("SSU2: Peer test nonce 21 was not responded in 60 seconds or session invalid. Deleted"));
  EXPECT_EQ(server.m_RequestedPeerTests.size(), 1u);
  EXPECT_EQ(server.m_ConnectedRecently.size(), 1u);
  EXPECT_EQ(server.m_ConnectedRecently.count(b), 1u);
  EXPECT_EQ(server.m_OutgoingTokens.size(), 1u);
  EXPECT_EQ(server.m_IncomingTokens.size(), 1u);
  EXPECT_EQ(server.m_IncomingTokens.count(b), 1u);
  EXPECT_TRUE(server.m_SessionsByRouterHash.empty());
  EXPECT_FALSE(server.m_PacketsPool.HasFreeMt());
  EXPECT_FALSE(server.GetSentPacketsPool().HasFree());
  EXPECT_FALSE(server.GetFragmentsPool().HasFree());
  EXPECT_FALSE(server.GetSentPacketsPool().HasFreeShared());
  EXPECT_FALSE(server.GetFragmentsPool().HasFreeShared());
}

// The resend timer's remaining time lies within [low, high] of when the pass ran.
void ExpectNextResendWithin(TestServer& server, std::chrono::steady_clock::time_point before,
                            std::chrono::steady_clock::time_point after, std::chrono::milliseconds low,
                            std::chrono::milliseconds high) {
  // The pass set the expiry at some moment between before and after, so the lower bound counts
  // from before and the upper from after; a slow run widens the window instead of failing.
  const auto expiry = server.m_ResendTimer.expiry();
  EXPECT_GE(expiry, before + low);
  EXPECT_LE(expiry, after + high);
}

TEST(SSU2Timers, AResendPassStopsPast128AndComesBackSoon) {
  TestServer server;
  std::vector<std::shared_ptr<TestSession> > sessions;
  for (uint64_t id = 1; id <= 5; id++) {
    sessions.push_back(server.AddTestSession(id, eSSU2SessionStateEstablished));
    sessions.back()->resendResult = 50;
  }
  auto pending = std::make_shared<TestSession>(server);
  pending->SetRemoteEndpoint(TimerEp("127.0.0.6", 6000));
  ASSERT_TRUE(server.AddPendingOutgoingSession(pending));
  for (int round = 0; round < 20; round++) {
    // Only these counters restart, so called covers one pass while pending->resends adds up to 20
    // over the rounds.
    for (auto& s : sessions) s->resends = 0;
    const auto before = std::chrono::steady_clock::now();
    server.HandleResendTimer({});
    const auto after = std::chrono::steady_clock::now();
    int called = 0;
    for (auto& s : sessions) called += s->resends;
    // 50, 100, 150: the third brings the count past 128
    EXPECT_EQ(called, 3);
    // A pass cut short is due again in 4 to 12 ms, against 40 to 49 ms for the complete one below.
    ExpectNextResendWithin(server, before, after, 4ms, 12ms);
  }
  EXPECT_EQ(pending->resends, 20) << "handshake resends of pending sessions run every pass";
  for (auto& s : sessions) {
    s->resends = 0;
    // Five times 25 is 125, which does not get past 128, so the pass reaches all five sessions.
    s->resendResult = 25;
  }
  const auto before = std::chrono::steady_clock::now();
  server.HandleResendTimer({});
  const auto after = std::chrono::steady_clock::now();
  for (auto& s : sessions) EXPECT_EQ(s->resends, 1);  // 125 in all
  ExpectNextResendWithin(server, before, after, 40ms, 49ms);
}

}  // namespace
