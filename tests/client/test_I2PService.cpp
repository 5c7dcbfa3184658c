// The service frame on a destination whose thread is the test's own: the
// wait for a ready destination, idle closing, the accept loop and the pipe
// between two sockets.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "AddressBookTestHelpers.h"
#include "ClientTestHelpers.h"
#include "ServiceTestAccess.h"
#include "base/Timestamp.h"
#include "client/AddressBook.h"
#include "data/Blinding.h"
#include "common/LogCapture.h"
#include "common/Loopback.h"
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

// Blocking reads that give up after a generous while.
void SetReadDeadline(tcp::socket& s, int seconds = 30) {
  timeval tv{seconds, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// Reads one byte and reports true only if the connection ended instead. A byte that arrives leaves
// ec clear and gives false, as does an error other than these two. A reset counts as an end
// because a socket closed with unread input may answer with a reset rather than an orderly close.
bool EndsWithoutData(tcp::socket& s) {
  SetReadDeadline(s);
  uint8_t b;
  boost::system::error_code ec;
  s.read_some(boost::asio::buffer(&b, 1), ec);
  return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
}

using ServiceTest = clienttest::DestinationThreadTest;

// Stream requests with a fake destination that is ready when told.
class ReadyTest : public ServiceTest {
 protected:
  // The base set-up runs first because the service is built on its m_Dest. The stream source then
  // replaces the real destination's answers: readiness comes from m_Ready, a request by hash is
  // recorded and answered with no stream, and requests by blinded key have no callback.
  void SetUp() override {
    ServiceTest::SetUp();
    m_Service = std::make_shared<clienttest::RecordingService>(m_Dest);
    m_Service->SetStreamSource({[this] { return m_Ready.load(); },
                                [this](i2p::client::StreamRequestComplete cb, const i2p::data::IdentHash&, uint16_t port) {
                                  {
                                    // The lock is released before cb runs, because the callback
                                    // given in Request takes the same mutex on the same thread,
                                    // and a std::mutex locked twice by one thread would hang the
                                    // test.
                                    std::lock_guard<std::mutex> l(m_Mutex);
                                    m_Requested.push_back(port);
                                  }
                                  cb(nullptr);
                                },
                                nullptr});
  }
  void TearDown() override {
    // The service goes before the base tears down the destination it was built on.
    m_Service.reset();
    ServiceTest::TearDown();
  }
  // Makes the request on the destination's thread and returns once CreateStream has returned
  // there. A request answered at once is therefore already counted when Request returns, which the
  // checks after Request(4) and Request(7) rely on.
  void Request(uint16_t port) {
    OnDestinationThread([this, port] {
      m_Service->CreateStream(
          [this, port](std::shared_ptr<i2p::stream::Stream>) {
            std::lock_guard<std::mutex> l(m_Mutex);
            // The answer is stored with its time of arrival, so a test can measure the wait
            // without the delay of its own polling.
            m_Answered.push_back({port, Clock::now()});
          },
          i2p::data::IdentHash(), port);
    });
  }
  size_t Answered() {
    std::lock_guard<std::mutex> l(m_Mutex);
    return m_Answered.size();
  }

  std::shared_ptr<clienttest::RecordingService> m_Service;
  // Atomic because the test's timer sets it while the service polls it from the destination's
  // side.
  std::atomic<bool> m_Ready{false};
  // Guards the two vectors below. The tests look into them directly only after the awaited
  // requests have been answered.
  std::mutex m_Mutex;
  std::vector<uint16_t> m_Requested;
  std::vector<std::pair<uint16_t, Clock::time_point> > m_Answered;
};

// m_Ready stays false throughout, so the one possible outcome is the deadline of five seconds.
TEST_F(ReadyTest, ANeverReadyDestinationTimesOutAfterFourToSixSeconds) {
  testutil::LogCapture log;
  m_Service->SetConnectTimeout(5);
  auto start = Clock::now();
  Request(1);
  ASSERT_TRUE(testutil::WaitUntil([&] { return Answered() == 1; }, 20s));
  auto waited = m_Answered[0].second - start;
  // The deadline is kept in whole monotonic seconds and checked by a timer
  // that ticks once a second: a request made late in a second, whose ticks
  // run a little late each, reaches its deadline second at the fourth tick,
  // just over four seconds after it was made.
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 10s);  // six and the load of a sanitizer run
  // A request that runs out of time is answered without the source ever being asked for a stream.
  EXPECT_TRUE(m_Requested.empty());
  EXPECT_TRUE(log.Contains("warn - I2PService::CreateStream() "));
}

TEST_F(ReadyTest, WaitingRequestsGoInOrderOnceTheDestinationIsReady) {
  m_Service->SetConnectTimeout(5);
  auto start = Clock::now();
  for (uint16_t port : {1, 2, 3}) Request(port);
  // The timer is armed after start was taken and after the three requests were made. They have to
  // queue, and the first answer can't come less than two seconds after start.
  boost::asio::steady_timer readyAfter(m_Io, 2s);
  readyAfter.async_wait([this](const boost::system::error_code&) { m_Ready = true; });
  ASSERT_TRUE(testutil::WaitUntil([&] { return Answered() == 3; }, 20s));
  EXPECT_EQ(m_Requested, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_GE(m_Answered[0].second - start, 2s);
  // a request while ready does not wait
  Request(4);
  EXPECT_EQ(Answered(), 4u);
}

// No connect timeout is set here and m_Ready is still false, yet the request reaches the source at
// once: without a timeout, readiness doesn't hold a request back.
TEST_F(ReadyTest, WithoutATimeOutTheDestinationIsAskedAtOnce) {
  Request(7);
  EXPECT_EQ(m_Requested, std::vector<uint16_t>{7});
  EXPECT_EQ(Answered(), 1u);
}

TEST_F(ReadyTest, StoppingFailsTheWaitingRequests) {
  testutil::LogCapture log;
  // Thirty seconds is well beyond the ten the test waits below, so an answer in time can only come
  // from ClearHandlers and not from the deadline.
  m_Service->SetConnectTimeout(30);
  Request(1);
  m_Service->ClearHandlers();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Answered() == 1; }, 10s));
  EXPECT_TRUE(m_Requested.empty());
  EXPECT_TRUE(log.Contains("warn - I2PService::CreateStream() "));
}

