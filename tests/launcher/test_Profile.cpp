// The profile copy and its preparation, and the modes of what the launcher
// writes whatever the umask.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/TestPaths.h"
#include "launcher/FileOps.h"
#include "launcher/LauncherTestHelpers.h"
#include "launcher/Profile.h"

namespace {

using namespace launchertest;
namespace fs = std::filesystem;

// The template has a nested folder and a link to a file outside it, so a copy has to descend and
// to follow links.
class ProfileCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = testutil::MakeTempDir("profile");
    m_Template = m_Dir + "/template";
    WriteFile(m_Template + "/user.js", TEMPLATE_USER_JS);
    WriteFile(m_Template + "/proxy.pac", "function FindProxyForURL(u, h) { return \"DIRECT\"; }\n");
    WriteFile(m_Template + "/chrome/userChrome.css", "/* css */\n");
    WriteFile(m_Dir + "/outside.txt", "reached through a link\n");
    fs::create_symlink(m_Dir + "/outside.txt", m_Template + "/linked.txt");
    // Under this mask a plainly created file would get at most 0600 and a folder 0700. The 0644
    // and 0755 expected by the tests can then only come from modes set explicitly.
    m_OldMask = umask(077);
  }
  void TearDown() override {
    // The mask belongs to the whole process, so leaving it would change the files of later tests.
    umask(m_OldMask);
    if (!HasFailure()) testutil::RemoveTree(m_Dir);
  }
  std::string m_Dir, m_Template;
  // TearDown runs even if SetUp stops before the mask is read, so the member needs a usable value
  // from the start.
  mode_t m_OldMask = 022;
};

TEST_F(ProfileCopy, CopiesOnceWithFixedModesAndFollowsLinks) {
  // The parent folder does not exist yet either; CopyDir has to create it, with the same fixed
  // mode.
  const std::string copy = m_Dir + "/app dir/profile";
  std::string error;
  ASSERT_TRUE(quillgate::CopyDir(m_Template, copy, error)) << error;
  EXPECT_EQ(ReadFile(copy + "/user.js"), TEMPLATE_USER_JS);
  EXPECT_EQ(ReadFile(copy + "/chrome/userChrome.css"), "/* css */\n");
  EXPECT_FALSE(fs::is_symlink(copy + "/linked.txt"));
  EXPECT_EQ(ReadFile(copy + "/linked.txt"), "reached through a link\n");
  for (const char* d : {"", "/chrome"}) EXPECT_EQ(Mode(copy + d), 0755) << d;
  EXPECT_EQ(Mode(m_Dir + "/app dir"), 0755);
  for (const char* f : {"/user.js", "/proxy.pac", "/chrome/userChrome.css", "/linked.txt"})
    EXPECT_EQ(Mode(copy + f), 0644) << f;

  // a second start copies nothing, even from a changed template
  WriteFile(m_Template + "/user.js", "changed\n");
  WriteFile(m_Template + "/new.js", "new\n");
  // An existing copy counts as success: the changed user.js is not taken over and new.js is not
  // added.
  ASSERT_TRUE(quillgate::CopyDir(m_Template, copy, error)) << error;
  EXPECT_EQ(ReadFile(copy + "/user.js"), TEMPLATE_USER_JS);
  EXPECT_FALSE(Exists(copy + "/new.js"));
}

