// The router's own lookups and exploration, driven by hand on the test's
// thread: the manage pass gets its time from the test, posted work runs when
// the test polls, and what goes out is captured at the doubles.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "NetDbTestHelpers.h"
#include "RatchetTestDestination.h"
#include "StoreTestHelpers.h"
#include "WireDoubles.h"
#include "base/ByteOrder.h"
#include "base/FS.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"
#include "crypto/Noise.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "netdb/NetDbRequests.h"
#include "router/RouterContext.h"

namespace {

using namespace wiretest;
using i2p::data::RequestedDestination;
using i2p::data::RouterInfo;
using storetest::PublishedSpec;

// The using declarations make the steps of the service callable from a test, so that most tests
// need neither its thread nor its timers.
class TestRequests : public i2p::data::NetDbRequests {
 public:
  using NetDbRequests::NetDbRequests;
  using NetDbRequests::CreateRequest;
  using NetDbRequests::Explore;
  using NetDbRequests::ExploreRound;
  using NetDbRequests::FindRequest;
  using NetDbRequests::GetNumDiscovered;
  using NetDbRequests::GetNumRequests;
  using NetDbRequests::HandleDatabaseSearchReplyMsg;
  using NetDbRequests::ManageRequests;
  using NetDbRequests::NextExplorationInterval;
  using NetDbRequests::NumExploratoryKeys;
  using NetDbRequests::RequestDestination;
  using NetDbRequests::RequestNextDiscovered;
  // Runs the work posted so far on this thread.
  void Poll() {
    // A service whose poll ran out of work counts as stopped, and a later poll would return at
    // once without running anything; restart clears that state.
    GetIOService().restart();
    GetIOService().poll();
  }
};

// A decoded lookup. The excluded hashes are kept as a set, so tests compare which ones are named
// and not their order.
struct Lookup {
  IdentHash key, from;
  uint8_t flags = 0;
  uint32_t tunnelID = 0;
  std::set<IdentHash> excluded;
};

Lookup ReadLookup(const uint8_t* p, size_t len) {
  Lookup l;
  // 67 bytes is the shortest lookup: two hashes, the flags and the count. The check does not end
  // the function, so the return below it is needed to keep the reads inside the buffer.
  EXPECT_GE(len, 67u);
  if (len < 67) return l;
  l.key = IdentHash(p);
  l.from = IdentHash(p + 32);
  l.flags = p[64];
  size_t off = 65;
  // The delivery bit moves everything behind it by four bytes. With flags 0x08 the count is at 65;
  // with 0x09 the tunnel ID is at 65 and the count at 69.
  if (l.flags & 1) {
    l.tunnelID = bufbe32toh(p + off);
    off += 4;
  }
  size_t n = bufbe16toh(p + off);
  off += 2;
  // The hashes must end the payload exactly, so this reader suits only lookups without a reply key
  // or tags behind the list.
  EXPECT_EQ(off + 32 * n, len);
  // The second condition stops the loop at the end of the buffer even if the count is wrong,
  // because the failed check above does not stop the function.
  for (size_t i = 0; i < n && off + 32 * (i + 1) <= len; i++) l.excluded.insert(IdentHash(p + off + 32 * i));
  return l;
}

Lookup ReadLookup(const i2p::I2NPMessage& msg) {
  EXPECT_EQ(msg.GetTypeID(), i2p::eI2NPDatabaseLookup);
  return ReadLookup(msg.GetPayload(), msg.GetPayloadLength());
}

Bytes SearchReply(const IdentHash& key, const std::vector<IdentHash>& hashes) {
  // The layout is the key, one count byte, the hashes and the sender's hash. An empty reply has 65
  // bytes, one with two hashes 129.
  Bytes p(key.data(), key.data() + 32);
  p.push_back(static_cast<uint8_t>(hashes.size()));
  for (const auto& h : hashes) p.insert(p.end(), h.data(), h.data() + 32);
  IdentHash from = Hash(0xEE);
  p.insert(p.end(), from.data(), from.data() + 32);
  return p;
}

// Counts the completions, so that a test can tell one call from none or from two, and keeps the
// router of the latest one.
struct Result {
  int calls = 0;
  std::shared_ptr<RouterInfo> r;
  i2p::data::RequestCompleteCallback Callback() {
    // The lambda holds a pointer to this object, so a Result must stay in place for as long as its
    // request can still complete.
    return [this](std::shared_ptr<RouterInfo> found) {
      calls++;
      r = std::move(found);
    };
  }
};

class NetDbRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = testutil::MakeTempDir("netdbrequests");
    // The data directory has to be known before PlaceStorage is called, so that the table's files
    // land in the temporary directory.
    i2p::fs::DetectDataDir(m_Dir);
    db.PlaceStorage();
    db.uptime = 3600;
    // The router acts as a plain client in these tests.
    i2p::context.SetFloodfill(false);
    requests = std::make_shared<TestRequests>(db);
    // The table is given the requests too, so that a record added to it can complete a waiting
    // lookup.
    db.SetRequests(requests);
  }
  void TearDown() override {
    // The table lets go of the requests before they are dropped, and the directory is removed
    // last.
    db.SetRequests(nullptr);
    requests.reset();
    testutil::RemoveTree(m_Dir);
  }

  std::vector<IdentHash> AddFloodfills(int n, bool connected) {
    std::vector<IdentHash> hashes;
    for (int i = 0; i < n; i++) {
      auto r = netdbtest::MakeRouter();
      db.Put(r, true);
      hashes.push_back(r->GetIdentHash());
      // A connected floodfill can be asked directly; one without a session is for the tests that
      // go through tunnels.
      if (connected) wire.Connect(r->GetIdentHash());
    }
    return hashes;
  }
  void SearchReplyFor(const IdentHash& key, const std::vector<IdentHash>& hashes) {
    requests->HandleDatabaseSearchReplyMsg(Message(i2p::eI2NPDatabaseSearchReply,
                                                   SearchReply(key, hashes)));
  }

  std::string m_Dir;
  // Members are destroyed in reverse order: the requests go before the table they were built on,
  // and the table before the doubles.
  WireDoubles wire;
  storetest::OwnRouter own;
  storetest::TestNetDb db;
  std::shared_ptr<TestRequests> requests;
};

