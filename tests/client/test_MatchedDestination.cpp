// The matched-peer destination: outbound paths that end at a gateway of
// the remote lease set, inbound paths left alone, the fallbacks when no
// gateway is known or the name does not resolve, and the retried lookup.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "ClientTestHelpers.h"
#include "LeaseSetTestHelpers.h"
#include "PoolTestHelpers.h"
#include "TunnelTestHelpers.h"
#include "base/Timestamp.h"
#include "client/AddressBook.h"
#include "client/MatchedDestination.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "crypto/Signature.h"
#include "data/Blinding.h"
#include "data/LeaseSet.h"
#include "destination/DestinationNetDb.h"
#include "tunnel/TunnelPool.h"

namespace {

using namespace std::chrono_literals;
using i2p::client::MatchedTunnelDestination;

// Router records by hash; nothing else is asked of it here.
class GatewayNetDb : public i2p::client::DestinationNetDb {
 public:
  std::shared_ptr<const i2p::data::RouterInfo> GetClosestFloodfill(
      const i2p::data::IdentHash&, const std::unordered_set<i2p::data::IdentHash>&) const override {
    return nullptr;
  }
  // Gives null for a hash that was never added, which is how a test makes a lease's gateway
  // unknown. The lock lets lookups and Add come from different threads.
  std::shared_ptr<const i2p::data::RouterInfo> FindRouter(const i2p::data::IdentHash& ident) const override {
    std::lock_guard<std::mutex> l(m_Mutex);
    auto it = m_Routers.find(ident);
    return it == m_Routers.end() ? nullptr : it->second;
  }
  void RequestRouter(const i2p::data::IdentHash&) override {}
  void Add(const i2p::data::IdentHash& ident, std::shared_ptr<const i2p::data::RouterInfo> r) {
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Routers[ident] = std::move(r);
  }

 private:
  mutable std::mutex m_Mutex;
  std::map<i2p::data::IdentHash, std::shared_ptr<const i2p::data::RouterInfo> > m_Routers;
};

// Each call makes a new identity, so the destinations and remote lease sets in these tests never
// share keys.
i2p::data::PrivateKeys Keys() {
  return i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 0, true);
}

class MatchedDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clienttest::UseOptions();
    m_Gateways = std::make_shared<GatewayNetDb>();
    // The net db is set globally, so TearDown clears it again and no later test finds this one's
    // gateways.
    i2p::client::SetDestinationNetDb(m_Gateways);
    // Six records are the supply for the standard peer choice; one test empties it to make that
    // choice fail.
    m_NetDb->SetRandomPool(tunneltest::MakeRouterRecords(6));
  }
  void TearDown() override { i2p::client::SetDestinationNetDb(nullptr); }

  // A remote lease set whose leases end at the given offsets (ms from now)
  // behind gateways of the given seeds.
  static std::shared_ptr<const i2p::data::LeaseSet> RemoteLeaseSet(
      const std::vector<std::pair<uint8_t, int64_t> >& leases) {
    std::vector<lstest::LeaseFields> fields;
    uint32_t id = 1;
    // Tunnel ids count up from 1. A negative offset gives a lease that has already ended: -30000
    // puts its end 30 seconds in the past.
    for (auto [seed, offset] : leases)
      fields.push_back({seed, id++, static_cast<uint64_t>(i2p::util::GetMillisecondsSinceEpoch() + offset)});
    auto buf = lstest::WriteLS1(Keys(), fields);
    auto ls = std::make_shared<i2p::data::LeaseSet>(buf.data(), buf.size());
    EXPECT_TRUE(ls->IsValid());
    return ls;
  }
  // The record is stored under the hash that a lease with this seed names as its gateway. The
  // record itself is made without the seed, so tests compare a path's last peer with the returned
  // record's own hash.
  std::shared_ptr<const i2p::data::RouterInfo> KnownGateway(uint8_t seed) {
    auto r = tunneltest::MakeRouterRecord();
    m_Gateways->Add(lstest::Gateway(seed), r);
    return r;
  }

  tunneltest::ScopedTransports m_Transports;
  tunneltest::ScopedNetDb m_NetDb;
  std::shared_ptr<GatewayNetDb> m_Gateways;
};

TEST_F(MatchedDestinationTest, OutboundPathsEndAtAKnownGateway) {
  auto dest = std::make_shared<MatchedTunnelDestination>(Keys(), "remote.i2p", i2p::client::context);
  auto gateway = KnownGateway(9);
  // Of the three leases only the gateway of seed 9 has a record. Whichever lease is tried first,
  // each of the five paths must end there.
  dest->HandleFoundCurrentLeaseSet(RemoteLeaseSet({{8, 600000}, {9, 600000}, {10, 600000}}));
  testutil::LogCapture log;
  for (int i = 0; i < 5; i++) {
    i2p::tunnel::Path path;
    ASSERT_TRUE(dest->SelectPeers(path, 2, false));
    // Two hops from the standard choice plus the gateway at the end.
    ASSERT_EQ(path.peers.size(), 3u);
    EXPECT_EQ(path.peers.back()->GetIdentHash(), gateway->GetIdentHash());
  }
  EXPECT_TRUE(log.Contains("Destination: Found OBEP matching IBGW"));

  i2p::tunnel::Path inbound;
  // The last argument asks for an inbound path, which stays at the two standard hops although a
  // usable gateway is known.
  ASSERT_TRUE(dest->SelectPeers(inbound, 2, true));
  EXPECT_EQ(inbound.peers.size(), 2u);
}

