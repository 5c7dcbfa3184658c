// Lease sets kept as a floodfill: each is stored only under its own key, and
// a newer one replaces the stored one by the rules of its store type.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <list>
#include <memory>
#include <vector>

#include "LeaseSetTestHelpers.h"
#include "StoreTestHelpers.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "crypto/CryptoKey.h"
#include "data/EncryptedLeaseSet2.h"
#include "data/LocalLeaseSet.h"
#include "data/PrivateKeys.h"

namespace {

using i2p::data::IdentHash;
using i2p::data::NETDB_STORE_TYPE_ENCRYPTED_LEASESET2;
using i2p::data::NETDB_STORE_TYPE_LEASESET;
using i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2;
using i2p::data::PrivateKeys;
using lstest::Bytes;

// Offers lease sets to the database and checks, byte for byte through BufferOf, which one
// FindLeaseSet hands back. The tests build signed records with LS1 or LS2, or by hand for the
// encrypted type, and pass them to Add1 or Add2 with the key to store them under. A record that
// does not belong to that key is refused with this log text and the key in base32. For a key
// already in use, a type-1 set is judged by when its last lease ends and a standard LeaseSet2 by
// its published time.
const char kForeign[] = "NetDb: LeaseSet store under foreign key ";

PrivateKeys NewKeys(uint16_t crypto = 0) {
  return PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, crypto,
                                       true);
}

uint64_t NowSeconds() { return i2p::util::GetSecondsSinceEpoch(); }

// A type-1 record whose last lease ends in the given number of seconds.
Bytes LS1(const PrivateKeys& keys, uint64_t endsIn = 600) {
  // Type-1 leases end at a time in milliseconds, so 600 becomes now + 600000. With a single lease,
  // its end is also the end of the set.
  uint64_t now = i2p::util::GetMillisecondsSinceEpoch();
  return lstest::WriteLS1(keys, {{1, 10, now + endsIn * 1000}});
}

// A standard LeaseSet2 published at the given second, with one X25519 key.
Bytes LS2(const PrivateKeys& keys, uint32_t published, uint16_t flags = 0) {
  lstest::LS2Fields fields;
  fields.storeType = NETDB_STORE_TYPE_STANDARD_LEASESET2;
  fields.published = published;
  fields.expires = 600;
  fields.flags = flags;
  Bytes key(32);
  // A new random key makes two records differ even with the same published time, so comparing
  // bytes can tell which one is stored.
  RAND_bytes(key.data(), static_cast<int>(key.size()));
  fields.keys = {{4, key}};
  // Seconds here, unlike in LS1; the lease ends together with the record, both 600 s after
  // publication.
  fields.leases = {{1, 10, published + 600}};
  return lstest::WriteLS2(keys, fields);
}

class NetDbLeaseSets : public ::testing::Test {
 protected:
  bool Add1(const IdentHash& key, const Bytes& record) {
    return db.AddLeaseSet(key, record.data(), static_cast<int>(record.size()));
  }
  bool Add2(const IdentHash& key, const Bytes& record, uint8_t type) {
    return db.AddLeaseSet2(key, record.data(), static_cast<int>(record.size()), type);
  }
  static Bytes BufferOf(const i2p::data::LeaseSet& ls) {
    return Bytes(ls.GetBuffer(), ls.GetBuffer() + ls.GetBufferLen());
  }

  storetest::TestNetDb db;
};