TEST_F(NetDbRequestsTest, DirectLookupTriesClosestUntriedAndGivesUpAfterFive) {
  auto ffs = AddFloodfills(7, true);
  const IdentHash key = Hash(0x21);
  // All seven are sorted, but only the first five are asked; the last two show that the limit is
  // on attempts and not on a lack of floodfills.
  auto order = ClosestTo(DailyKey(key), ffs, 7);
  Result result;
  requests->RequestDestination(key, result.Callback(), true);
  auto dest = requests->FindRequest(key);
  ASSERT_TRUE(dest);
  const uint64_t t0 = dest->GetCreationTime();
  std::set<IdentHash> asked;
  for (int k = 0; k < 5; k++) {
    SCOPED_TRACE(k);
    // The first lookup goes out with the request itself, so k = 0 needs no pass. The others are at
    // 700, 1400, 2100 and 2800 ms, each past the 600 ms wait.
    if (k) requests->ManageRequests(t0 + 700 * k);
    auto sent = wire.Taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, order[k]);
    auto l = ReadLookup(*sent[0].msg);
    EXPECT_EQ(l.key, key);
    EXPECT_EQ(l.from, own.GetIdentHash());
    EXPECT_EQ(l.flags, 0x08);
    // A lookup excludes the floodfills asked before it and not the one it goes to: none at k = 0,
    // four at k = 4. That is why the insert comes after the check.
    EXPECT_EQ(l.excluded, asked);
    asked.insert(order[k]);
    EXPECT_TRUE(dest->IsSentDirectly());
  }
  // not before 600 ms after the last one
  requests->ManageRequests(dest->GetLastRequestTime() + 500);
  EXPECT_TRUE(wire.Taken().empty());
  testutil::LogCapture log;
  requests->ManageRequests(t0 + 3500);
  EXPECT_TRUE(log.WaitFor("NetDbReq: " + key.ToBase64() + " not found after 5 attempts"));
  EXPECT_TRUE(wire.Taken().empty());
  EXPECT_EQ(result.calls, 1);
  EXPECT_FALSE(result.r);
  // A further pass over the finished request must not call back again.
  requests->ManageRequests(t0 + 4200);
  EXPECT_EQ(result.calls, 1);
  // a finished request is kept until 49.5 s after its start
  requests->ManageRequests(t0 + 49499);
  EXPECT_TRUE(requests->FindRequest(key));
  requests->ManageRequests(t0 + 49500);
  EXPECT_FALSE(requests->FindRequest(key));
}

