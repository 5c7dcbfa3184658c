// The SSU2 session's life cycle on a test host: payload size from the MTUs,
// establishment, orderly and immediate termination, the connect timer.

#include <gtest/gtest.h>

#include <atomic>
#include <list>

#include "SSU2TestHelpers.h"
#include "common/LogCapture.h"
#include "i2np/I2NPProtocol.h"
#include "support/SSU2SessionTestHelpers.h"

namespace {

using namespace std::chrono_literals;
using namespace i2p;
using namespace i2p::transport;
using ssu2session::MakeLocalAddress;
using ssu2session::MakePeer;
using ssu2session::PeerOptions;
using ssu2session::TestHost;
using ssu2test::TestSession;

std::shared_ptr<TestSession> Outgoing(TestHost& host, const PeerOptions& options) {
  auto peer = MakePeer(options);
  if (!peer) return nullptr;
  auto address = options.host.find(':') != std::string::npos ? peer->GetSSU2V6Address() : peer->GetSSU2V4Address();
  return std::make_shared<TestSession>(host, peer, address);
}

// The callback keeps a reference to the counter, so the counter has to stay alive until the
// message is sent or dropped.
std::shared_ptr<I2NPMessage> SessionMessage(std::atomic<int>& dropped) {
  auto m = NewI2NPShortMessage();
  m->FillI2NPMessageHeader(eI2NPDeliveryStatus);
  m->dropCallback = [&dropped] { dropped++; };
  return m;
}

struct PayloadCase {
  const char* name;
  int ownMtuV4, ownMtuV6;  // -1: no own address of that family
  const char* peerHost;
  int peerMtu;
  size_t expected;
};

class SSU2PayloadSize : public ::testing::TestWithParam<PayloadCase> {};

// The size is read straight after construction, without AdjustMaxPayloadSize, so the host's
// addresses have to be in place before Outgoing builds the session.
TEST_P(SSU2PayloadSize, FollowsTheSmallerMtu) {
  const auto& c = GetParam();
  TestHost host;
  // Zero passes this check: it gives an own address whose MTU is unset, which is a different case
  // from having no address at all.
  if (c.ownMtuV4 >= 0) host.localV4 = MakeLocalAddress("127.0.0.1", 12000, c.ownMtuV4);
  if (c.ownMtuV6 >= 0) host.localV6 = MakeLocalAddress("::1", 12000, c.ownMtuV6);
  PeerOptions peer;
  peer.host = c.peerHost;
  peer.mtu = c.peerMtu;
  auto session = Outgoing(host, peer);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->GetMaxPayloadSize(), c.expected);
}

