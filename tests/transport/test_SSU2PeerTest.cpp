// Peer tests between three routers in memory: Alice asks Bob, Bob relays to
// Charlie, Charlie judges and contacts Alice outside any session, and Alice
// concludes her router's status from what reaches her and in which order.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>

#include "SSU2RelayNet.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "data/Identity.h"
#include "transport/ssu2/SSU2RelayBlocks.h"

namespace {

using namespace i2p::transport;
using namespace ssu2relay;
using Datagram = ssu2session::TestHost::Datagram;

// Block type that marks a PeerTest in a session's decrypted payload. Inside such a block, byte 0
// is the message number, byte 1 the code, and from byte 3 on come the hash, where the message has
// one, and the signed data.
constexpr uint8_t kBlkPeerTest = 10;
// Plain ints, so that they compare directly with the recorded status lists, which are vectors of
// int.
constexpr int OK = SSU2_ROUTER_STATUS_OK, FIREWALLED = SSU2_ROUTER_STATUS_FIREWALLED,
              UNKNOWN = SSU2_ROUTER_STATUS_UNKNOWN;
constexpr int kSymmetricNAT = 3, kFullConeNAT = 4;

// Three routers on one in-memory net, with sessions Alice-Bob and Charlie-Bob but none between
// Alice and Charlie, whose datagrams therefore travel outside any session and can be held back. A
// session is named by its owner, then its peer: ab is Alice's end towards Bob, ba is Bob's end of
// the same link. A test adjusts hosts and flags first, then calls ab->SendPeerTest() and runs the
// net.
struct PeerTrio {
  explicit PeerTrio(bool withCharlie = true)
      : alice(net.Add(31, "45.41.0.1", 20001)), bob(net.Add(32, "45.41.0.2", 20002)),
        charlie(net.Add(33, "45.41.0.3", 20003)) {
    std::tie(ab, ba) = net.Link(alice, bob);
    // Without this link cb and bc stay null, so a trio built with false must not use them.
    if (withCharlie) std::tie(cb, bc) = net.Link(charlie, bob);
    charlie.routers.erase(alice.Hash());  // Charlie learns of Alice through Bob
    alice.routers.erase(charlie.Hash());
    alice.testingV4 = true;  // as the transports manager sets it before the first test
    // Returning false keeps the datagram from its receiver. The flags are read anew for each
    // datagram, so a test may switch them between runs. The lambda captures this, so a PeerTrio
    // has to stay where it was built.
    net.filter = [this](const RelayHost& from, const Datagram& d) {
      if (&from == &charlie && d.to == alice.endpoint && holdFromCharlie) {
        heldFromCharlie.push_back(d);
        return false;
      }
      if (&from == &alice && d.to == charlie.endpoint && holdFromAlice) {
        heldFromAlice.push_back(d);
        return false;
      }
      return true;
    };
  }

  // PeerTest datagrams of message msg carried from one host to another.
  size_t Count(RelayHost& from, RelayHost& to, int msg) {
    size_t n = 0;
    // The header is masked with the receiver's intro key, which is why the host it goes to is
    // needed to read it. The type is checked first, so the message number is read only from
    // PeerTest packets.
    for (const auto& [src, d] : net.carried)
      if (src == from.endpoint && d.to == to.endpoint && LongHeaderType(d.bytes, to.introKey) == eSSU2PeerTest &&
          PeerTestMsgNum(to, d.bytes) == msg)
        n++;
    return n;
  }

  // The blocks of PeerTest message msg that a session sent.
  static std::vector<Bytes> Sent(const LinkedSession& s, int msg) {
    std::vector<Bytes> out;
    for (auto& b : s.SentBlocks(kBlkPeerTest))
      if (!b.empty() && b[0] == msg) out.push_back(b);
    return out;
  }

  void DeliverHeldFromCharlie() {
    // The list is taken over before delivery: if delivering makes the filter hold something new,
    // it lands in the emptied member and cannot disturb the loop.
    auto held = std::move(heldFromCharlie);
    heldFromCharlie.clear();
    for (auto& d : held) net.Deliver(alice, d.bytes, charlie.endpoint);
  }