TEST(ServiceSettings, CloseIdleTimeIsOffOrAtLeastThirtySeconds) {
  clienttest::UseOptions();
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 0, true);
  boost::asio::io_context io;
  auto dest = std::make_shared<i2p::client::ClientDestination>(io, keys, false);
  auto service = std::make_shared<I2PService>(dest);
  // A service counts itself on its destination when it is made and takes the count back when it is
  // destroyed, as the check for 0 at the end shows.
  EXPECT_EQ(dest->GetRefCounter(), 1);
  // Pairs of the value given and the value kept, in milliseconds. Zero switches idle closing off,
  // anything from 1 to 29999 is raised to 30000, and larger values stay as they are.
  for (auto [given, stored] : std::vector<std::pair<uint64_t, uint64_t> >{
           {0, 0}, {1, 30000}, {29999, 30000}, {30000, 30000}, {45000, 45000}}) {
    service->SetCloseIdleTime(given);
    EXPECT_EQ(service->GetCloseIdleTime(), stored) << given;
  }
  service.reset();
  EXPECT_EQ(dest->GetRefCounter(), 0);
}

TEST_F(ServiceTest, IdleChecksComeEveryHalfTheCloseIdleTime) {
  using Access = i2p::client::I2PServiceTestAccess;
  auto service = std::make_shared<I2PService>(m_Dest);
  service->SetCloseIdleTime(45000);
  service->Start();
  std::chrono::steady_clock::duration first, second;
  bool idleAfterRecentActivity = true, idleAfterSilence = false;
  // The whole sequence runs as one task on the destination's thread, so the service's own timer
  // handler can't come between a check and the reading of its result.
  OnDestinationThread([&] {
    first = Access::NextIdleCheck(*service);
    Access::IdleCheck(*service);  // activity just now: checks again
    second = Access::NextIdleCheck(*service);
    idleAfterRecentActivity = m_Dest->IsIdling();
    // Puts the last activity 45001 ms into the past, one more than the limit of 45000, so the next
    // check finds the silence too long without the test waiting for it.
    Access::LastActivity(*service, i2p::util::GetMonotonicMilliseconds() - 45001);
    Access::IdleCheck(*service);
    idleAfterSilence = m_Dest->IsIdling();
  });
  // Half of 45000 ms is 22500 ms. The time left can only have shrunk since the timer was set, so
  // that is the upper bound, and 500 ms are allowed for the steps between setting and reading.
  for (auto d : {first, second}) {
    EXPECT_LE(d, 22500ms);
    EXPECT_GT(d, 22000ms);
  }
  EXPECT_FALSE(idleAfterRecentActivity);
  EXPECT_TRUE(idleAfterSilence);
  service->Stop();
}

