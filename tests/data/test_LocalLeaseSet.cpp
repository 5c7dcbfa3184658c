// Own lease sets: built from inbound tunnels, read back by our readers and by
// the independent Python reader (tests/data/py/leaseset.py).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "LeaseSetTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/PyRunner.h"
#include "crypto/CryptoKey.h"
#include "crypto/ElGamal.h"
#include "data/LeaseSet.h"
#include "data/LeaseSet2.h"
#include "data/LocalLeaseSet.h"

using namespace i2p::data;
using namespace lstest;
using i2p::util::GetMillisecondsSinceEpoch;
using i2p::util::GetSecondsSinceEpoch;

namespace {

// One key pair for the whole run: SignLS1 signs with it and the tests build and check records
// against its identity, which works only if each call returns the same keys.
const PrivateKeys& LocalDestKeys() {
  static const PrivateKeys keys = PrivateKeys::CreateRandomKeys(7, 4, true);
  return keys;
}

using Tunnels = std::vector<std::shared_ptr<FakeTunnel>>;

// Tunnels created the given numbers of seconds ago, with tunnel IDs 100,
// 101, ... and gateways of seeds 1, 2, ...
Tunnels MakeTunnels(const std::vector<uint32_t>& ages) {
  // Read once, so that the ages are relative to one second. The tests take created + 600 as the
  // end: age 330 leaves 270 s, and age 600 or more has ended.
  uint32_t now = static_cast<uint32_t>(GetSecondsSinceEpoch());
  Tunnels tunnels;
  for (size_t i = 0; i < ages.size(); i++) {
    auto t = std::make_shared<FakeTunnel>();
    t->gateway = Gateway(static_cast<uint8_t>(i + 1));
    t->tunnelID = static_cast<uint32_t>(100 + i);
    t->created = now - ages[i];
    tunnels.push_back(t);
  }
  return tunnels;
}

// LocalLeaseSet takes the key as a bare pointer, and the record has 256 bytes for it, so the array
// must be that long.
Bytes EncryptionKey() {
  Bytes key(256);
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i);
  return key;
}

// Identity, 256-byte encryption key, signing key, a count byte, the leases and the signature. A
// lease takes 44 bytes: 32 of gateway hash, 4 of tunnel ID and 8 of end date in milliseconds.
// Sixteen leases thus add 704 bytes.
size_t PlannedLS1Len(const IdentityEx& id, size_t leases) {
  return id.GetFullLen() + 256 + id.GetSigningPublicKeyLen() + 1 + 44 * leases + id.GetSignatureLen();
}

// LocalLeaseSet leaves its signature slot for the owner to fill. The slot is the tail of the
// buffer, so what stands before it is signed in place, and the returned copy does not depend on
// ls. ls must have been built for the identity of LocalDestKeys, or the signature will not verify.
Bytes SignLS1(LocalLeaseSet& ls) {
  size_t signedLen = ls.GetBufferLen() - ls.GetSignatureLen();
  LocalDestKeys().Sign(ls.GetBuffer(), static_cast<int>(signedLen), ls.GetSignature());
  return Bytes(ls.GetBuffer(), ls.GetBuffer() + ls.GetBufferLen());
}

std::shared_ptr<const i2p::crypto::LocalEncryptionKey> NewKey(uint16_t type) {
  auto key = std::make_shared<i2p::crypto::LocalEncryptionKey>(type);
  key->GenerateKeys();
  return key;
}

std::vector<std::string> Children(const Tree& t, const std::string& name, const std::string& field) {
  std::vector<std::string> out;
  for (const auto& [k, v] : t.get_child(name)) out.push_back(field.empty() ? v.data() : v.get<std::string>(field));
  return out;
}

}  // namespace

