// Our own introducers while firewalled, and connecting to a firewalled router
// through its introducers: the server's choices, with the router context's
// and the network database's side recorded instead of carried out.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "SSU2TestHelpers.h"
#include "base/Timestamp.h"
#include "data/Identity.h"
#include "support/SSU2SessionTestHelpers.h"

namespace {

using namespace i2p::transport;
using i2p::data::IdentHash;
using i2p::data::RouterInfo;

// An outgoing session to a router with one published SSU2 address.
class PeerSession : public SSU2Session {
 public:
  using SSU2Session::SSU2Session;
  // Stands in for the peer granting a tag; 0 makes the session useless as an introducer.
  void SetRelayTag(uint32_t tag) { m_RelayTag = tag; }
};

// Replaces the server's calls to the outside with recorders. Both router lookups find nothing, so
// introducers can come only from the sessions a test adds, and the recorded vectors show the
// server's decisions in order.
class IntroducerServer : public ssu2test::TestServer {
 public:
  using SSU2Server::ConnectThroughIntroducer;
  using SSU2Server::m_IntroducersUpdateTimer;

  bool AddOwnIntroducer(const RouterInfo::Introducer& introducer, bool) override {
    // Returning true tells the server that the introducer was accepted for publication.
    added.push_back(introducer);
    return true;
  }
  void RemoveOwnIntroducer(const IdentHash& ident, bool) override { removed.push_back(ident); }
  void UpdateOwnIntroducer(const IdentHash& ident, bool, uint32_t tag, uint32_t exp) override {
    updated.push_back({ident, tag, exp});
  }
  void ClearOwnIntroducers(bool) override { cleared++; }
  std::shared_ptr<const RouterInfo> GetRandomIntroducer(bool, const std::unordered_set<IdentHash>&) override {
    // The count shows that the server looked for more candidates, although it gets none.
    randomAsked++;
    return nullptr;
  }
  void RequestRouter(const IdentHash& ident) override { requested.push_back(ident); }
  std::shared_ptr<const RouterInfo> FindRouter(const IdentHash&) override { return nullptr; }
  const std::list<std::pair<IdentHash, uint32_t> >& Introducers() const { return m_Introducers; }

  struct Update {
    IdentHash ident;
    uint32_t tag, exp;
  };
  std::vector<RouterInfo::Introducer> added;
  std::vector<IdentHash> removed;
  std::vector<Update> updated;
  std::vector<IdentHash> requested;
  int cleared = 0, randomAsked = 0;
};

class SSU2Introducers : public ::testing::Test {
 protected:
  void SetUp() override { m_Offset = i2p::util::GetTimeOffset(); }
  void TearDown() override {
    // The sessions are ended and the server's queued work is run before the clock goes back. The
    // time offset is global to the process, so leaving it changed would shift the time for later
    // tests.
    for (auto& s : sessions) s->Terminate();
    server.Poll();
    i2p::util::SetTimeOffset(m_Offset);
  }
  // An established outgoing session that gave us tag (0: none).
  std::shared_ptr<PeerSession> Peer(uint64_t connID, uint32_t tag, bool add = true) {
    auto record = ssu2session::MakePeer(ssu2session::PeerOptions{});
    auto s = std::make_shared<PeerSession>(server, record, record->GetSSU2V4Address());
    s->SetSourceConnID(connID);
    s->SetRelayTag(tag);
    // No handshake takes place: the state is set by hand, which is enough for the server's choice
    // of introducers.
    s->SetState(eSSU2SessionStateEstablished);
    if (add) EXPECT_TRUE(server.AddSession(s));
    sessions.push_back(s);
    return s;
  }
  static IdentHash Hash(const std::shared_ptr<SSU2Session>& s) { return s->GetRemoteIdentity()->GetIdentHash(); }
  // The clock seconds after the sessions were made.
  void Later(int64_t seconds) { i2p::util::SetTimeOffset(m_Offset + seconds); }

