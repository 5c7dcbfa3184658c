// The whole bundle as a user meets it: Firefox (firefox-esr under Xvfb)
// started by the launcher, the launcher's router joining a test network
// that it learns from the API stub's bundle, and a site of that network
// reached by the name the signed log gives it, through the profile's
// proxy.pac and the router's HTTP proxy. The browser is driven with
// xdotool and checked by its window titles.
//
// Two steps need parts of the router that may not be built yet: the web
// console's root page (readiness, the "vantro Webconsole" window) and the
// HTTP proxy (http://site.i2p/); each fails with a message naming the part.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/PyRunner.h"
#include "common/Wait.h"
#include "e2e/ReseedSetup.h"
#include "launcher/LauncherNetworkTest.h"

namespace {

using namespace launchertest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint16_t SITE_PORT = 8080;
const char* const SITE_TITLE = "Brindlewood test site";
const char* const CONSOLE_TITLE = "vantro Webconsole";

// The profile template of these tests: proxy.pac for the overlay, and no
// first-run pages, quit prompts or https upgrades in the way.
const char* const FIREFOX_USER_JS =
    "user_pref(\"network.proxy.type\", 2);\n"
    "user_pref(\"network.proxy.autoconfig_url\", \"file://__PROFILE_DIR__/proxy.pac\");\n"
    "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
    "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
    "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
    "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
    "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
    "user_pref(\"browser.warnOnQuitShortcut\", false);\n"
    "user_pref(\"browser.warnOnQuit\", false);\n"
    "user_pref(\"browser.tabs.warnOnClose\", false);\n"
    "user_pref(\"browser.sessionstore.resume_from_crash\", false);\n"
    "user_pref(\"dom.security.https_first\", false);\n"
    "user_pref(\"dom.security.https_first_schemeless\", false);\n"
    "user_pref(\"keyword.enabled\", false);\n"
    "user_pref(\"network.captive-portal-service.enabled\", false);\n"
    "user_pref(\"network.connectivity-service.enabled\", false);\n";

std::string ServerSection(const std::string& name, uint16_t port) {
  return "[" + name + "]\ntype=server\nhost=127.0.0.1\nport=" + std::to_string(port) + "\nkeys=" + name +
         ".dat\ninport=80\ninbound.length=0\noutbound.length=0\ninbound.quantity=2\noutbound.quantity=2\n\n";
}

// Ends a launcher that cannot go on, and the router it left.
void Abandon(testutil::ChildProcess& launcher, const LauncherRun& run) {
  launcher.Signal(SIGKILL);  // it handles no signal; its router stays
  launcher.Wait(10s);
  StopLeftRouter(run);
}

// Waits for the launcher to open the browser; false (with the launcher's
// verdict in out) when it gave up waiting for the console instead.
bool WaitForReadiness(testutil::ChildProcess& launcher, std::chrono::milliseconds deadline) {
  testutil::WaitUntil(
      [&] {
        const std::string out = launcher.Result().out;
        return out.find("Red vantro lista. Abriendo navegador...") != std::string::npos ||
               out.find("La red vantro no respondió a tiempo") != std::string::npos || !launcher.Running();
      },
      deadline);
  return launcher.Result().out.find("Red vantro lista. Abriendo navegador...") != std::string::npos;
}

class LauncherFirefox : public LauncherNetworkTest {
 protected:
  void SetUp() override {
    LauncherNetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* p : {"Xvfb", "firefox-esr", "xdotool"})
      if (e2e::FindProgram(p).empty())
        ORACLE_UNAVAILABLE(p << " is not installed (scripts/install-deps.sh installs xvfb, firefox-esr, xdotool)");
    std::string error;
    ASSERT_TRUE(StartDisplay(error)) << error;
  }

