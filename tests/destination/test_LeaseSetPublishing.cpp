// The own lease set of a destination: how many leases it gets, its store at
// the closest floodfill, the confirmation and the verification that follows,
// the pace of stores, the wait while the destination is not ready, and the
// fall-back to the next floodfill when tunnels do not fit, and a new round
// over the floodfills once every one has been tried.

#include <gtest/gtest.h>

#include "DestinationTestHelpers.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "data/Blinding.h"
#include "data/LeaseSet2.h"
#include "data/LocalLeaseSet.h"
#include "i2np/I2NPProtocol.h"
#include "tunnel/TunnelPool.h"

using namespace desttest;

namespace {

class LeaseSetPublishingTest : public ::testing::Test {
 protected:
  void SetUp() override { InitDestinationTests(); }
  void TearDown() override {
    for (auto& d : m_Made) d->Stop();
    Drain(m_Io);
  }
  std::shared_ptr<TestDestination> Make(bool isPublic, const std::map<std::string, std::string>& options = {}) {
    auto params = Params(options);
    auto d = std::make_shared<TestDestination>(m_Io, DestinationKeys(4), isPublic, &params);
    d->Start();
    m_Made.push_back(d);
    return d;
  }
  void AddFloodfills(int n, tunneltest::RouterSpec spec = {}) {
    for (int i = 0; i < n; i++) {
      m_Floodfills.push_back(tunneltest::MakeRouterRecord(spec));
      m_NetDb->AddFloodfill(m_Floodfills.back());
    }
  }
  // Stores (DatabaseStore in garlic) and lookups sent through tunnel, by floodfill.
  std::vector<std::pair<i2p::data::IdentHash, std::shared_ptr<i2p::I2NPMessage> > > Sent(
      tunneltest::BuiltOutboundTunnel& tunnel) {
    std::vector<std::pair<i2p::data::IdentHash, std::shared_ptr<i2p::I2NPMessage> > > sent;
    for (const auto& block : tunnel.TakeSent()) {
      EXPECT_EQ(block.data->GetTypeID(), i2p::eI2NPGarlic);
      sent.emplace_back(block.hash, block.data);
    }
    return sent;
  }
  static size_t NumLeases(const i2p::data::LocalLeaseSet& ls) {
    i2p::data::LeaseSet2 parsed(ls.GetStoreType(), ls.GetBuffer(), ls.GetBufferLen());
    EXPECT_TRUE(parsed.IsValid());
    return parsed.GetNonExpiredLeases(false).size();
  }
  Bytes OwnStore(TestDestination& d) {
    auto ls = d.GetLeaseSetMt();
    return DatabaseStorePayload(ls->GetStoreHash(), ls->GetStoreType(), 0,
                                Bytes(ls->GetBuffer(), ls->GetBuffer() + ls->GetBufferLen()));
  }

