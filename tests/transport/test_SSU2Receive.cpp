// The SSU2 server's receive path on a real loopback socket, the queue
// between "SSU2r" and "SSU2", and the dispatch of datagrams to sessions. The
// "SSU2" loop is not started: the test thread runs what is posted to it.

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <thread>

#include "SSU2TestHelpers.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "transport/Transports.h"

namespace {

using namespace std::chrono_literals;
using namespace i2p::transport;
using boost::asio::ip::udp;
using ssu2test::Bytes;
using ssu2test::CallLog;
using ssu2test::Endpoint;
using ssu2test::TestServer;
using ssu2test::TestSession;

Endpoint ReceiveEp(const std::string& host, uint16_t port) { return Endpoint(boost::asio::ip::make_address(host), port); }

// The test thread plays the part of the "SSU2" loop: it calls ProcessNextPacket directly, or Poll
// to run what has been posted. Another thread runs only in tests that call StartReceiving, and
// those must wait for its results instead of reading them at once.
class SSU2Receive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check is a setting of the global transports object, so the old value is kept for
    // TearDown to put back; otherwise later tests in the process would run with reserved ranges
    // allowed.
    m_CheckReserved = transports.IsCheckReserved();
    transports.SetCheckReserved(false);  // 127/8 is a reserved range
  }
  void TearDown() override { transports.SetCheckReserved(m_CheckReserved); }

  // The server's IPv4 socket on 127.0.0.1 at a port of its own, read by the
  // receive thread from now on.
  Endpoint Listen() {
    // Port 0 lets the system pick a free port, which local_endpoint then reads back, so tests
    // running side by side do not collide.
    auto& socket = server.OpenSocket(ReceiveEp("127.0.0.1", 0));
    EXPECT_TRUE(socket.is_open());
    boost::system::error_code ec;
    const auto ep = socket.local_endpoint(ec);
    EXPECT_FALSE(ec);
    return ep;
  }
  void StartReceiving() {
    // The first read is posted rather than called, so it runs on the receive service's own thread.
    // Whatever a test sends between Listen and this call waits in the socket's buffer, and several
    // tests rely on that to control how datagrams are grouped.
    boost::asio::post(server.m_ReceiveService.GetIOService(), [this] { server.Receive(server.m_SocketV4); });
    server.m_ReceiveService.Start();
  }
  size_t Received() {
    // One copy is summed, so begin and end belong to the same vector even if the receive thread
    // adds a batch meanwhile.
    auto b = server.Batches();
    return std::accumulate(b.begin(), b.end(), size_t(0));
  }
  void SendDatagrams(const Endpoint& to, size_t count, size_t len) {
    // Each datagram is filled with its index cut to 8 bits, so the contents repeat after 256. The
    // temporary buffer is enough because send_to is synchronous and has finished with it on
    // return.
    for (size_t i = 0; i < count; i++) m_Client.send_to(boost::asio::buffer(Bytes(len, static_cast<uint8_t>(i))), to);
  }
  // count datagrams of zero length (dropped at dispatch) as one batch
  void QueueEmpty(size_t count) {
    TestServer::Packets packets;
    for (size_t i = 0; i < count; i++) {
      auto* p = server.NewPacket();
      p->len = 0;
      packets.push_back(p);
    }
    // The packets come from the server's NewPacket and are handed over here; the test neither
    // frees them nor touches them again.
    server.InsertToReceivedPacketsQueue(packets);
  }

  TestServer server;

 private:
  bool m_CheckReserved = true;
  // Must stay declared before m_Client, which is built from it and has to be destroyed first. It
  // is never run, since the client socket only makes synchronous sends.
  boost::asio::io_context m_Io;
  udp::socket m_Client{m_Io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
};

TEST_F(SSU2Receive, SeventyWaitingDatagramsComeAsABatchOf64ThenTheRest) {
  const auto ep = Listen();
  // All 70 are sent before the receive thread starts. If it were already reading, the batch sizes
  // would depend on timing and the exact {64, 6} below could not be expected.
  SendDatagrams(ep, 70, 100);
  StartReceiving();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Received() >= 70; }, 5s)) << Received();
  EXPECT_EQ(server.Batches(), (std::vector<size_t>{64, 6}));
  EXPECT_EQ(server.receivedBytes, 7000u);
  EXPECT_EQ(server.GetReceivedPacketsQueueSize(), 70u);
  // The batch of 64 found the queue empty and posted a pass. The 6 arrived while those 64 were
  // still queued, as nothing had polled yet, so they posted none, and the single pass handles all
  // 70.
  EXPECT_EQ(server.Poll(), 1u) << "one pass, posted when the queue turned non-empty";
  EXPECT_EQ(server.GetReceivedPacketsQueueSize(), 0u);
  EXPECT_EQ(server.incoming, 70);  // each from a sender unknown so far
}

