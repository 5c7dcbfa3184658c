// The launcher against an independent web server and with the real router:
// openssl s_server -WWW serves the API's three files (HTTP/1.0, the body
// until the connection closes); the stored files equal the served ones,
// hosts.txt follows the log and is only ever renamed into place, and the
// router the launcher starts reseeds from the downloaded bundle.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/PyRunner.h"
#include "common/Wait.h"
#include "e2e/ReseedSetup.h"
#include "launcher/LauncherNetworkTest.h"

namespace {

using namespace launchertest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> SortedLines(const std::string& text) {
  auto lines = SplitLines(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string Dest(char c) { return std::string(516, c) + "AA=="; }

// Replaces a served file whole, so that the server never reads half of it.
void Serve(const std::string& path, const std::string& content) {
  WriteFile(path + ".new", content);
  fs::rename(path + ".new", path);
}

class LauncherOpenSSL : public LauncherNetworkTest {};

TEST_F(LauncherOpenSSL, StoredFilesAreTheServedOnesAndHostsArriveByRename) {
  if (e2e::FindProgram("inotifywait").empty())
    ORACLE_UNAVAILABLE("inotifywait is not installed (scripts/install-deps.sh installs inotify-tools)");
  const std::string www = Net().Dir() + "/www", keys = Net().Dir() + "/logkeys";
  auto o = MakeNameLog(keys, {"one.i2p=" + Dest('A'), "two.i2p=" + Dest('B')});
  if (o.skipped) ORACLE_UNAVAILABLE(o.error);
  ASSERT_TRUE(o.ok) << o.error;
  std::vector<e2e::TestRecord> records;
  ASSERT_NO_FATAL_FAILURE(MakeBundleOfAbsentRouters(www + "/api/reseed.su3", 3, 200, records));
  Serve(www + "/api/domain-cert", ReadFile(keys + "/cert.pem"));
  Serve(www + "/api/domains/log", ReadFile(keys + "/log.jsonl"));
  std::string error;
  ASSERT_TRUE(StartOpenSSLServer(www, error)) << error;

  const std::string dir = Net().Dir() + "/run";
  LauncherRun run(dir, FakeBundle::Make(dir + "/bundle", StubbedLauncher()));
  run.env["FAKE_BROWSER_MODE"] = "wait:" + run.record + "/close";
  run.env["QUILLGATE_TEST_CYCLE_PAUSE_MS"] = "1000";
  fs::create_directories(run.DataDir());
  auto watch = Net().Start({"inotifywait", "-m", "-q", "--format", "%e %f", run.DataDir()});
  ASSERT_TRUE(watch);
  // it says nothing once it watches; a file made now shows that it does
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        WriteFile(run.DataDir() + "/probe", "");
        return watch->Result().out.find(" probe") != std::string::npos;
      },
      20s))
      << watch->Result().err;
  fs::remove(run.DataDir() + "/probe");

  auto launcher = run.Start(Net());
  ASSERT_TRUE(launcher);
  auto describe = [&] { return launcher->Result().out + launcher->Result().err + "\ninotify:\n" + watch->Result().out; };
  ASSERT_TRUE(testutil::WaitUntil([&] { return Exists(run.RecordFile("browser.args")) || !launcher->Running(); }, 60s))
      << describe();
  const std::string data = run.DataDir();
  EXPECT_EQ(ReadFile(data + "/vantro_admin.crt"), ReadFile(www + "/api/domain-cert"));
  EXPECT_EQ(ReadFile(data + "/vantroseeds.su3"), ReadFile(www + "/api/reseed.su3"));
  EXPECT_EQ(ReadFile(data + "/domain_log.jsonl"), ReadFile(www + "/api/domains/log"));
  EXPECT_EQ(SortedLines(ReadFile(data + "/hosts.txt")),
            (std::vector<std::string>{"one.i2p=" + Dest('A'), "two.i2p=" + Dest('B')}));