  // Finds the first session in the PeerTest state, or null once the test is over. The cast is
  // unchecked and rests on that state belonging to SSU2PeerTestSession objects.
  std::shared_ptr<SSU2PeerTestSession> PeerTestSessionOf(RelayHost& host) {
    for (auto& it : host.sessions)
      if (it.second->GetState() == eSSU2SessionStatePeerTest)
        return std::static_pointer_cast<SSU2PeerTestSession>(it.second);
    return nullptr;
  }

  // Must stay ahead of the references: members are initialised in declaration order, and alice,
  // bob and charlie come from net.Add.
  Net net;
  RelayHost &alice, &bob, &charlie;
  std::shared_ptr<LinkedSession> ab, ba, cb, bc;
  bool holdFromCharlie = false, holdFromAlice = false;
  std::vector<Datagram> heldFromCharlie, heldFromAlice;
};

TEST(SSU2PeerTest, MessageFiveBeforeFourGivesOkAtFourAndSixAtOnce) {
  PeerTrio t;
  t.ab->SendPeerTest();
  t.net.Run();
  EXPECT_EQ(t.Count(t.charlie, t.alice, 5), 1u);
  EXPECT_EQ(t.Count(t.alice, t.charlie, 6), 1u) << "sent as soon as message 4 came";
  EXPECT_EQ(t.Count(t.charlie, t.alice, 7), 1u);
  // The whole list is compared, so a passing FIREWALLED before the OK would fail here, not just a
  // wrong final status.
  EXPECT_EQ(t.alice.statusChangesV4, std::vector<int>{OK});
  EXPECT_FALSE(t.alice.testingV4);
  EXPECT_EQ(t.PeerTestSessionOf(t.alice), nullptr) << "message 7 ends Alice's test";
  EXPECT_EQ(t.PeerTestSessionOf(t.charlie), nullptr) << "message 6 ends Charlie's";
  EXPECT_TRUE(t.alice.connectedRecently.count(t.charlie.endpoint));
  EXPECT_TRUE(t.bob.peerTests.empty());
}

TEST(SSU2PeerTest, NoCharlieGivesMessageFourWithCode2AndAZeroHash) {
  // A missing Charlie says nothing about Alice, so either earlier status must survive; the
  // conditional below comes out equal to before in both runs.
  for (int before : {UNKNOWN, FIREWALLED}) {
    PeerTrio t(false);
    t.alice.statusV4 = before;
    t.ab->SendPeerTest();
    t.net.Run();
    const auto fours = PeerTrio::Sent(*t.ba, 4);
    ASSERT_EQ(fours.size(), 1u);
    EXPECT_EQ(fours[0][1], eSSU2PeerTestCodeBobNoCharlieAvailable);
    // Bytes 3 to 34 are the place of Charlie's hash, zero since no Charlie was chosen.
    EXPECT_EQ(Bytes(fours[0].begin() + 3, fours[0].begin() + 35), Bytes(32, 0));
    EXPECT_EQ(t.alice.statusV4, before == FIREWALLED ? FIREWALLED : UNKNOWN);
    // Runs what is still queued at Alice before checking that her test session is gone.
    t.alice.Poll();
    EXPECT_EQ(t.PeerTestSessionOf(t.alice), nullptr);
  }
}

TEST(SSU2PeerTest, RepeatedMessageOneIsIgnored) {
  PeerTrio t;
  t.ab->SendPeerTest();
  const auto ones = PeerTrio::Sent(*t.ab, 1);
  ASSERT_EQ(ones.size(), 1u);
  // Message 1 is handed to Bob directly, twice and without running the net, so one message 2
  // towards Charlie means the repeat was recognised.
  t.ba->HandlePeerTest(ones[0].data(), ones[0].size());
  t.ba->HandlePeerTest(ones[0].data(), ones[0].size());
  EXPECT_EQ(PeerTrio::Sent(*t.bc, 2).size(), 1u);
}

TEST(SSU2PeerTest, CharlieRefusesAnEndpointSeenWithin160Seconds) {
  // One second either side of the limit: 159 must be refused and 161 accepted. 160 itself is not
  // tried.
  for (uint64_t age : {159, 161}) {
    PeerTrio t;
    t.charlie.connectedRecently[t.alice.endpoint] = i2p::util::GetSecondsSinceEpoch() - age;
    t.ab->SendPeerTest();
    t.net.Run();
    const auto threes = PeerTrio::Sent(*t.cb, 3);
    ASSERT_EQ(threes.size(), 1u) << age;
    const int code = threes[0][1];
    EXPECT_EQ(code, age == 159 ? eSSU2PeerTestCodeCharlieAliceIsAlreadyConnected : eSSU2PeerTestCodeAccept);
    EXPECT_EQ(t.Count(t.charlie, t.alice, 5), age == 159 ? 0u : 1u);
    // message 3 is Charlie's, signed whatever the code
    const uint8_t* data = threes[0].data() + 3;
    // Ten fixed bytes, the last of them the endpoint's length, then the endpoint, then the
    // signature. For IPv4, with 2 bytes of port and 4 of address, data[9] is 6 and the signature
    // starts at 16.
    const size_t signedLen = 10 + data[9];
    i2p::transport::SignedData s;
    const auto aliceHash = t.alice.Hash();
    // Bob's and Alice's hashes are covered by the signature but are not in message 3, so the
    // verifier has to supply them.
    FillPeerTestSignedData(s, t.bob.Hash(), &aliceHash, data, signedLen);
    EXPECT_TRUE(s.Verify(t.charlie.Record()->GetIdentity(), data + signedLen)) << age;
    if (age == 159) EXPECT_EQ(t.alice.statusV4, UNKNOWN) << "a refusal while testing";
  }
}

TEST(SSU2PeerTest, CharlieJudgesAlicesRequest) {
  struct Case {
    const char* name;
    std::function<void(PeerTrio&)> setup;
    int code;
  } cases[] = {
      {"no record of Alice",
       [](PeerTrio& t) { t.bob.routers.erase(t.alice.Hash()); },
       eSSU2PeerTestCodeCharlieAliceIsUnknown},
      {"already connected",
       [](PeerTrio& t) {
         t.charlie.Know(t.alice);
         // What counts is that a session is filed under Alice's hash; Charlie's session with Bob
         // is simply at hand.
         t.charlie.sessionsByRouter[t.alice.Hash()] = t.cb;
       },
       eSSU2PeerTestCodeCharlieAliceIsAlreadyConnected},
      {"no socket of the family", [](PeerTrio& t) { t.charlie.supportsV4 = false; },
       eSSU2PeerTestCodeCharlieUnsupportedAddress},
      {"we do not test", [](PeerTrio& t) { t.charlie.localV4->caps &= ~i2p::data::RouterInfo::eSSUTesting; },
       eSSU2PeerTestCodeCharlieUnsupportedAddress},
  };
  // Each case gets a fresh trio, and its setup runs before message 1 leaves, so no change leaks
  // into the next case.
  for (const auto& c : cases) {
    PeerTrio t;
    c.setup(t);
    t.ab->SendPeerTest();
    t.net.Run();
    const auto threes = PeerTrio::Sent(*t.cb, 3);
    ASSERT_EQ(threes.size(), 1u) << c.name;
    EXPECT_EQ(threes[0][1], c.code) << c.name;
    const auto fours = PeerTrio::Sent(*t.ba, 4);
    ASSERT_EQ(fours.size(), 1u) << c.name;
    EXPECT_EQ(fours[0][1], c.code) << "Bob passes Charlie's code on: " << c.name;
  }
}

TEST(SSU2PeerTest, ABrokenAliceSignatureGets67) {
  PeerTrio t;
  // Without Alice's record Charlie would answer that she is unknown, and the signature would not
  // decide the code.
  t.charlie.Know(t.alice);
  // Sent only to obtain a properly signed message 1. The net is not run, so the hand-made message
  // 2 is all that Charlie sees.
  t.ab->SendPeerTest();
  auto one = PeerTrio::Sent(*t.ab, 1).at(0);
  // message 2 as Bob would pass it on, with Alice's signature spoilt
  Bytes two = {2, 0, 0};
  two.insert(two.end(), t.alice.Hash().data(), t.alice.Hash().data() + 32);
  two.insert(two.end(), one.begin() + 3, one.end());
  // The signature ends the block, so flipping one bit of the last byte spoils it and leaves the
  // signed data intact.
  two.back() ^= 1;
  t.cb->HandlePeerTest(two.data(), two.size());
  const auto threes = PeerTrio::Sent(*t.cb, 3);
  ASSERT_EQ(threes.size(), 1u);
  EXPECT_EQ(threes[0][1], eSSU2PeerTestCodeCharlieAliceIsBanned);
  // too short for Charlie's own signature: no answer at all
  two.resize(two.size() - 10);
  t.cb->HandlePeerTest(two.data(), two.size());
  EXPECT_EQ(PeerTrio::Sent(*t.cb, 3).size(), 1u);
}

// Message 4 accepted, message 5 held back: the verdict while it is missing,
// and when it comes late.
TEST(SSU2PeerTest, FourWithoutFive) {
  // Silence after an accepted message 4 normally turns even an earlier OK into FIREWALLED and asks
  // for another test. With full cone NAT already recorded, OK stands and nothing is rescheduled.
  struct Case {
    const char* name;
    int statusBefore, errorBefore;
    int statusAfterFour;
    int reschedules;
  } cases[] = {
      {"unknown", UNKNOWN, 0, FIREWALLED, 1},
      {"ok", OK, 0, FIREWALLED, 1},
      {"full cone", OK, kFullConeNAT, OK, 0},
  };
  for (const auto& c : cases) {
    PeerTrio t;
    t.alice.statusV4 = c.statusBefore;
    t.alice.errorV4 = c.errorBefore;
    t.holdFromCharlie = true;
    t.ab->SendPeerTest();
    t.net.Run();
    // Just message 5: Charlie sends message 7 only in answer to a message 6, and none has been
    // sent yet.
    ASSERT_EQ(t.heldFromCharlie.size(), 1u) << c.name;
    EXPECT_EQ(t.alice.statusV4, c.statusAfterFour) << c.name;
    EXPECT_EQ(t.alice.reschedulesV4, c.reschedules) << c.name;
    EXPECT_FALSE(t.alice.testingV4) << c.name;
    ASSERT_FALSE(t.alice.clockSamples.empty()) << c.name;
    EXPECT_EQ(t.alice.clockSamples.back().offset, 0) << "the end of testing drops a pending sample: " << c.name;
    EXPECT_EQ(t.Count(t.alice, t.charlie, 6), 0u) << "message 6 waits for the first resend: " << c.name;
    auto session = t.PeerTestSessionOf(t.alice);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->IsStatusChanged(), c.reschedules == 1) << c.name;
  }
}

