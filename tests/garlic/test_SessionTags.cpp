// The tags file: what is written, with which rights, what is loaded back and
// when a file or a record is too old.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "GarlicTestDoubles.h"
#include "base/FS.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"
#include "garlic/ElGamalAESSession.h"
#include "garlic/SessionTags.h"
#include "i2np/I2NPBuilders.h"

using namespace i2p;
using namespace garlictest;

namespace {

// With a 32-byte tag and a 32-byte key a record is 68 bytes: 4 of timestamp, then the tag, then
// the key. The tests compare and feed these raw bytes, so this order and these widths have to
// match what SaveTags writes and LoadTags reads.
Bytes Record(uint32_t ts, const Bytes& tag, const Bytes& key) {
  Bytes r(4);
  std::memcpy(r.data(), &ts, 4);  // host order, as the file keeps it
  r.insert(r.end(), tag.begin(), tag.end());
  r.insert(r.end(), key.begin(), key.end());
  return r;
}

Bytes ConcatTags(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void WriteFile(const std::string& path, const Bytes& content) {
  std::ofstream f(path, std::ofstream::binary | std::ofstream::trunc);
  f.write(reinterpret_cast<const char*>(content.data()), content.size());
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ifstream::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Sets both times, access at index 0 and modification at index 1, to a whole second. A failed
// ASSERT here leaves only this helper, so the calling test still runs on.
void SetModified(const std::string& path, uint64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Members are built before the constructor body, so bob's hash exists when path is worked out, and
// path is asked for only after the data folder has been pointed at dir. The clock is declared
// before bob and therefore outlives him.
class TagsFile : public ::testing::Test {
 protected:
  TagsFile() : dir(testutil::MakeTempDir("garlic-tags")) {
    fs::DetectDataDir(dir);
    fs::Init();
    path = garlic::GetTagsFilePath(bob.GetIdentHash());
  }
  ~TagsFile() override { testutil::RemoveTree(dir); }

  // Whether bob opens a message under tag and key.
  bool Opens(const Bytes& tag, const Bytes& key) {
    // The session wraps under exactly this key and tag, so bob delivers the body only if he holds
    // the tag with the same key; a tag held with another key counts as not opened.
    auto oneShot = std::make_shared<garlic::ElGamalAESSession>(key.data(), tag.data());
    Bytes body(16, 0x42);
    auto garlic = oneShot->WrapSingleMessage(CreateI2NPMessage(eI2NPData, body.data(), body.size()));
    size_t before = bob.delivered.size();
    bob.Receive(garlic);
    return bob.delivered.size() == before + 1;
  }

  std::string dir;
  TestClock clock;
  TestDestination bob;
  std::string path;
  Bytes tag1 = Bytes(32, 0xA1), key1 = Bytes(32, 0xB1);
  Bytes tag2 = Bytes(32, 0xA2), key2 = Bytes(32, 0xB2);
  Bytes tag3 = Bytes(32, 0xA3), key3 = Bytes(32, 0xB3);
};

// The record carries the time the tag was added, t0 + 900, not the time of the save, t0 + 960. The
// first tag has reached 960 s by then and is left out.
TEST_F(TagsFile, SavedForOwnerOnlyWithLiveTagsInHostOrder) {
  EXPECT_EQ(path, dir + "/tags/" + bob.GetIdentHash().ToBase32() + ".tags");
  uint32_t t0 = static_cast<uint32_t>(clock.NowSeconds());
  bob.AddSessionKey(key1.data(), tag1.data());
  clock.AdvanceSeconds(900);
  bob.AddSessionKey(key2.data(), tag2.data());
  clock.AdvanceSeconds(60);  // tag1 is 960 s old now
  // A stale file open to everyone is replaced, not rewritten in place.
  WriteFile(path, Bytes(100, 0xFF));
  chmod(path.c_str(), 0644);
  bob.SaveTags();
  EXPECT_EQ(ReadFile(path), Record(t0 + 900, tag2, key2));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::Exists(path + ".tmp"));
}

TEST_F(TagsFile, NothingIsWrittenWithoutTags) {
  bob.SaveTags();
  EXPECT_FALSE(fs::Exists(path));
}

TEST_F(TagsFile, SavedTagsComeBackAndTheFileGoes) {
  bob.AddSessionKey(key1.data(), tag1.data());
  bob.AddSessionKey(key2.data(), tag2.data());
  bob.SaveTags();
  // Memory is emptied first, so whatever is counted or opened afterwards can only have come from
  // the file.
  bob.CleanUp();
  EXPECT_EQ(bob.GetNumIncomingTags(), 0u);
  {
    testutil::LogCapture log(eLogInfo);
    bob.LoadTags();
    EXPECT_TRUE(log.WaitFor("Garlic: 2 tags loaded for " + bob.GetIdentHash().ToBase32()));
  }
  EXPECT_FALSE(fs::Exists(path));
  EXPECT_TRUE(Opens(tag1, key1));
  EXPECT_TRUE(Opens(tag2, key2));
}

TEST_F(TagsFile, RecordsOf959SecondsLoadWithAFreshLifetime) {
  uint32_t now = static_cast<uint32_t>(clock.NowSeconds());
  Bytes partial(30, 0x01);
  // Three records of 68 bytes and a 30-byte tail: the tail is too short for a record and must be
  // dropped without spoiling the ones before it. The record aged exactly 960 s is refused.
  WriteFile(path, ConcatTags({Record(now - 959, tag1, key1), Record(now - 960, tag2, key2),
                          Record(now, tag3, key3), partial}));
  bob.LoadTags();
  EXPECT_FALSE(fs::Exists(path));
  EXPECT_EQ(bob.GetNumIncomingTags(), 2u);
  // Both count from now: still there 960 s on, gone a second later.
  clock.AdvanceSeconds(960);
  // Had the first tag kept its recorded time, it would be 1919 s old here. Clean-up still keeps a
  // tag at exactly 960 s, whereas loading already refuses a record of that age.
  bob.CleanupExpiredTags();
  EXPECT_EQ(bob.GetNumIncomingTags(), 2u);
  clock.AdvanceSeconds(1);
  bob.CleanupExpiredTags();
  EXPECT_EQ(bob.GetNumIncomingTags(), 0u);
}

TEST_F(TagsFile, FileModified960SecondsAgoIsRemovedUnread) {
  struct Case {
    uint64_t age;
    size_t loaded;
  } cases[] = {{959, 1}, {960, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age);
    // The first case leaves a loaded tag behind, which would make the second count 1 instead of 0.
    bob.CleanUp();
    WriteFile(path, Record(static_cast<uint32_t>(clock.NowSeconds()), tag1, key1));
    // This has to follow the write, which sets the modification time itself. The record inside is
    // stamped with the current time, so only the age of the file can decide.
    SetModified(path, clock.NowSeconds() - c.age);
    bob.LoadTags();
    EXPECT_EQ(bob.GetNumIncomingTags(), c.loaded);
    EXPECT_FALSE(fs::Exists(path));
  }
}

TEST_F(TagsFile, TagAlreadyHeldKeepsItsKey) {
  bob.AddSessionKey(key1.data(), tag1.data());
  WriteFile(path, Record(static_cast<uint32_t>(clock.NowSeconds()), tag1, key2));
  bob.LoadTags();
  EXPECT_EQ(bob.GetNumIncomingTags(), 1u);
  EXPECT_TRUE(Opens(tag1, key1));
}

TEST_F(TagsFile, MissingFileLoadsNothing) {
  bob.LoadTags();
  EXPECT_EQ(bob.GetNumIncomingTags(), 0u);
}

TEST_F(TagsFile, StartUpCleanUpRemovesFilesOf960Seconds) {
  std::string young = dir + "/tags/young.tags", old = dir + "/tags/old.tags";
  WriteFile(young, Bytes(68, 1));
  WriteFile(old, Bytes(68, 1));
  SetModified(young, clock.NowSeconds() - 959);
  SetModified(old, clock.NowSeconds() - 960);
  garlic::CleanUpTagsFiles();
  EXPECT_TRUE(fs::Exists(young));
  EXPECT_FALSE(fs::Exists(old));
  // Through the data folder's start-up, once the hook is set.
  fs::SetTagsCleanupHook([](const std::string& tags) { garlic::CleanUpTagsFiles(tags); });
  SetModified(young, clock.NowSeconds() - 961);
  fs::Init();
  // The hook is global and the fixture calls fs::Init for each test, so one left set would run in
  // later tests too.
  fs::SetTagsCleanupHook(nullptr);
  EXPECT_FALSE(fs::Exists(young));
}

}  // namespace
