// Router selection: the random scan, the filters of tunnel hops, SSU2 peer
// tests and introducers, and the closest floodfills, checked against a sort
// by distance.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <list>
#include <map>
#include <random>
#include <vector>

#include "StoreTestHelpers.h"
#include "base/FS.h"
#include "base/Timestamp.h"
#include "common/TestPaths.h"
#include "data/NetworkSettings.h"
#include "netdb/IdentMetrics.h"
#include "netdb/NetDbSelection.h"
#include "netdb/Profiling.h"

namespace {

using namespace storetest;
using i2p::data::PeerOrdering;

// Checks the three ranges a scan walks after its drawn entry: [start, stop), [0, start) and [stop,
// n). Together they must cover the table with no gap or overlap, or a lone usable router could be
// missed. For n = 10 and a = 17 the drawn entry is 7, start lies in 3..7 and stop in 7..9.
TEST(RandomScan, VisitsEveryEntryOnce) {
  const uint16_t samples[] = {0, 1, 2, 3, 7, 100, 1000, 40000, 65535};
  for (size_t n = 1; n <= 40; n++) {
    // Goes past 2 * n so that the drawn number wraps around the table size at least twice.
    for (uint32_t a = 0; a < 2 * n + 3; a++) {
      for (uint16_t b : samples) {
        for (uint16_t c : samples) {
          auto scan = i2p::data::MakeRandomScan(n, static_cast<uint16_t>(a), b, c);
          ASSERT_EQ(scan.first, a % n);
          ASSERT_LE(scan.start, scan.first);
          ASSERT_GE(scan.stop, scan.first);
          // As stop stays below n, the last range holds at least one entry. For n = 1 all three
          // positions are 0, the first two ranges are empty and the last covers the single entry.
          ASSERT_LT(scan.stop, n);
          // from half way to the drawn entry
          ASSERT_GE(scan.start, scan.first / 2);
          std::vector<int> seen(n, 0);
          for (size_t i = scan.start; i < scan.stop; i++) seen[i]++;
          for (size_t i = 0; i < scan.start; i++) seen[i]++;
          for (size_t i = scan.stop; i < n; i++) seen[i]++;
          // A skipped entry counts 0 and one visited by two ranges counts 2, so n ones means
          // exactly one visit each.
          ASSERT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(n))
              << n << " " << a << " " << b << " " << c;
        }
      }
    }
  }
}

class NetDbSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = testutil::MakeTempDir("netdbselect");
    // The data folder has to be set before PlaceStorage, so that the test works in its own
    // temporary folder.
    i2p::fs::DetectDataDir(m_Dir);
    db.PlaceStorage();
    // One second past the limit up to which the success gate stays open, as the cases of
    // SuccessGateWantsRealProfiles show.
    db.uptime = 601;
  }
  void TearDown() override {
    // Profiles are saved while the data folder still exists, and the folder is removed last.
    i2p::data::SaveProfiles();
    // The switch is not part of the fixture, so it is put back here for the tests that follow.
    i2p::data::SetCheckReserved(false);
    testutil::RemoveTree(m_Dir);
  }

  std::shared_ptr<RouterInfo> Add(const ritool::RecordSpec& spec,
                                  std::shared_ptr<const i2p::data::IdentityEx> identity = nullptr,
                                  bool floodfill = false) {
    auto r = FakeRecord(ritool::WriteBody(spec), std::move(identity));
    // The floodfill flag is passed apart from the caps in the spec, so a caller adding a floodfill
    // has to give both. The table gets the same object that is returned: tests mark it unreachable
    // after adding it and compare results by pointer.
    db.Put(r, floodfill);
    return r;
  }

  static ritool::RecordSpec Spec(const std::string& caps = "LR",
                                 const std::string& version = "0.9.66",
                                 const std::string& host = "127.0.0.2") {
    auto spec = PublishedSpec(caps, 0, host);
    spec.version = version;
    return spec;
  }

  // Several draws, since the scan starts at a random place.
  template <typename Select>
  std::shared_ptr<const RouterInfo> Draw(Select select) {
    // Makes 21 calls in all and wants the same answer from each, null included. It therefore suits
    // only tables where at most one router can be chosen; with two usable ones the random start
    // would make it fail.
    auto first = select();
    for (int i = 0; i < 20; i++) EXPECT_EQ(select(), first);
    return first;
  }

  std::string m_Dir;
  // Members are built in this order and destroyed in reverse, so the database goes first, while
  // the service doubles and the own record still exist.
  ServiceDoubles services;
  OwnRouter own;
  TestNetDb db;
};

