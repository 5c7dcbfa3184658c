/*
 * Checks AES-256 in ECB and CBC mode against published vectors, then the rules callers rely on
 * around them. Known answers are kept as hex text and compared as hex, so a failure prints
 * readable values. The CBC tests cover in-place use, an unchanged caller's IV, independence
 * between calls and lengths that are no multiple of 16; the last test covers setting a second key
 * on one object.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/Hex.h"
#include "crypto/AES.h"

using namespace i2p::crypto;
using testutil::FromHex;
using testutil::ToHex;

namespace {

// FIPS 197, appendix C.3 (AES-256).
const char* kFipsKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* kFipsPlain = "00112233445566778899aabbccddeeff";
const char* kFipsCipher = "8ea2b7ca516745bfeafc49904b496089";

// SP 800-38A, F.2.5 and F.2.6 (CBC-AES256).
const char* kCbcKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* kCbcIV = "000102030405060708090a0b0c0d0e0f";
const char* kCbcPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* kCbcCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

}  // namespace

TEST(AES, EcbMatchesFips197) {
  auto key = FromHex(kFipsKey), plain = FromHex(kFipsPlain);
  ECBEncryption enc;
  enc.SetKey(key.data());
  uint8_t out[16];
  enc.Encrypt(plain.data(), out);
  EXPECT_EQ(ToHex(out, 16), kFipsCipher);

  ECBDecryption dec;
  dec.SetKey(key.data());
  // Input and output are the same block, so the decryption has to cope with its source being
  // overwritten.
  dec.Decrypt(out, out);  // in place
  EXPECT_EQ(ToHex(out, 16), kFipsPlain);
}

TEST(AES, CbcMatchesSp80038a) {
  auto key = FromHex(kCbcKey), iv = FromHex(kCbcIV), plain = FromHex(kCbcPlain);
  // Kept for comparison: a CBC routine that chained through the caller's buffer would leave the
  // last ciphertext block in it.
  const auto ivCopy = iv;
  CBCEncryption enc;
  enc.SetKey(key.data());
  std::vector<uint8_t> out(plain.size());
  enc.Encrypt(plain.data(), plain.size(), iv.data(), out.data());
  EXPECT_EQ(ToHex(out), kCbcCipher);
  EXPECT_EQ(iv, ivCopy) << "the caller's IV must not be changed";

  CBCDecryption dec;
  dec.SetKey(key.data());
  dec.Decrypt(out.data(), out.size(), iv.data(), out.data());  // in place
  EXPECT_EQ(ToHex(out), kCbcPlain);
  EXPECT_EQ(iv, ivCopy);
}

// Every call starts from the IV it is given: an earlier call with another IV,
// or one that ended mid-chain, leaves nothing behind.
TEST(AES, CbcCallsCarryNoState) {
  auto key = FromHex(kCbcKey), iv = FromHex(kCbcIV), plain = FromHex(kCbcPlain);
  auto cipher = FromHex(kCbcCipher);
  CBCEncryption enc;
  enc.SetKey(key.data());
  std::vector<uint8_t> scratch(plain.size()), out(plain.size());
  uint8_t otherIV[16];
  memset(otherIV, 0x5a, sizeof otherIV);
  // Runs the object under a different IV first, so a chain value kept inside it would spoil the
  // next result.
  enc.Encrypt(plain.data(), 32, otherIV, scratch.data());

  // Two halves, the second chained on by hand from the first half's last block.
  enc.Encrypt(plain.data(), 32, iv.data(), out.data());
  // The IV is bytes 16 to 31 of the output, the last ciphertext block of the first half.
  enc.Encrypt(plain.data() + 32, 32, out.data() + 16, out.data() + 32);
  EXPECT_EQ(out, cipher);

  CBCDecryption dec;
  dec.SetKey(key.data());
  dec.Decrypt(cipher.data(), 32, otherIV, scratch.data());
  // The second half is decrypted before the first, which works because CBC decryption needs just
  // the preceding ciphertext block, here passed as the IV.
  dec.Decrypt(cipher.data() + 32, 32, cipher.data() + 16, out.data() + 32);
  dec.Decrypt(cipher.data(), 32, iv.data(), out.data());
  EXPECT_EQ(out, plain);
}

TEST(AES, CbcLeavesTrailingPartialBlockAlone) {
  auto key = FromHex(kCbcKey), iv = FromHex(kCbcIV), plain = FromHex(kCbcPlain);
  CBCEncryption enc;
  enc.SetKey(key.data());
  std::vector<uint8_t> out(20, 0xEE);
  // 20 bytes are one whole block and 4 left over: the first 16 are encrypted and the 0xEE fill
  // must survive in the rest.
  enc.Encrypt(plain.data(), 20, iv.data(), out.data());
  EXPECT_EQ(ToHex(out.data(), 16), std::string(kCbcCipher, 32));
  for (size_t i = 16; i < 20; i++) EXPECT_EQ(out[i], 0xEE) << i;
}

TEST(AES, KeyChangeTakesEffect) {
  auto key = FromHex(kFipsKey), plain = FromHex(kFipsPlain);
  ECBEncryption enc;
  uint8_t other[32] = {};
  enc.SetKey(other);
  uint8_t out[16];
  enc.Encrypt(plain.data(), out);
  // Shows that the first key was really in use, so the match below can come only from the second
  // SetKey.
  EXPECT_NE(ToHex(out, 16), kFipsCipher);
  enc.SetKey(key.data());
  enc.Encrypt(plain.data(), out);
  EXPECT_EQ(ToHex(out, 16), kFipsCipher);
}
