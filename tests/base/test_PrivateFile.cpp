// Files replaced whole: the new content under the real name or, on any
// failure, the old one, never a mix or an empty file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/PrivateFile.h"
#include "common/TestPaths.h"

namespace {

namespace stdfs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

using Writer = bool (*)(const std::string&, const uint8_t*, size_t, std::string&);

struct Case {
  const char* name;
  Writer write;
  mode_t mode;  // under a umask of 022
};

const Case kCases[] = {{"private", &i2p::fs::WritePrivateFile, 0600}, {"public", &i2p::fs::ReplaceFile, 0644}};

bool Write(const Case& c, const std::string& path, const std::string& text, std::string& error) {
  return c.write(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), error);
}

TEST(ReplacedFiles, NewContentReplacesTheOldWithItsModeAndNoTemporaryFileLeft) {
  mode_t old = umask(022);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string dir = testutil::MakeTempDir("replaced");
    std::string path = dir + "/f.dat", error;
    ASSERT_TRUE(Write(c, path, std::string(5000, 'a'), error)) << error;
    ASSERT_TRUE(Write(c, path, "short", error)) << error;
    EXPECT_EQ(ReadAll(path), "short");
    EXPECT_FALSE(stdfs::exists(path + ".tmp"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    testutil::RemoveTree(dir);
  }
  umask(old);
}

TEST(ReplacedFiles, AWriteThatCannotBeDoneLeavesTheOldFile) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string dir = testutil::MakeTempDir("replaced");
    std::string path = dir + "/f.dat", error;
    ASSERT_TRUE(Write(c, path, "old", error)) << error;
    // A folder in the temporary file's place cannot be removed by unlink.
    stdfs::create_directories(path + ".tmp/x");
    EXPECT_FALSE(Write(c, path, "new", error));
    EXPECT_EQ(error.rfind("Can't create " + path + ".tmp: ", 0), 0u) << error;
    EXPECT_EQ(ReadAll(path), "old");
    testutil::RemoveTree(dir);
  }
}

}  // namespace
