/*
 * The fixture code here puts the launcher on the loopback network with a real router behind the
 * bundle's wrapper. A run is prepared in full before anything starts: the bundle, the signer's
 * certificate and the router's configuration are on disk when the caller gets it back and launches
 * it. The wrapper leaves the router's pid in the run's record folder, and that file is the only
 * link by which the router can be stopped later.
 */
#include "launcher/LauncherNetworkTest.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "common/Wait.h"
#include "e2e/ReseedSetup.h"

namespace launchertest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Ended: gone, or a zombie that is not ours to reap.
bool Ended(pid_t pid) {
  // The stat file reads as empty once the process is gone. The state letter comes two places after
  // the ')' that closes the command name, and the name may hold a ')' itself, hence the search
  // from the end: in "812 (a) b) Z 1" the last ')' is at 9 and index 11 holds 'Z'.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

}  // namespace

void LauncherNetworkTest::SetUp() {
  e2e::HarnessNetworkTest::SetUp();
  // A skip or fatal failure in the base class only returns from that function, so it has to be
  // checked before going on.
  if (IsSkipped() || HasFatalFailure()) return;
  if (e2e::FindProgram("python3").empty() || e2e::FindProgram("openssl").empty())
    ORACLE_UNAVAILABLE("python3 and openssl make the bundles and serve the API");
}

bool LauncherNetworkTest::StartOpenSSLServer(const std::string& dir, std::string& error) {
  // The folder reaches the shell as $0 and so needs no quoting in the script; exec makes the
  // process held in m_OpenSSL the server itself.
  const std::string certs = CertsDir();
  // s_server serves files of its working folder
  m_OpenSSL = Net().Start({"sh", "-c",
                           "cd \"$0\" && exec openssl s_server -accept 127.0.0.1:" + std::to_string(API_PORT) +
                               " -cert " + certs + "/server.crt -key " + certs +
                               "/server.key -WWW -http_server_binmode",
                           dir});
  if (!m_OpenSSL) {
    error = "cannot start openssl s_server";
    return false;
  }
  testutil::WaitUntil(
      [&] { return m_OpenSSL->Result().out.find("ACCEPT") != std::string::npos || !m_OpenSSL->Running(); }, 30s);
  // The wait also ends when the server exits, so a start that fails is reported at once; the text
  // decides which of the two happened.
  if (m_OpenSSL->Result().out.find("ACCEPT") == std::string::npos) {
    error = "openssl s_server did not listen: " + m_OpenSSL->Result().out + m_OpenSSL->Result().err;
    return false;
  }
  return true;
}

LauncherRun LauncherNetworkTest::RealRouterRun(const std::string& name, int host) {
  const std::string dir = Net().Dir() + "/" + name;
  LauncherRun run(dir, FakeBundle::Make(dir + "/bundle", StubbedLauncher()));
  run.env["FAKE_ROUTER_MODE"] = "exec";
  run.env["VANTRO_BIN"] = testutil::VantroBinary();
  // the router starts in seconds; the console's first answer ends the wait
  run.env["QUILLGATE_TEST_READINESS_PAUSE_MS"] = "500";
  const std::string data = run.DataDir();
  fs::create_directories(data + "/certificates/reseed");
  fs::copy_file(CertsDir() + "/signer.crt", data + "/certificates/reseed/signer.crt");
  const std::string addr = "127.0.0." + std::to_string(host), port = std::to_string(14000 + host);
  std::ofstream conf(data + "/norvad.conf");
  // A flag whose default is true can only be switched off here; the
  // launcher's command line decides the rest.
  for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"reservedrange", "false"},
           {"host", addr},
           {"address4", addr},
           {"port", port},
           {"ntcp2.port", port},
           {"ssu2.enabled", "false"},
           {"nettime.enabled", "false"},
           {"reseed.urls", ""},
           {"reseed.yggurls", ""},
           {"upnp.enabled", "false"},
           {"addressbook.defaulturl", ""},
           {"addressbook.subscriptions", ""},
       })
    conf << n << " = " << v << "\n";
  return run;
}

void StopLeftRouter(const LauncherRun& run) {
  // RouterPid gives -1 when no pid was written, and kill with -1 would signal every process it may
  // reach.
  const pid_t pid = run.RouterPid();
  if (pid <= 0 || Ended(pid)) return;
  kill(pid, SIGTERM);
  if (testutil::WaitUntil([&] { return Ended(pid); }, 20s)) return;
  kill(pid, SIGKILL);
  testutil::WaitUntil([&] { return Ended(pid); }, 10s);
}

void LauncherNetworkTest::MakeBundleOfAbsentRouters(const std::string& path, int count, int first,
                                                    std::vector<e2e::TestRecord>& records) {
  std::string error;
  ASSERT_TRUE(e2e::MakeRecords(Net().Dir() + "/records", count, first, records, error)) << error;
  fs::create_directories(fs::path(path).parent_path());
  // ASSERT_TRUE returns from this function only, so a caller that needs the bundle must check
  // HasFatalFailure.
  ASSERT_TRUE(e2e::MakeBundle(path, {"--key", CertsDir() + "/signer.key"}, records, error)) << error;
}

}  // namespace launchertest
