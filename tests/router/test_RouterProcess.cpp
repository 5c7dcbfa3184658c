// The router context inside real vantro processes: what a first start leaves
// in the data folder, what a restart keeps, the launcher's option set, and a
// configuration that names an address that is not one. Every process has
// its own data folder, no network time, no reseed servers and loopback
// addresses only.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "router/RouterTestHelpers.h"
#include "common/Loopback.h"
#include "common/Wait.h"
#include "common/RouterArgs.h"
#include "common/PyRunner.h"

namespace {

using testutil::FreeLoopbackPort;
using testutil::FreeLoopbackPorts;

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  return testutil::WaitUntil(pred, deadline);
}

using namespace std::chrono_literals;
using namespace routertest;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class RouterProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Dir = testutil::MakeTempDir("router-process");
    m_DataDir = m_Dir + "/data";
    m_Log = m_Dir + "/router.log";
  }
  void TearDown() override { testutil::RemoveTree(m_Dir); }

  // The safe defaults of a test router, each replaced by an extra argument
  // of the same name, then extra.
  std::vector<std::string> Args(const std::vector<std::string>& extra) const {
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"datadir", m_DataDir}, {"nettime.enabled", "false"}, {"http.enabled", "false"},
        {"log", "file"},        {"logfile", m_Log},           {"loglevel", "debug"},
        {"host", "127.0.0.1"},
    };
    std::vector<std::string> args;
    for (const auto& [name, value] : defaults) {
      bool replaced = false;
      for (const auto& e : extra) replaced = replaced || e.rfind("--" + name + "=", 0) == 0;
      if (!replaced) args.push_back("--" + name + "=" + value);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    testutil::AddIsolationArgs(args);
    args.insert(args.begin(), testutil::VantroBinary());
    return args;
  }
  // Starts the router, lets it start its services and stops it with SIGTERM;
  // each run logs afresh.
  void RunOnce(const std::vector<std::string>& extra = {}) {
    std::filesystem::remove(m_Log);
    testutil::ChildProcess p;
    ASSERT_TRUE(p.Start(Args(extra)));
    ASSERT_TRUE(WaitUntil([&] { return ReadText(m_Log).find("Daemon: Starting Client") != std::string::npos; }))
        << ReadText(m_Log);
    ASSERT_TRUE(p.Signal(SIGTERM));
    ASSERT_TRUE(p.Wait(10s));
    auto r = p.Result();
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
  }
  boost::property_tree::ptree Record(int netID) {
    auto r = ReadRouterInfoFile(m_DataDir + "/router.info", netID, false);
    if (r.skipped) m_Skipped = r.error;
    return r.tree;
  }
  static std::string Prop(const boost::property_tree::ptree& record, const std::string& key) {
    return record.get_child("properties").get<std::string>(
        boost::property_tree::ptree::path_type(key, '/'), "(absent)");
  }

  std::string m_Dir, m_DataDir, m_Log, m_Skipped;
};

TEST_F(RouterProcess, FirstStartRestartAndAnotherNetwork) {
  ASSERT_NO_FATAL_FAILURE(RunOnce());
  auto keys = ReadBytes(m_DataDir + "/router.keys");
  auto ntcp2 = ReadBytes(m_DataDir + "/ntcp2.keys");
  auto ssu2 = ReadBytes(m_DataDir + "/ssu2.keys");
  EXPECT_EQ(keys.size(), 455u);
  EXPECT_EQ(ntcp2.size(), 80u);
  EXPECT_EQ(ssu2.size(), 96u);
  auto first = Record(testutil::kTestNetId);
  if (!m_Skipped.empty()) ORACLE_UNAVAILABLE(m_Skipped);
  ASSERT_TRUE(first.get<bool>("valid")) << first.get<std::string>("error", "");
  EXPECT_EQ(Prop(first, "netId"), std::to_string(testutil::kTestNetId));
  EXPECT_EQ(Prop(first, "router.version"), "0.9.70");
  EXPECT_EQ(Prop(first, "caps"), "L");
  const std::string hash = first.get<std::string>("identity.hash");
  EXPECT_EQ(first.get<std::string>("identity.signing_type"), "7");
  EXPECT_EQ(first.get<std::string>("identity.crypto_type"), "4");

  ASSERT_NO_FATAL_FAILURE(RunOnce());
  EXPECT_EQ(ReadBytes(m_DataDir + "/router.keys"), keys);
  EXPECT_EQ(ReadBytes(m_DataDir + "/ntcp2.keys"), ntcp2);
  EXPECT_EQ(ReadBytes(m_DataDir + "/ssu2.keys"), ssu2);
  auto again = Record(testutil::kTestNetId);
  ASSERT_TRUE(again.get<bool>("valid")) << again.get<std::string>("error", "");
  EXPECT_EQ(again.get<std::string>("identity.hash"), hash);

  ASSERT_NO_FATAL_FAILURE(RunOnce({"--netid=77"}));
  EXPECT_NE(ReadText(m_Log).find("/error - router.info is malformed. Creating new"), std::string::npos);
  auto other = Record(77);
  ASSERT_TRUE(other.get<bool>("valid")) << other.get<std::string>("error", "");
  EXPECT_EQ(Prop(other, "netId"), "77");
  EXPECT_EQ(other.get<std::string>("identity.hash"), hash);
  EXPECT_EQ(ReadBytes(m_DataDir + "/router.keys"), keys);
}

