/*
 * Exercises a binary trie of routers, checking both its answers to nearest-router queries and its
 * internal shape. A subclass exposes the root and walks the nodes, so that mistakes which queries
 * might miss still show up. The small tests fix single behaviours such as replacement, chains and
 * filters. The largest one keeps a plain list in step with the table through inserts, removals and
 * cleanup, and compares every query with a full sort of that list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "NetDbTestHelpers.h"
#include "netdb/KadDHT.h"

namespace {

using i2p::data::DHTNode;
using i2p::data::DHTTable;
using i2p::data::IdentHash;
using i2p::data::RouterInfo;
using netdbtest::MakeRouter;
using netdbtest::MakeRouterWithPrefix;
using RouterPtr = std::shared_ptr<RouterInfo>;

// Lets the tests look at the trie itself.
class InspectableTable : public DHTTable {
 public:
  const DHTNode* Root() const { return m_Root.get(); }
  // A search or cleanup must not leave its filter behind, since a filter may refer to local
  // variables of the caller.
  bool FilterIsSet() const { return static_cast<bool>(m_Filter); }

  // Empty when the trie keeps its rules: routers only in leaves, each on the
  // path of its own hash bits, no empty node below the root, and the size
  // equal to the number of routers held.
  std::string CheckShape() const {
    size_t count = 0;
    std::string error;
    // The root is exempt from the rule against empty nodes, because an empty table consists of
    // just an empty root.
    Check(m_Root.get(), 0, {}, true, count, error);
    if (error.empty() && count != GetSize())
      error = "size " + std::to_string(GetSize()) + " but " + std::to_string(count) + " routers";
    return error;
  }

 private:
  // Walks depth first, with path holding the branch bits taken so far, false for zero and true for
  // one. Once an error is set, the remaining calls return at once, so count is meaningful only
  // when error is empty.
  static void Check(const DHTNode* node, int level, std::vector<bool> path, bool isRoot,
                    size_t& count, std::string& error) {
    if (!error.empty()) return;
    if (!isRoot && node->IsEmpty()) {
      error = "empty node at depth " + std::to_string(level);
      return;
    }
    if (node->router) {
      if (node->zero || node->one) error = "router in an inner node";
      const IdentHash& h = node->router->GetIdentHash();
      // Only the bits down to the leaf's depth are compared, because a leaf sits as high as its
      // prefix is unique. A router alone in the table sits in the root with an empty path.
      for (size_t i = 0; i < path.size(); i++)
        if (h.GetBit(static_cast<int>(i)) != path[i]) error = "router off its path";
      count++;
      return;
    }
    if (node->zero) {
      // Each branch extends its own copy, so the bit pushed here does not leak into the path of
      // the other child.
      auto p = path;
      p.push_back(false);
      Check(node->zero.get(), level + 1, p, false, count, error);
    }
    if (node->one) {
      auto p = path;
      p.push_back(true);
      Check(node->one.get(), level + 1, p, false, count, error);
    }
  }
};

// Arrays compare from byte 0 with unsigned bytes, so ordering by this value is ordering by XOR
// distance.
std::array<uint8_t, 32> Distance(const IdentHash& a, const IdentHash& b) {
  std::array<uint8_t, 32> d;
  for (size_t i = 0; i < 32; i++) d[i] = a.data()[i] ^ b.data()[i];
  return d;
}

// The n nearest accepted routers by sorting every one of them.
std::vector<RouterPtr> BruteForceClosest(const std::vector<RouterPtr>& routers,
                                         const IdentHash& key, size_t num,
                                         const DHTTable::Filter& filter) {
  std::vector<RouterPtr> accepted;
  // An empty filter accepts every router, matching what a search does with nullptr.
  for (const auto& r : routers)
    if (!filter || filter(r)) accepted.push_back(r);
  std::sort(accepted.begin(), accepted.end(), [&key](const RouterPtr& a, const RouterPtr& b) {
    return Distance(a->GetIdentHash(), key) < Distance(b->GetIdentHash(), key);
  });
  if (accepted.size() > num) accepted.resize(num);
  return accepted;
}

IdentHash RandomKey(std::mt19937& rng) {
  IdentHash k;
  for (size_t i = 0; i < 32; i++) k.data()[i] = static_cast<uint8_t>(rng());
  return k;
}

TEST(DHTTable, EmptyTableFindsNothing) {
  InspectableTable table;
  IdentHash key = netdbtest::HashFromHex("01");
  EXPECT_EQ(table.GetSize(), 0u);
  EXPECT_EQ(table.FindClosest(key, nullptr), nullptr);
  EXPECT_TRUE(table.FindClosest(key, 5, nullptr).empty());
  EXPECT_FALSE(table.Remove(key));
  // Inserting null is ignored rather than stored or counted.
  table.Insert(nullptr);
  EXPECT_EQ(table.GetSize(), 0u);
  EXPECT_TRUE(table.Root()->IsEmpty());
}

TEST(DHTTable, SameRouterTwiceKeepsOneEntryWithTheNewerRecord) {
  InspectableTable table;
  auto older = MakeRouter();
  // The copy has the same identity but is a separate object, so the pointer comparison below shows
  // which of the two records the table kept.
  auto newer = netdbtest::CopyOfRouter(*older);
  auto other = MakeRouter();
  table.Insert(older);
  table.Insert(other);
  table.Insert(newer);
  EXPECT_EQ(table.GetSize(), 2u);
  EXPECT_EQ(table.FindClosest(older->GetIdentHash(), nullptr), newer);
  EXPECT_EQ(table.CheckShape(), "");
  EXPECT_TRUE(table.Remove(older->GetIdentHash()));
  EXPECT_FALSE(table.Remove(older->GetIdentHash()));
  EXPECT_EQ(table.GetSize(), 1u);
}

TEST(DHTTable, SharedPrefixMakesAChainThatCollapsesOnRemoval) {
  auto a = MakeRouter();
  const IdentHash& ha = a->GetIdentHash();
  // The two hashes share bits 0 to 9 and first differ at bit 10, which puts the fork at a known
  // depth. About one random hash in 2^11 = 2048 qualifies.
  auto b = MakeRouter([&ha](const IdentHash& h) {
    for (int i = 0; i < 10; i++)
      if (h.GetBit(i) != ha.GetBit(i)) return false;
    return h.GetBit(10) != ha.GetBit(10);
  });
  // Both removal orders are tried because the survivor may hang on either side of the fork.
  for (bool removeFirst : {true, false}) {
    SCOPED_TRACE(removeFirst ? "remove the first inserted" : "remove the second inserted");
    InspectableTable table;
    table.Insert(a);
    table.Insert(b);
    ASSERT_EQ(table.GetSize(), 2u);
    const DHTNode* node = table.Root();
    // Each of the depths 0 to 9 must be a node without a router and with one child, on the side
    // given by the shared bit.
    for (int level = 0; level < 10; level++) {
      ASSERT_FALSE(node->router);
      bool bit = ha.GetBit(level);
      ASSERT_TRUE(bit ? (node->one && !node->zero) : (node->zero && !node->one))
          << "depth " << level << " is not a single-child node";
      node = bit ? node->one.get() : node->zero.get();
    }
    ASSERT_TRUE(node->zero && node->one) << "no fork at depth 10";
    const auto& leafA = ha.GetBit(10) ? node->one : node->zero;
    const auto& leafB = ha.GetBit(10) ? node->zero : node->one;
    EXPECT_EQ(leafA->router, a);
    EXPECT_EQ(leafB->router, b);
    EXPECT_TRUE(!leafA->zero && !leafA->one && !leafB->zero && !leafB->one);

    auto gone = removeFirst ? a : b;
    auto kept = removeFirst ? b : a;
    EXPECT_TRUE(table.Remove(gone->GetIdentHash()));
    EXPECT_EQ(table.GetSize(), 1u);
    // Removing one leaf makes the whole chain pointless, so the survivor has to move up ten levels
    // into the root itself.
    EXPECT_EQ(table.Root()->router, kept);
    EXPECT_FALSE(table.Root()->zero);
    EXPECT_FALSE(table.Root()->one);
    // A search for the removed hash still succeeds, because it returns the nearest router and
    // needs no exact match.
    EXPECT_EQ(table.FindClosest(gone->GetIdentHash(), nullptr), kept);
  }
}

TEST(DHTTable, NearestByXorWithAndWithoutFilter) {
  InspectableTable table;
  auto a = MakeRouterWithPrefix("00000000");
  auto b = MakeRouterWithPrefix("10000000");
  table.Insert(a);
  table.Insert(b);
  IdentHash nearA = netdbtest::HashFromHex("01");
  IdentHash nearB = netdbtest::HashFromHex("f0");
  auto notA = [&a](const RouterPtr& r) { return r != a; };
  auto none = [](const RouterPtr&) { return false; };

  EXPECT_EQ(table.FindClosest(nearA, nullptr), a);
  EXPECT_EQ(table.FindClosest(nearB, nullptr), b);
  EXPECT_EQ(table.FindClosest(nearA, notA), b);
  // When the filter rejects everything the result is null, not the nearest rejected router.
  EXPECT_EQ(table.FindClosest(nearA, none), nullptr);
  EXPECT_FALSE(table.FilterIsSet());

  // Asking for more routers than exist returns those there are, nearest first; the count is an
  // upper limit.
  EXPECT_EQ(table.FindClosest(nearA, 3, nullptr), (std::vector<RouterPtr>{a, b}));
  EXPECT_EQ(table.FindClosest(nearB, 3, nullptr), (std::vector<RouterPtr>{b, a}));
  EXPECT_EQ(table.FindClosest(nearA, 1, nullptr), (std::vector<RouterPtr>{a}));
  EXPECT_EQ(table.FindClosest(nearA, 3, notA), (std::vector<RouterPtr>{b}));
  EXPECT_TRUE(table.FindClosest(nearA, 0, nullptr).empty());
  EXPECT_FALSE(table.FilterIsSet());
}

TEST(DHTTable, AgreesWithSortingThroughInsertsRemovalsAndCleanup) {
  std::mt19937 rng(20240607);
  std::vector<RouterPtr> routers;
  InspectableTable table;
  for (int i = 0; i < 300; i++) {
    // Some routers share long prefixes, so that chains and deep forks occur.
    if (i % 10 == 9) {
      const IdentHash base = routers.back()->GetIdentHash();
      // Between 6 and 12 leading bits are shared with the router inserted just before: i = 9 gives
      // 6 + 2 = 8. The first such i is 9, so there is always a previous router to copy from.
      int shared = 6 + i % 7;
      routers.push_back(MakeRouter([&base, shared](const IdentHash& h) {
        for (int b = 0; b < shared; b++)
          if (h.GetBit(b) != base.GetBit(b)) return false;
        return true;
      }));
    } else {
      routers.push_back(MakeRouter());
    }
    table.Insert(routers.back());
  }
  ASSERT_EQ(table.GetSize(), routers.size());
  ASSERT_EQ(table.CheckShape(), "");

  auto oddSecondByte = [](const RouterPtr& r) { return r->GetIdentHash().data()[1] & 1; };
  auto checkQueries = [&](const char* stage) {
    SCOPED_TRACE(stage);
    for (int q = 0; q < 40; q++) {
      IdentHash key = RandomKey(rng);
      // Every key is tried without a filter and with one that rejects routers with an even second
      // byte, so the search must also look past the nearest branch when its routers are rejected.
      for (const DHTTable::Filter& filter : {DHTTable::Filter(), DHTTable::Filter(oddSecondByte)}) {
        auto expected = BruteForceClosest(routers, key, 12, filter);
        // Equality covers the order as well as the set, and the single-result search must agree
        // with the first entry of the list.
        EXPECT_EQ(table.FindClosest(key, 12, filter), expected);
        auto single = table.FindClosest(key, filter);
        EXPECT_EQ(single, expected.empty() ? nullptr : expected.front());
      }
    }
  };
  checkQueries("after inserts");

  std::vector<RouterPtr> kept;
  for (size_t i = 0; i < routers.size(); i++) {
    // Indexes 0, 3, 6 and so on go, which removes 100 of the 300 routers and leaves 200.
    if (i % 3 == 0)
      EXPECT_TRUE(table.Remove(routers[i]->GetIdentHash()));
    else
      kept.push_back(routers[i]);
  }
  // The brute-force search reads this list through a reference, so it must match the table again
  // before the next round of queries.
  routers = kept;
  EXPECT_EQ(table.GetSize(), routers.size());
  ASSERT_EQ(table.CheckShape(), "");
  checkQueries("after removals");

  // Cleanup keeps the routers for which the filter is true, so the same predicate picks the
  // survivors for the list.
  auto thirdByteEven = [](const RouterPtr& r) { return !(r->GetIdentHash().data()[2] & 1); };
  table.Cleanup(thirdByteEven);
  kept.clear();
  for (const auto& r : routers)
    if (thirdByteEven(r)) kept.push_back(r);
  routers = kept;
  EXPECT_EQ(table.GetSize(), routers.size());
  EXPECT_EQ(table.CheckShape(), "");
  EXPECT_FALSE(table.FilterIsSet());
  checkQueries("after cleanup");
}

TEST(DHTTable, CleanupThatKeepsNothingEmptiesTheTable) {
  for (bool emptyFilter : {true, false}) {
    SCOPED_TRACE(emptyFilter ? "empty filter" : "filter rejecting all");
    InspectableTable table;
    auto a = MakeRouter();
    for (int i = 0; i < 20; i++) table.Insert(MakeRouter());
    table.Insert(a);
    // An empty filter means the opposite of what it means in a search: cleanup with nullptr keeps
    // no router, while a search with nullptr accepts them all.
    if (emptyFilter)
      table.Cleanup(nullptr);
    else
      table.Cleanup([](const RouterPtr&) { return false; });
    EXPECT_EQ(table.GetSize(), 0u);
    EXPECT_TRUE(table.Root()->IsEmpty());
    EXPECT_EQ(table.FindClosest(a->GetIdentHash(), nullptr), nullptr);
    // The emptied table must stay usable; with one router in it, that router is the nearest to
    // whatever key is asked for.
    table.Insert(a);
    EXPECT_EQ(table.FindClosest(netdbtest::HashFromHex("55"), nullptr), a);
  }
}

TEST(DHTTable, ClearStartsAfresh) {
  InspectableTable table;
  for (int i = 0; i < 10; i++) table.Insert(MakeRouter());
  table.Clear();
  EXPECT_EQ(table.GetSize(), 0u);
  // Clearing leaves an empty root node in place rather than a null one, so the trie can be walked
  // straight away.
  EXPECT_TRUE(table.Root()->IsEmpty());
}

}  // namespace