// One usable router among unusable ones is found wherever the scan starts.
TEST_F(NetDbSelection, TheOnlyUsableRouterIsAlwaysFound) {
  for (int i = 0; i < 30; i++) Add(Spec())->SetUnreachable(true);
  for (int i = 0; i < 30; i++) Add(Spec("LR", "0.9.50"));
  // One usable entry among 61: 30 carry the unreachable mark and 30 have a version too old for a
  // hop. Most draws land on an unusable entry and must go on through the ranges to reach this one.
  auto good = Add(Spec());
  auto c = own.GetRecord();
  for (int i = 0; i < 200; i++) ASSERT_EQ(db.GetRandomRouter(c, false, false, false), good);
  // Marking the stored object is enough, with no new Put. Each scan now has to run through the
  // whole table and end with null.
  good->SetUnreachable(true);
  for (int i = 0; i < 50; i++) ASSERT_EQ(db.GetRandomRouter(c, false, false, false), nullptr);
}

// The filter would take them, the unreachable mark does not.
TEST_F(NetDbSelection, UnreachableRoutersAreNeverChosen) {
  for (int i = 0; i < 20; i++) Add(Spec())->SetUnreachable(true);
  std::unordered_set<IdentHash> none;
  for (int i = 0; i < 50; i++) {
    ASSERT_EQ(db.GetRandomSSU2Introducer(true, none), nullptr);
    ASSERT_EQ(db.GetRandomSSU2PeerTestRouter(true, none), nullptr);
    ASSERT_EQ(db.GetRandomRouter(own.GetRecord(), false, false, false), nullptr);
  }
}