TEST_F(SSU2Receive, ADatagramUnder40BytesIsCountedButNotDispatched) {
  const auto ep = Listen();
  StartReceiving();
  SendDatagrams(ep, 1, 39);
  // Waiting for the 39 bytes first keeps the two datagrams apart. The next one brings the total to
  // 39 + 40 = 79, which shows that both were counted although only the second shows up in
  // Received().
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.receivedBytes == 39; }, 5s));
  SendDatagrams(ep, 1, 40);
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.receivedBytes == 79; }, 5s));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Received() == 1; }, 5s));
  server.Poll();
  EXPECT_EQ(server.incoming, 1);
  ASSERT_TRUE(server.lastIncoming);
  EXPECT_EQ(server.lastIncoming->firstMessages, 1);
  EXPECT_EQ(server.lastIncoming->GetRemoteEndpoint().address(), boost::asio::ip::make_address("127.0.0.1"));
}

TEST_F(SSU2Receive, ASocketThatIsNotOpenIsNotReadAgain) {
  testutil::LogCapture log;
  const auto ep = Listen();
  // Listen opened only the IPv4 socket, so this read fails. It is posted ahead of the good one
  // from StartReceiving, which shows that the failure does not stop the thread from serving what
  // comes after it.
  boost::asio::post(server.m_ReceiveService.GetIOService(), [this] { server.Receive(server.m_SocketV6); });
  StartReceiving();
  ASSERT_TRUE(log.WaitFor("SSU2: Receive error: code "));
  // A receive loop that kept retrying the closed socket would log the error again within this
  // time, and the count below would exceed 1.
  std::this_thread::sleep_for(200ms);
  size_t errors = 0;
  for (const auto& line : log.Lines())
    if (line.find("SSU2: Receive error: code ") != std::string::npos) errors++;
  EXPECT_EQ(errors, 1u);
  // the receive thread goes on with the other socket
  SendDatagrams(ep, 1, 60);
  EXPECT_TRUE(testutil::WaitUntil([&] { return Received() == 1; }, 5s));
}

TEST_F(SSU2Receive, SocketBuffersAreSetAndReadBack) {
  testutil::LogCapture log;
  // The checks below match only the fixed start of each line, because the sizes depend on the
  // system and the port is picked by it.
  Listen();
  // Linux doubles what it is given, so the size read back differs
  EXPECT_TRUE(log.WaitFor("SSU2: Socket receive buffer size: "));
  EXPECT_TRUE(log.WaitFor("SSU2: Socket send buffer size: "));
  EXPECT_TRUE(log.WaitFor("SSU2: Start listening on 127.0.0.1:"));
}

// A peer may send its whole window at once while the receive thread is
// elsewhere: the socket keeps all of it, in datagrams of the largest size.
TEST_F(SSU2Receive, APeersWholeWindowOfLargestDatagramsWaitsInTheSocketUnread) {
  // Linux silently caps a requested receive buffer at this value. On a system where the cap is
  // below the size the server needs, the burst could not fit whatever the server asks for, so the
  // test is skipped rather than failed.
  std::ifstream sysctl("/proc/sys/net/core/rmem_max");
  long rmemMax = 0;
  ASSERT_TRUE(sysctl >> rmemMax) << "no net.core.rmem_max to read";
  if (rmemMax < SSU2_SOCKET_MIN_BUFFER_SIZE)
    GTEST_SKIP() << "net.core.rmem_max " << rmemMax << " caps the receive buffer below "
                 << SSU2_SOCKET_MIN_BUFFER_SIZE;
  const auto ep = Listen();
  const size_t window = SSU2_MAX_WINDOW_SIZE + 1;  // a session sends while in flight <= window size
  // The whole burst goes out before anything reads, so it is the socket buffer alone that has to
  // hold it.
  SendDatagrams(ep, window, SSU2_MAX_PACKET_SIZE);
  StartReceiving();
  // The result is ignored on purpose: when datagrams are missing, the comparison below reports how
  // many did arrive.
  testutil::WaitUntil([&] { return Received() >= window; }, 5s);
  EXPECT_EQ(Received(), window);
  EXPECT_EQ(server.receivedBytes, window * SSU2_MAX_PACKET_SIZE);
  // Separates the two places where a datagram can get lost: here the queue between the threads
  // must have refused nothing either.
  EXPECT_EQ(server.GetLosses().queueFull, 0u);
}

