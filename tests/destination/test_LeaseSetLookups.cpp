// Lookups of remote lease sets from the closest floodfills through the
// destination's tunnels: the floodfill limit, the overall time limit,
// dropped lookups, shared pending lookups, one reply key per attempt, the
// refresh of a lease set about to end, and cancellation.

#include <gtest/gtest.h>

#include "DestinationTestHelpers.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "data/LeaseSet.h"
#include "data/LocalLeaseSet.h"
#include "i2np/I2NPProtocol.h"

using namespace desttest;

namespace {

// The tests start lookups on a ready destination and play the floodfills' part themselves.
// RequestLeaseSet sends a garlic message through m_Outbound, which holds it until SentTo takes it.
// The answer is then passed straight to the store or search reply handler, and the outcome arrives
// in a Result. Work that the destination posts, and its timers, advance only while a test runs
// m_Io through Drain or RunUntil. Time limits are reached by shifting the global clock offset,
// which TearDown sets back.
class LeaseSetLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitDestinationTests();
    auto params = Params({});
    m_Dest = std::make_shared<TestDestination>(m_Io, DestinationKeys(4), false, &params);
    m_Dest->Start();
    m_Outbound = AddTunnels(*m_Dest, 1, 1).at(0);
    Drain(m_Io);
    // Throws away what the new tunnels caused to be sent, so that each test counts only its own
    // messages.
    m_Outbound->TakeSent();
    // Ten is more than the seven floodfills a lookup may ask, so the limit ends a lookup and not a
    // lack of candidates.
    for (int i = 0; i < 10; i++) {
      m_Floodfills.push_back(tunneltest::MakeRouterRecord());
      m_NetDb->AddFloodfill(m_Floodfills.back());
    }
  }
  void TearDown() override {
    // The offset is global. Resetting it here covers tests that an ASSERT ends early.
    i2p::util::SetTimeOffset(0);
    m_Dest->Stop();
    Drain(m_Io);
  }
  // Another destination's lease set, and the store clove a floodfill answers with.
  Bytes StoreOf(TestDestination& remote) {
    remote.CreateNewLeaseSet({tunneltest::Inbound(1), tunneltest::Inbound(1)});
    auto ls = remote.GetLeaseSetMt();
    return DatabaseStorePayload(remote.GetIdentHash(), ls->GetStoreType(), 0,
                                Bytes(ls->GetBuffer(), ls->GetBuffer() + ls->GetBufferLen()));
  }
  // The remote is not started and has no tunnels, so it has no lease set until a test calls
  // CreateNewLeaseSet on it.
  std::shared_ptr<TestDestination> Remote() {
    auto params = Params({{"i2cp.leaseSetEncType", "4"}});
    auto remote = std::make_shared<TestDestination>(m_Io, DestinationKeys(4), false, &params);
    m_Remotes.push_back(remote);
    return remote;
  }
  // The floodfills the lookups went to, in order.
  std::vector<i2p::data::IdentHash> SentTo() {
    std::vector<i2p::data::IdentHash> to;
    // Taking empties the tunnel's list, so each call reports only what was sent since the one
    // before, and a call with its result ignored serves to discard.
    for (const auto& block : m_Outbound->TakeSent()) {
      EXPECT_EQ(block.deliveryType, i2p::tunnel::eDeliveryTypeRouter);
      EXPECT_EQ(block.data->GetTypeID(), i2p::eI2NPGarlic);
      m_LastSent = block.data;
      to.push_back(block.hash);
    }
    return to;
  }
  void SearchReply(const i2p::data::IdentHash& key, const std::vector<i2p::data::IdentHash>& peers = {}) {
    // The reply is the 32 byte key, one count byte and 32 bytes for each peer: 33 bytes without
    // peers, 97 with two.
    Bytes reply(key.data(), key.data() + 32);
    reply.push_back(static_cast<uint8_t>(peers.size()));
    for (const auto& p : peers) reply.insert(reply.end(), p.data(), p.data() + 32);
    m_Dest->HandleDatabaseSearchReplyMessage(reply.data(), reply.size());
  }

  // Declared first and so destroyed last, after the destinations that look up floodfills in it.
  ScopedDestinationNetDb m_NetDb;
  boost::asio::io_context m_Io;
  std::shared_ptr<TestDestination> m_Dest;
  std::vector<std::shared_ptr<TestDestination> > m_Remotes;
  std::shared_ptr<tunneltest::BuiltOutboundTunnel> m_Outbound;
  std::vector<std::shared_ptr<const i2p::data::RouterInfo> > m_Floodfills;
  std::shared_ptr<i2p::I2NPMessage> m_LastSent;
};

