// Bob's checks of Alice's record at their boundaries, on records built here:
// age and future limits to the millisecond, the host of a published address
// (IPv4 exactly, IPv6 by /64, Yggdrasil by bytes 1 to 7), an older copy of a
// router seen passing off records, and the static key.

#include <gtest/gtest.h>

#include "support/NTCP2SessionTestHelpers.h"
#include "common/LogCapture.h"
#include "crypto/X25519.h"
#include "data/NetworkSettings.h"
#include "transport/NTCP2Admission.h"

using namespace ntcp2session;
using i2p::transport::CheckNTCP2HeldRecord;
using i2p::transport::CheckNTCP2RecordAsReceived;
using i2p::transport::NTCP2Verdict;
using i2p::data::RouterInfo;

namespace {

class NTCP2Admission : public ::testing::Test {
 protected:
  void SetUp() override { i2p::data::SetCheckReserved(false); }
  void TearDown() override { i2p::data::SetCheckReserved(true); }
  std::shared_ptr<RouterInfo> Record(const RecordOptions& o) {
    Bytes b = MakeRecord(router, o);
    auto ri = std::make_shared<RouterInfo>(b.data(), b.size());
    EXPECT_FALSE(ri->IsUnreachable());
    return ri;
  }
  TestRouter router = MakeTestRouter(true, 0x10);
};

boost::asio::ip::address A(const char* text) { return boost::asio::ip::make_address(text); }

}  // namespace

TEST_F(NTCP2Admission, AgeAndFutureLimits) {
  auto ri = Record({});
  uint64_t ts = ri->GetTimestamp();
  struct {
    uint64_t now;
    bool admitted;
  } cases[] = {{ts + 5400000, true}, {ts + 5400001, false}, {ts - 120000, true}, {ts - 120001, false}};
  for (auto c : cases) {
    auto a = CheckNTCP2RecordAsReceived(*ri, c.now, "127.0.0.1:1");
    EXPECT_EQ(a.IsAdmitted(), c.admitted) << int64_t(c.now - ts);
    if (!c.admitted) {
      EXPECT_EQ(a.verdict, NTCP2Verdict::eTerminate);
      EXPECT_EQ(a.reason, i2p::transport::eNTCP2Message3Error);
    }
  }
}

TEST_F(NTCP2Admission, OldRoutersOnlyWhenHighBandwidth) {
  struct {
    const char* version;
    const char* caps;
    bool admitted;
  } cases[] = {{"0.9.57", "LR", false}, {"0.9.58", "LR", true}, {"0.9.57", "OR", true}, {"0.9.57", "XR", true}};
  for (auto c : cases) {
    RecordOptions o;
    o.version = c.version;
    o.caps = c.caps;
    auto ri = Record(o);
    auto a = CheckNTCP2RecordAsReceived(*ri, ri->GetTimestamp(), "127.0.0.1:1");
    EXPECT_EQ(a.IsAdmitted(), c.admitted) << c.version << " " << c.caps;
    if (!c.admitted) {
      EXPECT_EQ(a.reason, i2p::transport::eNTCP2Banned);
    }
  }
}

TEST_F(NTCP2Admission, PublishedHostAgainstEndpoint) {
  struct {
    const char* published;
    const char* endpoint;
    bool admitted;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7", true},
      {"198.51.100.7", "198.51.100.8", false},
      // a router may use any address of its /64
      {"2001:db8:1:2::5", "2001:db8:1:2:ffff:eeee:dddd:1", true},
      {"2001:db8:1:2::5", "2001:db8:1:3::5", false},
      // on the mesh, bytes 1 to 7
      {"200:1234:5678:9abc::1", "200:1234:5678:9abc:ffff::2", true},
      {"200:1234:5678:9abc::1", "300:1234:5678:9abc::1", true},
      {"200:1234:5678:9abc::1", "200:1234:5678:9abd::1", false},
  };
  for (auto c : cases) {
    testutil::LogCapture logs;
    RecordOptions o;
    o.host = c.published;
    o.port = 4567;
    auto ri = Record(o);
    auto a = CheckNTCP2HeldRecord(*ri, *ri, A(c.endpoint), router.staticKeys->GetPublicKey(), false);
    EXPECT_EQ(a.IsAdmitted(), c.admitted) << c.published << " " << c.endpoint;
    if (!c.admitted) {
      EXPECT_EQ(a.verdict, NTCP2Verdict::eTerminate);
      EXPECT_EQ(a.reason, i2p::transport::eNTCP2Banned);
      EXPECT_FALSE(a.ban);
      EXPECT_TRUE(logs.WaitFor("NTCP2: Host mismatch between published address "));
    }
  }
}

// The host is only checked when the address is published.
TEST_F(NTCP2Admission, UnpublishedAddressHasNoHostToMatch) {
  auto ri = Record({});
  EXPECT_TRUE(CheckNTCP2HeldRecord(*ri, *ri, A("192.0.2.1"), router.staticKeys->GetPublicKey(), false).IsAdmitted());
}

// A record more than 2 minutes behind the one held is someone's old copy.
TEST_F(NTCP2Admission, OlderCopyOfTheHeldRecord) {
  RecordOptions old;
  old.ageMs = 180000;
  old.host = "198.51.100.7";
  old.port = 4567;
  auto received = Record(old);
  RecordOptions fresh = old;
  fresh.ageMs = 0;
  auto held = Record(fresh);
  const uint8_t* key = router.staticKeys->GetPublicKey();

  // whose router is known to do that
  auto a = CheckNTCP2HeldRecord(*received, *held, A("198.51.100.7"), key, true);
  EXPECT_EQ(a.verdict, NTCP2Verdict::eTerminate);
  EXPECT_EQ(a.reason, i2p::transport::eNTCP2Banned);
  // from another host: the router is marked, without the mismatch line
  testutil::LogCapture logs;
  a = CheckNTCP2HeldRecord(*received, *held, A("198.51.100.9"), key, false);
  EXPECT_EQ(a.reason, i2p::transport::eNTCP2Banned);
  EXPECT_TRUE(a.markDuplicated);
  logs.Flush();
  EXPECT_FALSE(logs.Contains("Host mismatch"));
  // within the 2 minutes it is not older
  RecordOptions recent = old;
  recent.ageMs = 60000;
  auto near = Record(recent);
  EXPECT_TRUE(CheckNTCP2HeldRecord(*near, *held, A("198.51.100.7"), key, true).IsAdmitted());
  a = CheckNTCP2HeldRecord(*near, *held, A("198.51.100.9"), key, false);
  EXPECT_FALSE(a.markDuplicated);
}

TEST_F(NTCP2Admission, StaticKeyMustMatchBanOnlyWhenPublished) {
  auto other = MakeTestRouter(true, 0x77).staticKeys;
  for (bool published : {true, false}) {
    RecordOptions o;
    if (published) o.port = 4567;
    auto ri = Record(o);
    auto a = CheckNTCP2HeldRecord(*ri, *ri, A("127.0.0.1"), other->GetPublicKey(), false);
    EXPECT_EQ(a.verdict, NTCP2Verdict::eClose);
    EXPECT_EQ(a.ban, published);
  }
}

TEST_F(NTCP2Admission, AddressOfTheEndpointsKind) {
  auto ri = Record({});  // IPv4 only
  auto a = CheckNTCP2HeldRecord(*ri, *ri, A("::1"), router.staticKeys->GetPublicKey(), false);
  EXPECT_EQ(a.verdict, NTCP2Verdict::eClose);
}
