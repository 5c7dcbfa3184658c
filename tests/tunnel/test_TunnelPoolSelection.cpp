// The routers of a pool's new tunnel: explicit peers, the connected first
// hop and when it is tried, restricted routes and trusted routers, the
// database's candidates with their three attempts, variance, and the check
// that lets an old tunnel's routers build its replacement.

#include <gtest/gtest.h>

#include <set>

#include "BuildTestHelpers.h"
#include "PoolTestHelpers.h"
#include "common/LogCapture.h"
#include "router/RouterContext.h"
#include "tunnel/TunnelPool.h"

using namespace tunneltest;
using i2p::tunnel::Path;
using i2p::tunnel::TunnelPool;

namespace {

using Records = std::vector<std::shared_ptr<const i2p::data::RouterInfo> >;

// Drives a pool's choice of routers against a scripted database and scripted transports. A test
// loads records and connection state first, then calls SelectPeers, SelectNextHop or
// ValidatePeers, and last compares the path with the calls the database recorded. Those recordings
// and the queued answers live in the fixture's members and add up within one test, so later steps
// see what earlier ones left.
class PoolSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override { InitTestRouterContext(); }
  // With the default variance of 0 in both directions a path has exactly the configured number of
  // hops, so tests can assert sizes directly. The two fixed 3s are the inbound and outbound tunnel
  // quantities, which play no part in these checks.
  std::shared_ptr<TunnelPool> Pool(int ibHops = 2, int obHops = 2, int ibVar = 0, int obVar = 0,
                                   bool highBandwidth = false) {
    return m_Manager.CreateTunnelPool(ibHops, obHops, 3, 3, ibVar, obVar, highBandwidth);
  }
  static std::vector<i2p::data::IdentHash> HashesOf(const Path& path) {
    std::vector<i2p::data::IdentHash> hashes;
    for (const auto& p : path.peers) hashes.push_back(p->GetIdentHash());
    return hashes;
  }

  // Members are destroyed in reverse order, so the manager goes first, while the transports and
  // the database still exist. Keep it declared last.
  ScopedTransports m_Transports;
  ScopedNetDb m_NetDb;
  PoolManager m_Manager;
};

TEST_F(PoolSelectionTest, ExplicitPeersInListOrder) {
  auto peers = MakeRouterRecords(3);
  m_NetDb->Add(peers[0]);
  m_NetDb->Add(peers[1]);
  auto pool = Pool(3, 2);
  // Three peers are listed, but the outbound length is 2, so the outbound path takes the first two
  // and never needs the third, which was not added to the database. The inbound length is 3, so
  // the same list fails there.
  pool->SetExplicitPeers({peers[0]->GetIdentHash(), peers[1]->GetIdentHash(), peers[2]->GetIdentHash()});
  Path path;
  ASSERT_TRUE(pool->SelectPeers(path, false));
  EXPECT_EQ(HashesOf(path), (std::vector<i2p::data::IdentHash>{peers[0]->GetIdentHash(), peers[1]->GetIdentHash()}));
  EXPECT_EQ(path.farEndTransports, peers[1]->GetCompatibleTransports(false));
  // Explicit peers are looked up by hash, so no random candidate may have been asked for.
  EXPECT_TRUE(m_NetDb->RandomCalls().empty());

  // the third is unknown: a lookup for a later attempt
  testutil::LogCapture log(eLogInfo);
  Path longer;
  EXPECT_FALSE(pool->SelectPeers(longer, true));
  EXPECT_TRUE(log.Contains("Tunnels: Can't find router for " + peers[2]->GetIdentHash().ToBase64()));
  EXPECT_EQ(m_NetDb->Requested(), (std::vector<i2p::data::IdentHash>{peers[2]->GetIdentHash()}));
}

