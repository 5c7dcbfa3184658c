#include <gtest/gtest.h>

#include "MLKEMVectors.h"
#include "SIMDPaths.h"
#include "common/LogCapture.h"
#include "crypto/MLKEM.h"
#include "crypto/MLKEMInternal.h"

using namespace i2p::crypto;
using namespace mlkemtest;

namespace {

MLKEMTypes TypeOf(const std::string& alg) { return MLKEMTypes(KOf(alg) - 2); }

Bytes PublicKeyFor(const std::string& alg) {
  for (const auto& v : LoadVectors())
    if (v.alg == alg) return v.pk;
  return {};
}

class MLKEMPaths : public cryptotest::PerSIMDPath {};

}  // namespace

TEST(MLKEM, LengthsAndFactoryFollowCryptoKeyType) {
  struct Case {
    uint16_t type;
    size_t keyLen, ctLen;
  };
  const Case cases[] = {{0, 0, 0},       {4, 0, 0},       {5, 800, 768}, {6, 1184, 1088},
                        {7, 1568, 1568}, {8, 0, 0},       {0xFFFF, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    EXPECT_EQ(GetMLKEMPublicKeyLen(c.type), c.keyLen);
    EXPECT_EQ(GetMLKEMCipherTextLen(c.type), c.ctLen);
    auto keys = CreateMLKEMKeys(c.type);
    if (c.keyLen == 0) {
      EXPECT_EQ(keys, nullptr);
    } else {
      ASSERT_NE(keys, nullptr);
      EXPECT_EQ(keys->GetKeyLen(), c.keyLen);
      EXPECT_EQ(keys->GetCTLen(), c.ctLen);
    }
  }
}

// The same answers as the core, but through the key object: the key it
// reports, the key it stores and its decapsulation of the fixture ciphertexts.
TEST_P(MLKEMPaths, KnownAnswersThroughKeyObject) {
  for (const auto& v : LoadVectors()) {
    SCOPED_TRACE(v.alg);
    MLKEMKeys pair(TypeOf(v.alg));
    // An OpenSSL with ML-KEM of its own takes no seed; which one the build
    // links is the host's, and the other tests still check its keys.
    if (!GenerateMLKEMKeysFromSeed(pair, v.seed_dz.data(), v.seed_dz.data() + 32))
      GTEST_SKIP() << "ML-KEM backend cannot generate keys from a fixed seed";
    Bytes pk(pair.GetKeyLen()), sk(GetMLKEMDecapsKeyLen(TypeOf(v.alg)));
    pair.GetPublicKey(pk.data());
    EXPECT_EQ(ToHex(pk), ToHex(v.pk));
    ASSERT_TRUE(GetMLKEMDecapsKey(pair, sk.data()));
    EXPECT_EQ(ToHex(sk), ToHex(v.sk));

    MLKEMKeys peer(TypeOf(v.alg));
    peer.SetPublicKey(v.pk.data());
    Bytes ct(peer.GetCTLen()), ss(MLKEM_SHARED_SECRET_LEN);
    ASSERT_TRUE(EncapsMLKEMWithMessage(peer, v.msg.data(), ct.data(), ss.data()));
    EXPECT_EQ(ToHex(ct), ToHex(v.ct));
    EXPECT_EQ(ToHex(ss), ToHex(v.ss));
    EXPECT_FALSE(GetMLKEMDecapsKey(peer, sk.data())) << "public-only key has no private part";

    pair.Decaps(v.ct.data(), ss.data());
    EXPECT_EQ(ToHex(ss), ToHex(v.ss));
    pair.Decaps(v.ct_bad.data(), ss.data());
    EXPECT_EQ(ToHex(ss), ToHex(v.ss_bad));
  }
}

TEST_P(MLKEMPaths, FreshKeysAgreeForEveryType) {
  testutil::LogCapture log;
  for (uint16_t type : {5, 6, 7}) {
    SCOPED_TRACE("type " + std::to_string(type));
    auto initiator = CreateMLKEMKeys(type), responder = CreateMLKEMKeys(type);
    initiator->GenerateKeys();
    Bytes pk(initiator->GetKeyLen());
    initiator->GetPublicKey(pk.data());
    responder->SetPublicKey(pk.data());

    Bytes ct(responder->GetCTLen() + 1, 0xAA), ss1(33, 0xAA), ss2(33, 0xAA);
    responder->Encaps(ct.data(), ss1.data());
    initiator->Decaps(ct.data(), ss2.data());
    EXPECT_EQ(ToHex(ss1), ToHex(ss2));
    EXPECT_NE(ToHex(ss1.data(), 32), std::string(64, 'a'));
    // exactly the table's lengths are written
    EXPECT_EQ(ct.back(), 0xAA);
    EXPECT_EQ(ss1.back(), 0xAA);

    // a second pair gives a different key
    Bytes pk2(pk.size());
    initiator->GenerateKeys();
    initiator->GetPublicKey(pk2.data());
    EXPECT_NE(pk, pk2);
  }
  log.Flush();
  EXPECT_TRUE(log.Contains("MLKEM: GenerateKeys [ "));
}

// A coefficient equal to q makes the key invalid: the object refuses it,
// drops the key it held before, and encapsulation then has nothing to use.
TEST(MLKEM, InvalidPublicKeyIsRefused) {
  for (const char* alg : {"ML-KEM-512", "ML-KEM-768", "ML-KEM-1024"}) {
    SCOPED_TRACE(alg);
    Bytes good = PublicKeyFor(alg);
    ASSERT_FALSE(good.empty());
    Bytes bad = good;
    bad[0] = 0x01;  // first coefficient = 0xD01 = 3329
    bad[1] = uint8_t((bad[1] & 0xF0) | 0x0D);

    testutil::LogCapture log;
    MLKEMKeys keys(TypeOf(alg));
    keys.SetPublicKey(good.data());
    keys.SetPublicKey(bad.data());
    Bytes ct(keys.GetCTLen(), 0xAA), ss(32, 0xAA), pk(keys.GetKeyLen(), 0xAA);
    keys.Encaps(ct.data(), ss.data());
    keys.GetPublicKey(pk.data());
    EXPECT_TRUE(log.WaitFor("MLKEM: Failed to set public key data"));
    EXPECT_TRUE(log.WaitFor("MLKEM: No public key for Encaps"));
    EXPECT_EQ(ct, Bytes(ct.size(), 0xAA));
    EXPECT_EQ(ss, Bytes(ss.size(), 0xAA));
    EXPECT_EQ(pk, Bytes(pk.size(), 0xAA));
  }
}

TEST(MLKEM, DecapsWithoutKeyPairWritesNothing) {
  Bytes pk = PublicKeyFor("ML-KEM-768");
  ASSERT_FALSE(pk.empty());
  Bytes ct(1088, 0x11), ss(32, 0xAA);

  MLKEMKeys none(eMLKEM768);
  none.Decaps(ct.data(), ss.data());
  EXPECT_EQ(ss, Bytes(32, 0xAA));

  MLKEMKeys publicOnly(eMLKEM768);
  publicOnly.SetPublicKey(pk.data());
  publicOnly.Decaps(ct.data(), ss.data());
  EXPECT_EQ(ss, Bytes(32, 0xAA));

  MLKEMKeys freed(eMLKEM768);
  freed.GenerateKeys();
  freed.FreeKeys();
  freed.Decaps(ct.data(), ss.data());
  EXPECT_EQ(ss, Bytes(32, 0xAA));
}

INSTANTIATE_PER_SIMD_PATH(MLKEMPaths);