TEST_F(ProfileCopy, StopsAtTheFirstErrorInLexicalOrderAndKeepsWhatWasCopied) {
  WriteFile(m_Template + "/a.txt", "a\n");
  // The link points at nothing, and since links are followed, copying b.txt has to fail. In
  // lexical order a.txt comes before it, while c.txt and user.js come after it and are never
  // reached.
  fs::create_symlink(m_Dir + "/missing", m_Template + "/b.txt");
  WriteFile(m_Template + "/c.txt", "c\n");
  const std::string copy = m_Dir + "/copy";
  std::string error;
  EXPECT_FALSE(quillgate::CopyDir(m_Template, copy, error));
  EXPECT_NE(error.find("b.txt"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(copy + "/a.txt"), "a\n");
  EXPECT_FALSE(Exists(copy + "/c.txt"));
  EXPECT_FALSE(Exists(copy + "/user.js"));
  // the incomplete copy stays as it is
  ASSERT_TRUE(quillgate::CopyDir(m_Template, copy, error));
  // The second call succeeds although b.txt still cannot be copied, because the folder is already
  // there. It does not resume, so user.js stays missing.
  EXPECT_FALSE(Exists(copy + "/user.js"));
}

TEST_F(ProfileCopy, PreparePointsUserJsAtTheCopysProxyFile) {
  const std::string copy = m_Dir + "/Application Support/profile";
  std::string error;
  ASSERT_TRUE(quillgate::CopyDir(m_Template, copy, error)) << error;
  // Narrowed on purpose, so the 0644 checked below shows that preparing the profile sets the mode
  // again.
  chmod((copy + "/user.js").c_str(), 0600);
  ASSERT_TRUE(quillgate::PrepareProfile(copy, error)) << error;
  const std::string url = "file://" + copy + "/proxy.pac";
  // The copy's path is absolute, so its leading slash makes the third one of the URL.
  ASSERT_EQ(url.rfind("file:///", 0), 0u);
  std::string expected = TEMPLATE_USER_JS;
  // Replaces every occurrence of the placeholder, not just the first. It ends because the URL put
  // in does not contain the placeholder.
  for (size_t at; (at = expected.find(quillgate::PROFILE_PLACEHOLDER)) != std::string::npos;)
    expected.replace(at, std::string(quillgate::PROFILE_PLACEHOLDER).size(), url);
  EXPECT_EQ(ReadFile(copy + "/user.js"), expected);
  EXPECT_NE(expected.find("Application Support/profile/proxy.pac"), std::string::npos) << "the space is unescaped";
  EXPECT_EQ(Mode(copy + "/user.js"), 0644);
  // every start prepares it again, to the same content
  ASSERT_TRUE(quillgate::PrepareProfile(copy, error)) << error;
  // The second run starts from a file whose placeholders are already gone and must leave its text
  // alone.
  EXPECT_EQ(ReadFile(copy + "/user.js"), expected);
}

// With only user.js gone the error is about user.js; with both gone it is about proxy.pac, so
// proxy.pac is looked for first.
TEST_F(ProfileCopy, PrepareFailsWithoutItsFiles) {
  const std::string copy = m_Dir + "/copy";
  std::string error;
  ASSERT_TRUE(quillgate::CopyDir(m_Template, copy, error)) << error;
  fs::remove(copy + "/user.js");
  EXPECT_FALSE(quillgate::PrepareProfile(copy, error));
  // rfind from position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(error.rfind("no se pudo leer user.js: ", 0), 0u) << error;
  fs::remove(copy + "/proxy.pac");
  EXPECT_FALSE(quillgate::PrepareProfile(copy, error));
  EXPECT_EQ(error.rfind("no se encontró proxy.pac en " + copy + ": ", 0), 0u) << error;
}

TEST_F(ProfileCopy, ReplacedFilesKeepNoTemporaryAndGetTheirMode) {
  const std::string path = m_Dir + "/data/file";
  std::string error;
  ASSERT_TRUE(quillgate::MakeDirs(m_Dir + "/data", error)) << error;
  EXPECT_EQ(Mode(m_Dir + "/data"), 0755);
  ASSERT_TRUE(quillgate::ReplaceFile(path, "one", error)) << error;
  EXPECT_EQ(Mode(path), 0644);
  // Shows that replacing a file does not carry over the mode of the old one.
  chmod(path.c_str(), 0600);
  ASSERT_TRUE(quillgate::ReplaceFile(path, "two", error)) << error;
  EXPECT_EQ(ReadFile(path), "two");
  EXPECT_EQ(Mode(path), 0644);
  EXPECT_FALSE(Exists(path + ".tmp"));
  // a folder where the file should go: the rename fails, nothing is left
  ASSERT_TRUE(quillgate::MakeDirs(m_Dir + "/data/taken/sub", error)) << error;
  // A file cannot be renamed onto a folder, so the failure comes after the temporary was written,
  // and that has to be removed again.
  EXPECT_FALSE(quillgate::ReplaceFile(m_Dir + "/data/taken", "x", error));
  EXPECT_FALSE(Exists(m_Dir + "/data/taken.tmp"));
  // a file where a folder should go
  EXPECT_FALSE(quillgate::MakeDirs(path + "/below", error));
  // The message has to name the path that is in the way.
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace
