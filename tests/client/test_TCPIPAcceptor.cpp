// The accept loop of the client tunnels and proxies (TCPIPAcceptor) when the
// process runs out of descriptors for a moment (EMFILE), as a busy router
// may: it logs once per second of waiting and, once descriptors are free,
// serves the connection that waited in the backlog and those after it. It
// used to stop accepting at the first error until the router restarted. A
// stop during the wait ends the loop, and neither a pending accept nor a
// pending wait keeps the service alive. The shortage is real: the process's
// descriptor limit is lowered and filled for a few seconds (in a child
// process of its own in the sanitizer build: InShortageProcess).

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ClientTestHelpers.h"
#include "client/I2PService.h"
#include "common/Descriptors.h"
#include "common/LogCapture.h"
#include "common/Wait.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"

namespace {

using boost::asio::ip::tcp;
using i2p::client::I2PService;
using i2p::client::I2PServiceHandler;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using clienttest::SocketHandler;
using clienttest::TestAcceptor;

// Whether something (a byte, the end) arrives within the deadline. A read
// deadline alone does not end a blocking read of Asio, which polls again.
bool Readable(tcp::socket& s, int seconds = 10) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return poll(&p, 1, seconds * 1000) > 0;
}

// The first byte the far end sends, 0 when it ends or sends nothing in time.
char ReadByte(tcp::socket& s, int seconds = 10) {
  if (!Readable(s, seconds)) return 0;
  char b = 0;
  boost::system::error_code ec;
  size_t n = s.read_some(boost::asio::buffer(&b, 1), ec);
  return n == 1 ? b : 0;
}

bool AcceptedEndsWithoutData(tcp::socket& s) {
  if (!Readable(s)) return false;
  uint8_t b;
  boost::system::error_code ec;
  s.read_some(boost::asio::buffer(&b, 1), ec);
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

// A destination whose thread is the test's own; the acceptors' handlers send
// "x" at once.
class AcceptorShortageTest : public clienttest::DestinationThreadTest {
 protected:
  static std::string Line() {
    return "ServiceAcceptor: Generic TCP/IP accepting daemon closing socket on accept because: " +
           boost::system::error_code(EMFILE, boost::system::system_category()).message();
  }
  size_t Lines(testutil::LogCapture& log) {
    log.Flush();
    size_t n = 0;
    for (auto& l : log.Lines()) n += l.find(Line()) != std::string::npos;
    return n;
  }
  std::shared_ptr<TestAcceptor> Greeter() {
    auto acceptor = std::make_shared<TestAcceptor>("127.0.0.1", 0, m_Dest);
    std::weak_ptr<I2PService> weak = acceptor;
    acceptor->make = [this, weak](std::shared_ptr<tcp::socket> s) -> std::shared_ptr<I2PServiceHandler> {
      m_Made++;
      boost::system::error_code ec;
      boost::asio::write(*s, boost::asio::buffer("x", 1), ec);
      return std::make_shared<SocketHandler>(weak.lock(), s, m_Ended);
    };
    return acceptor;
  }
  tcp::endpoint At(i2p::client::TCPIPAcceptor& acceptor) {
    return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), acceptor.GetLocalEndpoint().port());
  }

  std::atomic<int> m_Made{0}, m_Ended{0};
  boost::asio::io_context m_ClientIo;
};