// The walk that picks by positions gives what the walk stepping from the
// table's start gave (kept here as the reference), draw for draw, on the
// table's own order: as the table grows, shrinks and is reordered.
TEST_F(NetDbSelection, PicksByPositionAsTheStepwiseWalk) {
  // The fixed seed repeats the sequence of numbers. One generator feeds the scan numbers, the
  // kinds of records and the choice of removals, so an added or dropped call shifts everything
  // after it.
  std::mt19937 gen(55);
  std::vector<uint16_t> drawn(3);
  // Keeps a copy of the three numbers each selection draws, so that the reference can replay the
  // same scan. The next selection overwrites them.
  db.scanNumbers = [&gen, &drawn](uint16_t rnd[3]) {
    for (int i = 0; i < 3; i++) drawn[i] = rnd[i] = static_cast<uint16_t>(gen());
  };
  auto addSome = [this, &gen](int n) {
    for (int i = 0; i < n; i++) {
      // Unusable records in runs, so that scans go past the drawn entry.
      auto r = Add(gen() % 10 < 6 ? Spec("LR", "0.9.50") : Spec());
      if (gen() % 10 == 0) r->SetUnreachable(true);
    }
  };
  // Needs a table that is not empty, because the drawn entry is dereferenced. It also relies on
  // VisitRouterInfos handing out the routers in the order that positions count, or equal numbers
  // would lead to different routers.
  auto reference = [this](const uint16_t rnd[3]) -> std::shared_ptr<const RouterInfo> {
    std::list<std::shared_ptr<const RouterInfo>> table;  // stepped through, as the old walk did
    db.VisitRouterInfos([&table](std::shared_ptr<const RouterInfo> r) { table.push_back(r); });
    auto usable = [](const std::shared_ptr<const RouterInfo>& r) {
      // The default filter stands for the call in draw, which passes no own record and false for
      // all three flags.
      return r && !r->IsUnreachable() && i2p::data::IsTunnelHopCandidate(*r, {});
    };
    auto scan = i2p::data::MakeRandomScan(table.size(), rnd[0], rnd[1], rnd[2]);
    auto first = std::next(table.begin(), scan.first);
    if (usable(*first)) return *first;
    // Stop is reached by stepping on from the drawn entry, which works because stop is never
    // before it.
    auto start = std::next(table.begin(), scan.start), stop = std::next(first, scan.stop - scan.first);
    using It = decltype(start);
    // The order matters as much as the coverage, since the first usable router wins: from start to
    // stop, then the head of the table, then its tail. The drawn entry comes up again in one of
    // the ranges, but it has already failed the test.
    std::pair<It, It> ranges[] = {{start, stop}, {table.begin(), start}, {stop, table.end()}};
    for (auto [from, to] : ranges)
      for (auto it = from; it != to; ++it)
        if (usable(*it)) return *it;
    return nullptr;
  };
  std::map<const RouterInfo*, int> picked, expected;
  auto draw = [&](int draws) {
    for (int i = 0; i < draws; i++) {
      auto r = db.GetRandomRouter(nullptr, false, false, false);
      // Has to follow its selection directly, with no change of the table between them, because it
      // reads the numbers of the latest draw and the table as it is now.
      auto ref = reference(drawn.data());
      ASSERT_EQ(r, ref) << "draw " << i << " of " << db.GetNumRouters();
      picked[r.get()]++;
      expected[ref.get()]++;
    }
  };
  addSome(300);
  draw(2000);
  // Idents are gathered during the visit and removed after it, so the table does not change under
  // the walk. About one router in four goes.
  std::vector<IdentHash> gone;
  db.VisitRouterInfos([&](std::shared_ptr<const RouterInfo> r) {
    if (gen() % 4 == 0) gone.push_back(r->GetIdentHash());
  });
  ASSERT_EQ(db.RemoveRouters(gone), gone.size());
  draw(1000);
  addSome(200);  // past a rehash of the table
  draw(2000);
  EXPECT_EQ(picked, expected);
  // Guards against a comparison that holds only because few routers are ever picked. Four in ten
  // records have a good version and nine in ten of those stay reachable, so about 180 of the 500
  // added are usable.
  EXPECT_GT(picked.size(), 100u);
  // No draw came up empty, so the matches above are real routers and not pairs of nulls.
  EXPECT_EQ(picked.count(nullptr), 0u);
}

// The drawn position is a number modulo the table size, which has no value for size zero, so an
// empty table must give null or an empty list without a scan.
TEST_F(NetDbSelection, EmptyTableGivesNone) {
  EXPECT_EQ(db.GetRandomRouter(own.GetRecord(), false, false, false), nullptr);
  EXPECT_EQ(db.GetRandomSSU2PeerTestRouter(true, {}), nullptr);
  EXPECT_EQ(db.GetClosestFloodfill(own.GetIdentHash(), {}), nullptr);
  EXPECT_TRUE(db.GetClosestFloodfills(own.GetIdentHash(), 3, {}).empty());
}