// IPv4 rows lose 60 bytes of the MTU (1500 gives 1440, 1280 gives 1220) and IPv6 rows 80, its IP
// header being 20 bytes longer. The MTU is held between 1280 and 1500 first: 1000 counts as 1280,
// so 1220, and 9000 as 1500, so 1420. With no own address of the peer's family the session stays
// at 1420, even for an IPv4 peer.
INSTANTIATE_TEST_SUITE_P(
    Mtus, SSU2PayloadSize,
    ::testing::Values(PayloadCase{"Ipv4At1500", 1500, -1, "45.41.1.3", 0, 1440},
                      PayloadCase{"OwnMtuUnset", 0, -1, "45.41.1.3", 0, 1440},
                      PayloadCase{"PeerMtu1280", 1500, -1, "45.41.1.3", 1280, 1220},
                      PayloadCase{"Ipv6At9000", -1, 9000, "2a01:4f8::1", 0, 1420},
                      PayloadCase{"OwnMtu1000", 1000, -1, "45.41.1.3", 0, 1220},
                      PayloadCase{"NoOwnAddressOfTheFamily", -1, 1500, "45.41.1.3", 0, 1420}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SSU2Session, EstablishedRunsItsCallbackOnceAfterThePeerTable) {
  TestHost host;
  auto session = Outgoing(host, PeerOptions{});
  ASSERT_TRUE(session);
  int calls = 0;
  session->SetOnEstablished([&] {
    calls++;
    host.events.push_back("callback");
  });
  session->Established();
  EXPECT_TRUE(session->IsEstablished());
  EXPECT_EQ(session->GetTerminationTimeout(), SSU2_TERMINATION_TIMEOUT);
  EXPECT_EQ(host.events, (std::vector<std::string>{"connected", "callback"}));
  // The callback is released after its run, which is why the second Established() leaves calls at
  // 1.
  EXPECT_FALSE(session->GetOnEstablished());
  session->Established();
  EXPECT_EQ(calls, 1);
}

TEST(SSU2Session, TerminateRunsOnceAndDropsWhatIsQueued) {
  TestHost host;
  auto session = Outgoing(host, PeerOptions{});
  ASSERT_TRUE(session);
  std::atomic<int> dropped{0};
  std::list<std::shared_ptr<I2NPMessage> > msgs = {SessionMessage(dropped), SessionMessage(dropped)};
  session->SendI2NPMessages(msgs);
  // SendI2NPMessages takes the messages out of the caller's list, so a list can't be sent twice by
  // mistake.
  EXPECT_TRUE(msgs.empty());
  host.Poll();  // into the send queue; one more waits in the intermediate queue
  std::list<std::shared_ptr<I2NPMessage> > more = {SessionMessage(dropped)};
  session->SendI2NPMessages(more);
  session->Terminate();
  // The repeated call must change nothing: disconnected stays 1 and no message is counted twice.
  session->Terminate();
  EXPECT_EQ(session->GetState(), eSSU2SessionStateTerminated);
  EXPECT_EQ(host.disconnected, 1);
  // Two messages from the send queue and one from the intermediate queue: termination has to empty
  // both.
  EXPECT_EQ(dropped, 3);
  EXPECT_EQ(session->GetSendQueueSize(), 0u);
  // the endpoint it talked to counts as connected recently
  EXPECT_EQ(host.connectedRecently.count(session->GetRemoteEndpoint()), 1u);
  // a terminated session takes no more messages, and their sender is told
  std::list<std::shared_ptr<I2NPMessage> > late = {SessionMessage(dropped)};
  session->SendI2NPMessages(late);
  EXPECT_TRUE(late.empty());
  host.Poll();
  EXPECT_EQ(dropped, 4);
}

// With no established session there is nobody to send a reason to, so nothing goes out and the
// session is done at once. The Terminated state is checked only after Poll has run the posted
// work.
TEST(SSU2Session, RequestTerminationBeforeEstablishedSendsNoTermination) {
  TestHost host;
  auto session = std::make_shared<TestSession>(host);
  session->SetState(eSSU2SessionStateSessionRequestSent);
  session->RequestTermination(eSSU2TerminationReasonIdleTimeout);
  EXPECT_TRUE(session->dataSent.empty());
  EXPECT_EQ(session->doneCalls, 1);
  host.Poll();
  EXPECT_EQ(session->GetState(), eSSU2SessionStateTerminated);
}

TEST(SSU2Session, RequestTerminationWhenEstablishedSendsTheReasonAndCloses) {
  TestHost host;
  auto session = Outgoing(host, PeerOptions{});
  ASSERT_TRUE(session);
  session->Established();
  session->RequestTermination(eSSU2TerminationReasonIdleTimeout);
  EXPECT_EQ(session->LastTerminationReason(), eSSU2TerminationReasonIdleTimeout);
  // Only the newest packet is measured; the bound checks that a termination goes out as a short
  // packet.
  EXPECT_LE(session->dataSent.back().size(), 32u);
  // Closing, not Terminated: unlike the case before establishment, the session isn't done yet, so
  // doneCalls stays 0.
  EXPECT_EQ(session->GetState(), eSSU2SessionStateClosing);
  EXPECT_EQ(session->doneCalls, 0);
}

TEST(SSU2Session, ConnectTimerEndsAnAttemptThatIsNotEstablished) {
  testutil::LogCapture log;
  TestHost host;
  auto session = Outgoing(host, PeerOptions{});
  ASSERT_TRUE(session);
  session->Connect();
  // This runs on the real clock, so the test takes about five seconds; 15s is only the upper
  // limit.
  ASSERT_TRUE(host.RunUntil([&] { return session->GetState() == eSSU2SessionStateTerminated; }, 15s));
  EXPECT_TRUE(log.WaitFor("SSU2: Session with 45.41.0.1:12345 was not established after 5 seconds", 5s));
  EXPECT_EQ(host.disconnected, 1);
}

TEST(SSU2Session, VersionFourNeedsRoomForItsKeys) {
  TestHost host;
  auto session = std::make_shared<TestSession>(host);
  EXPECT_TRUE(session->SetVersion(3));
  EXPECT_EQ(session->GetVersion(), 3);
  EXPECT_TRUE(session->SetVersion(4));  // 1420 bytes of payload
  EXPECT_FALSE(session->SetVersion(5));
  // A refused version doesn't leave the earlier 4 in place but falls back to 2.
  EXPECT_EQ(session->GetVersion(), 2);
  host.localV4 = MakeLocalAddress("127.0.0.1", 12000, 1317);  // 1257 bytes of payload
  // This session was built without a peer, so it needs an IPv4 endpoint before
  // AdjustMaxPayloadSize can match it to localV4: 1317 - 60 = 1257.
  session->SetRemoteEndpoint({boost::asio::ip::make_address("10.1.2.3"), 1});
  session->AdjustMaxPayloadSize();
  ASSERT_EQ(session->GetMaxPayloadSize(), 1257u);
  EXPECT_FALSE(session->SetVersion(4));
  EXPECT_EQ(session->GetVersion(), 2);
}

}  // namespace
