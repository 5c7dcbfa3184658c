/*
 * Exercises the data folder helpers and HashedStorage against real folders, comparing the returned
 * paths, the files on disk and the logged errors. The data folder, app name, certificate folder,
 * tags cleanup hook and throw function outlive a single call, so a test sets what it depends on
 * before checking results. Callbacks that capture locals are cleared before those locals go away.
 * Tests that touch the disk work in their own temporary folder and remove it as their last step.
 * HashedStorage objects follow a fixed order: construct, SetPlace, Init, and then file access
 * through Path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/Base.h"
#include "base/FS.h"
#include "base/Log.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"

namespace stdfs = std::filesystem;

namespace {

// Sets or unsets HOME for one test and puts the old value back.
class HomeGuard {
 public:
  // The old value is copied into a string because the pointer from getenv may stop being valid
  // once setenv or unsetenv runs. A null argument removes HOME, which is a different case from an
  // empty value.
  explicit HomeGuard(const char* value) {
    if (const char* old = std::getenv("HOME")) m_Old = old;
    if (value)
      setenv("HOME", value, 1);
    else
      unsetenv("HOME");
  }
  ~HomeGuard() {
    if (m_Old)
      setenv("HOME", m_Old->c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  // Empty means HOME was not set at all, so the destructor must unset it rather than restore an
  // empty string.
  std::optional<std::string> m_Old;
};

// The parent folder must exist already, since ofstream creates no folders and a failed open goes
// unreported here. The stream closes on return, so the content is visible to the next check.
void WriteFile(const std::string& path, const std::string& content = "x") {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

// Directory iteration has no fixed order, so both sides of a comparison are sorted first. Taking
// the vector by value leaves the caller's list as it was and lets a braced list be passed.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// Each block has its own HomeGuard, so HOME is restored before the next case sets it.
TEST(FS, DetectDataDirFromHome) {
  {
    HomeGuard home("/Users/u");
    i2p::fs::DetectDataDir("", false);
    EXPECT_EQ(i2p::fs::GetDataDir(), "/Users/u/Library/Application Support/norvad");
  }
  {
    // Without HOME the home part of the path is empty, and the result starts at the root: "" +
    // "/Library/Application Support/norvad".
    HomeGuard home(nullptr);
    i2p::fs::DetectDataDir("", false);
    EXPECT_EQ(i2p::fs::GetDataDir(), "/Library/Application Support/norvad");
  }
  {
    HomeGuard home("/Users/u");
    i2p::fs::SetAppName("other");
    i2p::fs::DetectDataDir("", true);
    // The name goes back to "norvad" before the check, yet the path still ends in "other". The
    // path is therefore fixed when DetectDataDir runs, not when GetDataDir reads it.
    i2p::fs::SetAppName("norvad");
    EXPECT_EQ(i2p::fs::GetDataDir(), "/Users/u/Library/Application Support/other");
  }
  // A given path wins over HOME and is kept as given, relative or not.
  HomeGuard home("/Users/u");
  i2p::fs::DetectDataDir("rel/data", false);
  EXPECT_EQ(i2p::fs::GetDataDir(), "rel/data");
  EXPECT_EQ(i2p::fs::GetUTF8DataDir(), "rel/data");
}

// Parts may be literals, strings or string views in one call, and are joined with single slashes.
// With no parts the result is the data folder itself, without a trailing slash.
TEST(FS, DataDirPathJoinsParts) {
  i2p::fs::DetectDataDir("/d");
  EXPECT_EQ(i2p::fs::DataDirPath(), "/d");
  EXPECT_EQ(i2p::fs::DataDirPath("netDb"), "/d/netDb");
  std::string family = "family";
  std::string_view reseed = "reseed";
  EXPECT_EQ(i2p::fs::DataDirPath("certificates", family), "/d/certificates/family");
  EXPECT_EQ(i2p::fs::DataDirPath("certificates", reseed, std::string("a.crt")),
            "/d/certificates/reseed/a.crt");
}

TEST(FS, SetCertsDirDropsOneTrailingSlash) {
  // Needed for the empty input below, which falls back to "certificates" under the current data
  // folder, here "/d/certificates".
  i2p::fs::DetectDataDir("/d");
  // One slash is cut at most: "/etc/certs//" keeps its first trailing slash and becomes
  // "/etc/certs/".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/etc/certs/", "/etc/certs"},
      {"/etc/certs//", "/etc/certs/"},
      {"/etc/certs", "/etc/certs"},
      {"", "/d/certificates"},
  };
  for (const auto& c : cases) {
    i2p::fs::SetCertsDir(c.in);
    EXPECT_EQ(i2p::fs::GetCertsDir(), c.out) << "input '" << c.in << "'";
  }
}

TEST(FS, InitCreatesDataDirWithParentsAndSubfolders) {
  std::string tmp = testutil::MakeTempDir("fs-init");
  // Neither "Library" nor "Application Support" exists under the new temporary folder, so Init has
  // to create the whole chain.
  std::string data = tmp + "/Library/Application Support/norvad";
  std::vector<std::string> hookCalls;
  // The hook holds a reference to hookCalls, so it must be cleared before this test returns.
  i2p::fs::SetTagsCleanupHook([&](const std::string& dir) { hookCalls.push_back(dir); });

  i2p::fs::DetectDataDir(data);
  EXPECT_TRUE(i2p::fs::Init());
  for (const char* sub : {"destinations", "tags", "certificates"})
    EXPECT_TRUE(stdfs::is_directory(data + "/" + sub)) << sub;
  EXPECT_TRUE(hookCalls.empty());  // a fresh tags folder has nothing to clean

  // Second start: folders are kept, and the existing tags folder is cleaned.
  WriteFile(data + "/destinations/keep.dat");
  EXPECT_TRUE(i2p::fs::Init());
  EXPECT_TRUE(stdfs::exists(data + "/destinations/keep.dat"));
  // ASSERT stops the test here if the list is empty, which keeps the index below valid.
  ASSERT_EQ(hookCalls.size(), 1u);
  EXPECT_EQ(hookCalls[0], data + "/tags");

  i2p::fs::SetTagsCleanupHook(nullptr);
  testutil::RemoveTree(tmp);
}

// A plain file in place of the data folder surfaces as an exception from Init, not as a false
// return.
TEST(FS, InitThrowsWhenDataDirIsAFile) {
  std::string tmp = testutil::MakeTempDir("fs-init-file");
  WriteFile(tmp + "/data");
  i2p::fs::DetectDataDir(tmp + "/data");
  EXPECT_THROW(i2p::fs::Init(), stdfs::filesystem_error);
  testutil::RemoveTree(tmp);
}

// Links are judged by their target: link-to-file is listed under its own path, while link-to-dir
// and the dangling link are left out. The listing does not descend, so sub/inner.txt is missing
// too.
TEST(FS, ReadDirListsRegularFilesOnly) {
  std::string tmp = testutil::MakeTempDir("fs-readdir");
  WriteFile(tmp + "/a.txt");
  WriteFile(tmp + "/b.dat");
  stdfs::create_directory(tmp + "/sub");
  WriteFile(tmp + "/sub/inner.txt");
  stdfs::create_symlink(tmp + "/a.txt", tmp + "/link-to-file");
  stdfs::create_symlink(tmp + "/sub", tmp + "/link-to-dir");
  stdfs::create_symlink(tmp + "/nowhere", tmp + "/dangling");

  // The entry present beforehand shows that ReadDir appends to the list instead of replacing it.
  std::vector<std::string> files{"already"};
  EXPECT_TRUE(i2p::fs::ReadDir(tmp, files));
  EXPECT_EQ(Sorted(files), Sorted({"already", tmp + "/a.txt", tmp + "/b.dat", tmp + "/link-to-file"}));

  // A folder that cannot be found gives false and leaves the caller's list unchanged.
  std::vector<std::string> untouched{"x"};
  EXPECT_FALSE(i2p::fs::ReadDir(tmp + "/missing", untouched));
  EXPECT_EQ(untouched, std::vector<std::string>{"x"});
  testutil::RemoveTree(tmp);
}

// Remove has three outcomes: true when something was deleted, false when nothing was there, and an
// exception when a folder still has content. CreateDirectory returns true for a folder that
// already exists but throws when a file holds the name.
TEST(FS, RemoveExistsAndCreateDirectory) {
  std::string tmp = testutil::MakeTempDir("fs-remove");
  std::string file = tmp + "/f";
  WriteFile(file);
  EXPECT_TRUE(i2p::fs::Exists(file));
  EXPECT_TRUE(i2p::fs::Remove(file));
  EXPECT_FALSE(i2p::fs::Exists(file));
  EXPECT_FALSE(i2p::fs::Remove(file));

  std::string dir = tmp + "/d";
  EXPECT_TRUE(i2p::fs::CreateDirectory(dir));
  EXPECT_TRUE(i2p::fs::CreateDirectory(dir));  // already there
  EXPECT_TRUE(stdfs::is_directory(dir));
  WriteFile(dir + "/inside");
  EXPECT_THROW(i2p::fs::Remove(dir), stdfs::filesystem_error);  // not empty
  EXPECT_TRUE(i2p::fs::Exists(dir + "/inside"));
  EXPECT_TRUE(i2p::fs::Remove(dir + "/inside"));
  EXPECT_TRUE(i2p::fs::Remove(dir));

  // One level only: a missing parent is an error, not a silent success.
  EXPECT_THROW(i2p::fs::CreateDirectory(tmp + "/no/such"), stdfs::filesystem_error);
  // The failed call must not leave the missing parent behind half made.
  EXPECT_FALSE(i2p::fs::Exists(tmp + "/no"));
  WriteFile(tmp + "/plain");
  EXPECT_THROW(i2p::fs::CreateDirectory(tmp + "/plain"), stdfs::filesystem_error);
  testutil::RemoveTree(tmp);
}

TEST(FS, GetLastUpdateTime) {
  std::string tmp = testutil::MakeTempDir("fs-mtime");
  std::string file = tmp + "/f";
  WriteFile(file);
  const time_t when = 1600000000;
  // utimes takes the access time first and the modification time second; both are set alike.
  struct timeval tv[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimes(file.c_str(), tv), 0);
  EXPECT_EQ(i2p::fs::GetLastUpdateTime(file), 1600000000u);
  // Sub-second parts are cut, not rounded up.
  struct timeval tv2[2] = {{when, 900000}, {when, 900000}};
  ASSERT_EQ(utimes(file.c_str(), tv2), 0);
  EXPECT_EQ(i2p::fs::GetLastUpdateTime(file), 1600000000u);
  // A missing file gives 0 instead of an exception.
  EXPECT_EQ(i2p::fs::GetLastUpdateTime(tmp + "/missing"), 0u);
  testutil::RemoveTree(tmp);
}

TEST(FS, CreateAndReserveFile) {
  // The capture is set up before the first call, so the error logged near the end of the test is
  // caught.
  testutil::LogCapture log;
  std::string tmp = testutil::MakeTempDir("fs-reserve");
  std::string file = tmp + "/reserved";
  // The size check below would throw on a missing file, so the test ends here if creation fails.
  ASSERT_TRUE(i2p::fs::CreateAndReserveFile(file, 4096));
  EXPECT_EQ(stdfs::file_size(file), 4096u);
  {
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reserved space must read back as 4096 zero bytes, not just report the right size.
    EXPECT_EQ(content, std::string(4096, '\0'));
  }
  // An existing file is never touched.
  EXPECT_FALSE(i2p::fs::CreateAndReserveFile(file, 10));
  EXPECT_EQ(stdfs::file_size(file), 4096u);

  EXPECT_TRUE(i2p::fs::CreateAndReserveFile(tmp + "/empty", 0));
  EXPECT_EQ(stdfs::file_size(tmp + "/empty"), 0u);

  // A missing parent folder is reported as false here, whereas CreateDirectory throws for it.
  EXPECT_FALSE(i2p::fs::CreateAndReserveFile(tmp + "/no/such/file", 10));

  // A size the file system cannot hold is reported, not passed off as done.
  EXPECT_FALSE(i2p::fs::CreateAndReserveFile(tmp + "/huge", UINT64_MAX));
  EXPECT_TRUE(log.WaitFor("FS: Can't resize file " + tmp + "/huge to " + std::to_string(UINT64_MAX) + " : "));
  testutil::RemoveTree(tmp);
}

TEST(HashedStorage, PathForms) {
  using i2p::fs::HashedStorage;
  // The arguments are the folder name, the subfolder prefix, the file name prefix and the
  // extension without its dot.
  HashedStorage netdb("netDb", "r", "routerInfo-", "dat");
  HashedStorage profiles("peerProfiles", "p", "profile-", "txt");
  HashedStorage book("addressbook", "b", "", "b32");
  for (auto* s : {&netdb, &profiles, &book}) s->SetPlace("/d");
  EXPECT_EQ(netdb.GetRoot(), "/d/netDb");
  EXPECT_EQ(i2p::fs::StorageRootPath(netdb, "extra"), "/d/netDb/extra");

  // A path is root, subfolder prefix plus first key character, then file prefix, key and
  // extension. For "AbC~" that is "/d/netDb", "rA" and "routerInfo-AbC~.dat". Both kinds of slash
  // become '-' before the first character is taken, so "/../../etc/passwd" lands in "r-". Dots are
  // kept: "..\\x" goes to "b.", an ordinary folder name thanks to the prefix.
  struct Case {
    const HashedStorage* storage;
    const char* key;
    const char* path;
  } cases[] = {
      {&netdb, "AbC~", "/d/netDb/rA/routerInfo-AbC~.dat"},
      {&netdb, "-xy", "/d/netDb/r-/routerInfo--xy.dat"},
      {&netdb, "a/b", "/d/netDb/ra/routerInfo-a-b.dat"},
      {&netdb, "a\\b", "/d/netDb/ra/routerInfo-a-b.dat"},
      // A separator in front cannot climb out of the storage.
      {&netdb, "/../../etc/passwd", "/d/netDb/r-/routerInfo--..-..-etc-passwd.dat"},
      {&profiles, "Zz09", "/d/peerProfiles/pZ/profile-Zz09.txt"},
      {&book, "qrstuvwx", "/d/addressbook/bq/qrstuvwx.b32"},
      {&book, "..\\x", "/d/addressbook/b./..-x.b32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.storage->Path(c.key), c.path) << c.key;
}

TEST(HashedStorage, InitCreatesOneSubfolderPerCharacter) {
  std::string tmp = testutil::MakeTempDir("hs-init");
  i2p::fs::HashedStorage netdb("netDb", "r", "routerInfo-", "dat");
  netdb.SetPlace(tmp + "/deep/er");  // missing parents of the root are created
  // The alphabet and its length decide the subfolders: 64 characters give 64 folders, each named
  // "r" plus one character.
  ASSERT_TRUE(netdb.Init(i2p::data::GetBase64SubstitutionTable(), 64));

  std::vector<std::string> subs;
  for (const auto& e : stdfs::directory_iterator(netdb.GetRoot())) {
    EXPECT_TRUE(e.is_directory());
    subs.push_back(e.path().filename().string());
  }
  EXPECT_EQ(subs.size(), 64u);
  // Samples letters, digits and the two symbols '-' and '~' that I2P's Base64 uses in place of '+'
  // and '/'.
  for (const char* s : {"rA", "rz", "r0", "r9", "r-", "r~"})
    EXPECT_NE(std::find(subs.begin(), subs.end(), s), subs.end()) << s;

  // Running again on the existing tree changes nothing and keeps stored files.
  WriteFile(netdb.Path("Abc"));
  EXPECT_TRUE(netdb.Init(i2p::data::GetBase64SubstitutionTable(), 64));
  EXPECT_TRUE(stdfs::exists(netdb.Path("Abc")));

  i2p::fs::HashedStorage book("addressbook", "b", "", "b32");
  book.SetPlace(tmp);
  ASSERT_TRUE(book.Init(i2p::data::GetBase32SubstitutionTable(), 32));
  // A default-constructed directory_iterator is the end marker, so the distance is the number of
  // entries in the root.
  size_t n = std::distance(stdfs::directory_iterator(book.GetRoot()), stdfs::directory_iterator());
  EXPECT_EQ(n, 32u);
  EXPECT_TRUE(stdfs::is_directory(tmp + "/addressbook/b7"));
  testutil::RemoveTree(tmp);
}

TEST(HashedStorage, InitFailureIsLoggedAndReported) {
  testutil::LogCapture log;
  std::vector<std::string> fatal;
  // The function collects fatal messages in a local list. It has to be reset before the test
  // returns, or later failures would write to a list that is gone.
  i2p::log::SetThrowFunction([&](const std::string& s) { fatal.push_back(s); });

  std::string tmp = testutil::MakeTempDir("hs-fail");
  // A file where the root should be.
  WriteFile(tmp + "/netDb");
  i2p::fs::HashedStorage netdb("netDb", "r", "routerInfo-", "dat");
  netdb.SetPlace(tmp);
  EXPECT_FALSE(netdb.Init(i2p::data::GetBase64SubstitutionTable(), 64));
  EXPECT_TRUE(log.WaitFor("FS: Can't init storage " + tmp + "/netDb: "));
  ASSERT_EQ(fatal.size(), 1u);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix check; the
  // reason after the colon is left open.
  EXPECT_EQ(fatal[0].rfind("Can't init FS storage " + tmp + "/netDb: ", 0), 0u) << fatal[0];
  log.Flush();
  // The severity is read from the log line itself: the line with the storage error must also
  // contain "/critical - ".
  bool critical = false;
  for (const auto& l : log.Lines())
    if (l.find("FS: Can't init storage") != std::string::npos) critical = l.find("/critical - ") != std::string::npos;
  EXPECT_TRUE(critical);

  // A file where one subfolder should be makes the storage unusable too.
  i2p::fs::HashedStorage profiles("peerProfiles", "p", "profile-", "txt");
  profiles.SetPlace(tmp);
  // The root is made by hand so that the failure comes from a subfolder: "pB" is prefix "p" plus
  // the character 'B'.
  stdfs::create_directory(tmp + "/peerProfiles");
  WriteFile(tmp + "/peerProfiles/pB");
  EXPECT_FALSE(profiles.Init(i2p::data::GetBase64SubstitutionTable(), 64));

  i2p::log::SetThrowFunction(nullptr);
  testutil::RemoveTree(tmp);
}

TEST(HashedStorage, IterateTraverseAndRemove) {
  std::string tmp = testutil::MakeTempDir("hs-walk");
  i2p::fs::HashedStorage netdb("netDb", "r", "routerInfo-", "dat");
  netdb.SetPlace(tmp);
  ASSERT_TRUE(netdb.Init(i2p::data::GetBase64SubstitutionTable(), 64));
  // "Aaa" and "Abb" share folder "rA" while "~zz" sits in "r~", so the walk covers a folder with
  // two files as well as empty ones. Init must have run, because WriteFile creates no folders.
  for (const char* key : {"Aaa", "Abb", "~zz"}) WriteFile(netdb.Path(key));
  // A link to an outside folder is not walked into.
  stdfs::create_directory(tmp + "/outside");
  WriteFile(tmp + "/outside/stray.dat");
  stdfs::create_directory_symlink(tmp + "/outside", netdb.GetRoot() + "/rB/linked");

  std::vector<std::string> files;
  netdb.Traverse(files);
  EXPECT_EQ(Sorted(files), Sorted({netdb.Path("Aaa"), netdb.Path("Abb"), netdb.Path("~zz")}));
  EXPECT_EQ(files[0].rfind(netdb.GetRoot() + "/r", 0), 0u);

  // Remove takes the key, not the path, and maps it to the same file as Path does.
  netdb.Remove("Abb");
  netdb.Remove("missing");  // nothing to remove is fine
  std::vector<std::string> seen;
  // Iterate passes full paths to the callback, in no promised order, hence the sorting below.
  netdb.Iterate([&](const std::string& p) { seen.push_back(p); });
  EXPECT_EQ(Sorted(seen), Sorted({netdb.Path("Aaa"), netdb.Path("~zz")}));
  testutil::RemoveTree(tmp);
}
