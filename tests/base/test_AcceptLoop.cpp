// The accept loop of every local listener: it goes on after accept errors,
// waits a second when descriptors run out and serves the connection that
// waited meanwhile, and a stopped loop accepts nothing. The shortage is real:
// the process's descriptor limit is lowered and filled for a few seconds
// (in a child process of its own in the sanitizer build: InShortageProcess).

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/AcceptLoop.h"
#include "base/ClosingListener.h"
#include "common/Descriptors.h"
#include "common/LogCapture.h"
#include "common/Loopback.h"
#include "common/Wait.h"

namespace {

using boost::asio::ip::tcp;
using i2p::util::AcceptLoop;
using namespace std::chrono_literals;

const std::string kTooManyFiles = boost::system::error_code(EMFILE, boost::system::system_category()).message();

size_t CountLines(testutil::LogCapture& log, const std::string& text) {
  log.Flush();
  auto lines = log.Lines();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Whether something (a byte, the end) arrives within the deadline. A read
// deadline alone does not end a blocking read of Asio, which polls again.
bool Readable(tcp::socket& s, int seconds) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return poll(&p, 1, seconds * 1000) > 0;
}

// The first byte the far end sends, 0 when it ends or sends nothing within
// the deadline.
char ReadByte(tcp::socket& s, int seconds = 10) {
  if (!Readable(s, seconds)) return 0;
  char b = 0;
  boost::system::error_code ec;
  size_t n = s.read_some(boost::asio::buffer(&b, 1), ec);
  return n == 1 ? b : 0;
}

bool EndsWithoutData(tcp::socket& s, int seconds = 10) {
  if (!Readable(s, seconds)) return false;
  char b;
  boost::system::error_code ec;
  s.read_some(boost::asio::buffer(&b, 1), ec);
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

// A loop on 127.0.0.1 run by a thread of its own: it writes "x" to each
// socket it accepts and closes it; errors are counted and logged as
// "LoopTest: Accept error: " message.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(true); }
  void TearDown() override {
    if (m_Loop) Stop();
    Join();
  }

  void Make(bool listen) {
    m_Acceptor = std::make_shared<tcp::acceptor>(m_Io);
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    m_Acceptor->open(ep.protocol());
    m_Acceptor->bind(ep);
    if (listen) m_Acceptor->listen();
    m_At = m_Acceptor->local_endpoint();
    m_Loop = AcceptLoop::Create(
        m_Acceptor,
        [this](AcceptLoop::Socket socket) {
          m_Accepted++;
          if (m_Throws > 0) {
            m_Throws--;
            throw std::runtime_error("handler failed");
          }
          boost::system::error_code ec;
          boost::asio::write(socket, boost::asio::buffer("x", 1), ec);
          socket.close(ec);
        },
        [this](const boost::system::error_code& ec) {
          {
            std::lock_guard<std::mutex> l(m_Mutex);
            m_Errors.push_back(ec);
          }
          LogPrint(eLogError, "LoopTest: Accept error: ", ec.message());
        });
  }
  // The first accept is pending before the thread runs, which ends when the
  // loop has nothing pending any more. Returns once the thread runs.
  void Run() {
    m_Loop->Start();
    std::promise<void> running;
    boost::asio::post(m_Io, [&running] { running.set_value(); });
    // as a destination's thread does, what escapes a handler is caught and
    // the service runs on
    m_Thread = std::thread([this] {
      for (;;) {
        try {
          m_Io.run();
          return;
        } catch (std::exception&) {
          m_Thrown++;
        }
      }
    });
    running.get_future().wait();
  }
  // On the loop's thread while it runs, else here.
  void Stop() {
    if (!m_Thread.joinable() || m_Io.stopped()) {
      m_Loop->Stop();
      return;
    }
    std::promise<void> done;
    boost::asio::post(m_Io, [&] {
      m_Loop->Stop();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
  // true when the thread ended within the deadline
  bool Join(std::chrono::milliseconds deadline = 5s) {
    if (!m_Thread.joinable()) return true;
    bool ended = testutil::WaitUntil([this] { return m_Io.stopped(); }, deadline);
    if (!ended) m_Io.stop();
    m_Thread.join();
    return ended;
  }
  size_t Errors() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Errors.size();
  }
  boost::system::error_code FirstError() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Errors.empty() ? boost::system::error_code() : m_Errors.front();
  }

  boost::asio::io_context m_Io;
  std::shared_ptr<tcp::acceptor> m_Acceptor;
  tcp::endpoint m_At;
  std::shared_ptr<AcceptLoop> m_Loop;
  std::thread m_Thread;
  std::atomic<int> m_Accepted{0};
  std::atomic<int> m_Throws{0}, m_Thrown{0};
  std::mutex m_Mutex;
  std::vector<boost::system::error_code> m_Errors;
  boost::asio::io_context m_ClientIo;
};

TEST_F(LoopTest, AcceptsEveryConnection) {
  Run();
  for (int i = 0; i < 3; i++) {
    tcp::socket client(m_ClientIo);
    client.connect(m_At);
    EXPECT_EQ(ReadByte(client), 'x');
  }
  EXPECT_EQ(m_Accepted, 3);
  EXPECT_EQ(Errors(), 0u);
}

TEST_F(LoopTest, AHandlerThatThrowsDoesNotEndTheLoop) {
  m_Throws = 1;
  Run();
  {
    tcp::socket client(m_ClientIo);
    client.connect(m_At);
    EXPECT_TRUE(EndsWithoutData(client));  // its socket went with the handler
  }
  tcp::socket next(m_ClientIo);
  next.connect(m_At);
  EXPECT_EQ(ReadByte(next), 'x');
  EXPECT_EQ(m_Accepted, 2);
  EXPECT_EQ(m_Thrown, 1);
}

TEST_F(LoopTest, OutOfDescriptorsItWaitsASecondAndThenServesTheConnectionThatWaited) {
  if (!testutil::InShortageProcess()) return;  // run in a child process, checked here
  testutil::LogCapture log;
  Run();
  tcp::socket client(m_ClientIo);
  client.open(tcp::v4());  // its descriptor before they run out
  testutil::DescriptorExhaustion exhaustion;
  ASSERT_TRUE(exhaustion.Exhausted());
  client.connect(m_At);  // waits in the backlog
  ASSERT_TRUE(testutil::WaitUntil([this] { return Errors() >= 1; }, 5s));
  EXPECT_EQ(FirstError().value(), EMFILE);
  // one failed accept, and one report, per second of waiting: not a report
  // per retry at once, and not a loop that gave up after the first
  std::this_thread::sleep_for(2500ms);
  size_t errors = Errors();
  EXPECT_GE(errors, 2u);
  EXPECT_LE(errors, 4u);
  exhaustion.Release();
  EXPECT_EQ(ReadByte(client), 'x');
  EXPECT_EQ(m_Accepted, 1);
  size_t lines = CountLines(log, "LoopTest: Accept error: " + kTooManyFiles);
  EXPECT_GE(lines, errors);
  EXPECT_LE(lines, errors + 1);  // one more wait may have begun meanwhile
  // and it goes on as before
  tcp::socket next(m_ClientIo);
  next.connect(m_At);
  EXPECT_EQ(ReadByte(next), 'x');
}

TEST_F(LoopTest, AStopDuringTheWaitEndsTheLoop) {
  if (!testutil::InShortageProcess()) return;  // run in a child process, checked here
  Run();
  tcp::socket client(m_ClientIo);
  client.open(tcp::v4());
  std::weak_ptr<AcceptLoop> weak = m_Loop;
  {
    testutil::DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.Exhausted());
    client.connect(m_At);
    ASSERT_TRUE(testutil::WaitUntil([this] { return Errors() >= 1; }, 5s));
    Stop();
  }
  // nothing is pending any more: the thread runs out of work at once, long
  // before the wait would have ended, and lets the loop go
  EXPECT_TRUE(Join(500ms));
  m_Loop.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(EndsWithoutData(client));
  EXPECT_EQ(m_Accepted, 0);
  EXPECT_EQ(Errors(), 1u);
}

TEST_F(LoopTest, AStoppedLoopAcceptsNothing) {
  Run();
  {
    tcp::socket client(m_ClientIo);
    client.connect(m_At);
    EXPECT_EQ(ReadByte(client), 'x');
  }
  Stop();
  EXPECT_TRUE(Join());
  m_Loop->Start();  // a stopped loop does not start again
  EXPECT_FALSE(m_Acceptor->is_open());
  tcp::socket late(m_ClientIo);
  boost::system::error_code ec;
  late.connect(m_At, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
  EXPECT_EQ(m_Accepted, 1);
}

TEST_F(LoopTest, ALoopStoppedBeforeItStartsAcceptsNothing) {
  m_Loop->Stop();
  Run();
  EXPECT_TRUE(Join());
  tcp::socket late(m_ClientIo);
  boost::system::error_code ec;
  late.connect(m_At, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
  EXPECT_EQ(m_Accepted, 0);
}

// An acceptor that is bound but does not listen: every accept fails at once.
class NotListeningLoopTest : public LoopTest {
 protected:
  void SetUp() override { Make(false); }
};

// An error that comes back at once each time neither ends the loop nor makes
// it spin: it waits too.
TEST_F(NotListeningLoopTest, AnErrorThatComesBackAtOnceIsTriedAgainOnceASecond) {
  Run();
  ASSERT_TRUE(testutil::WaitUntil([this] { return Errors() >= 1; }, 5s));
  EXPECT_EQ(FirstError(), boost::asio::error::invalid_argument);
  std::this_thread::sleep_for(2500ms);
  EXPECT_GE(Errors(), 2u);
  EXPECT_LE(Errors(), 4u);
  Stop();
  EXPECT_TRUE(Join(500ms));
}

TEST(AcceptLoop, ErrorsOfTheOneConnectionAreTriedAgainAtOnceAndShortagesAfterAWait) {
  auto sys = [](int e) { return boost::system::error_code(e, boost::system::system_category()); };
  for (int e : {ECONNABORTED, EPROTO, ENETDOWN, EHOSTUNREACH, ENETUNREACH, EPERM, ECONNRESET, EINTR})
    EXPECT_TRUE(i2p::util::IsTransientAcceptError(sys(e))) << e;
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, EINVAL, EBADF})
    EXPECT_FALSE(i2p::util::IsTransientAcceptError(sys(e))) << e;
  EXPECT_FALSE(i2p::util::IsTransientAcceptError(boost::asio::error::eof));
}

// The stand-in listener of the console and the protocol servers keeps its
// own words in the log and closes the connection that waited.
TEST(ClosingListener, OutOfDescriptorsItLogsOncePerWaitAndThenClosesTheConnectionThatWaited) {
  if (!testutil::InShortageProcess()) return;  // run in a child process, checked here
  testutil::LogCapture log;
  uint16_t port = testutil::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  i2p::util::ClosingListener listener("127.0.0.1", port, "AcceptTest");
  listener.Start();
  boost::asio::io_context io;
  tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
  {
    // the listener's thread runs and has closed a connection once
    tcp::socket first(io);
    first.connect(at);
    ASSERT_TRUE(EndsWithoutData(first));
  }
  tcp::socket client(io);
  client.open(tcp::v4());
  const std::string line = "AcceptTest: Accept error: " + kTooManyFiles;
  {
    testutil::DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.Exhausted());
    client.connect(at);
    ASSERT_TRUE(log.WaitFor(line));
    std::this_thread::sleep_for(2500ms);
  }
  EXPECT_TRUE(EndsWithoutData(client));
  // counted once the shortage is over: it ended the errors
  size_t lines = CountLines(log, line);
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 4u);
  tcp::socket next(io);
  next.connect(at);
  EXPECT_TRUE(EndsWithoutData(next));
  listener.Stop();
  tcp::socket late(io);
  boost::system::error_code ec;
  late.connect(at, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
}

TEST(ClosingListener, AStopDuringTheWaitIsQuickAndFreesThePort) {
  if (!testutil::InShortageProcess()) return;  // run in a child process, checked here
  testutil::LogCapture log;
  uint16_t port = testutil::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  auto listener = std::make_unique<i2p::util::ClosingListener>("127.0.0.1", port, "AcceptTest");
  listener->Start();
  boost::asio::io_context io;
  tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
  {
    tcp::socket first(io);
    first.connect(at);
    ASSERT_TRUE(EndsWithoutData(first));
  }
  tcp::socket client(io);
  client.open(tcp::v4());
  {
    testutil::DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.Exhausted());
    client.connect(at);
    ASSERT_TRUE(log.WaitFor("AcceptTest: Accept error: " + kTooManyFiles));
    auto t0 = std::chrono::steady_clock::now();
    listener->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  }
  tcp::socket late(io);
  boost::system::error_code ec;
  late.connect(at, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_refused);
  // and the port is free for a listener made again at once
  EXPECT_NO_THROW(i2p::util::ClosingListener("127.0.0.1", port, "AcceptTest"));
}

}  // namespace
