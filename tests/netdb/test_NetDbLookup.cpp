// DatabaseLookup messages: what is answered, to whom and how, with the
// replies captured at the transports and tunnel doubles and encrypted
// replies opened by the garlic layer's receiving side.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>

#include "LeaseSetTestHelpers.h"
#include "NetDbTestHelpers.h"
#include "RatchetTestDestination.h"
#include "HandlerFixture.h"
#include "StoreTestHelpers.h"
#include "WireDoubles.h"
#include "base/ByteOrder.h"
#include "base/FS.h"
#include "base/Gzip.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/TestPaths.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPServices.h"
#include "router/RouterContext.h"

namespace {

using namespace wiretest;
using i2p::data::RouterInfo;
using storetest::PublishedSpec;

// flags: type bits and the encryption bits; a tunnel ID adds the delivery bit.
Bytes LookupPayload(const IdentHash& key, const IdentHash& from, uint8_t flags, uint32_t tunnelID,
                    const std::vector<IdentHash>& excluded, const Bytes& tail = {}) {
  // The layout is the key (32 bytes), the sender (32), the flags (1), the tunnel ID if there is
  // one (4), the count of excluded hashes (2) and then the hashes. With nothing excluded and no
  // tail that makes 67 bytes, or 71 with a tunnel. Both numbers are big-endian.
  Bytes p(key.data(), key.data() + 32);
  p.insert(p.end(), from.data(), from.data() + 32);
  // Tunnel ID 0 stands for no tunnel, so the delivery bit and the ID field appear together or not
  // at all.
  p.push_back(static_cast<uint8_t>(flags | (tunnelID ? 0x01 : 0)));
  if (tunnelID) {
    p.resize(p.size() + 4);
    htobe32buf(p.data() + p.size() - 4, tunnelID);
  }
  p.resize(p.size() + 2);
  htobe16buf(p.data() + p.size() - 2, static_cast<uint16_t>(excluded.size()));
  for (const auto& h : excluded) p.insert(p.end(), h.data(), h.data() + 32);
  // The tail goes in as it is and is not checked against the flags, which lets a test cut a reply
  // key or tag short.
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

// Gives the lookup builder the two things it names as the way back, the gateway and the tunnel ID.
// The gateway is returned as a reference to the member, so it is valid only as long as this object
// lives.
class ReplyTunnel : public i2p::I2NPTunnelView {
 public:
  ReplyTunnel(const IdentHash& gateway, uint32_t id) : m_Gateway(gateway), m_ID(id) {}
  const IdentHash& GetNextIdentHash() const override { return m_Gateway; }
  uint32_t GetNextTunnelID() const override { return m_ID; }
  std::shared_ptr<i2p::I2NPPoolHandler> GetPoolHandler() const override { return nullptr; }

 private:
  IdentHash m_Gateway;
  uint32_t m_ID;
};

// A garlic endpoint that keeps the messages its cloves deliver locally.
class KeptDestination : public ratchettest::TestDestination {
 public:
  KeptDestination() : TestDestination({4}) {}
  void HandleI2NPMessage(const uint8_t* buf, size_t len) override {
    // The length comes from GetI2NPMessageLength, not from len as it was passed in.
    messages.push_back(i2p::CreateI2NPMessage(buf, i2p::GetI2NPMessageLength(buf, len)));
  }
  std::vector<std::shared_ptr<i2p::I2NPMessage>> messages;
};

class NetDbLookup : public HandlerFixture {
 protected:
  NetDbLookup() : HandlerFixture("netdblookup") {}

  // A signed record in the router table; its bytes in bytes.
  std::shared_ptr<RouterInfo> AddSigned(ritool::Bytes& bytes) {
    auto keys = ritool::NewRouterKeys();
    // The signed bytes are handed out as well, so that a test can compare a reply with them byte
    // for byte.
    bytes = ritool::WriteRecord(keys, PublishedSpec());
    auto r = std::make_shared<RouterInfo>(bytes.data(), bytes.size());
    db.Put(r);
    return r;
  }
  void Handle(const Bytes& payload) {
    // The handler is called on the test's thread, so a test takes the reply from the doubles right
    // after this returns.
    db.HandleDatabaseLookupMsg(Message(i2p::eI2NPDatabaseLookup, payload));
  }
  std::shared_ptr<i2p::I2NPMessage> OnlyDirect(const IdentHash& to) {
    // Taken empties the capture, so each call sees only what went out since the last one. A wrong
    // count gives null rather than an ASSERT, because the ASSERT macros need a function that
    // returns void; the caller asserts on the pointer.
    auto sent = wire.Taken();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.size() != 1) return nullptr;
    EXPECT_EQ(sent[0].to, to);
    return sent[0].msg;
  }
  // The record a DatabaseStore of a router record carries.
  static Bytes StoredRecord(const i2p::I2NPMessage& msg, const IdentHash& key) {
    // The key is at offset 0, the store type at 32 (0 for a router), the reply token at 33, the
    // compressed size at 37 and the gzip data from 39 on. The token must be zero.
    EXPECT_EQ(msg.GetTypeID(), i2p::eI2NPDatabaseStore);
    const uint8_t* p = msg.GetPayload();
    EXPECT_EQ(IdentHash(p), key);
    EXPECT_EQ(p[32], 0);
    EXPECT_EQ(bufbe32toh(p + 33), 0u);
    size_t size = bufbe16toh(p + 37);
    // The inflator gets 4096 bytes of room, and the vector is then cut to the size it reports, so
    // that comparing with the record compares the lengths too.
    Bytes out(4096);
    i2p::data::GzipInflator inflator;
    out.resize(inflator.Inflate(p + 39, size, out.data(), out.size()));
    return out;
  }

  const IdentHash from = Hash(0x66);
};

// Both the router type 0x08 and the open type 0x00 have to find the record. After that the memory
// buffer and the file are taken away in turn, and each lookup has to fall back to the next source.
TEST_F(NetDbLookup, KnownRouterRecordIsSentBack) {
  ritool::Bytes bytes;
  auto r = AddSigned(bytes);
  for (uint8_t type : {0x08, 0x00}) {
    SCOPED_TRACE(static_cast<int>(type));
    Handle(LookupPayload(r->GetIdentHash(), from, type, 0, {}));
    auto reply = OnlyDirect(from);
    ASSERT_TRUE(reply);
    EXPECT_EQ(StoredRecord(*reply, r->GetIdentHash()), bytes);
  }
  // released from memory: read back from its file
  ASSERT_TRUE(ritool::SaveFile(db.RecordPath(r->GetIdentHash()), bytes));
  // The file is written before the buffer is deleted; the other way round a lookup would have no
  // copy left to read.
  r->DeleteBuffer();
  Handle(LookupPayload(r->GetIdentHash(), from, 0x08, 0, {}));
  auto reply = OnlyDirect(from);
  ASSERT_TRUE(reply);
  EXPECT_EQ(StoredRecord(*reply, r->GetIdentHash()), bytes);
  // file gone too: the floodfills closest are named instead
  r->DeleteBuffer();
  // Buffer and file both have to be gone here, since the steps above show that either one is
  // enough for an answer.
  i2p::fs::Remove(db.RecordPath(r->GetIdentHash()));
  Handle(LookupPayload(r->GetIdentHash(), from, 0x08, 0, {}));
  reply = OnlyDirect(from);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetTypeID(), i2p::eI2NPDatabaseSearchReply);
}