// Records how a lookup ended and fails the test if it ends twice. The callback keeps a pointer to
// this object, which is gone before TearDown stops the destination, so a test that leaves a lookup
// pending passes nullptr instead.
struct Result {
  bool done = false;
  std::shared_ptr<i2p::data::LeaseSet> ls;
  i2p::client::RequestComplete Callback() {
    return [this](std::shared_ptr<i2p::data::LeaseSet> l) {
      EXPECT_FALSE(done) << "completed twice";
      done = true;
      ls = l;
    };
  }
};

TEST_F(LeaseSetLookupsTest, WithoutFloodfillsTheLookupEndsAtOnce) {
  // While this one is in scope it takes the place of the fixture's ten floodfills.
  ScopedDestinationNetDb empty;
  testutil::LogCapture log;
  Result r;
  m_Dest->RequestLeaseSet(i2p::data::IdentHash(), r.Callback());
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.ls);
  EXPECT_TRUE(log.Contains("Destination: Can't request LeaseSet, no floodfills found"));
}

TEST_F(LeaseSetLookupsTest, NotReadyDestinationAnswersEmpty) {
  // Without tunnels there is no lease set of its own.
  auto notReady = Remote();
  Result r;
  EXPECT_FALSE(notReady->IsReady());
  EXPECT_FALSE(notReady->RequestDestination(i2p::data::IdentHash(), r.Callback()));
  // The refusal is known from the return value at once, but the callback is posted and comes only
  // when the io_context runs.
  Drain(m_Io);
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.ls);
  EXPECT_TRUE(m_Dest->IsReady());
}

TEST_F(LeaseSetLookupsTest, StoreAnswersEveryCallerOfAPendingLookupOnce) {
  auto remote = Remote();
  auto store = StoreOf(*remote);
  Result first, second;
  m_Dest->RequestLeaseSet(remote->GetIdentHash(), first.Callback());
  auto to = SentTo();
  ASSERT_EQ(to.size(), 1u);
  EXPECT_EQ(to[0], m_NetDb->GetClosestFloodfill(remote->GetIdentHash(), {})->GetIdentHash());
  testutil::LogCapture log(eLogInfo);
  m_Dest->RequestLeaseSet(remote->GetIdentHash(), second.Callback());
  EXPECT_TRUE(log.Contains("is pending already"));
  // The second caller joins the lookup under way: no further message goes out and the count of
  // pending lookups stays at 1.
  EXPECT_TRUE(SentTo().empty());
  EXPECT_EQ(m_Dest->GetNumPendingLookups(), 1u);

  m_Dest->HandleDatabaseStoreMessage(store.data(), store.size(), nullptr);
  ASSERT_TRUE(first.done && second.done);
  ASSERT_TRUE(first.ls);
  // Both callers get the same object, and it is also the one kept in the cache, as the last check
  // shows.
  EXPECT_EQ(first.ls, second.ls);
  EXPECT_EQ(first.ls->GetIdentHash(), remote->GetIdentHash());
  EXPECT_EQ(m_Dest->GetNumPendingLookups(), 0u);
  EXPECT_EQ(m_Dest->FindLeaseSet(remote->GetIdentHash()), first.ls);
}

