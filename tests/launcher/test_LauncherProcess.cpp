// The launcher as the user starts it: a program in a bundle, run in a test
// network namespace (its fixed ports are free there) with a home folder of
// its own. The bundle's router and browser are stand-ins that write down how
// they were started (py/fake_router.py, py/fake_browser.sh); the web API is
// the loopback stub on 127.0.0.1:17443, which the test copy of the launcher
// trusts through the test CA.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/PyRunner.h"
#include "common/Wait.h"
#include "e2e/ReseedSetup.h"
#include "e2e/TestNetwork.h"
#include "launcher/LauncherTestHelpers.h"

namespace {

using namespace launchertest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LauncherProcess : public e2e::NetworkTest {
 protected:
  void SetUp() override {
    e2e::NetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (e2e::FindProgram("python3").empty()) ORACLE_UNAVAILABLE("python3 runs the stand-in router and the API stub");
  }

  LauncherRun NewRun(const std::string& program = StubbedLauncher(), bool resourcesBeside = true) {
    const std::string dir = Net().Dir() + "/run" + std::to_string(++m_Runs);
    return LauncherRun(dir, FakeBundle::Make(dir + "/bundle", program, resourcesBeside));
  }

  // The API stub at the test copy's address.
  void StartApi(ApiStub& stub, const std::vector<std::string>& routes) {
    std::string error;
    ASSERT_TRUE(stub.Start(&Net(), "https", API_PORT, routes, error)) << error;
  }

  static std::string Describe(const testutil::ProcessResult& r) {
    return "exited " + std::to_string(r.exited) + " status " + std::to_string(r.status) + " signal " +
           std::to_string(r.signal) + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
  }

  int m_Runs = 0;
};

std::string Missing(const std::string& path) {
  return "Error: no se encontró " + path + "\nVerifica que la instalación esté completa.\n";
}

TEST_F(LauncherProcess, AMissingBundleItemIsReportedBeforeAnythingElse) {
  struct Case {
    const char* what;
    std::vector<std::string FakeBundle::*> remove;
    std::string FakeBundle::*reported;
  } cases[] = {
      {"router", {&FakeBundle::router}, &FakeBundle::router},
      {"browser", {&FakeBundle::browser}, &FakeBundle::browser},
      {"profile", {&FakeBundle::profileTemplate}, &FakeBundle::profileTemplate},
      {"router and browser: the router first", {&FakeBundle::router, &FakeBundle::browser}, &FakeBundle::router},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // the program as shipped: the bundle check needs no test settings
    auto run = NewRun(ShippedLauncher());
    for (auto item : c.remove) fs::remove_all(run.bundle.*item);
    testutil::ProcessResult r;
    ASSERT_TRUE(run.Run(Net(), r)) << Describe(r);
    EXPECT_TRUE(r.exited && r.status == 1) << Describe(r);
    EXPECT_EQ(r.out, Missing(run.bundle.*c.reported));
    EXPECT_FALSE(Exists(run.RecordFile("browser.args")));
    EXPECT_FALSE(Exists(run.RecordFile("router.pid")));
    EXPECT_FALSE(Exists(run.home + "/Library")) << "nothing is prepared before the bundle is whole";
  }
}

TEST_F(LauncherProcess, TheBundleIsFoundThroughALinkAndWithoutAResourcesFolder) {
  // a link elsewhere to the launcher: the bundle is the target's
  auto linked = NewRun();
  fs::remove_all(linked.bundle.profileTemplate);
  fs::create_directories(Net().Dir() + "/bin");
  linked.program = Net().Dir() + "/bin/quillgate";
  fs::create_symlink(linked.bundle.launcher, linked.program);
  testutil::ProcessResult r;
  ASSERT_TRUE(linked.Run(Net(), r)) << Describe(r);
  EXPECT_EQ(r.out, Missing(linked.bundle.app + "/Contents/Resources/profile"));

  // no Contents/Resources: the items lie beside the program
  auto flat = NewRun(StubbedLauncher(), false);
  fs::remove_all(flat.bundle.profileTemplate);
  ASSERT_TRUE(flat.Run(Net(), r)) << Describe(r);
  EXPECT_EQ(r.out, Missing(flat.bundle.app + "/Contents/MacOS/profile"));
}

TEST_F(LauncherProcess, AStartWithoutTheApiPreparesTheProfileOnceAndStopsItsRouter) {
  auto run = NewRun();
  run.umask = "077";
  testutil::ProcessResult r;
  ASSERT_TRUE(run.Run(Net(), r)) << Describe(r);  // nothing answers on 17443
  EXPECT_TRUE(r.exited && r.status == 0) << Describe(r);
  EXPECT_EQ(MainLines(r.out), (std::vector<std::string>{"Sincronizando con la red vantro antes de arrancar...",
                                                        "Iniciando motor de red vantro...",
                                                        "Red vantro lista. Abriendo navegador...",
                                                        "Cerrando motor vantro..."}))
      << Describe(r);
  EXPECT_EQ(SplitLines(ReadFile(run.RecordFile("router.signals"))).size(), 1u);
  EXPECT_TRUE(ProcessGone(run.RouterPid()));

  const std::string url = "file://" + run.ProfileDir() + "/proxy.pac";
  ASSERT_NE(url.find("/Library/Application Support/Brindlewood/profile/proxy.pac"), std::string::npos);
  std::string expected = TEMPLATE_USER_JS;
  for (size_t at; (at = expected.find("file://__PROFILE_DIR__/proxy.pac")) != std::string::npos;)
    expected.replace(at, 32, url);
  EXPECT_EQ(ReadFile(run.ProfileDir() + "/user.js"), expected);
  for (const auto& d : {run.home + "/Library", run.AppDir(), run.DataDir(), run.ProfileDir()})
    EXPECT_EQ(Mode(d), 0755) << d;
  for (const char* f : {"/user.js", "/proxy.pac"}) EXPECT_EQ(Mode(run.ProfileDir() + f), 0644) << f;
  // the API never answered: nothing was written into the data folder
  for (const char* f : {"/vantro_admin.crt", "/vantroseeds.su3", "/domain_log.jsonl", "/hosts.txt"})
    EXPECT_FALSE(Exists(run.DataDir() + f)) << f;

  // a second start copies nothing, even from a changed template
  WriteFile(run.bundle.profileTemplate + "/user.js", "changed\n");
  WriteFile(run.bundle.profileTemplate + "/extra.js", "new\n");
  ASSERT_TRUE(run.Run(Net(), r)) << Describe(r);
  EXPECT_TRUE(r.exited && r.status == 0) << Describe(r);
  EXPECT_EQ(ReadFile(run.ProfileDir() + "/user.js"), expected);
  EXPECT_FALSE(Exists(run.ProfileDir() + "/extra.js"));
}

TEST_F(LauncherProcess, AProfileCopyWithoutItsProxyFileFailsEveryStart) {
  auto run = NewRun();
  WriteFile(run.ProfileDir() + "/user.js", TEMPLATE_USER_JS);  // an interrupted first copy
  testutil::ProcessResult r;
  ASSERT_TRUE(run.Run(Net(), r)) << Describe(r);
  EXPECT_TRUE(r.exited && r.status == 1) << Describe(r);
  const std::string prefix = "Error preparando el perfil: no se encontró proxy.pac en " + run.ProfileDir() + ": ";
  EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  EXPECT_EQ(SplitLines(r.out).size(), 1u) << r.out;
  EXPECT_FALSE(Exists(run.RecordFile("router.pid")));
}

TEST_F(LauncherProcess, AConsoleThatAlreadyAnswersIsReusedAndLeftAlone) {
  ApiStub console;
  std::string error;
  ASSERT_TRUE(console.Start(&Net(), "http", CONSOLE_PORT, {"/", "html"}, error)) << error;
  auto run = NewRun();
  testutil::ProcessResult r;
  ASSERT_TRUE(run.Run(Net(), r)) << Describe(r);
  EXPECT_TRUE(r.exited && r.status == 0) << Describe(r);
  EXPECT_EQ(SplitLines(r.out), (std::vector<std::string>{"Sincronizando con la red vantro antes de arrancar...",
                                                    "vantro ya está corriendo, reutilizando instancia existente.",
                                                    "Red vantro lista. Abriendo navegador..."}))
      << Describe(r);
  EXPECT_FALSE(Exists(run.RecordFile("router.pid")));
  EXPECT_TRUE(Exists(run.RecordFile("browser.args")));
  // its readiness probes: the one before the start and the first of the wait
  // (the stub's last lines may still be on their way)
  EXPECT_EQ(console.WaitForCount("HEADER Host: 127.0.0.1:7070", 2, 5s), 2u) << console.Output();
  EXPECT_EQ(console.Count("REQUEST GET / HTTP/1.1"), 2u) << console.Output();
  EXPECT_TRUE(console.Running()) << "the instance found is not the launcher's to stop";
}

TEST_F(LauncherProcess, ARouterThatNeverAnswersIsStoppedAfterSixtyProbes) {
  // Orphans come to this process: a router the launcher neither stopped nor
  // reaped shows up as a new child here, however far its start had come.
  const std::set<pid_t> before = ChildrenOfThisProcess();
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto run = NewRun();
  run.env["FAKE_ROUTER_MODE"] = "silent";
  run.env["QUILLGATE_TEST_READINESS_PAUSE_MS"] = "50";  // nothing to wait for
  testutil::ProcessResult r;
  const bool ended = run.Run(Net(), r);
  std::vector<pid_t> left;
  for (pid_t p : ChildrenOfThisProcess())
    if (!before.count(p)) left.push_back(p);
  for (pid_t p : left) {  // whatever was left to us
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended) << Describe(r);
  EXPECT_TRUE(r.exited && r.status == 1) << Describe(r);
  std::vector<std::string> expected = {"Sincronizando con la red vantro antes de arrancar...",
                                       "Iniciando motor de red vantro..."};
  for (int i = 1; i <= 60; i++)
    expected.push_back("Esperando a que la red vantro levante... (" + std::to_string(i) + "/60)");
  expected.push_back("La red vantro no respondió a tiempo. Revisa el log en " + run.DataDir());
  EXPECT_EQ(SplitLines(r.out), expected) << Describe(r);
  EXPECT_TRUE(left.empty()) << "the router is left behind";
  // a stand-in that was up by then wrote down the SIGTERM that ended it
  EXPECT_LE(SplitLines(ReadFile(run.RecordFile("router.signals"))).size(), 1u);
  EXPECT_FALSE(Exists(run.RecordFile("browser.args")));
}

TEST_F(LauncherProcess, AFailingBrowserIsReportedAndTheRouterStillStops) {
  for (auto [mode, message] : {std::pair{"exit:3", "Error ejecutando Firefox: exit status 3"},
                               {"signal", "Error ejecutando Firefox: signal: Terminated"}}) {
    SCOPED_TRACE(mode);
    auto run = NewRun();
    run.env["FAKE_BROWSER_MODE"] = mode;
    testutil::ProcessResult r;
    ASSERT_TRUE(run.Run(Net(), r)) << Describe(r);
    EXPECT_TRUE(r.exited && r.status == 0) << Describe(r);
    auto lines = MainLines(r.out);
    ASSERT_EQ(lines.size(), 5u) << Describe(r);
    EXPECT_EQ(lines[3], message);
    EXPECT_EQ(lines[4], "Cerrando motor vantro...");
    EXPECT_EQ(SplitLines(ReadFile(run.RecordFile("router.signals"))).size(), 1u);
    EXPECT_TRUE(ProcessGone(run.RouterPid()));
  }
}

TEST_F(LauncherProcess, ARouterThatIgnoresTermIsKilledTenSecondsLaterAndReaped) {
  // Orphans come to this process: a router the launcher left unreaped would
  // stay a zombie here instead of vanishing into init.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto run = NewRun();
  run.env["FAKE_ROUTER_MODE"] = "serve-stubborn";
  testutil::ProcessResult r;
  const bool ended = run.Run(Net(), r);
  const double endedAt = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const pid_t router = run.RouterPid();
  const bool gone = ProcessGone(router);
  if (router > 0) waitpid(router, nullptr, WNOHANG);  // whatever was left to us
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended) << Describe(r);
  EXPECT_TRUE(r.exited && r.status == 0) << Describe(r);
  EXPECT_EQ(MainLines(r.out).back(), "Cerrando motor vantro...") << Describe(r);
  EXPECT_TRUE(gone) << "router " << router << " is left behind";
  const auto signals = SplitLines(ReadFile(run.RecordFile("router.signals")));
  ASSERT_EQ(signals.size(), 1u);
  const double termAt = std::stod(signals[0].substr(5));
  // SIGKILL comes ten seconds after SIGTERM, not before
  EXPECT_GE(endedAt - termAt, 9.9);
  EXPECT_LT(endedAt - termAt, 25.0);
}