TEST(SSU2PeerTest, LateFiveFromACharlieSeenRecentlyUndoesFirewalled) {
  for (bool seen : {true, false}) {
    PeerTrio t;
    t.alice.statusV4 = OK;
    t.holdFromCharlie = true;
    t.ab->SendPeerTest();
    t.net.Run();
    ASSERT_EQ(t.alice.statusV4, FIREWALLED);
    // Planted after message 4 has given its verdict, so only the late message 5 meets it. The
    // recent contact may have let that message in, so it refutes FIREWALLED without proving OK.
    if (seen) t.alice.connectedRecently[t.charlie.endpoint] = i2p::util::GetSecondsSinceEpoch() - 100;
    t.holdFromCharlie = false;
    t.DeliverHeldFromCharlie();
    EXPECT_EQ(t.alice.statusV4, seen ? UNKNOWN : OK) << seen;
  }
}

// Behind a stateful firewall, message 5 gets in when we had just been in
// touch with Charlie's endpoint ourselves: it says nothing of our
// reachability then, and the status stays as it was.
TEST(SSU2PeerTest, MessageFiveFromACharlieWeAreInTouchWithProvesNothing) {
  struct Case {
    const char* name;
    std::function<void(PeerTrio&)> arrange;
    bool inTouch;
  } cases[] = {
      {"not in touch", [](PeerTrio&) {}, false},
      {"our attempt to it is pending",
       [](PeerTrio& t) {
         auto s = std::make_shared<SSU2Session>(t.alice, t.charlie.Record(), t.charlie.Record()->GetSSU2V4Address());
         ASSERT_TRUE(t.alice.AddPendingOutgoingSession(s));
       },
       true},
      {"a session with it is live",
       [](PeerTrio& t) {
         auto s = std::make_shared<SSU2Session>(t.alice);
         // Connection ID, endpoint and state are set by hand in place of a handshake.
         s->SetSourceConnID(0x5151);
         s->SetRemoteEndpoint(t.charlie.endpoint);
         s->SetState(eSSU2SessionStateSessionCreatedSent);
         ASSERT_TRUE(t.alice.AddSession(s));
       },
       true},
      {"we sent it a datagram",
       [](PeerTrio& t) {
         const Bytes junk(48, 0x17);
         // Only Alice's own sending matters here, since that alone can open a firewall for
         // Charlie's endpoint; the datagram is dropped before it can reach him.
         t.alice.Send(junk.data(), 16, junk.data() + 16, 32, t.charlie.endpoint);
         t.alice.sent.clear();  // on its way; lost
       },
       true},
      {"a session with it ended 100 s ago",
       [](PeerTrio& t) {
         t.alice.connectedRecently[t.charlie.endpoint] = i2p::util::GetSecondsSinceEpoch() - 100;
       },
       true},
  };
  for (const auto& c : cases)
    for (int before : {UNKNOWN, FIREWALLED}) {
      SCOPED_TRACE(std::string(c.name) + (before == UNKNOWN ? ", unknown before" : ", firewalled before"));
      PeerTrio t;
      t.alice.statusV4 = before;
      c.arrange(t);
      t.ab->SendPeerTest();
      t.net.Run();
      ASSERT_EQ(t.Count(t.charlie, t.alice, 5), 1u);
      // The exchange goes on even where message 5 proves nothing; only the verdict is withheld.
      EXPECT_EQ(t.Count(t.alice, t.charlie, 6), 1u);
      EXPECT_EQ(t.alice.statusV4, c.inTouch ? before : OK);
      // An empty list also rules out a status that changed and then came back.
      if (c.inTouch) EXPECT_TRUE(t.alice.statusChangesV4.empty());
    }
}