TEST(LocalLeaseSet, AtMostSixteenLeasesAndEndedTunnelsLeftOut) {
  auto id = LocalDestKeys().GetPublic();
  Bytes key = EncryptionKey();
  LocalLeaseSet twenty(id, key.data(), MakeTunnels(std::vector<uint32_t>(20, 10)));
  EXPECT_EQ(twenty.GetBufferLen(), PlannedLS1Len(*id, 16));
  // GetLeases points into the record, right behind the count byte, hence the index -1.
  EXPECT_EQ(twenty.GetLeases()[-1], 16);

  // The tunnel of age 601 ended a second ago. The record shrinks by its 44-byte lease instead of
  // keeping a gap.
  LocalLeaseSet three(id, key.data(), MakeTunnels({10, 601, 20}));
  EXPECT_EQ(three.GetBufferLen(), PlannedLS1Len(*id, 3) - 44);
  const uint8_t* leases = three.GetLeases();
  EXPECT_EQ(leases[-1], 2);
  // the two written leases stand one after the other, the signature slot after them
  EXPECT_EQ(IdentHash(leases), Gateway(1));
  EXPECT_EQ(bufbe32toh(leases + 32), 100u);
  EXPECT_EQ(IdentHash(leases + 44), Gateway(3));
  EXPECT_EQ(bufbe32toh(leases + 44 + 32), 102u);
  EXPECT_EQ(leases + 88, three.GetSignature());

  // Age 600 puts the end on the current second, which already counts as ended. With no lease the
  // expiration time is 0 and the set reads as expired.
  LocalLeaseSet none(id, key.data(), MakeTunnels({600, 900}));
  EXPECT_EQ(none.GetLeases()[-1], 0);
  EXPECT_EQ(none.GetExpirationTime(), 0u);
  EXPECT_TRUE(none.IsExpired());
}

TEST(LocalLeaseSet, OlderTunnelsGetSomeMillisecondsMore) {
  auto id = LocalDestKeys().GetPublic();
  Bytes key = EncryptionKey();
  auto tunnels = MakeTunnels({0, 330});
  LocalLeaseSet ls(id, key.data(), tunnels);
  uint64_t fresh = bufbe64toh(ls.GetLeases() + 36), older = bufbe64toh(ls.GetLeases() + 44 + 36);
  // 600ull makes the sum 64-bit before the factor 1000 is applied; in 32 bits the epoch seconds
  // times 1000 would overflow.
  uint64_t freshEnd = (tunnels[0]->created + 600ull) * 1000, olderEnd = (tunnels[1]->created + 600ull) * 1000;
  // 2 ms per 660 ms of age; the milliseconds into the current second add at
  // most 3 more (6 when a second passed since the tunnels were made)
  EXPECT_GE(fresh, freshEnd);
  EXPECT_LE(fresh, freshEnd + 6);
  // An age of 330 s is 330000 ms, or 500 times 660 ms, and so adds 1000 ms.
  EXPECT_GE(older, olderEnd + 1000);
  EXPECT_LE(older, olderEnd + 1000 + 6);
  // the expiration time has no added milliseconds
  EXPECT_EQ(ls.GetExpirationTime(), freshEnd);
}

TEST(LocalLeaseSet, SignedRecordReadBack) {
  auto id = LocalDestKeys().GetPublic();
  Bytes key = EncryptionKey();
  // Age 700 is past the end and the null entry goes in second place, so the two leases left are
  // those of tunnels 100 and 101.
  Tunnels tunnels = MakeTunnels({5, 200, 700});
  tunnels.insert(tunnels.begin() + 1, nullptr);  // left out
  LocalLeaseSet local(id, key.data(), tunnels);
  EXPECT_EQ(local.GetStoreType(), NETDB_STORE_TYPE_LEASESET);
  EXPECT_EQ(local.GetStoreHash(), id->GetIdentHash());
  EXPECT_FALSE(local.GetInnerLeaseSet());
  Bytes record = SignLS1(local);

  LeaseSet ls(record.data(), record.size());
  ASSERT_TRUE(ls.IsValid());
  EXPECT_TRUE(local == ls);
  EXPECT_EQ(ls.GetIdentHash(), id->GetIdentHash());
  auto leases = ls.GetNonExpiredLeases();
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[0]->tunnelID, 100u);
  EXPECT_EQ(leases[1]->tunnelID, 101u);
  EXPECT_EQ(leases[1]->tunnelGateway, Gateway(2));
  uint64_t expires;
  EXPECT_TRUE(LeaseSetBufferValidate(record.data(), record.size(), expires));
  Bytes other = record;
  // One flipped bit leaves the length alone, so the inequality must come from the content.
  other[other.size() / 2] ^= 1;
  LeaseSet changed(other.data(), other.size(), false);
  EXPECT_FALSE(local == changed);
}