  // Xvfb on the first free display, which it names on its output.
  bool StartDisplay(std::string& error) {
    m_Xvfb = Net().Start({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
    if (!m_Xvfb) {
      error = "cannot start Xvfb";
      return false;
    }
    testutil::WaitUntil([&] { return m_Xvfb->Result().out.find('\n') != std::string::npos || !m_Xvfb->Running(); },
                        30s);
    const std::string out = m_Xvfb->Result().out;
    if (out.find('\n') == std::string::npos) {
      error = "Xvfb named no display: " + m_Xvfb->Result().err;
      return false;
    }
    m_Display = ":" + out.substr(0, out.find('\n'));
    return true;
  }

  // A launcher run whose browser is firefox-esr on the display.
  void UseFirefox(LauncherRun& run) {
    WriteFile(run.bundle.profileTemplate + "/user.js", FIREFOX_USER_JS);
    run.env["FAKE_BROWSER_MODE"] = "exec";
    run.env["FAKE_BROWSER_PROGRAM"] = e2e::FindProgram("firefox-esr");
    run.env["DISPLAY"] = m_Display;
  }

  std::string Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {"env", "DISPLAY=" + m_Display, "xdotool"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return Net().Run(cmd, 20s).out;
  }

  // The first window whose title holds text, or "" at the deadline.
  std::string WaitForWindow(const std::string& text, std::chrono::milliseconds deadline) {
    std::string id;
    testutil::WaitUntil(
        [&] {
          auto lines = SplitLines(Xdotool({"search", "--name", text}));
          if (!lines.empty()) id = lines[0];
          if (id.empty()) std::this_thread::sleep_for(500ms);
          return !id.empty();
        },
        deadline);
    return id;
  }

  // Types url into the window's address bar until its title holds title:
  // keys sent before the browser takes them are lost, so it types again.
  bool Open(const std::string& window, const std::string& url, const std::string& title,
            std::chrono::milliseconds deadline) {
    return testutil::WaitUntil(
        [&] {
          // no window manager: the keyboard follows the pointer
          Xdotool({"mousemove", "--window", window, "400", "400", "click", "1"});
          Xdotool({"key", "ctrl+l"});
          Xdotool({"type", "--delay", "30", url});
          Xdotool({"key", "Return"});
          return testutil::WaitUntil([&] { return Xdotool({"getwindowname", window}).find(title) != std::string::npos; },
                                     10s);
        },
        deadline);
  }

  // Quits the browser with ctrl+q until done() holds.
  bool Quit(const std::string& window, const std::function<bool()>& done) {
    return testutil::WaitUntil(
        [&] {
          Xdotool({"mousemove", "--window", window, "400", "400"});
          Xdotool({"key", "ctrl+q"});
          return testutil::WaitUntil(done, 5s);
        },
        60s);
  }

  std::string Curl(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = Net().Run(cmd, 20s);
    return r.out + r.err;
  }

  // Waits for the launcher to open the browser; when it gave up on the
  // console instead, records why and ends it.
  bool Ready(testutil::ChildProcess& launcher, const LauncherRun& run, const std::string& router,
             const std::function<std::string()>& describe) {
    if (WaitForReadiness(launcher, 180s)) return true;
    ADD_FAILURE() << "NEEDS THE WEB CONSOLE: " << router << " never answered 200 on http://127.0.0.1:7070 (curl: "
                  << Curl({"http://127.0.0.1:7070/"}) << ")\n"
                  << describe();
    Abandon(launcher, run);
    return false;
  }

  std::shared_ptr<testutil::ChildProcess> m_Xvfb;
  std::string m_Display;
};

TEST_F(LauncherFirefox, TheBundleOpensTheConsoleAndASiteOfTheNetwork) {
  // The network: a floodfill and a router that hosts the site.
  auto routers = AddZeroHopNTCP2Routers(2, 3, 1);
  auto& host = *routers[1];
  e2e::WriteWholeFile(host.DataDir() + "/tunnels.conf", ServerSection("site", SITE_PORT));
  for (auto* r : routers) ASSERT_TRUE(r->Start()) << r->Describe();
  for (auto* r : routers) ASSERT_TRUE(r->WaitUntilStarted(60s)) << r->Describe();
  ASSERT_TRUE(host.WaitForLog("Clients: 1 I2P server tunnels created", 30s)) << host.Describe();
  for (auto* r : routers)
    ASSERT_TRUE(testutil::WaitUntil([&] { return fs::file_size(r->RouterInfoFile()) > 0; }, 30s)) << r->Describe();
  for (auto* r : routers) ASSERT_TRUE(r->Stop()) << r->Describe();
  std::vector<std::string> files;
  for (auto* r : routers) files.push_back(r->RouterInfoFile());
  const auto names = RecordNames(files);
  ASSERT_EQ(names.size(), 2u);
  CopyRecord(*routers[0], names[0], *routers[1]);
  CopyRecord(*routers[1], names[1], *routers[0]);
  auto site = testutil::RunPythonScript("e2e/py/record_name.py", {"destination " + host.DataDir() + "/site.dat"}, true);
  ASSERT_PY_OK(site);
  const std::string b32 = site.lines[0].substr(0, site.lines[0].find(' '));
  const std::string base64 = site.lines[0].substr(site.lines[0].find(' ') + 1);

  // The API: the bundle of both routers, a log that names the site.
  const std::string served = Net().Dir() + "/served";
  std::vector<e2e::TestRecord> records;
  for (size_t i = 0; i < routers.size(); i++) {
    const std::string hash = HashOfRecordName(names[i]);
    records.push_back({hash, served + "/records/routerInfo-" + hash + ".dat"});
    fs::create_directories(served + "/records");
    fs::copy_file(files[i], records.back().path);
  }
  std::string error;
  ASSERT_TRUE(e2e::MakeBundle(served + "/seeds.su3", {"--key", CertsDir() + "/signer.key"}, records, error)) << error;
  auto o = MakeNameLog(served + "/log", {"site.i2p=" + base64});
  if (o.skipped) ORACLE_UNAVAILABLE(o.error);
  ASSERT_TRUE(o.ok) << o.error;
  ApiStub api;
  ASSERT_TRUE(api.Start(&Net(), "https", API_PORT,
                        {"/api/domain-cert", "file:" + served + "/log/cert.pem", "/api/reseed.su3",
                         "file:" + served + "/seeds.su3", "/api/domains/log", "file:" + served + "/log/log.jsonl"},
                        error))
      << error;

  // The site and its web server.
  e2e::WriteWholeFile(served + "/www/index.html", std::string("<!DOCTYPE html><html><head><title>") + SITE_TITLE +
                                                     "</title></head><body><h1>It works</h1></body></html>\n");
  auto web = Net().Start({"python3", "-u", "-m", "http.server", std::to_string(SITE_PORT), "--bind", "127.0.0.1",
                          "--directory", served + "/www"});
  ASSERT_TRUE(web);
  for (auto* r : routers) ASSERT_TRUE(r->Start()) << r->Describe();
  ASSERT_TRUE(host.WaitForLog("Destination: Publishing LeaseSet confirmed for " + b32, 120s)) << host.Describe();

  auto run = RealRouterRun("launcher", 10);
  UseFirefox(run);
  auto launcher = run.Start(Net());
  ASSERT_TRUE(launcher);
  auto describe = [&] {
    return "launcher:\n" + launcher->Result().out + launcher->Result().err + "\nits router's log:\n" +
           ReadFile(run.DataDir() + "/vantro.log");
  };
  if (!Ready(*launcher, run, "the router the launcher started", describe)) return;
  // the router learned the network from the downloaded bundle, the name from the log
  EXPECT_EQ(ReadFile(run.DataDir() + "/vantroseeds.su3"), ReadFile(served + "/seeds.su3"));
  EXPECT_EQ(ReadFile(run.DataDir() + "/hosts.txt"), "site.i2p=" + base64 + "\n");
  EXPECT_EQ(MainLines(launcher->Result().out),
            (std::vector<std::string>{"Sincronizando con la red vantro antes de arrancar...",
                                      "Iniciando motor de red vantro...", "Red vantro lista. Abriendo navegador..."}))
      << describe();

  const std::string window = WaitForWindow(CONSOLE_TITLE, 120s);
  if (window.empty()) {
    ADD_FAILURE() << "NEEDS THE WEB CONSOLE: no window titled \"" << CONSOLE_TITLE << "\"\n" << describe();
    Abandon(*launcher, run);
    return;
  }
  EXPECT_TRUE(Open(window, "http://site.i2p/", SITE_TITLE, 240s))
      << "NEEDS THE HTTP PROXY: http://site.i2p/ did not show \"" << SITE_TITLE
      << "\" through proxy.pac and 127.0.0.1:4444 (the window reads \"" << Xdotool({"getwindowname", window})
      << "\"; curl through the proxy: " << Curl({"-x", "http://127.0.0.1:4444", "http://site.i2p/"}) << ")\n"
      << describe();
  EXPECT_TRUE(Quit(window, [&] { return !launcher->Running(); })) << describe();
  if (!launcher->Wait(60s)) {
    ADD_FAILURE() << "the launcher did not end after the browser\n" << describe();
    Abandon(*launcher, run);
    return;
  }
  EXPECT_TRUE(launcher->Result().exited && launcher->Result().status == 0) << describe();
  EXPECT_EQ(MainLines(launcher->Result().out).back(), "Cerrando motor vantro...") << describe();
  // SIGTERM: the router stopped the proper way, its pid file gone
  EXPECT_TRUE(ProcessGone(run.RouterPid())) << describe();
  EXPECT_FALSE(Exists(run.DataDir() + "/norvad.pid")) << describe();
  StopLeftRouter(run);
}

TEST_F(LauncherFirefox, ARouterAlreadyOnTheConsolePortIsUsedAndLeftRunning) {
  auto& running = Net().AddRouter(10);
  running.SetOption("http.enabled", "true");
  running.SetOption("http.address", "127.0.0.1");
  running.SetOption("http.port", "7070");
  ASSERT_TRUE(running.Start()) << running.Describe();
  ASSERT_TRUE(running.WaitUntilStarted(60s)) << running.Describe();
  const pid_t pid = running.Pid();

  const std::string dir = Net().Dir() + "/run";
  LauncherRun run(dir, FakeBundle::Make(dir + "/bundle", StubbedLauncher()));
  UseFirefox(run);
  run.env["FAKE_ROUTER_MODE"] = "silent";  // should it be started, it never answers
  auto launcher = run.Start(Net());
  ASSERT_TRUE(launcher);
  auto describe = [&] { return "launcher:\n" + launcher->Result().out + launcher->Result().err + running.Describe(); };
  if (!Ready(*launcher, run, "the test network's router with http.enabled", describe)) return;
  EXPECT_NE(launcher->Result().out.find("vantro ya está corriendo, reutilizando instancia existente.\n"),
            std::string::npos)
      << describe();
  const std::string window = WaitForWindow(CONSOLE_TITLE, 120s);
  ASSERT_FALSE(window.empty()) << "NEEDS THE WEB CONSOLE: no window titled \"" << CONSOLE_TITLE << "\"\n"
                               << describe();
  EXPECT_TRUE(Quit(window, [&] { return !launcher->Running(); })) << describe();
  ASSERT_TRUE(launcher->Wait(30s)) << describe();
  EXPECT_TRUE(launcher->Result().exited && launcher->Result().status == 0) << describe();
  EXPECT_EQ(launcher->Result().out.find("Cerrando motor vantro..."), std::string::npos) << describe();
  EXPECT_FALSE(Exists(run.RecordFile("router.pid")));
  EXPECT_TRUE(running.Running()) << running.Describe();
  EXPECT_EQ(running.Pid(), pid);
  EXPECT_TRUE(running.Stop()) << running.Describe();
}

}  // namespace
