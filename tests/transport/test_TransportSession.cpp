/*
 * Checks the bookkeeping of a transport session: remote identity, bandwidth figures, handshake
 * slowness and idle timeout. No test sleeps; time passes by setting the activity stamp relative to
 * the creation time. Byte counters and that stamp feed UpdateBandwidth, whose rates
 * IsBandwidthExceeded then compares with a limit. Since counting bytes resets the stamp to now,
 * the stamp has to be set after the counters and before the update.
 */
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstring>

#include "TestSession.h"
#include "data/Identity.h"
#include "data/RouterInfo.h"

using BareSession = i2p::transport::test::TestSession;

namespace {

std::shared_ptr<i2p::data::IdentityEx> RandomIdentity() {
  i2p::data::Identity standard;
  RAND_bytes(standard, sizeof(standard));
  // A zeroed certificate is type 0 with no payload; random bytes would give an arbitrary type and
  // length.
  std::memset(standard.certificate, 0, sizeof(standard.certificate));
  return std::make_shared<i2p::data::IdentityEx>(standard);
}

// The null router is what makes the session incoming.
std::shared_ptr<BareSession> Incoming() {
  return std::make_shared<BareSession>(nullptr, 1, boost::asio::ip::make_address("127.0.0.1"));
}

}  // namespace

TEST(TransportSession, IncomingHasNoIdentityUntilSet) {
  auto s = Incoming();
  EXPECT_FALSE(s->IsOutgoing());
  EXPECT_EQ(s->GetIdentHashBase64(), "");
  EXPECT_EQ(s->GetVersion(), 2);
  auto ident = RandomIdentity();
  s->SetRemoteIdentity(ident);
  EXPECT_EQ(s->GetIdentHashBase64(), ident->GetIdentHash().ToBase64());
}

TEST(TransportSession, OutgoingTakesTheRecordsIdentity) {
  auto router = std::make_shared<i2p::data::RouterInfo>();
  auto ident = RandomIdentity();
  router->SetRouterIdentity(ident);
  BareSession s(router, 1, boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_TRUE(s.IsOutgoing());
  ASSERT_TRUE(s.GetRemoteIdentity());
  EXPECT_EQ(s.GetRemoteIdentity()->GetIdentHash(), ident->GetIdentHash());
}

// The counters are bumped at the creation second; the activity time stamp is
// then moved by hand so the intervals are exact.
TEST(TransportSession, BandwidthNeedsSixSecondsOfActivity) {
  auto s = Incoming();
  const uint64_t base = s->GetCreationTime();
  s->SetLastActivityTimestamp(base);  // the counter calls below reset it to now
  s->UpdateNumSentBytes(6000);
  s->UpdateNumReceivedBytes(12000);
  for (uint64_t dt : {3u, 5u}) {
    s->SetLastActivityTimestamp(base + dt);
    s->UpdateBandwidth();
    EXPECT_EQ(s->GetOutBandwidth(), 0u) << dt;
    EXPECT_EQ(s->GetInBandwidth(), 0u) << dt;
  }
  // At 6 s the rates appear: 6000 / 6 = 1000 out and 12000 / 6 = 2000 in.
  s->SetLastActivityTimestamp(base + 6);
  s->UpdateBandwidth();
  const uint64_t sent = s->GetNumSentBytes(), received = s->GetNumReceivedBytes();
  EXPECT_EQ(sent, 6000u);
  EXPECT_EQ(s->GetOutBandwidth(), sent / 6);
  EXPECT_EQ(s->GetInBandwidth(), received / 6);
}

TEST(TransportSession, LongIdleRestartsMeasurementKeepingValues) {
  auto s = Incoming();
  const uint64_t base = s->GetCreationTime();
  s->UpdateNumSentBytes(6000);
  s->SetLastActivityTimestamp(base + 6);
  s->UpdateBandwidth();
  const uint32_t out = s->GetOutBandwidth();
  ASSERT_GT(out, 0u);
  s->UpdateNumSentBytes(600000);
  // 601 s after the last measurement the old rate of 1000 stays; dividing 600000 by 601 would have
  // given 998.
  s->SetLastActivityTimestamp(base + 6 + 601);
  s->UpdateBandwidth();
  EXPECT_EQ(s->GetOutBandwidth(), out);
  // the baseline moved: 7 s later only the bytes since then count
  s->SetLastActivityTimestamp(base + 6 + 601 + 7);
  s->UpdateBandwidth();
  EXPECT_EQ(s->GetOutBandwidth(), 0u);
}

TEST(TransportSession, SlowHandshakeBounds) {
  auto s = Incoming();
  const struct {
    int64_t interval;
    bool slow;
  } cases[] = {{0, false}, {500, false}, {501, true}, {9999, true}, {10000, false}};
  for (const auto& c : cases) {
    s->SetHandshakeInterval(c.interval);
    EXPECT_EQ(s->IsSlow(), c.slow) << c.interval;
  }
}

TEST(TransportSession, BandwidthLimits) {
  const struct {
    uint64_t inBytes, outBytes;  // over 1 s
    // Without high, 49152 is the last rate allowed; with it, 262144. Either direction alone can
    // exceed the limit.
    bool high, exceeded;
  } cases[] = {{49152, 0, false, false}, {49153, 0, false, true}, {0, 49153, false, true},
               {262144, 0, true, false}, {0, 262145, true, true}, {49153, 0, true, false}};
  for (const auto& c : cases) {
    auto s = Incoming();
    const uint64_t base = s->GetCreationTime();
    s->SetLastActivityTimestamp(base);
    // Six seconds is the shortest interval that yields a rate, so six times the bytes gives
    // exactly the rate in the table.
    s->UpdateNumSentBytes(c.outBytes * 6);
    s->UpdateNumReceivedBytes(c.inBytes * 6);
    s->SetLastActivityTimestamp(base + 6);
    s->UpdateBandwidth();
    EXPECT_EQ(s->IsBandwidthExceeded(c.high), c.exceeded) << c.inBytes << "/" << c.outBytes;
  }
}

TEST(TransportSession, TerminationTimeout) {
  auto s = Incoming();
  s->SetTerminationTimeout(30);
  s->SetLastActivityTimestamp(1000);
  EXPECT_FALSE(s->IsTerminationTimeoutExpired(1029));
  // Expiry includes the limit itself: 1000 + 30. Backwards, 970 + 30 still reaches the stamp of
  // 1000, while 969 + 30 = 999 falls short and expires.
  EXPECT_TRUE(s->IsTerminationTimeoutExpired(1030));
  EXPECT_FALSE(s->IsTerminationTimeoutExpired(970));  // exactly the timeout back
  EXPECT_TRUE(s->IsTerminationTimeoutExpired(969));   // clock went back further
}