TEST(SSU2PeerTest, ForcedFirewalledIgnoresMessageFive) {
  PeerTrio t;
  t.alice.forcedFirewalledV4 = true;
  t.ab->SendPeerTest();
  t.net.Run();
  // Shows that message 5 did reach Alice, so the missing message 6 is her choice and not a loss.
  EXPECT_EQ(t.Count(t.charlie, t.alice, 5), 1u);
  EXPECT_EQ(t.Count(t.alice, t.charlie, 6), 0u);
  EXPECT_EQ(t.alice.statusV4, FIREWALLED) << "as if message 5 had never come";
}

// Message 5 lost for good: the delayed message 6 goes on the first resend
// tick, and Charlie's message 7 tells the port he saw.
TEST(SSU2PeerTest, MessageSevenWithAnotherPortIsSymmetricNatOnlyWhileFirewalled) {
  // Message 5 stays held, so message 4 sets the stage. In the first two cases OK becomes
  // FIREWALLED, and then Charlie's 20001 is compared with ownPort: 20999 differs and gives
  // symmetric NAT, 20001 matches and clears it. In the third, full cone keeps the status OK, so
  // the differing port changes nothing.
  struct Case {
    const char* name;
    uint16_t ownPort;  // what Charlie sees is 20001
    int errorBefore;
    int statusBefore;
    int errorAfter;
  } cases[] = {
      {"other port while firewalled", 20999, 0, OK, kSymmetricNAT},
      {"own port clears it", 20001, kSymmetricNAT, OK, 0},
      {"other port while OK", 20999, kFullConeNAT, OK, kFullConeNAT},
  };
  for (const auto& c : cases) {
    PeerTrio t;
    t.alice.portV4 = c.ownPort;
    t.alice.errorV4 = c.errorBefore;
    t.alice.statusV4 = c.statusBefore;
    t.holdFromCharlie = true;
    t.ab->SendPeerTest();
    t.net.Run();
    ASSERT_EQ(t.heldFromCharlie.size(), 1u);
    // Message 7 takes the same path as message 5 and would be held as well if this stayed set.
    t.holdFromCharlie = false;
    // Message 6 now waits for a resend timer, which Run does not wait out, hence the wait in real
    // time.
    ASSERT_TRUE(t.net.RunUntil([&] { return t.Count(t.charlie, t.alice, 7) == 1; }, std::chrono::seconds(30)))
        << c.name;
    EXPECT_EQ(t.alice.errorV4, c.errorAfter) << c.name;
  }
}

