#include <gtest/gtest.h>

#include <map>
#include <unordered_set>
#include <utility>

#include "data/Tag.h"

using i2p::data::IdentHash;
using i2p::data::Tag;

TEST(Tag, TextFormsAndZero) {
  IdentHash z;
  z.Fill(0);
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.ToBase64(), std::string(43, 'A') + "=");
  EXPECT_EQ(z.ToBase32(), std::string(52, 'a'));
  EXPECT_EQ(i2p::data::GetIdentHashAbbreviation(z), "AAAA");
  IdentHash f;
  f.Fill(0xFF);
  EXPECT_FALSE(f.IsZero());
  EXPECT_EQ(f.ToBase64(), std::string(42, '~') + "8=");
  IdentHash back;
  EXPECT_EQ(back.FromBase64(f.ToBase64()), 32u);
  EXPECT_EQ(back, f);
  EXPECT_EQ(back.FromBase64(f.ToBase64() + "AAAA"), 0u);  // 35 bytes do not fit
  EXPECT_EQ(back.FromBase32(f.ToBase32()), 32u);
  EXPECT_EQ(back, f);
}

TEST(Tag, BitsOrderAndHash) {
  IdentHash a, b;
  a.Fill(0);
  a[0] = 0x80;
  a[31] = 0x01;
  EXPECT_TRUE(a.GetBit(0));
  EXPECT_FALSE(a.GetBit(1));
  EXPECT_TRUE(a.GetBit(255));
  EXPECT_FALSE(a.GetBit(256));
  b.Fill(0);
  b[0] = 0x7F;
  EXPECT_TRUE(b < a);
  IdentHash c = a;
  c[20] ^= 1;
  EXPECT_EQ(std::hash<IdentHash>()(a), std::hash<IdentHash>()(c));
  EXPECT_NE(a, c);
  std::unordered_set<IdentHash> set{a, c};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Tag, ExtractIdentHashes) {
  IdentHash x, y;
  x.Fill(1);
  y.Fill(2);
  std::string list = x.ToBase64() + ",," + y.ToBase64() + ",AAAA," + x.ToBase64() + ",";
  auto v = i2p::data::ExtractIdentHashes(list);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], x);
  EXPECT_EQ(v[1], y);
  EXPECT_EQ(v[2], x);
  EXPECT_TRUE(i2p::data::ExtractIdentHashes("").empty());
}

// A pair keyed by a hash (the server tunnels' (hash, port)) orders by the
// hash's bytes, not by where each hash lies in memory.
TEST(Tag, PairsOrderByTheBytes) {
  IdentHash hashes[2];
  hashes[0].Fill(0xff);  // the lower address holds the larger hash
  hashes[1].Fill(0x00);
  const auto high = std::make_pair(hashes[0], 1), low = std::make_pair(hashes[1], 1);
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(high < low);
  EXPECT_TRUE(std::make_pair(hashes[1], 1) < std::make_pair(hashes[1], 2));
  std::map<std::pair<IdentHash, int>, int> byKey;
  byKey[std::make_pair(hashes[0], 7)] = 1;
  IdentHash copy = hashes[0];
  byKey[std::make_pair(copy, 7)] = 2;  // same bytes elsewhere: the same key
  EXPECT_EQ(byKey.size(), 1u);
}