TEST_F(NetDbRequestsTest, NoReplyFailsAfterNineAndAHalfSeconds) {
  AddFloodfills(7, true);
  const IdentHash key = Hash(0x22);
  Result result;
  requests->RequestDestination(key, result.Callback(), true);
  auto t0 = requests->FindRequest(key)->GetCreationTime();
  // Removes the first lookup from the capture, so that the check below sees only what the pass
  // sends.
  wire.Taken();
  // There was a single attempt so far and six floodfills are untried, so it is the age of the
  // request that ends it here.
  requests->ManageRequests(t0 + 9500);
  EXPECT_TRUE(wire.Taken().empty());
  EXPECT_EQ(result.calls, 1);
  EXPECT_FALSE(result.r);
}

TEST_F(NetDbRequestsTest, RunsOutOfFloodfills) {
  AddFloodfills(2, true);
  const IdentHash key = Hash(0x23);
  Result result;
  requests->RequestDestination(key, result.Callback(), true);
  auto t0 = requests->FindRequest(key)->GetCreationTime();
  requests->ManageRequests(t0 + 700);
  // The capture was not emptied in between, so it holds the first lookup and the one sent at 700
  // ms.
  EXPECT_EQ(wire.Taken().size(), 2u);
  testutil::LogCapture log;
  // Both floodfills are used up, so the request fails after two attempts, well before the limit of
  // five.
  requests->ManageRequests(t0 + 1400);
  EXPECT_TRUE(log.WaitFor("NetDbReq: No more floodfills for " + key.ToBase64() + " after 2attempts"));
  EXPECT_EQ(result.calls, 1);
}

