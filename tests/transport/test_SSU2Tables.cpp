// The SSU2 server's tables and outgoing connections, on a server that is not
// started: the test thread plays the "SSU2" thread and runs what is posted.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "SSU2TestHelpers.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/Profiling.h"
#include "support/SSU2SessionTestHelpers.h"
#include "transport/Transports.h"

namespace {

using namespace i2p::transport;
using i2p::data::RouterInfo;
using ssu2session::MakePeer;
using ssu2session::NewRouterKeys;
using ssu2session::PeerOptions;
using ssu2test::Endpoint;
using ssu2test::TestServer;
using ssu2test::TestSession;

Endpoint TableEp(const std::string& host, uint16_t port) { return Endpoint(boost::asio::ip::make_address(host), port); }

class SSU2Tables : public ::testing::Test {
 protected:
  void SetUp() override { m_CheckReserved = transports.IsCheckReserved(); }
  void TearDown() override { transports.SetCheckReserved(m_CheckReserved); }

  // An established outgoing session to a peer of that record.
  std::shared_ptr<TestSession> SessionTo(std::shared_ptr<const i2p::data::RouterInfo> peer) {
    auto s = std::make_shared<TestSession>(server, peer, peer->GetSSU2V4Address());
    s->SetState(eSSU2SessionStateEstablished);
    return s;
  }

  TestServer server;
  i2p::data::PrivateKeys keysA = NewRouterKeys(), keysB = NewRouterKeys();