TEST_F(NetDbLookup, UnknownKeyGetsClosestFloodfillsNotExcluded) {
  // Of seven floodfills the two closest are excluded, which leaves five, and the reply names the
  // three closest of those. Closeness is measured to DailyKey(key), not to the key itself.
  auto ffs = AddRouters(7, true);
  const IdentHash key = Hash(0x12);
  auto closest = ClosestTo(DailyKey(key), ffs, 2);
  std::vector<IdentHash> rest;
  for (const auto& h : ffs)
    if (h != closest[0] && h != closest[1]) rest.push_back(h);
  Handle(LookupPayload(key, from, 0x08, 0, closest));
  auto reply = OnlyDirect(from);
  ASSERT_TRUE(reply);
  IdentHash replyKey, replyFrom;
  EXPECT_EQ(SearchReplyHashes(*reply, &replyKey, &replyFrom), ClosestTo(DailyKey(key), rest, 3));
  // The reply repeats the key as it was asked for, not the daily key used for sorting.
  EXPECT_EQ(replyKey, key);
  EXPECT_EQ(replyFrom, own.GetIdentHash());
}

TEST_F(NetDbLookup, NonFloodfillAnswersAnyLookupButDropsLeaseSetLookups) {
  // With the floodfill role off, type 0x00 is still answered with the closest floodfills, while
  // 0x04 and 0x0C are dropped. The log lines tell the two drops apart, which an empty capture
  // could not do.
  i2p::context.SetFloodfill(false);
  auto ffs = AddRouters(4, true);
  const IdentHash key = Hash(0x13);
  Handle(LookupPayload(key, from, 0x00, 0, {}));
  auto reply = OnlyDirect(from);
  ASSERT_TRUE(reply);
  EXPECT_EQ(SearchReplyHashes(*reply), ClosestTo(DailyKey(key), ffs, 3));

  testutil::LogCapture log;
  Handle(LookupPayload(key, from, 0x04, 0, {}));
  EXPECT_TRUE(log.WaitFor("NetDb: Explicit LeaseSet lookup to non-floodfill dropped"));
  Handle(LookupPayload(key, from, 0x0C, 0, {}));
  EXPECT_TRUE(log.WaitFor("NetDb: Exploratory lookup to non-floodfill dropped"));
  EXPECT_TRUE(wire.Taken().empty());
}

