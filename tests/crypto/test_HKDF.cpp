#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Hex.h"
#include "SymmetricVectors.h"
#include "crypto/HKDF.h"

using i2p::crypto::HKDF;
using testutil::FromHex;
using testutil::ToHex;

namespace {

std::vector<uint8_t> HkdfRange(int from, int to) {
  std::vector<uint8_t> v;
  for (int i = from; i < to; i++) v.push_back(static_cast<uint8_t>(i));
  return v;
}

std::string AsText(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

}  // namespace

// RFC 5869 appendix A.1 to A.3. The salt here is always 32 bytes; HMAC pads a
// shorter key with zeros and replaces a key longer than its 64-byte block by
// the key's hash, so the RFC's 13-byte salt is that salt zero-padded, its
// 80-byte salt is SHA-256 of it, and "no salt" is 32 zero bytes.
TEST(HKDF, MatchesRfc5869) {
  struct Case {
    const char* name;
    std::vector<uint8_t> salt, ikm, info;
    const char* okm;
  };
  auto a1Salt = HkdfRange(0, 13);
  a1Salt.resize(32, 0);
  auto a2SaltLong = HkdfRange(0x60, 0xb0);
  std::vector<uint8_t> a2Salt(32);
  SHA256(a2SaltLong.data(), a2SaltLong.size(), a2Salt.data());

  const Case cases[] = {
      {"A.1", a1Salt, std::vector<uint8_t>(22, 0x0b), HkdfRange(0xf0, 0xfa),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", a2Salt, HkdfRange(0x00, 0x50), HkdfRange(0xb0, 0x100),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3", std::vector<uint8_t>(32, 0), std::vector<uint8_t>(22, 0x0b), {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    std::string expected = c.okm;
    std::vector<uint8_t> out(expected.size() / 2);
    HKDF(c.salt.data(), c.ikm.data(), c.ikm.size(), AsText(c.info), out.data(), out.size());
    EXPECT_EQ(ToHex(out), expected) << c.name;
  }
}

// No input key: RFC 5869 with a zero-length input key (expected values from
// Python's cryptography HKDF). A null key and a zero length are the same.
TEST(HKDF, WithoutInputKeyMatchesZeroLengthKey) {
  for (const auto& c : symvec::kHKDFNoKey) {
    auto salt = FromHex(c.salt);
    std::vector<uint8_t> out(c.outLen);
    HKDF(salt.data(), nullptr, 0, c.info, out.data(), out.size());
    EXPECT_EQ(ToHex(out), c.out) << "info '" << c.info << "'";

    uint8_t unused = 0x42;
    std::vector<uint8_t> out2(c.outLen);
    HKDF(salt.data(), &unused, 0, c.info, out2.data(), out2.size());
    EXPECT_EQ(out2, out);
  }
}

// Callers replace a chaining key by the derivation's own output: out overlaps
// the salt (and sometimes the key).
TEST(HKDF, OutputMayOverlapSaltOrKey) {
  auto salt = HkdfRange(1, 33), key = HkdfRange(100, 132);
  uint8_t expected[64];
  HKDF(salt.data(), key.data(), 32, "KDFDHRatchetStep", expected, 64);
  uint8_t expectedNoKey[64];
  HKDF(salt.data(), nullptr, 0, "TagAndKeyGenKeys", expectedNoKey, 64);

  uint8_t area[64];
  memcpy(area, salt.data(), 32);
  HKDF(area, key.data(), 32, "KDFDHRatchetStep", area, 64);
  EXPECT_EQ(ToHex(area, 64), ToHex(expected, 64)) << "out over salt";

  memcpy(area, salt.data(), 32);
  HKDF(area, nullptr, 0, "TagAndKeyGenKeys", area, 64);
  EXPECT_EQ(ToHex(area, 64), ToHex(expectedNoKey, 64)) << "out over salt, no key";

  memcpy(area, key.data(), 32);
  HKDF(salt.data(), area, 32, "KDFDHRatchetStep", area, 64);
  EXPECT_EQ(ToHex(area, 64), ToHex(expected, 64)) << "out over key";
}