TEST(LocalLeaseSet, CopyOfARecordMadeElsewhere) {
  auto id = LocalDestKeys().GetPublic();
  Bytes key = EncryptionKey();
  LocalLeaseSet built(id, key.data(), MakeTunnels({5}));
  Bytes record = SignLS1(built);
  // This constructor takes finished bytes, signature included, so the copy needs no signing and
  // must give the record back unchanged.
  LocalLeaseSet copy(id, record.data(), record.size());
  EXPECT_EQ(Bytes(copy.GetBuffer(), copy.GetBuffer() + copy.GetBufferLen()), record);
  LeaseSet ls(record.data(), record.size(), false);
  EXPECT_TRUE(copy == ls);
  // A null buffer yields an empty object despite the length given, and GetSignature then returns
  // null instead of a pointer to a slot.
  LocalLeaseSet empty(id, nullptr, 100);
  EXPECT_EQ(empty.GetBufferLen(), 0u);
  EXPECT_FALSE(empty.GetSignature());
}

// Unlike LocalLeaseSet, this class is given the private keys and signs during construction, so its
// buffer can be read back as it is.
TEST(LocalLeaseSet2, BuiltRecordReadBack) {
  auto id = LocalDestKeys().GetPublic();
  uint32_t published = static_cast<uint32_t>(GetSecondsSinceEpoch());
  auto ratchet = NewKey(4), elgamal = NewKey(0);
  Tunnels tunnels = MakeTunnels({5, 100, 650});
  LocalLeaseSet2 local(NETDB_STORE_TYPE_STANDARD_LEASESET2, LocalDestKeys(), {ratchet, elgamal}, tunnels,
                       true, published);
  EXPECT_EQ(local.GetStoreType(), NETDB_STORE_TYPE_STANDARD_LEASESET2);
  EXPECT_EQ(local.GetStoreHash(), id->GetIdentHash());
  // The set lasts as long as its youngest tunnel, here 5 s old and so ending in 595 s.
  uint64_t latestEnd = (tunnels[0]->created + 600ull) * 1000;
  EXPECT_EQ(local.GetExpirationTime(), latestEnd);
  Bytes record(local.GetBuffer(), local.GetBuffer() + local.GetBufferLen());
  // Besides the identity there are 12 fixed bytes, 36 for the 32-byte key, 260 for the 256-byte
  // one, 40 for each of two leases and a 64-byte signature, 452 in sum. The tunnel of age 650 has
  // ended and adds nothing.
  EXPECT_EQ(record.size(), id->GetFullLen() + 12 + (4 + 32) + (4 + 256) + 2 * 40 + 64);

  LeaseSet2 ls(NETDB_STORE_TYPE_STANDARD_LEASESET2, record.data(), record.size());
  ASSERT_TRUE(ls.IsValid());
  EXPECT_TRUE(local == ls);
  EXPECT_EQ(ls.GetBufferLen(), record.size());
  EXPECT_EQ(ls.GetEncryptionType(), 4);
  EXPECT_EQ(ls.GetPublishedTimestamp(), published);
  EXPECT_EQ(ls.GetExpirationTime(), latestEnd);
  EXPECT_TRUE(ls.IsPublic());
  EXPECT_FALSE(ls.GetTransientVerifier());
  // The record offers both keys. For type 4 the output starts with the public key itself, so its
  // first 32 bytes show which key the reader chose.
  uint8_t encrypted[514];
  ls.Encrypt(nullptr, encrypted);
  EXPECT_EQ(Bytes(encrypted, encrypted + 32), ratchet->pub);
  auto leases = ls.GetNonExpiredLeases();
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[0]->tunnelID, 100u);
  // End dates are whole seconds in this format, without the milliseconds that LocalLeaseSet adds,
  // so the comparison can be exact.
  EXPECT_EQ(leases[0]->endDate, latestEnd);
  EXPECT_EQ(leases[1]->tunnelGateway, Gateway(2));
}