TEST_F(NetDbLookup, NoFloodfillLeftGivesAnEmptySearchReply) {
  // Both known floodfills are on the exclusion list, so none can be named. The requester still
  // gets a reply, with a count of zero, instead of silence.
  auto ffs = AddRouters(2, true);
  const IdentHash key = Hash(0x14);
  testutil::LogCapture log;
  Handle(LookupPayload(key, from, 0x08, 0, ffs));
  EXPECT_TRUE(log.WaitFor("NetDb: No more floodfills for " + key.ToBase64() + " found. 2 peers excluded"));
  auto reply = OnlyDirect(from);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->GetTypeID(), i2p::eI2NPDatabaseSearchReply);
  EXPECT_TRUE(SearchReplyHashes(*reply).empty());
}

TEST_F(NetDbLookup, ExclusionListLimits) {
  AddRouters(4, true);
  const IdentHash key = Hash(0x15);
  // 512 excluded hashes are the most that is accepted. OnlyDirect also empties the capture here,
  // so the empty checks further down cover just the refused lookups.
  std::vector<IdentHash> excluded(512);
  for (auto& h : excluded) h.Randomize();
  Handle(LookupPayload(key, from, 0x08, 0, excluded));
  EXPECT_TRUE(OnlyDirect(from));

  testutil::LogCapture log;
  // One hash more makes 513, which is refused.
  excluded.emplace_back(Hash(1));
  Handle(LookupPayload(key, from, 0x08, 0, excluded));
  EXPECT_TRUE(log.WaitFor("NetDb: Number of excluded peers513 is too much"));
  // a count the payload does not hold
  Bytes shortList = LookupPayload(key, from, 0x08, 0, {Hash(1), Hash(2), Hash(3)});
  // The three hashes take 96 bytes; 40 less leaves one whole hash and 24 bytes of the second,
  // while the count field still says 3.
  shortList.resize(shortList.size() - 40);
  Handle(shortList);
  EXPECT_TRUE(log.WaitFor("NetDb: Number of excluded peers3 is too much"));
  // cut inside the fixed fields, or before the tunnel ID
  Bytes cut = LookupPayload(key, from, 0x08, 7, {});
  // The uncut payload has 71 bytes, with the tunnel ID at 65 to 68. A cut at 40 ends inside the
  // sender's hash, 66 leaves one byte of the ID and 68 leaves three.
  for (size_t n : {0, 40, 66, 68}) {
    Bytes p(cut.begin(), cut.begin() + n);
    Handle(p);
  }
  EXPECT_TRUE(wire.Taken().empty());
  IdentHash zero;
  zero.Fill(0);
  Handle(LookupPayload(zero, from, 0x08, 0, {}));
  EXPECT_TRUE(log.WaitFor("NetDb: DatabaseLookup for zero ident. Ignored"));
  EXPECT_TRUE(wire.Taken().empty());
}

TEST_F(NetDbLookup, LeaseSetFoundOnFloodfill) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(
      i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 0, true);
  const IdentHash key = keys.GetPublic()->GetIdentHash();
  // The lease ends ten minutes (600000 ms) from now, so it is still current when the lookups are
  // answered.
  auto record =
      lstest::WriteLS1(keys, {{2, 11, i2p::util::GetMillisecondsSinceEpoch() + 600000}});
  ASSERT_TRUE(db.AddLeaseSet(key, record.data(), static_cast<int>(record.size())));
  for (uint8_t type : {0x04, 0x00}) {
    Handle(LookupPayload(key, from, type, 0, {}));
    auto reply = OnlyDirect(from);
    ASSERT_TRUE(reply);
    // The whole payload is compared, header fields included, and not only the record.
    EXPECT_EQ(PayloadOf(*reply), StorePayload(key, 1, 0, 0, {}, record));
  }
}