// The launcher's option set, with free loopback ports in place of its fixed
// ones and a bundle from the fixtures as its reseed file.
TEST_F(RouterProcess, TheLaunchersOptionsRunAndStopCleanly) {
  std::filesystem::create_directories(m_DataDir);
  std::filesystem::copy_file(testutil::FixturesDir() + "/i2pseeds-sample.su3",
                             m_DataDir + "/vantroseeds.su3");
  const std::string log = m_DataDir + "/vantro.log";
  const auto ports = FreeLoopbackPorts(3);
  ASSERT_EQ(ports.size(), 3u);
  std::vector<std::string> args = {
      testutil::VantroBinary(),
      "--datadir=" + m_DataDir,
      "--netid=77",
      "--log=file",
      "--logfile=" + log,
      "--loglevel=warn",
      "--notransit",
      "--exploratory.inbound.length=1",
      "--exploratory.outbound.length=1",
      "--httpproxy.enabled=true",
      "--httpproxy.address=127.0.0.1",
      "--httpproxy.port=" + std::to_string(ports.at(0)),
      "--httpproxy.inbound.length=1",
      "--httpproxy.outbound.length=1",
      "--socksproxy.enabled=true",
      "--socksproxy.address=127.0.0.1",
      "--socksproxy.port=" + std::to_string(ports.at(1)),
      "--http.enabled=true",
      "--http.address=127.0.0.1",
      "--http.port=" + std::to_string(ports.at(2)),
      "--reseed.verify=true",
      "--reseed.file=" + m_DataDir + "/vantroseeds.su3",
      // kept off the network
      "--nettime.enabled=false",
      "--reseed.urls",
      "",
      "--host=127.0.0.1",
  };
  testutil::ChildProcess p;
  ASSERT_TRUE(p.Start(args));
  // warn level: nothing tells when the start is done; the record is written at initialisation
  ASSERT_TRUE(WaitUntil([&] { return FileExists(m_DataDir + "/norvad.pid"); }));
  EXPECT_FALSE(p.Wait(3s)) << "the router ended: " << p.Result().err << ReadText(log);
  ASSERT_TRUE(p.Running());
  ASSERT_TRUE(p.Signal(SIGTERM));
  ASSERT_TRUE(p.Wait(10s));
  auto r = p.Result();
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(FileExists(m_DataDir + "/norvad.pid"));
  std::istringstream lines(ReadText(log));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    n++;
    auto slash = line.find('/');
    ASSERT_NE(slash, std::string::npos) << line;
    std::string level = line.substr(slash + 1, line.find(' ', slash) - slash - 1);
    EXPECT_TRUE(level == "none" || level == "critical" || level == "error" || level == "warn") << line;
  }
  EXPECT_GE(n, 1);  // the start line is written at every level
  auto record = Record(77);
  if (!m_Skipped.empty()) ORACLE_UNAVAILABLE(m_Skipped);
  EXPECT_TRUE(record.get<bool>("valid")) << record.get<std::string>("error", "");
  EXPECT_EQ(Prop(record, "netId"), "77");
}

TEST_F(RouterProcess, AnAddressOptionThatIsNoAddressEndsTheStart) {
  struct Case {
    std::string option, value;
  };
  for (const auto& c : {Case{"host", "not-an-address"}, Case{"address4", "300.1.1.1"},
                        Case{"ntcp2.addressv6", "fe80::zz"}}) {
    SCOPED_TRACE(c.option);
    auto r = testutil::RunProcess(Args({"--" + c.option + "=" + c.value}), 20s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "norvad: Option " + c.option + " is not an IP address: " + c.value + "\n");
    const std::string text = ReadText(m_Log);
    EXPECT_NE(text.find("/critical - Router: Option " + c.option + " is not an IP address: " + c.value),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Daemon: Starting NetDB"), std::string::npos);
    EXPECT_FALSE(FileExists(m_DataDir + "/router.keys"));
    EXPECT_FALSE(FileExists(m_DataDir + "/norvad.pid"));
  }
}

TEST_F(RouterProcess, KeysThatCantBeWrittenEndTheStart) {
  // router.keys is written through a temporary file next to it
  std::filesystem::create_directories(m_DataDir + "/router.keys.tmp");
  auto r = testutil::RunProcess(Args({}), 20s);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  const std::string text = ReadText(m_Log);
  EXPECT_NE(text.find("/critical - Router: Can't write " + m_DataDir + "/router.keys. Router not started"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Daemon: Starting NetDB"), std::string::npos);
  EXPECT_FALSE(FileExists(m_DataDir + "/router.keys"));
  EXPECT_FALSE(FileExists(m_DataDir + "/norvad.pid"));
}

}  // namespace