TEST_F(LeaseSetLookupsTest, AtMostSevenFloodfillsEachWithAFreshReplyKey) {
  i2p::data::IdentHash key;
  key.Randomize();
  Result r;
  size_t tags = m_Dest->GetNumIncomingECIESx25519Tags();
  m_Dest->RequestLeaseSet(key, r.Callback());
  std::vector<i2p::data::IdentHash> asked = SentTo();
  testutil::LogCapture log(eLogInfo);
  // The request asks one floodfill and six empty replies bring the count to 7; the seventh reply
  // ends the lookup. The bound of 20 stops the loop if the limit should ever fail.
  while (!r.done && asked.size() < 20) {
    SearchReply(key);
    for (const auto& h : SentTo()) asked.push_back(h);
  }
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.ls);
  EXPECT_EQ(asked.size(), 7u);
  // The set drops duplicates, so 7 here means that no floodfill was asked twice.
  EXPECT_EQ(std::unordered_set<i2p::data::IdentHash>(asked.begin(), asked.end()).size(), 7u);
  // Each attempt registers one tag for its reply, so seven attempts add seven.
  EXPECT_EQ(m_Dest->GetNumIncomingECIESx25519Tags(), tags + 7);
  EXPECT_TRUE(log.Contains(" was not found on 7 floodfills"));
  // The lookup is over by now, so a late reply for its key finds no request and is only logged.
  SearchReply(key);
  EXPECT_TRUE(log.Contains("Destination: Request for " + key.ToBase64() + " not found"));
}

TEST_F(LeaseSetLookupsTest, SearchReplyAsksForUnknownFloodfills) {
  i2p::data::IdentHash key, unknown;
  key.Randomize();
  unknown.Randomize();
  m_Dest->RequestLeaseSet(key, nullptr);
  SentTo();
  // One hash is already known and the other is not, so only the second is requested from the
  // network database. The lookup itself goes on to one more floodfill.
  SearchReply(key, {m_Floodfills[0]->GetIdentHash(), unknown});
  EXPECT_EQ(m_NetDb->Requested(), std::vector<i2p::data::IdentHash>{unknown});
  EXPECT_EQ(SentTo().size(), 1u);
  // A count that claims more hashes than the reply holds reads nothing.
  Bytes reply(key.data(), key.data() + 32);
  // Three hashes would need 32 + 1 + 96 = 129 bytes, but the reply has 33.
  reply.push_back(3);
  testutil::LogCapture log;
  m_Dest->HandleDatabaseSearchReplyMessage(reply.data(), reply.size());
  EXPECT_TRUE(log.Contains("claims 3 hashes in 33 bytes, dropped"));
  EXPECT_TRUE(SentTo().empty());
}

TEST_F(LeaseSetLookupsTest, DroppedLookupMovesOnToTheNextFloodfill) {
  i2p::data::IdentHash key;
  key.Randomize();
  m_Dest->RequestLeaseSet(key, nullptr);
  auto first = SentTo();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(m_LastSent->dropCallback);
  // SentTo has stored the message in m_LastSent, so it must be called before this. Dropping runs
  // the message's callback, and the move to the next floodfill follows once the io_context runs.
  m_LastSent->Drop();
  Drain(m_Io);
  auto second = SentTo();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
}

TEST_F(LeaseSetLookupsTest, TimeoutAsksTheNextFloodfillAndEndsAfterSeventeenSeconds) {
  i2p::data::IdentHash key;
  key.Randomize();
  Result r;
  m_Dest->RequestLeaseSet(key, r.Callback());
  std::vector<i2p::data::IdentHash> asked = SentTo();
  ASSERT_TRUE(RunUntil(m_Io, [&]() {
    // The condition is checked again and again, so each pass has to add what it takes, or the
    // lookups seen in earlier passes would be lost.
    for (const auto& h : SentTo()) asked.push_back(h);
    return asked.size() >= 2;
  }));
  EXPECT_FALSE(r.done);
  testutil::LogCapture log;
  // Shifting the clock completes nothing by itself. The next timeout finds the lookup past its 17
  // seconds and ends it, where the one before had asked another floodfill.
  i2p::util::SetTimeOffset(17);
  ASSERT_TRUE(RunUntil(m_Io, [&]() { return r.done; }));
  EXPECT_FALSE(r.ls);
  EXPECT_EQ(SentTo().size(), 0u);
  EXPECT_TRUE(log.Contains("Destination: " + key.ToBase64() + " was not found within 17 seconds"));
  EXPECT_EQ(m_Dest->GetNumPendingLookups(), 0u);
}