// Routers that do not declare floodfill, closest to the key first, at most
// 16, none of those excluded.
TEST_F(NetDbLookup, ExploratoryLookupNamesClosestNonFloodfills) {
  // 24 routers less two excluded leave 22, more than the limit of 16, so the cut is tested as
  // well.
  auto plain = AddRouters(24, false);
  for (int i = 0; i < 3; i++) {
    // These three are in the table only to be left out; the assertion makes sure that the record
    // really declares floodfill.
    auto ff = storetest::FakeRecord(ritool::WriteBody(PublishedSpec("XfR")));
    ASSERT_TRUE(ff->IsDeclaredFloodfill());
    db.Put(ff, true);
  }
  const IdentHash key = Hash(0x16);
  // Excluding the two closest matters: without the exclusion they would head the list, so ignoring
  // it would show.
  std::vector<IdentHash> excluded = ClosestTo(DailyKey(key), plain, 2);
  std::vector<IdentHash> rest(plain.begin(), plain.end());
  rest.erase(std::remove_if(rest.begin(), rest.end(),
                            [&](const IdentHash& h) {
                              return h == excluded[0] || h == excluded[1];
                            }),
             rest.end());
  Handle(LookupPayload(key, from, 0x0C, 0, excluded));
  auto reply = OnlyDirect(from);
  ASSERT_TRUE(reply);
  // The comparison is of vectors, so the order of the names counts too.
  EXPECT_EQ(SearchReplyHashes(*reply), ClosestTo(DailyKey(key), rest, 16));
}

TEST_F(NetDbLookup, ReplyToATunnelTakesTheWayTheGatewayAllows) {
  AddRouters(3, true);
  const IdentHash key = Hash(0x17);
  // unknown gateway: directly, wrapped for its tunnel
  Handle(LookupPayload(key, from, 0x08, 9, {}));
  auto direct = OnlyDirect(from);
  ASSERT_TRUE(direct);
  uint32_t tunnelID = 0;
  auto inner = Unwrap(*direct, tunnelID);
  ASSERT_TRUE(inner);
  EXPECT_EQ(tunnelID, 9u);
  // Three floodfills are known and nothing is excluded, so all three are named.
  EXPECT_EQ(SearchReplyHashes(*inner).size(), 3u);

  // known, unreachable, not connected
  auto gateway = netdbtest::MakeRouter();
  db.Put(gateway);
  const IdentHash g = gateway->GetIdentHash();
  testutil::LogCapture log;
  Handle(LookupPayload(key, g, 0x08, 9, {}));
  EXPECT_TRUE(log.WaitFor("NetDb: Can't send lookup reply to " + g.ToBase64() +
                          ". Non reachable and no outbound tunnels"));
  EXPECT_TRUE(wire.Taken().empty());
  wire.AddPool(Hash(0x50), 70);
  // The same lookup that was just dropped is answered once the pool offers an outbound tunnel.
  Handle(LookupPayload(key, g, 0x08, 9, {}));
  auto through = wire.pool->outbound->Taken();
  ASSERT_EQ(through.size(), 1u);
  EXPECT_EQ(through[0].to, g);
  // The tunnel delivery carries the ID itself, so the search reply is not wrapped as it was on the
  // direct way.
  EXPECT_EQ(through[0].tunnelID, 9u);
  EXPECT_EQ(through[0].msg->GetTypeID(), i2p::eI2NPDatabaseSearchReply);
}