TEST_F(NetDbSelection, TunnelHopFilter) {
  struct Case {
    const char* name;
    ritool::RecordSpec spec;
    uint16_t cryptoType;
    // clientTunnel has no effect on the cases with highBandwidth set, as
    // GetHighBandwidthRandomRouter does not take it.
    bool reverse, endpoint, clientTunnel, highBandwidth;
    bool chosen;
  };
  // This router has no IPv4 address to connect to but can itself connect to us. It passes as a
  // reverse hop, yet not as a reverse endpoint, which needs a published IPv4 address.
  auto v4Hidden = Spec();
  v4Hidden.addresses[0].host.clear();  // NTCP2 over IPv4 without host
  v4Hidden.addresses[1].host = "::2";  // SSU2 published over IPv6 only
  auto v6Only = Spec("LR", "0.9.66", "::2");
  const uint16_t ecies = i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET;
  const uint16_t elgamal = i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL;
  // Limits are tested from both sides: 0.9.57 fails and 0.9.58 passes for a plain hop, 0.9.61
  // fails and 0.9.62 passes for a high-bandwidth one. The 0.9.57 case uses "XR" to show that high
  // bandwidth does not excuse an old version. "D" in the caps rules a router out for client
  // tunnels and high-bandwidth hops, but not for exploratory tunnels.
  std::vector<Case> cases = {
      {"plain", Spec(), ecies, false, false, false, false, true},
      {"hidden", Spec("LRH"), ecies, false, false, false, false, false},
      {"version 0.9.57", Spec("XR", "0.9.57"), ecies, false, false, false, false, false},
      {"version 0.9.58", Spec("LR", "0.9.58"), ecies, false, false, false, false, true},
      {"not ECIES", Spec(), elgamal, false, false, false, false, false},
      {"medium congestion, exploratory", Spec("LRD"), ecies, false, false, false, false, true},
      {"medium congestion, client", Spec("LRD"), ecies, false, false, true, false, false},
      {"rejects all", Spec("LRG"), ecies, false, false, false, false, false},
      {"not reachable from us", v6Only, ecies, false, false, false, false, false},
      {"reverse, reaches us", v4Hidden, ecies, true, false, false, false, true},
      {"reverse endpoint unpublished on IPv4", v4Hidden, ecies, true, true, false, false, false},
      {"endpoint", Spec(), ecies, false, true, false, false, true},
      {"high bandwidth without the cap", Spec("LR"), ecies, false, false, false, true, false},
      {"high bandwidth 0.9.61", Spec("XR", "0.9.61"), ecies, false, false, false, true, false},
      {"high bandwidth 0.9.62", Spec("XR", "0.9.62"), ecies, false, false, false, true, true},
      {"high bandwidth, medium congestion", Spec("XRD"), ecies, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the router of this case alone in the table, so the result is either that router or
    // null and Draw may compare repeated calls.
    db.ClearRouterInfos();
    auto r = Add(c.spec,
                 RandomIdentity(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, c.cryptoType));
    auto chosen = Draw([&] {
      return c.highBandwidth
                 ? db.GetHighBandwidthRandomRouter(own.GetRecord(), c.reverse, c.endpoint)
                 : db.GetRandomRouter(own.GetRecord(), c.reverse, c.endpoint, c.clientTunnel);
    });
    EXPECT_EQ(chosen == r, c.chosen);
  }
}

TEST_F(NetDbSelection, NeverTheRouterItself) {
  // Put wants a non-const record, hence the cast. The table then holds the very object that is
  // passed as the own record.
  auto me = std::const_pointer_cast<RouterInfo>(own.GetRecord());
  db.Put(me);
  EXPECT_EQ(db.GetRandomRouter(me, false, false, false), nullptr);
  auto other = Add(Spec());
  // With two entries, draws that land on the own record have to move on to the other one.
  EXPECT_EQ(Draw([&] { return db.GetRandomRouter(me, false, false, false); }), other);
}

// With the reserved-range check on, a hop in our subnet is refused.
TEST_F(NetDbSelection, SameSubnetWhileReservedRangesAreChecked) {
  auto r = Add(Spec("LR", "0.9.66", "127.0.0.9"));  // ours is 127.0.0.1
  i2p::data::SetCheckReserved(true);
  EXPECT_EQ(Draw([&] { return db.GetRandomRouter(own.GetRecord(), false, false, false); }),
            nullptr);
  // The stored record is the same as before, so the changed result shows that the subnet is
  // compared when a router is drawn, not when it is added.
  i2p::data::SetCheckReserved(false);
  EXPECT_EQ(Draw([&] { return db.GetRandomRouter(own.GetRecord(), false, false, false); }), r);
}

// While fewer than 10 percent of the builds succeed, after 600 s of uptime,
// client hops and high-bandwidth hops need a router with a history.
TEST_F(NetDbSelection, SuccessGateWantsRealProfiles) {
  // "XR" with the default version meets the high-bandwidth filter too, so a refusal in the cases
  // below comes from the gate.
  auto r = Add(Spec("XR"));
  struct Case {
    double rate;
    uint64_t uptime;
    bool real;
    bool client, exploratory, highBandwidth;
  } cases[] = {
      {9, 601, false, false, true, false},
      {9, 601, true, true, true, true},
      {10, 601, false, true, true, true},
      {9, 600, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "% " + std::to_string(c.uptime) + " s" +
                 (c.real ? " real" : ""));
    services.successRate = c.rate;
    db.uptime = c.uptime;
    // The first two cases differ in this call alone: at 9 percent and 601 s, it turns the refusal
    // for client and high-bandwidth hops into acceptance. Exploratory hops pass in both.
    if (c.real) i2p::data::GetRouterProfile(r->GetIdentHash())->Connected();
    auto me = own.GetRecord();
    EXPECT_EQ(Draw([&] { return db.GetRandomRouter(me, false, false, true); }) == r, c.client);
    EXPECT_EQ(Draw([&] { return db.GetRandomRouter(me, false, false, false); }) == r,
              c.exploratory);
    EXPECT_EQ(Draw([&] { return db.GetHighBandwidthRandomRouter(me, false, false); }) == r,
              c.highBandwidth);
  }
}

// Routers of the last-hop groups end tunnels; the others never do.
TEST_F(NetDbSelection, PeerOrderingPlacesLastHops) {
  PeerOrdering ordering;
  std::shared_ptr<RouterInfo> last, notLast;
  // Which group an identity falls into is known only once it is made, so random ones are tried
  // until each group has a record. The draws below must use this same ordering object, as it
  // decides the groups.
  while (!last || !notLast) {
    auto identity = RandomIdentity();
    auto& slot = ordering.IsLastHop(identity->GetIdentHash()) ? last : notLast;
    // Keeps the first record of each group and drops later identities that fall into a group
    // already filled.
    if (!slot) slot = FakeRecord(ritool::WriteBody(Spec()), identity);
  }
  auto me = own.GetRecord();
  struct Case {
    std::shared_ptr<RouterInfo> r;
    bool endpoint, chosen;
  } cases[] = {
      {last, true, true}, {last, false, false}, {notLast, true, false}, {notLast, false, true}};
  for (const auto& c : cases) {
    db.ClearRouterInfos();
    db.Put(c.r);
    EXPECT_EQ(
        Draw([&] { return db.GetRandomRouter(me, false, c.endpoint, false, &ordering); }) == c.r,
        c.chosen)
        << (c.r == last ? "last" : "not last") << (c.endpoint ? " endpoint" : "");
  }
}

TEST_F(NetDbSelection, SSU2PeerTestAndIntroducer) {
  const uint16_t elgamal = i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL;
  // A router with an ElGamal key can still introduce but cannot take part in a peer test, which is
  // what separates the two selections here.
  auto legacy =
      Add(Spec(), RandomIdentity(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, elgamal));
  std::unordered_set<IdentHash> none;
  EXPECT_EQ(Draw([&] { return db.GetRandomSSU2Introducer(true, none); }), legacy);
  EXPECT_EQ(Draw([&] { return db.GetRandomSSU2PeerTestRouter(true, none); }), nullptr);
  // The record publishes an IPv4 address only, so asking with false finds nothing.
  EXPECT_EQ(Draw([&] { return db.GetRandomSSU2Introducer(false, none); }), nullptr);
  auto modern = Add(Spec());
  // Both routers are in the table now, but only the new one passes the peer test filter, so Draw
  // still has a single answer to expect.
  EXPECT_EQ(Draw([&] { return db.GetRandomSSU2PeerTestRouter(true, none); }), modern);
  std::unordered_set<IdentHash> excluded = {modern->GetIdentHash(), legacy->GetIdentHash()};
  EXPECT_EQ(Draw([&] { return db.GetRandomSSU2PeerTestRouter(true, excluded); }), nullptr);
  EXPECT_EQ(Draw([&] { return db.GetRandomSSU2Introducer(true, excluded); }), nullptr);
  db.ClearRouterInfos();
  Add(Spec("LRH"));  // hidden
  EXPECT_EQ(Draw([&] { return db.GetRandomSSU2Introducer(true, none); }), nullptr);
}

class NetDbClosest : public NetDbSelection {
 protected:
  void SetUp() override {
    NetDbSelection::SetUp();
    // The vector shares its records with the table, so a mark set through the database is seen by
    // Expected as well.
    for (int i = 0; i < 40; i++) floodfills.push_back(Add(Spec("XfR"), nullptr, true));
  }

  // Usable floodfills sorted by distance to the routing key, without the table.
  std::vector<IdentHash> Expected(const IdentHash& key, const std::unordered_set<IdentHash>& ex,
                                  bool nextDay = false) const {
    // Distance is measured from the routing key, which changes with the day, and not from the key
    // itself.
    auto rk = i2p::data::CreateRoutingKey(key, nextDay);
    std::vector<std::pair<i2p::data::XORMetric, IdentHash>> sorted;
    for (const auto& r : floodfills) {
      // Unreachability is kept in two places, the mark on the record and the router's profile
      // below. Either one rules a floodfill out.
      if (r->IsUnreachable() || ex.count(r->GetIdentHash())) continue;
      auto profile = i2p::data::GetRouterProfile(r->GetIdentHash());
      if (profile->IsUnreachable()) continue;
      sorted.emplace_back(rk ^ r->GetIdentHash(), r->GetIdentHash());
    }
    // Comparing distances alone gives one definite order, because different idents never have the
    // same XOR distance to one key.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<IdentHash> hashes;
    for (const auto& [d, h] : sorted) hashes.push_back(h);
    return hashes;
  }

  std::vector<std::shared_ptr<RouterInfo>> floodfills;
};

TEST_F(NetDbClosest, SkipsUnusableAndExcludedFloodfills) {
  IdentHash key;
  key.Randomize();
  // Taken before any router is marked, so order[0] to order[3] are the four nearest while all are
  // usable.
  auto order = Expected(key, {});
  ASSERT_EQ(db.GetClosestFloodfill(key, {})->GetIdentHash(), order[0]);
  // the nearest three each lose for a different reason
  db.FindRouter(order[0])->SetUnreachable(true);
  i2p::data::GetRouterProfile(order[1])->Unreachable(true);
  std::unordered_set<IdentHash> excluded = {order[2]};
  // Computed again after the marks, so the first three left are order[3], order[4] and order[5].
  auto expected = Expected(key, excluded);
  // Checks the reference itself: the three reasons together must remove exactly the three nearest.
  ASSERT_EQ(expected[0], order[3]);
  EXPECT_EQ(db.GetClosestFloodfill(key, excluded)->GetIdentHash(), order[3]);
  auto three = db.GetClosestFloodfills(key, 3, excluded);
  EXPECT_EQ(three, std::vector<IdentHash>(expected.begin(), expected.begin() + 3));

  std::unordered_set<IdentHash> all;
  for (const auto& r : floodfills) all.insert(r->GetIdentHash());
  EXPECT_EQ(db.GetClosestFloodfill(key, all), nullptr);
  EXPECT_TRUE(db.GetClosestFloodfills(key, 3, all).empty());
}

// Tomorrow's nearest floodfill just before midnight is today's just after it.
TEST_F(NetDbClosest, NextDayKeyIsTomorrowsKey) {
  IdentHash key;
  key.Randomize();
  // The offset is shared by the whole process, so it is kept here to be restored below.
  const int64_t saved = i2p::util::GetTimeOffset();
  uint64_t now = i2p::util::GetSecondsSinceEpoch();
  // Rounds up to the next day boundary: 100000 / 86400 is 1, so midnight is 2 * 86400 = 172800.
  uint64_t midnight = (now / 86400 + 1) * 86400;
  // Puts the clock 10 s before midnight. The subtraction is signed because the shift is negative
  // when the test starts within the last 10 s of a day: at 172795 it is -5.
  i2p::util::AdjustTimeOffset(static_cast<int64_t>(midnight - 10) - static_cast<int64_t>(now));
  auto before = db.GetClosestFloodfill(key, {}, true);
  // Must be computed before the clock moves on, since the next day's key depends on the current
  // time.
  auto expectedBefore = Expected(key, {}, true);
  // Adds to the shift already made, which brings the clock from 10 s before midnight to 10 s after
  // it.
  i2p::util::AdjustTimeOffset(20);
  auto after = db.GetClosestFloodfill(key, {}, false);
  // Restored ahead of the assertions, because a failed ASSERT leaves the test at once and later
  // tests would run with a shifted clock.
  i2p::util::SetTimeOffset(saved);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->GetIdentHash(), expectedBefore[0]);
  EXPECT_EQ(before, after);
}

}  // namespace
