// The SSU2 server in proxy mode across its threads: "SSU2" sends through the
// relay while "SSU2r" reads the socket, and the socket is closed and opened
// again on "SSU2r" each time the proxy drops the association. A scripted
// proxy on 127.0.0.1 names a relay socket of the test's, which sends every
// datagram straight back; a thread of the test runs the "SSU2" loop.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "ScriptedPeer.h"
#include "common/Wait.h"
#include "transport/ssu2/SSU2.h"

namespace {

using namespace std::chrono_literals;
using namespace i2p::transport;
using boost::asio::ip::udp;
using proxytest::B;
using proxytest::ScriptedPeer;

class ProxiedServer : public SSU2Server {
 public:
  ProxiedServer() { std::memset(m_IntroKey, 0x3D, sizeof(m_IntroKey)); }
  ~ProxiedServer() override { Stop(); }

  using SSU2Server::ConnectToProxy;
  using SSU2Server::m_ReceiveService;

  const uint8_t* GetIntroKey() const override { return m_IntroKey; }
  bool IsInReservedRange(const boost::asio::ip::address&) const override { return false; }
  void UpdateReceivedBytes(uint64_t numBytes) override { receivedBytes += numBytes; }
  void UpdateSentBytes(uint64_t numBytes) override { sentBytes += numBytes; }

  std::atomic<uint64_t> receivedBytes{0}, sentBytes{0};

 private:
  uint8_t m_IntroKey[32];
};

TEST(SSU2ProxyConcurrency, SendingAndReceivingWhileTheAssociationComesAndGoes) {
  constexpr int kAssociations = 4, kEchoesEach = 40;
  boost::asio::io_context io;
  udp::socket relay(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t relayPort = relay.local_endpoint().port();
  std::atomic<int> echoed{0}, associations{0};
  std::atomic<bool> stop{false};

  std::thread relayThread([&] {
    relay.non_blocking(true);
    std::vector<uint8_t> buf(2000);
    while (!stop) {
      udp::endpoint from;
      boost::system::error_code ec;
      const size_t n = relay.receive_from(boost::asio::buffer(buf), from, 0, ec);
      if (ec) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      relay.send_to(boost::asio::buffer(buf.data(), n), from, 0, ec);
      echoed++;
    }
  });

  // each association ends once enough has come back through it, the last
  // when the server goes
  ScriptedPeer proxy;
  const uint16_t proxyPort = proxy.Listen(
      [&](ScriptedPeer& p) {
        if (p.Read(3) != B({5, 1, 0}) || !p.Write(B({5, 0})) || p.Read(10).size() != 10) return;
        const int n = ++associations;
        p.Write(B({5, 0, 0, 1, 127, 0, 0, 1, relayPort >> 8, relayPort & 0xFF}));
        if (n < kAssociations)
          testutil::WaitUntil([&] { return echoed >= n * kEchoesEach; }, 20s);
        else
          p.ReadToEnd();
      },
      kAssociations);
  ASSERT_NE(proxyPort, 0);

  ProxiedServer server;
  ASSERT_TRUE(server.SetProxy("127.0.0.1", proxyPort));
  server.m_ReceiveService.Start();
  auto& loop = server.GetService();
  auto work = boost::asio::make_work_guard(loop);
  std::thread ssu2([&] { loop.run(); });
  boost::asio::post(loop, [&] { server.ConnectToProxy(); });

  // "SSU2" sends all along; what goes out while not associated is lost
  const std::vector<uint8_t> header(16, 0x11), payload(40, 0x22);
  std::thread pump([&] {
    const udp::endpoint peer(boost::asio::ip::make_address("10.9.9.9"), 9999);
    while (!stop) {
      boost::asio::post(loop, [&server, &header, &payload, peer] {
        server.Send(header.data(), header.size(), payload.data(), payload.size(), peer);
      });
      std::this_thread::sleep_for(1ms);
    }
  });

  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return associations == kAssociations && echoed >= kAssociations * kEchoesEach; }, 60s))
      << associations << " associations, " << echoed << " echoed";
  // what came back reached the server's receive thread
  EXPECT_TRUE(testutil::WaitUntil([&] { return server.receivedBytes > 0; }, 10s));
  stop = true;
  pump.join();
  work.reset();
  loop.stop();
  ssu2.join();
  server.Stop();
  relayThread.join();
  proxy.Join();
  EXPECT_GT(server.sentBytes, 0u);
}

}  // namespace