// Through tunnels: the lookup names the inbound tunnel's gateway, travels as
// garlic that only the floodfill opens, and is retried after 1.2 s.
TEST_F(NetDbRequestsTest, LookupThroughTunnelsIsGarlicForTheFloodfill) {
  // The test keeps the floodfill's private key in this destination, which lets it open what is
  // sent to that floodfill.
  ratchettest::TestDestination floodfillKeys({4});
  uint8_t encryption[256] = {}, signing[128];
  // The identity takes a 256-byte encryption field; the X25519 key fills the first 32 bytes and
  // the rest stays zero. The signing key can be random, since nothing here is signed with it.
  std::memcpy(encryption, floodfillKeys.GetEncryptionPublicKey(4), 32);
  RAND_bytes(signing, sizeof(signing));
  auto floodfill = std::make_shared<RouterInfo>();
  floodfill->SetRouterIdentity(std::make_shared<i2p::data::IdentityEx>(
      encryption, signing, i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
      i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET));
  db.Put(floodfill, true);
  const IdentHash gateway = Hash(0x5A);
  wire.AddPool(gateway, 4444);

  const IdentHash key = Hash(0x24);
  Result result;
  requests->RequestDestination(key, result.Callback(), false);
  EXPECT_TRUE(wire.Taken().empty());
  auto through = wire.pool->outbound->Taken();
  ASSERT_EQ(through.size(), 1u);
  EXPECT_EQ(through[0].to, floodfill->GetIdentHash());
  // Tunnel ID 0 means delivery to the floodfill itself and not into a tunnel that starts there.
  EXPECT_EQ(through[0].tunnelID, 0u);
  ASSERT_EQ(through[0].msg->GetTypeID(), i2p::eI2NPGarlic);

  i2p::crypto::NoiseSymmetricState init;
  // In the Noise N pattern the receiver's static public key is part of the starting state, so the
  // opening side has to begin from the same key as the sender.
  i2p::crypto::InitNoiseNState(init, floodfillKeys.GetEncryptionPublicKey(4));
  auto incoming =
      std::make_shared<i2p::garlic::RouterIncomingRatchetSession>(&floodfillKeys, init);
  auto body = ratchettest::GarlicBody(through[0].msg);
  ASSERT_TRUE(incoming->HandleNextMessage(body.data(), body.size()));
  ASSERT_EQ(floodfillKeys.cloves.size(), 1u);
  ASSERT_EQ(floodfillKeys.cloves[0].type, i2p::eI2NPDatabaseLookup);
  auto l = ReadLookup(floodfillKeys.cloves[0].body.data(), floodfillKeys.cloves[0].body.size());
  EXPECT_EQ(l.key, key);
  // Here the lookup names the inbound gateway, where a direct lookup names our own ident; the
  // reply then comes back through the tunnel.
  EXPECT_EQ(l.from, gateway);
  // 0x09 is the router type 0x08 with the delivery bit 0x01.
  EXPECT_EQ(l.flags, 0x09);
  EXPECT_EQ(l.tunnelID, 4444u);
  EXPECT_TRUE(l.excluded.empty());

  auto dest = requests->FindRequest(key);
  EXPECT_FALSE(dest->IsSentDirectly());
  // 1100 ms would be late enough for a direct lookup but is too early for one through tunnels.
  requests->ManageRequests(dest->GetLastRequestTime() + 1100);
  EXPECT_TRUE(wire.pool->outbound->Taken().empty());
  EXPECT_EQ(result.calls, 0);
  // the only floodfill was asked: the next attempt finds none
  requests->ManageRequests(dest->GetLastRequestTime() + 1300);
  EXPECT_EQ(result.calls, 1);
}

TEST_F(NetDbRequestsTest, WithoutTunnelsAnIndirectLookupFails) {
  AddFloodfills(3, false);
  // Each case says what the pool offers and which log lines have to appear.
  struct Case {
    const char* name;
    bool pool, outbound, inbound;
    std::vector<std::string> lines;
  } cases[] = {
      {"no pool", false, false, false, {"NetDbReq: Exploratory pool is not ready"}},
      {"no inbound", true, true, false, {"NetDbReq: No inbound tunnels"}},
      {"neither", true, false, false,
       {"NetDbReq: No inbound tunnels", "NetDbReq: No outbound tunnels"}},
  };
  uint8_t n = 0x30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the pool left by the case before, so that the first case and any without a pool really
    // have none.
    wire.pool.reset();
    if (c.pool) wire.AddPool(Hash(1), 1, c.outbound, c.inbound);
    testutil::LogCapture log;
    Result result;
    // Each case takes a new key, because a second request for the same key would only join the
    // first and send nothing.
    requests->RequestDestination(Hash(n++), result.Callback(), false);
    for (const auto& line : c.lines) EXPECT_TRUE(log.WaitFor(line));
    EXPECT_EQ(result.calls, 0);  // the failure is posted
    // Runs the posted failure while result is still in scope, as the callback points to it.
    requests->Poll();
    EXPECT_EQ(result.calls, 1);
    EXPECT_FALSE(result.r);
    EXPECT_TRUE(wire.Taken().empty());
  }
}

