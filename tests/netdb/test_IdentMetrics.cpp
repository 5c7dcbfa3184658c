/*
 * Checks the daily routing key, the XOR distance and the grouping of routers for peer ordering
 * against independently computed values. The routing key tests move the network clock to a fixed
 * instant through a fixture that puts the old offset back afterwards. The distance tests compare
 * bytes and order on hand-picked hashes. The peer ordering tests derive each expected group from
 * the low two bits of a SipHash digest byte, then look at caching, the spread over random routers
 * and the effect of the key.
 */
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "NetDbTestHelpers.h"
#include "base/Timestamp.h"
#include "netdb/IdentMetrics.h"

namespace {

using i2p::data::CreateRoutingKey;
using i2p::data::IdentHash;
using i2p::data::PeerOrdering;
using i2p::data::XORMetric;
using netdbtest::HashFromHex;
using netdbtest::ToHex;

// These exact bytes are the input of both date digests below and of the first SipHash row, so
// changing them invalidates all three.
IdentHash CountingHash() {
  IdentHash h;
  for (size_t i = 0; i < 32; i++) h.data()[i] = static_cast<uint8_t>(i);
  return h;
}

IdentHash RandomHash() {
  IdentHash h;
  h.Randomize();
  return h;
}

// The time offset is shared by the whole process, so it is saved before each test and restored
// after it; otherwise later tests would run in 2030.
class RoutingKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { m_SavedOffset = i2p::util::GetTimeOffset(); }
  void TearDown() override { i2p::util::SetTimeOffset(m_SavedOffset); }

  // Runs f while network time reads exactly ts; tries again when the local
  // clock ticked over a second meanwhile.
  template <typename F>
  auto AtNetworkTime(uint64_t ts, F f) {
    // f may run up to six times, so it must be repeatable. Reaching attempt 5 records a failure
    // but still returns a result, which keeps the loop finite.
    for (int attempt = 0;; attempt++) {
      // The offset is the wanted time minus the local time: for a local clock of 1700000000 and a
      // ts of 1893456000 it is 193456000.
      i2p::util::SetTimeOffset(static_cast<int64_t>(ts) -
                               static_cast<int64_t>(i2p::util::GetLocalSecondsSinceEpoch()));
      bool before = i2p::util::GetSecondsSinceEpoch() == ts;
      auto result = f();
      // Reading ts both before and after f shows that no second boundary fell inside the call. A
      // result from a run that crossed one could belong to the next day, so it is discarded.
      if ((before && i2p::util::GetSecondsSinceEpoch() == ts) || attempt == 5) {
        EXPECT_LT(attempt, 5) << "clock never held still for one call";
        return result;
      }
    }
  }

 private:
  int64_t m_SavedOffset = 0;
};

// 2030-01-01 00:00:00 UTC, years away from the local clock, so only a
// shifted network clock can reach it.
constexpr uint64_t kMidnight = 1893456000;
// SHA-256 of the bytes 00..1f followed by the date digits (Python hashlib).
const char kKey20291231[] = "72cf5e3d409150df163830ef844d015d8b6069123a9945ce955408c14dbc5c4e";
const char kKey20300101[] = "7f63553091903380e7a2bfc054ac038119ce32f314380ff7413cc01bcb85330d";

// One second before midnight is still 2029-12-31, and the nextDay key computed then must equal the
// current key computed one second later. That equality lets a key be worked out ahead of the
// change of day.
TEST_F(RoutingKeyTest, DayBoundaryFollowsTheNetworkClock) {
  const IdentHash ident = CountingHash();
  // Both keys are made inside one call, so they come from the same second of network time.
  auto before = AtNetworkTime(kMidnight - 1, [&] {
    return std::make_pair(CreateRoutingKey(ident, false), CreateRoutingKey(ident, true));
  });
  auto after = AtNetworkTime(kMidnight, [&] { return CreateRoutingKey(ident, false); });

  EXPECT_EQ(ToHex(before.first, 32), kKey20291231);
  EXPECT_EQ(ToHex(before.second, 32), kKey20300101);
  EXPECT_EQ(ToHex(after, 32), kKey20300101);
  EXPECT_NE(before.first, after);
  EXPECT_EQ(before.second, after);
}

