/*
 * Prepares signed router records, packs them into bundles through a Python script, and runs Python
 * servers that hand them out on loopback. WriteRecords puts each identity hash into the file name,
 * HashesOf reads it back from there, and HasAll looks those hashes up in the test database. The
 * certificates folder, SSL_CERT_FILE, the options and the stop request are state of the whole
 * process, so the scope objects and the fixture set them before a test and put them back or clear
 * them afterwards.
 */
#include "ReseedTestHelpers.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "StoreTestHelpers.h"
#include "base/FS.h"
#include "base/StopRequest.h"
#include "common/Loopback.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "common/Wait.h"

namespace reseedtest {

using namespace std::chrono_literals;

std::string CertsDir() { return testutil::SourceDir() + "/tests/netdb/certs"; }
std::string PyDir() { return testutil::SourceDir() + "/tests/netdb/py"; }

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string Python() { return FindProgram("python3"); }

void SetReseedOptions(std::vector<std::string> extra) { storetest::SetOptions(std::move(extra)); }

std::vector<std::string> WriteRecords(const std::string& dir, int n, uint64_t published) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; i++) {
    auto keys = ritool::NewRouterKeys();
    auto bytes = ritool::WriteRecord(keys, storetest::PublishedSpec("LR", published));
    std::string path = dir + "/routerInfo-" + keys.GetPublic()->GetIdentHash().ToBase64() + ".dat";
    WriteFile(path, bytes);
    paths.push_back(path);
  }
  return paths;
}

std::vector<std::string> HashesOf(const std::vector<std::string>& paths) {
  std::vector<std::string> hashes;
  for (const auto& p : paths) {
    std::string name = std::filesystem::path(p).filename().string();
    // 11 is the length of "routerInfo-" and 4 that of ".dat": a name of 59 characters leaves 59 -
    // 11 - 4 = 44 for the hash. Names of another form must not be passed in.
    hashes.push_back(name.substr(11, name.size() - 11 - 4));  // routerInfo-<hash>.dat
  }
  return hashes;
}