  // the operator's log grows: the next cycle's hosts.txt follows it
  o = MakeNameLog(keys, {"one.i2p=" + Dest('A'), "two.i2p=" + Dest('B'), "three.i2p=" + Dest('C')});
  ASSERT_TRUE(o.ok) << o.error;
  Serve(www + "/api/domains/log", ReadFile(keys + "/log.jsonl"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return SplitLines(ReadFile(data + "/hosts.txt")).size() == 3; }, 20s))
      << describe();
  EXPECT_EQ(ReadFile(data + "/domain_log.jsonl"), ReadFile(www + "/api/domains/log"));
  auto renames = [&] {
    size_t n = 0;
    for (const auto& l : SplitLines(watch->Result().out)) n += l == "MOVED_TO hosts.txt";
    return n;
  };
  // the first synchronisation and two cycles at least
  const size_t seen = renames();
  EXPECT_TRUE(testutil::WaitUntil([&] { return renames() >= std::max<size_t>(seen + 2, 3); }, 20s)) << describe();

  WriteFile(run.record + "/close", "");
  ASSERT_TRUE(launcher->Wait(30s)) << describe();
  EXPECT_TRUE(launcher->Result().exited && launcher->Result().status == 0) << describe();
  // hosts.txt itself is never opened for writing
  for (const auto& l : SplitLines(watch->Result().out)) {
    const auto space = l.find(' ');
    if (l.substr(space + 1) != "hosts.txt") continue;
    EXPECT_EQ(l.substr(0, space).find("MODIFY"), std::string::npos) << l;
    EXPECT_EQ(l.substr(0, space).find("CLOSE_WRITE"), std::string::npos) << l;
    EXPECT_EQ(l.substr(0, space).find("CREATE"), std::string::npos) << l;
  }
  EXPECT_GE(renames(), 3u);
  EXPECT_TRUE(FilesEndingIn(data, ".tmp").empty());
}

class LauncherReseed : public LauncherNetworkTest {};

TEST_F(LauncherReseed, TheRouterItStartsReseedsFromTheDownloadedBundle) {
  const std::string www = Net().Dir() + "/www";
  std::vector<e2e::TestRecord> records;
  ASSERT_NO_FATAL_FAILURE(MakeBundleOfAbsentRouters(www + "/api/reseed.su3", 3, 200, records));
  std::string error;
  ASSERT_TRUE(StartOpenSSLServer(www, error)) << error;
  // Where the bundle's routers would be: the router can only learn these
  // addresses from the bundle, and it connects to them to build tunnels.
  std::vector<std::unique_ptr<ApiStub>> absent;
  for (int i = 0; i < 3; i++) {
    absent.push_back(std::make_unique<ApiStub>());
    ASSERT_TRUE(absent.back()->Start(&Net(), "silent", static_cast<uint16_t>(14200 + i), {}, error,
                                     {"--host", "127.0.0." + std::to_string(200 + i)}))
        << error;
  }
  auto run = RealRouterRun("router", 10);
  // the browser stays open, or the launcher would stop its router before
  // a slow machine has reached the bundle's routers
  run.env["FAKE_BROWSER_MODE"] = "wait:" + run.record + "/close";
  auto launcher = run.Start(Net());
  ASSERT_TRUE(launcher);
  auto describe = [&] {
    return launcher->Result().out + launcher->Result().err + "\nrouter log:\n" + ReadFile(run.DataDir() + "/vantro.log");
  };
  ASSERT_TRUE(testutil::WaitUntil([&] { return Exists(run.DataDir() + "/vantroseeds.su3"); }, 30s)) << describe();
  EXPECT_EQ(ReadFile(run.DataDir() + "/vantroseeds.su3"), ReadFile(www + "/api/reseed.su3"));
  const bool reached = testutil::WaitUntil(
      [&] {
        for (auto& a : absent)
          if (a->Count("ACCEPTED")) return true;
        return false;
      },
      90s);
  EXPECT_TRUE(reached) << describe();
  EXPECT_EQ(ReadFile(run.DataDir() + "/vantro.log").find("Reseed: "), std::string::npos) << describe();
  launcher->Signal(SIGKILL);  // it handles no signal; its router stays
  launcher->Wait(10s);
  WriteFile(run.record + "/close", "");  // the fake browser ends
  StopLeftRouter(run);
}

}  // namespace