TEST_F(RoutingKeyTest, KeyDependsOnTheIdentity) {
  // An hour past midnight the digest is still the one for 2030-01-01, so the key stays the same
  // within the day. Leaving out the second argument selects the current day.
  auto keys = AtNetworkTime(kMidnight + 3600, [] {
    return std::make_pair(CreateRoutingKey(CountingHash()), CreateRoutingKey(RandomHash()));
  });
  EXPECT_EQ(ToHex(keys.first, 32), kKey20300101);
  EXPECT_NE(keys.first, keys.second);
}

TEST(XORMetric, XorIsBytewise) {
  IdentHash a = HashFromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  IdentHash b = HashFromHex("ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00");
  XORMetric m = a ^ b;
  for (size_t i = 0; i < 32; i++) EXPECT_EQ(m.metric[i], a.data()[i] ^ b.data()[i]) << "byte " << i;
  XORMetric zero = a ^ a;
  for (uint8_t byte : zero.metric) EXPECT_EQ(byte, 0);
}

TEST(XORMetric, OrderIsByFirstDifferingByte) {
  struct Case {
    const char* smaller;
    const char* larger;
  };
  // In the first pair the leading byte decides although all later bytes are larger in the smaller
  // value. Comparing little-endian machine words without swapping their bytes would get this pair
  // backwards.
  const Case cases[] = {
      {"01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "0200000000000000000000000000000000000000000000000000000000000000"},
      {"0000000000000000ff", "000000000000000100"},  // across the first word boundary
      {"00000000000000000000000000000000000000000000000000000000000000fe",
       "00000000000000000000000000000000000000000000000000000000000000ff"},
      {"7f", "80"},  // bytes compare unsigned
  };
  IdentHash zero;
  // XOR with zero leaves a hash unchanged, so each metric holds exactly the bytes written in the
  // table.
  zero.Fill(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.smaller);
    XORMetric small = HashFromHex(c.smaller) ^ zero;
    XORMetric large = HashFromHex(c.larger) ^ zero;
    EXPECT_TRUE(small < large);
    EXPECT_FALSE(large < small);
    // A value must not be less than itself, or sorting by this operator would be undefined.
    EXPECT_FALSE(small < small);
  }
}

struct GroupVector {
  const char* key;
  const char* ident;
  // First byte of the 16-byte digest of ident under key. Its low two bits are the expected group,
  // so the rest of the digest is not needed.
  uint8_t firstByte;
};