TEST_F(NetDbRequestsTest, SearchRepliesDriveTheNextStep) {
  auto ffs = AddFloodfills(6, true);
  const IdentHash key = Hash(0x25);
  Result result;
  requests->RequestDestination(key, result.Callback(), true);
  EXPECT_EQ(wire.Taken().size(), 1u);
  // nothing named after one or two attempts: the next floodfill
  for (int attempt = 1; attempt < 3; attempt++) {
    // No manage pass runs and no time goes by here: the reply alone triggers the next lookup.
    SearchReplyFor(key, {});
    EXPECT_EQ(wire.Taken().size(), 1u) << attempt;
  }
  // nothing named after three: given up
  SearchReplyFor(key, {});
  EXPECT_TRUE(wire.Taken().empty());
  EXPECT_EQ(result.calls, 1);

  // hashes named: the next floodfill, and a lookup of each router that we
  // do not know or know only from an old record
  const IdentHash key2 = Hash(0x26);
  // A request may come without a callback; it is driven in the same way.
  requests->RequestDestination(key2, nullptr, true);
  wire.Taken();
  // One record is published now and one two hours ago, which makes the second old enough to be
  // asked for again.
  auto fresh = storetest::FakeRecord(ritool::WriteBody(PublishedSpec()));
  db.Put(fresh);
  auto old = storetest::FakeRecord(
      ritool::WriteBody(PublishedSpec("LR", storetest::NowMs() - 2 * storetest::kHour)));
  db.Put(old);
  const IdentHash unknown = Hash(0x27);
  testutil::LogCapture log;
  SearchReplyFor(key2, {unknown, fresh->GetIdentHash(), old->GetIdentHash()});
  EXPECT_TRUE(log.WaitFor("NetDbReq: [:|||:]"));
  auto sent = wire.Taken();
  // Four lookups would mean that the fresh router was asked for too. The three are one more for
  // key2, one for the unknown router and one for the old one.
  ASSERT_EQ(sent.size(), 3u);
  std::set<IdentHash> keys;
  for (const auto& s : sent) keys.insert(ReadLookup(*s.msg).key);
  // Compared as sets, since the order of sending is not part of the test.
  EXPECT_EQ(keys, (std::set<IdentHash>{key2, unknown, old->GetIdentHash()}));
  EXPECT_FALSE(requests->FindRequest(fresh->GetIdentHash()));

  // unknown key, too short, or a count the payload does not hold
  SearchReplyFor(Hash(0x28), {Hash(1)});
  EXPECT_TRUE(log.WaitFor("NetDbReq: Unsolicited or late database search reply for " +
                          Hash(0x28).ToBase64()));
  // 32 bytes hold the key but not the count byte, one short of the minimum of 33.
  requests->HandleDatabaseSearchReplyMsg(Message(i2p::eI2NPDatabaseSearchReply, Bytes(32, 1)));
  EXPECT_TRUE(log.WaitFor("NetDbReq: DatabaseSearchReply is too short 32. Dropped"));
  Bytes cut = SearchReply(key2, {Hash(1), Hash(2)});
  // 33 bytes of key and count, then 40 for two hashes that need 64: the second one is cut after 8
  // bytes.
  cut.resize(33 + 40);
  requests->HandleDatabaseSearchReplyMsg(Message(i2p::eI2NPDatabaseSearchReply, cut));
  EXPECT_TRUE(log.WaitFor("NetDbReq: DatabaseSearchReply of 73 bytes can't hold 2 hashes. Dropped"));
  EXPECT_TRUE(wire.Taken().empty());
}

