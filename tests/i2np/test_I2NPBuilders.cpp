/*
 * Tests the I2NP builders by writing the expected payload independently with Writer and comparing
 * it, along with type, capacity, checksum and expiration, through ExpectMessage. Where deflate
 * output cannot be predicted, Python's gzip module unpacks it and the record is compared instead.
 * Size limits are probed at their boundaries, where a builder moves to a larger buffer or returns
 * null and logs. Messages that carry our own hash or record need a live RecordingServices, since
 * its router entries supply both; one test relies on those entries being absent.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "I2NPTestDoubles.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/TestPaths.h"
#include "crypto/CryptoKey.h"
#include "crypto/Signature.h"
#include "data/NetworkSettings.h"
#include "data/PrivateKeys.h"
#include "data/RouterInfo.h"
#include "i2np/I2NPBuilders.h"

using namespace i2p;
using i2nptest::Bytes;
using i2nptest::HashOf;
using i2nptest::Pattern;
using i2nptest::Payload;
using i2nptest::Writer;

namespace {

// Type, size and checksum of a finished message, and its payload.
void ExpectMessage(const std::shared_ptr<I2NPMessage>& m, uint8_t type, const Bytes& payload,
                   size_t capacity) {
  // A fatal failure leaves only this helper, so a caller that goes on to read m needs its own
  // check.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetTypeID(), type);
  EXPECT_EQ(m->capacity, capacity);
  EXPECT_EQ(m->GetSize(), payload.size());
  EXPECT_EQ(i2nptest::Hex(Payload(*m)), i2nptest::Hex(payload));
  // Byte 15 is the last of the 16 header bytes and holds the first byte of the payload's SHA-256.
  EXPECT_EQ(m->GetHeader()[15], i2nptest::Sha256First(payload.data(), payload.size()));
  uint64_t now = util::GetMillisecondsSinceEpoch();
  EXPECT_GT(m->GetExpiration(), now);
  // The clock is read after the build, so a slow run cannot push a correct expiration past this
  // bound.
  EXPECT_LE(m->GetExpiration(), now + 8000);
}

IdentHashSet Hashes(int n, uint8_t seed) {
  IdentHashSet set;
  // The counter in the first two bytes keeps the hashes distinct: i = 513 gives bytes 1 and 2.
  // Only 65536 values exist, so a larger n would never be reached.
  for (int i = 0; set.size() < static_cast<size_t>(n); i++) {
    auto h = HashOf(seed);
    h.data()[0] = static_cast<uint8_t>(i);
    h.data()[1] = static_cast<uint8_t>(i >> 8);
    set.insert(h);
  }
  return set;
}

// Walks the same set the test hands to the builder, so the expected order is the set's own
// iteration order, not the order of insertion.
Writer& HashesInOrder(Writer& w, const IdentHashSet& set) {
  for (const auto& h : set) w.Hash(h);
  return w;
}

std::shared_ptr<data::IdentityEx> TestIdentity() {
  // Generated once per process, so the records built here share one identity and therefore one
  // hash.
  static auto keys = data::PrivateKeys::CreateRandomKeys(
      crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  return keys.GetPublic();
}

// A record of exactly len bytes: its identity, then filler. The store
// builder copies the bytes and never parses them.
std::shared_ptr<data::RouterInfo> RecordOfLength(size_t len) {
  auto ri = std::make_shared<data::RouterInfo>();
  auto ident = TestIdentity();
  ri->SetRouterIdentity(ident);
  Bytes bytes = Pattern(len, 0x31);
  // The identity overwrites the start of the pattern, so len must be large enough to hold it.
  ident->ToBuffer(bytes.data(), bytes.size());
  ri->UpdateBuffer(bytes.data(), bytes.size());
  return ri;
}

Bytes RecordBytes(const data::RouterInfo& ri) {
  return Bytes(ri.GetBuffer(), ri.GetBuffer() + ri.GetBufferLen());
}

// Python's gzip module unpacks each member; skipped is set when there is no
// python3 to run.
std::vector<Bytes> PyGunzip(const std::vector<Bytes>& members, bool& skipped, std::string& error) {
  skipped = false;
  std::string dir = testutil::MakeTempDir("i2np-gzip");
  std::vector<std::string> args = {
      "/usr/bin/env", "python3", "-c",
      "import gzip,sys\n"
      "for p in sys.argv[1:]: print(gzip.decompress(open(p,'rb').read()).hex())"};
  for (size_t i = 0; i < members.size(); i++) {
    std::string path = dir + "/member" + std::to_string(i) + ".gz";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(members[i].data()),
               static_cast<std::streamsize>(members[i].size()));
    args.push_back(path);
  }
  auto res = testutil::RunProcess(args);
  // Removed before any result is examined, so the early returns below leave no files behind.
  testutil::RemoveTree(dir);
  std::vector<Bytes> out;
  // env exits with 127 when it cannot find python3. Any other failure is not a skip: it returns no
  // members and puts stderr in error, so the caller's comparison fails with that text.
  if (!res.started || (res.exited && res.status == 127)) {
    skipped = true;
    error = "python3 is not available";
    return out;
  }
  if (!res.exited || res.status != 0) {
    error = res.err;
    return out;
  }
  std::istringstream lines(res.out);
  std::string line;
  // One line per member, in argument order; an empty member prints an empty line and still yields
  // an entry.
  while (std::getline(lines, line)) {
    Bytes b;
    for (size_t i = 0; i + 1 < line.size(); i += 2)
      b.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    out.push_back(std::move(b));
  }
  return out;
}

// Builds a gzip member around a single stored deflate block: 10 header bytes, 5 block bytes, the
// data, then 8 trailer bytes, so 900 bytes become 923. The block length is 16 bits wide, so data
// must stay below 65536 bytes.
Bytes StoredMember(const Bytes& data) {
  uint32_t crc = crc32(0, data.data(), static_cast<uInt>(data.size()));
  uint16_t n = static_cast<uint16_t>(data.size());
  Writer w;
  w.U8(0x1F).U8(0x8B).U8(0x08).U8(0).BE32(0).U8(0x02).U8(0xFF).U8(0x01);
  // The length and its complement are little-endian, unlike the I2NP fields: 900 is 0x0384 and
  // gives 84 03 7B FC.
  w.U8(n & 0xFF).U8(n >> 8).U8(~n & 0xFF).U8((~n >> 8) & 0xFF);
  w.Raw(data);
  w.U8(crc & 0xFF).U8((crc >> 8) & 0xFF).U8((crc >> 16) & 0xFF).U8(crc >> 24);
  // The trailer repeats the length in 32 bits; the upper two are zero because n fits in 16.
  w.U8(n & 0xFF).U8(n >> 8).U8(0).U8(0);
  return w.Get();
}

}  // namespace

TEST(I2NPBuilders, DeliveryStatus) {
  uint64_t before = util::GetMillisecondsSinceEpoch();
  auto m = CreateDeliveryStatusMsg(0x0A0B0C0D);
  uint64_t after = util::GetMillisecondsSinceEpoch();
  ASSERT_TRUE(m);
  Bytes p = Payload(*m);
  ASSERT_EQ(p.size(), 12u);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), (Bytes{0x0A, 0x0B, 0x0C, 0x0D}));
  uint64_t ts = 0;
  // Reassembles the big-endian time so it can be bracketed by the two clock readings; its exact
  // value cannot be known.
  for (int i = 4; i < 12; i++) ts = (ts << 8) | p[i];
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  ExpectMessage(m, 10, p, 4096);
}

TEST(I2NPBuilders, DeliveryStatusWithoutIDCarriesTheNetworkID) {
  struct Case {
    int netID;
    uint64_t field;
  } cases[] = {{77, 77}, {2, 2}, {-1, 0xFFFFFFFFFFFFFFFFull}};  // sign-extended
  for (const auto& c : cases) {
    data::SetNetID(c.netID);
    auto m = CreateDeliveryStatusMsg(0);
    auto again = CreateDeliveryStatusMsg(0);
    // Restored before the first assertion, since a fatal failure would otherwise leave the changed
    // network ID to later tests.
    data::SetNetID(data::DEFAULT_NETID);
    ASSERT_TRUE(m);
    Bytes p = Payload(*m);
    ExpectMessage(m, 10, p, 4096);
    ASSERT_EQ(p.size(), 12u);
    EXPECT_EQ(Bytes(p.begin() + 4, p.end()), Writer().BE64(c.field).Get()) << c.netID;
    // A random ID, not a zero one (2^-64 chance of a false failure).
    Bytes q = Payload(*again);
    EXPECT_NE(Bytes(p.begin(), p.begin() + 4), Bytes(q.begin(), q.begin() + 4));
  }
}

TEST(I2NPBuilders, TunnelTest) {
  // The tunnel test carries monotonic microseconds, not the epoch milliseconds of a delivery
  // status, so the bracket must use the same clock.
  uint64_t before = util::GetMonotonicMicroseconds();
  auto m = CreateTunnelTestMsg(0x11223344);
  uint64_t after = util::GetMonotonicMicroseconds();
  ASSERT_TRUE(m);
  Bytes p = Payload(*m);
  ExpectMessage(m, 231, p, 4096);
  ASSERT_EQ(p.size(), 12u);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
  uint64_t ts = 0;
  for (int i = 4; i < 12; i++) ts = (ts << 8) | p[i];
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

TEST(I2NPBuilders, RouterLookupLayouts) {
  auto key = HashOf(1), from = HashOf(2);
  struct Case {
    int excluded;  // -1: no set
    uint32_t replyTunnel;
    bool exploratory;
    uint8_t flags;
    size_t capacity;
  } cases[] = {
      {-1, 0, false, 0x08, 4096}, {0, 0, true, 0x0C, 4096},    {7, 0, false, 0x08, 4096},
      {8, 0, false, 0x08, 62708}, {7, 0x01020304, true, 0x0D, 4096},
      {8, 0x01020304, false, 0x09, 62708}, {1956, 0, false, 0x08, 62708},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.excluded);
    auto set = Hashes(c.excluded < 0 ? 0 : c.excluded, 0x40);
    // A null set and an empty one must both produce a zero count, not a missing field.
    auto m = CreateRouterInfoDatabaseLookupMsg(key, from, c.replyTunnel, c.exploratory,
                                               c.excluded < 0 ? nullptr : &set);
    Writer w;
    w.Hash(key).Hash(from).U8(c.flags);
    if (c.replyTunnel) w.BE32(c.replyTunnel);
    w.BE16(static_cast<uint16_t>(set.size()));
    HashesInOrder(w, set);
    ExpectMessage(m, 2, w.Get(), c.capacity);
  }
}

TEST(I2NPBuilders, RouterLookupThatCannotFitIsNotBuilt) {
  testutil::LogCapture log(eLogError);
  // 67 fixed bytes plus 1957 hashes of 32 make a payload of 62691, the same size the gateway
  // builders refuse below. With 1956 it is 62659, which the previous test accepts.
  auto set = Hashes(1957, 0x40);
  auto key = HashOf(1);
  EXPECT_FALSE(CreateRouterInfoDatabaseLookupMsg(key, key, 0, false, &set));
  EXPECT_TRUE(log.WaitFor("I2NP: DatabaseLookup with 1957 excluded peers exceeds max length 62708"));
}

TEST(I2NPBuilders, LeaseSetLookupLayouts) {
  auto dest = HashOf(3), gateway = HashOf(4), replyKey = HashOf(5);
  auto tunnel = std::make_shared<i2nptest::FakeTunnel>(gateway, 0xCAFEBABE);
  const uint64_t tag = 0x0102030405060708ull;
  // The tag goes out in memory order: on this little-endian host, reversed.
  const Bytes tagBytes = {8, 7, 6, 5, 4, 3, 2, 1};
  struct Case {
    int excluded;
    size_t listed;
    size_t capacity;
  } cases[] = {{0, 0, 4096}, {7, 7, 4096}, {8, 8, 62708}, {512, 512, 62708}, {513, 0, 62708}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.excluded);
    testutil::LogCapture log(eLogWarning);
    auto set = Hashes(c.excluded, 0x50);
    auto m = CreateLeaseSetDatabaseLookupMsg(dest, set, tunnel, replyKey, tag);
    Writer w;
    // The reply goes through the tunnel, so its gateway hash stands where a router lookup has the
    // sender, followed by the tunnel ID.
    w.Hash(dest).Hash(gateway).U8(0x15).BE32(0xCAFEBABE).BE16(static_cast<uint16_t>(c.listed));
    if (c.listed) HashesInOrder(w, set);
    w.Hash(replyKey).U8(1).Raw(tagBytes);
    ExpectMessage(m, 2, w.Get(), c.capacity);
    if (c.excluded > 512) {
      EXPECT_TRUE(log.WaitFor("I2NP: Too many peers to exclude 513 for DatabaseLookup"));
    }
  }
}

TEST(I2NPBuilders, SearchReplyNamesUsAsSender) {
  i2nptest::RecordingServices services;
  auto ident = HashOf(6);
  std::vector<data::IdentHash> routers = {HashOf(7), HashOf(8), HashOf(9)};
  auto m = CreateDatabaseSearchReply(ident, routers);
  Writer w;
  w.Hash(ident).U8(3).Hash(routers[0]).Hash(routers[1]).Hash(routers[2]).Hash(services.ownHash);
  ExpectMessage(m, 3, w.Get(), 4096);

  auto none = CreateDatabaseSearchReply(ident, {});
  ExpectMessage(none, 3, Writer().Hash(ident).U8(0).Hash(services.ownHash).Get(), 4096);

  // 125 hashes fit the message, 126 do not.
  std::vector<data::IdentHash> many(125, HashOf(10));
  EXPECT_TRUE(CreateDatabaseSearchReply(ident, many));
  many.push_back(HashOf(11));
  testutil::LogCapture log(eLogError);
  EXPECT_FALSE(CreateDatabaseSearchReply(ident, many));
  EXPECT_TRUE(log.WaitFor("I2NP: DatabaseSearchReply with 126 routers exceeds max length 4096"));
}

TEST(I2NPBuilders, RouterStoreSmallRecordsAreStoredUncompressed) {
  // 37 header bytes + 2 length bytes + the record: up to 940 is stored.
  std::vector<Bytes> members, records;
  // 37 + 2 + 901 is exactly 940, so 901 is the last length stored when there are no reply fields.
  for (size_t len : {900u, 901u}) {
    SCOPED_TRACE(len);
    auto ri = RecordOfLength(len);
    auto m = CreateDatabaseStoreMsg(ri);
    Bytes member = StoredMember(RecordBytes(*ri));
    Writer w;
    w.Hash(ri->GetIdentHash()).U8(0).BE32(0).BE16(static_cast<uint16_t>(member.size())).Raw(member);
    ExpectMessage(m, 1, w.Get(), 4096);
    EXPECT_TRUE(IsRouterInfoMsg(m));
    members.push_back(member);
    records.push_back(RecordBytes(*ri));
  }
  bool skipped;
  std::string error;
  // The byte comparison above only shows that the builder agrees with StoredMember; an independent
  // decoder shows that the shared format really is gzip.
  auto back = PyGunzip(members, skipped, error);
  if (skipped) ORACLE_UNAVAILABLE(error);
  EXPECT_EQ(back, records) << error;
}

TEST(I2NPBuilders, RouterStoreLargerRecordsAreDeflated) {
  // One byte past the threshold: 37 + 2 + 902 = 941.
  auto ri = RecordOfLength(902);
  auto m = CreateDatabaseStoreMsg(ri);
  ASSERT_TRUE(m);
  Bytes p = Payload(*m);
  ASSERT_GT(p.size(), 39u);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 37), Writer().Hash(ri->GetIdentHash()).U8(0).BE32(0).Get());
  // The member length is big-endian and must account for the rest of the payload, with no bytes
  // left over.
  size_t size = (p[37] << 8) | p[38];
  ASSERT_EQ(size + 39, p.size());
  Bytes member(p.begin() + 39, p.end());
  EXPECT_EQ(member[0], 0x1F);
  EXPECT_EQ(member[1], 0x8B);
  EXPECT_NE(member[10], 0x01);  // not a stored block
  EXPECT_EQ(member[9], 0xFF);
  EXPECT_LT(member.size(), 902u);  // the filler compresses
  // The payload is compared with itself here, so this call really checks the type, capacity,
  // checksum and expiration.
  ExpectMessage(m, 1, p, 4096);

  bool skipped;
  std::string error;
  auto back = PyGunzip({member}, skipped, error);
  if (skipped) ORACLE_UNAVAILABLE(error);
  EXPECT_EQ(back, std::vector<Bytes>{RecordBytes(*ri)}) << error;
}

TEST(I2NPBuilders, RouterStoreReplyFields) {
  i2nptest::RecordingServices services;
  auto ri = RecordOfLength(600);
  // 600 bytes stay under the threshold even with the 36 reply bytes, so the member is stored and
  // its bytes are predictable.
  Bytes member = StoredMember(RecordBytes(*ri));
  auto gateway = HashOf(12);
  auto tunnel = std::make_shared<i2nptest::FakeTunnel>(gateway, 0x0BADF00D);

  auto viaTunnel = CreateDatabaseStoreMsg(ri, 0x55667788, tunnel);
  Writer w1;
  w1.Hash(ri->GetIdentHash()).U8(0).BE32(0x55667788).BE32(0x0BADF00D).Hash(gateway);
  w1.BE16(static_cast<uint16_t>(member.size())).Raw(member);
  ExpectMessage(viaTunnel, 1, w1.Get(), 4096);

  // No reply tunnel: tunnel ID 0 and our own hash, so the reply comes to us.
  auto direct = CreateDatabaseStoreMsg(ri, 0x55667788, nullptr);
  Writer w2;
  w2.Hash(ri->GetIdentHash()).U8(0).BE32(0x55667788).BE32(0).Hash(services.ownHash);
  w2.BE16(static_cast<uint16_t>(member.size())).Raw(member);
  ExpectMessage(direct, 1, w2.Get(), 4096);

  // A tunnel without a token adds no reply fields.
  auto noToken = CreateDatabaseStoreMsg(ri, 0, tunnel);
  Writer w3;
  w3.Hash(ri->GetIdentHash()).U8(0).BE32(0).BE16(static_cast<uint16_t>(member.size())).Raw(member);
  ExpectMessage(noToken, 1, w3.Get(), 4096);
}

TEST(I2NPBuilders, RouterStoreThresholdCountsTheReplyFields) {
  i2nptest::RecordingServices services;
  // 37 + 36 + 2 + 865 = 940: stored; one byte more is deflated.
  auto stored = CreateDatabaseStoreMsg(RecordOfLength(865), 1, nullptr);
  ASSERT_TRUE(stored);
  // The member starts at 37 + 36 + 2 = 75, and its first deflate byte follows the 10-byte gzip
  // header; 0x01 there marks a final stored block.
  EXPECT_EQ(stored->GetPayload()[75 + 10], 0x01);
  auto deflated = CreateDatabaseStoreMsg(RecordOfLength(866), 1, nullptr);
  ASSERT_TRUE(deflated);
  EXPECT_NE(deflated->GetPayload()[75 + 10], 0x01);
}

TEST(I2NPBuilders, RouterStoreOfOurOwnRecord) {
  i2nptest::RecordingServices services;
  testutil::LogCapture log(eLogError);
  // ownRouter is still null here, so the overload without arguments has no record to send.
  EXPECT_FALSE(CreateDatabaseStoreMsg());
  EXPECT_TRUE(log.WaitFor("I2NP: Invalid RouterInfo buffer for DatabaseStore"));
  auto own = RecordOfLength(700);
  services.ownRouter = own;
  auto m = CreateDatabaseStoreMsg();
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(m->GetPayload(), m->GetPayload() + 32), Writer().Hash(own->GetIdentHash()).Get());

  // A record without bytes
  auto empty = std::make_shared<data::RouterInfo>();
  empty->SetRouterIdentity(TestIdentity());
  // The first call logged the same text; without clearing, the wait below would be met by that old
  // line.
  log.Clear();
  EXPECT_FALSE(CreateDatabaseStoreMsg(empty));
  EXPECT_TRUE(log.WaitFor("I2NP: Invalid RouterInfo buffer for DatabaseStore"));
}

TEST(I2NPBuilders, RouterStoreDirectReplyNeedsOurIdentity) {
  // Without the router's entries the own hash is unknown: nothing is built
  // rather than a reply address of zeros.
  testutil::LogCapture log(eLogError);
  // A token without a tunnel asks for a reply straight to us, which needs our hash. No
  // RecordingServices may be alive here, or it would supply one.
  EXPECT_FALSE(CreateDatabaseStoreMsg(RecordOfLength(500), 7, nullptr));
  EXPECT_TRUE(log.WaitFor("I2NP: Own router identity is not known yet"));
  EXPECT_FALSE(CreateDatabaseSearchReply(HashOf(1), {}));
}

TEST(I2NPBuilders, IsRouterInfoMsg) {
  EXPECT_FALSE(IsRouterInfoMsg(nullptr));
  // Byte 32, right after the 32-byte key, is the store type, and zero there means a router info.
  Bytes p(40, 0);
  EXPECT_TRUE(IsRouterInfoMsg(CreateI2NPMessage(eI2NPDatabaseStore, p.data(), p.size())));
  p[32] = 1;  // a lease set
  EXPECT_FALSE(IsRouterInfoMsg(CreateI2NPMessage(eI2NPDatabaseStore, p.data(), p.size())));
  p[32] = 0;
  EXPECT_FALSE(IsRouterInfoMsg(CreateI2NPMessage(eI2NPDatabaseLookup, p.data(), p.size())));
  // Too short to carry a store type
  EXPECT_FALSE(IsRouterInfoMsg(CreateI2NPMessage(eI2NPDatabaseStore, p.data(), 32)));
}

TEST(I2NPBuilders, TunnelData) {
  // 1028 is a 4-byte tunnel ID plus 1024 bytes of data. The first overload takes both as one
  // block, while the second writes the ID itself.
  Bytes raw = Pattern(1028, 0x21);
  auto m = CreateTunnelDataMsg(raw.data());
  ExpectMessage(m, 18, raw, 1078);

  Bytes block = Pattern(1024, 0x22);
  auto m2 = CreateTunnelDataMsg(0x99887766, block.data());
  ExpectMessage(m2, 18, Writer().BE32(0x99887766).Raw(block).Get(), 1078);

  for (bool endpoint : {false, true}) {
    auto empty = CreateEmptyTunnelDataMsg(endpoint);
    auto fresh = NewI2NPTunnelMessage(endpoint);
    EXPECT_EQ(empty->capacity, endpoint ? 2106u : 1078u);
    // Measured against a fresh message because the starting offset may differ by kind; the empty
    // one already spans its 1028 payload bytes.
    EXPECT_EQ(empty->end - empty->offset, fresh->end - fresh->offset + 1028);
    EXPECT_LE(empty->end, empty->capacity);
  }
}

TEST(I2NPBuilders, TunnelGatewayFromBytes) {
  // The temporary pattern lives until the end of the full expression, so its pointer is valid
  // throughout the call.
  auto inner = CreateI2NPMessage(eI2NPData, Pattern(300, 1).data(), 300);
  Bytes whole = i2nptest::Whole(*inner);
  auto m = CreateTunnelGatewayMsg(0x01020304, whole.data(), whole.size());
  ExpectMessage(m, 19, Writer().BE32(0x01020304).BE16(static_cast<uint16_t>(whole.size())).Raw(whole).Get(),
                4096);

  // 4073 bytes fit a short message alone but not with the 6-byte wrapper:
  // the wrapper goes into the next class, whole.
  Bytes edge = Pattern(4073, 2);
  // The tests' own arithmetic counts 18 bytes besides the payload: 4073 + 18 fits in 4096, but
  // 4073 + 6 + 18 is 4097.
  auto big = CreateTunnelGatewayMsg(7, edge.data(), edge.size());
  ExpectMessage(big, 19, Writer().BE32(7).BE16(4073).Raw(edge).Get(), 16384);

  testutil::LogCapture log(eLogError);
  // With the 6-byte wrapper this makes 62691 payload bytes, one more than 62708 leaves after those
  // 18.
  Bytes tooBig(62708 - 18 - 5, 0);
  EXPECT_FALSE(CreateTunnelGatewayMsg(7, tooBig.data(), tooBig.size()));
  EXPECT_TRUE(log.WaitFor("I2NP: Tunnel gateway buffer overflow 62708"));
}

TEST(I2NPBuilders, TunnelGatewayInPlace) {
  Bytes payload = Pattern(200, 3);
  auto msg = NewI2NPShortMessage();
  // 22 is the room wrapping in place needs ahead of the inner message: a 16-byte outer header, a
  // 4-byte tunnel ID and a 2-byte length.
  msg->offset = 22;
  // Leaves space for the inner header, which is filled in only after the payload has been appended
  // behind it.
  msg->end = 22 + 16;
  msg->Concat(payload.data(), payload.size());
  msg->FillI2NPMessageHeader(eI2NPGarlic, 0x7777);
  // Copied before wrapping, because the call reuses this same message and moves its offset to 0.
  Bytes whole = i2nptest::Whole(*msg);
  const uint8_t* headerBefore = msg->GetBuffer();

  auto m = CreateTunnelGatewayMsg(0xABCDEF01, msg);
  EXPECT_EQ(m.get(), msg.get());
  EXPECT_EQ(m->offset, 0u);
  EXPECT_EQ(m->GetBuffer() + 22, headerBefore);  // the inner message did not move
  ExpectMessage(m, 19, Writer().BE32(0xABCDEF01).BE16(static_cast<uint16_t>(whole.size())).Raw(whole).Get(),
                4096);
}

TEST(I2NPBuilders, TunnelGatewayByCopyTakesTheDropCallback) {
  Bytes payload = Pattern(200, 4);
  auto msg = NewI2NPShortMessage();
  // One byte short of the 22 needed in front, which forces the builder to copy into a new message.
  msg->offset = 21;
  msg->end = 21 + 16;
  msg->Concat(payload.data(), payload.size());
  msg->FillI2NPMessageHeader(eI2NPGarlic, 0x8888);
  Bytes whole = i2nptest::Whole(*msg);
  int drops = 0;
  msg->dropCallback = [&drops] { drops++; };

  auto m = CreateTunnelGatewayMsg(5, msg);
  ASSERT_TRUE(m);
  EXPECT_NE(m.get(), msg.get());
  ExpectMessage(m, 19, Writer().BE32(5).BE16(static_cast<uint16_t>(whole.size())).Raw(whole).Get(), 4096);
  // The callback must move, not be duplicated: dropping the old message counts nothing, and
  // dropping the wrapper counts once.
  EXPECT_FALSE(msg->dropCallback);
  msg->Drop();
  EXPECT_EQ(drops, 0);
  m->Drop();
  EXPECT_EQ(drops, 1);
  EXPECT_FALSE(CreateTunnelGatewayMsg(5, std::shared_ptr<I2NPMessage>()));
}

TEST(I2NPBuilders, TunnelGatewayAroundANewInnerMessage) {
  Bytes payload = Pattern(500, 5);
  auto m = CreateTunnelGatewayMsg(0x10203040, eI2NPDeliveryStatus, payload.data(), payload.size(), 0x4242);
  ASSERT_TRUE(m);
  Bytes p = Payload(*m);
  ASSERT_EQ(p.size(), 6u + 16 + 500);
  // The gateway length covers the inner header as well: 16 + 500 = 516.
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 6), Writer().BE32(0x10203040).BE16(516).Get());
  // The inner header
  const uint8_t* in = p.data() + 6;
  EXPECT_EQ(in[0], 10);
  EXPECT_EQ(Bytes(in + 1, in + 5), Writer().BE32(0x4242).Get());
  // Inner bytes 5 to 12 hold the expiration, which depends on the clock and is left out of the
  // comparison.
  EXPECT_EQ(Bytes(in + 13, in + 15), Writer().BE16(500).Get());
  EXPECT_EQ(in[15], i2nptest::Sha256First(payload.data(), payload.size()));
  EXPECT_EQ(Bytes(in + 16, in + 516), payload);
  ExpectMessage(m, 19, p, 4096);

  // Near the class boundary the whole thing moves up a class.
  Bytes edge = Pattern(4060, 6);
  auto big = CreateTunnelGatewayMsg(1, eI2NPData, edge.data(), edge.size());
  ASSERT_TRUE(big);
  EXPECT_EQ(big->capacity, 16384u);
  EXPECT_EQ(big->GetSize(), 22u + 4060);

  testutil::LogCapture log(eLogError);
  // The inner header and wrapper take 22 bytes, which again gives a payload of 62691, the first
  // size refused.
  Bytes tooBig(62708 - 18 - 21, 0);
  EXPECT_FALSE(CreateTunnelGatewayMsg(1, eI2NPData, tooBig.data(), tooBig.size()));
  EXPECT_TRUE(log.WaitFor("I2NP: Tunnel gateway buffer overflow 62708"));
}