TEST_F(PoolSelectionTest, ZeroHopsAndVariance) {
  // Inbound has no hops and succeeds with an empty path. Outbound has 3 hops and variance -1, so a
  // path has 3 or 3 - 1 = 2 hops.
  auto pool = Pool(0, 3, 0, -1);
  Path empty;
  EXPECT_TRUE(pool->SelectPeers(empty, true));
  EXPECT_TRUE(empty.peers.empty());

  m_NetDb->SetRandomPool(MakeRouterRecords(4));
  std::set<size_t> lengths;
  // The length is drawn anew for each path. If both lengths are equally likely, the chance that 40
  // draws miss one of them is 2 in 2^40.
  for (int i = 0; i < 40; i++) {
    Path path;
    ASSERT_TRUE(pool->SelectPeers(path, false));
    lengths.insert(path.peers.size());
  }
  EXPECT_EQ(lengths, (std::set<size_t>{2, 3}));
}

TEST_F(PoolSelectionTest, ConnectedFirstHopOnlyAboveOneHundredPeers) {
  auto pool = Pool();
  auto connected = MakeRouterRecord();
  m_NetDb->SetRandomPool(MakeRouterRecords(2));
  // The two values sit on either side of the limit: at 100 the transports must not even be asked
  // for a peer, at 101 the connected one must come first.
  for (size_t numPeers : {size_t(100), size_t(101)}) {
    SCOPED_TRACE(numPeers);
    m_Transports->numPeers = numPeers;
    m_Transports->AddRandomPeer(connected);
    // The counter runs over both rounds, so only the difference shows whether this call asked.
    int callsBefore = m_Transports->NumRandomPeerCalls();
    Path path;
    ASSERT_TRUE(pool->SelectPeers(path, false));
    ASSERT_EQ(path.peers.size(), 2u);
    bool tried = m_Transports->NumRandomPeerCalls() > callsBefore;
    EXPECT_EQ(tried, numPeers > 100);
    EXPECT_EQ(path.peers[0]->GetIdentHash() == connected->GetIdentHash(), numPeers > 100);
  }
}

TEST_F(PoolSelectionTest, OneHopInboundTakesAConnectedPeerOnlyWhenPublishedOnIPv4) {
  struct Case {
    RouterSpec spec;
    int hops;
    bool taken;
  };
  RouterSpec unpublished;
  unpublished.published = false;
  // With one inbound hop the connected peer is also the router that others send to, so an
  // unpublished one is passed over. With two hops a database router takes that place and the same
  // kind of peer is accepted.
  for (auto c : {Case{RouterSpec(), 1, true}, Case{unpublished, 1, false}, Case{unpublished, 2, true}}) {
    SCOPED_TRACE(std::to_string(c.hops) + (c.spec.published ? " published" : " unpublished"));
    auto pool = Pool(c.hops, c.hops);
    auto peer = MakeRouterRecord(c.spec);
    m_NetDb->SetRandomPool(MakeRouterRecords(2));
    m_Transports->numPeers = 26;  // enough for inbound paths only
    m_Transports->AddRandomPeer(peer);
    Path path;
    ASSERT_TRUE(pool->SelectPeers(path, true));
    EXPECT_EQ(path.peers[0]->GetIdentHash() == peer->GetIdentHash(), c.taken);
    EXPECT_EQ(static_cast<int>(path.peers.size()), c.hops);
  }
}

TEST_F(PoolSelectionTest, ABadConnectedPeerIsNotTheFirstHop) {
  auto pool = Pool();
  auto peer = MakeRouterRecord();
  m_NetDb->SetBad(peer->GetIdentHash());
  m_NetDb->SetRandomPool(MakeRouterRecords(2));
  // Well above the limit of 100, so the peer count cannot be the reason the connected peer is
  // missing from the path.
  m_Transports->numPeers = 200;
  m_Transports->AddRandomPeer(peer);
  Path path;
  ASSERT_TRUE(pool->SelectPeers(path, false));
  EXPECT_NE(path.peers[0]->GetIdentHash(), peer->GetIdentHash());
}