TEST_F(NetDbRequestsTest, FoundRecordCompletesEveryWaiterOnce) {
  AddFloodfills(3, true);
  auto keys = ritool::NewRouterKeys();
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  Result first, second, late;
  requests->RequestDestination(ident, first.Callback(), true);
  testutil::LogCapture log;
  requests->RequestDestination(ident, second.Callback(), true);
  EXPECT_TRUE(log.WaitFor("NetDbReq: Destination " + ident.ToBase64() +
                          " is requested already or cached"));
  // The second request joins the first: two callbacks wait, but only one lookup goes out.
  EXPECT_EQ(wire.Taken().size(), 1u);

  auto record = ritool::WriteRecord(keys, PublishedSpec());
  auto stored = db.AddRouterInfo(record.data(), static_cast<int>(record.size()));
  ASSERT_TRUE(stored);
  // Storing the record only posts the completion; the callbacks run in this poll.
  requests->Poll();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  // Both waiters get the very object that the table returned, not just an equal record.
  EXPECT_EQ(first.r, stored);
  EXPECT_EQ(second.r, stored);
  // the record once more, and a late search reply: nobody is called again
  db.AddRouterInfo(record.data(), static_cast<int>(record.size()));
  SearchReplyFor(ident, {});
  requests->Poll();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  // asked again within 49.5 s: answered at once, without a lookup
  requests->RequestDestination(ident, late.Callback(), true);
  EXPECT_EQ(late.calls, 1);
  // The callback gets null even though the record is in the table, so a null result does not prove
  // that the router is unknown.
  EXPECT_FALSE(late.r);
  EXPECT_TRUE(wire.Taken().empty());
}

TEST_F(NetDbRequestsTest, DroppedLookupMovesOnToTheNextFloodfill) {
  auto ffs = AddFloodfills(4, true);
  const IdentHash key = Hash(0x29);
  auto order = ClosestTo(DailyKey(key), ffs, 4);
  requests->RequestDestination(key, nullptr, true);
  auto sent = wire.Taken();
  ASSERT_EQ(sent.size(), 1u);
  // Drop on the captured message plays the part of a transport that could not deliver it.
  sent[0].msg->Drop();
  EXPECT_TRUE(wire.Taken().empty());  // posted
  requests->Poll();
  auto next = wire.Taken();
  ASSERT_EQ(next.size(), 1u);
  // The first floodfill, order[0], counts as tried, so the next closest is asked, without waiting
  // for the 600 ms.
  EXPECT_EQ(next[0].to, order[1]);
  // once the request is over, a drop does nothing
  requests->FindRequest(key)->Fail();
  next[0].msg->Drop();
  requests->Poll();
  EXPECT_TRUE(wire.Taken().empty());
}

TEST_F(NetDbRequestsTest, ExplorationKeysAndIntervals) {
  // The expected values fit 800 divided by the number of routers, rounded down and held between 1
  // and 9: 88 gives 9, 89 gives 8, 400 gives 2, and 3000 would give 0 but yields 1.
  struct Case {
    size_t routers;
    int keys;
  } cases[] = {{1, 9}, {88, 9}, {89, 8}, {100, 8}, {400, 2}, {800, 1}, {3000, 1}};
  for (const auto& c : cases) EXPECT_EQ(TestRequests::NumExploratoryKeys(c.routers), c.keys) << c.routers;

  // The interval changes at 2500 routers, so the table has a count on each side of that step.
  struct Range {
    size_t routers;
    int low, high;
  } ranges[] = {{100, 27, 54}, {2499, 27, 54}, {2500, 55, 224}, {3000, 55, 224}};
  for (const auto& r : ranges) {
    // Both start outside the possible values, so the first draw replaces them.
    int lowest = 1000, highest = 0;
    for (int i = 0; i < 2000; i++) {
      int s = requests->NextExplorationInterval(r.routers);
      lowest = std::min(lowest, s);
      highest = std::max(highest, s);
    }
    EXPECT_GE(lowest, r.low) << r.routers;
    EXPECT_LE(highest, r.high) << r.routers;
    // the whole range is used
    EXPECT_LE(lowest, r.low + 2) << r.routers;
    // The draws are random and 2000 of them need not hit the very ends, hence the slack of two
    // seconds at each end.
    EXPECT_GE(highest, r.high - 2) << r.routers;
  }
}

