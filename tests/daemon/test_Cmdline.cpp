#include <gtest/gtest.h>
#include <signal.h>

#include <boost/version.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/opensslv.h>

#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "version.h"
#include "common/RouterArgs.h"

namespace {

using testutil::ProcessResult;

const std::string kVersionLine = std::string("norvad version ") + VANTRO_VERSION + " (0.9.70)";

// Runs the program until it ends by itself; the deadline is only a guard, so a
// loaded machine cannot turn a slow exit into a test failure.
ProcessResult RunVantro(std::vector<std::string> args,
                        std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  testutil::AddIsolationArgs(args);
  args.insert(args.begin(), testutil::VantroBinary());
  ProcessResult r = testutil::RunProcess(args, deadline);
  EXPECT_TRUE(r.started) << "cannot run " << args[0];
  return r;
}

// The router keeps running once it has started for real: two seconds without
// a start-up failure count as a start.
ProcessResult StartVantro(std::vector<std::string> args) {
  return RunVantro(std::move(args), std::chrono::seconds(2));
}

// A normal start: the program either ended with status 0 or was still running
// when the deadline made us stop it.
void ExpectStarted(const ProcessResult& r) {
  if (r.stoppedByUs) return;
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0) << r.err;
}

void ExpectFailure(const ProcessResult& r) {
  EXPECT_FALSE(r.stoppedByUs);
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class CmdlineTest : public ::testing::Test {
 protected:
  void SetUp() override { m_Dir = testutil::MakeTempDir("cmdline"); }
  void TearDown() override { testutil::RemoveTree(m_Dir); }
  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = m_Dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string m_Dir;
};

TEST_F(CmdlineTest, HelpPrintsVersionLineAndTable) {
  auto r = RunVantro({"--help"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto lines = Lines(r.out);
  ASSERT_GT(lines.size(), 185u);
  EXPECT_EQ(lines[0], kVersionLine);
  EXPECT_NE(r.out.find("\nGeneral options:\n"), std::string::npos);
  EXPECT_NE(r.out.find("  --http.port arg (=7070) "), std::string::npos);
  EXPECT_NE(r.out.find("\nMeshnet transports options:\n"), std::string::npos);
}

TEST_F(CmdlineTest, HelpWinsOverVersion) {
  auto r = RunVantro({"--version", "--help"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("General options:"), std::string::npos);
  EXPECT_EQ(r.out.find("Boost version"), std::string::npos);
}

TEST_F(CmdlineTest, VersionPrintsLibraryVersions) {
  auto r = RunVantro({"--version"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string boost = "Boost version " + std::to_string(BOOST_VERSION / 100000) + "." +
                            std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                            std::to_string(BOOST_VERSION % 100);
  EXPECT_EQ(r.out, kVersionLine + "\n" + boost + "\n" + OPENSSL_VERSION_TEXT + "\n");
}

TEST_F(CmdlineTest, BadArgumentsEndWithStatusOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"--http.po=1"},                      // abbreviated
      {"--HTTP.port=1"},                    // wrong case
      {"--floodfill=true"},                 // a flag takes no value
      {"--http.port=7071", "--http.enabled"},  // a bool needs one
      {"--http.port=1", "--http.port=2"},   // given twice
      {"-h"},                               // no short names
      {"--no.such.option"},
      {"--http.port=-1"},
      {"stray"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    auto r = RunVantro(args);
    ExpectFailure(r);
    ASSERT_EQ(r.err.rfind("args: ", 0), 0u) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
}

TEST_F(CmdlineTest, MissingOrUnreadableConfFile) {
  for (const std::string& path : {m_Dir + "/absent.conf", m_Dir}) {
    SCOPED_TRACE(path);
    auto r = RunVantro({"--conf=" + path});
    ExpectFailure(r);
    EXPECT_EQ(r.err, "missing/unreadable config file: " + path + "\n");
  }
}

TEST_F(CmdlineTest, DataFolderWithoutConfFileStarts) {
  ExpectStarted(StartVantro({"--datadir=" + m_Dir}));
}

TEST_F(CmdlineTest, DataFolderConfFileIsRead) {
  WriteFile("norvad.conf", "ipv6 = yes\n[http]\nport = 7071\n");
  ExpectStarted(StartVantro({"--datadir", m_Dir}));

  WriteFile("norvad.conf", "ipv6 = maybe\n");
  auto r = RunVantro({"--datadir", m_Dir});
  ExpectFailure(r);
  // the library's text alone, without the command line's prefix
  EXPECT_EQ(r.err.rfind("args:", 0), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'maybe'"), std::string::npos) << r.err;
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
}

TEST_F(CmdlineTest, ConfOptionReplacesDataFolderFile) {
  WriteFile("norvad.conf", "no.such.key = 1\n");
  const std::string good = WriteFile("other.conf", "floodfill = true\n");
  ExpectStarted(StartVantro({"--datadir=" + m_Dir, "--conf=" + good}));
  // and without --conf the broken file in the data folder is read
  ExpectFailure(RunVantro({"--datadir=" + m_Dir}));
}

TEST_F(CmdlineTest, ConfFileThatIsAFolder) {
  std::filesystem::create_directory(m_Dir + "/norvad.conf");
  auto r = RunVantro({"--datadir=" + m_Dir});
  ExpectFailure(r);
  EXPECT_EQ(r.err, "missing/unreadable config file: " + m_Dir + "/norvad.conf\n");
}

}  // namespace
