/*
 * Builds LeaseSet2 records, reads them back and checks which encryption key is chosen, when a
 * record counts as valid and what an update replaces. Standard records start from Basic(), are
 * signed by WriteLS2 and go in through Read or Update, while the encrypted one is laid out by
 * hand. Validity and a usable key are separate matters: a valid record can still report
 * incompatible crypto.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "LeaseSetTestHelpers.h"
#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "crypto/CryptoKey.h"
#include "crypto/ElGamal.h"
#include "data/LeaseSet2.h"

using namespace i2p::data;
using namespace lstest;
using i2p::util::GetSecondsSinceEpoch;

namespace {

const PrivateKeys& DestKeys2() {
  static const PrivateKeys keys = PrivateKeys::CreateRandomKeys(7, 4, true);
  return keys;
}

// The private half is dropped, so nothing can be decrypted with this key; tests compare the first
// 32 bytes Encrypt writes with the public key.
Bytes X25519Public() {
  uint8_t priv[32];
  Bytes pub(32);
  i2p::crypto::CreateECIESX25519AEADRatchetRandomKeys(priv, pub.data());
  return pub;
}

// Times are in seconds here. Publishing 10 s ago lets a test add up to 5 s to make a newer record
// without dating it in the future. Each call makes a new X25519 key.
LS2Fields Basic() {
  LS2Fields fields;
  uint32_t now = static_cast<uint32_t>(GetSecondsSinceEpoch());
  fields.published = now - 10;
  fields.keys = {{4, X25519Public()}};
  fields.leases = {{1, 10, now + 600}, {2, 20, now + 300}};
  return fields;
}

// preferred is a wish, not a demand: when the key of that type is too short, another usable one is
// taken.
LeaseSet2 Read(const Bytes& record, bool storeLeases = true, uint16_t preferred = 4) {
  return LeaseSet2(NETDB_STORE_TYPE_STANDARD_LEASESET2, record.data(), record.size(), storeLeases,
                   nullptr, preferred);
}

}  // namespace

TEST(LeaseSet2, EncryptsWithTheChosenKey) {
  uint8_t elgPriv[256];
  Bytes elgPub(256);
  i2p::crypto::GenerateElGamalKeyPair(elgPriv, elgPub.data());
  Bytes x25519 = X25519Public();
  LS2Fields fields = Basic();
  fields.keys = {{0, elgPub}, {4, x25519}};
  Bytes record = WriteLS2(DestKeys2(), fields);
  uint8_t data[222] = {1, 2, 3}, out[222], encrypted[514];

  // The ratchet's encryptor hands on its static key: the type-4 key.
  auto ratchet = Read(record);
  ASSERT_TRUE(ratchet.IsValid());
  EXPECT_EQ(ratchet.GetEncryptionType(), 4);
  ratchet.Encrypt(data, encrypted);
  EXPECT_EQ(Bytes(encrypted, encrypted + 32), x25519);

  auto elgamal = Read(record, true, 0);
  ASSERT_TRUE(elgamal.IsValid());
  EXPECT_EQ(elgamal.GetEncryptionType(), 0);
  elgamal.Encrypt(data, encrypted);
  ASSERT_TRUE(i2p::crypto::ElGamalDecrypt(elgPriv, encrypted, out));
  EXPECT_EQ(0, std::memcmp(out, data, sizeof(data)));

  // The network database's copy holds no key and writes nothing.
  auto stored = Read(record, false);
  ASSERT_TRUE(stored.IsValid());
  EXPECT_TRUE(stored.IsIncompatibleCrypto());
  std::memset(encrypted, 0xAA, sizeof(encrypted));
  stored.Encrypt(data, encrypted);
  for (uint8_t b : encrypted) ASSERT_EQ(b, 0xAA);
  // ... until it is asked to hold its leases.
  stored.PopulateLeases();
  EXPECT_TRUE(stored.IsValid());
  EXPECT_FALSE(stored.IsIncompatibleCrypto());
  EXPECT_EQ(stored.GetEncryptionType(), 4);
  EXPECT_EQ(stored.GetNonExpiredLeases().size(), 2u);
}

TEST(LeaseSet2, KeyShorterThanItsTypeIsNotUsed) {
  // An ElGamal key needs 256 bytes; taking it would read past the key and,
  // for the last field before the leases, past the record.
  Bytes x25519 = X25519Public();
  // A chosen type of 0 is also what is reported when no key was taken, so incompatible has to tell
  // the two apart. In the second row the 255-byte key is one short of 256, so type 4 is used
  // although 0 was preferred. In the third, 31 bytes are one short of 32 and no other key is left.
  struct Case {
    std::vector<KeyFields> keys;
    uint16_t preferred;
    uint16_t chosen;
    bool incompatible;
  } cases[] = {
      {{{0, Bytes(4, 7)}, {4, x25519}}, 0, 4, false},
      {{{4, x25519}, {0, Bytes(255, 7)}}, 0, 4, false},
      {{{4, Bytes(31, 7)}}, 4, 0, true},
      {{{1, Bytes(63, 7)}}, 4, 0, true},
      {{{0, Bytes(2, 7)}}, 0, 0, true},
  };
  testutil::LogCapture log(eLogWarning);
  for (const auto& c : cases) {
    LS2Fields fields = Basic();
    fields.keys = c.keys;
    Bytes record = WriteLS2(DestKeys2(), fields);
    auto ls = Read(record, true, c.preferred);
    SCOPED_TRACE(c.keys.front().key.size());
    EXPECT_TRUE(ls.IsValid());
    EXPECT_EQ(ls.GetEncryptionType(), c.chosen);
    EXPECT_EQ(ls.IsIncompatibleCrypto(), c.incompatible);
  }
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Key of crypto type 0 is 4 bytes, shorter than 256"));
  // A longer key is taken: the encryptor reads its first bytes.
  LS2Fields fields = Basic();
  Bytes longer = x25519;
  longer.resize(64, 0);
  fields.keys = {{4, longer}};
  Bytes record = WriteLS2(DestKeys2(), fields);
  auto ls = Read(record);
  EXPECT_EQ(ls.GetEncryptionType(), 4);
  uint8_t encrypted[514];
  // The plaintext may be null because type 4 only writes out its key.
  ls.Encrypt(nullptr, encrypted);
  EXPECT_EQ(Bytes(encrypted, encrypted + 32), x25519);
}

TEST(LeaseSet2, EveryPrefixIsRefusedAlsoWithoutSignatureCheck) {
  Bytes record = WriteLS2(DestKeys2(), Basic());
  ASSERT_TRUE(Read(record).IsValid());
  testutil::LogCapture log(eLogWarning);
  for (size_t n = 0; n < record.size(); n++) {
    SCOPED_TRACE(n);
    Bytes prefix(record.begin(), record.begin() + n);
    EXPECT_FALSE(Read(prefix).IsValid());
    // With the signature check off, the length checks alone must refuse each prefix, even the
    // longest, which lacks one byte.
    LeaseSet2 unchecked(NETDB_STORE_TYPE_STANDARD_LEASESET2);
    unchecked.Update(prefix.data(), prefix.size(), nullptr, false);
    EXPECT_FALSE(unchecked.IsValid());
  }
  EXPECT_TRUE(log.WaitFor("LeaseSet2: short buffer: wanted " + std::to_string(record.size()) +
                          "bytes, have " + std::to_string(record.size() - 1)));
}

TEST(LeaseSet2, FailedUpdateLeavesTheRecordNotValid) {
  Bytes good = WriteLS2(DestKeys2(), Basic());
  LS2Fields later = Basic();
  later.published += 5;
  Bytes newer = WriteLS2(DestKeys2(), later);
  // Newer by its published time, but cut inside its leases, where the read
  // stops before any signature is checked.
  Bytes cut(newer.begin(), newer.end() - 64 - 20);
  // Newer, but signed by someone else.
  Bytes forged = WriteLS2(PrivateKeys::CreateRandomKeys(7, 4, true), later);
  // Each round starts from the good record again. The cut one loses its 64-byte signature and half
  // of its last 40-byte lease.
  for (const Bytes* bad : {&cut, &forged}) {
    auto ls = Read(good);
    ASSERT_TRUE(ls.IsValid());
    // The forged record passes this too: IsNewer does not vouch for the signature, so it is Update
    // that has to refuse it.
    ASSERT_TRUE(ls.IsNewer(bad->data(), bad->size()));
    ls.Update(bad->data(), bad->size());
    EXPECT_FALSE(ls.IsValid());
    // A good record brings it back.
    ls.Update(newer.data(), newer.size());
    EXPECT_TRUE(ls.IsValid());
    EXPECT_EQ(ls.GetPublishedTimestamp(), later.published);
  }
}

TEST(LeaseSet2, UpdateReadsFlagsAndOfflineKeysAfresh) {
  uint32_t now = static_cast<uint32_t>(GetSecondsSinceEpoch());
  PrivateKeys offline = DestKeys2().CreateOfflineKeys(7, now + 86400);
  LS2Fields hidden = Basic();
  hidden.flags = LEASESET2_FLAG_UNPUBLISHED_LEASESET;
  Bytes first = WriteLS2(offline, hidden);
  auto ls = Read(first);
  ASSERT_TRUE(ls.IsValid());
  EXPECT_FALSE(ls.IsPublic());
  EXPECT_TRUE(ls.GetTransientVerifier());

  LS2Fields plain = Basic();
  plain.published += 1;
  // The unpublished flag alone made the first record not public; together with the
  // published-encrypted flag the set counts as public.
  plain.flags = LEASESET2_FLAG_UNPUBLISHED_LEASESET | LEASESET2_FLAG_PUBLISHED_ENCRYPTED;
  Bytes second = WriteLS2(DestKeys2(), plain);
  ls.Update(second.data(), second.size());
  ASSERT_TRUE(ls.IsValid());
  EXPECT_TRUE(ls.IsPublic());
  EXPECT_TRUE(ls.IsPublishedEncrypted());
  // The second record is signed by the destination's own key, so the transient key of the first
  // must not stay behind.
  EXPECT_FALSE(ls.GetTransientVerifier());
}

TEST(LeaseSet2, EncryptedRecordIsHeldAndItsPublishedTimeFound) {
  // blinded type 11, 32-byte blinded key, published, expires, flags, length
  Bytes record(2 + 32 + 8 + 2, 0);
  htobe16buf(record.data(), 11);
  // The published time follows the type and the key, at 2 + 32 = 34, and takes 4 bytes. The expiry
  // at 38 is counted in seconds from it.
  htobe32buf(record.data() + 34, 1767225600);
  htobe16buf(record.data() + 38, 300);
  LeaseSet2 ls(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, record.data(), record.size(), false);
  EXPECT_FALSE(ls.IsValid());
  EXPECT_EQ(ls.GetBufferLen(), record.size());
  uint64_t expiration = 0;
  EXPECT_EQ(ls.ExtractPublishedTimestamp(record.data(), record.size(), expiration), 1767225600u);
  EXPECT_EQ(expiration, (1767225600ull + 300) * 1000);
  // an unknown blinded type or a cut record gives nothing
  Bytes unknown = record;
  htobe16buf(unknown.data(), 99);
  EXPECT_EQ(ls.ExtractPublishedTimestamp(unknown.data(), unknown.size(), expiration), 0u);
  // 40 bytes still hold both times, as the expiry ends at 38 + 2, but flags and length are gone.
  // The record is refused and expiration is left at 0, not at an earlier result.
  EXPECT_EQ(ls.ExtractPublishedTimestamp(record.data(), 40, expiration), 0u);
  EXPECT_EQ(expiration, 0u);
}
