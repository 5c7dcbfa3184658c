// DatabaseStore messages: acknowledgement, adding what they carry, and
// flooding by a floodfill, with the messages captured at the transports and
// tunnel doubles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "LeaseSetTestHelpers.h"
#include "NetDbTestHelpers.h"
#include "HandlerFixture.h"
#include "StoreTestHelpers.h"
#include "WireDoubles.h"
#include "base/ByteOrder.h"
#include "base/FS.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"
#include "crypto/CryptoKey.h"
#include "data/EncryptedLeaseSet2.h"
#include "data/LocalLeaseSet.h"
#include "i2np/I2NPServices.h"
#include "router/RouterContext.h"

namespace {

using namespace wiretest;
using i2p::data::PrivateKeys;
using i2p::data::RouterInfo;
using storetest::PublishedSpec;

// Minutes left in the UTC day: stores flooded close to midnight also reach
// tomorrow's floodfills.
uint32_t MinutesLeft() { return 1440 - i2p::util::GetMinutesSinceEpoch() % 1440; }

// Stands for a tunnel a message arrived through. Its hop values are fixed and it has no pool
// handler, so what counts for the handler is that the message's fromTunnel is set at all.
class NoPoolTunnel : public i2p::I2NPTunnelView {
 public:
  const IdentHash& GetNextIdentHash() const override { return m_Gateway; }
  uint32_t GetNextTunnelID() const override { return 1; }
  std::shared_ptr<i2p::I2NPPoolHandler> GetPoolHandler() const override { return nullptr; }

 private:
  IdentHash m_Gateway = Hash(9);
};

// Each test feeds a payload to db through Handle and then collects with wire.Taken() what was sent
// since the last collection. Acknowledgement and floods land in the same list, in sending order,
// which is why the tests look for the acknowledgement at index 0.
class NetDbStore : public HandlerFixture {
 protected:
  NetDbStore() : HandlerFixture("netdbstore") {}

  std::vector<IdentHash> AddFloodfills(int n) { return AddRouters(n, true); }

  // A null from means the message came directly from a router. The ASSERT_TRUE leaves only this
  // helper, so the calling test goes on and fails on its own expectations.
  void Handle(const Bytes& payload, std::shared_ptr<i2p::I2NPTunnelView> from = nullptr) {
    auto m = Message(i2p::eI2NPDatabaseStore, payload);
    ASSERT_TRUE(m);
    m->fromTunnel = std::move(from);
    db.HandleDatabaseStoreMsg(m);
  }

  // The type is asserted before the payload is read, because the first four bytes are a big-endian
  // token only in a DeliveryStatus message.
  static void ExpectAck(const Sent& s, const IdentHash& to, uint32_t token) {
    EXPECT_EQ(s.to, to);
    ASSERT_EQ(s.msg->GetTypeID(), i2p::eI2NPDeliveryStatus);
    EXPECT_EQ(bufbe32toh(s.msg->GetPayload()), token);
  }

};

TEST_F(NetDbStore, RouterRecordIsAcknowledgedAddedAndFloodedToClosest) {
  // Six floodfills for three places make the choice of targets a real one: flooding to arbitrary
  // routers would not match ClosestTo.
  auto ffs = AddFloodfills(6);
  auto keys = ritool::NewRouterKeys();
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  auto record = ritool::WriteRecord(keys, PublishedSpec());
  auto data = RouterData(record);
  const IdentHash gateway = Hash(0x77);
  Handle(StorePayload(ident, 0, 0x01020304, 0, gateway, data));

  auto r = db.FindRouter(ident);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->GetBuffer());
  // The table must hold the plain record, while the message carried it compressed behind a size
  // field.
  EXPECT_EQ(Bytes(r->GetBuffer(), r->GetBuffer() + r->GetBufferLen()), record);

