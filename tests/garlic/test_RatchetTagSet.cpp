#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "RatchetModel.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "garlic/RatchetTagSet.h"

using namespace i2p::garlic;
using ratchettest::Hex;

namespace {

struct Keys32 {
  uint8_t b[32];
};

Keys32 Filled(uint8_t seed) {
  Keys32 k;
  for (int i = 0; i < 32; i++) k.b[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

std::string TagHex(uint64_t tag) { return Hex(reinterpret_cast<const uint8_t*>(&tag), 8); }

}  // namespace

// Tags, keys and the next root key against the independent model's reading
// of the derivation chains.
TEST(RatchetTagSet, ChainsMatchIndependentModel) {
  auto root = Filled(1), k = Filled(100);
  auto res = ratchettest::RunScript("tagset_chain.py",
                                    {Hex(root.b, 32), Hex(k.b, 32), "10", "0", "1", "9", "300"});
  ASSERT_MODEL_OK(res);
  const auto& t = res.trees[0];

  RatchetTagSet ts;
  ts.DHInitialize(root.b, k.b);
  ts.NextSessionTagRatchet();
  EXPECT_EQ(Hex(ts.GetNextRootKey(), 32), t.get<std::string>("next_root_key"));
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
    EXPECT_EQ(Hex(key, 32), t.get<std::string>(std::string("keys.") + index)) << "key " << index;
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

TEST(RatchetTagSet, ExhaustedAfter65534Tags) {
  testutil::LogCapture log;
  auto root = Filled(11), k = Filled(12);
  RatchetTagSet ts;
  ts.DHInitialize(root.b, k.b);
  ts.NextSessionTagRatchet();
  ts.SetTagSetID(7);
  for (int i = 0; i < 65534; i++) ASSERT_NE(ts.GetNextSessionTag(), 0u) << "index " << i;
  EXPECT_EQ(ts.GetNextIndex(), 65534);
  EXPECT_EQ(ts.GetNextSessionTag(), 0u);
  EXPECT_EQ(ts.GetNextSessionTag(), 0u);
  EXPECT_TRUE(log.WaitFor("Garlic: Tagset 7 is empty"));
}
