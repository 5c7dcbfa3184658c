// The blocks that tie a session to the network (DateTime, Address,
// RouterInfo), what a session does with them during the handshake, the
// server's clock samples and its tokens over time.

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstring>

#include "support/SSU2MemoryPair.h"
#include "SSU2TestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Gzip.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "transport/ssu2/SSU2AddressBlocks.h"
#include "transport/ssu2/SSU2ClockSamples.h"

namespace {

using namespace i2p::transport;
using ssu2pair::Bytes;
using Endpoint = boost::asio::ip::udp::endpoint;

// The text decides the address family, so one helper gives both the IPv4 and the IPv6 endpoints. A
// malformed address throws and fails the test.
Endpoint BlocksEp(const char* host, uint16_t port) { return Endpoint(boost::asio::ip::make_address(host), port); }

// Restores the process-wide clock offset a test moves.
class OffsetGuard {
 public:
  // The offset belongs to the whole process, so a test that left it moved would shift the clock
  // for later ones. Restoring it in the destructor also covers a test that a failed ASSERT leaves
  // early.
  OffsetGuard() : m_Saved(i2p::util::GetTimeOffset()) {}
  ~OffsetGuard() { i2p::util::SetTimeOffset(m_Saved); }

 private:
  int64_t m_Saved;
};

}  // namespace

// ---------------------------------------------------------------- endpoints and addresses

TEST(SSU2AddressBlocks, EndpointsNeedTheirRoom) {
  uint8_t buf[32];
  // An endpoint is the port, high byte first, and then the address: 513 is 0x0201, hence 2, 1.
  // That takes 2 + 4 = 6 bytes for IPv4 and 2 + 16 = 18 for IPv6; with less room the result is 0.
  EXPECT_EQ(CreateEndpoint(buf, 6, BlocksEp("45.41.0.9", 513)), 6u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{2, 1, 45, 41, 0, 9}));
  EXPECT_EQ(CreateEndpoint(buf, 6, BlocksEp("2a01::9", 513)), 0u);
  EXPECT_EQ(CreateEndpoint(buf, 18, BlocksEp("2a01::9", 513)), 18u);
  EXPECT_EQ(CreateEndpoint(buf, 5, BlocksEp("45.41.0.9", 513)), 0u);
  // The block puts a type byte and a two-byte length before the endpoint, so IPv4 needs 3 + 6 = 9
  // bytes and the length field says 6.
  EXPECT_EQ(CreateAddressBlock(buf, 9, BlocksEp("45.41.0.9", 513)), 9u);
  EXPECT_EQ(buf[0], 13);
  EXPECT_EQ(bufbe16toh(buf + 1), 6);
  EXPECT_EQ(CreateAddressBlock(buf, 8, BlocksEp("45.41.0.9", 513)), 0u);
  Endpoint ep;
  ASSERT_TRUE(ExtractEndpoint(buf + 3, 6, ep));
  EXPECT_EQ(ep, BlocksEp("45.41.0.9", 513));
  testutil::LogCapture logs;
  // The size alone tells the family, and 10 is neither 6 nor 18.
  EXPECT_FALSE(ExtractEndpoint(buf + 3, 10, ep));
  EXPECT_TRUE(logs.Contains("SSU2: Address size 10 is not supported"));
}