TEST_F(LauncherProcess, TheRouterAndTheBrowserGetTheirCommandLinesAndEnvironment) {
  auto run = NewRun();
  run.env["MOZ_APP_REMOTINGNAME"] = "Preset";
  run.env["LAUNCHER_TEST_MARK"] = "kept";
  run.input = run.record + "/input";  // the launcher's own input is a file
  WriteFile(run.input, "typed\n");
  testutil::ProcessResult r;
  ASSERT_TRUE(run.Run(Net(), r)) << Describe(r);
  EXPECT_TRUE(r.exited && r.status == 0) << Describe(r);
  const std::string data = run.DataDir();
  EXPECT_EQ(SplitLines(ReadFile(run.RecordFile("router.args"))),
            (std::vector<std::string>{"--datadir=" + data, "--netid=77", "--log=file", "--logfile=" + data + "/vantro.log",
                                      "--loglevel=warn", "--notransit", "--exploratory.inbound.length=1",
                                      "--exploratory.outbound.length=1", "--httpproxy.enabled=true",
                                      "--httpproxy.address=127.0.0.1", "--httpproxy.port=4444",
                                      "--httpproxy.inbound.length=1", "--httpproxy.outbound.length=1",
                                      "--socksproxy.enabled=true", "--socksproxy.address=127.0.0.1",
                                      "--socksproxy.port=4447", "--http.enabled=true", "--http.address=127.0.0.1",
                                      "--http.port=7070", "--reseed.verify=true",
                                      "--reseed.file=" + data + "/vantroseeds.su3"}));
  EXPECT_EQ(ReadFile(run.RecordFile("router.stdin")), "/dev/null\n");
  EXPECT_EQ(SplitLines(ReadFile(run.RecordFile("browser.args"))),
            (std::vector<std::string>{"-profile", run.ProfileDir(), "-no-remote", "http://127.0.0.1:7070"}));
  std::vector<std::string> env;
  const std::string raw = ReadFile(run.RecordFile("browser.env"));
  for (size_t at = 0, nul; (nul = raw.find('\0', at)) != std::string::npos; at = nul + 1)
    env.push_back(raw.substr(at, nul - at));
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "MOZ_APP_REMOTINGNAME=Brindlewood");
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("MOZ_APP_REMOTINGNAME=", 0) == 0; }),
            1);
  EXPECT_NE(std::find(env.begin(), env.end(), "LAUNCHER_TEST_MARK=kept"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + run.home), env.end());
}