TEST(SSU2PeerTest, MessageSixIsNotSentAfterThreeResends) {
  PeerTrio t;
  // Replaces the trio's own filter, so the hold flags have no effect here. Only message 7 is lost:
  // message 5 still lets message 6 go at once, and Alice, never answered, keeps resending it.
  t.net.filter = [&t](const RelayHost& from, const Datagram& d) {
    return !(&from == &t.charlie && d.to == t.alice.endpoint && PeerTestMsgNum(t.alice, d.bytes) == 7);
  };
  t.ab->SendPeerTest();
  t.net.Run();
  ASSERT_EQ(t.Count(t.alice, t.charlie, 6), 1u);
  auto session = t.PeerTestSessionOf(t.alice);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(t.net.RunUntil([&] { return session->GetNumResends() == 3; }, std::chrono::seconds(40)));
  // A stopped io_context returns from run_for at once, so it is restarted before being given
  // another second.
  t.alice.service.restart();
  t.alice.service.run_for(std::chrono::seconds(1));
  t.net.Run();
  // The first sending plus three resends.
  EXPECT_EQ(t.Count(t.alice, t.charlie, 6), 4u);
  EXPECT_EQ(session->GetNumResends(), 3);
}

TEST(SSU2PeerTest, DuplicateMessageSixIsIgnored) {
  PeerTrio t;
  t.holdFromAlice = true;
  t.ab->SendPeerTest();
  t.net.Run();
  ASSERT_EQ(t.heldFromAlice.size(), 1u);
  // Holding the pointer keeps the session alive after the first message 6 ends Charlie's test, so
  // the second call still has an object to work on.
  auto charlieSession = t.PeerTestSessionOf(t.charlie);
  ASSERT_NE(charlieSession, nullptr);
  auto six = t.heldFromAlice[0].bytes;
  // Copied before the first call, so that the second gets the same bytes even if processing
  // changes its buffer.
  Bytes copy = six;
  EXPECT_TRUE(charlieSession->ProcessPeerTest(six.data(), six.size()));
  EXPECT_TRUE(charlieSession->ProcessPeerTest(copy.data(), copy.size()));
  size_t sevens = 0;
  // Looks at Charlie's outgoing datagrams, because the net is not run again and message 7 is never
  // carried.
  for (auto& d : t.charlie.sent)
    if (d.to == t.alice.endpoint && PeerTestMsgNum(t.alice, d.bytes) == 7) sevens++;
  EXPECT_EQ(sevens, 1u);
}