  auto sent = wire.Taken();
  // One acknowledgement plus three floods. Close to midnight up to two more may follow, so the
  // exact number is checked only further down.
  ASSERT_GE(sent.size(), 4u);
  ExpectAck(sent[0], gateway, 0x01020304);
  auto expected = ClosestTo(DailyKey(ident), ffs, 3);
  // The flooded copy has token 0. StorePayload leaves out the reply tunnel and gateway in that
  // case, so the gateway passed here does not reach the bytes.
  const Bytes flooded = StorePayload(ident, 0, 0, 0, gateway, data);
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[1 + i].to, expected[i]);
    EXPECT_EQ(sent[1 + i].msg->GetTypeID(), i2p::eI2NPDatabaseStore);
    EXPECT_EQ(PayloadOf(*sent[1 + i].msg), flooded);
  }
  // At 23:15, minute 1395, there are 1440 - 1395 = 45 minutes left and a router record still goes
  // to today's three only; from 23:16 on tomorrow's closest may join them.
  if (MinutesLeft() >= 45) {
    EXPECT_EQ(sent.size(), 4u);
  }

  // the same record again changes nothing and goes nowhere but the ack
  Handle(StorePayload(ident, 0, 0x01020305, 0, gateway, data));
  sent = wire.Taken();
  // The token was raised by one, so an acknowledgement kept from the first store could not pass
  // for the second.
  ASSERT_EQ(sent.size(), 1u);
  ExpectAck(sent[0], gateway, 0x01020305);
}

TEST_F(NetDbStore, NonFloodfillStoresButDoesNotFlood) {
  i2p::context.SetFloodfill(false);
  // Floodfills are present, so the missing floods come from this router's own role and not from a
  // lack of targets.
  AddFloodfills(4);
  auto keys = ritool::NewRouterKeys();
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  Handle(StorePayload(ident, 0, 7, 0, Hash(1),
                      RouterData(ritool::WriteRecord(keys, PublishedSpec()))));
  EXPECT_TRUE(db.FindRouter(ident));
  auto sent = wire.Taken();
  ASSERT_EQ(sent.size(), 1u);
  ExpectAck(sent[0], Hash(1), 7);
}

// Today's three closest, never the key's own router nor this one; close to
// midnight up to two of tomorrow's closest that today's did not include.
TEST_F(NetDbStore, FloodSkipsKeyAndSelfAndAddsTomorrowsClosest) {
  auto others = AddFloodfills(7);
  // Puts this router into the table as a floodfill too, which makes it a candidate that Flood has
  // to leave out. The cast is needed because own hands out a const record.
  auto ownRecord = std::const_pointer_cast<RouterInfo>(own.GetRecord());
  db.Put(ownRecord, true);
  // the key's router is a floodfill, and the closest one to the key
  auto keyRouter = netdbtest::MakeRouter([&others](const IdentHash& h) {
    // Accepts a hash only if it ranks first among itself and the seven others under both today's
    // and tomorrow's key. If Flood failed to leave out the key's router, it would then take a
    // place in both selections, so the comparison below is sure to notice.
    auto all = others;
    all.push_back(h);
    return ClosestTo(DailyKey(h), all, 1)[0] == h && ClosestTo(DailyKey(h, true), all, 1)[0] == h;
  });
  db.Put(keyRouter, true);
  const IdentHash key = keyRouter->GetIdentHash();
  // The body is ten filler bytes and no valid record: Flood is given a finished message and has to
  // pass its payload on unchanged.
  auto msg = Message(i2p::eI2NPDatabaseStore, StorePayload(key, 0, 0, 0, key, Bytes(10, 1)));

  // The next-day choice is handed to Flood directly, so both branches run whatever the time of
  // day.
  for (bool nextDay : {false, true}) {
    SCOPED_TRACE(nextDay);
    db.Flood(key, msg, nextDay);
    auto sent = wire.Taken();
    // Expectations are built from others, which holds neither the key's router nor this one.
    std::vector<IdentHash> expected = ClosestTo(DailyKey(key), others, 3);
    // Tomorrow's two are added after today's three and only if new. With one of them already among
    // today's, four messages are expected; with both, three.
    if (nextDay)
      for (const auto& h : ClosestTo(DailyKey(key, true), others, 2))
        if (std::find(expected.begin(), expected.end(), h) == expected.end()) expected.push_back(h);
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); i++) {
      EXPECT_EQ(sent[i].to, expected[i]);
      EXPECT_NE(sent[i].msg, msg);  // a copy each
      EXPECT_EQ(PayloadOf(*sent[i].msg), PayloadOf(*msg));
    }
  }
}

