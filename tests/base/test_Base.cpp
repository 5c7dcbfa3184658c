/*
 * Checks the Base64 and Base32 codecs and the byte order helpers, mostly against fixed values and
 * once against an outside encoder. For the latter, a script and its input are written to the temp
 * folder, run through the shell, and the printed words are paired with the inputs by position. The
 * other tests are direct calls on small stack buffers that pin down returned sizes, capacity
 * limits and alphabets.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/Base.h"
#include "base/ByteOrder.h"
#include "common/Hex.h"

using namespace i2p::data;

namespace {

// Returns what cmd prints on its standard output. A failed popen gives an empty string and the
// exit status is dropped, so a caller sees a failure only by the output it lacks.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string Hex(const uint8_t* d, size_t n) { return testutil::ToHex(d, n); }

}  // namespace

// Random inputs of every length up to 70 against Python's base64 module with
// the I2P alphabets, both directions.
TEST(Base64, AgreesWithPython) {
  // The fixed seed gives the same inputs on each run, so a failing index can be reproduced.
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t len = 0; len <= 70; len++) {
    std::vector<uint8_t> v(len);
    for (auto& b : v) b = rng() & 0xFF;
    inputs.push_back(v);
  }
  // split() drops empty words, so each input line carries a leading "x" that line[1:] cuts off,
  // and an empty result prints as ".". Even the empty input thus yields two words.
  std::string script =
      "import base64,sys\n"
      "for line in sys.stdin.read().split():\n"
      "  d=bytes.fromhex(line[1:])\n"
      "  print(base64.b64encode(d,altchars=b'-~').decode() or '.', "
      "base64.b32encode(d).decode().lower().rstrip('=') or '.')\n";
  std::string tmp = testing::TempDir() + "/b64.py";
  FILE* f = fopen(tmp.c_str(), "w");
  fputs(script.c_str(), f);
  fclose(f);
  std::string input;
  for (auto& v : inputs) input += "x" + Hex(v.data(), v.size()) + "\n";
  std::string in = testing::TempDir() + "/b64.in";
  f = fopen(in.c_str(), "w");
  fputs(input.c_str(), f);
  fclose(f);
  std::string out = RunCommand("python3 " + tmp + " < " + in);
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t e = out.find_first_of(" \n", pos);
    if (e == std::string::npos) e = out.size();
    if (e > pos) words.push_back(out.substr(pos, e - pos));
    pos = e + 1;
  }
  // 71 inputs make 142 words. If python3 did not run, the test ends here, before words is indexed.
  ASSERT_EQ(words.size(), 2 * inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    auto& v = inputs[i];
    std::string py64 = words[2 * i] == "." ? "" : words[2 * i];
    std::string py32 = words[2 * i + 1] == "." ? "" : words[2 * i + 1];
    EXPECT_EQ(ByteStreamToBase64(v.data(), v.size()), py64) << i;
    EXPECT_EQ(ByteStreamToBase32(v.data(), v.size()), py32) << i;
    std::vector<uint8_t> back(v.size() + 8);
    if (!v.empty()) {
      EXPECT_EQ(Base64ToByteStream(py64, back.data(), back.size()), v.size());
      EXPECT_TRUE(std::equal(v.begin(), v.end(), back.begin()));
      // The capacity is exactly the decoded size here, while the Base64 call above had 8 bytes to
      // spare.
      EXPECT_EQ(Base32ToByteStream(py32, back.data(), v.size()), v.size());
      EXPECT_TRUE(std::equal(v.begin(), v.end(), back.begin()));
    }
  }
}

TEST(Base64, LengthsAndCapacity) {
  uint8_t buf[64] = {};
  EXPECT_EQ(ByteStreamToBase64(buf, 0), "");
  EXPECT_EQ(ByteStreamToBase64(buf, 1), "AA==");
  std::string s32 = ByteStreamToBase64(buf, 32);
  EXPECT_EQ(s32.size(), 44u);
  EXPECT_EQ(s32.back(), '=');
  uint8_t out[64];
  EXPECT_EQ(Base64ToByteStream(s32, out, 32), 32u);
  // One byte too few gives 0, not the 31 bytes that would fit.
  EXPECT_EQ(Base64ToByteStream(s32, out, 31), 0u);

  // Padding lowers the result: "AA==" is 3 bytes less 2. Of "AAAAAA" only the full group of four
  // counts, hence 3.
  struct Case {
    std::string text;
    size_t capacity;
    size_t result;
  } cases[] = {
      {"", 10, 0},          {"====", 10, 0},   {"=AAA", 10, 0}, {"AAAA", 3, 3},
      {"AAAA", 2, 0},       {"AA==", 1, 1},    {"AAA=", 2, 2},  {"AAAAAA", 10, 3},
      {"A=========", 10, 0}, {"AAAAAAAA", 6, 6},
  };
  for (auto& c : cases) {
    uint8_t o[16];
    EXPECT_EQ(Base64ToByteStream(c.text, o, c.capacity), c.result) << c.text;
  }
}

TEST(Base64, CapacityShortWritesNothing) {
  uint8_t in[6] = {1, 2, 3, 4, 5, 6};
  std::string s = ByteStreamToBase64(in, 6);
  uint8_t out[6];
  memset(out, 0xAA, sizeof out);
  EXPECT_EQ(Base64ToByteStream(s, out, 5), 0u);
  for (auto b : out) EXPECT_EQ(b, 0xAA);
}

TEST(Base64, StandardAlphabet) {
  // 0xFB 0xFF encodes with "+" and "/" in standard base64.
  std::string raw("\xfb\xff\xbf", 3);
  std::string i2p = ByteStreamToBase64(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  EXPECT_EQ(i2p, "-~-~");
  EXPECT_EQ(ToBase64Standard(raw), "+/+/");
}

TEST(Base32, EdgeCases) {
  uint8_t buf[32];
  for (int i = 0; i < 32; i++) buf[i] = i * 7;
  std::string s = ByteStreamToBase32(buf, 32);
  // 256 bits at 5 per character is 51.2, so 52 characters and no padding.
  EXPECT_EQ(s.size(), 52u);
  uint8_t out[40];
  EXPECT_EQ(Base32ToByteStream(s, out, sizeof out), 32u);
  EXPECT_EQ(memcmp(out, buf, 32), 0);
  std::string upper = s;
  upper[3] = 'A';
  // One capital in the fourth place voids the whole text; the characters before it are not
  // returned.
  EXPECT_EQ(Base32ToByteStream(upper, out, sizeof out), 0u);
  EXPECT_EQ(Base32ToByteStream("aaaaaaaa=", out, sizeof out), 0u);
  // Capacity reached: the bytes so far are returned.
  EXPECT_EQ(Base32ToByteStream(s, out, 10), 10u);
  EXPECT_EQ(memcmp(out, buf, 10), 0);
  EXPECT_TRUE(IsBase32('a'));
  EXPECT_TRUE(IsBase32('7'));
  EXPECT_FALSE(IsBase32('1'));
  EXPECT_FALSE(IsBase32('A'));
  EXPECT_TRUE(IsBase64('-'));
  EXPECT_TRUE(IsBase64('~'));
  EXPECT_FALSE(IsBase64('+'));
  EXPECT_FALSE(IsBase64('='));
}

TEST(Base, SubstitutionTables) {
  EXPECT_EQ(std::string(GetBase32SubstitutionTable(), 32), "abcdefghijklmnopqrstuvwxyz234567");
  EXPECT_EQ(std::string(GetBase64SubstitutionTable(), 64),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~");
}

TEST(ByteOrder, Helpers) {
  uint8_t b[8] = {0, 0, 1, 0};
  EXPECT_EQ(bufbe32toh(b), 256u);
  uint8_t le[2] = {1, 0};
  EXPECT_EQ(bufle16toh(le), 1u);
  uint8_t o[9] = {};
  htobe64buf(o + 1, 0x0102030405060708ULL);  // unaligned
  EXPECT_EQ(o[1], 1);
  EXPECT_EQ(o[8], 8);
  EXPECT_EQ(bufbe64toh(o + 1), 0x0102030405060708ULL);
  htole32buf(o + 1, 0x01020304);
  // Little-endian puts the lowest byte, 4, first.
  EXPECT_EQ(o[1], 4);
  htobe16buf(o + 3, 0xABCD);
  EXPECT_EQ(bufbe16toh(o + 3), 0xABCD);
}
