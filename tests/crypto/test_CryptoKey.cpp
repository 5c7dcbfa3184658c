/*
 * Exercises the crypto key classes, from the length table to full encrypt and decrypt cycles for
 * ElGamal, two ECIES block curves and the X25519 types. LocalEncryptionKey is used in a fixed
 * order: construction sizes the buffers, GenerateKeys fills them, and CreateDecryptor then builds
 * the decryptor from the private half. The block types turn a fixed-size payload into a larger
 * block, which is checked by round trip, against a Python reference and with damaged copies that
 * must be refused. Many refusals are checked twice, by the returned value and by a log line that a
 * capture opened beforehand waits for.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <array>
#include <string>
#include <vector>

#include "PyRunner.h"
#include "common/LogCapture.h"
#include "crypto/CryptoKey.h"
#include "crypto/X25519.h"

using namespace i2p::crypto;
using testutil::FromHex;
using testutil::ToHex;

namespace {

using Data = std::array<uint8_t, CRYPTO_KEY_DATA_LEN>;
using Block = std::array<uint8_t, CRYPTO_KEY_ENCRYPTED_LEN>;

Data RandomData() {
  Data d;
  RAND_bytes(d.data(), d.size());
  return d;
}

std::string Hex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) { return ToHex(a.data(), N); }

// The encryptor that the identity layer will pick for a published key.
std::unique_ptr<CryptoKeyEncryptor> EncryptorFor(uint16_t type, const uint8_t* pub) {
  // Anything but ElGamal and P-256 falls to the X25519 encryptor, even an unsupported type such as
  // 2, so callers must pass supported types and a public key of the matching length.
  switch (type) {
    case CRYPTO_KEY_TYPE_ELGAMAL:
      return std::make_unique<ElGamalEncryptor>(pub);
    case CRYPTO_KEY_TYPE_ECIES_P256:
      return std::make_unique<ECIESP256Encryptor>(pub);
    default:
      return std::make_unique<ECIESX25519AEADRatchetEncryptor>(pub);
  }
}

// The two public lengths differ for type 1: the key field takes 256 bytes, but the decryptor
// reports 64, the size of x and y without filler.
struct LengthCase {
  uint16_t type;
  size_t pub, priv, decryptorPub;  // decryptorPub 0: no decryptor
};

}  // namespace

// The table that identities, lease sets and key files size their keys by.
TEST(CryptoKeyTest, KeyLengthTable) {
  const LengthCase cases[] = {
      {0, 256, 256, 256}, {1, 256, 256, 64}, {2, 0, 0, 0},     {3, 0, 0, 0},
      {4, 32, 32, 32},    {5, 32, 32, 32},   {6, 32, 32, 32},  {7, 32, 32, 32},
      {8, 0, 0, 0},       {255, 0, 0, 0},    {0xFFFF, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    EXPECT_EQ(GetCryptoPublicKeyLen(c.type), c.pub);
    EXPECT_EQ(GetCryptoPrivateKeyLen(c.type), c.priv);
    LocalEncryptionKey key(c.type);
    EXPECT_EQ(key.pub.size(), c.pub);
    EXPECT_EQ(key.priv.size(), c.priv);
    EXPECT_EQ(key.keyType, c.type);
    // Construction alone sizes the buffers; a decryptor appears after CreateDecryptor, which needs
    // the private key to be filled first.
    EXPECT_FALSE(key.decryptor);
    if (!c.decryptorPub) continue;  // no key material to make a decryptor from
    key.GenerateKeys();
    key.CreateDecryptor();
    ASSERT_TRUE(key.decryptor);
    EXPECT_EQ(key.decryptor->GetPublicKeyLen(), c.decryptorPub);
  }
}

TEST(CryptoKeyTest, UnsupportedTypeHasNoDecryptor) {
  testutil::LogCapture cap(eLogError);
  LocalEncryptionKey key(2);
  key.GenerateKeys();
  EXPECT_TRUE(cap.WaitFor("Identity: Crypto key type 2 is not supported"));
  key.CreateDecryptor();
  EXPECT_FALSE(key.decryptor);
  EXPECT_TRUE(cap.WaitFor("Identity: Unknown crypto key type 2"));
}

class CryptoKeyRoundTrip : public ::testing::TestWithParam<uint16_t> {};

// Generated keys, the encryptor built on the public half and the decryptor on
// the private half belong together. For the X25519 types the "encryption" is
// handing on the static key, and decryption is the agreement with it.
TEST_P(CryptoKeyRoundTrip, GeneratedKeysWork) {
  uint16_t type = GetParam();
  LocalEncryptionKey key(type);
  key.GenerateKeys();
  key.CreateDecryptor();
  ASSERT_TRUE(key.decryptor);
  auto encryptor = EncryptorFor(type, key.pub.data());
  if (type <= CRYPTO_KEY_TYPE_ECIES_P256) {
    // The second pass reuses the same encryptor and decryptor, so state left behind by the first
    // would show.
    for (int i = 0; i < 2; i++) {
      Data data = RandomData(), out{};
      Block block;
      // The block starts uninitialised, so the zeros at 0 and 257, one before each 256-byte half,
      // must be written by Encrypt.
      encryptor->Encrypt(data.data(), block.data());
      EXPECT_EQ(block[0], 0);
      EXPECT_EQ(block[257], 0);
      ASSERT_TRUE(key.decryptor->Decrypt(block.data(), out.data()));
      EXPECT_EQ(out, data);
    }
  } else {
    std::array<uint8_t, 32> remote{}, ours{}, theirs{};
    // These types have no payload to read, so null is passed and 32 key bytes come out.
    encryptor->Encrypt(nullptr, remote.data());
    EXPECT_EQ(Hex(remote), Hex(key.pub));
    X25519Keys eph;
    eph.GenerateKeys();
    ASSERT_TRUE(eph.Agree(remote.data(), theirs.data()));
    // The two sides hold opposite halves: static private with ephemeral public here, ephemeral
    // private with static public above. Both must reach the same shared secret.
    ASSERT_TRUE(key.decryptor->Decrypt(eph.GetPublicKey(), ours.data()));
    EXPECT_EQ(ours, theirs);
  }
}

// Types 0 and 1 take the payload branch, 4 to 7 the agreement branch. Types 2 and 3 have no keys
// to generate and would fail the decryptor assertion.
INSTANTIATE_TEST_SUITE_P(Types, CryptoKeyRoundTrip, ::testing::Values(0, 1, 4, 5, 6, 7),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

// Type-1 key material: the scalar then filler; x, y of scalar*G then filler.
// The reference computes the point from the scalar.
TEST(ECIESP256Test, KeyLayoutMatchesReference) {
  std::array<uint8_t, 256> priv, pub;
  CreateECIESP256RandomKeys(priv.data(), pub.data());
  auto res = testutil::RunPython("signatures.py", {"ecdsa-pub P256 " + ToHex(priv.data(), 32)});
  ASSERT_PY_OK(res);
  EXPECT_EQ(res.lines[0], ToHex(pub.data(), 64));
}

// Both directions against a reference written from the block layout.
TEST(ECIESP256Test, InteroperatesWithReference) {
  std::array<uint8_t, 256> priv, pub;
  CreateECIESP256RandomKeys(priv.data(), pub.data());
  Data theirs = RandomData(), ours = RandomData();
  Block block;
  ECIESP256Encryptor(pub.data()).Encrypt(ours.data(), block.data());
  auto res = testutil::RunPython(
      "ecies_p256.py", {"encrypt " + ToHex(pub.data(), 64) + " " + Hex(theirs),
                        "decrypt " + ToHex(priv.data(), 32) + " " + Hex(block)});
  ASSERT_PY_OK(res);
  auto theirBlock = FromHex(res.lines[0]);
  // Decrypt takes a bare pointer without a length, so a short reply must stop the test here.
  ASSERT_EQ(theirBlock.size(), CRYPTO_KEY_ENCRYPTED_LEN);
  Data out{};
  ASSERT_TRUE(ECIESP256Decryptor(priv.data()).Decrypt(theirBlock.data(), out.data()));
  EXPECT_EQ(out, theirs);
  EXPECT_EQ(res.lines[1], Hex(ours));
}

// Gives each test a fresh P-256 key pair and one valid block. The tests damage a copy, so the
// stored block stays good and a refusal can be put down to the one change made.
class ECIESBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateECIESP256RandomKeys(priv.data(), pub.data());
    data = RandomData();
    ECIESP256Encryptor(pub.data()).Encrypt(data.data(), block.data());
  }
  bool Decrypt(const Block& b) {
    Data out{};
    return ECIESP256Decryptor(priv.data()).Decrypt(b.data(), out.data());
  }
  std::array<uint8_t, 256> priv, pub;
  Data data;
  Block block;
};

TEST_F(ECIESBlockTest, PointOffTheCurveIsRefused) {
  struct Case {
    const char* name;
    void (*change)(Block&);
  };
  // The point follows the leading zero byte: x in bytes 1 to 32, y in 33 to 64, both big-endian.
  // So b[64] is the lowest byte of y and b[1] the highest of x.
  const Case cases[] = {
      {"y changed", [](Block& b) { b[64] ^= 1; }},
      {"x changed", [](Block& b) { b[1] ^= 0x80; }},
      {"all zero", [](Block& b) { std::fill(b.begin() + 1, b.begin() + 65, 0); }},
      {"coordinates >= p", [](Block& b) { std::fill(b.begin() + 1, b.begin() + 65, 0xFF); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the message of an earlier case from satisfying this one.
    testutil::LogCapture cap(eLogError);
    Block b = block;
    c.change(b);
    EXPECT_FALSE(Decrypt(b));
    EXPECT_TRUE(cap.WaitFor("ECIES decrypt point is invalid"));
  }
}

// Every byte of the ciphertext feeds the hash check, whichever AES block it
// falls in.
TEST_F(ECIESBlockTest, TamperedCiphertextIsRefused) {
  // The ciphertext runs from 258 to 513, 256 bytes or 16 AES blocks. 258 and 273 are the ends of
  // the first block, 290 starts the third, 497 ends the fifteenth and 513 ends the last.
  for (size_t pos : {258u, 273u, 290u, 400u, 497u, 513u}) {
    SCOPED_TRACE("byte " + std::to_string(pos));
    testutil::LogCapture cap(eLogError);
    Block b = block;
    b[pos] ^= 0x01;
    EXPECT_FALSE(Decrypt(b));
    EXPECT_TRUE(cap.WaitFor("ECIES decrypt hash doesn't match"));
  }
}

// The encryptor reads only x and y: the filler of a type-1 key may be anything.
TEST_F(ECIESBlockTest, PublicKeyFillerIsIgnored) {
  std::array<uint8_t, 256> other = pub;
  RAND_bytes(other.data() + 64, 192);
  Block b;
  ECIESP256Encryptor(other.data()).Encrypt(data.data(), b.data());
  EXPECT_TRUE(Decrypt(b));
}

TEST(ECIESP256Test, InvalidPublicKeyIsReported) {
  testutil::LogCapture cap(eLogError);
  std::array<uint8_t, 64> bad{};
  bad[63] = 1;  // (0, 1) is not on P-256
  ECIESP256Encryptor enc(bad.data());
  EXPECT_TRUE(cap.WaitFor("ECIES P256 invalid public key"));
  EXPECT_FALSE(enc.HasKey());
  Block b;
  // The pattern makes a write visible: without a valid key, Encrypt returns no status and must
  // leave the buffer as it was.
  b.fill(0xA5);
  Data d = RandomData();
  enc.Encrypt(d.data(), b.data());
  for (uint8_t v : b) ASSERT_EQ(v, 0xA5);  // nothing written
}

// The same block format over the GOST R 34.10 CryptoPro-A curve.
TEST(ECIESGOSTTest, RoundTripAndInvalidKey) {
  std::array<uint8_t, 256> priv, pub;
  CreateECIESGOSTR3410RandomKeys(priv.data(), pub.data());
  Data data = RandomData(), out{};
  Block block;
  ECIESGOSTR3410Encryptor(pub.data()).Encrypt(data.data(), block.data());
  ASSERT_TRUE(ECIESGOSTR3410Decryptor(priv.data()).Decrypt(block.data(), out.data()));
  EXPECT_EQ(out, data);
  // A P-256 decryptor does not open a GOST block.
  testutil::LogCapture cap(eLogError);
  // The private bytes are the same as above, so the curve is what differs.
  EXPECT_FALSE(ECIESP256Decryptor(priv.data()).Decrypt(block.data(), out.data()));

  // Byte 10 lies in x. At most three x values share a y on the curve, so the changed point is
  // practically certain to be off it.
  pub[10] ^= 1;
  ECIESGOSTR3410Encryptor bad(pub.data());
  EXPECT_TRUE(cap.WaitFor("ECIES GOST R 34.10 invalid public key"));
  EXPECT_FALSE(bad.HasKey());
}

TEST(ECIESX25519Test, EncryptWritesOnlyTheKey) {
  std::array<uint8_t, 32> priv, pub;
  CreateECIESX25519AEADRatchetRandomKeys(priv.data(), pub.data());
  // Twice the key size, so that a write past byte 31 would land in the pattern and be seen.
  std::array<uint8_t, 64> out;
  out.fill(0x5A);
  Data data = RandomData();
  ECIESX25519AEADRatchetEncryptor(pub.data()).Encrypt(data.data(), out.data());
  EXPECT_EQ(ToHex(out.data(), 32), Hex(pub));
  for (size_t i = 32; i < out.size(); i++) EXPECT_EQ(out[i], 0x5A) << i;
}

TEST(ECIESX25519Test, DecryptorPublicKeyAndBadPeer) {
  std::array<uint8_t, 32> priv, pub;
  CreateECIESX25519AEADRatchetRandomKeys(priv.data(), pub.data());
  ECIESX25519AEADRatchetDecryptor dec(priv.data(), true);
  EXPECT_EQ(ToHex(dec.GetPubicKey(), 32), Hex(pub));

  X25519Keys eph;
  eph.GenerateKeys();
  std::array<uint8_t, 32> peer, shared;
  std::copy(eph.GetPublicKey(), eph.GetPublicKey() + 32, peer.begin());
  EXPECT_TRUE(dec.Decrypt(peer.data(), shared.data()));
  // An X25519 public value is below 2^255, so this bit was clear. RFC 7748 arithmetic would mask
  // it away and still agree; here such a peer key must be refused instead.
  peer[31] |= 0x80;
  EXPECT_FALSE(dec.Decrypt(peer.data(), shared.data()));
}
