// ZIP entries of reseed bundles: archives written by Python's zipfile in
// each form, and damaged archives built here byte by byte.

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <utility>

#include "ReseedTestHelpers.h"
#include "base/ByteOrder.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"
#include "netdb/ReseedZIP.h"

namespace {

using namespace reseedtest;
using i2p::data::ReadZIPEntries;

using Entries = std::vector<std::pair<std::string, Bytes>>;

// Returns the entries in the order the reader hands them over, each copied, so that the result
// does not depend on the life of the reader's buffer. The handler accepts all of them, so taken
// should equal the number returned. Without a length the bound is UINT64_MAX, and the data itself
// has to end the reading.
Entries ReadAll(const Bytes& zip, uint64_t length = UINT64_MAX, int* taken = nullptr) {
  std::istringstream s(std::string(zip.begin(), zip.end()));
  Entries entries;
  int n = ReadZIPEntries(s, length, [&](const std::string& name, const uint8_t* d, size_t len) {
    entries.emplace_back(name, Bytes(d, d + len));
    return true;
  });
  if (taken) *taken = n;
  return entries;
}

// Negative window bits make zlib write a bare deflate stream, without its own header and checksum,
// which is the form a ZIP entry of method 8 holds.
Bytes RawDeflate(const Bytes& in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is an upper limit for this stream's settings, so one deflate call with Z_FINISH
  // can complete; the unused tail is cut off afterwards.
  Bytes out(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

uint32_t Crc(const Bytes& b) { return crc32(0, b.data(), static_cast<uInt>(b.size())); }

// A local file entry; every field that the reader looks at can be spoiled.
struct Entry {
  Entry(std::string n, Bytes d, bool deflated = true, bool described = false)
      : name(std::move(n)), data(std::move(d)), deflate(deflated), descriptor(described) {}

  std::string name;
  Bytes data;  // uncompressed
  bool deflate;
  bool descriptor;
  bool writeDescriptor = true;
  // Added to the true CRC-32 modulo 2^32; 1 is enough to make the check fail while the data stays
  // whole.
  int64_t crcDelta = 0;
  // Left unset, these take the true sizes, so a case spoils just the field it names.
  std::optional<uint32_t> compressedSize, uncompressedSize;
  std::optional<uint16_t> nameLength;
  std::optional<Bytes> payload;  // in place of the packed data
  uint32_t signature = 0x04034B50;

  // Lays out header, name, extra field, data and, if asked for, descriptor. With a descriptor the
  // header's CRC and sizes are 0 and the real or overridden values come after the data, so a
  // changed compressedSize then shows up there and not in the header.
  Bytes Build() const {
    Bytes packed = payload ? *payload : (deflate ? RawDeflate(data) : data);
    uint32_t crc = Crc(data) + static_cast<uint32_t>(crcDelta);
    uint32_t csize = compressedSize.value_or(static_cast<uint32_t>(packed.size()));
    uint32_t usize = uncompressedSize.value_or(static_cast<uint32_t>(data.size()));
    // The fixed part of a local header is 30 bytes; fields not written below, such as time and
    // date, stay zero.
    Bytes h(30);
    htole32buf(h.data(), signature);
    htole16buf(h.data() + 4, 20);
    // Here 8 is bit 3 of the flags, which says that CRC and sizes follow the data; the 8 on the
    // next line is the compression method, deflate.
    htole16buf(h.data() + 6, descriptor ? 8 : 0);
    htole16buf(h.data() + 8, deflate ? 8 : 0);
    htole32buf(h.data() + 14, descriptor ? 0 : crc);
    htole32buf(h.data() + 18, descriptor ? 0 : csize);
    htole32buf(h.data() + 22, descriptor ? 0 : usize);
    htole16buf(h.data() + 26, nameLength.value_or(static_cast<uint16_t>(name.size())));
    // Must match the four extra bytes appended below, or the reader would look for the data at the
    // wrong place.
    htole16buf(h.data() + 28, 4);
    h.insert(h.end(), name.begin(), name.end());
    // Read as little-endian, this is one field with ID 0xFECA and a data length of 0.
    h.insert(h.end(), {0xCA, 0xFE, 0x00, 0x00});  // an extra field, skipped
    h.insert(h.end(), packed.begin(), packed.end());
    if (descriptor && writeDescriptor) {
      Bytes d(16);
      htole32buf(d.data(), 0x08074B50);
      htole32buf(d.data() + 4, crc);
      htole32buf(d.data() + 8, csize);
      htole32buf(d.data() + 12, usize);
      h.insert(h.end(), d.begin(), d.end());
    }
    return h;
  }
};

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The signature that opens a central directory header, with four filler bytes after it; not a
// whole header.
const Bytes kCentral = {0x50, 0x4B, 0x01, 0x02, 0, 0, 0, 0};

class ReseedZIP : public ReseedTest {};

TEST_F(ReseedZIP, EveryFormWrittenByPython) {
  std::vector<std::string> files;
  // The order of a directory iterator is unspecified, so the expected names and contents are taken
  // from this same list, in the order the files are passed to the script.
  for (const auto& e : std::filesystem::directory_iterator(testutil::FixturesDir() + "/routerinfos"))
    if (files.size() < 3) files.push_back(e.path().string());
  for (const char* form : {"stored", "deflate", "descriptor", "stored-descriptor"}) {
    SCOPED_TRACE(form);
    auto args = std::vector<std::string>{"--zip-only", "--form", form};
    args.insert(args.end(), files.begin(), files.end());
    auto zip = ReadFile(Bundle(std::string(form) + ".zip", args));
    testutil::LogCapture log;
    int taken = 0;
    // The length covers the central directory too, so the reader has to recognise the directory
    // and cannot simply run out of bytes.
    auto entries = ReadAll(zip, zip.size(), &taken);
    EXPECT_EQ(taken, 3);
    ASSERT_EQ(entries.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(entries[i].first, std::filesystem::path(files[i]).filename().string());
      EXPECT_EQ(entries[i].second, ReadFile(files[i]));
    }
    // the central directory ends the reading without a complaint
    EXPECT_FALSE(log.Contains("Reseed: Missing zip central directory header"));
  }
}

// Damage falls into two kinds. Where the sizes still show the end of the entry, it is skipped and
// "three" is read after it; where the next header cannot be found, reading ends and just "one" is
// left.
TEST_F(ReseedZIP, DamagedEntries) {
  const Entry one{"one", Text(std::string(500, 'a') + "first")};
  const Entry two{"two", Text("second record"), false};
  const Entry three{"three", Text(std::string(300, 'z') + "third"), true, true};
  // The entry is taken by value, so a change stays within its case and the three originals remain
  // whole for the others.
  auto with = [](Entry e, auto change) {
    change(e);
    return e.Build();
  };
  // Some values by their numbers: 0x07 sets the final bit and the reserved block type 3, which
  // zlib rejects with -3; 0xFFFFFFF0 is 4294967280. "two" is stored in 13 bytes, so cutting 4
  // leaves 9 of them. A rest of 12 bytes ends within the 30-byte header, and one of 31 after the
  // first letter of the name.
  struct Case {
    const char* name;
    Bytes zip;
    std::vector<std::string> read;
    const char* log;
  } cases[] = {
      {"CRC-32 differs", Join({one.Build(), with(two, [](Entry& e) { e.deflate = true; e.crcDelta = 1; }), three.Build()}),
       {"one", "three"}, "Reseed: CRC32 verification failed"},
      {"not deflate data", Join({one.Build(), with(two, [](Entry& e) { e.deflate = true; e.payload = Bytes{0x07, 1, 2, 3}; }), three.Build()}),
       {"one", "three"}, "Reseed: SU3 decompression error -3"},
      {"compressed size 0", Join({one.Build(), with(two, [](Entry& e) { e.payload = Bytes(); }), three.Build()}),
       {"one", "three"}, "Reseed: Unexpected size 0. Skipped"},
      {"uncompressed size claimed too large", Join({one.Build(), with(two, [](Entry& e) { e.deflate = true; e.uncompressedSize = 0xFFFFFFF0; }), three.Build()}),
       {"one", "three"}, "Reseed: Zip entry two is too large: 4294967280 bytes. Skipped"},
      {"unknown header signature", Join({one.Build(), with(two, [](Entry& e) { e.signature = 0x04034B51; }), three.Build()}),
       {"one"}, "Reseed: Missing zip central directory header"},
      {"file name of 300 bytes", Join({one.Build(), with(two, [](Entry& e) { e.name = std::string(300, 'n'); }), three.Build()}),
       {"one"}, "Reseed: SU3 fileNameLength too large: 300"},
      {"data descriptor missing", Join({one.Build(), with(three, [](Entry& e) { e.writeDescriptor = false; })}),
       {"one"}, "Reseed: SU3 archive data descriptor not found"},
      {"compressed size beyond the end", Join({one.Build(), with(two, [](Entry& e) { e.compressedSize = 100000; })}),
       {"one"}, "Reseed: Truncated zip entry two"},
      {"cut inside the data", [&] { auto b = Join({one.Build(), two.Build()}); b.resize(b.size() - 4); return b; }(),
       {"one"}, "Reseed: Truncated zip entry two"},
      {"cut inside a header", [&] { auto b = Join({one.Build(), two.Build()}); b.resize(one.Build().size() + 12); return b; }(),
       {"one"}, "Reseed: Truncated zip entry header"},
      {"cut inside a name", [&] { auto b = Join({one.Build(), two.Build()}); b.resize(one.Build().size() + 31); return b; }(),
       {"one"}, "Reseed: Truncated zip entry header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    auto entries = ReadAll(c.zip);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.first);
    // Comparing the whole list also catches an entry that is read twice, out of order or in spite
    // of its damage.
    EXPECT_EQ(names, c.read);
    EXPECT_TRUE(log.Contains(c.log));
  }
}

TEST_F(ReseedZIP, EntryContents) {
  const Entry stored{"s", Text("stored bytes"), false};
  const Entry deflated{"d", Text(std::string(1000, 'q')), true};
  const Entry described{"x", Text(std::string(700, 'r') + "end"), true, true};
  // Stored data has no end mark of its own and the header sizes are 0 here, so the end has to be
  // found from the descriptor behind the data.
  const Entry storedDescribed{"y", Text("stored, sizes after"), false, true};
  auto zip = Join({stored.Build(), deflated.Build(), described.Build(), storedDescribed.Build(), kCentral});
  auto entries = ReadAll(zip);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].second, stored.data);
  EXPECT_EQ(entries[1].second, deflated.data);
  EXPECT_EQ(entries[2].second, described.data);
  // the descriptor's signature is not part of a stored entry
  EXPECT_EQ(entries[3].second, storedDescribed.data);
}

// The length decides whether another entry is begun, not where it must end: one byte beyond the
// first entry is enough for the second to be read.
TEST_F(ReseedZIP, ReadingStopsAtTheGivenLength) {
  const Entry one{"one", Text("first")};
  const Entry two{"two", Text("second")};
  auto first = one.Build();
  auto zip = Join({first, two.Build()});
  EXPECT_EQ(ReadAll(zip, first.size()).size(), 1u);
  EXPECT_EQ(ReadAll(zip, first.size() + 1).size(), 2u);
}

// A handler that returns false lowers the count but does not stop the reading: "c" is still
// offered after "b" is refused, which gives three calls and a count of two.
TEST_F(ReseedZIP, EntriesTheHandlerRefusesAreNotCounted) {
  auto zip = Join({Entry{"a", Text("1")}.Build(), Entry{"b", Text("2")}.Build(), Entry{"c", Text("3")}.Build()});
  std::istringstream s(std::string(zip.begin(), zip.end()));
  int calls = 0;
  int taken = ReadZIPEntries(s, zip.size(), [&](const std::string& name, const uint8_t*, size_t) {
    calls++;
    return name != "b";
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(taken, 2);
}

// Records of a plain ZIP reach the database; entry names are only names.
TEST_F(ReseedZIP, ZipFileIntoTheDatabase) {
  const auto& records = Records(3);
  // One name climbs out of its directory and one is absolute, while the third record is passed
  // without a name of its own.
  auto zip = Bundle("bundle.zip", {"--zip-only", "--form", "descriptor", "--entry",
                                   "../../escaped.dat", records[0], "--entry", "/tmp/abs.dat",
                                   records[1], records[2]});
  SetReseedOptions({"--reseed.zipfile=" + zip});
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  reseeder.Bootstrap();
  EXPECT_TRUE(HasAll(records));
  EXPECT_EQ(db.GetNumRouters(), 3u);
  // The name appears in the log just as it was given, so the climbing path did reach the reader
  // unchanged.
  EXPECT_TRUE(log.Contains("Reseed: Processing file ../../escaped.dat "));
  EXPECT_FALSE(std::filesystem::exists(m_Dir + "/../escaped.dat"));
  EXPECT_FALSE(std::filesystem::exists(m_Work + "/../../escaped.dat"));
  EXPECT_FALSE(log.Contains("Reseed: Failed to reseed from"));
}

TEST_F(ReseedZIP, MissingZipFile) {
  SetReseedOptions({"--reseed.zipfile=" + m_Work + "/none.zip"});
  TestReseeder reseeder(db);
  testutil::LogCapture log;
  reseeder.Bootstrap();
  // Both the cause and the failed reseed are expected in the log, each with the path, so a user
  // can tell which file was meant.
  EXPECT_TRUE(log.Contains("Reseed: Can't open file " + m_Work + "/none.zip"));
  EXPECT_TRUE(log.Contains("Reseed: Failed to reseed from " + m_Work + "/none.zip"));
  EXPECT_TRUE(reseeder.waits.empty());
}

}  // namespace