TEST_F(ServiceTest, StreamsByNameAndByAddress) {
  auto service = std::make_shared<I2PService>(m_Dest);
  std::vector<std::string> asked;
  int answered = 0;
  // Each callback notes which kind of request arrived, with its key and port, and answers with no
  // stream. The text in asked therefore shows whether an address was resolved to a plain hash or
  // to a blinded key.
  service->SetStreamSource(
      {[] { return true; },
       [&](i2p::client::StreamRequestComplete cb, const i2p::data::IdentHash& h, uint16_t port) {
         asked.push_back("hash " + h.ToBase32() + ":" + std::to_string(port));
         cb(nullptr);
       },
       [&](i2p::client::StreamRequestComplete cb, std::shared_ptr<const i2p::data::BlindedPublicKey> key, uint16_t port) {
         asked.push_back("blinded " + key->ToB33() + ":" + std::to_string(port));
         cb(nullptr);
       }});
  // One identity gives both forms of address: b32 from its hash and b33 from its blinded public
  // key. Each is entered in the address book under a name and is also used directly as a host
  // name.
  auto id = booktest::MakeIdentity();
  std::string b32 = id->GetIdentHash().ToBase32();
  std::string b33 = i2p::data::BlindedPublicKey(id).ToB33();
  auto& book = i2p::client::context.GetAddressBook();
  book.InsertAddress("service-named.i2p", b32 + ".b32.i2p");
  book.InsertAddress("service-blinded.i2p", b33 + ".b32.i2p");
  struct Case {
    std::string name;
    std::string asked;  // empty: refused at once
  } cases[] = {
      {"service-named.i2p", "hash " + b32 + ":80"},
      {b32 + ".b32.i2p", "hash " + b32 + ":80"},
      {"service-blinded.i2p", "blinded " + b33 + ":80"},
      {b33 + ".b32.i2p", "blinded " + b33 + ":80"},
      {"service-missing.i2p", ""},
  };
  for (const auto& c : cases) {
    testutil::LogCapture log;
    asked.clear();
    // Both records start afresh for each case, so a second answer or a stray request can't be
    // hidden by an earlier case.
    answered = 0;
    OnDestinationThread([&] { service->CreateStream([&](std::shared_ptr<i2p::stream::Stream>) { answered++; }, c.name, 80); });
    // The completion is called exactly once in the refused case too. A caller with an unknown name
    // gets its null stream instead of waiting.
    EXPECT_EQ(answered, 1) << c.name;
    EXPECT_EQ(asked, c.asked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.asked}) << c.name;
    if (c.asked.empty())
      EXPECT_TRUE(log.Contains("warn - I2PService: Remote destination not found: " + c.name));
  }
  asked.clear();
  // This overload takes an address that is already resolved, so no name is looked up. The ports 81
  // and 82 tell the two requests apart in asked.
  OnDestinationThread([&] {
    service->CreateStream([&](std::shared_ptr<i2p::stream::Stream>) { answered++; },
                          std::make_shared<const i2p::client::Address>(b33), 81);
    service->CreateStream([&](std::shared_ptr<i2p::stream::Stream>) { answered++; },
                          std::make_shared<const i2p::client::Address>(id->GetIdentHash()), 82);
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"blinded " + b33 + ":81", "hash " + b32 + ":82"}));
}

TEST_F(ServiceTest, IdleClosingIsRefusedOnASharedDestination) {
  auto first = std::make_shared<I2PService>(m_Dest);
  // The second service is never started. Its existence is enough to make the destination a shared
  // one, and closing that when one service is idle would cut off the other.
  auto second = std::make_shared<I2PService>(m_Dest);
  first->SetCloseIdleTime(30000);
  testutil::LogCapture log;
  first->Start();
  EXPECT_TRUE(log.Contains(
      "error - I2PService: i2cp.closeIdleTime can't be set for Generic I2P Service on shared destination"));
  first->Stop();
}

TEST_F(ServiceTest, AResumeWithNewKeysMovesTheContextsEntry) {
  auto dest = i2p::client::context.CreateNewLocalDestination(m_Io, false);
  auto oldHash = dest->GetIdentHash();
  auto service = std::make_shared<I2PService>(dest);
  // New keys on resume are used together with idle closing, so both are set before Start.
  service->SetCloseIdleTime(30000);
  service->SetNewDestOnResume(true);
  service->Start();
  OnDestinationThread([&] {
    // The idle state is set by hand to skip the thirty seconds. The activity reported next then
    // wakes the destination and, with the setting above, gives it new keys.
    dest->SetIsIdling(true);
    service->UpdateLastActivityTime();
  });
  EXPECT_FALSE(dest->IsIdling());
  auto newHash = dest->GetIdentHash();
  EXPECT_NE(newHash, oldHash);
  EXPECT_FALSE(i2p::client::context.FindLocalDestination(oldHash));
  // The same destination object is found under its new hash, and the old hash leads nowhere. An
  // entry left under the old key would make later lookups and the deletion below miss it.
  EXPECT_EQ(i2p::client::context.FindLocalDestination(newHash), dest);
  service->Stop();
  i2p::client::context.DeleteLocalDestination(dest);
}

