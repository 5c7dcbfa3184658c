// The accept loop runs on its listener's thread while the owner starts and
// stops it from another: the stand-in listener started and stopped while
// connections arrive, and a loop stopped from another thread while it waits
// out an accept error.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/AcceptLoop.h"
#include "base/ClosingListener.h"
#include "common/Loopback.h"
#include "common/Wait.h"

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

TEST(AcceptLoopConcurrency, AListenerStartedAndStoppedWhileConnectionsArrive) {
  uint16_t port = testutil::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
  std::atomic<bool> done{false};
  std::atomic<int> connected{0};
  std::thread connector([&] {
    boost::asio::io_context io;
    while (!done) {
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(at, ec);
      if (!ec) connected++;
    }
  });
  for (int round = 0; round < 30; round++) {
    std::unique_ptr<i2p::util::ClosingListener> listener;
    // the port of the last round's listener is free at once; a connector's
    // socket may hold it for a moment as its own port, though
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          try {
            listener = std::make_unique<i2p::util::ClosingListener>("127.0.0.1", port, "AcceptConc");
            return true;
          } catch (std::exception&) {
            return false;
          }
        },
        5s));
    int before = connected;
    listener->Start();
    listener->Start();  // once is enough
    testutil::WaitUntil([&] { return connected > before; }, 1s);
    if (round % 2) listener->Stop();  // else the destructor stops it
  }
  done = true;
  connector.join();
  EXPECT_GT(connected, 0);
}

// An acceptor that is bound and does not listen fails every accept at once,
// so the loop waits a second after each: the Stop comes during a wait.
TEST(AcceptLoopConcurrency, ALoopStoppedFromAnotherThreadWhileItWaits) {
  boost::asio::io_context io;
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor->open(ep.protocol());
  acceptor->bind(ep);
  std::atomic<int> errors{0};
  auto loop = i2p::util::AcceptLoop::Create(
      acceptor, [](i2p::util::AcceptLoop::Socket) {}, [&](const boost::system::error_code&) { errors++; });
  std::weak_ptr<i2p::util::AcceptLoop> weak = loop;
  auto work = boost::asio::make_work_guard(io);
  std::promise<void> ended;
  std::thread runner([&] {
    io.run();
    ended.set_value();
  });
  boost::asio::post(io, [loop] { loop->Start(); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return errors >= 1; }, 5s));
  boost::asio::post(io, [loop] { loop->Stop(); });
  loop.reset();
  work.reset();
  // nothing is left pending: the thread ends long before the wait would
  EXPECT_EQ(ended.get_future().wait_for(500ms), std::future_status::ready);
  runner.join();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(errors, 1);
}

}  // namespace