TEST_F(NetDbLeaseSets, Type1IsKeptOnlyUnderItsOwnKey) {
  auto alice = NewKeys(), bob = NewKeys();
  const IdentHash a = alice.GetPublic()->GetIdentHash(), b = bob.GetPublic()->GetIdentHash();
  auto first = LS1(alice, 600);

  testutil::LogCapture log;
  // The set is validly signed by alice, so the key is the sole ground for refusal.
  EXPECT_FALSE(Add1(b, first));
  log.Flush();
  EXPECT_TRUE(log.Contains(kForeign + b.ToBase32()));
  EXPECT_FALSE(db.FindLeaseSet(b));
  EXPECT_EQ(db.GetNumLeaseSets(), 0u);

  ASSERT_TRUE(Add1(a, first));
  ASSERT_TRUE(db.FindLeaseSet(a));
  EXPECT_EQ(db.GetNumLeaseSets(), 1u);

  // An update keeps the stored identity: bytes of another destination, even
  // validly signed and lasting longer, do not replace it.
  log.Clear();
  EXPECT_FALSE(Add1(a, LS1(bob, 1200)));
  log.Flush();
  EXPECT_TRUE(log.Contains(kForeign + a.ToBase32()));
  EXPECT_EQ(BufferOf(*db.FindLeaseSet(a)), first);

  // The own destination's: older is ignored, longer-lasting replaces it.
  EXPECT_FALSE(Add1(a, LS1(alice, 300)));
  // 300 s ends before the stored 600 s, so the bytes stay as they were.
  EXPECT_EQ(BufferOf(*db.FindLeaseSet(a)), first);
  auto later = LS1(alice, 1200);
  EXPECT_TRUE(Add1(a, later));
  EXPECT_EQ(BufferOf(*db.FindLeaseSet(a)), later);

  // a spoilt signature
  auto spoilt = LS1(alice, 1800);
  // One flipped bit in the last byte, which is part of the signature. At 1800 s the set would
  // otherwise outlast the stored 1200 s and replace it.
  spoilt.back() ^= 1;
  EXPECT_FALSE(Add1(a, spoilt));
  EXPECT_EQ(BufferOf(*db.FindLeaseSet(a)), later);
}

TEST_F(NetDbLeaseSets, StandardLeaseSet2ByPublishedTime) {
  auto alice = NewKeys(4), bob = NewKeys(4);
  const IdentHash a = alice.GetPublic()->GetIdentHash(), b = bob.GetPublic()->GetIdentHash();
  // The records below are published at now, now again, now + 1 and now + 2, so the order of each
  // to the stored one is fixed and does not depend on how fast the test runs.
  uint32_t now = static_cast<uint32_t>(NowSeconds());
  auto first = LS2(alice, now);

  testutil::LogCapture log;
  EXPECT_FALSE(Add2(b, first, NETDB_STORE_TYPE_STANDARD_LEASESET2));
  log.Flush();
  EXPECT_TRUE(log.Contains(kForeign + b.ToBase32()));
  EXPECT_FALSE(db.FindLeaseSet(b));

  ASSERT_TRUE(Add2(a, first, NETDB_STORE_TYPE_STANDARD_LEASESET2));
  // the same published time is no news
  EXPECT_FALSE(Add2(a, LS2(alice, now), NETDB_STORE_TYPE_STANDARD_LEASESET2));
  EXPECT_EQ(BufferOf(*db.FindLeaseSet(a)), first);
  auto newer = LS2(alice, now + 1);
  EXPECT_TRUE(Add2(a, newer, NETDB_STORE_TYPE_STANDARD_LEASESET2));
  EXPECT_EQ(BufferOf(*db.FindLeaseSet(a)), newer);

  // a newer unpublished one takes the stored one away
  log.Clear();
  // False does not mean unchanged here: the record is newer and signed, so the entry is removed,
  // and nothing takes its place.
  EXPECT_FALSE(Add2(a, LS2(alice, now + 2, 0x0002), NETDB_STORE_TYPE_STANDARD_LEASESET2));
  log.Flush();
  EXPECT_TRUE(log.Contains("NetDb: Unpublished or expired or future LeaseSet2 received: " +
                           a.ToBase32()));
  EXPECT_FALSE(db.FindLeaseSet(a));
  EXPECT_EQ(db.GetNumLeaseSets(), 0u);
}