TEST_F(NetDbRequestsTest, ExplorationRoundDependsOnTheStore) {
  testutil::LogCapture log;
  int next = requests->ExploreRound();
  EXPECT_TRUE(log.WaitFor("NetDbReq: No known routers, reseed seems to be totally failed"));
  // A round that finds nothing to ask still returns an interval, so that exploration can go on
  // later.
  EXPECT_GE(next, 27);
  EXPECT_TRUE(wire.Taken().empty());

  auto ffs = AddFloodfills(100, true);  // 100 routers known: 8 keys a round
  // With the transports down, a round sends nothing although all the floodfills have sessions.
  wire.up = false;
  requests->ExploreRound();
  EXPECT_TRUE(wire.Taken().empty());
  wire.up = true;
  requests->ExploreRound();
  auto sent = wire.Taken();
  ASSERT_EQ(sent.size(), 8u);
  // Exactly the eight of the last round: the round made while the transports were down left no
  // requests behind.
  EXPECT_EQ(requests->GetNumRequests(), 8u);
  for (const auto& s : sent) {
    auto l = ReadLookup(*s.msg);
    // The keys are picked by the service, so the test reads each one from its lookup and works out
    // the closest floodfill from it.
    EXPECT_EQ(s.to, ClosestTo(DailyKey(l.key), ffs, 1)[0]);
    EXPECT_EQ(l.from, own.GetIdentHash());
    auto dest = requests->FindRequest(l.key);
    ASSERT_TRUE(dest);
    EXPECT_TRUE(dest->IsExploratory());
  }
}

// With tunnels, and no session to the floodfills: one batch through the
// outbound tunnel of our own record and an exploratory lookup per key.
TEST_F(NetDbRequestsTest, ExplorationThroughTunnelsSendsOneBatch) {
  // The floodfills get no sessions, which is what makes the round use the tunnels.
  auto ffs = AddFloodfills(5, false);
  const IdentHash gateway = Hash(0x61);
  wire.AddPool(gateway, 88);
  requests->Explore(3);
  EXPECT_TRUE(wire.Taken().empty());
  EXPECT_EQ(wire.pool->outbound->batches, 1u);
  auto blocks = wire.pool->outbound->Taken();
  // Three keys give six blocks in pairs, the store before the lookup for the same floodfill.
  ASSERT_EQ(blocks.size(), 6u);
  for (size_t i = 0; i < 6; i += 2) {
    SCOPED_TRACE(i);
    ASSERT_EQ(blocks[i].msg->GetTypeID(), i2p::eI2NPDatabaseStore);
    EXPECT_EQ(IdentHash(blocks[i].msg->GetPayload()), own.GetIdentHash());
    // A reply token of zero asks for no confirmation of the store.
    EXPECT_EQ(bufbe32toh(blocks[i].msg->GetPayload() + 33), 0u);
    auto l = ReadLookup(*blocks[i + 1].msg);
    // 0x0D is the exploratory type 0x0C with the delivery bit 0x01.
    EXPECT_EQ(l.flags, 0x0D);
    EXPECT_EQ(l.from, gateway);
    EXPECT_EQ(l.tunnelID, 88u);
    const IdentHash closest = ClosestTo(DailyKey(l.key), ffs, 1)[0];
    EXPECT_EQ(blocks[i].to, closest);
    EXPECT_EQ(blocks[i + 1].to, closest);
    EXPECT_EQ(blocks[i].tunnelID, 0u);
    EXPECT_EQ(blocks[i + 1].tunnelID, 0u);
  }
  // a session to the floodfill: no tunnels for the rest of the round
  for (const auto& h : ffs) wire.Connect(h);
  // The pool is still there, so its empty capture shows that a session is preferred to a tunnel.
  requests->Explore(2);
  EXPECT_EQ(wire.Taken().size(), 2u);
  EXPECT_TRUE(wire.pool->outbound->Taken().empty());
}

