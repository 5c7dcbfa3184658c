/*
 * Checks the process-wide ElGamal, DSA and RSA numbers by the arithmetic they must obey as well as
 * by their digits. The ElGamal prime is compared byte for byte with a Python script's result, the
 * DSA values with hex fragments. The tests borrow the BIGNUMs from the shared constants object, so
 * a number is copied before it is changed.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <string>

#include "PyRunner.h"
#include "crypto/BigNum.h"
#include "crypto/CryptoConstants.h"

using i2p::crypto::GetCryptoConstants;

namespace {

std::string Hex(const BIGNUM* bn) {
  // BN_bn2hex allocates with OpenSSL's allocator, so the text is copied out and released by
  // OPENSSL_free.
  char* s = BN_bn2hex(bn);
  std::string r(s);
  OPENSSL_free(s);
  return r;
}

bool IsPrime(const BIGNUM* bn, BN_CTX* ctx) { return BN_check_prime(bn, ctx, nullptr) == 1; }

}  // namespace

// The ElGamal prime is compared with one computed from its definition (from
// pi), so a mistyped byte fails even where the number would stay prime.
TEST(CryptoConstants, ElGamalGroupIsRfc3526Group14) {
  const auto& c = GetCryptoConstants();
  EXPECT_TRUE(BN_is_word(c.elgg, 2));
  EXPECT_EQ(BN_num_bits(c.elgp), 2048);

  auto res = testutil::RunPython("elgamal.py", {"p"});
  ASSERT_PY_OK(res);
  uint8_t p[256];
  ASSERT_TRUE(i2p::crypto::bn2buf(c.elgp, p, sizeof(p)));
  EXPECT_EQ(testutil::ToHex(p, sizeof(p)), res.lines[0]);

  // a safe prime: p and (p-1)/2 are prime
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* half = BN_dup(c.elgp);
  // p is odd, so the shift drops a 1 bit and gives (p-1)/2 exactly, as 23 gives 11.
  BN_rshift1(half, half);
  EXPECT_TRUE(IsPrime(c.elgp, ctx));
  EXPECT_TRUE(IsPrime(half, ctx));
  BN_free(half);
  BN_CTX_free(ctx);
}

TEST(CryptoConstants, DsaGroupIsConsistent) {
  const auto& c = GetCryptoConstants();
  EXPECT_EQ(BN_num_bits(c.dsap), 1024);
  EXPECT_EQ(BN_num_bits(c.dsaq), 160);
  EXPECT_EQ(BN_num_bits(c.dsag), 1020);  // 256 hex digits with a leading zero
  std::string p = Hex(c.dsap), q = Hex(c.dsaq), g = Hex(c.dsag);
  EXPECT_EQ(p.substr(0, 16), "9C05B2AA960D9B97");
  EXPECT_EQ(p.substr(p.size() - 16), "B6051F5B22CC1C93");
  EXPECT_EQ(q, "A5DFC28FEF4CA1E286744CD8EED9D29D684046B7");
  EXPECT_EQ(g.substr(0, 16), "0C1F4D27D40093B4");
  EXPECT_EQ(g.substr(g.size() - 16), "3E93BE4708CBCC82");

  BN_CTX* ctx = BN_CTX_new();
  EXPECT_TRUE(IsPrime(c.dsap, ctx));
  EXPECT_TRUE(IsPrime(c.dsaq, ctx));
  BIGNUM* r = BN_new();
  BIGNUM* pm1 = BN_dup(c.dsap);
  BN_sub_word(pm1, 1);
  BN_mod(r, pm1, c.dsaq, ctx);
  EXPECT_TRUE(BN_is_zero(r)) << "q divides p-1";
  // As q is prime, g^q = 1 leaves g an order of 1 or q; the check that g is not 1 rules out the
  // former.
  BN_mod_exp(r, c.dsag, c.dsaq, c.dsap, ctx);
  EXPECT_TRUE(BN_is_one(r)) << "g has order q";
  EXPECT_FALSE(BN_is_one(c.dsag));
  BN_free(pm1);
  BN_free(r);
  BN_CTX_free(ctx);
}

TEST(CryptoConstants, RsaExponentIsShared) {
  EXPECT_TRUE(BN_is_word(i2p::crypto::GetRSAE(), 65537));
  // Compares pointers, so an equal copy would fail.
  EXPECT_EQ(i2p::crypto::GetRSAE(), GetCryptoConstants().rsae);
}