TEST_F(PoolSelectionTest, RestrictedRoutesWithoutPeerFailSilently) {
  auto pool = Pool();
  m_Transports->routesRestricted = true;
  // Candidates are available, which shows that restricted routes do not fall back to the database
  // for the first hop.
  m_NetDb->SetRandomPool(MakeRouterRecords(2));
  testutil::LogCapture log(eLogInfo);
  Path path;
  EXPECT_FALSE(pool->SelectPeers(path, false));
  EXPECT_TRUE(log.Lines().empty());

  auto restricted = MakeRouterRecord();
  m_Transports->SetRestrictedPeer(restricted);
  Path withPeer;
  ASSERT_TRUE(pool->SelectPeers(withPeer, false));
  EXPECT_EQ(withPeer.peers[0]->GetIdentHash(), restricted->GetIdentHash());
  EXPECT_EQ(withPeer.peers.size(), 2u);
}

TEST_F(PoolSelectionTest, TheThirdOfThreeBadCandidatesIsUsed) {
  auto pool = Pool(1, 1);
  auto bad = MakeRouterRecords(3);
  // The answers come back in the order queued: the first two are rejected as bad, and the third is
  // taken although it is bad too, because no attempt is left.
  for (const auto& r : bad) {
    m_NetDb->SetBad(r->GetIdentHash());
    m_NetDb->AddRandom(r);
  }
  Path path;
  ASSERT_TRUE(pool->SelectPeers(path, false));
  EXPECT_EQ(HashesOf(path), (std::vector<i2p::data::IdentHash>{bad[2]->GetIdentHash()}));
  auto calls = m_NetDb->RandomCalls();
  ASSERT_EQ(calls.size(), 3u);
  // The only hop of a one-hop path is also its endpoint, so all three requests carry that flag.
  for (const auto& call : calls) {
    EXPECT_TRUE(call.clientTunnel);
    EXPECT_TRUE(call.withOrdering);
    EXPECT_TRUE(call.endpoint);
    EXPECT_FALSE(call.reverse);
  }
}

TEST_F(PoolSelectionTest, AnEmptyAnswerSwitchesClientChoiceOffThenEndsTheChoice) {
  auto pool = Pool(1, 1);
  auto r = MakeRouterRecord();
  // The null answer is consumed by the first request, made with client choice. The second request,
  // without it, gets the real record.
  m_NetDb->AddRandom(nullptr);
  m_NetDb->AddRandom(r);
  EXPECT_EQ(pool->SelectNextHop(i2p::context.GetSharedRouterInfo(), true, false), r);
  auto calls = m_NetDb->RandomCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].clientTunnel);
  EXPECT_FALSE(calls[1].clientTunnel);
  EXPECT_FALSE(calls[1].withOrdering);
  EXPECT_TRUE(calls[1].reverse);

  // nothing twice: the second empty answer, without client choice, ends it
  testutil::LogCapture log(eLogInfo);
  Path path;
  EXPECT_FALSE(pool->SelectPeers(path, false));
  // Two requests from the first part plus two here make 4. A third attempt in this path would give
  // 5.
  EXPECT_EQ(m_NetDb->RandomCalls().size(), 4u);
  EXPECT_TRUE(log.Contains("Tunnels: Can't select first hop for a tunnel. Trying already connected"));
  EXPECT_TRUE(log.Contains("Tunnels: Can't select next hop for " + i2p::context.GetIdentHash().ToBase64()));
}

TEST_F(PoolSelectionTest, HighBandwidthPoolsAskForHighBandwidthRouters) {
  auto pool = Pool(2, 2, 0, 0, true);
  auto records = MakeRouterRecords(2);
  m_NetDb->AddRandom(records[0]);
  m_NetDb->AddRandom(records[1]);
  Path path;
  ASSERT_TRUE(pool->SelectPeers(path, true));
  auto calls = m_NetDb->RandomCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].highBandwidth);
  // Of two inbound hops only the second is the far end, so the endpoint flag belongs to the second
  // request alone.
  EXPECT_FALSE(calls[0].endpoint);
  EXPECT_TRUE(calls[1].endpoint);
  EXPECT_TRUE(calls[1].reverse);
  // the far end is the last router chosen
  EXPECT_EQ(path.farEndTransports, records[1]->GetCompatibleTransports(true));
  // Inbound hops are chosen starting next to us; after reversing, the far end stands first.
  path.Reverse();
  EXPECT_EQ(path.peers[0]->GetIdentHash(), records[1]->GetIdentHash());
}