TEST(SSU2PeerTest, ShortOrMistypedPeerTestPacketsAreRefused) {
  PeerTrio t;
  auto session = std::make_shared<SSU2PeerTestSession>(t.alice, NonceConnID(7), 0);
  // 47 bytes whose header unmasks to a PeerTest
  Bytes shortOne(47, 0x42);
  // The header is a valid PeerTest for this session, leaving the length as the only ground for
  // refusal. The second packet turns this round: 80 bytes, but of type Data.
  SSU2Header h;
  h.SetConnID(session->GetSourceConnID());
  h.SetType(eSSU2PeerTest);
  // The mask depends on the packet's last bytes, so the buffer must have its final size and tail
  // before the header is masked.
  MaskHeader(h, t.alice.introKey, t.alice.introKey, shortOne.data() + shortOne.size());
  std::memcpy(shortOne.data(), h.buf, 16);
  EXPECT_FALSE(session->ProcessPeerTest(shortOne.data(), shortOne.size()));
  Bytes typed(80, 0x42);
  // Masking changed h in place, so the second packet starts from a fresh header.
  h = SSU2Header();
  h.SetConnID(session->GetSourceConnID());
  h.SetType(eSSU2Data);
  MaskHeader(h, t.alice.introKey, t.alice.introKey, typed.data() + typed.size());
  std::memcpy(typed.data(), h.buf, 16);
  EXPECT_FALSE(session->ProcessPeerTest(typed.data(), typed.size()));
  EXPECT_EQ(session->GetMsgNumReceived(), 0);
}