  ScopedDestinationNetDb m_NetDb;
  boost::asio::io_context m_Io;
  std::vector<std::shared_ptr<TestDestination> > m_Made;
  std::vector<std::shared_ptr<const i2p::data::RouterInfo> > m_Floodfills;
};

TEST_F(LeaseSetPublishingTest, LeasesAreTheInboundQuantityPlusTwoAtMostSixteen) {
  for (auto [quantity, expected] : {std::pair{5, 7}, std::pair{3, 5}, std::pair{16, 16}}) {
    SCOPED_TRACE(quantity);
    auto d = Make(false, {{"inbound.quantity", std::to_string(quantity)}});
    AddTunnels(*d, 20, 1);
    Drain(m_Io);
    auto ls = d->GetLeaseSetMt();
    ASSERT_TRUE(ls);
    EXPECT_EQ(NumLeases(*ls), static_cast<size_t>(expected));
  }
}

TEST_F(LeaseSetPublishingTest, NonPublicDestinationNeverStores) {
  AddFloodfills(3);
  auto d = Make(false);
  auto outbound = AddTunnels(*d, 2, 1);
  Drain(m_Io);
  EXPECT_TRUE(d->GetLeaseSetMt());
  d->Publish();
  EXPECT_TRUE(Sent(*outbound[0]).empty());
  EXPECT_EQ(d->GetPublishReplyToken(), 0u);
}

TEST_F(LeaseSetPublishingTest, StoreIsConfirmedThenVerifiedByALookup) {
  AddFloodfills(4);
  auto d = Make(true);
  testutil::LogCapture log;
  auto outbound = AddTunnels(*d, 2, 1);
  Drain(m_Io);
  auto ls = d->GetLeaseSetMt();
  ASSERT_TRUE(ls);
  auto stores = Sent(*outbound[0]);
  ASSERT_EQ(stores.size(), 1u);
  auto closest = m_NetDb->GetClosestFloodfill(ls->GetStoreHash(), {});
  EXPECT_EQ(stores[0].first, closest->GetIdentHash());
  uint32_t token = d->GetPublishReplyToken();
  EXPECT_GT(token, 1u);
  EXPECT_TRUE(log.Contains("Destination: Publish LeaseSet of " + d->GetIdentHash().ToBase32()));

  // A DeliveryStatus that is not ours leaves the store pending.
  d->HandleDeliveryStatusMessage(token + 1);
  EXPECT_EQ(d->GetPublishReplyToken(), token);
  auto start = std::chrono::steady_clock::now();
  d->HandleDeliveryStatusMessage(token);
  EXPECT_EQ(d->GetPublishReplyToken(), 0u);
  EXPECT_TRUE(log.Contains("Destination: Publishing LeaseSet confirmed for " + d->GetIdentHash().ToBase32()));

  // Verification 5 to 7 s later: a lookup of our own store hash.
  const auto firstCheck = d->GetPublishVerificationDue() - start;
  EXPECT_GE(firstCheck, std::chrono::seconds(5));
  EXPECT_LE(firstCheck, std::chrono::seconds(7) + std::chrono::milliseconds(500));
  std::vector<std::pair<i2p::data::IdentHash, std::shared_ptr<i2p::I2NPMessage> > > lookups;
  ASSERT_TRUE(RunUntil(m_Io, [&]() {
    lookups = Sent(*outbound[0]);
    return !lookups.empty();
  }));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_EQ(lookups[0].first, closest->GetIdentHash());
  auto store = OwnStore(*d);
  const auto verified = std::chrono::steady_clock::now();
  d->HandleDatabaseStoreMessage(store.data(), store.size(), nullptr);
  EXPECT_TRUE(log.Contains("Destination: Published LeaseSet verified for " + d->GetIdentHash().ToBase32()));
  EXPECT_EQ(d->GetNumRemoteLeaseSets(), 0u);
  // a copy that matches is checked again 100 s later, and nothing goes out before
  const auto nextCheck = d->GetPublishVerificationDue() - verified;
  EXPECT_GE(nextCheck, std::chrono::seconds(100));
  EXPECT_LE(nextCheck, std::chrono::seconds(100) + std::chrono::milliseconds(500));
  Drain(m_Io);
  EXPECT_TRUE(Sent(*outbound[0]).empty());
}

// An encrypted lease set is filed under its blinded hash of the day: the
// store and the verification go to the floodfill closest to that hash, not
// to the one closest to the identity, and its copy there verifies.
TEST_F(LeaseSetPublishingTest, EncryptedLeaseSetIsStoredUnderItsBlindedHash) {
  auto d = Make(true, {{"i2cp.leaseSetType", "5"}});
  const auto blinded = i2p::data::BlindedPublicKey(d->GetIdentity()).GetStoreHash();
  ASSERT_NE(blinded.ToBase32(), d->GetIdentHash().ToBase32());
  // floodfills enough that the two hashes have different closest ones
  for (int i = 0; i < 200; i++) {
    AddFloodfills(1);
    if (m_NetDb->GetClosestFloodfill(blinded, {})->GetIdentHash() !=
        m_NetDb->GetClosestFloodfill(d->GetIdentHash(), {})->GetIdentHash())
      break;
  }
  const auto closest = m_NetDb->GetClosestFloodfill(blinded, {})->GetIdentHash().ToBase64();
  ASSERT_NE(closest, m_NetDb->GetClosestFloodfill(d->GetIdentHash(), {})->GetIdentHash().ToBase64());

  testutil::LogCapture log;
  auto outbound = AddTunnels(*d, 2, 1);
  Drain(m_Io);
  auto ls = d->GetLeaseSetMt();
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->GetStoreType(), i2p::data::NETDB_STORE_TYPE_ENCRYPTED_LEASESET2);
  EXPECT_EQ(ls->GetStoreHash().ToBase32(), blinded.ToBase32());
  auto stores = Sent(*outbound[0]);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].first.ToBase64(), closest);

  d->HandleDeliveryStatusMessage(d->GetPublishReplyToken());
  std::vector<std::pair<i2p::data::IdentHash, std::shared_ptr<i2p::I2NPMessage> > > lookups;
  ASSERT_TRUE(RunUntil(m_Io, [&]() {
    lookups = Sent(*outbound[0]);
    return !lookups.empty();
  }));
  EXPECT_EQ(lookups[0].first.ToBase64(), closest);
  auto store = OwnStore(*d);
  d->HandleDatabaseStoreMessage(store.data(), store.size(), nullptr);
  EXPECT_TRUE(log.Contains("Destination: Published LeaseSet verified for " + d->GetIdentHash().ToBase32()));
}

