#include <gtest/gtest.h>

#include <set>

#include "MLKEMVectors.h"
#include "SIMDPaths.h"
#include "crypto/MLKEMCore.h"

using namespace i2p::crypto;
using namespace mlkemtest;

namespace {

class MLKEMCorePaths : public cryptotest::PerSIMDPath {};

}  // namespace

// Key generation from d and z, encapsulation from m, decapsulation of the
// ciphertext and of a tampered one (implicit rejection), byte for byte
// against answers made by an independent implementation.
TEST_P(MLKEMCorePaths, KnownAnswers) {
  auto vectors = LoadVectors();
  std::set<std::string> algs;
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.alg + " seed " + ToHex(v.seed_dz).substr(0, 16));
    const mlkem::Params* p = mlkem::GetParams(KOf(v.alg));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(v.seed_dz.size(), 64u);
    ASSERT_EQ(v.pk.size(), p->EncapsKeyLen());
    ASSERT_EQ(v.sk.size(), p->DecapsKeyLen());
    ASSERT_EQ(v.ct.size(), p->CipherTextLen());
    ASSERT_EQ(v.ct_bad.size(), p->CipherTextLen());
    algs.insert(v.alg);

    Bytes ek(p->EncapsKeyLen()), dk(p->DecapsKeyLen());
    mlkem::KeyGen(*p, v.seed_dz.data(), v.seed_dz.data() + 32, ek.data(), dk.data());
    EXPECT_EQ(ToHex(ek), ToHex(v.pk));
    EXPECT_EQ(ToHex(dk), ToHex(v.sk));

    Bytes ct(p->CipherTextLen()), ss(32);
    mlkem::Encaps(*p, v.pk.data(), v.msg.data(), ct.data(), ss.data());
    EXPECT_EQ(ToHex(ct), ToHex(v.ct));
    EXPECT_EQ(ToHex(ss), ToHex(v.ss));

    mlkem::Decaps(*p, v.sk.data(), v.ct.data(), ss.data());
    EXPECT_EQ(ToHex(ss), ToHex(v.ss));
    mlkem::Decaps(*p, v.sk.data(), v.ct_bad.data(), ss.data());
    EXPECT_EQ(ToHex(ss), ToHex(v.ss_bad));
  }
  EXPECT_EQ(algs, (std::set<std::string>{"ML-KEM-512", "ML-KEM-768", "ML-KEM-1024"}))
      << "fixture incomplete or unreadable";
}

// A key expanded once serves any number of operations and gives the same
// bytes as the encoded key does; a key made on one path works on the other,
// since the expanded form is the same residues whichever path made it.
TEST_P(MLKEMCorePaths, ExpandedKeysGiveTheKnownAnswers) {
  auto vectors = LoadVectors();
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.alg);
    const mlkem::Params* p = mlkem::GetParams(KOf(v.alg));
    mlkem::EncapsKey ek;
    ASSERT_TRUE(mlkem::ExpandEncapsKey(*p, v.pk.data(), ek));
    mlkem::DecapsKey fromBytes, generated;
    mlkem::ExpandDecapsKey(*p, v.sk.data(), fromBytes);
    Bytes pk(p->EncapsKeyLen()), sk(p->DecapsKeyLen());
    {
      // made on the other path when there is one
      cryptotest::ScopedSIMDPath other(GetParam() == SIMDPath::AVX2 ? SIMDPath::Portable
                                                                    : SIMDPath::AVX2);
      mlkem::KeyGen(*p, v.seed_dz.data(), v.seed_dz.data() + 32, pk.data(), sk.data(), &generated);
    }
    Bytes ct(p->CipherTextLen()), ss(32);
    for (int round = 0; round < 2; round++) {
      mlkem::Encaps(ek, v.msg.data(), ct.data(), ss.data());
      EXPECT_EQ(ToHex(ct), ToHex(v.ct));
      EXPECT_EQ(ToHex(ss), ToHex(v.ss));
      mlkem::Encaps(generated.pub, v.msg.data(), ct.data(), ss.data());
      EXPECT_EQ(ToHex(ct), ToHex(v.ct));
      for (const auto* key : {&fromBytes, &generated}) {
        mlkem::Decaps(*key, v.ct.data(), ss.data());
        EXPECT_EQ(ToHex(ss), ToHex(v.ss));
        mlkem::Decaps(*key, v.ct_bad.data(), ss.data());
        EXPECT_EQ(ToHex(ss), ToHex(v.ss_bad));
      }
    }
  }
}