// As Alice's record grows it still reaches Charlie no later than message 2:
// beside it, in a packet of its own just before it, or as a DatabaseStore
// message just before it. (A record whose message needs fragments goes
// through the data phase's send queue instead.)
TEST(SSU2PeerTest, ABigRecordOfAliceReachesCharlieBeforeMessageTwo) {
  std::set<std::string> ways;
  for (int extra = 0; extra <= 13; extra++) {
    PeerTrio t;
    ssu2session::SSU2RecordOptions o;
    o.host = "45.41.0.1";
    o.port = 20001;
    // The rebuilt record keeps Alice's existing static and intro keys, so it still matches the
    // host that is already running.
    o.staticKey = t.alice.staticKeys.GetPublicKey();
    o.introKey = t.alice.introKey;
    o.extraProperties = extra;
    t.alice.record = ssu2session::MakeSSU2Record(t.alice.keys, o);
    // Bob forwards the copy he holds, so his must be replaced too.
    t.bob.routers[t.alice.Hash()] =
        std::make_shared<i2p::data::RouterInfo>(t.alice.record.data(), t.alice.record.size());
    t.holdFromCharlie = true;
    t.ab->SendPeerTest();
    t.net.Run();
    int recordAt = -1, twoAt = -1;
    std::string way;
    for (size_t i = 0; i < t.bc->payloads.size(); i++)
      for (const auto& [type, body] : Blocks(t.bc->payloads[i].data(), t.bc->payloads[i].size())) {
        if ((type == 2 || type == 3) && recordAt < 0) {
          recordAt = static_cast<int>(i);
          way = type == 2 ? "RouterInfo" : "DatabaseStore";
        }
        if (type == kBlkPeerTest && body[0] == 2) twoAt = static_cast<int>(i);
      }
    ASSERT_GE(twoAt, 0) << extra;
    ASSERT_GE(recordAt, 0) << extra;
    EXPECT_LE(recordAt, twoAt) << extra;
    ways.insert(way + (recordAt == twoAt ? " beside" : " before"));
    if (way == "RouterInfo") EXPECT_EQ(PeerTrio::Sent(*t.cb, 3).at(0)[1], eSSU2PeerTestCodeAccept) << extra;
  }
  // Makes sure the sizes tried really span both ends, from a record that fits beside message 2 to
  // one sent as a DatabaseStore. A RouterInfo in a packet of its own may occur but is not
  // demanded.
  EXPECT_TRUE(ways.count("RouterInfo beside"));
  EXPECT_TRUE(ways.count("DatabaseStore before"));
}

}  // namespace
