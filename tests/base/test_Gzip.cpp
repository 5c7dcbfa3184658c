/*
 * Checks the gzip writers and the inflator against each other, against Python's own gzip handling
 * and against members built by hand. Test data travels to a Python script as lines of hex, and the
 * answers are matched to the jobs by position. Stored members carry the data uncompressed in a
 * single block, while GzipDeflator compresses it. Several tests reuse one inflator or deflator on
 * purpose, because each call on a whole buffer must start afresh whatever the call before it left
 * behind.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Gzip.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"

using namespace i2p::data;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes two lower-case digits per byte, so 0x1F becomes "1f". Empty data becomes "-", so that a
// job line still has a second field after its command.
std::string Hex(const Bytes& d) {
  static const char* h = "0123456789abcdef";
  if (d.empty()) return "-";
  std::string s;
  for (uint8_t b : d) {
    s += h[b >> 4];
    s += h[b & 15];
  }
  return s;
}

// Reverses Hex and expects lower-case digits: "1f" gives 1 << 4 | 15 = 31. A lone last character
// is ignored.
Bytes Unhex(const std::string& s) {
  Bytes out;
  if (s == "-") return out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  return out;
}

// The shell is asked once per process; later calls use the stored answer.
bool HavePython() {
  static const bool have = std::system("command -v python3 >/dev/null 2>&1") == 0;
  return have;
}

// Runs the reference script once over (command, bytes) lines; one result per line.
std::vector<std::string> Python(const std::vector<std::pair<std::string, Bytes>>& jobs) {
  // The jobs go through a file, not a second pipe, so this process has just the output to read and
  // the two sides cannot block each other. The inner block closes the file before the script
  // starts reading it.
  std::string dir = testutil::MakeTempDir("gzip");
  std::string in = dir + "/in.txt";
  {
    std::ofstream f(in);
    for (const auto& [cmd, d] : jobs) f << cmd << " " << Hex(d) << "\n";
  }
  std::string cmd = "python3 " + testutil::SourceDir() + "/tests/base/py/gzip_tool.py < " + in;
  std::string out;
  // If the script cannot be started the output stays empty, and the callers notice through their
  // check on the number of lines.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  testutil::RemoveTree(dir);
  std::vector<std::string> lines;
  std::istringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

// A fixed seed gives the same bytes on every run, so a failure can be repeated.
Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Text that compresses well, so deflate output is far from a stored copy.
Bytes Text(size_t n) {
  std::string s;
  while (s.size() < n) s += "example.i2p=AAAA" + std::to_string(s.size() % 977) + "\n";
  // The loop may overshoot, so the text is cut to exactly n bytes, perhaps in the middle of a
  // line.
  return Bytes(s.begin(), s.begin() + static_cast<long>(n));
}

// The length is passed as 16 bits, so data may hold at most 65535 bytes; 65536 would turn into 0.
// A failed call returns 0 and therefore yields an empty result.
Bytes Stored(const Bytes& data) {
  Bytes out(data.size() + GZIP_STORED_OVERHEAD);
  size_t n = GzipNoCompression(data.data(), static_cast<uint16_t>(data.size()), out.data(), out.size());
  out.resize(n);
  return out;
}

// The room argument is the output limit. The result shrinks to the count returned, so a failure
// shows up as an empty vector.
Bytes Inflate(GzipInflator& inf, const Bytes& in, size_t room) {
  Bytes out(room);
  out.resize(inf.Inflate(in.data(), in.size(), out.data(), out.size()));
  return out;
}

}  // namespace

TEST(Gzip, StoredMemberLayout) {
  Bytes payload = {'a', 'b', 'c'};
  Bytes m = Stored(payload);
  // 3 data bytes plus 23 of overhead: a 10-byte gzip header, a 5-byte block header, and 4 bytes
  // each for checksum and length.
  ASSERT_EQ(m.size(), 26u);
  Bytes head(m.begin(), m.begin() + 15);
  // The last five bytes are the block header: 0x01 for a final stored block, then length 3 and its
  // complement 0xFFFC, both low byte first.
  EXPECT_EQ(head, (Bytes{0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0xFF, 0x01, 3, 0, 0xFC, 0xFF}));
  // The trailer starts at 15 + 3 = 18, right after the data. With no data it starts at 15, as
  // checked below.
  EXPECT_EQ(bufle32toh(m.data() + 18), 0x352441C2u);  // CRC-32 of "abc"
  EXPECT_EQ(bufle32toh(m.data() + 22), 3u);

  Bytes empty = Stored({});
  ASSERT_EQ(empty.size(), 23u);
  EXPECT_EQ(bufle32toh(empty.data() + 15), 0u);
  EXPECT_EQ(bufle32toh(empty.data() + 19), 0u);
  GzipInflator inf;
  Bytes out(8, 0xEE);
  EXPECT_EQ(inf.Inflate(empty.data(), empty.size(), out.data(), out.size()), 0u);

  // One byte less than the 26 needed, so nothing is produced.
  Bytes small(25);
  EXPECT_EQ(GzipNoCompression(payload.data(), 3, small.data(), small.size()), 0u);
}

TEST(Gzip, StoredMemberAcceptedByPython) {
  if (!HavePython()) ORACLE_UNAVAILABLE("python3 is not available");
  std::vector<Bytes> inputs;
  // The sizes include both ends of the range, 0 and 65535, and the step from 255 to 256, where the
  // high byte of the length comes into use.
  for (size_t n : {0, 1, 2, 255, 256, 4096, 65534, 65535}) inputs.push_back(Random(n, static_cast<uint32_t>(n)));
  std::vector<Bytes> members;
  std::vector<std::pair<std::string, Bytes>> jobs;
  for (const auto& d : inputs) {
    members.push_back(Stored(d));
    jobs.emplace_back("decompress", members.back());
  }
  auto results = Python(jobs);
  // The loop below indexes both lists together, so their sizes must agree first.
  ASSERT_EQ(results.size(), inputs.size());
  GzipInflator inf;
  for (size_t i = 0; i < inputs.size(); i++) {
    EXPECT_EQ(results[i], Hex(inputs[i])) << "size " << inputs[i].size();
    EXPECT_EQ(Inflate(inf, members[i], 65536), inputs[i]) << "size " << inputs[i].size();
  }
}

TEST(Gzip, StoredPiecesAndLimits) {
  // 40000 + 25535 = 65535, the largest total a single stored block can describe.
  Bytes a = Random(40000, 1), b = Random(25535, 2);
  Bytes out(70000);
  // A null piece of length 0 is allowed and adds nothing to the output.
  GzipBuffers pieces = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}};
  size_t n = GzipNoCompression(pieces, out.data(), out.size());
  ASSERT_EQ(n, 65535u + 23);
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  GzipInflator inf;
  EXPECT_EQ(Inflate(inf, Bytes(out.begin(), out.begin() + static_cast<long>(n)), 65535), joined);

  Bytes c(1, 0x55);
  pieces.push_back({c.data(), 1});  // 65536 in total
  // The output has 70000 bytes and 65536 + 23 = 65559 would fit, so the refusal comes from the
  // block limit and not from lack of room.
  EXPECT_EQ(GzipNoCompression(pieces, out.data(), out.size()), 0u);
  // A piece that does not fit the output stops before it is copied.
  EXPECT_EQ(GzipNoCompression(GzipBuffers{{a.data(), a.size()}}, out.data(), 40022), 0u);
  // An empty member takes exactly 23 bytes, so 22 fails and 23 succeeds.
  EXPECT_EQ(GzipNoCompression(GzipBuffers{}, out.data(), 22), 0u);
  EXPECT_EQ(GzipNoCompression(GzipBuffers{}, out.data(), 23), 23u);
}

TEST(Gzip, StoredPathCutsToOutputAndChecksLength) {
  Bytes data = Random(100, 3);
  Bytes m = Stored(data);
  GzipInflator inf;
  // A stored member is cut to the room given and returns its first 50 bytes, unlike the deflated
  // member in FailuresReportZero, which gives nothing when the room is too small.
  EXPECT_EQ(Inflate(inf, m, 50), Bytes(data.begin(), data.begin() + 50));

  testutil::LogCapture cap(eLogError);
  // The block header still says 100 bytes, but 122 - 23 leaves space for 99, so the lengths
  // disagree.
  m.pop_back();
  EXPECT_TRUE(Inflate(inf, m, 200).empty());
  EXPECT_TRUE(cap.WaitFor("Gzip: Incorrect length"));

  // 22 bytes is below the 23 of the smallest stored member, so there is no complete one to read.
  Bytes shortInput(m.begin(), m.begin() + 22);
  EXPECT_TRUE(Inflate(inf, shortInput, 200).empty());
}

TEST(Gzip, DeflateAcceptedByPython) {
  if (!HavePython()) ORACLE_UNAVAILABLE("python3 is not available");
  std::vector<Bytes> inputs = {{}, {'x'}, Text(1000), Text(200000), Random(5000, 4)};
  std::vector<Bytes> members;
  GzipDeflator def;  // one object for all: every call after the first resets it
  for (const auto& d : inputs) {
    // Random data does not shrink, so the output gets spare room beyond the input size.
    Bytes out(d.size() + 1024);
    size_t n = def.Deflate(d.data(), d.size(), out.data(), out.size());
    ASSERT_GT(n, 0u) << d.size();
    out.resize(n);
    EXPECT_EQ(out[9], 0xFF) << d.size();
    members.push_back(out);
  }
  // 200000 bytes of repetitive text must end up under 50000, which a stored copy could not do.
  EXPECT_LT(members[3].size(), inputs[3].size() / 4);

  // Pieces form one member; level 9 after a first use.
  Bytes a = Text(3000), b = Random(10, 5), c = Text(7000);
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  joined.insert(joined.end(), c.begin(), c.end());
  // Capturing starts here, so the check for "Gzip:" messages covers the call with pieces.
  testutil::LogCapture cap(eLogError);
  def.SetCompressionLevel(9);
  Bytes out(20000);
  size_t n = def.Deflate(GzipBuffers{{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}, {c.data(), c.size()}},
                         out.data(), out.size());
  ASSERT_GT(n, 0u);
  out.resize(n);
  EXPECT_EQ(out[9], 0xFF);
  EXPECT_EQ(out[8], 0x02);  // zlib marks maximum compression in the header
  inputs.push_back(joined);
  members.push_back(out);
  cap.Flush();
  EXPECT_FALSE(cap.Contains("Gzip:"));

  std::vector<std::pair<std::string, Bytes>> jobs;
  for (const auto& m : members) jobs.emplace_back("decompress", m);
  auto results = Python(jobs);
  ASSERT_EQ(results.size(), inputs.size());
  GzipInflator inf;
  for (size_t i = 0; i < inputs.size(); i++) {
    EXPECT_EQ(results[i], Hex(inputs[i])) << "input " << i;
    EXPECT_EQ(Inflate(inf, members[i], inputs[i].size() + 1), inputs[i]) << "input " << i;
  }
}

TEST(Gzip, PythonMadeGzipInflates) {
  if (!HavePython()) ORACLE_UNAVAILABLE("python3 is not available");
  // One and two bytes give members shorter than a stored-block member.
  std::vector<Bytes> inputs = {{}, {'x'}, {'x', 'y'}, Text(10), Text(20000), Random(3000, 6), Random(70000, 7)};
  const std::vector<std::string> kinds = {"compress0", "compress1", "compress6", "compress9", "named"};
  std::vector<std::pair<std::string, Bytes>> jobs;
  // The order of these loops fixes which result belongs to which job; the check below relies on
  // the same index for both lists.
  for (const auto& kind : kinds)
    for (const auto& d : inputs) jobs.emplace_back(kind, d);
  auto members = Python(jobs);
  ASSERT_EQ(members.size(), jobs.size());
  GzipInflator inf;
  for (size_t j = 0; j < jobs.size(); j++) {
    const Bytes& expected = jobs[j].second;
    Bytes m = Unhex(members[j]);
    // The 16 spare bytes would let surplus output show up as a mismatch instead of being cut off.
    EXPECT_EQ(Inflate(inf, m, expected.size() + 16), expected) << jobs[j].first << " of " << expected.size();
    // Through the stream interface too.
    std::istringstream is(std::string(m.begin(), m.end()));
    std::ostringstream os;
    GzipInflator streamed;
    streamed.Inflate(is, os);
    EXPECT_FALSE(os.fail()) << jobs[j].first << " of " << expected.size();
    EXPECT_EQ(os.str(), std::string(expected.begin(), expected.end())) << jobs[j].first << " of " << expected.size();
  }
}

TEST(Gzip, FailuresReportZero) {
  Bytes data = Text(5000);
  GzipDeflator def;
  Bytes out(6000);
  size_t n = def.Deflate(data.data(), data.size(), out.data(), out.size());
  ASSERT_GT(n, 0u);
  Bytes member(out.begin(), out.begin() + static_cast<long>(n));

  testutil::LogCapture cap(eLogError);
  // 20 bytes cannot hold the compressed text, so both forms of Deflate fail on it; they differ in
  // whether they log the failure.
  Bytes tiny(20);
  EXPECT_EQ(def.Deflate(data.data(), data.size(), tiny.data(), tiny.size()), 0u);
  cap.Flush();
  EXPECT_FALSE(cap.Contains("Gzip:"));  // a single buffer fails quietly

  EXPECT_EQ(def.Deflate(GzipBuffers{{data.data(), data.size()}}, tiny.data(), tiny.size()), 0u);
  EXPECT_TRUE(cap.WaitFor("Gzip: Deflate error, output buffer is too small"));

  GzipInflator inf;
  // Drops the earlier deflate message, which would otherwise trip the check for silence below.
  cap.Clear();
  // Without the last 8 bytes, the checksum and length, the compressed data is whole but the member
  // never reaches its end, so the result counts as a failure.
  Bytes truncated(member.begin(), member.end() - 8);
  EXPECT_TRUE(Inflate(inf, truncated, 6000).empty());
  EXPECT_TRUE(Inflate(inf, member, 100).empty());
  cap.Flush();
  EXPECT_FALSE(cap.Contains("Gzip:"));  // stopped short, not broken

  Bytes corrupt = member;
  // 0xE0 sets the top three flag bits, which zlib rejects as a data error, its code -3.
  corrupt[3] = 0xE0;  // reserved header flags
  EXPECT_TRUE(Inflate(inf, corrupt, 6000).empty());
  EXPECT_TRUE(cap.WaitFor("Gzip: Inflate error -3"));
  EXPECT_EQ(Inflate(inf, member, 6000), data);  // the object is reset for the next buffer
}

// Hand-made member: a non-final stored block of exactly one 16 KiB chunk, then
// a final one. Fed in two calls, the first ends just as a chunk fills.
TEST(Gzip, StreamContinuesAcrossChunkBoundary) {
  Bytes a = Random(16384, 8), b = Random(100, 9);
  Bytes m = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF};
  // Appends one stored block: the final flag, the length low byte first, its complement and the
  // data. For 16384 = 0x4000 the four length bytes are 00 40 FF BF.
  auto block = [&m](const Bytes& d, bool final) {
    m.push_back(final ? 1 : 0);
    uint16_t n = static_cast<uint16_t>(d.size());
    m.push_back(n & 0xFF);
    m.push_back(n >> 8);
    m.push_back(~n & 0xFF);
    m.push_back((~n >> 8) & 0xFF);
    m.insert(m.end(), d.begin(), d.end());
  };
  block(a, false);
  // 10 header bytes + 5 for the block header + 16384 of data = 16399, so the first call ends
  // exactly at the end of the first block.
  size_t firstPart = m.size();
  block(b, true);
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  uint8_t trailer[8];
  // The checksum and length cover the data of both blocks together, since they describe the member
  // and not a block.
  htole32buf(trailer, static_cast<uint32_t>(crc32(0, all.data(), static_cast<uInt>(all.size()))));
  htole32buf(trailer + 4, static_cast<uint32_t>(all.size()));
  m.insert(m.end(), trailer, trailer + 8);

  GzipInflator inf;
  std::ostringstream os;
  // The member is unfinished here, but that is no error. The second call must use the same
  // inflator, which remembers its place, and the same stream, which gathers the output.
  inf.Inflate(m.data(), firstPart, os);
  EXPECT_FALSE(os.fail());
  inf.Inflate(m.data() + firstPart, m.size() - firstPart, os);
  EXPECT_FALSE(os.fail());
  EXPECT_EQ(os.str(), std::string(all.begin(), all.end()));
}

TEST(Gzip, StreamErrorSetsFailAndObjectStaysUsable) {
  Bytes data = Text(3000);
  GzipDeflator def;
  Bytes member(4000);
  // A failed Deflate would leave the vector empty, which the next check catches.
  member.resize(def.Deflate(data.data(), data.size(), member.data(), member.size()));
  ASSERT_FALSE(member.empty());

  GzipInflator inf;
  Bytes bad = member;
  bad[0] = 0x00;  // not a gzip header
  std::ostringstream os;
  inf.Inflate(bad.data(), bad.size(), os);
  EXPECT_TRUE(os.fail());
  // The stream call reports its error through the fail state; the buffer call that follows must
  // start clean and decode the good member in full.
  EXPECT_EQ(Inflate(inf, member, 4000), data);
}