// From tests/netdb/py/make_peer_ordering_vectors.py: libsodium's SipHash-2-4
// with 128-bit output, checked there against the reference vectors. The first
// row is the reference vector of the 32-byte message 00..1f under key 00..0f
// (7c3956ca5eeafc3e363e9d556546eb68).
const GroupVector kGroupVectors[] = {
    {"000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 0x7c},
    {"e07897860ffce0bd94b59c94941fe4ce", "fde8d096dee0ab2dc2372d9678bc194a16c1426add6b50968e2972cbbf6249e1", 0xb4},
    {"e07897860ffce0bd94b59c94941fe4ce", "e5b952e0bf549dc5cb2bf858bd79a4af5eb4d9b0e0e01b010775983e9cc58808", 0xe9},
    {"e07897860ffce0bd94b59c94941fe4ce", "3141cb23271cde49cf698369762722ec5ba606726da3101412e892103a747a06", 0x1d},
    {"e07897860ffce0bd94b59c94941fe4ce", "ea6bb91e336e7b5423dda674c94b2221df736c61e1348fe4f391acfcc1ce6963", 0x5c},
    {"e07897860ffce0bd94b59c94941fe4ce", "e2bb9b8038d5bf2d105a7739512f116b9f25c753ae348fa0f6cb6d7176ae5280", 0x63},
    {"e07897860ffce0bd94b59c94941fe4ce", "47649278fef35d9b0ded7ea377566c2146b89f10532395ccc8f7df4b39bd0970", 0x32},
    {"e07897860ffce0bd94b59c94941fe4ce", "5e90e7dbf1302b35f7cdc81904ef20378994b4f8ba332afeb7927d41feaa6049", 0xb2},
    {"e07897860ffce0bd94b59c94941fe4ce", "7990e8f0df709ab144d253b6f394408b848433c46d5a7c53151c03cc0f7ff3ff", 0x03},
    {"e07897860ffce0bd94b59c94941fe4ce", "2b54cdbe813f6d8f3ae51a19f2be19723509f27c85182c90a63a62a716b3a105", 0x00},
    {"e07897860ffce0bd94b59c94941fe4ce", "c2c88ddc40d183c06d86ffc6a8fd0002fac32b9cb2346664828298a115a48d01", 0x8a},
    {"e07897860ffce0bd94b59c94941fe4ce", "5d6fa959c13fc7dea832752b62e7972d3d1c5c64943e24f904ae3bbb7a944e23", 0xd3},
    {"e07897860ffce0bd94b59c94941fe4ce", "7a598c2c49bc6049933346571142a5151d7dcb19eb0171b538e9b0ce67b6fb5e", 0xa5},
    {"e07897860ffce0bd94b59c94941fe4ce", "7748791f2fd2facd6e4c5bcecd1670db3dc9f5cf95ce1f1862877de8a945f88e", 0xe1},
    {"e07897860ffce0bd94b59c94941fe4ce", "29bca35cc6c011cdc387fd47f688d12478b9df3f3ed24696ced6cfae813942c3", 0x74},
    {"e07897860ffce0bd94b59c94941fe4ce", "00860d25c5f934859911357e061b8902f42657f7bb49b980f4845a9d741d9191", 0x59},
    {"e07897860ffce0bd94b59c94941fe4ce", "3de7b95eed8f473abecba9c08ea32fbd8a01e1ac0addf5de2aff7609e1916c72", 0xa3},
    {"e07897860ffce0bd94b59c94941fe4ce", "70bd3bb442fcbff6118e600b3d9c95b7dcba98dd8262120c7f040e3e5503775d", 0x6c},
    {"e07897860ffce0bd94b59c94941fe4ce", "d5419a8e27f55799835895cdd562934aa04e1eb5834d87a41a7f9b9d694c9ea1", 0x4b},
    {"e07897860ffce0bd94b59c94941fe4ce", "4dc5ba1ccb8c6cc00756951293a270d076a0b271f60f0f22a2b284d21eb485e3", 0x88},
    {"e07897860ffce0bd94b59c94941fe4ce", "60282908a7f28fb46f32b1d8c04b0eebb42535f0b7e10011336cf34c062b84ff", 0x7d},
    {"e07897860ffce0bd94b59c94941fe4ce", "fd1f1713dc664d1deef51b4397809e38fdab0648099b146552d7a8d8f09168a4", 0xed},
    {"e07897860ffce0bd94b59c94941fe4ce", "12c6d9a65a63f33397e3ff7d2a3e133a4d2d4ee9a02d55612a265aa1b690f39a", 0x2d},
    {"e07897860ffce0bd94b59c94941fe4ce", "eba25972d89d34defa69f126f30a58e7043393c2de978e2694e963f0d01a9dc1", 0x22},
    {"e07897860ffce0bd94b59c94941fe4ce", "f4c4097a8559fc05e94c31ebfbda0784d46aded5491a6afae2106914ecec5bee", 0xe1},
};

// The keys are 16 bytes, but the hex helper yields a 32-byte hash, so only its first half is
// taken.
std::vector<uint8_t> KeyBytes(const char* hex) {
  IdentHash h = HashFromHex(hex);
  return std::vector<uint8_t>(h.data(), h.data() + 16);
}

TEST(PeerOrdering, GroupsMatchSipHash128) {
  for (const auto& v : kGroupVectors) {
    SCOPED_TRACE(v.ident);
    PeerOrdering ordering;
    ordering.SetKey(KeyBytes(v.key).data());
    IdentHash ident = HashFromHex(v.ident);
    // For example 0x7c gives group 0, a first hop; 0xe9 gives 1, neither; 0x32 gives 2 and 0x63
    // gives 3, both last hops.
    int group = v.firstByte & 0x03;
    EXPECT_EQ(ordering.CalculatePeerOrderingGroup(ident), group);
    EXPECT_EQ(ordering.GetPeerOrderingGroup(ident), group);
    EXPECT_EQ(ordering.IsFirstHop(ident), group == 0);
    EXPECT_EQ(ordering.IsLastHop(ident), group >= 2);
  }
}

// The cache is keyed by router and not by key, so a group computed under the old key is still
// served after SetKey. Only a clean-up that finds the entry idle for long enough makes the new key
// count for that router.
TEST(PeerOrdering, CachedGroupsOutliveAKeyChangeUntilCleanedUp) {
  auto key1 = KeyBytes(kGroupVectors[1].key);
  std::vector<uint8_t> key2(16, 0x5a);
  PeerOrdering probe;
  // The probe supplies the group under the second key without touching the cache of the ordering
  // under test.
  probe.SetKey(key2.data());
  // A router whose group differs under the two keys.
  const GroupVector* row = nullptr;
  // Only rows made with key1 qualify, because firstByte describes the group under that row's own
  // key. If both keys gave the same group, the test could not tell a cached value from a fresh
  // one.
  for (const auto& v : kGroupVectors)
    if (std::strcmp(v.key, kGroupVectors[1].key) == 0 &&
        probe.CalculatePeerOrderingGroup(HashFromHex(v.ident)) != (v.firstByte & 3)) {
      row = &v;
      break;
    }
  ASSERT_NE(row, nullptr);
  IdentHash ident = HashFromHex(row->ident);
  int group1 = row->firstByte & 3;
  int group2 = probe.CalculatePeerOrderingGroup(ident);

  PeerOrdering ordering;
  ordering.SetKey(key1.data());
  // Taken before the first lookup, so the entry's last use is no earlier than start and start +
  // 400 makes it at most 400 seconds idle.
  uint64_t start = i2p::util::GetSecondsSinceEpoch();
  EXPECT_EQ(ordering.GetPeerOrderingGroup(ident), group1);
  ordering.SetKey(key2.data());
  EXPECT_EQ(ordering.GetPeerOrderingGroup(ident), group1) << "the cache was cleared by SetKey";
  ordering.CleanUp(start + 400);
  EXPECT_EQ(ordering.GetPeerOrderingGroup(ident), group1) << "an entry used 400 s ago was dropped";
  // The clock is read again after the last lookup, so the entry is now at least 401 seconds idle.
  // Together with the step above, this pins the limit between 400 and 401 seconds.
  ordering.CleanUp(i2p::util::GetSecondsSinceEpoch() + 401);
  EXPECT_EQ(ordering.GetPeerOrderingGroup(ident), group2) << "the idle entry was not dropped";

  // Same key again: after a clean-up the group comes back the same.
  ordering.SetKey(key1.data());
  // The entry still holds the group from key2, so it has to be dropped before key1 can show. The
  // first lookup below recomputes the group and the second one reads it from the cache.
  ordering.CleanUp(i2p::util::GetSecondsSinceEpoch() + 401);
  EXPECT_EQ(ordering.GetPeerOrderingGroup(ident), group1);
  EXPECT_EQ(ordering.GetPeerOrderingGroup(ident), group1);
}

TEST(PeerOrdering, AboutAQuarterFirstHopsAndHalfLastHops) {
  // No key is set here, so the groups come from the key the object has after construction.
  PeerOrdering ordering;
  const int n = 4000;
  int first = 0, last = 0, neither = 0;
  for (int i = 0; i < n; i++) {
    IdentHash ident = RandomHash();
    int group = ordering.GetPeerOrderingGroup(ident);
    ASSERT_GE(group, 0);
    ASSERT_LE(group, 3);
    bool isFirst = ordering.IsFirstHop(ident), isLast = ordering.IsLastHop(ident);
    EXPECT_FALSE(isFirst && isLast);
    if (isFirst) first++;
    if (isLast) last++;
    if (group == 1) {
      EXPECT_FALSE(isFirst || isLast);
      neither++;
    }
  }
  // Bounds at about five standard deviations.
  EXPECT_NEAR(first / double(n), 0.25, 0.035);
  EXPECT_NEAR(last / double(n), 0.5, 0.04);
  EXPECT_NEAR(neither / double(n), 0.25, 0.035);
}

TEST(PeerOrdering, FixedKeysRepeatAndRandomKeysDiffer) {
  std::vector<uint8_t> key(16);
  RAND_bytes(key.data(), key.size());
  // The last two get no SetKey, so they differ only if each object starts with a key of its own.
  PeerOrdering fixedA, fixedB, randomA, randomB;
  fixedA.SetKey(key.data());
  fixedB.SetKey(key.data());
  int randomDiffers = 0;
  for (int i = 0; i < 64; i++) {
    IdentHash ident = RandomHash();
    EXPECT_EQ(fixedA.GetPeerOrderingGroup(ident), fixedB.GetPeerOrderingGroup(ident));
    // Two unrelated keys agree on one router with probability 1/4, so a single mismatch among the
    // 64 is enough.
    if (randomA.GetPeerOrderingGroup(ident) != randomB.GetPeerOrderingGroup(ident)) randomDiffers++;
  }
  // Equal groups for 64 routers under two random keys: about 1 in 2^128.
  EXPECT_GT(randomDiffers, 0);
}

}  // namespace