TEST_F(NetDbStore, FloodWithFewFloodfillsStopsAtThem) {
  // The key is itself one of the three, which leaves two candidates for three places. Both are
  // taken by today's choice, so asking for tomorrow's as well adds nothing and repeats nobody.
  auto ffs = AddFloodfills(3);
  auto msg = Message(i2p::eI2NPDatabaseStore, StorePayload(ffs[0], 0, 0, 0, ffs[0], Bytes(10, 1)));
  db.Flood(ffs[0], msg, true);
  auto sent = wire.Taken();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<IdentHash> to{sent[0].to, sent[1].to};
  EXPECT_EQ(to, ClosestTo(DailyKey(ffs[0]), {ffs[1], ffs[2]}, 2));
}

TEST_F(NetDbStore, LeaseSetsOfEachTypeAreAddedAndFlooded) {
  auto ffs = AddFloodfills(4);
  // The two lease formats use different units: the older LeaseSet takes its end times in
  // milliseconds, LeaseSet2 in seconds. Both readings come from one clock call, and both records
  // expire ten minutes from it.
  uint64_t nowMs = i2p::util::GetMillisecondsSinceEpoch();
  uint32_t now = static_cast<uint32_t>(nowMs / 1000);
  auto keys1 = PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                             0, true);
  auto keys3 = PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                             4, true);
  auto keys5 = PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                             4, true);

  lstest::LS2Fields fields;
  fields.published = now;
  fields.keys = {{4, Bytes(32, 0x42)}};
  fields.leases = {{1, 10, now + 600}};

  auto key = std::make_shared<i2p::crypto::LocalEncryptionKey>(
      i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  key->GenerateKeys();
  std::vector<i2p::data::InboundTunnelInfo> tunnels(1);
  tunnels[0].gateway.Randomize();
  tunnels[0].tunnelID = 7;
  tunnels[0].creationTime = now;
  // The encrypted lease set is built around a complete inner one, so this needs a real local key
  // and a tunnel before it can be wrapped.
  auto inner = std::make_shared<i2p::data::LocalLeaseSet2>(
      i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2, keys5,
      std::list<std::shared_ptr<const i2p::crypto::LocalEncryptionKey>>{key}, tunnels, true, now,
      true);
  i2p::data::LocalEncryptedLeaseSet2 encrypted(inner, keys5);

  // Each record is paired with the hash it is filed under. For the encrypted one that is its store
  // hash and not the identity hash of keys5.
  struct Case {
    const char* name;
    uint8_t type;
    IdentHash key;
    Bytes record;
  } cases[] = {
      {"LeaseSet", 1, keys1.GetPublic()->GetIdentHash(),
       lstest::WriteLS1(keys1, {{2, 11, nowMs + 600000}})},
      {"LeaseSet2", 3, keys3.GetPublic()->GetIdentHash(), lstest::WriteLS2(keys3, fields)},
      {"EncryptedLeaseSet2", 5, encrypted.GetStoreHash(),
       Bytes(encrypted.GetBuffer(), encrypted.GetBuffer() + encrypted.GetBufferLen())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handle(StorePayload(c.key, c.type, 99, 0, Hash(3), c.record));
    auto ls = db.FindLeaseSet(c.key);
    ASSERT_TRUE(ls);
    EXPECT_EQ(ls->GetStoreType(), c.type);
    auto sent = wire.Taken();
    // Four floodfills allow three floods today and at most one more from tomorrow's choice, hence
    // a lower bound here.
    ASSERT_GE(sent.size(), 4u);
    ExpectAck(sent[0], Hash(3), 99);
    auto expected = ClosestTo(DailyKey(c.key), ffs, 3);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(sent[1 + i].to, expected[i]);
      // Flooding keeps key, type and record as received and sets only the token to 0, which also
      // drops the reply fields.
      EXPECT_EQ(PayloadOf(*sent[1 + i].msg), StorePayload(c.key, c.type, 0, 0, {}, c.record));
    }
  }
  // The table is kept across the cases, so three entries show that none of the records replaced
  // another.
  EXPECT_EQ(db.GetNumLeaseSets(), 3u);
}