  // Declared before the sessions, which hold a reference to it, so that it is destroyed after
  // them.
  IntroducerServer server;
  std::vector<std::shared_ptr<SSU2Session> > sessions;

 private:
  int64_t m_Offset = 0;
};

TEST_F(SSU2Introducers, FindIntroducersTakesOnlyYoungTaggedOutgoingSessions) {
  // One session meets all the conditions and the other four each miss one: no tag, excluded by the
  // caller, incoming, or not yet established.
  auto good = Peer(1, 11);
  auto untagged = Peer(2, 0);
  auto excluded = Peer(3, 13);
  auto incoming = server.AddTestSession(4, eSSU2SessionStateEstablished,
                                        ssu2session::MakePeer(ssu2session::PeerOptions{})->GetRouterIdentity());
  auto pending = Peer(5, 15);
  pending->SetState(eSSU2SessionStateSessionRequestSent);
  EXPECT_TRUE(server.FindIntroducers(0, true, {}).empty());
  // Three are asked for and one is returned: a shortage gives a shorter list.
  auto found = server.FindIntroducers(3, true, {Hash(excluded)});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], good);
  EXPECT_TRUE(server.FindIntroducers(3, false, {}).empty()) << "no SSU2 over IPv6 on that router";
  Later(1800);
  EXPECT_TRUE(server.FindIntroducers(3, true, {}).empty()) << "1800 seconds is too old to be taken";
  // This session is not in the fixture's list, so TearDown would not end it.
  incoming->Terminate();
}

TEST_F(SSU2Introducers, AnIntroducerIsPublishedUntil3600SecondsThenKeptForReuse) {
  auto s = Peer(1, 21);
  server.UpdateIntroducers(true);
  ASSERT_EQ(server.added.size(), 1u);
  EXPECT_EQ(server.added[0].iH, Hash(s));
  EXPECT_EQ(server.added[0].iTag, 21u);
  // The expiry counts from the session's creation, not from publication, and lies 1200 seconds
  // past the age of 3600 at which the server withdraws the introducer.
  EXPECT_EQ(server.added[0].iExp, s->GetCreationTime() + 4800);
  EXPECT_EQ(server.randomAsked, 1) << "fewer than three: more are looked for";

  Later(3599);
  server.UpdateIntroducers(true);
  EXPECT_TRUE(server.removed.empty());
  EXPECT_EQ(server.added.size(), 1u);
  ASSERT_EQ(server.Introducers().size(), 1u);

  Later(3600);
  // A single update both withdraws the session and publishes it again. At this age FindIntroducers
  // no longer takes it (its limit is below 1800 seconds), so it returns by the reuse of old
  // introducers, and the list still holds it once.
  server.UpdateIntroducers(true);
  ASSERT_EQ(server.removed.size(), 1u);
  EXPECT_EQ(server.removed[0], Hash(s));
  // nothing new is found, so the old one comes back
  ASSERT_EQ(server.added.size(), 2u);
  EXPECT_EQ(server.added[1].iH, Hash(s));
  ASSERT_EQ(server.Introducers().size(), 1u);
  EXPECT_EQ(server.Introducers().front().first, Hash(s));
}

TEST_F(SSU2Introducers, AChangedRelayTagIsRepublishedWithCreationTimePlus4800) {
  auto s = Peer(1, 31);
  server.UpdateIntroducers(true);
  ASSERT_EQ(server.added.size(), 1u);
  s->SetRelayTag(32);
  // The time moves on so that an expiry counted from now would differ from the expected one by 100
  // seconds. The changed tag goes out as an update of the existing entry, and the server's own
  // list must follow it, or the next pass would compare with the old tag.
  Later(100);
  server.UpdateIntroducers(true);
  ASSERT_EQ(server.updated.size(), 1u);
  EXPECT_EQ(server.updated[0].ident, Hash(s));
  EXPECT_EQ(server.updated[0].tag, 32u);
  EXPECT_EQ(server.updated[0].exp, s->GetCreationTime() + 4800);
  EXPECT_EQ(server.Introducers().front().second, 32u);
}