// A reload moves a service onto a new destination and drops the first,
// whose thread and I/O service then go before the service does.
TEST_F(ServiceTest, AMovedServiceOutlivesItsFirstDestination) {
  auto first = i2p::client::context.CreateNewLocalDestination();
  auto service = std::make_shared<clienttest::RecordingService>(first);
  service->SetConnectTimeout(5);
  // The service is stopped before it changes destination, and started again only on the new one.
  service->Stop();
  service->SetLocalDestination(m_Dest);
  i2p::client::context.DeleteLocalDestination(first);
  // The weak pointer shows whether anyone still owns the first destination. With the context's
  // entry deleted and the local pointer reset, expiry proves that the service let go of it as
  // well.
  std::weak_ptr<i2p::client::ClientDestination> gone = first;
  first.reset();
  EXPECT_TRUE(gone.expired());
  service->Start();
  service->Stop();
  service.reset();  // its timers are on m_Io now
}

TEST_F(ServiceTest, TheAcceptorReportsItsPortRefusesAndGoesOn) {
  // Port 0 lets the system choose a free port. The real number is known only after Start, from
  // GetLocalEndpoint.
  auto acceptor = std::make_shared<TestAcceptor>("127.0.0.1", 0, m_Dest);
  std::atomic<int> made{0}, ended{0};
  // The acceptor keeps the make function as a member, so a shared pointer captured in it would
  // make the acceptor own itself and never be destroyed.
  std::weak_ptr<I2PService> weak = acceptor;
  acceptor->make = [&](std::shared_ptr<tcp::socket> s) -> std::shared_ptr<I2PServiceHandler> {
    if (made++ == 0) return nullptr;  // the first is refused
    return std::make_shared<SocketHandler>(weak.lock(), s, ended);
  };
  acceptor->Start();
  uint16_t port = acceptor->GetLocalEndpoint().port();
  ASSERT_NE(port, 0);
  boost::asio::io_context clientIo;
  tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
  tcp::socket refused(clientIo), kept(clientIo);
  refused.connect(at);
  EXPECT_TRUE(EndsWithoutData(refused));
  kept.connect(at);
  // connect succeeds as soon as the kernel has queued the connection, before the accept loop has
  // seen it. Without this wait, Stop could run before there is a handler to end.
  ASSERT_TRUE(testutil::WaitUntil([&] { return acceptor->GetNumHandlers() == 1; }, 10s));
  // stopping ends the connection itself, not only its flag
  acceptor->Stop();
  EXPECT_TRUE(EndsWithoutData(kept));
  EXPECT_TRUE(testutil::WaitUntil([&] { return ended == 1; }, 10s));
  EXPECT_EQ(acceptor->GetNumHandlers(), 0u);
  tcp::socket late(clientIo);
  boost::system::error_code ec;
  late.connect(at, ec);
  // Either result is accepted: the connection is refused outright, or it is made and then ends
  // without a byte.
  EXPECT_TRUE(ec || EndsWithoutData(late));
}

TEST_F(ServiceTest, AcceptorsThrowOnBadAddressesAndBusyPorts) {
  // A bad address already fails in the constructor, while a port in use is noticed only when Start
  // tries to listen on it.
  EXPECT_THROW(TestAcceptor("not-an-address", 0, m_Dest), std::exception);
  testutil::BusyPort busy;
  ASSERT_NE(busy.Port(), 0);
  auto acceptor = std::make_shared<TestAcceptor>("127.0.0.1", busy.Port(), m_Dest);
  EXPECT_THROW(acceptor->Start(), std::exception);
}

TEST_F(ServiceTest, HandlersEndOnceAndOutliveTheirService) {
  auto service = std::make_shared<I2PService>(m_Dest);
  auto handler = std::make_shared<I2PServiceHandler>(service);
  EXPECT_EQ(handler->GetOwner(), service);
  // Kill returns whether the handler had been killed before: false for the first caller and true
  // afterwards. Code that ends a handler can use this to do its clean-up once.
  EXPECT_FALSE(handler->Kill());
  EXPECT_TRUE(handler->Kill());
  service.reset();
  // The handler doesn't keep its service alive; once the service is gone, GetOwner returns null,
  // and Done has to cope with that.
  EXPECT_FALSE(handler->GetOwner());
  handler->Done(handler);  // nothing to leave
}