TEST_F(NetDbStore, LeaseSetIgnoredByNonFloodfillAndFromOwnTunnel) {
  auto keys = PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 0,
                                            true);
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  uint64_t nowMs = i2p::util::GetMillisecondsSinceEpoch();
  auto payload =
      StorePayload(ident, 1, 0, 0, {}, lstest::WriteLS1(keys, {{2, 11, nowMs + 600000}}));

  testutil::LogCapture log;
  i2p::context.SetFloodfill(false);
  Handle(payload);
  EXPECT_TRUE(log.WaitFor("NetDb: Not Floodfill, LeaseSet store request ignored for " +
                          ident.ToBase32()));
  i2p::context.SetFloodfill(true);
  // This router is a floodfill again, so the tunnel is now the only reason for the store to be
  // ignored.
  Handle(payload, std::make_shared<NoPoolTunnel>());
  // Covers both refusals at once: neither the store made as a non-floodfill nor the one from a
  // tunnel left an entry.
  EXPECT_EQ(db.GetNumLeaseSets(), 0u);
  // The same payload is accepted when it comes directly, which proves that the two refusals were
  // not due to the record itself.
  Handle(payload);
  EXPECT_EQ(db.GetNumLeaseSets(), 1u);
}

TEST_F(NetDbStore, RejectedRecordsAddNothingAndAreLogged) {
  AddFloodfills(4);
  auto keys = ritool::NewRouterKeys();
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  auto badSignature = PublishedSpec();
  badSignature.spoilSignature = true;
  auto otherNetwork = PublishedSpec();
  otherNetwork.netId = "77";
  auto lsKeys = PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                              0, true);
  auto ls = lstest::WriteLS1(lsKeys, {{2, 11,
                                       i2p::util::GetMillisecondsSinceEpoch() + 600000}});
  // A lease set ends with its signature, so flipping one bit of the last byte spoils the signature
  // and leaves the leases readable.
  ls.back() ^= 1;
  struct Case {
    const char* name;
    Bytes payload;
    std::string line;
  } cases[] = {
      {"bad signature",
       StorePayload(ident, 0, 5, 0, Hash(2), RouterData(ritool::WriteRecord(keys, badSignature))),
       "RouterInfo: Signature verification failed"},
      {"other network",
       StorePayload(ident, 0, 5, 0, Hash(2), RouterData(ritool::WriteRecord(keys, otherNetwork))),
       "RouterInfo: Unexpected netId=77"},
      {"lease set with bad signature",
       StorePayload(lsKeys.GetPublic()->GetIdentHash(), 1, 5, 0, Hash(2), ls),
       "NetDb: New LeaseSet validation failed: " + lsKeys.GetPublic()->GetIdentHash().ToBase32()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a line logged by an earlier case from satisfying this one.
    testutil::LogCapture log;
    Handle(c.payload);
    EXPECT_TRUE(log.WaitFor(c.line));
    // The four are the floodfills added at the start; the refused router must not become a fifth.
    EXPECT_EQ(db.GetNumRouters(), 4u);
    EXPECT_EQ(db.GetNumLeaseSets(), 0u);
    auto sent = wire.Taken();
    // A token is answered even when the record is refused: the acknowledgement confirms that the
    // message arrived, not that its content was accepted.
    ASSERT_EQ(sent.size(), 1u);  // the acknowledgement alone
    ExpectAck(sent[0], Hash(2), 5);
  }
}

