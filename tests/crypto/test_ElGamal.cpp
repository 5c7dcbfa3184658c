#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <array>
#include <string>
#include <vector>

#include "PyRunner.h"
#include "crypto/BigNum.h"
#include "crypto/CryptoConstants.h"
#include "crypto/ElGamal.h"

using namespace i2p::crypto;
using testutil::FromHex;
using testutil::ToHex;

namespace {

using Key = std::array<uint8_t, 256>;
using Data = std::array<uint8_t, 222>;
using Block = std::array<uint8_t, 514>;

Data RandomElGamalData() {
  Data d;
  RAND_bytes(d.data(), d.size());
  return d;
}

// Builds the power table for the test's lifetime when asked to; every test
// leaves the process without a table.
class ElGamalTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { InitCrypto(GetParam()); }
  void TearDown() override { TerminateCrypto(); }
};

std::string TableName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "WithTable" : "Plain";
}

}  // namespace

// Both directions against an independent implementation: the reference
// encrypts with its own ephemeral exponent and we decrypt, we encrypt and
// the reference decrypts. The reference also computes the public key.
TEST_P(ElGamalTest, InteroperatesWithReference) {
  constexpr int kRounds = 3;
  std::vector<Key> privs(kRounds), pubs(kRounds);
  std::vector<Data> ours(kRounds), theirs(kRounds);
  std::vector<Block> blocks(kRounds);
  std::vector<std::string> req;
  for (int i = 0; i < kRounds; i++) {
    GenerateElGamalKeyPair(privs[i].data(), pubs[i].data());
    ours[i] = RandomElGamalData();
    theirs[i] = RandomElGamalData();
    ElGamalEncrypt(pubs[i].data(), ours[i].data(), blocks[i].data());
    req.push_back("pub " + ToHex(privs[i].data(), 256));
    req.push_back("encrypt " + ToHex(pubs[i].data(), 256) + " " + ToHex(theirs[i].data(), 222));
    req.push_back("decrypt " + ToHex(privs[i].data(), 256) + " " + ToHex(blocks[i].data(), 514));
  }
  auto res = testutil::RunPython("elgamal.py", req);
  ASSERT_PY_OK(res);
  for (int i = 0; i < kRounds; i++) {
    EXPECT_EQ(res.lines[3 * i], ToHex(pubs[i].data(), 256)) << "public key " << i;
    auto block = FromHex(res.lines[3 * i + 1]);
    ASSERT_EQ(block.size(), 514u);
    Data out{};
    EXPECT_TRUE(ElGamalDecrypt(privs[i].data(), block.data(), out.data()));
    EXPECT_EQ(out, theirs[i]);
    EXPECT_EQ(res.lines[3 * i + 2], ToHex(ours[i].data(), 222)) << "reference decryption " << i;
    EXPECT_EQ(blocks[i][0], 0);
    EXPECT_EQ(blocks[i][257], 0);
  }
}

// Only bytes 1..256 and 258..513 carry the ciphertext: any change there must
// break the hash, while the two separator bytes are never looked at.
TEST_P(ElGamalTest, EveryCiphertextByteIsAuthenticated) {
  Key priv, pub;
  GenerateElGamalKeyPair(priv.data(), pub.data());
  Data data = RandomElGamalData(), out;
  Block block;
  ElGamalEncrypt(pub.data(), data.data(), block.data());
  for (size_t i = 0; i < block.size(); i++) {
    Block bad = block;
    bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
    bool ok = ElGamalDecrypt(priv.data(), bad.data(), out.data());
    if (i == 0 || i == 257) {
      EXPECT_TRUE(ok) << "byte " << i;
      EXPECT_EQ(out, data);
    } else {
      EXPECT_FALSE(ok) << "byte " << i;
    }
  }
  block[0] = 0xFF;
  block[257] = 0xA5;
  EXPECT_TRUE(ElGamalDecrypt(priv.data(), block.data(), out.data()));
  EXPECT_EQ(out, data);
}

INSTANTIATE_TEST_SUITE_P(Table, ElGamalTest, ::testing::Bool(), TableName);

TEST(ElGamal, PowerTableMatchesPlainExponentiation) {
  const auto& c = GetCryptoConstants();
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* e = BN_new();
  BIGNUM* expect = BN_new();
  BN_one(e);
  EXPECT_EQ(ElggPow(e, ctx), nullptr) << "no table before InitCrypto(true)";

  InitCrypto(true);
  // edges of the byte windows: single bytes, zero bytes inside, the largest
  // exponent the table covers, and random 226-bit odd exponents
  std::vector<std::string> cases = {"1", "2", "FF", "100", "101", "FFFF", "10000000001",
                                    "8000000000000000000000000000000000000000000000000000000001",
                                    std::string(58, 'F')};
  for (int i = 0; i < 8; i++) {
    BN_rand(e, 226, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD);
    char* hex = BN_bn2hex(e);
    cases.push_back(hex);
    OPENSSL_free(hex);
  }
  for (const auto& hex : cases) {
    BN_hex2bn(&e, hex.c_str());
    BIGNUM* got = ElggPow(e, ctx);
    ASSERT_NE(got, nullptr) << hex;
    BN_mod_exp(expect, c.elgg, e, c.elgp, ctx);
    EXPECT_EQ(BN_cmp(got, expect), 0) << hex;
    BN_free(got);
  }
  BN_zero(e);
  EXPECT_EQ(ElggPow(e, ctx), nullptr);
  BN_hex2bn(&e, ("1" + std::string(58, '0')).c_str());  // 30 bytes: beyond the table
  EXPECT_EQ(ElggPow(e, ctx), nullptr);
  TerminateCrypto();
  BN_one(e);
  EXPECT_EQ(ElggPow(e, ctx), nullptr) << "table gone after TerminateCrypto";
  TerminateCrypto();  // a second call finds nothing to free

  BN_free(e);
  BN_free(expect);
  BN_CTX_free(ctx);
}

TEST(ElGamal, GeneratedKeysHave226Bits) {
  std::array<int, 4> top{};
  for (int i = 0; i < 40; i++) {
    Key priv, pub;
    GenerateElGamalKeyPair(priv.data(), pub.data());
    for (int j = 0; j < 227; j++) ASSERT_EQ(priv[j], 0) << "byte " << j;
    ASSERT_LE(priv[227], 3);
    top[priv[227]]++;
  }
  // byte 227 really is random: all four values show up in 40 keys
  for (int v = 0; v < 4; v++) EXPECT_GT(top[v], 0) << v;
}

// Any 256-byte value is a usable private key: one at or above p-1 names the
// same exponent as its residue modulo p-1.
TEST(ElGamal, PrivateKeyAbovePMinusOneDecrypts) {
  const auto& c = GetCryptoConstants();
  Key priv, pub, big;
  GenerateElGamalKeyPair(priv.data(), pub.data());
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* x = BN_bin2bn(priv.data(), 256, nullptr);
  BN_add(x, x, c.elgp);
  BN_sub_word(x, 1);  // x + (p - 1) still fits in 256 bytes
  ASSERT_TRUE(bn2buf(x, big.data(), 256));
  Data data = RandomElGamalData(), out;
  Block block;
  ElGamalEncrypt(pub.data(), data.data(), block.data());
  EXPECT_TRUE(ElGamalDecrypt(big.data(), block.data(), out.data()));
  EXPECT_EQ(out, data);
  BN_free(x);
  BN_CTX_free(ctx);
}