TEST_F(LeaseSetPublishingTest, StoresAreTwentySecondsApartAndOneIsInFlightAtATime) {
  AddFloodfills(4);
  auto d = Make(true);
  auto outbound = AddTunnels(*d, 2, 1);
  Drain(m_Io);
  ASSERT_EQ(Sent(*outbound[0]).size(), 1u);
  testutil::LogCapture log;
  d->Publish();
  EXPECT_TRUE(log.Contains("Destination: Publishing LeaseSet is pending"));
  d->HandleDeliveryStatusMessage(d->GetPublishReplyToken());
  d->Publish();
  EXPECT_TRUE(log.Contains("Destination: Publishing LeaseSet is too fast. Wait for 20 seconds"));
  EXPECT_TRUE(Sent(*outbound[0]).empty());
}

// New lease sets that come while a store waits for the interval since the
// last one do not put it off: it leaves 20 seconds after the last store,
// not 20 seconds after the newest lease set.
TEST_F(LeaseSetPublishingTest, NewLeaseSetsDoNotPutOffTheStoreDueTwentySecondsAfterTheLast) {
  AddFloodfills(1);
  auto d = Make(true);
  auto outbound = AddTunnels(*d, 2, 1);
  Drain(m_Io);
  ASSERT_EQ(Sent(*outbound[0]).size(), 1u);
  d->HandleDeliveryStatusMessage(d->GetPublishReplyToken());
  const auto offset = i2p::util::GetTimeOffset();
  testutil::LogCapture log;
  for (int later : {16, 18}) {
    i2p::util::SetTimeOffset(offset + later);
    d->UpdateLeaseSet();
    Drain(m_Io);
  }
  EXPECT_TRUE(log.Contains("Destination: Publishing LeaseSet is too fast. Wait for 20 seconds"));
  EXPECT_TRUE(Sent(*outbound[0]).empty());
  size_t stores = 0;
  EXPECT_TRUE(RunUntil(m_Io, [&] {
    stores += Sent(*outbound[0]).size();
    return stores > 0;
  }, 12000)) << "no store within 12 s of a wait that had 4 s left";
  i2p::util::SetTimeOffset(offset);
}

TEST_F(LeaseSetPublishingTest, DroppedStoreWarnsWithZeroAndGoesToTheNextFloodfillTwentySecondsLater) {
  // With one floodfill the next is that one again.
  for (int numFloodfills : {4, 1}) {
    SCOPED_TRACE(numFloodfills);
    ScopedDestinationNetDb netDb;
    for (int i = 0; i < numFloodfills; i++) netDb->AddFloodfill(tunneltest::MakeRouterRecord({}));
    auto d = Make(true);
    auto outbound = AddTunnels(*d, 2, 1);
    Drain(m_Io);
    auto stores = Sent(*outbound[0]);
    ASSERT_EQ(stores.size(), 1u);
    auto first = stores[0].first;
    testutil::LogCapture log;
    stores[0].second->Drop();
    Drain(m_Io);
    EXPECT_TRUE(log.Contains(
        "Destination: Publish confirmation was not received in 0 milliseconds or failed. will try again"));
    EXPECT_TRUE(log.Contains("Destination: Publishing LeaseSet is too fast. Wait for 20 seconds"));
    EXPECT_EQ(d->GetPublishReplyToken(), 0u);

    // What the delay timer does when it fires.
    auto offset = i2p::util::GetTimeOffset();
    i2p::util::SetTimeOffset(offset + 21);
    d->Publish();
    i2p::util::SetTimeOffset(offset);
    stores = Sent(*outbound[0]);
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].first == first, numFloodfills == 1);
    EXPECT_FALSE(log.Contains("Destination: Can't publish LeaseSet, no more floodfills found"));
    EXPECT_GT(d->GetPublishReplyToken(), 1u);
    d->Stop();
  }
}