TEST_F(MatchedDestinationTest, LeasesCountUntilFiftyOneSecondsAfterTheirEnd) {
  struct Case {
    int64_t endOffset;
    bool matched;
  };
  // One lease ended 30 seconds ago and still counts, the other ended 60 seconds ago and does not.
  // The offsets are far enough apart that a slow run does not swap the results.
  for (auto c : {Case{-30000, true}, Case{-60000, false}}) {
    SCOPED_TRACE(c.endOffset);
    auto dest = std::make_shared<MatchedTunnelDestination>(Keys(), "remote.i2p", i2p::client::context);
    auto gateway = KnownGateway(20);
    // the other lease keeps the lease set itself unexpired; its gateway is unknown
    dest->HandleFoundCurrentLeaseSet(RemoteLeaseSet({{20, c.endOffset}, {21, 600000}}));
    testutil::LogCapture log;
    i2p::tunnel::Path path;
    ASSERT_TRUE(dest->SelectPeers(path, 2, false));
    // A match adds the gateway as a third peer; without one the path keeps its two standard hops
    // and the warning is logged.
    EXPECT_EQ(path.peers.size(), c.matched ? 3u : 2u);
    if (c.matched) EXPECT_EQ(path.peers.back()->GetIdentHash(), gateway->GetIdentHash());
    EXPECT_EQ(log.Contains("Destination: Could not find proper IBGW for matched outbound tunnel"), !c.matched);
  }
}

TEST_F(MatchedDestinationTest, StandardPathsWithoutAUsableLeaseSet) {
  auto dest = std::make_shared<MatchedTunnelDestination>(Keys(), "remote.i2p", i2p::client::context);
  i2p::tunnel::Path none;
  ASSERT_TRUE(dest->SelectPeers(none, 2, false));  // no lease set yet
  EXPECT_EQ(none.peers.size(), 2u);

  // Neither seed was given to KnownGateway, so both leases are current but lead to no router
  // record.
  dest->HandleFoundCurrentLeaseSet(RemoteLeaseSet({{30, 600000}, {31, 600000}}));
  testutil::LogCapture log;
  i2p::tunnel::Path unknown;
  ASSERT_TRUE(dest->SelectPeers(unknown, 2, false));
  EXPECT_EQ(unknown.peers.size(), 2u);
  EXPECT_TRUE(log.Contains("warn - Destination: Could not find proper IBGW for matched outbound tunnel"));

  // a failed standard choice is passed on
  m_NetDb->SetRandomPool({});
  i2p::tunnel::Path failed;
  EXPECT_FALSE(dest->SelectPeers(failed, 2, false));
}

TEST_F(MatchedDestinationTest, StartInstallsTheSelectorAndABlindedNameIsNotRetried) {
  auto remote = Keys();
  // A blinded name is built from the remote's public identity, so it is well formed although no
  // lease set was ever published for it.
  i2p::data::BlindedPublicKey blinded(remote.GetPublic());
  const std::string b33 = blinded.ToB33() + ".b32.i2p";
  testutil::LogCapture log;
  auto dest = i2p::client::context.CreateNewMatchedTunnelDestination(Keys(), b33);
  auto pool = dest->GetClientTunnelPool();
  ASSERT_TRUE(pool);
  EXPECT_TRUE(pool->HasCustomPeerSelector());
  // Long enough for two more attempts at one-second intervals, so a count of exactly one shows
  // that no retry was scheduled.
  std::this_thread::sleep_for(2500ms);
  int failures = 0;
  for (const auto& line : log.Lines()) failures += line.find("Destination: Failed to resolve " + b33) != std::string::npos;
  EXPECT_EQ(failures, 1);
  i2p::client::context.DeleteLocalDestination(dest);
  // The weak pointer is taken before the last known owner lets go. If a timer, a pending handler
  // or the pool's selector still held the destination, it would not expire.
  std::weak_ptr<i2p::client::ClientDestination> weak = dest;
  dest.reset();
  EXPECT_TRUE(weak.expired());  // nothing it left behind holds it
  // The test's own pointer keeps the pool alive, so it can be seen that the pool no longer refers
  // to the destroyed destination's selector.
  EXPECT_FALSE(pool->HasCustomPeerSelector());
}

TEST_F(MatchedDestinationTest, AFailingLookupIsRetriedEverySecondUntilStop) {
  i2p::data::IdentHash remote;
  remote.Randomize();
  // The name encodes the hash itself, so resolving it succeeds and the failure comes from the
  // lease set lookup, which is the case that is retried.
  const std::string name = i2p::client::GetB32Address(remote);
  testutil::LogCapture log;
  auto dest = std::make_shared<MatchedTunnelDestination>(Keys(), name, i2p::client::context);
  dest->Start();  // no tunnels: every lookup fails at once
  // Counts the log lines that name this remote, one for each failed lookup.
  auto retries = [&] {
    int n = 0;
    for (const auto& line : log.Lines()) n += line.find("Destination: Remote lease set for " + name + " not found") != std::string::npos;
    return n;
  };
  EXPECT_TRUE(testutil::WaitUntil([&] { return retries() >= 3; }, 10s));
  dest->Stop();
  // Read after Stop has returned. The following 2.5 seconds would hold two further retries, so an
  // unchanged count shows that the timer is no longer running.
  const int stopped = retries();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(retries(), stopped);
  EXPECT_FALSE(dest->GetRemoteLeaseSet());
}

}  // namespace