 private:
  bool m_CheckReserved = true;
};

TEST_F(SSU2Tables, ATakenConnectionIdIsRefusedAndTheRouterTableUntouched) {
  auto a = server.AddTestSession(5, eSSU2SessionStateEstablished, keysA.GetPublic());
  ASSERT_TRUE(a);
  auto b = std::make_shared<TestSession>(server);
  b->SetSourceConnID(5);
  b->SetRemoteIdentity(keysB.GetPublic());
  EXPECT_FALSE(server.AddSession(b));
  EXPECT_FALSE(server.FindSession(keysB.GetPublic()->GetIdentHash()));
  EXPECT_EQ(server.FindSession(keysA.GetPublic()->GetIdentHash()), a);
  EXPECT_EQ(server.m_Sessions.at(5), a);
}

TEST_F(SSU2Tables, APeerTestSessionIsNeverFoundByRouter) {
  ASSERT_TRUE(server.AddTestSession(6, eSSU2SessionStatePeerTest, keysA.GetPublic()));
  EXPECT_FALSE(server.FindSession(keysA.GetPublic()->GetIdentHash()));
  EXPECT_TRUE(server.m_SessionsByRouterHash.empty());
}

TEST_F(SSU2Tables, ATerminatedSessionIsNotFoundAndItsEntryGoes) {
  auto a = server.AddTestSession(7, eSSU2SessionStateEstablished, keysA.GetPublic());
  a->SetState(eSSU2SessionStateTerminated);
  EXPECT_FALSE(server.FindSession(keysA.GetPublic()->GetIdentHash()));
  EXPECT_TRUE(server.m_SessionsByRouterHash.empty());
}

TEST_F(SSU2Tables, ASecondSessionToARouterReplacesTheFirst) {
  const auto& hash = keysA.GetPublic()->GetIdentHash();
  auto first = server.AddTestSession(1, eSSU2SessionStateEstablished, keysA.GetPublic());
  ASSERT_TRUE(first);
  std::atomic<int> dropped{0};
  auto msg = i2p::NewI2NPShortMessage();
  msg->FillI2NPMessageHeader(i2p::eI2NPDeliveryStatus);
  msg->dropCallback = [&dropped] { dropped++; };
  std::list<std::shared_ptr<i2p::I2NPMessage> > msgs = {msg};
  first->FillWindow();  // the message waits in the queue
  first->SendI2NPMessages(msgs);
  server.Poll();
  ASSERT_EQ(first->GetSendQueueSize(), 1u);
  testutil::LogCapture log;
  auto second = server.AddTestSession(2, eSSU2SessionStateEstablished, keysA.GetPublic());
  ASSERT_TRUE(second);
  EXPECT_EQ(server.FindSession(hash), second);
  EXPECT_TRUE(log.WaitFor("SSU2: Session to " + hash.ToBase64() + " already exists"));
  server.Poll();
  // the first ends with reason 22 and has handed its queue on
  EXPECT_EQ(first->LastTerminationReason(), eSSU2TerminationReasonReplacedByNewSession);
  EXPECT_EQ(first->GetState(), eSSU2SessionStateClosing);
  EXPECT_EQ(first->GetSendQueueSize(), 0u);
  // the second sent it at once, in a packet of its own
  EXPECT_EQ(second->GetSendQueueSize(), 0u);
  ASSERT_EQ(second->dataSent.size(), 1u);
  EXPECT_EQ(second->dataSent[0][8 + 0], i2p::transport::eSSU2BlkI2NPMessage);
  EXPECT_EQ(dropped, 0);
  // removing the older one leaves the newer entry in place
  server.RemoveSession(1);
  EXPECT_EQ(server.FindSession(hash), second);
  EXPECT_EQ(server.m_Sessions.count(1), 0u);
  server.RemoveSession(2);
  EXPECT_FALSE(server.FindSession(hash));
}

// Two routers that reach each other at once: our attempt and the peer's
// session to us meet in the table while one of them is still in its
// handshake. The one that is up is filed and carries what the other had
// queued; the other is left to finish (or fail) on its own, since the peer
// may have settled on it; and it takes the entry over when the filed one ends.
TEST_F(SSU2Tables, OfTwoCrossingSessionsTheOneThatIsUpIsFiledAndNeitherEnds) {
  struct Case {
    const char* name;
    bool firstIsOurs;  // our outgoing attempt is filed first, else the peer's incoming session
    SSU2SessionState oursState;  // our attempt's state when the second comes
  } cases[] = {
      // SessionCreated of our attempt read, then the peer's SessionConfirmed
      {"peer's comes up while ours waits for Bob's acknowledgement", true, eSSU2SessionStateSessionConfirmedSent},
      // the peer's session is up when our SessionCreated comes
      {"ours reads SessionCreated while the peer's is up", false, eSSU2SessionStateSessionCreatedReceived},
  };
  uint64_t connID = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    auto record = MakePeer(PeerOptions{"45.41.0.9"}, &keysA);
    const auto& hash = record->GetIdentHash();
    auto ours = std::make_shared<TestSession>(server, record, record->GetSSU2V4Address());
    ours->SetSourceConnID(++connID);
    auto theirs = std::make_shared<TestSession>(server);  // incoming: filed at its SessionConfirmed
    theirs->SetSourceConnID(++connID);
    theirs->SetRemoteIdentity(keysA.GetPublic());
    auto first = c.firstIsOurs ? ours : theirs, second = c.firstIsOurs ? theirs : ours;
    ours->SetState(c.oursState);
    theirs->SetState(c.firstIsOurs ? eSSU2SessionStateSessionCreatedSent : eSSU2SessionStateEstablished);
    // a message waits in the queue of the one in its handshake
    std::atomic<int> dropped{0};
    auto msg = i2p::NewI2NPShortMessage();
    msg->FillI2NPMessageHeader(i2p::eI2NPDeliveryStatus);
    msg->dropCallback = [&dropped] { dropped++; };
    std::list<std::shared_ptr<i2p::I2NPMessage> > msgs = {msg};
    ours->SendI2NPMessages(msgs);
    server.Poll();
    ASSERT_EQ(ours->GetSendQueueSize(), 1u);

    ASSERT_TRUE(server.AddSession(first));
    ASSERT_TRUE(server.AddSession(second));
    if (c.firstIsOurs) theirs->SetState(eSSU2SessionStateEstablished);  // as its SessionConfirmed goes on
    EXPECT_EQ(server.FindSession(hash), theirs);
    EXPECT_TRUE(log.WaitFor("SSU2: Session to " + hash.ToBase64() + " already exists"));
    server.Poll();
    EXPECT_EQ(ours->doneCalls, 0);
    EXPECT_EQ(ours->GetState(), c.oursState);
    EXPECT_EQ(theirs->doneCalls, 0);
    EXPECT_EQ(theirs->GetState(), eSSU2SessionStateEstablished);
    // the message went out over the session that is up
    EXPECT_EQ(ours->GetSendQueueSize(), 0u);
    ASSERT_EQ(theirs->dataSent.size(), 1u);
    EXPECT_EQ(dropped, 0);
    // ours comes up too and stays second; once the filed one ends it is found
    ours->SetState(eSSU2SessionStateEstablished);
    EXPECT_EQ(server.FindSession(hash), theirs);
    server.RemoveSession(theirs->GetConnID());
    EXPECT_EQ(server.FindSession(hash), ours);
    server.RemoveSession(ours->GetConnID());
    EXPECT_FALSE(server.FindSession(hash));
    EXPECT_TRUE(server.m_SessionsByRouterHash.empty());
  }
}