// Two loopback pairs joined by a pipe in the middle: what one end writes
// arrives at the other.
class PipeTest : public ServiceTest {
 protected:
  static constexpr size_t kBytes = 64 * 1024 * 1024;

  // Depends on the position, so lost, repeated or swapped data shows. The first term repeats every
  // 256 bytes, and the second adds 7 for each 8 KiB block. With seed 1, offsets 0, 1 and 8192 give
  // 1, 132 and 8. Different seeds keep the two directions apart.
  static uint8_t Pattern(size_t i, uint8_t seed) { return static_cast<uint8_t>((i * 131 + (i >> 13) * 7 + seed) & 0xff); }
  static void Write(tcp::socket& s, uint8_t seed) {
    std::vector<uint8_t> chunk(1 << 20);
    // The total is a whole number of chunks, 64 of 1 MiB, so the loop ends exactly at kBytes.
    for (size_t at = 0; at < kBytes; at += chunk.size()) {
      for (size_t j = 0; j < chunk.size(); j++) chunk[j] = Pattern(at + j, seed);
      boost::asio::write(s, boost::asio::buffer(chunk));
    }
  }
  // The number of bytes that arrived as written, up to the first wrong one.
  static size_t Read(tcp::socket& s, uint8_t seed) {
    SetReadDeadline(s);
    std::vector<uint8_t> buf(1 << 16);
    size_t at = 0;
    while (at < kBytes) {
      boost::system::error_code ec;
      size_t n = s.read_some(boost::asio::buffer(buf), ec);
      // An error or an early end leaves at short of kBytes, and the caller's comparison then
      // fails.
      if (ec) break;
      for (size_t j = 0; j < n; j++)
        if (buf[j] != Pattern(at + j, seed)) return at + j;
      at += n;
    }
    return at;
  }
  // Connecting before accepting works on a single thread because the kernel completes the
  // connection in the listener's queue. The client end comes first in the pair and the accepted
  // end second.
  std::pair<std::shared_ptr<tcp::socket>, std::shared_ptr<tcp::socket> > Pair(tcp::acceptor& listener) {
    auto client = std::make_shared<tcp::socket>(m_Io), server = std::make_shared<tcp::socket>(m_Io);
    client->connect(listener.local_endpoint());
    listener.accept(*server);
    return {client, server};
  }
};

TEST_F(PipeTest, CarriesSixtyFourMegabytesEachWayAndClosesBothSidesAtTheEnd) {
  tcp::acceptor listener(m_Io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto first = Pair(listener), second = Pair(listener);
  // a and b are the outer ends the test writes to and reads from; the two inner ends go to the
  // pipe. Data runs from a through aInner and bInner to b, and back the same way.
  auto a = first.first, aInner = first.second, bInner = second.first, b = second.second;
  auto service = std::make_shared<I2PService>(m_Dest);
  auto pipe = i2p::client::CreateSocketsPipe(service, aInner, bInner);
  service->AddHandler(pipe);
  boost::asio::post(m_Io, [pipe] { pipe->Start(); });
  // The posted function has its own copy until Start has run. After that the test holds nothing,
  // so the pipe must be kept alive by the service's list and its own pending operations.
  pipe.reset();

  size_t atB = 0, atA = 0;
  // Both directions are written and read at the same time. If nobody read, the socket buffers
  // would fill and the blocking writes would never finish.
  std::thread writeA([&] { Write(*a, 1); }), writeB([&] { Write(*b, 2); });
  std::thread readB([&] { atB = Read(*b, 1); });
  atA = Read(*a, 2);
  // atB is written by the reading thread, so it may be looked at only after this join.
  readB.join();
  writeA.join();
  writeB.join();
  EXPECT_EQ(atB, kBytes);
  EXPECT_EQ(atA, kBytes);

  // the end of one side ends both
  a->shutdown(tcp::socket::shutdown_send);
  // Only the sending half of a was shut down, yet b sees its connection end, and the pipe then
  // leaves the service's list.
  EXPECT_TRUE(EndsWithoutData(*b));
  EXPECT_TRUE(testutil::WaitUntil([&] { return service->GetNumHandlers() == 0; }, 10s));
}

}  // namespace