TEST_F(SSU2Receive, AFullQueueDropsABatchWholeButTakesASingleDatagram) {
  testutil::LogCapture log;
  // The limit is checked against what is already queued, so a batch that arrives at an empty queue
  // is taken whole and fills it to exactly 2500.
  QueueEmpty(SSU2_MAX_RECEIVED_QUEUE_SIZE);
  EXPECT_EQ(server.GetReceivedPacketsQueueSize(), SSU2_MAX_RECEIVED_QUEUE_SIZE);
  QueueEmpty(3);
  EXPECT_TRUE(log.WaitFor("SSU2: Received queue size 2500 exceeds max size 2500"));
  EXPECT_EQ(server.GetLosses().queueFull, 3u) << "the dropped batch is counted";
  EXPECT_EQ(server.GetReceivedPacketsQueueSize(), SSU2_MAX_RECEIVED_QUEUE_SIZE);
  EXPECT_TRUE(server.m_PacketsPool.HasFreeMt()) << "the dropped batch went back to the pool";
  auto* single = server.NewPacket();
  single->len = 0;
  // The overload for one packet does not apply the batch limit, so the queue grows to 2501.
  server.InsertToReceivedPacketsQueue(single);
  EXPECT_EQ(server.GetReceivedPacketsQueueSize(), SSU2_MAX_RECEIVED_QUEUE_SIZE + 1);
  // the first batch's pass and the one after the drop
  EXPECT_EQ(server.Poll(), 2u);
  EXPECT_EQ(server.GetReceivedPacketsQueueSize(), 0u);
}

TEST_F(SSU2Receive, ANewPeerIsTakenAt499QueuedAndRefusedAt500) {
  const auto peer = ReceiveEp("127.0.0.1", 5555);
  auto d = server.DatagramFor(12345);
  // Nothing polls here, so the empty datagrams stay queued and only their number matters. With 499
  // waiting, the direct call below still opens a session.
  QueueEmpty(SSU2_STOP_ACCEPTING_NEW_SESSIONS_QUEUE_SIZE - 1);
  server.ProcessNextPacket(d.data(), d.size(), peer);
  EXPECT_EQ(server.incoming, 1);
  testutil::LogCapture log;
  QueueEmpty(1);
  // Datagram and sender are the same as before. Only the queue length has changed, from 499 to
  // 500, so that alone explains the refusal.
  server.ProcessNextPacket(d.data(), d.size(), peer);
  EXPECT_EQ(server.incoming, 1);
  EXPECT_TRUE(log.WaitFor("SSU2: Incoming session dropped from 127.0.0.1:5555. Queue size 500 exceeds 500"));
}

TEST_F(SSU2Receive, Port0AndBannedSendersOpenNoSession) {
  testutil::LogCapture log;
  auto d = server.DatagramFor(777);
  server.ProcessNextPacket(d.data(), d.size(), ReceiveEp("127.0.0.1", 0));
  EXPECT_TRUE(log.WaitFor("SSU2: Incoming packet received from invalid or banned endpoint 127.0.0.1:0"));
  // The ban goes into the global transports object and is not lifted here, so the address is one
  // that no other test in this file uses.
  transports.AddBan(boost::asio::ip::make_address("127.3.4.5"));
  server.ProcessNextPacket(d.data(), d.size(), ReceiveEp("127.3.4.5", 1000));
  EXPECT_EQ(server.incoming, 0);
  transports.SetCheckReserved(true);
  server.ProcessNextPacket(d.data(), d.size(), ReceiveEp("10.0.0.7", 1000));
  EXPECT_EQ(server.incoming, 0);
  transports.SetCheckReserved(false);
  // The neighbour of the banned address opens a session with the very same datagram. So the
  // refusals above were due to the endpoints, not to the contents, and a ban covers a single
  // address.
  server.ProcessNextPacket(d.data(), d.size(), ReceiveEp("127.3.4.6", 1000));
  EXPECT_EQ(server.incoming, 1);
}