TEST_F(AcceptorShortageTest, TheAcceptorGoesOnWhenDescriptorsRunOutAndServesTheConnectionThatWaited) {
  if (!testutil::InShortageProcess()) return;  // run in a child process, checked here
  testutil::LogCapture log;
  auto acceptor = Greeter();
  acceptor->Start();
  tcp::socket client(m_ClientIo);
  client.open(tcp::v4());  // its descriptor before they run out
  OnDestinationThread([] {});  // the loop's first accept is pending
  {
    testutil::DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.Exhausted());
    client.connect(At(*acceptor));  // waits in the backlog
    ASSERT_TRUE(log.WaitFor(Line()));
    std::this_thread::sleep_for(2500ms);
  }
  EXPECT_EQ(ReadByte(client), 'x');
  // counted once the shortage is over: it ended the errors
  size_t lines = Lines(log);
  EXPECT_GE(lines, 2u);  // it tried again
  EXPECT_LE(lines, 4u);  // once a second, not at once
  EXPECT_EQ(m_Made, 1);
  EXPECT_TRUE(testutil::WaitUntil([&] { return acceptor->GetNumHandlers() == 1; }, 10s));
  tcp::socket next(m_ClientIo);
  next.connect(At(*acceptor));
  EXPECT_EQ(ReadByte(next), 'x');
  EXPECT_EQ(m_Made, 2);
  acceptor->Stop();
  EXPECT_TRUE(testutil::WaitUntil([&] { return m_Ended == 2; }, 10s));
}

TEST_F(AcceptorShortageTest, AStopDuringTheWaitLeavesNothingAcceptedAndNothingHeld) {
  if (!testutil::InShortageProcess()) return;  // run in a child process, checked here
  testutil::LogCapture log;
  auto acceptor = Greeter();
  acceptor->Start();
  tcp::endpoint at = At(*acceptor);
  tcp::socket client(m_ClientIo);
  client.open(tcp::v4());
  OnDestinationThread([] {});
  {
    testutil::DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.Exhausted());
    client.connect(at);
    ASSERT_TRUE(log.WaitFor(Line()));
    auto t0 = Clock::now();
    acceptor->Stop();
    EXPECT_LT(Clock::now() - t0, 500ms);  // on the destination's thread, which runs
  }
  // past the end of the wait: nothing accepts the connection that waited
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(m_Made, 0);
  EXPECT_TRUE(AcceptedEndsWithoutData(client));
  tcp::socket late(m_ClientIo);
  boost::system::error_code ec;
  late.connect(at, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
  EXPECT_EQ(Lines(log), 1u);
  std::weak_ptr<TestAcceptor> weak = acceptor;
  acceptor.reset();
  EXPECT_TRUE(weak.expired());
}

// Neither a pending accept nor a pending wait holds the service: dropped
// without a Stop, it is destroyed at once, which stops it.
TEST_F(AcceptorShortageTest, AnAcceptorDroppedWhileItWaitsIsDestroyedAndFreesItsPort) {
  if (!testutil::InShortageProcess()) return;  // run in a child process, checked here
  testutil::LogCapture log;
  auto acceptor = Greeter();
  acceptor->Start();
  tcp::endpoint at = At(*acceptor);
  std::weak_ptr<TestAcceptor> weak = acceptor;
  tcp::socket client(m_ClientIo);
  client.open(tcp::v4());
  OnDestinationThread([] {});
  {
    testutil::DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.Exhausted());
    client.connect(at);
    ASSERT_TRUE(log.WaitFor(Line()));
    OnDestinationThread([] {});  // the error's handler is done: the loop waits
    acceptor.reset();
    EXPECT_TRUE(weak.expired());
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(m_Made, 0);
  EXPECT_TRUE(AcceptedEndsWithoutData(client));
  tcp::socket late(m_ClientIo);
  boost::system::error_code ec;
  late.connect(at, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

TEST_F(AcceptorShortageTest, AnAcceptorDroppedWithoutAStopIsDestroyedAndFreesItsPort) {
  auto acceptor = Greeter();
  acceptor->Start();
  tcp::endpoint at = At(*acceptor);
  {
    tcp::socket client(m_ClientIo);
    client.connect(at);
    EXPECT_EQ(ReadByte(client), 'x');
  }
  OnDestinationThread([] {});  // the accept's handler is done
  std::weak_ptr<TestAcceptor> weak = acceptor;
  acceptor.reset();
  EXPECT_TRUE(weak.expired());
  tcp::socket late(m_ClientIo);
  boost::system::error_code ec;
  late.connect(at, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

}  // namespace