TEST_F(NetDbStore, MalformedStoresAreDroppedWithTheirLine) {
  const IdentHash key = Hash(0x31);
  IdentHash zero;
  zero.Fill(0);
  // Key, type and token take 32 + 1 + 4 = 37 bytes, the smallest store; without the last byte 36
  // remain.
  Bytes tooShort = StorePayload(key, 0, 0, 0, {}, {});
  tooShort.pop_back();
  // A nonzero token adds a 4-byte tunnel ID and a 32-byte gateway, 37 + 36 = 73 bytes, so 72 is
  // one short.
  Bytes tokenTooShort = StorePayload(key, 0, 5, 0, Hash(2), {});
  tokenTooShort.pop_back();
  // All 3073 announced bytes really follow the 2-byte size field, so the record is refused for its
  // size and not for being cut off.
  Bytes bigSize(2);
  htobe16buf(bigSize.data(), 3073);
  bigSize.resize(3075, 0);
  // Announces 100 bytes while only 10 follow.
  Bytes pastEnd(2);
  htobe16buf(pastEnd.data(), 100);
  pastEnd.resize(12, 0);
  // Here the size is right, 50 bytes after the field, but they do not start like gzip data, so
  // nothing is inflated and the log shows 0.
  Bytes notGzip(2);
  htobe16buf(notGzip.data(), 50);
  notGzip.resize(52, 0x5a);
  // The expected line tells which check stopped the message. The router record inflating to 3072
  // bytes is small on the wire and fails only after decompression; the lease set counts as 4097 +
  // 37 = 4134 because the limit applies to the whole payload.
  struct Case {
    const char* name;
    Bytes payload;
    std::string line;
  } cases[] = {
      {"36 bytes", tooShort, "NetDb: Database store msg is too short 36. Dropped"},
      {"zero key", StorePayload(zero, 0, 0, 0, {}, RouterData(Bytes(100, 1))),
       "NetDb: Database store with zero ident, dropped"},
      {"token, 72 bytes", tokenTooShort,
       "NetDb: Database store msg with reply token is too short 72. Dropped"},
      {"no size field", StorePayload(key, 0, 0, 0, {}, {}), "NetDb: Invalid RouterInfo length 0"},
      {"size 3073", StorePayload(key, 0, 0, 0, {}, bigSize),
       "NetDb: Invalid RouterInfo length 3073"},
      {"size past the end", StorePayload(key, 0, 0, 0, {}, pastEnd),
       "NetDb: Invalid RouterInfo length 100"},
      {"not gzip", StorePayload(key, 0, 0, 0, {}, notGzip), "NetDb: Decompression failed 0"},
      {"inflates to 3072", StorePayload(key, 0, 0, 0, {}, RouterData(Bytes(3072, 7))),
       "NetDb: Decompression failed 3072"},
      {"lease set of 4097", StorePayload(key, 3, 0, 0, {}, Bytes(4097, 1)),
       "NetDb: Database store message is too long 4134"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    Handle(c.payload);
    EXPECT_TRUE(log.WaitFor(c.line));
    EXPECT_EQ(db.GetNumRouters(), 0u);
    EXPECT_EQ(db.GetNumLeaseSets(), 0u);
    // Nothing goes out at all, neither a flood nor, for the case with token 5, an acknowledgement.
    EXPECT_TRUE(wire.Taken().empty());
  }
}

TEST_F(NetDbStore, TokenWithoutAckIsStillFlooded) {
  auto ffs = AddFloodfills(4);
  auto keys = ritool::NewRouterKeys();
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  auto data = RouterData(ritool::WriteRecord(keys, PublishedSpec()));
  // This token value asks for no acknowledgement, yet being nonzero it brings the reply fields and
  // does not hold back flooding.
  Handle(StorePayload(ident, 0, 0xFFFFFFFF, 0, Hash(2), data));
  EXPECT_TRUE(db.FindRouter(ident));
  auto sent = wire.Taken();
  ASSERT_GE(sent.size(), 3u);
  // Checking the type of all messages rules out an acknowledgement anywhere in the list, not only
  // at its head.
  for (const auto& s : sent) {
    EXPECT_EQ(s.msg->GetTypeID(), i2p::eI2NPDatabaseStore);
    EXPECT_EQ(PayloadOf(*s.msg), StorePayload(ident, 0, 0, 0, {}, data));
  }
}

// The acknowledgement goes straight to the gateway, wrapped for its tunnel,
// unless the gateway is known, not connected and not reachable from here:
// then through an exploratory tunnel.
TEST_F(NetDbStore, AcknowledgementTakesTheWayTheGatewayAllows) {
  auto unreachable = netdbtest::MakeRouter();  // no addresses
  db.Put(unreachable);
  const IdentHash known = unreachable->GetIdentHash();
  // Stores for the router's own hash are used throughout because they are acknowledged but never
  // stored or flooded, so the reply is alone on the wire. Their body is filler.
  const IdentHash own_ = own.GetIdentHash();
  const IdentHash unknown = Hash(0x44);

  // the own record is acknowledged but not stored
  {
    testutil::LogCapture log;
    Handle(StorePayload(own_, 0, 21, 0, unknown, RouterData(Bytes(100, 1))));
    EXPECT_TRUE(log.WaitFor("NetDb: Database store with own RouterInfo received, dropped"));
    auto sent = wire.Taken();
    ASSERT_EQ(sent.size(), 1u);
    ExpectAck(sent[0], unknown, 21);
  }
  // unknown gateway, tunnel 5: directly, in a TunnelGateway message
  Handle(StorePayload(own_, 0, 22, 5, unknown, RouterData(Bytes(100, 1))));
  auto sent = wire.Taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, unknown);
  uint32_t tunnelID = 0;
  // The reply tunnel is on another router, so the acknowledgement travels inside a message naming
  // tunnel 5; Unwrap takes both apart again.
  auto inner = Unwrap(*sent[0].msg, tunnelID);
  ASSERT_TRUE(inner);
  EXPECT_EQ(tunnelID, 5u);
  EXPECT_EQ(inner->GetTypeID(), i2p::eI2NPDeliveryStatus);
  EXPECT_EQ(bufbe32toh(inner->GetPayload()), 22u);

  // known and unreachable, no pool: only the warning
  {
    testutil::LogCapture log;
    Handle(StorePayload(own_, 0, 23, 5, known, RouterData(Bytes(100, 1))));
    EXPECT_TRUE(log.WaitFor("NetDb: No outbound tunnels for DatabaseStore reply found"));
    EXPECT_TRUE(wire.Taken().empty());
  }
  // with an exploratory outbound tunnel: through it to the gateway's tunnel
  wire.AddPool(Hash(0x55), 77);
  Handle(StorePayload(own_, 0, 24, 5, known, RouterData(Bytes(100, 1))));
  EXPECT_TRUE(wire.Taken().empty());
  auto through = wire.pool->outbound->Taken();
  ASSERT_EQ(through.size(), 1u);
  EXPECT_EQ(through[0].to, known);
  // An outbound tunnel takes target router and tunnel as delivery data of its own, so here the
  // DeliveryStatus is sent bare and ExpectAck can read it without unwrapping.
  EXPECT_EQ(through[0].tunnelID, 5u);
  ExpectAck(through[0], known, 24);
  // connected: directly again
  wire.Connect(known);
  Handle(StorePayload(own_, 0, 25, 5, known, RouterData(Bytes(100, 1))));
  sent = wire.Taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg->GetTypeID(), i2p::eI2NPTunnelGateway);
  // The pool is still there, so the empty tunnel shows that a connection is preferred over it.
  EXPECT_TRUE(wire.pool->outbound->Taken().empty());
}