// Below 40 bytes the mask sources overlap the header: such a datagram reaches
// neither a session nor the handshake, whatever its first word says.
TEST_F(SSU2Receive, ADatagramTooShortToUnmaskIsDroppedWithItsReason) {
  auto calls = std::make_shared<CallLog>();
  auto s = server.AddTestSession(500, eSSU2SessionStateEstablished);
  s->name = "s";
  s->log = calls;
  const auto from = ReceiveEp("127.0.0.1", 9000);
  // 23 and 24 lie on either side of the length from which the helper builds a datagram with a real
  // ID, and 39 is the longest that must still be dropped.
  for (size_t len : {0, 8, 23, 24, 39}) {
    testutil::LogCapture log;
    // exactly len bytes, so that a read past the end is caught; from 24 on
    // the first word names the session
    auto d = len < 24 ? Bytes(len, 0xA5) : server.DatagramFor(500, len);
    server.ProcessNextPacket(d.data(), len, from);
    EXPECT_TRUE(log.WaitFor("SSU2: Datagram of " + std::to_string(len) +
                            " bytes from 127.0.0.1:9000 is too short to unmask, dropped"));
  }
  EXPECT_TRUE(calls->calls.empty());
  EXPECT_EQ(server.incoming, 0);
  // The counterpart at the limit: with the same ID, 40 bytes are enough to reach the session.
  auto d = server.DatagramFor(500, 40);
  server.ProcessNextPacket(d.data(), d.size(), from);
  EXPECT_EQ(calls->calls, (std::vector<std::string>{"s:data"}));
}

TEST_F(SSU2Receive, SwitchingSessionsFlushesThePreviousOneFirst) {
  auto calls = std::make_shared<CallLog>();
  auto a = server.AddTestSession(100, eSSU2SessionStateEstablished);
  auto b = server.AddTestSession(200, eSSU2SessionStateEstablished);
  a->name = "a", b->name = "b";
  a->log = b->log = calls;
  const auto from = ReceiveEp("127.0.0.1", 9000);
  // The second 100 stays with the same session and causes no flush. The 200 switches sessions, so
  // a is flushed before b sees its data.
  for (uint64_t id : {100, 100, 200}) {
    auto d = server.DatagramFor(id);
    server.ProcessNextPacket(d.data(), d.size(), from);
  }
  EXPECT_EQ(calls->calls, (std::vector<std::string>{"a:data", "a:data", "a:flush", "b:data"}));
  // a pass ends with the last session's flush
  calls->calls.clear();
  auto* p = server.NewPacket();
  auto d = server.DatagramFor(100);
  std::copy(d.begin(), d.end(), p->buf);
  p->len = d.size();
  p->from = from;
  // The direct calls above left b as the last session used, without a flush. The pass therefore
  // flushes b when it switches to a, and flushes a when the queue is empty.
  server.InsertToReceivedPacketsQueue(p);
  server.Poll();
  EXPECT_EQ(calls->calls, (std::vector<std::string>{"b:flush", "a:data", "a:flush"}));
}

// One row of the dispatch table: a session in the given state gets one datagram, and calls is the
// exact, ordered list of handlers it must see. An empty list means that the datagram is dropped.
struct StateCase {
  const char* name;
  SSU2SessionState state;
  std::vector<std::string> calls;
};

class SSU2Dispatch : public SSU2Receive, public ::testing::WithParamInterface<StateCase> {};

TEST_P(SSU2Dispatch, ByTheSessionsState) {
  const auto& c = GetParam();
  auto calls = std::make_shared<CallLog>();
  auto s = server.AddTestSession(300, c.state);
  s->name = "s";
  s->log = calls;
  // The datagram below comes from the same address but port 9001. For the introduced session this
  // matters, since a hole punch is matched by address and not by port.
  s->SetRemoteEndpoint(ReceiveEp("127.0.0.1", 9000));
  auto d = server.DatagramFor(300);
  server.ProcessNextPacket(d.data(), d.size(), ReceiveEp("127.0.0.1", 9001));
  EXPECT_EQ(calls->calls, c.calls);
}

