// The control interface's readers of the running router on the control
// thread while other threads change what they read: SAM sessions and their
// connections coming and going, the router's figures; and the shutdown
// timer, on the control thread, ending the daemon's loop that another thread
// watches.

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "SAMTestHelpers.h"
#include "base/FS.h"
#include "common/Loopback.h"
#include "common/TestPaths.h"
#include "common/Wait.h"
#include "console/DaemonControl.h"
#include "console/I2PControl.h"
#include "console/I2PControlRouter.h"
#include "protocols/sam/SAMBridge.h"
#include "tests/console/ControlClient.h"
#include "tests/console/FakeDaemonControl.h"

namespace {

using namespace std::chrono_literals;

// The bridge's test router moves the data folder; the console tests that
// run after this one keep theirs.
class I2PControlConcurrencyTest : public samtest::BridgeTest {
 protected:
  void SetUp() override {
    m_DataDir = i2p::fs::GetDataDir();
    samtest::BridgeTest::SetUp();
  }
  void TearDown() override {
    samtest::BridgeTest::TearDown();
    if (!m_DataDir.empty()) i2p::fs::DetectDataDir(m_DataDir);
  }
  std::string m_DataDir;
};

TEST_F(I2PControlConcurrencyTest, ReadersWhileSamSessionsAndConnectionsComeAndGo) {
  StartContext();
  StartBridge(true);
  auto router = i2p::client::MakeRunningRouter();
  std::atomic<bool> stop{false};
  std::atomic<int> sessionsSeen{0}, failures{0};
  std::thread reader([&] {
    while (!stop) {
      try {
        for (const auto& s : i2p::client::ReadSamSessions(*m_Bridge)) sessionsSeen += !s.address.empty();
      } catch (const std::exception&) {
        failures++;  // a connection that went while it was read: the request fails, nothing breaks
      }
      auto figures = router->ReadFigures();
      auto tunnels = router->ReadTunnels();
      (void)figures;
      (void)tunnels;
    }
  });
  for (int round = 0; round < 3; round++) {
    std::vector<std::unique_ptr<samtest::SamClient>> clients;
    for (int i = 0; i < 2; i++) {
      auto c = Greeted();
      const std::string id = "c" + std::to_string(round) + "." + std::to_string(i);
      c->Send("SESSION CREATE STYLE=STREAM ID=" + id + " DESTINATION=TRANSIENT SIGNATURE_TYPE=7\n");
      ASSERT_TRUE(testutil::WaitUntil([&] { return m_Bridge->FindSession(id) != nullptr; }, 20s));
      clients.push_back(std::move(c));
    }
    for (int i = 0; i < 2; i++) EndConnections("c" + std::to_string(round) + "." + std::to_string(i));
    clients.clear();
    ASSERT_TRUE(testutil::WaitUntil([&] { return m_Bridge->GetSessions().empty(); }, 20s));
  }
  stop = true;
  reader.join();
  EXPECT_GT(sessionsSeen.load(), 0);
}

TEST(I2PControlShutdownConcurrency, TimerOnTheControlThreadEndsTheLoopAnotherThreadWatches) {
  testutil::DaemonControlCalls calls;
  i2p::util::SetDaemonControl(std::make_shared<testutil::FakeDaemonControl>(calls, 0));
  std::string dir = testutil::MakeTempDir("i2pcontrol-tsan");
  i2p::client::I2PControlSettings settings;
  settings.address = "127.0.0.1";
  settings.port = testutil::FreeLoopbackPort();
  settings.password = "brandel";
  settings.certPath = testutil::SourceDir() + "/tests/console/data/control.crt.pem";
  settings.keyPath = testutil::SourceDir() + "/tests/console/data/control.key.pem";
  {
    i2p::client::I2PControlService service(settings, i2p::client::MakeRunningRouter());
    service.Start();
    // the daemon's main loop, reading the flag the timer clears
    std::atomic<bool> ended{false};
    std::thread loop([&] {
      auto control = i2p::util::GetDaemonControl();
      while (control->IsRunning()) std::this_thread::sleep_for(1ms);
      ended = true;
    });
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                      static_cast<uint16_t>(settings.port));
    auto auth = testutil::ExchangeOn<boost::asio::ip::tcp::socket>(
        ep, {R"({"id":1,"method":"Authenticate","params":{"API":1,"Password":"brandel"}})"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(auth, m, std::regex("\"Token\":\"([0-9]+)\""))) << auth;
    auto reply = testutil::ExchangeOn<boost::asio::ip::tcp::socket>(
        ep, {"{\"id\":1,\"method\":\"RouterManager\",\"params\":{\"Token\":\"" + m[1].str() + "\",\"Shutdown\":null}}"});
    EXPECT_EQ(reply, "{\"id\":1,\"result\":{\"Shutdown\":null},\"jsonrpc\":\"2.0\"}\n");
    EXPECT_TRUE(testutil::WaitUntil([&] { return ended.load(); }, 10s));
    loop.join();
    service.Stop();
  }
  EXPECT_EQ(calls.stops, 1);
  i2p::util::SetDaemonControl(nullptr);
  testutil::RemoveTree(dir);
}

}  // namespace
