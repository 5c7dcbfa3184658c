// The parts of the SSU2 server that several threads share: the receive
// thread filling the queue that "SSU2" drains, the tables that other threads
// read under their mutexes, and sessions' intermediate queues filled from
// other threads. A server with a fixed intro key on 127.0.0.1; a thread of
// the test runs the "SSU2" loop.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "common/Wait.h"
#include "data/PrivateKeys.h"
#include "i2np/I2NPProtocol.h"
#include "transport/ssu2/SSU2.h"

namespace {

using namespace std::chrono_literals;
using namespace i2p::transport;
using boost::asio::ip::udp;

class SharedServer : public SSU2Server {
 public:
  SharedServer() { std::memset(m_IntroKey, 0x3C, sizeof(m_IntroKey)); }
  ~SharedServer() override { Stop(); }

  using SSU2Server::m_ReceiveService;
  using SSU2Server::m_SocketV4;
  using SSU2Server::OpenSocket;
  using SSU2Server::Receive;

  const uint8_t* GetIntroKey() const override { return m_IntroKey; }
  bool IsInReservedRange(const boost::asio::ip::address&) const override { return false; }
  std::shared_ptr<SSU2Session> CreateIncomingSession() override {
    incoming++;
    return SSU2Server::CreateIncomingSession();
  }
  void PeerConnected(std::shared_ptr<SSU2Session>) override {}
  void PeerDisconnected(std::shared_ptr<SSU2Session>) override { disconnected++; }
  void UpdateReceivedBytes(uint64_t numBytes) override { receivedBytes += numBytes; }

  std::atomic<int> incoming{0}, disconnected{0};
  std::atomic<uint64_t> receivedBytes{0};

 private:
  uint8_t m_IntroKey[32];
};

i2p::data::PrivateKeys NewKeys() {
  return i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                  i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
}

TEST(SSU2Concurrency, ReceivingTablesAndQueuesAcrossThreads) {
  SharedServer server;
  auto& socket = server.OpenSocket(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(socket.is_open());
  const auto serverEp = socket.local_endpoint();
  boost::asio::post(server.m_ReceiveService.GetIOService(), [&] { server.Receive(server.m_SocketV4); });
  server.m_ReceiveService.Start();

  auto& loop = server.GetService();
  auto work = boost::asio::make_work_guard(loop);
  std::thread ssu2([&] { loop.run(); });

  // a session known by router that other threads look up and feed
  auto keys = NewKeys();
  const auto hash = keys.GetPublic()->GetIdentHash();
  auto otherKeys = NewKeys();
  auto session = std::make_shared<SSU2Session>(server);
  session->SetSourceConnID(42);
  session->SetRemoteIdentity(keys.GetPublic());
  session->SetRemoteEndpoint(udp::endpoint(boost::asio::ip::make_address("10.9.9.9"), 9999));
  boost::asio::post(loop, [&] {
    session->SetState(eSSU2SessionStateSessionCreatedSent);
    server.AddSession(session);
  });

  constexpr int kDatagrams = 500, kMessages = 400;
  std::atomic<int> dropped{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    boost::asio::io_context io;
    udp::socket client(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::vector<uint8_t> d(60, 0x77);
    // in bursts that the socket's buffer holds whatever the receiver's pace
    for (int i = 1; i <= kDatagrams; i++) {
      d[10] = static_cast<uint8_t>(i);
      client.send_to(boost::asio::buffer(d), serverEp);
      if (i % 20 == 0 && !testutil::WaitUntil([&] { return server.receivedBytes >= i * 60u; }, 10s)) return;
    }
  });
  std::thread feeder([&] {
    for (int i = 0; i < kMessages; i++) {
      auto m = i2p::NewI2NPShortMessage();
      m->FillI2NPMessageHeader(i2p::eI2NPDeliveryStatus);
      m->dropCallback = [&dropped] { dropped++; };
      std::list<std::shared_ptr<i2p::I2NPMessage> > msgs = {m};
      session->SendI2NPMessages(msgs);
    }
  });
  std::thread reader([&] {
    const udp::endpoint ep(boost::asio::ip::make_address("10.9.9.9"), 9999);
    while (!stop) {
      server.FindSession(hash);
      server.FindSession(otherKeys.GetPublic()->GetIdentHash());
      server.IsConnectedRecently(ep, true);
      server.FindPendingOutgoingSession(ep);
      server.GetLosses();  // counted by the receive thread and "SSU2"
    }
  });
  std::thread churn([&] {
    // sessions come and go on "SSU2" while the reader looks them up
    for (uint64_t id = 100; id < 200; id++) {
      auto other = std::make_shared<SSU2Session>(server);
      other->SetSourceConnID(id);
      other->SetRemoteIdentity(otherKeys.GetPublic());
      boost::asio::post(loop, [&server, other] {
        server.AddSession(other);
        other->Done();
      });
    }
  });

  sender.join();
  feeder.join();
  churn.join();
  EXPECT_TRUE(testutil::WaitUntil([&] { return server.receivedBytes == kDatagrams * 60; }, 10s))
      << server.receivedBytes;
  EXPECT_TRUE(testutil::WaitUntil([&] { return server.incoming == kDatagrams; }, 10s)) << server.incoming;
  EXPECT_EQ(server.GetLosses().queueFull, 0u);
  stop = true;
  reader.join();

  // everything queued waits in the session (no data phase) until it ends
  boost::asio::post(loop, [&] { session->Terminate(); });
  EXPECT_TRUE(testutil::WaitUntil([&] { return dropped == kMessages; }, 10s)) << dropped;
  EXPECT_TRUE(testutil::WaitUntil([&] { return server.disconnected == 101; }, 10s)) << server.disconnected;
  work.reset();
  loop.stop();
  ssu2.join();
}

}  // namespace