TEST_F(LauncherProcess, TheApiIsSynchronisedBeforeTheStartAndOnceMoreRightAfterReadiness) {
  // The production cycle pause (60 s): the launcher is closed long before a
  // second cycle, so what the API saw is exactly the first synchronisation
  // and the cycle that starts at readiness.
  const std::string served = Net().Dir() + "/served";
  auto o = MakeNameLog(served, {"site.i2p=" + std::string(516, 'A') + "AA==", "other.i2p=" + std::string(516, 'B') + "AA=="});
  if (o.skipped) ORACLE_UNAVAILABLE(o.error);
  ASSERT_TRUE(o.ok) << o.error;
  WriteFile(served + "/seeds.su3", "I2Psu3" + e2e::RandomBytes(2000, 5));
  ApiStub api;
  ASSERT_NO_FATAL_FAILURE(StartApi(api, {"/api/domain-cert", "file:" + served + "/cert.pem", "/api/reseed.su3",
                                         "file:" + served + "/seeds.su3", "/api/domains/log",
                                         "file:" + served + "/log.jsonl"}));
  auto run = NewRun();
  run.env["FAKE_BROWSER_MODE"] = "wait:" + run.record + "/close";
  // proxies the launcher must not use, for the API or the console
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    run.env[name] = "http://127.0.0.1:9";
  // keys of an earlier run: the first synchronisation still registers nothing
  const std::string data = run.DataDir();
  WriteFile(data + "/router.keys", e2e::RandomBytes(391, 11));
  const std::string id = PythonIdent(data + "/router.keys");
  ASSERT_EQ(id.size(), 43u);

  auto launcher = run.Start(Net());
  ASSERT_TRUE(launcher);
  auto describe = [&] { return Describe(launcher->Result()) + "\nAPI:\n" + api.Output(); };
  ASSERT_TRUE(testutil::WaitUntil([&] { return Exists(run.RecordFile("browser.args")) || !launcher->Running(); }, 60s))
      << describe();
  ASSERT_TRUE(launcher->Running()) << describe();
  ASSERT_EQ(api.WaitForCount("REQUEST GET /api/domains/log", 2, 20s), 2u) << describe();
  // (the cycle's own writes may still be under way: both syncs write the
  // same content, and each file is renamed into place whole)
  WriteFile(run.record + "/close", "");
  ASSERT_TRUE(launcher->Wait(30s)) << describe();
  EXPECT_TRUE(launcher->Result().exited && launcher->Result().status == 0) << describe();

  std::vector<std::string> requests;
  for (const auto& line : SplitLines(api.Output()))
    if (line.rfind("REQUEST ", 0) == 0 || line.rfind("POST ", 0) == 0) requests.push_back(line);
  const std::string registration =
      R"(POST /api/nodes/register {"ip_address":"0.0.0.0","port":17850,"router_ident":")" + id +
      R"(","wallet_address":""})";
  const std::string heartbeat = R"(POST /api/nodes/heartbeat {"router_ident":")" + id + "\"}";
  // before the start: certificate, bundle, log; at readiness: the node, then
  // bundle and log; the certificate, present by then, is not fetched again
  EXPECT_EQ(requests, (std::vector<std::string>{
                          "REQUEST GET /api/domain-cert HTTP/1.1", "REQUEST GET /api/reseed.su3 HTTP/1.1",
                          "REQUEST GET /api/domains/log HTTP/1.1", registration, heartbeat,
                          "REQUEST GET /api/reseed.su3 HTTP/1.1", "REQUEST GET /api/domains/log HTTP/1.1"}))
      << describe();

  EXPECT_EQ(ReadFile(data + "/vantro_admin.crt"), ReadFile(served + "/cert.pem"));
  EXPECT_EQ(ReadFile(data + "/vantroseeds.su3"), ReadFile(served + "/seeds.su3"));
  EXPECT_EQ(ReadFile(data + "/domain_log.jsonl"), ReadFile(served + "/log.jsonl"));
  auto hosts = SplitLines(ReadFile(data + "/hosts.txt"));
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"other.i2p=" + std::string(516, 'B') + "AA==",
                                             "site.i2p=" + std::string(516, 'A') + "AA=="}));
}

}  // namespace
