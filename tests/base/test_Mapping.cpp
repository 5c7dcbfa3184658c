/*
 * Checks a key/value Mapping: reading its wire form, writing it back, and turning values into
 * numbers and booleans. Wire and BytesOf build byte strings without using the class, so both input
 * and expected output are independent of it. Tests fill a Mapping from such bytes or by hand, then
 * compare the byte count returned, the pairs held and the bytes written. Numeric targets start
 * with a marker value, so a failed conversion that touched them would show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Mapping.h"
#include "common/LogCapture.h"

using i2p::util::Mapping;

namespace {

// Wire form of items given as key/value pairs, in the given order.
std::vector<uint8_t> Wire(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<uint8_t> body;
  for (const auto& [k, v] : items) {
    // Each length is one byte, so keys and values given here must stay within 255 bytes.
    body.push_back(static_cast<uint8_t>(k.size()));
    body.insert(body.end(), k.begin(), k.end());
    body.push_back('=');
    body.push_back(static_cast<uint8_t>(v.size()));
    body.insert(body.end(), v.begin(), v.end());
    body.push_back(';');
  }
  // The size goes first, high byte first, and does not count itself: {"a", "1"} makes a body of 6
  // bytes, so the result is 0, 6 and then the body, 8 bytes in all.
  std::vector<uint8_t> out = {static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> BytesOf(std::initializer_list<int> l) {
  std::vector<uint8_t> v;
  for (int b : l) v.push_back(static_cast<uint8_t>(b));
  return v;
}

}  // namespace

TEST(Mapping, SizeFieldEdges) {
  struct Case {
    const char* name;
    // A size field claiming more than follows (5 claimed, 3 present) consumes just its own two
    // bytes and yields no pairs.
    std::vector<uint8_t> data;
    size_t consumed;
  } cases[] = {
      {"empty mapping", BytesOf({0, 0}), 2},
      {"size beyond data", BytesOf({0, 5, 1, 'a', '='}), 2},
      {"one byte", BytesOf({0}), 0},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) {
    Mapping m;
    EXPECT_EQ(m.FromBuffer(c.data.data(), c.data.size()), c.consumed) << c.name;
    EXPECT_TRUE(m.IsEmpty()) << c.name;
  }
}

TEST(Mapping, ReadsUnsortedWritesSortedAndFirstDuplicateWins) {
  auto in = Wire({{"b", "2"}, {"a", "1"}, {"b", "3"}});
  in.push_back(0xAA);  // bytes after the mapping are not consumed
  Mapping m;
  // Three items of 6 bytes and the size field make 20 bytes; the vector holds 21.
  ASSERT_EQ(m.FromBuffer(in.data(), in.size()), in.size() - 1);
  EXPECT_EQ(m["b"], "2");
  EXPECT_EQ(m["a"], "1");
  EXPECT_EQ(m["missing"], "");
  // Asked after the lookup above, so it also shows that reading a missing key does not add it.
  EXPECT_FALSE(m.Contains("missing"));

  uint8_t out[64];
  size_t n = m.ToBuffer(out, sizeof out);
  auto expected = Wire({{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(std::vector<uint8_t>(out, out + n), expected);
}

TEST(Mapping, KeysSortByteWise) {
  Mapping m;
  m.Insert("\xC3\xA9", "e");  // a high byte sorts after every ASCII key
  m.Insert("Z", "z");
  m.Insert("a", "a");
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.GetOptions()) keys.push_back(k);
  // The order is by unsigned byte: 0x5A, 0x61, 0xC3. Comparing as signed chars would put the last
  // key first.
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "\xC3\xA9"}));
}

TEST(Mapping, MalformedItemsStopWithWarningAndKeepEarlierPairs) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* warning;
    size_t pairs;
  };
  std::vector<uint8_t> colon = Wire({{"a", "1"}});
  auto bad = BytesOf({1, 'b', ':', 1, '2', ';'});
  colon.insert(colon.end(), bad.begin(), bad.end());
  // Wire wrote a size of 6 for the first item alone. With the 6 bad bytes added it must be 12, or
  // the bad item would lie outside the mapping and never be parsed.
  colon[1] = static_cast<uint8_t>(colon.size() - 2);

  auto semicolonMissing = Wire({{"a", "1"}, {"b", "2"}});
  semicolonMissing.back() = ',';

  // The number in the expected warning is the count of bytes left after the length byte, not the
  // length claimed: 2 here, for a claimed 9.
  auto keyTooLong = BytesOf({0, 3, 9, 'k', 'e'});
  auto valueTooLong = BytesOf({0, 5, 1, 'k', '=', 9, 'v'});

  std::vector<Case> cases = {
      {"colon for =", colon, "Mapping: Unexpected character : instead '=' after b", 1},
      {"no ;", semicolonMissing, "Mapping: Unexpected character , instead ';' after 2", 1},
      {"key too long", keyTooLong, "Mapping: Param length 2 is too long", 0},
      {"value too long", valueTooLong, "Mapping: Value length 1 is too long", 0},
  };
  for (const auto& c : cases) {
    testutil::LogCapture cap(eLogWarning);
    Mapping m;
    // Even a malformed mapping is consumed to the end its size field gives, although parsing
    // stopped earlier.
    EXPECT_EQ(m.FromBuffer(c.data.data(), c.data.size()), c.data.size()) << c.name;
    EXPECT_EQ(m.GetOptions().size(), c.pairs) << c.name;
    EXPECT_TRUE(cap.WaitFor(c.warning)) << c.name;
    if (c.pairs) {
      EXPECT_EQ(m["a"], "1") << c.name;
    }
  }
}

TEST(Mapping, NumbersTable) {
  Mapping m;
  m.Insert("big", "300");
  m.Insert("tail", "12abc");
  m.Insert("neg", "-5");
  m.Insert("plus", "+5");
  m.Insert("blank", " 5");
  m.Insert("empty", "");
  m.Insert("word", "x1");
  m.Insert("max32", "4294967295");
  m.Insert("over32", "4294967296");

  uint8_t u8 = 77;
  // 300 does not fit in 8 bits, so the call fails and the target keeps its 77; the same text is
  // read into 16 bits below.
  EXPECT_FALSE(m.Get("big", u8));
  EXPECT_EQ(u8, 77);
  // Leading digits are enough: what follows them is ignored.
  EXPECT_TRUE(m.Get("tail", u8));
  EXPECT_EQ(u8, 12);

  uint16_t u16 = 1;
  EXPECT_TRUE(m.Get("big", u16));
  EXPECT_EQ(u16, 300);

  int32_t i32 = 1;
  EXPECT_TRUE(m.Get("neg", i32));
  EXPECT_EQ(i32, -5);
  uint32_t u32 = 9;
  EXPECT_FALSE(m.Get("neg", u32));
  EXPECT_EQ(u32, 9u);
  EXPECT_TRUE(m.Get("max32", u32));
  EXPECT_EQ(u32, 4294967295u);
  u32 = 9;
  EXPECT_FALSE(m.Get("over32", u32));
  EXPECT_EQ(u32, 9u);
  for (const char* key : {"plus", "blank", "empty", "word", "absent"}) {
    // Reset for each key, so that every failure is seen to leave the target alone.
    i32 = 42;
    EXPECT_FALSE(m.Get(key, i32)) << key;
    EXPECT_EQ(i32, 42) << key;
  }
}

TEST(Mapping, PutWritesDecimalAndKeepsExisting) {
  Mapping m;
  EXPECT_TRUE(m.Put("u8", static_cast<uint8_t>(7)));
  EXPECT_EQ(m["u8"], "7");  // a number, not the character 0x07
  EXPECT_TRUE(m.Put("i32", static_cast<int32_t>(-12)));
  EXPECT_EQ(m["i32"], "-12");
  // Above the largest int32_t; formatted as signed it would come out as -294967296.
  EXPECT_TRUE(m.Put("u32", static_cast<uint32_t>(4000000000u)));
  EXPECT_EQ(m["u32"], "4000000000");
  EXPECT_FALSE(m.Put("u8", static_cast<uint8_t>(9)));
  EXPECT_EQ(m["u8"], "7");
  // Insert follows the same rule as Put: the first value stays, and false reports it.
  EXPECT_FALSE(m.Insert("i32", "x"));
  EXPECT_EQ(m["i32"], "-12");
}

TEST(Mapping, SetReplacesAnEarlierValueWhereInsertKeepsIt) {
  Mapping m;
  m.Set("inbound.length", "2");
  EXPECT_EQ(m["inbound.length"], "2");
  m.Set("inbound.length", "3");
  EXPECT_EQ(m["inbound.length"], "3");
  m.Set("empty", "");
  EXPECT_TRUE(m.Contains("empty"));
  m.Set("empty", "x=y");
  EXPECT_EQ(m["empty"], "x=y");
  EXPECT_FALSE(m.Insert("inbound.length", "4"));
  EXPECT_EQ(m["inbound.length"], "3");
  EXPECT_EQ(m.GetOptions().size(), 2u);
}

TEST(Mapping, BoolValues) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {
      {"true", true, true}, {"false", true, false}, {"2", true, true},   {"0", true, false},
      {"-1", true, true},   {"yes", false, false},  {"True", false, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected result, so the call must write it. For "yes" it
    // starts true and must end false: a failed parse also stores false.
    bool v = !c.value;
    EXPECT_EQ(Mapping::GetBoolParamValue(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  testutil::LogCapture cap(eLogError);
  bool v = true;
  EXPECT_FALSE(Mapping::GetBoolParamValue("maybe", v));
  EXPECT_TRUE(cap.WaitFor("Mapping: Unable to parse bool param value maybe: "));

  Mapping m;
  m.Insert("flag", "1");
  m.Insert("empty", "");
  bool f = false;
  EXPECT_TRUE(m.Get("flag", f));
  EXPECT_TRUE(f);
  EXPECT_FALSE(m.Get("empty", f));
  EXPECT_FALSE(m.Get("absent", f));
}

TEST(Mapping, SmallBufferLeavesOutItemAndAllLater) {
  Mapping m;
  m.Insert("a", "1");
  m.Insert("b", "22");
  m.Insert("c", "3");
  // Room for "a" (6 bytes) and 6 more: "b" needs 7.
  uint8_t out[14];
  size_t n = m.ToBuffer(out, sizeof out);
  // The size field and "a" take 2 + 6 bytes. "c" would fit in the 6 left, but writing stops at the
  // first item that does not fit instead of skipping it.
  ASSERT_EQ(n, 8u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + n), Wire({{"a", "1"}}));

  Mapping back;
  EXPECT_EQ(back.FromBuffer(out, n), n);
  EXPECT_EQ(back.GetOptions().size(), 1u);

  // One byte cannot hold even the size field, so nothing is written.
  uint8_t tiny[1];
  EXPECT_EQ(m.ToBuffer(tiny, sizeof tiny), 0u);
}

TEST(Mapping, LongStringsAreCutTo255) {
  Mapping m;
  std::string key(300, 'k');
  m.Insert(key, "v");
  std::vector<uint8_t> out(1024);
  size_t n = m.ToBuffer(out.data(), out.size());
  // Size field, key length, cut key, '=', value length, value and ';' add up to 262.
  ASSERT_EQ(n, 2u + 1 + 255 + 1 + 1 + 1 + 1);
  Mapping back;
  EXPECT_EQ(back.FromBuffer(out.data(), n), n);
  EXPECT_EQ(back[std::string(255, 'k')], "v");
}

TEST(Mapping, SizeFieldNeverWraps) {
  // 300 items of 254 bytes each: more than the 16-bit size can describe.
  Mapping m;
  for (int i = 0; i < 300; i++) {
    // A 4-digit key and a 246-byte value take 1 + 4 + 1 + 1 + 246 + 1 = 254 bytes on the wire.
    std::string key = std::to_string(1000 + i);
    m.Insert(key, std::string(246, 'v'));
  }
  // Room for all 76200 bytes of items, so the limit that applies is the size field's 65535 and not
  // the buffer. At most 258 whole items (65532 bytes) can fit under it.
  std::vector<uint8_t> out(300 * 254 + 2);
  size_t n = m.ToBuffer(out.data(), out.size());
  ASSERT_LE(n, 0xFFFFu + 2);
  EXPECT_EQ(n - 2, static_cast<size_t>(out[0] << 8 | out[1]));
  Mapping back;
  EXPECT_EQ(back.FromBuffer(out.data(), n), n);
  EXPECT_EQ(back.GetOptions().size(), (n - 2) / 254);
}

TEST(Mapping, WriteStringHelpers) {
  uint8_t buf[8];
  EXPECT_EQ(Mapping::WriteString("abc", buf, 0), 0u);
  EXPECT_EQ(Mapping::WriteString("abcdef", buf, 4), 4u);  // cut to room - 1
  EXPECT_EQ(buf[0], 3);
  // The whole option needs 1 + 2 + 1 + 1 + 2 + 1 = 8 bytes; unlike WriteString, it is refused
  // rather than cut when one byte short.
  EXPECT_EQ(Mapping::WriteOption("ab", "cd", buf, 7), 0u);
  EXPECT_EQ(Mapping::WriteOption("ab", "cd", buf, 8), 8u);
  EXPECT_EQ(Mapping::ExtractString(buf, 0), "");
  // The length byte claims 5 but 2 bytes follow; what is there is returned.
  const uint8_t s[] = {5, 'x', 'y'};
  EXPECT_EQ(Mapping::ExtractString(s, sizeof s), "xy");
}
