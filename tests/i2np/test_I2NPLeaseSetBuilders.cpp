/*
 * Checks the DatabaseStore messages built around lease sets, both those stored under a given key
 * and own ones stored under their identity hash. The tests compose the expected payload field by
 * field with Writer and hand it to ExpectStore, which compares it with the message and checks
 * type, checksum and size class. Records are plain pattern bytes, so layout and capacity are what
 * is tested, not the content of a lease set.
 */
#include <gtest/gtest.h>

#include "I2NPTestDoubles.h"
#include "crypto/CryptoKey.h"
#include "crypto/Signature.h"
#include "data/LeaseSet2.h"
#include "data/LocalLeaseSet.h"
#include "data/PrivateKeys.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPLeaseSetBuilders.h"

using namespace i2p;
using i2nptest::Bytes;
using i2nptest::HashOf;
using i2nptest::Pattern;
using i2nptest::Payload;
using i2nptest::Writer;

namespace {

std::shared_ptr<const data::IdentityEx> DestinationIdentity() {
  // Static, so the keys are generated once and each call returns the same identity.
  static auto keys = data::PrivateKeys::CreateRandomKeys(
      crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, crypto::CRYPTO_KEY_TYPE_ELGAMAL, true);
  return keys.GetPublic();
}

// The store builders copy the record without reading it.
std::shared_ptr<data::LeaseSet> Remote(uint8_t storeType, const Bytes& record) {
  auto ls = std::make_shared<data::LeaseSet2>(storeType);
  ls->SetBuffer(record.data(), record.size());
  return ls;
}

// A failing ASSERT in here ends only this helper, not the calling test. The checksum byte must be
// the first byte of the payload's SHA-256.
void ExpectStore(const std::shared_ptr<I2NPMessage>& m, const Bytes& payload, size_t capacity) {
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetTypeID(), 1);
  EXPECT_EQ(m->capacity, capacity);
  EXPECT_EQ(m->GetSize(), payload.size());
  EXPECT_EQ(i2nptest::Hex(Payload(*m)), i2nptest::Hex(payload));
  EXPECT_EQ(m->GetHeader()[15], i2nptest::Sha256First(payload.data(), payload.size()));
  EXPECT_FALSE(IsRouterInfoMsg(m));
}

}  // namespace

TEST(I2NPLeaseSetBuilders, RemoteRecordUnderTheGivenKey) {
  auto key = HashOf(0x10);
  Bytes record = Pattern(500, 1);
  for (uint8_t type : {1, 3, 5, 7}) {
    SCOPED_TRACE(int(type));
    auto m = CreateDatabaseStoreMsg(key, Remote(type, record));
    // The payload is 32 bytes of key, one of type, a zero token of four and then the record, 537
    // bytes for these 500.
    ExpectStore(m, Writer().Hash(key).U8(type).BE32(0).Raw(record).Get(), 4096);
  }
  EXPECT_FALSE(CreateDatabaseStoreMsg(key, std::shared_ptr<const data::LeaseSet>()));
  EXPECT_FALSE(CreateDatabaseStoreMsg(key, std::make_shared<data::LeaseSet>()));  // no bytes
}

TEST(I2NPLeaseSetBuilders, LargeRecordsGoIntoTheNextClass) {
  auto key = HashOf(0x11);
  // The store fields take 37 bytes and offset and header 18 more, so a record of 4041 fills 4096
  // exactly and one byte more needs the next class.
  struct Case {
    size_t len, capacity;
  } cases[] = {{4041, 4096}, {4042, 16384}, {4096, 16384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes record = Pattern(c.len, 2);
    ExpectStore(CreateDatabaseStoreMsg(key, Remote(3, record)),
                Writer().Hash(key).U8(3).BE32(0).Raw(record).Get(), c.capacity);
  }
}

TEST(I2NPLeaseSetBuilders, OwnRecordWithAndWithoutReplyFields) {
  Bytes record = Pattern(700, 3);
  auto ident = DestinationIdentity();
  auto ls = std::make_shared<data::LocalLeaseSet>(ident, record.data(), record.size());
  auto gateway = HashOf(0x20);
  auto tunnel = std::make_shared<i2nptest::FakeTunnel>(gateway, 0x31323334);
  const auto& key = ident->GetIdentHash();

  ExpectStore(CreateDatabaseStoreMsg(ls, 0xA1A2A3A4, tunnel),
              Writer().Hash(key).U8(1).BE32(0xA1A2A3A4).BE32(0x31323334).Hash(gateway).Raw(record).Get(),
              4096);
  // A token without a tunnel to answer through is dropped.
  ExpectStore(CreateDatabaseStoreMsg(ls, 0xA1A2A3A4, nullptr),
              Writer().Hash(key).U8(1).BE32(0).Raw(record).Get(), 4096);
  // A tunnel without a token is left out likewise: the reply fields appear only when both are
  // given.
  ExpectStore(CreateDatabaseStoreMsg(ls, 0, tunnel), Writer().Hash(key).U8(1).BE32(0).Raw(record).Get(),
              4096);
  ExpectStore(CreateDatabaseStoreMsg(ls), Writer().Hash(key).U8(1).BE32(0).Raw(record).Get(), 4096);
  EXPECT_FALSE(CreateDatabaseStoreMsg(std::shared_ptr<const data::LocalLeaseSet>()));
}

TEST(I2NPLeaseSetBuilders, OwnLeaseSet2KeepsItsStoreType) {
  Bytes record = Pattern(4006, 4);  // 4005 fit a short message with the reply fields
  auto ident = DestinationIdentity();
  auto ls = std::make_shared<data::LocalLeaseSet2>(3, ident, record.data(), record.size());
  // The sums here hold only if the lease set adds nothing to the record.
  ASSERT_EQ(ls->GetBufferLen(), record.size());
  auto gateway = HashOf(0x21);
  auto tunnel = std::make_shared<i2nptest::FakeTunnel>(gateway, 9);
  ExpectStore(CreateDatabaseStoreMsg(ls, 5, tunnel),
              Writer().Hash(ident->GetIdentHash()).U8(3).BE32(5).BE32(9).Hash(gateway).Raw(record).Get(),
              16384);
  // With reply fields, 73 bytes precede the record: 73 + 4006 = 4079 is one over the 4078 a short
  // message holds, and one byte less brings it back.
  Bytes smaller(record.begin(), record.end() - 1);
  auto ls2 = std::make_shared<data::LocalLeaseSet2>(3, ident, smaller.data(), smaller.size());
  auto m = CreateDatabaseStoreMsg(ls2, 5, tunnel);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->capacity, 4096u);
}