TEST(SSU2AddressBlocks, ARecordIsCompressedOnlyWhenItDoesNotFit) {
  // 3000 bytes of which 1000 are random: about 1000 compressed
  auto record = std::make_shared<i2p::data::RouterInfo::Buffer>();
  // Random bytes do not shrink and zeros almost vanish, so the compressed size stays near 1000 and
  // falls between the rooms of 500 and 1300 tried below.
  RAND_bytes(record->data(), 1000);
  std::memset(record->data() + 1000, 0, 2000);
  record->SetBufferLen(3000);
  std::vector<uint8_t> block(3200);
  const size_t compressed = CreateRouterInfoBlock(block.data(), 1300, record);
  ASSERT_GT(compressed, 0u);
  EXPECT_LT(compressed, 1100u);
  EXPECT_EQ(block[0], 2);
  EXPECT_EQ(block[3], 2);  // gzip
  EXPECT_EQ(block[4], 1);
  // The length field leaves out the three bytes of type and length but counts the two that precede
  // the record, which is why extraction starts at offset 3.
  EXPECT_EQ(bufbe16toh(block.data() + 1), compressed - 3);
  auto back = ExtractRouterInfo(block.data() + 3, compressed - 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetBufferLen(), 3000u);
  EXPECT_EQ(std::memcmp(back->GetBuffer(), record->data(), 3000), 0);
  // The plain form needs 3 + 2 + 3000 = 3005 bytes, so with room for 3100 the record is stored as
  // it is and the flag byte is 0.
  const size_t plain = CreateRouterInfoBlock(block.data(), 3100, record);
  EXPECT_EQ(plain, 3005u);
  EXPECT_EQ(block[3], 0);
  EXPECT_EQ(std::memcmp(block.data() + 5, record->data(), 3000), 0);
  // Four bytes cannot even hold the five that come before the record.
  EXPECT_EQ(CreateRouterInfoBlock(block.data(), 4, record), 0u);
  EXPECT_EQ(CreateRouterInfoBlock(block.data(), 500, record), 0u);  // not even compressed
}

TEST(SSU2AddressBlocks, RecordsOverTheLimitAreRefused) {
  testutil::LogCapture logs;
  std::vector<uint8_t> zeros(4000, 0);
  std::vector<uint8_t> body(2 + 200);
  body[0] = 2;
  body[1] = 1;
  i2p::data::GzipDeflator deflator;
  // 4000 zeros deflate into under 200 bytes, so the body looks small and only unpacking shows that
  // the record is too large.
  const size_t size = deflator.Deflate(zeros.data(), zeros.size(), body.data() + 2, body.size() - 2);
  ASSERT_GT(size, 0u);
  EXPECT_FALSE(ExtractRouterInfo(body.data(), size + 2));
  EXPECT_TRUE(logs.Contains("SSU2: RouterInfo decompression failed "));
  // A first byte of 0 marks an uncompressed record. The size in the message is that of the whole
  // body, including its two leading bytes.
  std::vector<uint8_t> plain(3075, 0);
  EXPECT_FALSE(ExtractRouterInfo(plain.data(), plain.size()));
  EXPECT_TRUE(logs.Contains("SSU2: RouterInfo is too long 3075"));
  // One byte is too short for the two that must precede a record.
  EXPECT_FALSE(ExtractRouterInfo(plain.data(), 1));
}

// ---------------------------------------------------------------- DateTime

namespace {

// Works on Alice's session without running a handshake: each test sets the state itself and passes
// block bodies straight to the handlers, then reads what they left in the host.
class SSU2SessionBlocks : public ::testing::Test {
 protected:
  // Handles a DateTime block offset seconds behind our clock, again when the
  // second turned meanwhile.
  void DateTime(int64_t behind) {
    // The handler compares the block with the clock at the time of the call. If the second turned
    // after now was read, a skew of 15 might be judged as 16, so the sample count, termination
    // reason and error are put back and the block is handled again. A negative argument puts the
    // peer ahead of us.
    for (;;) {
      const uint64_t now = i2p::util::GetSecondsSinceEpoch();
      uint8_t body[4];
      htobe32buf(body, static_cast<uint32_t>(now - behind));
      const size_t samples = host().clockSamples.size();
      const auto reason = session()->m_TerminationReason;
      const int error = host().errorV4;
      session()->HandleDateTime(body, sizeof(body));
      if (i2p::util::GetSecondsSinceEpoch() == now) return;
      host().clockSamples.resize(samples);
      session()->m_TerminationReason = reason;
      host().errorV4 = error;
    }
  }
  ssu2session::TestHost& host() { return pair.alice; }
  std::shared_ptr<ssu2pair::ProbeSession> session() { return pair.session; }

  ssu2pair::MemoryPair pair;
};

}  // namespace