// The ECIES form with the lookup builder the client side uses, opened with
// the key and tag registered at a garlic destination.
TEST_F(NetDbLookup, EciesReplyOpensWithTheRequestersKeyAndTag) {
  auto ffs = AddRouters(4, true);
  const IdentHash key = Hash(0x18);
  uint8_t replyKey[32];
  RAND_bytes(replyKey, 32);
  uint64_t tag;
  RAND_bytes(reinterpret_cast<uint8_t*>(&tag), 8);
  // The builder takes gateway and ID from this view, so the reply is expected at from, wrapped for
  // tunnel 4321.
  auto tunnel = std::make_shared<ReplyTunnel>(from, 4321);
  auto lookup = i2p::CreateLeaseSetDatabaseLookupMsg(key, {}, tunnel, replyKey, tag);
  ASSERT_TRUE(lookup);
  db.HandleDatabaseLookupMsg(lookup);
  auto msg = OnlyDirect(from);
  ASSERT_TRUE(msg);
  uint32_t tunnelID = 0;
  // Two layers come off in turn: the tunnel wrapping here, then the garlic at the requester below.
  auto garlic = Unwrap(*msg, tunnelID);
  ASSERT_TRUE(garlic);
  EXPECT_EQ(tunnelID, 4321u);
  EXPECT_EQ(garlic->GetTypeID(), i2p::eI2NPGarlic);

  ratchettest::TestDestination requester({4});
  // The key and tag have to be registered before the delivery, since they are what the requester
  // opens the reply with.
  requester.AddECIESx25519Key(replyKey, tag);
  ASSERT_TRUE(ratchettest::Deliver(requester, garlic));
  ASSERT_EQ(requester.cloves.size(), 1u);
  EXPECT_EQ(requester.cloves[0].type, i2p::eI2NPDatabaseSearchReply);
  // The clove holds only type and body, so a message is built around them for SearchReplyHashes.
  auto reply = Message(i2p::eI2NPDatabaseSearchReply, requester.cloves[0].body);
  EXPECT_EQ(SearchReplyHashes(*reply), ClosestTo(DailyKey(key), ffs, 3));
}

TEST_F(NetDbLookup, ElGamalReplyOpensWithTheRequestersSessionKeyAndTag) {
  ritool::Bytes bytes;
  auto r = AddSigned(bytes);
  // The ElGamal form has a 32-byte session key, a count byte and 32-byte tags, here one: 65 bytes.
  Bytes tail(32 + 1 + 32);
  RAND_bytes(tail.data(), 32);
  tail[32] = 1;
  RAND_bytes(tail.data() + 33, 32);
  Handle(LookupPayload(r->GetIdentHash(), from, 0x08 | 0x02, 55, {}, tail));
  auto msg = OnlyDirect(from);
  ASSERT_TRUE(msg);
  uint32_t tunnelID = 0;
  auto garlic = Unwrap(*msg, tunnelID);
  ASSERT_TRUE(garlic);
  EXPECT_EQ(garlic->GetTypeID(), i2p::eI2NPGarlic);

  KeptDestination requester;
  // The tag starts at 33, behind the key and the count byte.
  requester.AddSessionKey(tail.data(), tail.data() + 33);
  requester.HandleGarlicMessage(garlic);
  ASSERT_EQ(requester.messages.size(), 1u);
  ASSERT_TRUE(requester.messages[0]);
  EXPECT_EQ(StoredRecord(*requester.messages[0], r->GetIdentHash()), bytes);
}

TEST_F(NetDbLookup, EncryptionFlagsThatCannotApply) {
  AddRouters(3, true);
  const IdentHash key = Hash(0x19);
  // 32 bytes of key, a count byte and an 8-byte tag make 41, just what the ECIES form with one tag
  // needs.
  Bytes tail(32 + 1 + 8, 0x21);
  // no tunnel: answered plainly and directly
  tail[32] = 1;
  Handle(LookupPayload(key, from, 0x10, 0, {}, tail));
  auto msg = OnlyDirect(from);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->GetTypeID(), i2p::eI2NPDatabaseSearchReply);
  // no tags: plainly, with the warning
  testutil::LogCapture log;
  tail[32] = 0;
  Handle(LookupPayload(key, from, 0x10, 3, {}, tail));
  EXPECT_TRUE(log.WaitFor("NetDb: Encrypted reply requested but no tags provided"));
  msg = OnlyDirect(from);
  ASSERT_TRUE(msg);
  uint32_t tunnelID;
  auto inner = Unwrap(*msg, tunnelID);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->GetTypeID(), i2p::eI2NPDatabaseSearchReply);
  // the payload ends inside the key or the tag: nothing is sent
  tail[32] = 1;
  // 0 leaves no key, 20 ends inside it, 33 has key and count but no tag, and 40 is one byte short
  // of the full tag.
  for (size_t n : {0, 20, 33, 40}) {
    Handle(LookupPayload(key, from, 0x10, 3, {}, Bytes(tail.begin(), tail.begin() + n)));
    EXPECT_TRUE(wire.Taken().empty()) << n;
  }
  // The same 41 bytes are too few under flag 0x02, where a tag has 32 bytes and the tail would
  // need 65.
  Handle(LookupPayload(key, from, 0x02, 3, {}, Bytes(tail.begin(), tail.begin() + 41)));
  EXPECT_TRUE(wire.Taken().empty());
}

}  // namespace
