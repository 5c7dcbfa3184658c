#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "RatchetModel.h"
#include "RatchetTestDestination.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "garlic/RatchetTagSet.h"

using namespace i2p::garlic;

namespace {

struct Keys32 {
  uint8_t b[32];
};

Keys32 Filled(uint8_t seed) {
  Keys32 k;
  for (int i = 0; i < 32; i++) k.b[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

std::string TagHex(uint64_t tag) { return ratchettest::Hex(reinterpret_cast<const uint8_t*>(&tag), 8); }

}  // namespace

// Tags, keys and the next root key against the independent model's reading
// of the derivation chains.
TEST(RatchetTagSet, ChainsMatchIndependentModel) {
  auto root = Filled(1), k = Filled(100);
  auto res = ratchettest::RunScript("tagset_chain.py",
                                    {ratchettest::Hex(root.b, 32), ratchettest::Hex(k.b, 32), "10", "0", "1", "9", "300"});
  ASSERT_MODEL_OK(res);
  const auto& t = res.trees[0];

  RatchetTagSet ts;
  ts.DHInitialize(root.b, k.b);
  ts.NextSessionTagRatchet();
  EXPECT_EQ(ratchettest::Hex(ts.GetNextRootKey(), 32), t.get<std::string>("next_root_key"));
  std::vector<std::string> tags;
  for (auto& v : t.get_child("tags")) tags.push_back(v.second.data());
  ASSERT_EQ(tags.size(), 10u);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(ts.GetNextIndex(), i);
    EXPECT_EQ(TagHex(ts.GetNextSessionTag()), tags[i]) << "tag " << i;
  }
  for (const char* index : {"0", "1", "9", "300"}) {
    uint8_t key[32];
    ts.GetSymmKey(std::stoi(index), key);
    EXPECT_EQ(ratchettest::Hex(key, 32), t.get<std::string>(std::string("keys.") + index)) << "key " << index;
  }
}

TEST(RatchetTagSet, KeysTakenOutOfOrderEqualKeysTakenInOrder) {
  auto root = Filled(3), k = Filled(9);
  RatchetTagSet inOrder, outOfOrder;
  for (auto* ts : {&inOrder, &outOfOrder}) ts->DHInitialize(root.b, k.b);

  uint8_t expected[8][32];
  for (int i = 0; i < 8; i++) inOrder.GetSymmKey(i, expected[i]);

  uint8_t key[32];
  outOfOrder.GetSymmKey(5, key);
  EXPECT_EQ(0, std::memcmp(key, expected[5], 32));
  for (int i : {3, 0, 4, 1, 2}) {
    outOfOrder.GetSymmKey(i, key);
    EXPECT_EQ(0, std::memcmp(key, expected[i], 32)) << "index " << i;
  }
  // continuing after the skipped ones leaves no gap
  outOfOrder.GetSymmKey(7, key);
  EXPECT_EQ(0, std::memcmp(key, expected[7], 32));
  outOfOrder.GetSymmKey(6, key);
  EXPECT_EQ(0, std::memcmp(key, expected[6], 32));
}

// A key is handed out once: asking again, for a consumed, a deleted or the
// current index, finds nothing and leaves the buffer as it was.
TEST(RatchetTagSet, KeyHandedOutOnce) {
  testutil::LogCapture log;
  auto root = Filled(5), k = Filled(6);
  RatchetTagSet ts;
  ts.DHInitialize(root.b, k.b);
  uint8_t key[32];
  ts.GetSymmKey(4, key);
  ts.GetSymmKey(2, key);
  ts.DeleteSymmKey(1);
  for (int index : {2, 1, 4}) {
    uint8_t untouched[32];
    std::memset(untouched, 0xAB, 32);
    ts.GetSymmKey(index, untouched);
    for (uint8_t b : untouched) ASSERT_EQ(b, 0xAB) << "index " << index;
  }
  EXPECT_TRUE(log.WaitFor("Garlic: Missing symmetric key for index 4"));
  // the untouched ones are still there
  ts.GetSymmKey(0, key);
  ts.GetSymmKey(3, key);
  EXPECT_FALSE(log.Contains("for index 0"));
  EXPECT_FALSE(log.Contains("for index 3"));
}

TEST(RatchetTagSet, MessageIdCountsFromTagSetId) {
  auto root = Filled(7), k = Filled(8);
  RatchetTagSet ts;
  ts.DHInitialize(root.b, k.b);
  ts.NextSessionTagRatchet();
  ts.SetTagSetID(3);
  EXPECT_EQ(ts.GetMsgID(), 3u * 65536);
  ts.GetNextSessionTag();
  ts.GetNextSessionTag();
  EXPECT_EQ(ts.GetMsgID(), 3u * 65536 + 2);
}

TEST(ReceiveRatchetTagSet, ExpireSetsOnceAndTrimOnlyMovesForward) {
  ratchettest::TestClock clock;
  ReceiveRatchetTagSet ts(nullptr);
  uint64_t now = clock.Now() / 1000;
  EXPECT_FALSE(ts.IsExpired(now + 1000000));  // no expiration until asked
  ts.Expire();
  EXPECT_EQ(ts.GetExpirationTimestamp(), now + 180);
  clock.Advance(60000);
  ts.Expire();
  EXPECT_EQ(ts.GetExpirationTimestamp(), now + 180);
  EXPECT_FALSE(ts.IsExpired(now + 180));
  EXPECT_TRUE(ts.IsExpired(now + 181));

  ts.SetTrimBehind(200);
  ts.SetTrimBehind(100);
  EXPECT_TRUE(ts.IsIndexExpired(199));
  EXPECT_FALSE(ts.IsIndexExpired(200));
  EXPECT_TRUE(ts.IsSessionTerminated());  // no session
  uint8_t buf[32] = {};
  EXPECT_FALSE(ts.HandleNextMessage(buf, sizeof(buf), 0));
}

namespace {

// An established session alice -> bob; bob's receive tag set 0 starts with 24 tags.
struct Window {
  Window() : alice({4}), bob({4}) {
    a = alice.SessionTo(bob, 4);
    EXPECT_TRUE(ratchettest::Deliver(bob, a->WrapSingleMessage(ratchettest::DataMessage(10))));
    b = bob.SessionFor(alice.GetEncryptionPublicKey(4));
    EXPECT_TRUE(ratchettest::Deliver(alice, b->WrapSingleMessage(ratchettest::DataMessage(10))));
  }
  ratchettest::TestClock clock;
  ratchettest::TestDestination alice, bob;
  std::shared_ptr<ECIESX25519AEADRatchetSession> a, b;
};

}  // namespace

// By default tag set 0 keeps twice the received index plus 24 tags ahead.
TEST(RatchetReceiveWindow, GrowsWithTheReceivedIndex) {
  Window w;
  EXPECT_EQ(w.bob.GetNumIncomingECIESx25519Tags(), 24u);  // indexes 0 to 23
  auto msg = ratchettest::DataMessage(10);
  for (int i = 0; i <= 20; i++) ASSERT_TRUE(ratchettest::Deliver(w.bob, w.a->WrapSingleMessage(msg)));
  // after index 20 the tags reach index 83: 84 made, 21 used
  EXPECT_EQ(w.bob.GetNumIncomingECIESx25519Tags(), 63u);
  // the same through the tags themselves: index 83 is known, 84 is not
  std::vector<std::shared_ptr<i2p::I2NPMessage>> ahead;
  for (int i = 21; i <= 84; i++) ahead.push_back(w.a->WrapSingleMessage(msg));
  w.clock.Advance(1000);
  EXPECT_FALSE(ratchettest::Deliver(w.bob, ahead.back()));
  EXPECT_TRUE(ratchettest::Deliver(w.bob, ahead[ahead.size() - 2]));
}

// Tags more than 800 below the newest received index are dropped by the
// next clean-up, and with them the keys kept for those indexes.
TEST(RatchetReceiveWindow, FarIndexTrimsAtNextCleanup) {
  Window w;
  auto msg = ratchettest::DataMessage(10);
  std::vector<std::shared_ptr<i2p::I2NPMessage>> lost;
  for (int i = 0; i <= 1000; i++) {
    auto m = w.a->WrapSingleMessage(msg);
    ASSERT_TRUE(m);
    if (i >= 100 && i < 110)
      lost.push_back(m);  // never arrive
    else
      ASSERT_TRUE(ratchettest::Deliver(w.bob, m)) << i;
    if (i % 200 == 0) {
      // keep bob's session alive: it has no destination and would expire
      w.clock.Advance(1000);
      ASSERT_TRUE(ratchettest::Deliver(w.alice, w.b->WrapSingleMessage(msg)));
    }
  }
  size_t before = w.bob.GetNumIncomingECIESx25519Tags();
  w.bob.CleanupExpiredTags();
  EXPECT_EQ(w.bob.GetNumIncomingECIESx25519Tags(), before - 10);
  EXPECT_EQ(w.bob.GetECIESx25519Sessions().size(), 1u);
  testutil::LogCapture log;
  size_t cloves = w.bob.cloves.size();
  w.clock.Advance(1000);  // past the new-session spacing
  w.bob.HandleGarlicMessage(lost[5]);  // no tag any more: read as a New Session and refused
  EXPECT_EQ(w.bob.cloves.size(), cloves);
  EXPECT_TRUE(log.WaitFor("Garlic: Can't handle ECIES-X25519-AEAD-Ratchet message"));
}