TEST_F(PoolSelectionTest, ACrowdedSubnetNextToUsCostsAnAttempt) {
  auto pool = Pool(1, 1);
  auto crowded = MakeRouterRecord(), fine = MakeRouterRecord();
  m_Transports->SetCrowdedSubnet(crowded->GetIdentHash());
  m_NetDb->AddRandom(crowded);
  m_NetDb->AddRandom(fine);
  // The previous hop is our own router, so the crowded candidate is rejected and the second
  // attempt returns the other one.
  EXPECT_EQ(pool->SelectNextHop(i2p::context.GetSharedRouterInfo(), false, true), fine);
  // further out the subnet does not matter
  m_NetDb->AddRandom(crowded);
  // The previous hop is now another router, so the same crowded candidate is accepted at the first
  // attempt.
  EXPECT_EQ(pool->SelectNextHop(fine, false, true), crowded);
}

TEST_F(PoolSelectionTest, TrustedRoutersStartInboundPathsAtAConnectedOne) {
  auto t1 = MakeRouterRecord(), t2 = MakeRouterRecord();
  m_NetDb->Add(t1);
  m_NetDb->Add(t2);
  // Only t2 is connected, so every inbound path must start there although t1 is known and trusted
  // as well.
  m_Transports->SetConnected(t2->GetIdentHash());
  m_NetDb->SetRandomPool(MakeRouterRecords(2));
  auto pool = Pool(2, 2);
  pool->SetTrustedRouters({t1->GetIdentHash(), t2->GetIdentHash()});
  for (int i = 0; i < 10; i++) {
    Path path;
    ASSERT_TRUE(pool->SelectPeers(path, true));
    EXPECT_EQ(path.peers[0]->GetIdentHash(), t2->GetIdentHash());
  }
  // outbound: any known one that we can reach
  std::set<i2p::data::IdentHash> firsts;
  // Both routers must turn up. If the choice is even, 32 draws miss one of them about once in two
  // billion runs.
  for (int i = 0; i < 32; i++) {
    Path path;
    ASSERT_TRUE(pool->SelectPeers(path, false));
    firsts.insert(path.peers[0]->GetIdentHash());
  }
  EXPECT_EQ(firsts, (std::set<i2p::data::IdentHash>{t1->GetIdentHash(), t2->GetIdentHash()}));
}

TEST_F(PoolSelectionTest, OldRoutersRebuildUnlessCongested) {
  auto pool = Pool();
  auto unknown = MakeRouterRecords(2);
  // Neither router is in the database, so nothing is known about their congestion, and that does
  // not stop a rebuild.
  EXPECT_TRUE(pool->ValidatePeers({unknown[0]->GetRouterIdentity(), unknown[1]->GetRouterIdentity()}));
  RouterSpec medium, rejecting;
  // The last letter carries the congestion: D is medium, G means the router rejects tunnels.
  medium.caps = "LRD";
  rejecting.caps = "LRG";
  auto m = MakeRouterRecord(medium), g = MakeRouterRecord(rejecting);
  m_NetDb->Add(m);
  m_NetDb->Add(g);
  // medium congestion counts for client pools
  EXPECT_FALSE(pool->ValidatePeers({unknown[0]->GetRouterIdentity(), m->GetRouterIdentity()}));
  // One congested router is enough to refuse the whole list, here as its only member and above
  // beside an unknown one.
  EXPECT_FALSE(pool->ValidatePeers({g->GetRouterIdentity()}));
}

}  // namespace