TEST_F(SSU2SessionBlocks, PeerClocksAreSampledOnlyWhileTesting) {
  testutil::LogCapture logs;
  session()->SetState(eSSU2SessionStateSessionCreatedReceived);
  DateTime(16);
  EXPECT_TRUE(host().clockSamples.empty());  // no peer test runs
  host().testingV4 = true;
  // A skew of 15 seconds is still tolerated and gives a sample of 0 without an identity. At 16 the
  // sample names the router and has the opposite sign, -16, because it is the correction to our
  // clock.
  DateTime(15);
  DateTime(16);
  ASSERT_EQ(host().clockSamples.size(), 2u);
  EXPECT_EQ(host().clockSamples[0].offset, 0);
  EXPECT_FALSE(host().clockSamples[0].ident);
  EXPECT_EQ(host().clockSamples[1].offset, -16);
  EXPECT_EQ(host().clockSamples[1].ident, session()->GetRemoteIdentity());
  EXPECT_TRUE(logs.Contains("SSU2: Time offset 16 from 45.41.0.2:20002"));
  // Once the session is established, a DateTime block adds no sample, even during a peer test.
  session()->SetState(eSSU2SessionStateEstablished);
  DateTime(30);
  EXPECT_EQ(host().clockSamples.size(), 2u);
}

TEST_F(SSU2SessionBlocks, WithoutClockSamplesASkewIsAnError) {
  testutil::LogCapture logs;
  host().testingV4 = true;
  host().syncClockFromPeers = false;
  session()->SetState(eSSU2SessionStateTokenReceived);
  // A peer 60 seconds ahead is still accepted; 61 sets the error.
  DateTime(-60);
  EXPECT_EQ(host().errorV4, 0);
  DateTime(-61);
  EXPECT_EQ(host().errorV4, 1);
  EXPECT_TRUE(logs.Contains("SSU2: Clock skew detected -61. Check your clock"));
  EXPECT_TRUE(host().clockSamples.empty());
}

TEST_F(SSU2SessionBlocks, BobRefusesAClockOffByMoreThanAMinute) {
  // In this state the session judges the block as the side that received the request: 60 seconds
  // either way leaves the termination reason as it was, and 61 changes it.
  session()->SetState(eSSU2SessionStateSessionRequestReceived);
  DateTime(60);
  DateTime(-60);
  EXPECT_EQ(session()->GetTerminationReason(), eSSU2TerminationReasonNormalClose);
  DateTime(61);
  EXPECT_EQ(session()->GetTerminationReason(), eSSU2TerminationReasonClockSkew);
  EXPECT_TRUE(host().clockSamples.empty());
}

// ---------------------------------------------------------------- Address

TEST_F(SSU2SessionBlocks, OurPortClearsNatErrorsAnotherSetsOneWhileTesting) {
  testutil::LogCapture logs;
  uint8_t body[6];
  auto address = [&](uint16_t port) {
    CreateEndpoint(body, sizeof(body), BlocksEp("45.41.0.9", port));
    session()->HandleAddress(body, sizeof(body));
  };
  // Errors 3 and 4 both go away once a peer reports the port we really use.
  for (int error : {3, 4}) {
    host().errorV4 = error;
    address(host().portV4);
    EXPECT_EQ(host().errorV4, 0) << error;
  }
  host().errorV4 = 1;  // clock skew is not the address's business
  address(host().portV4);
  EXPECT_EQ(host().errorV4, 1);
  host().errorV4 = 0;
  // Outside a peer test a different port is only logged; during one, the same report sets error 3.
  address(999);
  EXPECT_EQ(host().errorV4, 0);
  EXPECT_TRUE(logs.Contains("SSU2: Our port 999 received from 45.41.0.2:20002 is different from 20001"));
  host().testingV4 = true;
  address(999);
  EXPECT_EQ(host().errorV4, 3);
  // All five reports so far were passed on, two from the loop and three after it, whatever their
  // port. A reserved address is not, so the count stays at 5 below.
  EXPECT_EQ(host().updatedAddresses.size(), 5u);
  EXPECT_TRUE(logs.Contains("SSU2: Our external address is 45.41.0.9:999"));
  host().reserved.push_back(boost::asio::ip::make_address("45.41.0.9"));
  address(999);
  EXPECT_EQ(host().updatedAddresses.size(), 5u);
}