// The lambda turns each row's name into the suffix of the test name, so names must be unique and
// made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    States, SSU2Dispatch,
    ::testing::Values(StateCase{"SessionConfirmed", eSSU2SessionStateSessionCreatedSent, {"s:confirmed"}},
                      StateCase{"DataWhileConfirmedSent", eSSU2SessionStateSessionConfirmedSent, {"s:data"}},
                      StateCase{"Data", eSSU2SessionStateEstablished, {"s:data"}},
                      // a closing session that still hears its peer asks again
                      StateCase{"Closing", eSSU2SessionStateClosing, {"s:data", "s:send"}},
                      StateCase{"ClosingConfirmed", eSSU2SessionStateClosingConfirmed, {}},
                      StateCase{"Terminated", eSSU2SessionStateTerminated, {}},
                      StateCase{"HolePunchSession", eSSU2SessionStateHolePunch, {"s:first"}},
                      StateCase{"PeerTest", eSSU2SessionStatePeerTest, {"s:peertest"}},
                      StateCase{"HolePunchFromTheRelayedAddress", eSSU2SessionStateIntroduced, {"s:holepunch"}},
                      StateCase{"Unknown", eSSU2SessionStateUnknown, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SSU2Receive, ARefusedSessionConfirmedEndsTheSession) {
  auto s = server.AddTestSession(400, eSSU2SessionStateSessionCreatedSent);
  // Makes the session refuse the message, so dispatch has to end it.
  s->acceptSessionConfirmed = false;
  auto d = server.DatagramFor(400);
  server.ProcessNextPacket(d.data(), d.size(), ReceiveEp("127.0.0.1", 9000));
  EXPECT_EQ(s->doneCalls, 1);
  // Done was already called during dispatch; the state and the session table are looked at only
  // after the posted work has run.
  server.Poll();
  EXPECT_EQ(s->GetState(), eSSU2SessionStateTerminated);
  EXPECT_EQ(server.m_Sessions.count(400), 0u);
}

TEST_F(SSU2Receive, AHolePunchFromAnotherAddressClosesTheIntroducedSession) {
  testutil::LogCapture log;
  auto calls = std::make_shared<CallLog>();
  auto s = server.AddTestSession(500, eSSU2SessionStateIntroduced);
  s->name = "s";
  s->log = calls;
  s->SetRemoteEndpoint(ReceiveEp("127.0.0.8", 9000));
  auto d = server.DatagramFor(500);
  // Same port, different address: the hole punch handler must not run, and the session is ended
  // once.
  server.ProcessNextPacket(d.data(), d.size(), ReceiveEp("127.0.0.9", 9000));
  EXPECT_TRUE(calls->calls.empty());
  EXPECT_EQ(s->doneCalls, 1);
  EXPECT_TRUE(log.WaitFor("SSU2: HolePunch address 127.0.0.9 doesn't match RelayResponse 127.0.0.8"));
  // the same address from another port is the hole punch
  auto t = server.AddTestSession(501, eSSU2SessionStateIntroduced);
  t->name = "t";
  t->log = calls;
  t->SetRemoteEndpoint(ReceiveEp("127.0.0.8", 9000));
  d = server.DatagramFor(501);
  server.ProcessNextPacket(d.data(), d.size(), ReceiveEp("127.0.0.8", 9999));
  EXPECT_EQ(calls->calls, (std::vector<std::string>{"t:holepunch"}));
}

TEST_F(SSU2Receive, APendingSessionIsFoundByTheSendersEndpoint) {
  auto calls = std::make_shared<CallLog>();
  const auto bob = ReceiveEp("127.0.0.4", 4444);
  auto pending = std::make_shared<TestSession>(server);
  pending->name = "p";
  pending->log = calls;
  pending->SetRemoteEndpoint(bob);
  pending->SetState(eSSU2SessionStateSessionRequestSent);
  ASSERT_TRUE(server.AddPendingOutgoingSession(pending));
  auto d = server.DatagramFor(999);  // masked with Bob's key: no ID of ours
  // The ID matches no session, so the sender's endpoint leads to the pending one. It is offered
  // the datagram as a SessionCreated, declines, and is offered it as a Retry. Since neither
  // completes the handshake, it stays pending.
  server.ProcessNextPacket(d.data(), d.size(), bob);
  EXPECT_EQ(calls->calls, (std::vector<std::string>{"p:created", "p:retry"}));
  EXPECT_TRUE(server.FindPendingOutgoingSession(bob));
  // Once the session accepts the SessionCreated, it must leave the pending table.
  pending->acceptSessionCreated = true;
  server.ProcessNextPacket(d.data(), d.size(), bob);
  EXPECT_FALSE(server.FindPendingOutgoingSession(bob));
  EXPECT_EQ(server.incoming, 0);
}

// Bob reaching us while we reach him: what our pending session's keys do not
// open as its answer is a new incoming datagram, with the checks every new
// peer passes.
TEST_F(SSU2Receive, WhatAPendingSessionDoesNotTakeAsItsAnswerIsANewIncomingDatagram) {
  auto calls = std::make_shared<CallLog>();
  const auto bob = ReceiveEp("127.3.4.7", 4444);  // banned below, for the rest of the process
  auto pending = std::make_shared<TestSession>(server);
  pending->name = "p";
  pending->log = calls;
  // Makes the session decline whatever it is offered, as when its keys do not open the datagram.
  // No handler is logged, and the datagram falls through to the path for new peers.
  pending->answersHandshake = false;
  pending->SetRemoteEndpoint(bob);
  pending->SetState(eSSU2SessionStateSessionRequestSent);
  ASSERT_TRUE(server.AddPendingOutgoingSession(pending));
  auto d = server.DatagramFor(777);
  server.ProcessNextPacket(d.data(), d.size(), bob);
  EXPECT_TRUE(calls->calls.empty());
  ASSERT_EQ(server.incoming, 1);
  EXPECT_EQ(server.lastIncoming->firstMessages, 1);
  EXPECT_EQ(server.lastIncoming->GetRemoteEndpoint(), bob);
  EXPECT_TRUE(server.FindPendingOutgoingSession(bob));
  // from a banned address, or with a full queue, nothing opens
  testutil::LogCapture log;
  transports.AddBan(bob.address());
  // Bob's session is still pending, and that must not carry his datagram past the ban check.
  server.ProcessNextPacket(d.data(), d.size(), bob);
  EXPECT_TRUE(log.WaitFor("SSU2: Incoming packet received from invalid or banned endpoint 127.3.4.7:4444"));
  // A second peer is needed because Bob is banned by now, and his datagram would be refused before
  // the queue length could be what stops it.
  const auto carol = ReceiveEp("127.0.0.5", 5555);
  auto other = std::make_shared<TestSession>(server);
  other->answersHandshake = false;
  other->SetRemoteEndpoint(carol);
  ASSERT_TRUE(server.AddPendingOutgoingSession(other));
  QueueEmpty(SSU2_STOP_ACCEPTING_NEW_SESSIONS_QUEUE_SIZE);
  server.ProcessNextPacket(d.data(), d.size(), carol);
  EXPECT_TRUE(log.WaitFor("SSU2: Incoming session dropped from 127.0.0.5:5555"));
  EXPECT_EQ(server.incoming, 1);
}

TEST_F(SSU2Receive, SendingNeedsASocketOfTheFamily) {
  testutil::LogCapture log;
  const auto ep = Listen();
  udp::socket peer(server.m_ReceiveService.GetIOService(),
                   udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const Bytes header(16, 1), payload(30, 2);
  server.Send(header.data(), header.size(), payload.data(), payload.size(), peer.local_endpoint());
  // receive_from blocks, so the test first makes sure that something has arrived; a lost send then
  // fails the test instead of hanging it.
  ASSERT_TRUE(testutil::WaitUntil([&] { return peer.available() > 0; }, 5s));
  Bytes got(100);
  udp::endpoint from;
  // Header and payload leave as one datagram: 16 + 30 = 46 bytes.
  EXPECT_EQ(peer.receive_from(boost::asio::buffer(got), from), 46u);
  EXPECT_EQ(from, ep);
  log.Clear();
  server.Send(header.data(), header.size(), payload.data(), payload.size(), ReceiveEp("::1", 1000));
  // An absent line cannot be waited for, so pending log output is flushed before the check. With
  // no IPv6 socket the send is skipped quietly: no log line and no count as unsent.
  log.Flush();
  EXPECT_FALSE(log.Contains("SSU2: Send"));
  EXPECT_EQ(server.GetLosses().unsent, 0u);
}

// Broadcast without the socket's permission: a send the socket refuses
// at once, as it refuses a full send buffer.
TEST_F(SSU2Receive, ADatagramTheSocketRefusesIsLoggedAndCountedAsUnsent) {
  testutil::LogCapture log;
  Listen();
  const Bytes header(16, 1), payload(30, 2);
  server.Send(header.data(), header.size(), payload.data(), payload.size(), ReceiveEp("255.255.255.255", 1000));
  EXPECT_TRUE(log.WaitFor("SSU2: Send exception: "));
  // A refused send counts under unsent only; queueFull is kept for received datagrams.
  EXPECT_EQ(server.GetLosses().unsent, 1u);
  EXPECT_EQ(server.GetLosses().queueFull, 0u);
}

}  // namespace