TEST(LocalLeaseSet2, OfflineKeysAndFlagsReadBack) {
  uint32_t now = static_cast<uint32_t>(GetSecondsSinceEpoch());
  PrivateKeys offline = LocalDestKeys().CreateOfflineKeys(1, now + 3600);  // a P-256 transient key
  ASSERT_TRUE(offline.IsOfflineSignature());
  // Bit 0x1 marks offline keys, 0x2 a set that is not public and 0x4 one published encrypted. So
  // 0x3 is 1 + 2, and 0x5 is 1 + 4: a set published encrypted does not get the 0x2 bit even with
  // isPublic false, which is why IsPublic is expected to be true for it below.
  struct Case {
    bool isPublic, publishedEncrypted;
    int flags;
  } cases[] = {{true, false, 0x1}, {false, false, 0x3}, {false, true, 0x5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    LocalLeaseSet2 local(NETDB_STORE_TYPE_STANDARD_LEASESET2, offline, {NewKey(4)},
                         MakeTunnels({30}), c.isPublic, now, c.publishedEncrypted);
    Bytes record(local.GetBuffer(), local.GetBuffer() + local.GetBufferLen());
    LeaseSet2 ls(NETDB_STORE_TYPE_STANDARD_LEASESET2, record.data(), record.size());
    ASSERT_TRUE(ls.IsValid());
    EXPECT_TRUE(ls.GetTransientVerifier());
    EXPECT_EQ(ls.GetTransientVerifier()->GetSignatureLen(), 64u);
    EXPECT_EQ(ls.IsPublic(), c.isPublic || c.publishedEncrypted);
    EXPECT_EQ(ls.IsPublishedEncrypted(), c.publishedEncrypted);
  }
}

TEST(LocalLeaseSet2, PublishedAfterEveryTunnelEnds) {
  // The tunnels end 60 and 20 s from now; the publication time lies a minute
  // beyond, so that a slow second between here and MakeTunnels keeps none.
  uint32_t published = static_cast<uint32_t>(GetSecondsSinceEpoch()) + 120;
  LocalLeaseSet2 local(NETDB_STORE_TYPE_STANDARD_LEASESET2, LocalDestKeys(), {NewKey(4)},
                       MakeTunnels({540, 580}), true, published);
  // With no lease to take an end from, the expiration time falls back to the publication time.
  EXPECT_EQ(local.GetExpirationTime(), published * 1000ull);
  Bytes record(local.GetBuffer(), local.GetBuffer() + local.GetBufferLen());
  auto id = LocalDestKeys().GetPublic();
  EXPECT_EQ(record.size(), id->GetFullLen() + 12 + 36 + 64);
  // Offset 4 lies behind the 4-byte publication time. The field counts seconds from that time, so
  // 0 says the set ends when it is published.
  EXPECT_EQ(bufbe16toh(record.data() + id->GetFullLen() + 4), 0);  // expires

  LeaseSet2 ls(NETDB_STORE_TYPE_STANDARD_LEASESET2, record.data(), record.size());
  ASSERT_TRUE(ls.IsValid());
  EXPECT_TRUE(ls.IsEmpty());
  // An empty set counts as expired although its expiration time is still about two minutes ahead.
  EXPECT_TRUE(ls.IsExpired());
  EXPECT_EQ(ls.GetExpirationTime(), published * 1000ull);
}

TEST(LocalLeaseSet2, CopyHeldAfterItsStoreType) {
  LocalLeaseSet2 built(NETDB_STORE_TYPE_STANDARD_LEASESET2, LocalDestKeys(), {NewKey(4)},
                       MakeTunnels({30}), true, GetSecondsSinceEpoch());
  Bytes record(built.GetBuffer(), built.GetBuffer() + built.GetBufferLen());
  // The store type comes from the argument and is not derived from the bytes, which were built as
  // a standard LeaseSet2 and are kept unchanged.
  LocalLeaseSet2 copy(NETDB_STORE_TYPE_META_LEASESET2, LocalDestKeys().GetPublic(), record.data(),
                      record.size());
  EXPECT_EQ(copy.GetStoreType(), NETDB_STORE_TYPE_META_LEASESET2);
  EXPECT_EQ(Bytes(copy.GetBuffer(), copy.GetBuffer() + copy.GetBufferLen()), record);
  EXPECT_EQ(copy.GetStoreHash(), LocalDestKeys().GetPublic()->GetIdentHash());
  LocalLeaseSet2 empty(NETDB_STORE_TYPE_STANDARD_LEASESET2, LocalDestKeys().GetPublic(), nullptr, 10);
  EXPECT_EQ(empty.GetBufferLen(), 0u);
  EXPECT_EQ(empty.GetStoreType(), NETDB_STORE_TYPE_STANDARD_LEASESET2);
}

// Each kind of own record, read by the independent reader at the current time.
TEST(LocalLeaseSets, ReadByTheIndependentReader) {
  // Collects the records with their checks first, then hands them to Python in one call. The
  // checks run at the very end, so what they capture by reference has to live as long as the test
  // body.
  auto id = LocalDestKeys().GetPublic();
  uint32_t now = static_cast<uint32_t>(GetSecondsSinceEpoch());
  struct Case {
    std::string name;
    std::string kind;
    Bytes record;
    std::function<void(const Tree&)> check;
  };
  std::vector<Case> cases;

  Bytes key = EncryptionKey();
  LocalLeaseSet ls1(id, key.data(), MakeTunnels({5, 200, 700}));
  Bytes ls1Record = SignLS1(ls1);
  LeaseSet ls1Read(ls1Record.data(), ls1Record.size());
  ASSERT_TRUE(ls1Read.IsValid());
  // Type 1 end dates hold added milliseconds that depend on the moment of building, so the
  // expected values come from our own reader instead of being computed.
  auto ls1Leases = ls1Read.GetNonExpiredLeases();
  ASSERT_EQ(ls1Leases.size(), 2u);
  cases.push_back({"type 1", "ls1", ls1Record, [&](const Tree& t) {
                     EXPECT_EQ(t.get<int>("lease_count"), 2);
                     EXPECT_EQ(Children(t, "leases", "tunnel_id"),
                               (std::vector<std::string>{"100", "101"}));
                     EXPECT_EQ(Children(t, "leases", "end_date"),
                               (std::vector<std::string>{std::to_string(ls1Leases[0]->endDate),
                                                         std::to_string(ls1Leases[1]->endDate)}));
                     EXPECT_EQ(t.get<uint64_t>("expiration_time"), ls1Read.GetExpirationTime());
                     EXPECT_EQ(t.get<std::string>("buffer_validate.ok"), "true");
                   }});

  auto ratchet = NewKey(4), elgamal = NewKey(0);
  Tunnels tunnels = MakeTunnels({5, 100, 650});
  LocalLeaseSet2 ls2(NETDB_STORE_TYPE_STANDARD_LEASESET2, LocalDestKeys(), {ratchet, elgamal}, tunnels,
                     true, now);
  uint32_t latest = tunnels[0]->created + 600;
  cases.push_back({"LeaseSet2", "ls2", Bytes(ls2.GetBuffer(), ls2.GetBuffer() + ls2.GetBufferLen()),
                   [&](const Tree& t) {
                     EXPECT_EQ(t.get<uint32_t>("published"), now);
                     // Stored as seconds after publication: age 5 gives 595, or 596 if the clock
                     // ticked between reading now and MakeTunnels.
                     EXPECT_EQ(t.get<uint32_t>("expires"), latest - now);
                     EXPECT_EQ(t.get<int>("flags"), 0);
                     EXPECT_EQ(Children(t, "keys", "type"), (std::vector<std::string>{"4", "0"}));
                     EXPECT_EQ(Children(t, "keys", "length"),
                               (std::vector<std::string>{"32", "256"}));
                     EXPECT_EQ(t.get<int>("encryption_type"), 4);
                     EXPECT_EQ(Children(t, "leases", "tunnel_id"),
                               (std::vector<std::string>{"100", "101"}));
                     EXPECT_EQ(Children(t, "leases", "end_date"),
                               (std::vector<std::string>{std::to_string(latest * 1000ull),
                                                         std::to_string((tunnels[1]->created + 600ull) * 1000)}));
                     EXPECT_EQ(t.get<size_t>("record_length"), ls2.GetBufferLen());
                   }});

  PrivateKeys offline = LocalDestKeys().CreateOfflineKeys(1, now + 3600);
  struct FlagCase {
    bool isPublic, publishedEncrypted;
    int flags;
  } flagCases[] = {{true, false, 0x1}, {false, false, 0x3}, {false, true, 0x5}};
  std::vector<std::unique_ptr<LocalLeaseSet2>> keep;
  for (const auto& c : flagCases) {
    keep.push_back(std::make_unique<LocalLeaseSet2>(NETDB_STORE_TYPE_STANDARD_LEASESET2, offline,
                                                    std::list<std::shared_ptr<const i2p::crypto::LocalEncryptionKey>>{NewKey(4)},
                                                    MakeTunnels({30}), c.isPublic, now,
                                                    c.publishedEncrypted));
    // Copied into locals and captured by value, since c ends with the iteration, long before the
    // check runs.
    int flags = c.flags;
    bool isPublic = c.isPublic || c.publishedEncrypted;
    cases.push_back({"offline, flags " + std::to_string(flags), "ls2",
                     Bytes(keep.back()->GetBuffer(), keep.back()->GetBuffer() + keep.back()->GetBufferLen()),
                     [flags, isPublic](const Tree& t) {
                       EXPECT_EQ(t.get<int>("flags"), flags);
                       EXPECT_EQ(t.get<std::string>("public"), isPublic ? "true" : "false");
                       EXPECT_EQ(t.get<int>("offline.transient_type"), 1);
                     }});
  }

  // MakeTunnels reads the clock again, maybe a second later: the tunnels end
  // a few seconds before the publication so that the tick cannot matter.
  LocalLeaseSet2 late(NETDB_STORE_TYPE_STANDARD_LEASESET2, LocalDestKeys(), {NewKey(4)},
                      MakeTunnels({545, 580}), true, now + 60);
  // The tunnels end 55 and 20 s ahead, both before the publication at 60 s, so no lease remains.
  cases.push_back({"published after every tunnel ends", "ls2",
                   Bytes(late.GetBuffer(), late.GetBuffer() + late.GetBufferLen()),
                   [](const Tree& t) {
                     EXPECT_EQ(t.get<int>("expires"), 0);
                     EXPECT_EQ(t.get<int>("lease_count"), 0);
                     EXPECT_EQ(t.get<std::string>("is_expired"), "true");
                   }});

  std::vector<PyRequest> requests;
  // Taken once, after the records are built, so the independent reader judges each of them at the
  // same instant and not at its own start.
  std::string nowMs = std::to_string(GetMillisecondsSinceEpoch());
  for (const auto& c : cases) requests.push_back({c.kind, c.record, {"--now", nowMs}});
  auto py = ReadWithPython(requests);
  if (py.skipped) ORACLE_UNAVAILABLE(py.error);
  ASSERT_TRUE(py.ok) << py.error;
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    // Trees are matched by position: requests were made in the order of cases, so one index serves
    // both.
    const Tree& t = py.trees[i];
    EXPECT_EQ(t.get<std::string>("valid"), "true") << t.get<std::string>("error");
    EXPECT_EQ(t.get<std::string>("ident_hash"), id->GetIdentHash().ToBase64());
    EXPECT_EQ(t.get<std::string>("log"), "");
    cases[i].check(t);
  }
}