// ---------------------------------------------------------------- clock samples

namespace {

std::shared_ptr<const i2p::data::IdentityEx> NewIdentity() { return ssu2session::NewRouterKeys().GetPublic(); }

// The guard is the first member, so it saves the offset before anything else is built and restores
// it after the rest is destroyed.
class SSU2ClockSampling : public ::testing::Test {
 protected:
  OffsetGuard guard;
  testutil::LogCapture logs;
  SSU2ClockSamples samples;
  std::shared_ptr<const i2p::data::IdentityEx> a = NewIdentity(), b = NewIdentity();
  const int64_t before = i2p::util::GetTimeOffset();
};

}  // namespace

TEST_F(SSU2ClockSampling, TwoRoutersThatAgreeMoveTheClockByTheirMean) {
  // A single sample only waits. The second, from another router, completes the pair: (20 + 50) / 2
  // = 35 is added to the offset and nothing stays pending.
  samples.Add(20, a);
  EXPECT_EQ(i2p::util::GetTimeOffset(), before);
  samples.Add(50, b);
  EXPECT_EQ(i2p::util::GetTimeOffset(), before + 35);
  EXPECT_TRUE(logs.Contains("SSU2: Clock adjusted by 35 seconds"));
  EXPECT_FALSE(samples.HasPending());
  // 21 and -20 are 41 apart and still agree. Their mean of 0.5 is cut to 0 whole seconds, so the
  // offset keeps its earlier 35.
  samples.Add(21, a);
  samples.Add(-20, b);
  EXPECT_EQ(i2p::util::GetTimeOffset(), before + 35);
  EXPECT_TRUE(logs.Contains("SSU2: Clock adjusted by 0 seconds"));
}

TEST_F(SSU2ClockSampling, SamplesThatDisagreeOrComeFromOneRouterChangeNothing) {
  // These two are 60 apart, too far to average.
  samples.Add(20, a);
  samples.Add(80, b);
  EXPECT_TRUE(logs.Contains("SSU2: Time offsets are too different. Clock not adjusted"));
  EXPECT_FALSE(samples.HasPending());  // both thrown away
  samples.Add(20, a);
  // A router cannot confirm its own sample, so the clock stays put and one sample goes on waiting
  // for a different router.
  samples.Add(20, a);
  EXPECT_TRUE(logs.Contains("SSU2: Time offsets from same router. Clock not adjusted"));
  EXPECT_TRUE(samples.HasPending());
  // An offset of 0 without an identity, as a tolerable DateTime produces, drops the waiting
  // sample.
  samples.Add(0, nullptr);
  EXPECT_FALSE(samples.HasPending());
  EXPECT_EQ(i2p::util::GetTimeOffset(), before);
}

// ---------------------------------------------------------------- tokens over time

TEST(SSU2Tokens, AnIncomingTokenServesSevenSecondsThenANewOneIsIssued) {
  OffsetGuard guard;
  ssu2test::TestServer server;
  const auto ep = BlocksEp("10.5.5.5", 1000);
  const uint64_t token = server.GetIncomingToken(ep);
  // Moving the offset ages the token without waiting: at 7 seconds it is still handed out, and one
  // second later a new one takes its place.
  i2p::util::AdjustTimeOffset(7);
  EXPECT_EQ(server.GetIncomingToken(ep), token);
  i2p::util::AdjustTimeOffset(1);
  const uint64_t next = server.GetIncomingToken(ep);
  EXPECT_NE(next, token);
  EXPECT_NE(next, 0u);
  // a NewToken replaces the short one for 3120 seconds
  auto longer = server.NewIncomingToken(ep);
  EXPECT_NE(longer.first, next);
  // 3000 seconds is far past the short lifetime but 120 short of the long one, so the same token
  // must come back.
  i2p::util::AdjustTimeOffset(3000);
  EXPECT_EQ(server.GetIncomingToken(ep), longer.first);
}