// Compression uses a multiply and shift in place of a division by q; it
// must round exactly as round(2^d / q * x) mod 2^d for every coefficient.
// The known answers touch only a fraction of the inputs.
TEST(MLKEMCore, CompressRoundsExactlyForAllCoefficients) {
  for (int d : {1, 4, 5, 10, 11}) {
    for (uint32_t x = 0; x < uint32_t(mlkem::Q); x++) {
      uint32_t expected = (((x << d) * 2 + mlkem::Q) / (2 * mlkem::Q)) % (1u << d);
      ASSERT_EQ(mlkem::Compress(uint16_t(x), d), expected) << "d=" << d << " x=" << x;
    }
    for (uint32_t y = 0; y < (1u << d); y++)
      ASSERT_EQ(mlkem::Compress(mlkem::Decompress(uint16_t(y), d), d), y) << "d=" << d;
  }
}

// Every 12-bit field of the key part, at either half of a 3-byte group, is
// checked against q; the trailing seed rho is not.
TEST(MLKEMCore, EncapsKeyModulusCheck) {
  auto vectors = LoadVectors();
  ASSERT_FALSE(vectors.empty());
  for (int k : {2, 3, 4}) {
    const mlkem::Params* p = mlkem::GetParams(k);
    Bytes good;
    for (const auto& v : vectors)
      if (KOf(v.alg) == k) good = v.pk;
    ASSERT_EQ(good.size(), p->EncapsKeyLen());
    EXPECT_TRUE(mlkem::CheckEncapsKey(*p, good.data()));

    auto withCoefficient = [&](size_t index, uint16_t value) {
      Bytes ek = good;
      size_t pos = index / 2 * 3;
      if (index % 2 == 0) {
        ek[pos] = uint8_t(value);
        ek[pos + 1] = uint8_t((ek[pos + 1] & 0xF0) | (value >> 8));
      } else {
        ek[pos + 1] = uint8_t((ek[pos + 1] & 0x0F) | ((value & 0x0F) << 4));
        ek[pos + 2] = uint8_t(value >> 4);
      }
      return ek;
    };
    const size_t last = size_t(256) * k - 1;
    for (size_t index : {size_t(0), size_t(1), last}) {
      EXPECT_TRUE(mlkem::CheckEncapsKey(*p, withCoefficient(index, mlkem::Q - 1).data()));
      EXPECT_FALSE(mlkem::CheckEncapsKey(*p, withCoefficient(index, mlkem::Q).data()))
          << "k=" << k << " index " << index;
      EXPECT_FALSE(mlkem::CheckEncapsKey(*p, withCoefficient(index, 0xFFF).data()));
    }
    mlkem::EncapsKey expanded;
    EXPECT_FALSE(mlkem::ExpandEncapsKey(*p, withCoefficient(last, mlkem::Q).data(), expanded));
    EXPECT_TRUE(mlkem::ExpandEncapsKey(*p, withCoefficient(last, mlkem::Q - 1).data(), expanded));

    Bytes rhoAllOnes = good;
    for (size_t i = p->EncapsKeyLen() - 32; i < rhoAllOnes.size(); i++) rhoAllOnes[i] = 0xFF;
    EXPECT_TRUE(mlkem::CheckEncapsKey(*p, rhoAllOnes.data()));
  }
}

INSTANTIATE_PER_SIMD_PATH(MLKEMCorePaths);