// The other of a crossing takes the entry only while it lives, and a
// session of another router leaves it alone.
TEST_F(SSU2Tables, TheOtherOfACrossingTakesTheEntryOnlyWhileItLives) {
  auto record = MakePeer(PeerOptions{"45.41.0.9"}, &keysA);
  const auto& hash = record->GetIdentHash();
  auto ours = std::make_shared<TestSession>(server, record, record->GetSSU2V4Address());
  ours->SetSourceConnID(201);
  ours->SetState(eSSU2SessionStateSessionConfirmedSent);
  ASSERT_TRUE(server.AddSession(ours));
  auto theirs = server.AddTestSession(202, eSSU2SessionStateSessionCreatedSent, keysA.GetPublic());
  ASSERT_TRUE(theirs);
  theirs->SetState(eSSU2SessionStateEstablished);
  ASSERT_TRUE(server.AddTestSession(203, eSSU2SessionStateEstablished, keysB.GetPublic()));
  server.RemoveSession(203);
  EXPECT_EQ(server.FindSession(hash), theirs);
  ours->SetState(eSSU2SessionStateTerminated);  // our attempt failed
  server.RemoveSession(202);
  EXPECT_FALSE(server.FindSession(hash));
  server.RemoveSession(201);
  EXPECT_TRUE(server.m_SessionsByRouterHash.empty());
}

TEST_F(SSU2Tables, ConnectedRecentlyWindows) {
  const auto now = i2p::util::GetSecondsSinceEpoch();
  const auto ep = TableEp("10.20.30.40", 5000);
  {
    std::lock_guard<std::mutex> l(server.m_ConnectedRecentlyMutex);
    server.m_ConnectedRecently[ep] = now - 161;
  }
  EXPECT_FALSE(server.IsConnectedRecently(ep, true));
  EXPECT_EQ(server.m_ConnectedRecently.count(ep), 0u) << "too old for the long window: erased";
  {
    std::lock_guard<std::mutex> l(server.m_ConnectedRecentlyMutex);
    server.m_ConnectedRecently[ep] = now - 31;
  }
  EXPECT_FALSE(server.IsConnectedRecently(ep, false));
  EXPECT_EQ(server.m_ConnectedRecently.count(ep), 1u) << "kept for the long window";
  EXPECT_TRUE(server.IsConnectedRecently(ep, true));
  // a later time wins, an older one is kept out
  server.AddConnectedRecently(ep, now - 10);
  server.AddConnectedRecently(ep, now - 20);
  EXPECT_EQ(server.m_ConnectedRecently.at(ep), now - 10);
  EXPECT_TRUE(server.IsConnectedRecently(ep, false));
  const auto old = TableEp("10.20.30.41", 5000);
  server.AddConnectedRecently(old, now - 161);
  server.AddConnectedRecently(TableEp("10.20.30.42", 0), now);
  EXPECT_EQ(server.m_ConnectedRecently.size(), 1u);
  EXPECT_FALSE(server.IsConnectedRecently(TableEp("10.20.30.42", 0), true));
}

