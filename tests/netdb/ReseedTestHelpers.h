#ifndef TESTS_NETDB_RESEED_TEST_HELPERS_H
#define TESTS_NETDB_RESEED_TEST_HELPERS_H

// Bundles, certificates and loopback servers for the reseed tests: fresh
// router records, the Python bundle maker, a certificates folder holding the
// test signer, a reseeder with a fake clock and chosen address families, and
// the Python HTTPS server and proxies run as child processes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StoreTestHelpers.h"
#include "common/Subprocess.h"
#include "netdb/Reseed.h"
#include "tools/RecordWriter.h"

namespace reseedtest {

using Bytes = std::vector<uint8_t>;

std::string CertsDir();  // tests/netdb/certs
std::string PyDir();     // tests/netdb/py
// A program from PATH, or empty.
std::string FindProgram(const std::string& name);
std::string Python();

// Options parsed afresh; reseed servers are always off unless extra names them.
void SetReseedOptions(std::vector<std::string> extra = {});

// n records signed by fresh keys, published at the given time (ms; now when
// 0), written to dir as routerInfo-<hash>.dat; their paths.
std::vector<std::string> WriteRecords(const std::string& dir, int n, uint64_t published = 0);
// The files' identity hashes (I2P base64), from their names.
std::vector<std::string> HashesOf(const std::vector<std::string>& paths);

// Runs make_su3.py with args; false (with the reason) on failure.
bool MakeBundle(const std::vector<std::string>& args, std::string& error);

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);

// A reseeder of a test database, with a clock that only Wait moves, the
// address families it may use and the time limits of its downloads.
class TestReseeder : public i2p::data::Reseeder {
 public:
  explicit TestReseeder(i2p::data::NetDb& db) : Reseeder(db) {}
  NetworkSupport support{true, false, false};
  uint64_t now = 1000;
  std::vector<int> waits;
  Timeouts timeouts;  // the real ones unless a test shortens them

 protected:
  NetworkSupport GetNetworkSupport() const override { return support; }
  Timeouts GetTimeouts() const override { return timeouts; }
  uint64_t GetMonotonicSeconds() const override { return now; }
  void Wait(int seconds) override {
    waits.push_back(seconds);
    now += static_cast<uint64_t>(seconds);
  }
};

// For a test that asks the router to stop: the request is cleared when the
// object is made and again when it goes.
struct StopRequestScope {
  StopRequestScope();
  ~StopRequestScope();
};

// A certificates folder with certificates/reseed/ holding the given files,
// made the process's certificates folder; removed with the object.
class CertificatesFolder {
 public:
  explicit CertificatesFolder(const std::vector<std::string>& files);
  ~CertificatesFolder();
  const std::string& Path() const { return m_Path; }
  std::string ReseedPath() const { return m_Path + "/reseed"; }

 private:
  std::string m_Dir, m_Path;
};

// SSL_CERT_FILE pointing at the test CA for the life of the object, so the
// system's trust includes it.
class TrustTestCA {
 public:
  TrustTestCA();
  ~TrustTestCA();

 private:
  bool m_Had = false;
  std::string m_Old;
};

// tests/netdb/py/reseed_servers.py in a child process on a loopback port.
class LoopbackServer {
 public:
  // mode and its arguments; false when python3 is missing or it did not come up.
  bool Start(const std::vector<std::string>& args, std::string& error);
  uint16_t Port() const { return m_Port; }
  // Everything it printed so far.
  std::string Output();
  // Waits until its output holds text.
  bool WaitFor(const std::string& text);

 private:
  testutil::ChildProcess m_Process;
  uint16_t m_Port = 0;
};

// An HTTPS server with the test CA's loopback certificate.
bool StartHttps(LoopbackServer& server, const std::vector<std::string>& routes,
                std::string& error, const std::string& certName = "server");

// A data folder, a test database that takes records of any age, a folder
// for bundles and options with the reseed servers off.
class ReseedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs make_su3.py into the work folder; the path. Tests are skipped
// when python3 or openssl is missing.
  std::string Bundle(const std::string& name, std::vector<std::string> args);
  // Fresh records for bundles, made once per test.
  const std::vector<std::string>& Records(int n = 5);
  bool HasAll(const std::vector<std::string>& paths) const;

  std::string m_Dir, m_Work;
  storetest::ServiceDoubles services;
  storetest::TestNetDb db;
  std::vector<std::string> m_Records;
};

}  // namespace reseedtest

#endif