TEST_F(NetDbLeaseSets, Type1ReplacesALeaseSet2) {
  auto alice = NewKeys();
  const IdentHash a = alice.GetPublic()->GetIdentHash();
  // Both kinds of set share the hash of the destination as their key, so the type-1 set below
  // meets this entry.
  ASSERT_TRUE(Add2(a, LS2(alice, static_cast<uint32_t>(NowSeconds())),
                   NETDB_STORE_TYPE_STANDARD_LEASESET2));
  auto ls1 = LS1(alice);
  EXPECT_TRUE(Add1(a, ls1));
  auto stored = db.FindLeaseSet(a);
  ASSERT_TRUE(stored);
  // The type has to change along with the bytes, because it tells how the buffer is to be read.
  EXPECT_EQ(stored->GetStoreType(), NETDB_STORE_TYPE_LEASESET);
  EXPECT_EQ(BufferOf(*stored), ls1);
}

// An encrypted lease set names no destination: its key is the hash of the
// blinded key at the start of the record.
TEST_F(NetDbLeaseSets, EncryptedLeaseSet2UnderItsBlindedStoreHash) {
  auto keys = NewKeys(4);
  auto key = std::make_shared<i2p::crypto::LocalEncryptionKey>(
      i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET);
  key->GenerateKeys();
  std::list<std::shared_ptr<const i2p::crypto::LocalEncryptionKey>> encryptionKeys = {key};
  uint32_t now = static_cast<uint32_t>(NowSeconds());
  std::vector<i2p::data::InboundTunnelInfo> tunnels(1);
  tunnels[0].gateway.Randomize();
  tunnels[0].tunnelID = 7;
  tunnels[0].creationTime = now;
  // Built in two layers: the inner LeaseSet2 comes first and is then wrapped by the encrypted one,
  // which supplies the store hash.
  auto inner = std::make_shared<i2p::data::LocalLeaseSet2>(
      NETDB_STORE_TYPE_STANDARD_LEASESET2, keys, encryptionKeys, tunnels, true, now, true);
  i2p::data::LocalEncryptedLeaseSet2 encrypted(inner, keys);
  ASSERT_GT(encrypted.GetBufferLen(), 0u);
  Bytes record(encrypted.GetBuffer(), encrypted.GetBuffer() + encrypted.GetBufferLen());
  const IdentHash storeHash = encrypted.GetStoreHash();
  const IdentHash identHash = keys.GetPublic()->GetIdentHash();

  testutil::LogCapture log;
  // The hash of the destination is refused although the record was made with its keys, since the
  // check goes by the blinded key.
  EXPECT_FALSE(Add2(identHash, record, NETDB_STORE_TYPE_ENCRYPTED_LEASESET2));
  log.Flush();
  EXPECT_TRUE(log.Contains(kForeign + identHash.ToBase32()));
  EXPECT_FALSE(db.FindLeaseSet(identHash));

  EXPECT_TRUE(Add2(storeHash, record, NETDB_STORE_TYPE_ENCRYPTED_LEASESET2));
  auto stored = db.FindLeaseSet(storeHash);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->GetStoreType(), NETDB_STORE_TYPE_ENCRYPTED_LEASESET2);
}

TEST_F(NetDbLeaseSets, GarbageIsRefused) {
  IdentHash key;
  key.Randomize();
  // 300 equal bytes under a random key. Nothing is stored there, so the calls take the path for a
  // new entry, as the log texts show.
  Bytes garbage(300, 0x5a);
  testutil::LogCapture log;
  EXPECT_FALSE(Add1(key, garbage));
  EXPECT_FALSE(Add2(key, garbage, NETDB_STORE_TYPE_STANDARD_LEASESET2));
  EXPECT_FALSE(Add2(key, garbage, NETDB_STORE_TYPE_ENCRYPTED_LEASESET2));
  // Null with length 0 has to be refused as well, without a crash.
  EXPECT_FALSE(db.AddLeaseSet(key, nullptr, 0));
  log.Flush();
  EXPECT_TRUE(log.Contains("NetDb: New LeaseSet validation failed: " + key.ToBase32()));
  EXPECT_TRUE(log.Contains("NetDb: New LeaseSet2 validation failed: " + key.ToBase32()));
  EXPECT_EQ(db.GetNumLeaseSets(), 0u);
}

}  // namespace