// What makes a peer test's message 5 from an endpoint prove nothing: a stateful
// firewall in front of us lets that endpoint in after any of these.
TEST_F(SSU2Tables, InTouchWithAnEndpoint) {
  const auto now = i2p::util::GetSecondsSinceEpoch();
  // a session with the endpoint, in that state
  auto sessionIn = [&](SSU2SessionState state) {
    return [this, state](const Endpoint& ep) {
      auto s = server.AddTestSession(300 + ep.port(), state);
      ASSERT_TRUE(s);
      s->SetRemoteEndpoint(ep);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const Endpoint&)> arrange;
    bool inTouch;
  } cases[] = {
      {"nothing", [](const Endpoint&) {}, false},
      {"a session that ended 100 s ago", [&](const Endpoint& ep) { server.AddConnectedRecently(ep, now - 100); }, true},
      {"a session that ended 161 s ago", [&](const Endpoint& ep) { server.AddConnectedRecently(ep, now - 161); }, false},
      {"our attempt, pending",
       [&](const Endpoint& ep) {
         auto s = std::make_shared<TestSession>(server);
         s->SetRemoteEndpoint(ep);
         ASSERT_TRUE(server.AddPendingOutgoingSession(s));
       },
       true},
      {"a live session, in its handshake", sessionIn(eSSU2SessionStateSessionCreatedSent), true},
      {"a live session, established", sessionIn(eSSU2SessionStateEstablished), true},
      {"the peer test's own session", sessionIn(eSSU2SessionStatePeerTest), false},
      {"a datagram sent 100 s ago", [&](const Endpoint& ep) { server.m_SentRecently[ep] = now - 100; }, true},
      {"a datagram sent 161 s ago", [&](const Endpoint& ep) { server.m_SentRecently[ep] = now - 161; }, false},
  };
  uint16_t port = 6000;
  for (const auto& c : cases) {
    const auto ep = TableEp("10.20.30.50", ++port);
    c.arrange(ep);
    EXPECT_EQ(server.IsInTouchWith(ep), c.inTouch) << c.name;
    EXPECT_FALSE(server.IsInTouchWith(TableEp("10.20.30.50", 7000))) << c.name << ": another endpoint";
  }
}

// Every datagram that leaves the socket counts, whatever it is.
TEST_F(SSU2Tables, ADatagramSentPutsUsInTouchWithItsEndpoint) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket peer(io, TableEp("127.0.0.1", 0));
  const auto ep = peer.local_endpoint();
  ASSERT_TRUE(server.OpenSocket(TableEp("127.0.0.1", 0)).is_open());
  EXPECT_FALSE(server.IsInTouchWith(ep));
  const std::vector<uint8_t> header(16, 1), payload(30, 2);
  server.Send(header.data(), header.size(), payload.data(), payload.size(), ep);
  EXPECT_TRUE(server.IsInTouchWith(ep));
  // the cleanup pass forgets it once 160 s have passed
  server.m_SentRecently[ep] = i2p::util::GetSecondsSinceEpoch() - 161;
  server.HandleCleanupTimer(boost::system::error_code());
  EXPECT_TRUE(server.m_SentRecently.empty());
}

TEST_F(SSU2Tables, RandomPeerTestSessionSkipsOldVersionsAndTheExcludedRouter) {
  PeerOptions old;
  old.version = "0.9.61";
  auto tooOld = SessionTo(MakePeer(old, &keysA));
  ASSERT_TRUE(server.AddSession(tooOld));
  const auto& excluded = keysB.GetPublic()->GetIdentHash();
  auto excludedSession = SessionTo(MakePeer(PeerOptions{}, &keysB));
  ASSERT_TRUE(server.AddSession(excludedSession));
  for (int i = 0; i < 10; i++) EXPECT_FALSE(server.GetRandomPeerTestSession(RouterInfo::eSSU2V4, excluded));
  // a third one qualifies, but not for IPv6 nor while it is not established
  auto good = SessionTo(MakePeer(PeerOptions{}));
  ASSERT_TRUE(server.AddSession(good));
  for (int i = 0; i < 10; i++) EXPECT_EQ(server.GetRandomPeerTestSession(RouterInfo::eSSU2V4, excluded), good);
  EXPECT_FALSE(server.GetRandomPeerTestSession(RouterInfo::eSSU2V6, excluded));
  good->SetState(eSSU2SessionStateSessionConfirmedSent);
  EXPECT_FALSE(server.GetRandomPeerTestSession(RouterInfo::eSSU2V4, excluded));
  // without peer testing in its address
  PeerOptions noTesting;
  noTesting.caps = "C";
  auto untested = SessionTo(MakePeer(noTesting));
  ASSERT_TRUE(server.AddSession(untested));
  EXPECT_FALSE(server.GetRandomPeerTestSession(RouterInfo::eSSU2V4, excluded));
}