TEST_F(LeaseSetLookupsTest, StalePendingLookupIsCompletedEmptyWhenReplaced) {
  i2p::data::IdentHash key;
  key.Randomize();
  Result stale, fresh;
  m_Dest->RequestLeaseSet(key, stale.Callback());
  // 18 seconds is past the limit of 17, but no timer has run yet, so the old lookup is still
  // listed. The second request finds it there and both callers are completed empty within that
  // call, without Drain.
  i2p::util::SetTimeOffset(18);
  m_Dest->RequestLeaseSet(key, fresh.Callback());
  EXPECT_TRUE(stale.done);
  EXPECT_TRUE(fresh.done);
  EXPECT_FALSE(stale.ls || fresh.ls);
  EXPECT_EQ(m_Dest->GetNumPendingLookups(), 0u);
}

TEST_F(LeaseSetLookupsTest, CancelWithOrWithoutNotification) {
  i2p::data::IdentHash a, b;
  a.Randomize();
  b.Randomize();
  Result ra, rb;
  m_Dest->RequestLeaseSet(a, ra.Callback());
  m_Dest->RequestLeaseSet(b, rb.Callback());
  // With false the callback is dropped without being called; with true it is called with no lease
  // set. Either way the lookup is removed.
  m_Dest->CancelDestinationRequest(a, false);
  m_Dest->CancelDestinationRequest(b, true);
  Drain(m_Io);
  EXPECT_FALSE(ra.done);
  EXPECT_TRUE(rb.done);
  EXPECT_FALSE(rb.ls);
  EXPECT_EQ(m_Dest->GetNumPendingLookups(), 0u);
}

TEST_F(LeaseSetLookupsTest, LeaseSetAboutToEndIsReturnedAndRefreshedOnce) {
  // The pool's new tunnels made it ready: an own lease set and an outbound tunnel.
  ASSERT_TRUE(m_Dest->IsReady());
  auto remote = Remote();
  // The tunnel is four seconds short of the lease lifetime, so the lease is still valid but inside
  // the span in which a refresh is due.
  remote->CreateNewLeaseSet({tunneltest::Inbound(1, i2p::data::LOCAL_LEASE_LIFETIME - 4)});
  auto ls = remote->GetLeaseSetMt();
  auto store = DatabaseStorePayload(remote->GetIdentHash(), 3, 0, Bytes(ls->GetBuffer(), ls->GetBuffer() + ls->GetBufferLen()));
  m_Dest->HandleDatabaseStoreMessage(store.data(), store.size(), nullptr);
  SentTo();
  testutil::LogCapture log;
  // Both calls come before Drain, so the second meets a refresh that has been asked for but not
  // finished. It still returns the cached lease set and must not cause a second lookup, hence one
  // message and one pending lookup below.
  EXPECT_TRUE(m_Dest->FindLeaseSet(remote->GetIdentHash()));
  EXPECT_TRUE(m_Dest->FindLeaseSet(remote->GetIdentHash()));
  Drain(m_Io);
  EXPECT_TRUE(log.Contains("Destination: Lease Set expires soon, updating before expire"));
  EXPECT_EQ(SentTo().size(), 1u);
  EXPECT_EQ(m_Dest->GetNumPendingLookups(), 1u);
}

}  // namespace
