/*
 * Parses signed lease records into a LeaseSet and checks what it reports as they are replaced, cut
 * short, held without leases or left to expire. Each test has WriteLS1 sign a record with the one
 * shared key pair, passes it in through the constructor, Update or SetBuffer, and then queries the
 * object. Lease ends are milliseconds counted from a time taken at the start of the test.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "LeaseSetTestHelpers.h"
#include "base/Timestamp.h"
#include "common/LogCapture.h"
#include "crypto/CryptoKey.h"
#include "crypto/ElGamal.h"
#include "data/LeaseSet.h"

using namespace i2p::data;
using namespace lstest;
using i2p::util::GetMillisecondsSinceEpoch;

namespace {

// Built on the first call and then kept, so a record and its later updates come from the same
// destination.
const PrivateKeys& DestKeys() {
  static const PrivateKeys keys = PrivateKeys::CreateRandomKeys(7, 0, true);
  return keys;
}

// Gives the set's own object, or null when no unexpired lease has that tunnel. A caller that keeps
// the pointer can watch what a later Update does to the lease.
std::shared_ptr<const Lease> FindLease(const LeaseSet& ls, uint32_t tunnelID) {
  for (const auto& l : ls.GetNonExpiredLeases())
    if (l->tunnelID == tunnelID) return l;
  return nullptr;
}

}  // namespace

TEST(LeaseSet, UpdateKeepsUnchangedLeasesAndRetiresRemovedOnes) {
  uint64_t now = GetMillisecondsSinceEpoch();
  Bytes first = WriteLS1(DestKeys(), {{1, 10, now + 600000}, {2, 20, now + 300000}});
  LeaseSet ls(first.data(), first.size());
  ASSERT_TRUE(ls.IsValid());
  // Both must be taken before the update: afterwards the set no longer lists tunnel 20, and only
  // this pointer still reaches that lease.
  auto kept = FindLease(ls, 10), removed = FindLease(ls, 20);
  ASSERT_TRUE(kept && removed);

  Bytes second = WriteLS1(DestKeys(), {{1, 10, now + 600000}, {3, 30, now + 400000}});
  ls.Update(second.data(), second.size());
  EXPECT_TRUE(ls.IsValid());
  auto leases = ls.GetNonExpiredLeases();
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[0], kept);  // the same object, not a copy
  EXPECT_EQ(leases[1]->tunnelID, 30u);
  EXPECT_EQ(leases[1]->tunnelGateway, Gateway(3));
  EXPECT_EQ(removed->endDate, 0u);  // its holders see it is gone

  // The same lease with a new end: the held object takes it.
  Bytes third = WriteLS1(DestKeys(), {{1, 10, now + 700000}});
  ls.Update(third.data(), third.size());
  ASSERT_EQ(ls.GetNonExpiredLeases().size(), 1u);
  EXPECT_EQ(kept->endDate, now + 700000);
  EXPECT_EQ(ls.GetExpirationTime(), now + 700000 + 51000);

  // A damaged update clears the flag, and a good one does not set it again.
  Bytes bad = third;
  bad.back() ^= 1;
  ls.Update(bad.data(), bad.size());
  EXPECT_FALSE(ls.IsValid());
  ls.Update(third.data(), third.size());
  EXPECT_FALSE(ls.IsValid());
}

TEST(LeaseSet, EncryptsToTheRecordKeyOnlyWhenLeasesAreStored) {
  uint8_t priv[256], pub[256];
  i2p::crypto::GenerateElGamalKeyPair(priv, pub);
  uint64_t now = GetMillisecondsSinceEpoch();
  Bytes record = WriteLS1(DestKeys(), {{1, 10, now + 600000}}, pub);
  uint8_t data[222], out[222], encrypted[514];
  // As 7 is odd, all 222 values differ modulo 256, so a shifted or cut plaintext cannot compare
  // equal.
  for (size_t i = 0; i < sizeof(data); i++) data[i] = static_cast<uint8_t>(i * 7);

  LeaseSet bare(record.data(), record.size(), false);
  ASSERT_TRUE(bare.IsValid());
  EXPECT_TRUE(bare.IsEmpty());
  std::memset(encrypted, 0xAA, sizeof(encrypted));
  bare.Encrypt(data, encrypted);
  for (uint8_t b : encrypted) ASSERT_EQ(b, 0xAA);  // nothing written without a key

  // No record is passed: leases and key are read from the bytes the set already holds.
  bare.PopulateLeases();
  EXPECT_TRUE(bare.IsValid());
  EXPECT_TRUE(bare.IsStoreLeases());
  ASSERT_EQ(bare.GetNonExpiredLeases().size(), 1u);
  bare.Encrypt(data, encrypted);
  ASSERT_TRUE(i2p::crypto::ElGamalDecrypt(priv, encrypted, out));
  EXPECT_EQ(0, std::memcmp(out, data, sizeof(data)));
}

TEST(LeaseSet, EveryPrefixOfARecordIsRefused) {
  uint64_t now = GetMillisecondsSinceEpoch();
  Bytes record = WriteLS1(DestKeys(), {{1, 10, now + 600000}, {2, 20, now + 300000}});
  uint64_t expires = 0;
  ASSERT_TRUE(LeaseSetBufferValidate(record.data(), record.size(), expires));
  // This is the latest lease end, 600 s rather than 300 s, without the 51 s that GetExpirationTime
  // adds.
  EXPECT_EQ(expires, now + 600000);
  for (size_t n = 0; n < record.size(); n++) {
    SCOPED_TRACE(n);
    // exactly sized copies, so that a read past the end shows under ASan
    Bytes prefix(record.begin(), record.begin() + n);
    LeaseSet ls(prefix.data(), prefix.size());
    EXPECT_FALSE(ls.IsValid());
    EXPECT_FALSE(LeaseSetBufferValidate(prefix.data(), prefix.size(), expires));
  }
}

TEST(LeaseSet, OverlongBufferIsCutAndShorteningIsOneWay) {
  uint64_t now = GetMillisecondsSinceEpoch();
  Bytes record = WriteLS1(DestKeys(), {{1, 10, now + 600000}});
  LeaseSet ls(record.data(), record.size());
  testutil::LogCapture log(eLogError);
  Bytes big(5000, 0);
  ls.SetBuffer(big.data(), big.size());
  EXPECT_EQ(ls.GetBufferLen(), 4096u);
  EXPECT_TRUE(log.WaitFor("LeaseSet: Buffer is too long 5000"));

  ls.SetBufferLen(100);
  EXPECT_EQ(ls.GetBufferLen(), 100u);
  // 101 bytes would fit the array that took 4096, but the limit is the current length, 100, so the
  // call changes nothing.
  ls.SetBufferLen(101);
  EXPECT_EQ(ls.GetBufferLen(), 100u);
  EXPECT_TRUE(log.WaitFor("LeaseSet2: Actual buffer size 101 exceeds full buffer size 100"));

  // the held array is reused for a shorter record
  const uint8_t* held = ls.GetBuffer();
  ls.SetBuffer(record.data(), record.size());
  EXPECT_EQ(ls.GetBuffer(), held);
  EXPECT_EQ(Bytes(ls.GetBuffer(), ls.GetBuffer() + ls.GetBufferLen()), record);
}

TEST(LeaseSet, ExpiryQueries) {
  uint64_t now = GetMillisecondsSinceEpoch();
  Lease lease;
  struct Case {
    int64_t end;  // ms from now
    uint64_t within, fudge;
    bool expected;
  } cases[] = {
      {20000, 30000, 0, true},  {20000, 10000, 0, false}, {-1, 0, 0, true},
      {60000, 30000, 1000, false}, {10000, 30000, 1000, true},
  };
  for (const auto& c : cases) {
    // The sum is unsigned, so -1 wraps round to now - 1, a lease just expired. With a fudge of
    // 1000 ms the ends lie at least 20 s from the 30 s limit, so a second either way cannot change
    // the answer.
    lease.endDate = now + c.end;
    EXPECT_EQ(lease.ExpiresWithin(c.within, c.fudge), c.expected) << c.end << " " << c.within;
  }

  Bytes record = WriteLS1(DestKeys(), {{1, 10, now + 600000}, {2, 20, now + 40000}});
  LeaseSet ls(record.data(), record.size());
  ASSERT_TRUE(ls.IsValid());
  EXPECT_FALSE(ls.IsExpired());
  EXPECT_FALSE(ls.ExpiresSoon(5000));
  EXPECT_TRUE(ls.ExpiresSoon(700000));
  EXPECT_FALSE(ls.HasExpiredLeases());
  // 40 s ahead is within the 51 s margin: offered with the threshold only
  EXPECT_EQ(ls.GetNonExpiredLeases(true).size(), 2u);
  EXPECT_EQ(ls.GetNonExpiredLeases(false).size(), 1u);
  // The predicate picks the leases to leave out. The threshold matters: without it only tunnel 10
  // is offered, and as that one is behind gateway 1 the result would be empty.
  auto withoutGateway1 = ls.GetNonExpiredLeasesExcluding(
      [](const Lease& l) { return l.tunnelGateway == Gateway(1); }, true);
  ASSERT_EQ(withoutGateway1.size(), 1u);
  EXPECT_EQ(withoutGateway1[0]->tunnelID, 20u);

  ls.ExpireLease();
  EXPECT_TRUE(ls.IsExpired());
  EXPECT_TRUE(ls.ExpiresSoon(0));
}