TEST_F(SSU2Tables, CreateSessionRefusesReservedHostsAndPendingEndpoints) {
  // a record keeps a reserved host only while the check is off
  transports.SetCheckReserved(false);
  PeerOptions reserved;
  reserved.host = "10.0.0.1";
  auto peer = MakePeer(reserved);
  ASSERT_TRUE(peer);
  transports.SetCheckReserved(true);
  EXPECT_FALSE(server.CreateSession(peer, peer->GetSSU2V4Address(), false));
  transports.SetCheckReserved(false);
  auto pendingPeer = MakePeer(PeerOptions{});
  auto address = pendingPeer->GetSSU2V4Address();
  auto waiting = std::make_shared<TestSession>(server, MakePeer(PeerOptions{}), address);
  ASSERT_TRUE(server.AddPendingOutgoingSession(waiting));
  EXPECT_FALSE(server.AddPendingOutgoingSession(waiting));
  EXPECT_EQ(server.FindPendingOutgoingSession(waiting->GetRemoteEndpoint()), waiting);
  // the attempt pending there is to another router
  EXPECT_FALSE(server.CreateSession(pendingPeer, address, false));
  EXPECT_EQ(server.Poll(), 0u) << "nothing was started";
}

// What is under way to the router already is not started again, and counts
// for the transports as the attempt they asked for: it reports its end, and
// they neither give the router up nor drop what waits for it.
TEST_F(SSU2Tables, CreateSessionCountsWhatIsUnderWayToTheRouter) {
  transports.SetCheckReserved(false);
  auto peer = MakePeer(PeerOptions{"45.41.0.2"}, &keysA);
  auto address = peer->GetSSU2V4Address();
  // our attempt at its endpoint waits for an answer
  auto waiting = std::make_shared<TestSession>(server, peer, address);
  ASSERT_TRUE(server.AddPendingOutgoingSession(waiting));
  EXPECT_TRUE(server.CreateSession(peer, address, false));
  EXPECT_EQ(server.Poll(), 0u) << "nothing was started";
  server.m_PendingOutgoingSessions.clear();  // it was answered
  // a session with it, up or in its handshake (the peer's, to us)
  auto theirs = std::make_shared<TestSession>(server);
  theirs->SetSourceConnID(401);
  theirs->SetRemoteIdentity(keysA.GetPublic());
  theirs->SetState(eSSU2SessionStateSessionCreatedSent);
  ASSERT_TRUE(server.AddSession(theirs));
  for (auto state : {eSSU2SessionStateSessionCreatedSent, eSSU2SessionStateEstablished}) {
    theirs->SetState(state);
    EXPECT_TRUE(server.CreateSession(peer, address, false)) << static_cast<int>(state);
    EXPECT_EQ(server.Poll(), 0u) << "nothing was started";
  }
  // one that is closing ends soon: nothing is under way
  for (auto state : {eSSU2SessionStateClosing, eSSU2SessionStateClosingConfirmed}) {
    theirs->SetState(state);
    EXPECT_FALSE(server.CreateSession(peer, address, false)) << static_cast<int>(state);
    EXPECT_EQ(server.Poll(), 0u) << "nothing was started";
  }
}

