// A service that closes when idle, moved back and forth between two
// destinations that run on threads of their own, as a reload moves a
// tunnel onto new transient keys: the stop of one move and the start of
// the next run on different threads at once.

#include <gtest/gtest.h>

#include "ClientTestHelpers.h"
#include "ServiceTestAccess.h"
#include "client/I2PService.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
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

}  // namespace
