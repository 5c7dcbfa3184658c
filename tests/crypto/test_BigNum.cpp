/*
 * Checks that bn2buf writes big-endian numbers padded with leading zeros to the asked length.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>

#include "crypto/BigNum.h"

using i2p::crypto::bn2buf;

TEST(BigNum, Bn2BufPadsAndRefusesLongNumbers) {
  BIGNUM* bn = BN_new();
  uint8_t buf[4];
  BN_zero(bn);
  memset(buf, 0xAA, sizeof buf);
  EXPECT_TRUE(bn2buf(bn, buf, 4));
  for (auto b : buf) EXPECT_EQ(b, 0);

  BN_set_word(bn, 0x01020304);
  EXPECT_TRUE(bn2buf(bn, buf, 4));
  EXPECT_EQ(memcmp(buf, "\x01\x02\x03\x04", 4), 0);

  BN_set_word(bn, 0x0102);
  EXPECT_TRUE(bn2buf(bn, buf, 4));
  EXPECT_EQ(memcmp(buf, "\x00\x00\x01\x02", 4), 0);

  BN_set_word(bn, 0x0102030405ULL);
  // The number needs five bytes; the fresh fill shows that a refused call leaves the four-byte
  // buffer alone.
  memset(buf, 0xAA, sizeof buf);
  EXPECT_FALSE(bn2buf(bn, buf, 4));
  for (auto b : buf) EXPECT_EQ(b, 0xAA);
  BN_free(bn);
}