// Sets the network clock to a minute of the current UTC day, by a whole
// number of minutes so that every reading of it agrees on the minute; the
// clock is put back on destruction.
class ClockAtMinuteOfDay {
 public:
  // Finds the start of the day in minutes, adds the wanted minute and turns the distance into
  // seconds. At 10:00, minute 600, asking for 1395 gives (1395 - 600) * 60 = 47700; asking for 0
  // gives -36000, which is why the sum is done in signed numbers.
  explicit ClockAtMinuteOfDay(uint32_t minute) {
    int64_t local = static_cast<int64_t>(i2p::util::GetLocalMinutesSinceEpoch());
    i2p::util::SetTimeOffset((local / 1440 * 1440 + minute - local) * 60);
  }
  ~ClockAtMinuteOfDay() { i2p::util::SetTimeOffset(0); }
};

// Near the end of the UTC day a floodfill also floods to up to two of the
// floodfills closest by tomorrow's routing key: router records from 45
// minutes before midnight on, lease sets from 10 minutes before.
TEST_F(NetDbStore, FloodingReachesTomorrowsFloodfillsNearMidnight) {
  auto ffs = AddFloodfills(10);
  // The cases sit on both sides of each limit. A router record with 45 minutes left gets no extra
  // targets and with 44 it does; a lease set changes between 10 and 9 minutes left.
  struct Case {
    const char* time;
    uint32_t minute;
    bool leaseSet;
    bool nextDay;
  } cases[] = {
      {"23:15, router record", 23 * 60 + 15, false, false},
      {"23:16, router record", 23 * 60 + 16, false, true},
      {"23:50, router record", 23 * 60 + 50, false, true},
      {"23:50, lease set", 23 * 60 + 50, true, false},
      {"23:51, lease set", 23 * 60 + 51, true, true},
      {"23:51, router record", 23 * 60 + 51, false, true},
      {"00:00, lease set", 0, true, false},
  };
  uint32_t token = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    // A store that straddles a change of minute is made again.
    bool checked = false;
    for (int attempt = 0; attempt < 3 && !checked; attempt++) {
      // Set anew for each attempt, so a retry starts from the wanted minute again, and put back at
      // the end of the attempt even when an assertion leaves the test.
      ClockAtMinuteOfDay clock(c.minute);
      uint32_t minuteBefore = i2p::util::GetMinutesSinceEpoch();
      // A key whose closest floodfills of today and of tomorrow differ, so
      // that tomorrow's add two.
      IdentHash key;
      Bytes data;
      std::vector<IdentHash> today, tomorrow;
      // With ten floodfills the two lists are disjoint for about 21 keys in 45, so a hundred tries
      // practically always find one. Without overlap the expected list is simply today's three
      // followed by tomorrow's two.
      for (int tries = 0; tries < 100; tries++) {
        if (c.leaseSet) {
          auto keys = PrivateKeys::CreateRandomKeys(
              i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 0, true);
          key = keys.GetPublic()->GetIdentHash();
          // The end time is taken from the shifted clock, the one the store is handled under; the
          // real time could make the lease look expired.
          data = lstest::WriteLS1(keys, {{2, 11, i2p::util::GetMillisecondsSinceEpoch() + 600000}});
        } else {
          auto keys = ritool::NewRouterKeys();
          key = keys.GetPublic()->GetIdentHash();
          data = RouterData(ritool::WriteRecord(keys, PublishedSpec()));
        }
        today = ClosestTo(DailyKey(key), ffs, 3);
        tomorrow = ClosestTo(DailyKey(key, true), ffs, 2);
        bool overlap = false;
        for (const auto& h : tomorrow)
          overlap = overlap || std::find(today.begin(), today.end(), h) != today.end();
        if (!overlap) break;
      }
      // The token grows with each attempt, so an acknowledgement belongs to exactly one store.
      Handle(StorePayload(key, c.leaseSet ? 1 : 0, ++token, 0, Hash(3), data));
      auto sent = wire.Taken();
      // The messages were already collected above, so a discarded attempt leaves nothing behind
      // for the next one.
      if (i2p::util::GetMinutesSinceEpoch() != minuteBefore) continue;
      checked = true;
      ASSERT_FALSE(sent.empty());
      ExpectAck(sent[0], Hash(3), token);
      std::vector<IdentHash> to;
      for (size_t i = 1; i < sent.size(); i++) {
        EXPECT_EQ(sent[i].msg->GetTypeID(), i2p::eI2NPDatabaseStore);
        to.push_back(sent[i].to);
      }
      auto expected = today;
      if (c.nextDay) expected.insert(expected.end(), tomorrow.begin(), tomorrow.end());
      EXPECT_EQ(to, expected);
    }
    // Fails if all three attempts crossed a minute, so a case cannot pass without having been
    // checked.
    EXPECT_TRUE(checked);
  }
}

}  // namespace