TEST_F(SSU2Introducers, AGoneSessionIsNoLongerPublished) {
  auto s = Peer(1, 41);
  server.UpdateIntroducers(true);
  s->Terminate();
  // Runs the work that Terminate left queued, so that the next update no longer finds the session.
  server.Poll();
  server.UpdateIntroducers(true);
  ASSERT_EQ(server.removed.size(), 1u);
  EXPECT_EQ(server.removed[0], Hash(s));
  // Unlike an introducer that is merely too old, one without a session is not kept for reuse.
  EXPECT_TRUE(server.Introducers().empty());
}

TEST_F(SSU2Introducers, UnusableIntroducersAreSkippedMissingOnesRequestedBeforeDone) {
  // the firewalled router: introducers with tag 0, past expiry, and a good
  // one that neither a session nor the network database knows
  auto withSession0 = Peer(1, 51);
  auto withSessionOld = Peer(2, 52);
  auto record = ssu2session::MakePeer(ssu2session::PeerOptions{"", 0});
  auto address = ssu2session::MakeLocalAddress("", 0, 0, RouterInfo::eV4);
  const uint32_t now = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch());
  // The first two name routers we have live sessions with, so only the zero tag and the past
  // expiry can rule them out. The third is valid but unknown, which leaves a request to the
  // network database as the only step.
  RouterInfo::Introducer tag0, old, good;
  tag0.iH = Hash(withSession0);
  tag0.iTag = 0;
  tag0.iExp = now + 1000;
  old.iH = Hash(withSessionOld);
  old.iTag = 53;
  old.iExp = now - 1;
  uint8_t unknown[32];
  std::fill(std::begin(unknown), std::end(unknown), 0x77);
  good.iH = IdentHash(unknown);
  good.iTag = 54;
  good.iExp = now + 1000;
  address->ssu->introducers = {tag0, old, good};
  auto target = std::make_shared<PeerSession>(server, record, address);
  sessions.push_back(target);
  server.ConnectThroughIntroducer(target);
  // The state changes within the call, while the search for an introducer waits for Poll. That
  // search requests the missing router and, with no introducer usable now, ends the session.
  EXPECT_EQ(target->GetState(), eSSU2SessionStateIntroduced);
  server.Poll();
  ASSERT_EQ(server.requested.size(), 1u);
  EXPECT_EQ(server.requested[0], good.iH);
  EXPECT_EQ(target->GetState(), eSSU2SessionStateTerminated);
}

TEST_F(SSU2Introducers, AFirewalledVerdictStartsTheIntroducersAfresh7To9SecondsLater) {
  auto s = Peer(1, 61);
  server.UpdateIntroducers(true);
  ASSERT_EQ(server.Introducers().size(), 1u);
  // The wait varies from call to call, so the range is checked over several draws.
  for (int i = 0; i < 20; i++) {
    // Taken before the call, so the measured wait also includes the time the call itself takes.
    // The lower bound therefore stays exact, and the upper one has half a second to spare for a
    // slow machine.
    const auto before = std::chrono::steady_clock::now();
    server.RescheduleIntroducersUpdateTimer(true);
    const auto wait = server.m_IntroducersUpdateTimer.expiry() - before;
    EXPECT_GE(wait, std::chrono::seconds(7));
    EXPECT_LE(wait, std::chrono::seconds(9) + std::chrono::milliseconds(500));
  }
  // Each of the 20 calls clears the published introducers, even once the server's own list is
  // empty.
  EXPECT_EQ(server.cleared, 20) << "the published ones go at once";
  EXPECT_TRUE(server.Introducers().empty());
  // Leaves no wait pending on the server when the fixture is torn down.
  server.m_IntroducersUpdateTimer.cancel();
}

}  // namespace