bool MakeBundle(const std::vector<std::string>& args, std::string& error) {
  std::string python = Python();
  if (python.empty()) {
    error = "python3 not found";
    return false;
  }
  std::vector<std::string> cmd = {python, PyDir() + "/make_su3.py"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto r = testutil::RunProcess(cmd, 30s);
  // A script that did not exit by itself within the 30 s counts as failed, just like one with a
  // non-zero status.
  if (!r.exited || r.status != 0) {
    error = "make_su3.py failed: " + r.err;
    return false;
  }
  return true;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The files keep their own names in the new folder, and copy_file throws when the target exists,
// so two sources with the same file name cannot be given. The process is pointed at the folder
// only after it has been filled.
CertificatesFolder::CertificatesFolder(const std::vector<std::string>& files)
    : m_Dir(testutil::MakeTempDir("reseedcerts")), m_Path(m_Dir + "/certificates") {
  std::filesystem::create_directories(ReseedPath());
  for (const auto& f : files)
    std::filesystem::copy_file(f, ReseedPath() + "/" + std::filesystem::path(f).filename().string());
  i2p::fs::SetCertsDir(m_Path);
}

CertificatesFolder::~CertificatesFolder() { testutil::RemoveTree(m_Dir); }

// m_Had keeps a variable that was unset apart from one that was set but empty, so the destructor
// can restore either state exactly.
TrustTestCA::TrustTestCA() {
  if (const char* old = std::getenv("SSL_CERT_FILE")) {
    m_Had = true;
    m_Old = old;
  }
  setenv("SSL_CERT_FILE", (CertsDir() + "/ca.crt").c_str(), 1);
}

TrustTestCA::~TrustTestCA() {
  if (m_Had)
    setenv("SSL_CERT_FILE", m_Old.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

bool LoopbackServer::Start(const std::vector<std::string>& args, std::string& error) {
  std::string python = Python();
  if (python.empty()) {
    error = "python3 not found";
    return false;
  }
  std::vector<std::string> cmd = {python, PyDir() + "/reseed_servers.py"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  if (!m_Process.Start(cmd)) {
    error = "cannot start reseed_servers.py";
    return false;
  }
  // The wait ends early when the child dies, so a script that fails at once does not cost the full
  // 20 s. The port is therefore read again afterwards, and 0 means that the server never listened.
  testutil::WaitUntil([&] { return testutil::ListeningPort(Output()) || !m_Process.Running(); }, 20s);
  m_Port = testutil::ListeningPort(Output());
  if (!m_Port) {
    error = "reseed_servers.py did not listen: " + Output() + m_Process.Result().err;
    return false;
  }
  return true;
}

std::string LoopbackServer::Output() { return m_Process.Result().out; }

bool LoopbackServer::WaitFor(const std::string& text) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    if (Output().find(text) != std::string::npos) return true;
    // The text may have been printed between the search above and the child's exit, so the output
    // is searched once more before giving up.
    if (!m_Process.Running()) return Output().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool StartHttps(LoopbackServer& server, const std::vector<std::string>& routes,
                std::string& error, const std::string& certName) {
  std::vector<std::string> args = {"https", "--cert", CertsDir() + "/" + certName + ".crt",
                                   "--key", CertsDir() + "/" + certName + ".key"};
  // Routes are pairs of path and answer: four strings give two --route options, and an odd one at
  // the end is dropped.
  for (size_t i = 0; i + 1 < routes.size(); i += 2) {
    args.push_back("--route");
    args.push_back(routes[i]);
    args.push_back(routes[i + 1]);
  }
  return server.Start(args, error);
}

StopRequestScope::StopRequestScope() { i2p::util::ClearStopRequest(); }
StopRequestScope::~StopRequestScope() { i2p::util::ClearStopRequest(); }

void ReseedTest::SetUp() {
  m_Dir = testutil::MakeTempDir("reseed");
  m_Work = m_Dir + "/work";
  std::filesystem::create_directories(m_Work);
  i2p::fs::DetectDataDir(m_Dir + "/data");
  i2p::fs::SetCertsDir("");
  db.PlaceStorage();
  db.uptime = 0;
  SetReseedOptions();
  // Comes last so that the folders and options TearDown works on are in place even when the test
  // does not go on.
  if (Python().empty() || FindProgram("openssl").empty())
    ORACLE_UNAVAILABLE("python3 and openssl are needed to make bundles and run servers");
}

// The data folder is removed last, after the profiles have been saved, because it must still exist
// while the other steps run.
void ReseedTest::TearDown() {
  db.ClearRouterInfos();
  SetReseedOptions();
  i2p::fs::SetCertsDir("");
  i2p::data::SaveProfiles();
  testutil::RemoveTree(m_Dir);
}

std::string ReseedTest::Bundle(const std::string& name, std::vector<std::string> args) {
  std::string out = m_Work + "/" + name;
  args.insert(args.begin(), {"--out", out});
  std::string error;
  // ADD_FAILURE does not stop the test, so the path is returned even when no bundle was written
  // there.
  if (!MakeBundle(args, error)) ADD_FAILURE() << error;
  return out;
}

const std::vector<std::string>& ReseedTest::Records(int n) {
  // n counts only on the first call of a test: after Records(3), a plain Records() returns the
  // same three, not five.
  if (m_Records.empty()) {
    std::filesystem::create_directories(m_Work + "/records");
    m_Records = WriteRecords(m_Work + "/records", n);
  }
  return m_Records;
}

bool ReseedTest::HasAll(const std::vector<std::string>& paths) const {
  for (const auto& h : HashesOf(paths)) {
    i2p::data::IdentHash ident;
    // A name that does not decode to the 32 bytes of a hash counts as a missing router. An empty
    // list of paths gives true.
    if (ident.FromBase64(h) != 32 || !db.HasRouter(ident)) return false;
  }
  return true;
}

}  // namespace reseedtest