// An exploratory request ends with its reply; the routers it names are
// requested one at a time, the first 16 of them.
TEST_F(NetDbRequestsTest, ExploratoryReplyQueuesDiscoveredRouters) {
  AddFloodfills(3, true);
  requests->Explore(1);
  auto sent = wire.Taken();
  ASSERT_EQ(sent.size(), 1u);
  const IdentHash key = ReadLookup(*sent[0].msg).key;
  std::vector<IdentHash> named(20);
  for (auto& h : named) h.Randomize();
  testutil::LogCapture log;
  SearchReplyFor(key, named);
  EXPECT_TRUE(log.WaitFor("NetDbReq: Too many peer hashes 20 in database search reply, Reduced to 16"));
  // Unlike a lookup for a given router, which stays for 49.5 s when finished, the exploratory
  // request is gone as soon as it is answered.
  EXPECT_FALSE(requests->FindRequest(key));
  EXPECT_EQ(requests->GetNumDiscovered(), 16u);
  // The reply fills the queue only; a lookup goes out when RequestNextDiscovered is called, one
  // for each call.
  EXPECT_TRUE(wire.Taken().empty());
  EXPECT_TRUE(requests->RequestNextDiscovered());
  sent = wire.Taken();
  ASSERT_EQ(sent.size(), 1u);
  // The queue keeps the order of the reply, so the first name is asked for first and 15 of the 16
  // remain.
  EXPECT_EQ(ReadLookup(*sent[0].msg).key, named[0]);
  EXPECT_EQ(requests->GetNumDiscovered(), 15u);

  // an exploratory request with no reply ends after 30 s
  requests->Explore(1);
  sent = wire.Taken();
  ASSERT_EQ(sent.size(), 1u);
  auto dest = requests->FindRequest(ReadLookup(*sent[0].msg).key);
  ASSERT_TRUE(dest);
  requests->ManageRequests(dest->GetCreationTime() + 29999);
  EXPECT_TRUE(requests->FindRequest(dest->GetDestination()));
  requests->ManageRequests(dest->GetCreationTime() + 30000);
  EXPECT_FALSE(requests->FindRequest(dest->GetDestination()));
}

// The service on its own thread: a lookup posted from here goes out, and the
// stop completes what is still waiting.
TEST_F(NetDbRequestsTest, StartedServiceHandlesPostedLookupsAndStopCompletesWaiters) {
  AddFloodfills(3, true);
  // Atomic, because the callback can run on the service's thread while the test's thread owns the
  // counter.
  std::atomic<int> calls{0};
  requests->Start();
  requests->PostRequestDestination(Hash(0x71), [&calls](std::shared_ptr<RouterInfo> r) {
    // Only an empty result is counted, so a router found by chance would not pass for the
    // completion at the stop.
    if (!r) calls++;
  }, true);
  bool sent = false;
  // Waits for the service's thread in steps of 10 ms, at most 200 of them or about two seconds,
  // and leaves the loop once the lookup is seen.
  for (int i = 0; i < 200 && !sent; i++) {
    sent = !wire.Taken().empty();
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(sent);
  requests->Stop();
  // Read after Stop has returned: by then the waiter must have been completed, and only once.
  EXPECT_EQ(calls, 1);
}

// The exploration timer of a started service: armed 55 s ahead, or not at
// all on a hidden router.
class ExplorationRecorder : public i2p::data::NetDbRequests {
 public:
  using NetDbRequests::NetDbRequests;
  std::vector<int> scheduled;

 protected:
  // Notes the delay in place of arming a timer, so no exploration starts during the test.
  void ScheduleExploratory(int seconds) override { scheduled.push_back(seconds); }
};

TEST_F(NetDbRequestsTest, HiddenRouterNeverExplores) {
  AddFloodfills(3, true);
  // The visible router goes first as the counterpart: its single entry of 55 shows that a start
  // does schedule, so the empty list of the hidden one means something.
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden);
    i2p::context.SetHidden(hidden);
    auto recorder = std::make_shared<ExplorationRecorder>(db);
    recorder->Start();
    recorder->Stop();
    EXPECT_EQ(recorder->scheduled, hidden ? std::vector<int>{} : std::vector<int>{55});
  }
  // The context is shared by the tests of the process, so the flag is put back for those that
  // follow.
  i2p::context.SetHidden(false);
}

}  // namespace
