// A service that closes when idle, moved back and forth between two
// destinations that run on threads of their own, as a reload moves a
// tunnel onto new transient keys: the stop of one move and the start of
// the next run on different threads at once. A listening service started
// and stopped from the test's thread while its accept loop takes
// connections on the destination's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "ClientTestHelpers.h"
#include "ServiceTestAccess.h"
#include "client/I2PService.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "common/Wait.h"
#include "support/StreamingLink.h"

namespace {

using i2p::client::I2PServiceTestAccess;

std::shared_ptr<i2p::client::ClientDestination> Destination(boost::asio::io_context& io) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 0, true);
  return std::make_shared<i2p::client::ClientDestination>(io, keys, false);
}

TEST(I2PServiceConcurrency, AnIdlingServiceMovesBetweenDestinationsOnTheirThreads) {
  clienttest::UseOptions();
  streamtest::ServiceThread t0, t1;
  std::shared_ptr<i2p::client::ClientDestination> dests[] = {Destination(t0.Io()), Destination(t1.Io())};
  auto service = std::make_shared<i2p::client::I2PService>(dests[0]);
  service->SetCloseIdleTime(30000);
  service->Start();
  for (int move = 1; move <= 200; move++) {
    service->Stop();
    service->SetLocalDestination(dests[move % 2]);
    service->Start();
  }
  // What the moves posted has run: the one timer is the last destination's.
  t0.Wait([] {});
  t1.Wait([] {});
  EXPECT_EQ(I2PServiceTestAccess::IdleTimerService(*service), &dests[0]->GetService());
  service->Stop();
  t0.Wait([] {});
  EXPECT_EQ(I2PServiceTestAccess::IdleTimerService(*service), nullptr);
  service.reset();
  t0.Join();
  t1.Join();
  for (auto& d : dests) d->SetPostsClosed(true);
}

// Closes what it accepts.
class ClosingAcceptor : public i2p::client::TCPIPAcceptor {
 public:
  using TCPIPAcceptor::TCPIPAcceptor;
  std::atomic<int> accepted{0};

 protected:
  std::shared_ptr<i2p::client::I2PServiceHandler> CreateHandler(
      std::shared_ptr<boost::asio::ip::tcp::socket>) override {
    accepted++;
    return nullptr;
  }
};

TEST(I2PServiceConcurrency, AListeningServiceStartsAndStopsWhileConnectionsArrive) {
  using boost::asio::ip::tcp;
  using namespace std::chrono_literals;
  clienttest::UseOptions();
  streamtest::ServiceThread t;
  auto dest = Destination(t.Io());
  auto service = std::make_shared<ClosingAcceptor>("127.0.0.1", 0, dest);
  service->Start();
  tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), service->GetLocalEndpoint().port());
  std::atomic<bool> done{false};
  std::thread connector([&] {
    boost::asio::io_context io;
    while (!done) {
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(at, ec);
    }
  });
  for (int round = 0; round < 50; round++) {
    int before = service->accepted;
    testutil::WaitUntil([&] { return service->accepted > before; }, 1s);
    service->Stop();
    // the same port again (which a connector's socket, made while the port
    // was free, may hold for a moment as its own)
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          try {
            service->Start();
            return true;
          } catch (std::exception&) {
            return false;
          }
        },
        5s));
  }
  done = true;
  connector.join();
  EXPECT_GT(service->accepted, 0);
  std::weak_ptr<ClosingAcceptor> weak = service;
  service.reset();  // stops it
  // An accept handler that was running on the destination's thread at that
  // moment holds the service until it returns; nothing holds it after.
  EXPECT_TRUE(testutil::WaitUntil([&] { return weak.expired(); }, 5s));
  t.Join();
  dest->SetPostsClosed(true);
}

}  // namespace
