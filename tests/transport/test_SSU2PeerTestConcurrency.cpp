// Starting peer tests from the transports manager's thread while the "SSU2"
// thread establishes the session to Bob: a test asked for before the
// session is established waits for it beside what else waits there (an
// introduction, say), one asked for after goes at once, and each start gives
// exactly one test whichever thread wins.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "common/Wait.h"
#include "data/RouterInfo.h"
#include "tools/RecordWriter.h"
#include "transport/ssu2/SSU2.h"

namespace {

using namespace std::chrono_literals;
using namespace i2p::transport;

class QuietServer : public SSU2Server {
 public:
  bool IsInReservedRange(const boost::asio::ip::address&) const override { return false; }
  void PeerConnected(std::shared_ptr<SSU2Session>) override {}
  void PeerDisconnected(std::shared_ptr<SSU2Session>) override {}
};

// Bob's session; its peer tests are counted, not sent.
class BobSession : public SSU2Session {
 public:
  using SSU2Session::SSU2Session;
  void SendPeerTest() override { peerTests++; }
  std::atomic<int> peerTests{0};
};

// The "SSU2" loop on a thread of its own for the life of the object.
class LoopThread {
 public:
  explicit LoopThread(boost::asio::io_context& loop)
      : m_Loop(loop), m_Work(boost::asio::make_work_guard(loop)), m_Thread([&loop] { loop.run(); }) {}
  ~LoopThread() {
    m_Work.reset();
    m_Loop.stop();
    m_Thread.join();
  }

 private:
  boost::asio::io_context& m_Loop;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work;
  std::thread m_Thread;
};

std::shared_ptr<const i2p::data::RouterInfo> BobRecord() {
  ritool::RecordSpec spec;
  ritool::AddressSpec ssu2;
  ssu2.ssu2 = true;
  ssu2.host = "45.43.0.8";
  ssu2.port = 9998;
  ssu2.caps = "4BC";
  spec.addresses.push_back(ssu2);
  const auto bytes = ritool::WriteRecord(ritool::NewRouterKeys(), spec);
  if (bytes.empty()) return nullptr;
  return std::make_shared<const i2p::data::RouterInfo>(bytes.data(), bytes.size());
}

TEST(SSU2PeerTestConcurrency, StartsFromAnotherThreadWhileTheSessionIsEstablished) {
  auto bob = BobRecord();
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(bob->GetSSU2V4Address(), nullptr);
  QuietServer server;
  auto& loop = server.GetService();
  LoopThread ssu2(loop);

  auto session = std::make_shared<BobSession>(server, bob, bob->GetSSU2V4Address());
  std::atomic<int> introductions{0};
  std::atomic<bool> added{false};
  boost::asio::post(loop, [&] {
    session->SetState(eSSU2SessionStateSessionRequestSent);
    server.AddSession(session);
    // an introduction waits for the same session
    session->RunWhenEstablished([&introductions] { introductions++; });
    added = true;
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return added.load(); }, 10s));

  constexpr int kStarts = 40;
  std::atomic<int> started{0};
  std::thread manager([&] {
    for (int i = 0; i < kStarts; i++) {
      server.StartPeerTest(bob, true);
      server.StartPeerTest(bob, false);  // no IPv6 address: nothing
      started++;
    }
  });
  // established half way, as the handshake ends on "SSU2"
  EXPECT_TRUE(testutil::WaitUntil([&] { return started >= kStarts / 2; }, 10s));
  boost::asio::post(loop, [&] { session->Established(); });
  manager.join();

  EXPECT_TRUE(testutil::WaitUntil([&] { return session->peerTests == kStarts; }, 10s)) << session->peerTests;
  EXPECT_EQ(introductions, 1) << "a peer test must not replace what waited for the session";

  std::atomic<bool> ended{false};
  boost::asio::post(loop, [&] {
    session->Terminate();
    ended = true;
  });
  EXPECT_TRUE(testutil::WaitUntil([&] { return ended.load(); }, 10s));
}

}  // namespace
