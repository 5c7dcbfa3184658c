// The launcher's two activities at once, in this process (and under the
// thread sanitizer in make tsan): the background task runs fast cycles
// against the API stub while the main flow waits for a stand-in browser,
// then stops its router. The flow runs on a thread inside a test network
// namespace, where its fixed ports are free; what it starts runs there too.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>

#include "common/PyRunner.h"
#include "common/Wait.h"
#include "e2e/TestNetwork.h"
#include "launcher/Launcher.h"
#include "launcher/LauncherTestHelpers.h"
#include "launcher/Sync.h"

namespace {

using namespace launchertest;
using namespace std::chrono_literals;

class LauncherConcurrency : public e2e::NetworkTest {};

TEST_F(LauncherConcurrency, BackgroundCyclesRunWhileTheFlowWaitsForTheBrowser) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) ORACLE_UNAVAILABLE("python3 runs the stand-ins");
  const std::string dir = Net().Dir() + "/flow";
  auto bundle = FakeBundle::Make(dir + "/bundle", "");
  LauncherRun run(dir, bundle);
  const std::string served = dir + "/served";
  WriteFile(served + "/seeds.su3", "I2Psu3 a bundle");
  WriteFile(served + "/cert.pem", ReadFile(CertsDir() + "/signer.crt"));
  ApiStub api;
  std::string error;
  ASSERT_TRUE(api.Start(&Net(), "https", API_PORT,
                        {"/api/domain-cert", "file:" + served + "/cert.pem", "/api/reseed.su3",
                         "file:" + served + "/seeds.su3", "/api/domains/log", "status:404"},
                        error))
      << error;
  WriteFile(run.DataDir() + "/router.keys", "keys of the router");

  // what the stand-ins read, and the home the flow finds, before any thread
  const std::string close = run.record + "/close";
  setenv("HOME", run.home.c_str(), 1);
  setenv("FAKE_RECORD_DIR", run.record.c_str(), 1);
  setenv("FAKE_BROWSER_MODE", ("wait:" + close).c_str(), 1);
  unsetenv("FAKE_ROUTER_MODE");

  quillgate::Settings settings;
  settings.apiBase = "https://127.0.0.1:" + std::to_string(API_PORT);
  settings.apiCaFile = CertsDir() + "/ca.crt";
  settings.readinessPause = 100ms;
  settings.cyclePause = 50ms;
  settings.programDir = bundle.app + "/Contents/MacOS";
  quillgate::StopSignal stopBackground;
  std::unique_ptr<std::thread> background;
  settings.startBackground = [&](const std::string& dataDir) {
    background = std::make_unique<std::thread>([&, dataDir] {
      quillgate::HttpsWebApi webApi(settings.apiBase, settings.apiCaFile);
      quillgate::HeartbeatLoop(webApi, dataDir, settings.cyclePause, stopBackground);
    });
  };

  int status = -1;
  std::thread flow([&] { Net().RunInside([&] { status = quillgate::RunLauncher(settings); }); });
  // two cycles of the background task while the browser is open
  EXPECT_GE(api.WaitForCount("POST /api/nodes/heartbeat", 2, 60s), 2u) << api.Output();
  EXPECT_TRUE(Exists(run.RecordFile("browser.args")));
  EXPECT_FALSE(Exists(run.RecordFile("router.signals")));
  WriteFile(close, "");
  flow.join();
  stopBackground.Stop();
  if (background) background->join();
  unsetenv("FAKE_BROWSER_MODE");

  EXPECT_EQ(status, 0);
  ASSERT_TRUE(background) << "the background task never started";
  EXPECT_EQ(SplitLines(ReadFile(run.RecordFile("router.signals"))).size(), 1u);
  EXPECT_TRUE(ProcessGone(run.RouterPid()));
  EXPECT_EQ(ReadFile(run.DataDir() + "/vantroseeds.su3"), "I2Psu3 a bundle");
  EXPECT_EQ(api.Count("REQUEST GET /api/domain-cert"), 1u);
  EXPECT_GE(api.WaitForCount("REQUEST GET /api/reseed.su3", 3, 5s), 3u);
}

}  // namespace
