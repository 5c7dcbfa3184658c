/*
 * Holds the Noise symmetric state (hash m_H, the two halves of m_CK and the counter m_N) against
 * vectors and a Python model. The initialisers run on states filled with a known byte, so fields
 * they touch or leave alone can be told apart. ExchangeStart then replays one XK exchange up to
 * its first encryption, and the tests of Encrypt, Decrypt, MixKey and MixHash continue from there.
 * Order matters in that replay: the cipher key comes from MixKey, and m_N, which picks the nonce,
 * moves on with each successful Encrypt or Decrypt.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/Hex.h"
#include "SymmetricVectors.h"
#include "crypto/ChaCha20Poly1305.h"
#include "crypto/Noise.h"

using namespace i2p::crypto;
using testutil::FromHex;
using testutil::ToHex;

namespace {

NoiseSymmetricState FilledState(uint8_t fill) {
  NoiseSymmetricState s;
  // Writing raw bytes over the object relies on the state being plain data; a member with its own
  // constructor or storage would be overwritten here.
  memset(&s, fill, sizeof s);
  return s;
}

bool SameState(const NoiseSymmetricState& a, const NoiseSymmetricState& b) {
  // Compares all 64 bytes of m_CK, the chaining key in the first half and the cipher key k in the
  // second. Comparing members instead of the whole struct keeps padding bytes out of the result.
  return memcmp(a.m_H, b.m_H, 32) == 0 && memcmp(a.m_CK, b.m_CK, 64) == 0 && a.m_N == b.m_N;
}

// Runs the initialiser a vector names; false when the name is unknown.
bool RunInit(const symvec::NoiseInitCase& c, NoiseSymmetricState& s, const uint8_t* pub) {
  using Plain = void (*)(NoiseSymmetricState&, const uint8_t*);
  using Typed = void (*)(NoiseSymmetricState&, uint16_t, const uint8_t*);
  // Two tables are needed because the MLKEM initialisers take an extra type argument and so have
  // another function signature.
  static const std::map<std::string, Plain> plain = {{"InitNoiseNState", InitNoiseNState},
                                                     {"InitNoiseXKState", InitNoiseXKState},
                                                     {"InitNoiseXKState1", InitNoiseXKState1},
                                                     {"InitNoiseIKState", InitNoiseIKState}};
  static const std::map<std::string, Typed> typed = {
      {"InitNoiseIKStateMLKEM", InitNoiseIKStateMLKEM},
      {"InitNoiseXKStateMLKEM", InitNoiseXKStateMLKEM},
      {"InitNoiseXKStateMLKEM1", InitNoiseXKStateMLKEM1}};
  // A negative type in a vector means the initialiser takes none. Name and type must agree, so a
  // known name with the wrong kind of type falls through to false.
  if (auto it = plain.find(c.function); it != plain.end() && c.type < 0) {
    it->second(s, pub);
    return true;
  }
  if (auto it = typed.find(c.function); it != typed.end() && c.type >= 0) {
    it->second(s, static_cast<uint16_t>(c.type), pub);
    return true;
  }
  return false;
}

// The state just before the exchange's first encryption.
NoiseSymmetricState ExchangeStart() {
  auto pub = FromHex(symvec::kNoiseResponderKey), mixed = FromHex(symvec::kNoiseExchangeMixed);
  auto secret = FromHex(symvec::kNoiseExchangeSecret);
  NoiseSymmetricState s = FilledState(0x33);
  // The order follows the exchange: the initialiser sets ck, h and the counter but leaves the 0x33
  // fill in k, and MixKey then replaces that fill with the derived key.
  InitNoiseXKState(s, pub.data());
  s.MixHash(mixed.data(), mixed.size());
  s.MixKey(secret.data());
  return s;
}

}  // namespace

// Expected states come from SHA-256 over the protocol names in Python
// (tests/crypto/py/make_symmetric_vectors.py): ck is the hashed name, or the
// zero-padded name for N, and h = SHA-256(SHA-256(ck) || responder key).
TEST(Noise, InitialStatesFollowFromProtocolNames) {
  auto pub = FromHex(symvec::kNoiseResponderKey);
  for (const auto& c : symvec::kNoiseInit) {
    NoiseSymmetricState s = FilledState(0xA5);
    // Starts the counter away from zero, so the zero expected below can only come from the
    // initialiser.
    s.m_N = 77;
    ASSERT_TRUE(RunInit(c, s, pub.data())) << c.function;
    EXPECT_EQ(ToHex(s.m_CK, 32), c.ck) << c.name;
    EXPECT_EQ(ToHex(s.m_H, 32), c.h) << c.name;
    EXPECT_EQ(s.m_N, 0u) << c.name;
    for (int i = 32; i < 64; i++) ASSERT_EQ(s.m_CK[i], 0xA5) << c.name << ": k must be left alone";
  }
}

TEST(Noise, TypesWithoutAFormLeaveTheStateAlone) {
  auto pub = FromHex(symvec::kNoiseResponderKey);
  using Typed = void (*)(NoiseSymmetricState&, uint16_t, const uint8_t*);
  struct {
    Typed init;
    uint16_t type;
  } cases[] = {{InitNoiseIKStateMLKEM, 0},  {InitNoiseIKStateMLKEM, 4},
               {InitNoiseIKStateMLKEM, 8},  {InitNoiseXKStateMLKEM, 4},
               {InitNoiseXKStateMLKEM, 8},  {InitNoiseXKStateMLKEM1, 4},
               {InitNoiseXKStateMLKEM1, 7}, {InitNoiseXKStateMLKEM1, 0xFFFF}};
  for (const auto& c : cases) {
    NoiseSymmetricState s = FilledState(0x5C), before = s;
    c.init(s, c.type, pub.data());
    // Hash, both key halves and counter are compared, so a partial write before the type is turned
    // down would show too.
    EXPECT_TRUE(SameState(s, before)) << "type " << c.type;
  }
}

// An XK exchange modelled in Python with its HKDF and ChaCha20-Poly1305:
// MixHash, MixKey, then three encryptions under nonces 0, 1 and 2.
TEST(Noise, ExchangeMatchesModel) {
  NoiseSymmetricState s = ExchangeStart();
  EXPECT_EQ(ToHex(s.m_H, 32), symvec::kNoiseExchangeH);
  EXPECT_EQ(ToHex(s.m_CK, 32), symvec::kNoiseExchangeCK);
  EXPECT_EQ(ToHex(s.m_CK + 32, 32), symvec::kNoiseExchangeK);
  EXPECT_EQ(s.m_N, 0u);

  for (size_t i = 0; i < 3; i++) {
    auto plain = FromHex(symvec::kNoiseExchangePlain[i]);
    // The 16 extra bytes take the authentication tag that Encrypt writes behind the ciphertext;
    // the length passed in counts the plaintext alone.
    std::vector<uint8_t> out(plain.size() + 16);
    ASSERT_TRUE(s.Encrypt(plain.data(), out.data(), plain.size())) << i;
    EXPECT_EQ(ToHex(out), symvec::kNoiseExchangeCipher[i]) << i;
    EXPECT_EQ(s.m_N, i + 1);
  }
  EXPECT_EQ(ToHex(s.m_H, 32), symvec::kNoiseExchangeH) << "Encrypt does not mix into h";
}

// After two encryptions the third uses nonce 00 00 00 00 || LE64(2).
TEST(Noise, ThirdEncryptionUsesNonceTwo) {
  NoiseSymmetricState s = ExchangeStart();
  uint8_t plain[24], out[40];
  memset(plain, 0x61, sizeof plain);
  ASSERT_TRUE(s.Encrypt(plain, out, sizeof plain));
  ASSERT_TRUE(s.Encrypt(plain, out, sizeof plain));
  ASSERT_TRUE(s.Encrypt(plain, out, sizeof plain));

  // The counter starts at byte 4 in little-endian order, so 2 lands in byte 4 and the rest stays
  // zero. h can be read after the three calls because Encrypt leaves it unchanged.
  const uint8_t nonce[12] = {0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  uint8_t expected[40];
  ASSERT_TRUE(AEADChaCha20Poly1305(plain, sizeof plain, s.m_H, 32, s.m_CK + 32, nonce, expected,
                                   sizeof expected, true));
  EXPECT_EQ(ToHex(out, 40), ToHex(expected, 40));
}

TEST(Noise, DecryptAdvancesOnlyOnSuccess) {
  NoiseSymmetricState s = ExchangeStart();
  for (size_t i = 0; i < 3; i++) {
    auto cipher = FromHex(symvec::kNoiseExchangeCipher[i]);
    const size_t len = cipher.size() - 16;
    // Decrypt takes the length without the 16-byte tag. The spare byte keeps the vector from being
    // empty, and so data() usable, even for an empty plaintext.
    std::vector<uint8_t> out(len + 1);

    auto bad = cipher;
    // Changes the last byte of the tag, so authentication fails; the intact ciphertext must then
    // still open under the same nonce i.
    bad.back() ^= 0x01;
    EXPECT_FALSE(s.Decrypt(bad.data(), out.data(), len)) << i;
    EXPECT_EQ(s.m_N, i) << "a failed decryption keeps the nonce";

    ASSERT_TRUE(s.Decrypt(cipher.data(), out.data(), len)) << i;
    out.resize(len);
    EXPECT_EQ(ToHex(out), symvec::kNoiseExchangePlain[i]) << i;
    EXPECT_EQ(s.m_N, i + 1);
  }
}

TEST(Noise, MixKeyResetsNonce) {
  NoiseSymmetricState s = ExchangeStart();
  uint8_t plain[4] = {1, 2, 3, 4}, out[20];
  ASSERT_TRUE(s.Encrypt(plain, out, 4));
  ASSERT_TRUE(s.Encrypt(plain, out, 4));
  ASSERT_EQ(s.m_N, 2u);
  uint8_t secret[32] = {};
  // Two encryptions have brought the counter to 2. A new key starts its own nonce sequence, so
  // counting from 0 again repeats no nonce under one key.
  s.MixKey(secret);
  EXPECT_EQ(s.m_N, 0u);
}

TEST(Noise, MixHashOfPiecesEqualsMixHashOfWhole) {
  uint8_t whole[40];
  for (int i = 0; i < 40; i++) whole[i] = static_cast<uint8_t>(i * 3);
  NoiseSymmetricState a = ExchangeStart(), b = a;
  a.MixHash(whole, sizeof whole);
  // The pieces are 7, 0 and 33 bytes, 40 in all; the empty one must add nothing. The bytes of
  // whole are all different, so a dropped or swapped piece would change the hash.
  b.MixHash({{whole, 7}, {whole + 7, 0}, {whole + 7, 33}});
  EXPECT_EQ(ToHex(a.m_H, 32), ToHex(b.m_H, 32));
  // Without this, a MixHash that did nothing would pass the comparison above.
  EXPECT_NE(ToHex(a.m_H, 32), symvec::kNoiseExchangeH);
}