TEST_F(LeaseSetPublishingTest, NotReadyHoldsPublishingBackForFourteenHundredMilliseconds) {
  AddFloodfills(2);
  auto d = Make(true);
  AddTunnels(*d, 2, 0);  // a lease set but no outbound tunnel
  testutil::LogCapture log(eLogInfo);
  Drain(m_Io);
  ASSERT_TRUE(d->GetLeaseSetMt());
  EXPECT_EQ(d->GetPublishReplyToken(), 1u);
  EXPECT_TRUE(log.Contains(
      "Destination: Can't publish LeaseSet because destination is not ready. Try publishing again after 1400 "
      "milliseconds"));
  ASSERT_TRUE(log.WaitFor("Destination: Publish confirmation was not received in 1400 milliseconds", std::chrono::seconds(0)) ||
              RunUntil(m_Io, [&]() {
                return log.Contains("Destination: Publish confirmation was not received in 1400 milliseconds");
              }));
}

TEST_F(LeaseSetPublishingTest, NextFloodfillIsTriedOnceWhenTunnelsDoNotFit) {
  AddFloodfills(2, tunneltest::RouterSpec{true, false});  // IPv6 only: first in order
  AddFloodfills(1);
  m_NetDb->SetInAddedOrder(true);
  uint8_t v6 = m_Floodfills[0]->GetCompatibleTransports(false) | m_Floodfills[0]->GetCompatibleTransports(true);
  uint8_t v4 = m_Floodfills[2]->GetCompatibleTransports(false) & m_Floodfills[2]->GetCompatibleTransports(true);
  uint8_t farEnd = v4 & ~v6;
  ASSERT_NE(farEnd, 0) << "records share their transports";
  auto d = Make(true);
  auto pool = d->GetClientTunnelPool();
  auto outbound = tunneltest::Outbound(1, 0, 1, farEnd);
  pool->TunnelCreated(outbound);
  testutil::LogCapture log(eLogInfo);
  pool->TunnelCreated(tunneltest::Inbound(1, 0, 1, farEnd));
  Drain(m_Io);
  // The first two do not fit: the second is the one more try.
  EXPECT_TRUE(log.Contains("Destination: No compatible tunnels with " + m_Floodfills[0]->GetIdentHashBase64() +
                           ". Trying another floodfill"));
  EXPECT_EQ(d->GetPublishReplyToken(), 1u);
  EXPECT_TRUE(outbound->TakeSent().empty());

  // With the first one fitting tunnels gone, the second try reaches the third.
  ScopedDestinationNetDb two;
  two->SetInAddedOrder(true);
  two->AddFloodfill(m_Floodfills[0]);
  two->AddFloodfill(m_Floodfills[2]);
  auto e = Make(true);
  auto out2 = tunneltest::Outbound(1, 0, 1, farEnd);
  e->GetClientTunnelPool()->TunnelCreated(out2);
  e->GetClientTunnelPool()->TunnelCreated(tunneltest::Inbound(1, 0, 1, farEnd));
  Drain(m_Io);
  auto sent = out2->TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].hash, m_Floodfills[2]->GetIdentHash());
}

TEST_F(LeaseSetPublishingTest, NoFloodfillAtAllWaitsAndTriesAgain) {
  testutil::LogCapture log(eLogInfo);
  auto d = Make(true);
  auto outbound = AddTunnels(*d, 2, 1);
  Drain(m_Io);
  EXPECT_TRUE(log.Contains("Destination: Can't publish LeaseSet, no more floodfills found"));
  EXPECT_EQ(d->GetPublishReplyToken(), 1u);

  // A floodfill learnt meanwhile gets the store when the wait is over.
  AddFloodfills(1);
  std::vector<std::pair<i2p::data::IdentHash, std::shared_ptr<i2p::I2NPMessage> > > stores;
  ASSERT_TRUE(RunUntil(m_Io, [&]() {
    stores = Sent(*outbound[0]);
    return !stores.empty();
  }));
  EXPECT_EQ(stores[0].first, m_Floodfills[0]->GetIdentHash());
}

}  // namespace