TEST_F(SSU2Tables, CreateSessionConnectsToAPublishedAddress) {
  transports.SetCheckReserved(false);
  testutil::LogCapture log;
  auto peer = MakePeer(PeerOptions{"45.41.0.3", 23456});
  EXPECT_TRUE(server.CreateSession(peer, peer->GetSSU2V4Address(), false));
  server.Poll();  // Connect on "SSU2"
  EXPECT_TRUE(log.WaitFor("SSU2: Connecting to 45.41.0.3:23456 (" +
                          i2p::data::GetIdentHashAbbreviation(peer->GetIdentHash()) + ")"));
}

TEST_F(SSU2Tables, CreateSessionUsesTheLastEndpointOnlyWhenSeenWithin30Seconds) {
  transports.SetCheckReserved(false);
  PeerOptions hidden;
  hidden.host = "";
  auto peer = MakePeer(hidden);
  ASSERT_TRUE(peer);
  auto address = peer->GetSSU2V4Address();
  ASSERT_TRUE(address);
  ASSERT_FALSE(address->UsesIntroducer());
  const auto last = TableEp("127.0.0.9", 31000);
  ASSERT_TRUE(peer->GetProfile());
  peer->GetProfile()->SetLastEndpoint(last);
  EXPECT_FALSE(server.CreateSession(peer, address, false)) << "never connected";
  const auto now = i2p::util::GetSecondsSinceEpoch();
  server.AddConnectedRecently(last, now - 40);
  EXPECT_FALSE(server.CreateSession(peer, address, false)) << "only in the long window";
  EXPECT_EQ(server.Poll(), 0u);
  testutil::LogCapture log;
  server.AddConnectedRecently(last, now - 20);
  EXPECT_TRUE(server.CreateSession(peer, address, false));
  server.Poll();
  EXPECT_TRUE(log.WaitFor("SSU2: Connecting to 127.0.0.9:31000"));
}

TEST_F(SSU2Tables, RelaysAndPeerTestsAreFoundOnce) {
  auto s = server.AddTestSession(11, eSSU2SessionStateEstablished, keysA.GetPublic());
  EXPECT_TRUE(server.AddRelay(77, s));
  EXPECT_FALSE(server.AddRelay(77, s));
  EXPECT_EQ(server.FindRelaySession(77), s);
  s->SetState(eSSU2SessionStateClosing);
  EXPECT_FALSE(server.FindRelaySession(77));
  EXPECT_EQ(server.m_Relays.count(77), 0u);
  EXPECT_TRUE(server.AddPeerTest(5, s, 1));
  EXPECT_FALSE(server.AddPeerTest(5, s, 1));
  EXPECT_EQ(server.GetPeerTest(5), s);
  EXPECT_FALSE(server.GetPeerTest(5));
  EXPECT_TRUE(server.AddRequestedPeerTest(6, s, 1));
  EXPECT_EQ(server.GetRequestedPeerTest(6), s);
  EXPECT_FALSE(server.GetRequestedPeerTest(6));
}

TEST_F(SSU2Tables, TokensOfBothDirections) {
  const auto ep = TableEp("10.5.5.5", 1000);
  const auto now = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch());
  EXPECT_EQ(server.FindOutgoingToken(ep), 0u);
  server.UpdateOutgoingToken(ep, 42, now + 2);
  EXPECT_EQ(server.FindOutgoingToken(ep), 42u);
  server.UpdateOutgoingToken(ep, 43, now + 1);
  EXPECT_EQ(server.FindOutgoingToken(ep), 0u);
  EXPECT_EQ(server.m_OutgoingTokens.count(ep), 0u);
  const uint64_t token = server.GetIncomingToken(ep);
  EXPECT_NE(token, 0u);
  EXPECT_EQ(server.GetIncomingToken(ep), token);
  auto next = server.NewIncomingToken(ep);
  EXPECT_NE(next.first, 0u);
  EXPECT_GE(next.second, now + SSU2_NEXT_TOKEN_EXPIRATION_TIMEOUT);
  EXPECT_EQ(server.GetIncomingToken(ep), next.first);
}

}  // namespace
