// The signed name log against logs written by an independent writer
// (py/name_log.py, from the log's rules alone): each case is downloaded
// over a stored log; an accepted one is stored byte for byte and gives its
// hosts.txt, a rejected one leaves the stored log and hosts.txt as they were.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "launcher/CertKey.h"
#include "launcher/FakeWebApi.h"
#include "launcher/LauncherTestHelpers.h"
#include "launcher/Sync.h"

namespace {

using namespace launchertest;

// Hosts files are compared as sorted lines, so their order is free but a missing, extra or
// repeated line still shows.
std::vector<std::string> Sorted(const std::string& text) {
  auto lines = SplitLines(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The suite shares one set of generated fixtures, read through the static members, while each test
// works in a temporary folder of its own. DataFolder brings a folder to the state before an
// update: certificate, old log and the hosts file made from it.
class NameLogTable : public ::testing::Test {
 protected:
  // The writer runs once for the suite: it makes RSA keys.
  static void SetUpTestSuite() {
    s_Fixtures = testutil::MakeTempDir("namelog-fixtures");
    s_Oracle = MakeNameLogFixtures(s_Fixtures);
    for (const auto& line : SplitLines(ReadFile(s_Fixtures + "/cases.txt"))) {
      // A line holds a case name, a space and the verdict: "x accept" becomes x and true. Any
      // other verdict word counts as a rejection.
      auto space = line.find(' ');
      s_Cases.emplace_back(line.substr(0, space), line.substr(space + 1) == "accept");
    }
  }
  static void TearDownTestSuite() { testutil::RemoveTree(s_Fixtures); }

  void SetUp() override {
    // Looked at before ok, so that a writer that was skipped is told apart from one that ran and
    // failed.
    if (s_Oracle.skipped) ORACLE_UNAVAILABLE(s_Oracle.error);
    ASSERT_TRUE(s_Oracle.ok) << s_Oracle.error;
    // The table test loops over the cases, so a short or empty list would otherwise pass with next
    // to nothing checked.
    ASSERT_GT(s_Cases.size(), 10u);
    m_Dir = testutil::MakeTempDir("namelog");
    m_Fixtures = s_Fixtures;
    m_Cases = s_Cases;
  }
  void TearDown() override {
    // After a failure the folder is kept so its files can be looked at.
    if (!HasFailure()) testutil::RemoveTree(m_Dir);
  }

  std::string Fixture(const std::string& name, const char* ext = ".jsonl") {
    return ReadFile(m_Fixtures + "/" + name + ext);
  }

  // A data folder holding the certificate and the stored "old" log.
  quillgate::SyncFiles DataFolder(const std::string& name) {
    const std::string data = m_Dir + "/" + name;
    // The certificate has to be in place before the download below, which fetches nothing without
    // one.
    WriteFile(data + "/vantro_admin.crt", Fixture("cert", ".pem"));
    quillgate::SyncFiles files(data);
    FakeWebApi api;
    api.bodies["/api/domains/log"] = Fixture("old");
    // The old log goes in through the download itself, so it is also verified, and the hosts file
    // is then built from what was stored. The order matters, as the bridge reads the log from
    // disk.
    quillgate::DownloadAndVerifyDomainLog(api, files.domainLog, files.cert);
    quillgate::BridgeDomainLogToAddressbook(files.domainLog, files.hostsTxt);
    return files;
  }

  static inline std::string s_Fixtures;
  static inline Oracle s_Oracle;
  static inline std::vector<std::pair<std::string, bool>> s_Cases;
  std::string m_Dir, m_Fixtures;
  std::vector<std::pair<std::string, bool>> m_Cases;
};

// The bridge runs after a rejected download too, and must then rebuild the old hosts from the log
// that stayed.
TEST_F(NameLogTable, EveryCaseIsStoredOrRejectedWhole) {
  const std::string oldLog = Fixture("old"), oldHosts = Fixture("old", ".hosts");
  // If the old hosts were empty, keeping them could not be told from losing them.
  ASSERT_FALSE(oldHosts.empty());
  for (const auto& [name, accept] : m_Cases) {
    SCOPED_TRACE(name);
    auto files = DataFolder(name);
    // Confirms the starting state first; otherwise a failed setup could look like a wrongly
    // handled case.
    ASSERT_EQ(ReadFile(files.domainLog), oldLog);
    ASSERT_EQ(Sorted(ReadFile(files.hostsTxt)), Sorted(oldHosts));

    // A fresh api, so that gets lists the requests of this download alone and shows exactly one.
    FakeWebApi api;
    const std::string body = Fixture(name);
    api.bodies["/api/domains/log"] = body;
    quillgate::DownloadAndVerifyDomainLog(api, files.domainLog, files.cert);
    quillgate::BridgeDomainLogToAddressbook(files.domainLog, files.hostsTxt);
    EXPECT_EQ(api.gets, std::vector<std::string>{"/api/domains/log"});
    if (accept) {
      EXPECT_EQ(ReadFile(files.domainLog), body) << "stored as downloaded, untrimmed";
      EXPECT_EQ(Sorted(ReadFile(files.hostsTxt)), Sorted(Fixture(name, ".hosts")));
    } else {
      EXPECT_EQ(ReadFile(files.domainLog), oldLog);
      EXPECT_EQ(Sorted(ReadFile(files.hostsTxt)), Sorted(oldHosts));
    }
    // Holds for accepted and rejected logs alike: no temporary file may stay beside the stored
    // ones.
    EXPECT_TRUE(FilesEndingIn(m_Dir + "/" + name, ".tmp").empty());
    EXPECT_EQ(Mode(files.domainLog), 0644);
    EXPECT_EQ(Mode(files.hostsTxt), 0644);
  }
}

// An empty body is a valid log, not a failed download. It replaces the old log, and the hosts file
// is emptied rather than left with the old names.
TEST_F(NameLogTable, EmptyLogGivesAnEmptyHostsFile) {
  auto files = DataFolder("empty");
  FakeWebApi api;
  api.bodies["/api/domains/log"] = "";
  quillgate::DownloadAndVerifyDomainLog(api, files.domainLog, files.cert);
  quillgate::BridgeDomainLogToAddressbook(files.domainLog, files.hostsTxt);
  EXPECT_TRUE(Exists(files.domainLog));
  EXPECT_EQ(ReadFile(files.domainLog), "");
  EXPECT_TRUE(Exists(files.hostsTxt));
  EXPECT_EQ(ReadFile(files.hostsTxt), "");
}

// The key type is checked on its own first, with the RSA certificate as the counterpart, and then
// through a download.
TEST_F(NameLogTable, AnECCertificateIsNoRSAKeyAndNothingIsFetched) {
  std::string error;
  EXPECT_FALSE(quillgate::LoadPublicKeyFromCert(m_Fixtures + "/ec_cert.pem", error));
  EXPECT_EQ(error, "la clave publica no es RSA");
  EXPECT_TRUE(quillgate::LoadPublicKeyFromCert(m_Fixtures + "/cert.pem", error)) << error;

  // a data folder whose stored certificate is the EC one
  const std::string data = m_Dir + "/ec";
  WriteFile(data + "/vantro_admin.crt", Fixture("ec_cert", ".pem"));
  quillgate::SyncFiles files(data);
  FakeWebApi api;
  // A log is ready to be served, so the empty request list below can only come from the unusable
  // key.
  api.bodies["/api/domains/log"] = Fixture("three_rows");
  quillgate::DownloadAndVerifyDomainLog(api, files.domainLog, files.cert);
  EXPECT_TRUE(api.gets.empty());
  EXPECT_FALSE(Exists(files.domainLog));
}

TEST_F(NameLogTable, WithoutACertificateNothingIsFetchedButHostsFollowTheStoredLog) {
  auto files = DataFolder("nocert");
  ASSERT_EQ(0, std::remove(files.cert.c_str()));
  // This line must vanish, which shows that the hosts file is rebuilt from the stored log even
  // when no download took place.
  WriteFile(files.hostsTxt, "stale=line\n");
  FakeWebApi api;
  api.bodies["/api/domains/log"] = Fixture("three_rows");
  quillgate::DownloadAndVerifyDomainLog(api, files.domainLog, files.cert);
  quillgate::BridgeDomainLogToAddressbook(files.domainLog, files.hostsTxt);
  EXPECT_TRUE(api.gets.empty());
  EXPECT_EQ(Sorted(ReadFile(files.hostsTxt)), Sorted(Fixture("old", ".hosts")));
}

// The folder has no certificate, as the bridge needs only the stored log.
TEST_F(NameLogTable, AStoredLogWithAnUnreadableRowStillGivesTheOthers) {
  const std::string data = m_Dir + "/unreadable";
  quillgate::SyncFiles files(data);
  auto rows = SplitLines(Fixture("three_rows"));
  ASSERT_EQ(rows.size(), 3u);
  // The middle row gives way to one whose entry is an array, which the row reader refuses. The
  // rows on both sides of it must survive, so all[1] is the one host missing below.
  WriteFile(files.domainLog, rows[0] + "\n{\"entry\": [1]}\n" + rows[2] + "\n");
  quillgate::BridgeDomainLogToAddressbook(files.domainLog, files.hostsTxt);
  auto hosts = Sorted(ReadFile(files.hostsTxt));
  auto all = Sorted(Fixture("three_rows", ".hosts"));
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0], all[0]);  // alpha
  EXPECT_EQ(hosts[1], all[2]);  // gamma
}

}  // namespace
