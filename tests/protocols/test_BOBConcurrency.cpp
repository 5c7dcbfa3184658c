// The BOB command channel's threads: lookups and pings answered from the
// destinations' threads while the channel's thread serves other sessions
// (help, list, nicknames started and cleared), and the channel stopped from
// the test's thread while commands run. Clients are blocking sockets on
// threads of their own.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BOBTestHelpers.h"
#include "common/Wait.h"
#include "destination/Destination.h"

namespace {

using namespace bobtest;
using boost::asio::ip::tcp;

// One command connection; reads give up after 20 seconds.
class Client {
 public:
  bool Open(uint16_t port) {
    boost::system::error_code ec;
    m_Socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    timeval tv{20, 0};
    setsockopt(m_Socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return Line() == "BOB 00.00.10" && Line() == "OK";
  }
  // The next line; "<closed>" once the channel has closed the connection.
  std::string Line() {
    while (m_Buffer.find('\n') == std::string::npos) {
      char b[4096];
      boost::system::error_code ec;
      size_t n = m_Socket.read_some(boost::asio::buffer(b), ec);
      if (ec) return "<closed>";
      m_Buffer.append(b, n);
    }
    auto end = m_Buffer.find('\n');
    auto line = m_Buffer.substr(0, end);
    m_Buffer.erase(0, end + 1);
    return line;
  }
  std::string Ask(const std::string& command) {
    boost::system::error_code ec;
    boost::asio::write(m_Socket, boost::asio::buffer(command + "\n"), ec);
    return ec ? "<closed>" : Line();
  }

 private:
  boost::asio::io_context m_Io;
  tcp::socket m_Socket{m_Io};
  std::string m_Buffer;
};

std::mutex g_FailureMutex;
std::vector<std::string> g_Failures;

void Fail(std::atomic<int>& failures, const std::string& what) {
  failures++;
  std::lock_guard<std::mutex> l(g_FailureMutex);
  g_Failures.push_back(what);
}

std::string Failures() {
  std::lock_guard<std::mutex> l(g_FailureMutex);
  std::string text;
  for (const auto& f : g_Failures) text += f + "\n";
  return text;
}

class BOBConcurrency : public BOBTest {
 protected:
  bool NeedsPython() const override { return false; }
};

// Each pinging session has a working destination of its own (a second
// ping through one destination takes over the first one's pong handler):
// one the shared destination, one a nickname started with the keys of the
// link's other side.
TEST_F(BOBConcurrency, LookupsAndPingsAnswerFromDestinationsWhileOthersAreServed) {
  StartChannel(true);
  m_Env->SetShared(Side(0));
  const uint16_t port = Port();
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  auto pinger = [&](int target, bool ownNickname) {
    Client c;
    if (!c.Open(port)) return Fail(failures, "open");
    if (ownNickname) {
      const std::string keyed = c.Ask("setnick own") + c.Ask("setkeys " + SideKeys(1 - target)) +
                                c.Ask("outhost 127.0.0.1") + c.Ask("start");
      if (keyed.find("ERROR") != std::string::npos) return Fail(failures, "own nickname: " + keyed);
    }
    const std::string b32 = SideB32(target) + ".b32.i2p", base64 = Side(target)->GetIdentity()->ToBase64();
    for (int round = 0; round < 15; round++) {
      auto looked = c.Ask("lookup " + b32);
      if (looked != "OK " + base64) Fail(failures, "lookup: " + looked);
      auto ponged = c.Ask("ping " + b32);
      if (ponged.rfind("OK pong", 0) != 0) Fail(failures, "ping: " + ponged);
    }
  };
  clients.emplace_back(pinger, 1, false);
  clients.emplace_back(pinger, 0, true);
  clients.emplace_back([&] {
    Client c;
    if (!c.Open(port)) return Fail(failures, "open");
    for (int round = 0; round < 15; round++) {
      auto help = c.Ask("help");
      if (help.rfind("OK COMMANDS: clear", 0) != 0) Fail(failures, "help: " + help);
      for (std::string line = c.Ask("list"); line != "OK Listing done"; line = c.Line())
        if (line.rfind("DATA ", 0) != 0) {
          Fail(failures, "list: " + line);
          break;
        }
    }
  });
  // a connection per nickname: a session keeps its destination after "stop"
  clients.emplace_back([&] {
    for (int round = 0; round < 5; round++) {
      Client c;
      if (!c.Open(port)) return Fail(failures, "open");
      const std::string nick = "n" + std::to_string(round);
      const std::vector<std::pair<std::string, std::string> > steps = {
          {"setnick " + nick, "OK Nickname set to " + nick},
          {"newkeys", ""},
          {"outhost 127.0.0.1", "OK outhost set"},
          {"start", "OK Tunnel starting"},
          {"stop", "OK Tunnel stopping"},
          {"clear", "OK cleared"}};
      for (const auto& [command, expected] : steps) {
        auto reply = c.Ask(command);
        if (expected.empty() ? reply.rfind("OK ", 0) != 0 : reply != expected)
          Fail(failures, command + ": " + reply);
      }
    }
  });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0) << Failures();
}

TEST_F(BOBConcurrency, StopWhileCommandsRunEndsEveryConnection) {
  StartChannel(true);
  m_Env->SetShared(Side(0));
  const std::string b32 = SideB32(1) + ".b32.i2p";
  const uint16_t port = Port();
  std::atomic<int> opened{0}, ended{0}, answered{0};
  std::vector<std::thread> clients;
  const std::vector<std::vector<std::string> > scripts = {
      {"ping " + b32, "lookup " + b32},
      {"setnick a", "newkeys", "inport 0", "outhost 127.0.0.1", "start", "list", "stop", "clear"},
      {"help", "list", "status x"},
  };
  for (const auto& script : scripts)
    clients.emplace_back([&, script] {
      Client c;
      if (!c.Open(port)) return;
      opened++;
      // until the channel closes the connection
      for (int i = 0; i < 100000; i++) {
        if (c.Ask(script[i % script.size()]) == "<closed>") break;
        answered++;
      }
      ended++;
    });
  // every connection in the midst of its commands
  ASSERT_TRUE(testutil::WaitUntil([&] { return opened == 3 && answered >= 20; }, std::chrono::seconds(20)));
  m_Channel->Stop();
  for (auto& t : clients) t.join();
  EXPECT_EQ(ended, 3);
}

}  // namespace
