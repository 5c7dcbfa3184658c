// The console's commands switch transit, the transit limit, the log level,
// the language and the graceful-shutdown countdown on the console's thread,
// while other threads read them, translate and log, as the router's threads
// do.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ConsoleTestHelpers.h"
#include "I18NTestHelpers.h"
#include "base/Log.h"
#include "client/ClientContext.h"
#include "common/LogCapture.h"
#include "common/Loopback.h"
#include "console/DaemonControl.h"
#include "console/HTTPServer.h"
#include "i18n/I18N.h"
#include "router/RouterContext.h"
#include "tunnel/Tunnel.h"

namespace {

// The daemon's side: a countdown stored and read atomically, as the daemon's is.
class CountdownControl : public i2p::util::DaemonControl {
 public:
  void StopNow() override {}
  void SetGracefulShutdownInterval(int seconds) override { m_Seconds = seconds; }
  int GetGracefulShutdownInterval() const override { return m_Seconds; }
  bool IsRunning() const override { return true; }

 private:
  std::atomic<int> m_Seconds{0};
};

// A command's reply body through the server.
std::string Command(uint16_t port, const std::string& token, const std::string& query) {
  auto ex = consoletest::Talk(port, {consoletest::Get("/?" + query + "&token=" + token)});
  auto replies = consoletest::Replies(ex.received);
  return replies.empty() ? "" : replies[0].body;
}

TEST(ConsoleConcurrency, CommandsChangeWhatOtherThreadsRead) {
  consoletest::SetOptions();
  i18ntest::LanguageGuard language;
  testutil::LogCapture log(eLogInfo);
  const bool transit = i2p::context.AcceptsTunnels();
  const uint32_t limit = i2p::tunnel::tunnels.GetMaxNumTransitTunnels();
  i2p::util::SetDaemonControl(std::make_shared<CountdownControl>());
  const uint16_t port = testutil::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  i2p::http::HTTPServer server("127.0.0.1", port);
  server.Start();

  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++)
    readers.emplace_back([&] {
      while (!done) {
        const bool accepts = i2p::context.AcceptsTunnels();
        const uint32_t max = i2p::tunnel::tunnels.GetMaxNumTransitTunnels();
        const int level = i2p::log::Logger().GetLogLevel();
        const int left = i2p::util::GracefulShutdownSecondsLeft();
        auto text = std::string(tr("Uptime")) + ntr("%d day", "%d days", 2, 2);
        auto locale = i2p::client::context.GetLanguage();
        LogPrint(eLogInfo, "reader: ", text, " ", accepts, max, level, left, locale ? locale->GetLanguage() : "");
        reads++;
      }
    });

  auto page = consoletest::Replies(consoletest::Talk(port, {consoletest::Get("/?page=commands")}).received);
  ASSERT_EQ(page.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page[0].body, m, std::regex("token=(\\d+)"))) << page[0].body;
  const std::string token = m[1];
  const std::vector<std::string> commands = {
      "cmd=disable_transit",       "cmd=enable_transit",           "cmd=limittransit&limit=321",
      "cmd=limittransit&limit=2",  "cmd=set_loglevel&level=debug", "cmd=set_loglevel&level=info",
      "cmd=setlanguage&lang=russian", "cmd=setlanguage&lang=english", "cmd=shutdown_start",
      "cmd=shutdown_cancel",
  };
  for (int round = 0; round < 10; round++)
    for (const auto& command : commands)
      {
        // in English, or in Russian while that is the language
        const std::string reply = Command(port, token, command);
        EXPECT_TRUE(reply.find("Command accepted") != std::string::npos ||
                    reply.find("Команда принята") != std::string::npos)
            << command;
      }
  // the main page reads them all meanwhile too
  EXPECT_EQ(consoletest::Replies(consoletest::Talk(port, {consoletest::Get("/")}).received).size(), 1u);
  done = true;
  for (auto& t : readers) t.join();
  server.Stop();

  EXPECT_GT(reads.load(), 0u);
  EXPECT_TRUE(i2p::context.AcceptsTunnels());  // the cancel accepts again
  EXPECT_EQ(i2p::tunnel::tunnels.GetMaxNumTransitTunnels(), 2u);
  EXPECT_EQ(i2p::log::Logger().GetLogLevel(), eLogInfo);
  EXPECT_EQ(i2p::util::GracefulShutdownSecondsLeft(), 0);
  EXPECT_EQ(i2p::client::context.GetLanguage()->GetLanguage(), "english");
  i2p::util::SetDaemonControl(nullptr);
  i2p::context.SetAcceptsTunnels(transit);
  i2p::tunnel::tunnels.SetMaxNumTransitTunnels(limit);
}

}  // namespace
