// The record tool: what it writes is read back by the independent reader of
// tests/data/py/routerinfo.py, and its dump shows what this router reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RouterInfoTestHelpers.h"
#include "base/Base.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "tools/RecordWriter.h"

namespace {

// Runs the program named by VANTRO_RITOOL. Because args is taken by value, putting the program in
// front leaves the caller's list as it was; callers pass just the subcommand and its options.
testutil::ProcessResult Ritool(std::vector<std::string> args) {
  args.insert(args.begin(), VANTRO_RITOOL);
  return testutil::RunProcess(args);
}

// Strips line ends from the tail, so "abc\r\n" becomes "abc", while inner line breaks and spaces
// stay. The empty check has to come first: back() on an empty string is undefined.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// gtest builds a new fixture for every test, and TearDown still runs when an ASSERT leaves the
// test body early, so m_Dir is removed in that case too.
class RecordTool : public ::testing::Test {
 protected:
  void SetUp() override { m_Dir = testutil::MakeTempDir("ritool"); }
  void TearDown() override { testutil::RemoveTree(m_Dir); }
  std::string m_Dir;
};

TEST_F(RecordTool, WrittenFieldsAsAnIndependentReaderSeesThem) {
  // The bytes 0 to 31 serve as the introducer's hash, a fixed value whose Base64 text can be
  // compared in both readings below.
  uint8_t hash[32];
  for (int i = 0; i < 32; i++) hash[i] = static_cast<uint8_t>(i);
  const std::string introducer = i2p::data::ByteStreamToBase64(hash, 32);
  const std::string good = m_Dir + "/good.dat", spoilt = m_Dir + "/spoilt.dat";
  const std::string keys = m_Dir + "/router.keys";
  // Both writes share these fields, so the two records are asked for alike except for the output
  // path and --spoil-signature. Naming the same keys file twice is what lets the second run print
  // the same ident.
  std::vector<std::string> fields = {"--published=1765000000123", "--version=0.9.61",
                                     "--caps=XfR",  "--netid=5",
                                     "--ntcp2=127.0.0.5:1234",   "--ssu2=127.0.0.5:1235",
                                     "--introducer=" + introducer + ":77:1765003600",
                                     "--keys=" + keys};
  auto args = fields;
  args.insert(args.begin(), {"write", "--out=" + good});
  auto w = Ritool(args);
  ASSERT_TRUE(w.exited && w.status == 0) << w.err;
  const std::string ident = Trimmed(w.out);
  args = fields;
  args.insert(args.begin(), {"write", "--out=" + spoilt, "--spoil-signature"});
  w = Ritool(args);
  ASSERT_TRUE(w.exited && w.status == 0) << w.err;
  EXPECT_EQ(Trimmed(w.out), ident) << "the same keys file gives the same router";

  // The order of the files fixes the order of the results: records[0] is the good one, records[1]
  // the spoilt one. --now is the published time in whole seconds (1765000000123 ms), so the
  // reading does not hang on the clock.
  auto py = ritest::ReadWithPython({good, spoilt}, {"--netid", "5", "--no-reserved-check",
                                                    "--now", "1765000000", "--no-verify"});
  // A skipped reader is handled before ok is asserted, so that it goes through its own macro and
  // not through a failed assertion.
  if (py.skipped) ORACLE_UNAVAILABLE(py.error);
  ASSERT_TRUE(py.ok) << py.error;
  const auto& r = py.records[0];
  EXPECT_TRUE(r.get<bool>("valid")) << r.get<std::string>("error", "");
  EXPECT_TRUE(r.get<bool>("signature_valid"));
  EXPECT_EQ(r.get<std::string>("identity.hash"), ident);
  EXPECT_EQ(r.get<uint64_t>("published"), 1765000000123u);
  // The version given as 0.9.61 is read back as the number 961.
  EXPECT_EQ(r.get<int>("version"), 961);
  EXPECT_EQ(r.get<std::string>("properties.caps"), "XfR");
  EXPECT_EQ(r.get<int>("netid"), 5);
  EXPECT_TRUE(r.get<bool>("floodfill"));
  // Each address becomes one line, followed at once by its introducers. A single comparison then
  // checks values, order and count, and that the introducer belongs to the SSU2 address.
  std::vector<std::string> seen;
  for (const auto& [unused, a] : r.get_child("addresses")) {
    seen.push_back(a.get<std::string>("style") + " " + a.get<std::string>("host") + ":" +
                   a.get<std::string>("port"));
    for (const auto& [unused2, in] : a.get_child("introducers"))
      seen.push_back("introducer " + in.get<std::string>("ih") + " " +
                     in.get<std::string>("itag") + " " + in.get<std::string>("iexp"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"NTCP2 127.0.0.5:1234", "SSU2 127.0.0.5:1235",
                                            "introducer " + introducer + " 77 1765003600"}));
  EXPECT_FALSE(py.records[1].get<bool>("signature_valid"));

  // The dump is this router's reading; its own network id and loopback hosts
  // are chosen on the command line.
  auto d = Ritool({"dump", "--netid=5", "--no-reserved-check", good});
  ASSERT_TRUE(d.exited && d.status == 0) << d.err;
  // The plain literals are wrapped in std::string because a braced list in a range-for needs one
  // element type. Each line is searched for by itself, so their order in the dump is not checked.
  for (const std::string& line :
       {"ident: " + ident, std::string("signature: valid"), std::string("published: 1765000000123"),
        std::string("version: 961"), std::string("floodfill: yes"), std::string("unreachable: no"),
        std::string("address: slot 0 NTCP2 127.0.0.5 port 1234 published"),
        std::string("address: slot 2 SSU2 127.0.0.5 port 1235 published"),
        "introducer: " + introducer + " tag 77 expires 1765003600"})
    EXPECT_NE(d.out.find(line), std::string::npos) << line << "\n" << d.out;
  // A bad signature is something the dump reports, not a reason to fail: the exit status is still
  // 0.
  d = Ritool({"dump", spoilt});
  ASSERT_TRUE(d.exited && d.status == 0) << d.err;
  EXPECT_NE(d.out.find("signature: invalid"), std::string::npos) << d.out;
  // another network's record, read with the default network id
  EXPECT_NE(d.out.find("unreachable: yes"), std::string::npos) << d.out;
}

TEST_F(RecordTool, BadCommandLinesFail) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"write"},                                            // no place
           {"write", "--out=" + m_Dir + "/a", "--datadir=" + m_Dir},  // two places
           {"write", "--out=" + m_Dir + "/a", "--ntcp2=nohost"},
           {"write", "--out=" + m_Dir + "/a", "--introducer=x:1:2"},  // no address yet
           {"write", "--out=" + m_Dir + "/a", "--bogus"},
           {"dump", m_Dir + "/missing.dat"},
           {"dump"},
       }) {
    // None of the write cases names a keys file, and each is expected to be refused by its exit
    // status.
    auto r = Ritool(args);
    // exited is required as well, so a run that did not end by itself cannot pass for a refusal.
    // The last argument tells the cases apart in the message.
    EXPECT_TRUE(r.exited && r.status != 0) << args.back();
  }
}

}  // namespace
