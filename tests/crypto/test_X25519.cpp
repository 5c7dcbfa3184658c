/*
 * Checks the X25519 key pair class against published vectors, with generated pairs that must agree
 * with each other, and with peer keys that must be refused. A pair gets its private key from the
 * constructor, SetPrivateKey or GenerateKeys; only then can Agree turn a peer's public key into a
 * 32-byte shared secret. Agree reports refusal through its return value, so the tests check that
 * before they look at the secret.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/Hex.h"
#include "crypto/X25519.h"

using i2p::crypto::X25519Keys;
using testutil::FromHex;
using testutil::ToHex;

namespace {

// X25519(scalar, u) through the key class.
std::string ScalarMult(const std::vector<uint8_t>& scalar, const std::vector<uint8_t>& u) {
  // With a null public key the class computes it from the private one, so a bare scalar is enough.
  X25519Keys keys(scalar.data(), nullptr);
  uint8_t out[32];
  // A result is 64 hex digits, so this word cannot be mistaken for one, and a test can expect a
  // refusal through the same string comparison.
  if (!keys.Agree(u.data(), out)) return "refused";
  return ToHex(out, 32);
}

// RFC 7748, 6.1.
const char* kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* kBobPriv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const char* kBobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

}  // namespace

// RFC 7748, 5.2. The second vector's u has bit 255 set, which Agree refuses;
// X25519 ignores that bit, so with it cleared the RFC's answer must come out.
TEST(X25519, MatchesRfc7748ScalarMultiplication) {
  EXPECT_EQ(ScalarMult(FromHex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                       FromHex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c")),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  auto scalar = FromHex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d");
  auto u = FromHex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493");
  EXPECT_EQ(ScalarMult(scalar, u), "refused");
  // Coordinates are little-endian, so bit 255 is the top bit of the last byte: 0x93 becomes 0x13.
  u[31] &= 0x7f;
  EXPECT_EQ(ScalarMult(scalar, u),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

TEST(X25519, MatchesRfc7748Iterations) {
  std::vector<uint8_t> k(32, 0), u(32, 0);
  // Scalar and coordinate both start as 9, the curve's base point; little-endian puts the 9 in
  // byte 0.
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; i++) {
    auto uIn = u;
    uIn[31] &= 0x7f;  // ignored by X25519 anyway; Agree refuses it set
    auto next = FromHex(ScalarMult(k, uIn));
    // The old scalar becomes the next coordinate, so it must be saved before k takes the new
    // result.
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, MatchesRfc7748DiffieHellman) {
  auto alicePriv = FromHex(kAlicePriv), bobPriv = FromHex(kBobPriv);
  X25519Keys alice(alicePriv.data(), nullptr);
  EXPECT_EQ(ToHex(alice.GetPublicKey(), 32), kAlicePub) << "public key computed from private";
  // Bob's pair is built the other way: an empty object, then SetPrivateKey with true, which
  // computes the public key.
  X25519Keys bob;
  bob.SetPrivateKey(bobPriv.data(), true);
  EXPECT_EQ(ToHex(bob.GetPublicKey(), 32), kBobPub);

  uint8_t s1[32], s2[32];
  ASSERT_TRUE(alice.Agree(bob.GetPublicKey(), s1));
  ASSERT_TRUE(bob.Agree(alice.GetPublicKey(), s2));
  EXPECT_EQ(ToHex(s1, 32), kShared);
  EXPECT_EQ(ToHex(s2, 32), kShared);

  // The private key comes back exactly as given, not clamped: its first byte is 0x77, which
  // clamping would turn into 0x70.
  uint8_t priv[32];
  alice.GetPrivateKey(priv);
  EXPECT_EQ(ToHex(priv, 32), kAlicePriv);
}

TEST(X25519, GeneratedPairsAgree) {
  X25519Keys a, b;
  a.GenerateKeys();
  b.GenerateKeys();
  uint8_t s1[32], s2[32];
  ASSERT_TRUE(a.Agree(b.GetPublicKey(), s1));
  ASSERT_TRUE(b.Agree(a.GetPublicKey(), s2));
  EXPECT_EQ(ToHex(s1, 32), ToHex(s2, 32));

  // Regenerating replaces the pair: the old peer secret no longer comes out,
  // and the public key matches the new private key.
  a.GenerateKeys();
  uint8_t s3[32], priv[32];
  ASSERT_TRUE(a.Agree(b.GetPublicKey(), s3));
  EXPECT_NE(ToHex(s3, 32), ToHex(s1, 32));
  a.GetPrivateKey(priv);
  X25519Keys again(priv, nullptr);
  EXPECT_EQ(ToHex(again.GetPublicKey(), 32), ToHex(a.GetPublicKey(), 32));
}

TEST(X25519, SetPrivateKeyKeepsPublicUnlessAsked) {
  auto alicePriv = FromHex(kAlicePriv), bobPriv = FromHex(kBobPriv), bobPub = FromHex(kBobPub);
  // Leaves a mismatched pair on purpose: Bob's public key with Alice's private one. The getter
  // shows the first and Agree uses the second, so agreeing with Bob's public key gives the known
  // shared secret.
  X25519Keys keys(bobPriv.data(), bobPub.data());
  keys.SetPrivateKey(alicePriv.data(), false);
  EXPECT_EQ(ToHex(keys.GetPublicKey(), 32), kBobPub);
  uint8_t shared[32];
  ASSERT_TRUE(keys.Agree(bobPub.data(), shared));  // but Alice's private key is in use
  EXPECT_EQ(ToHex(shared, 32), kShared);

  keys.SetPrivateKey(alicePriv.data(), true);
  EXPECT_EQ(ToHex(keys.GetPublicKey(), 32), kAlicePub);
}

TEST(X25519, AgreeRefusesBadPeerKeys) {
  auto alicePriv = FromHex(kAlicePriv);
  X25519Keys alice(alicePriv.data(), nullptr);
  uint8_t shared[32];
  EXPECT_FALSE(alice.Agree(nullptr, shared));

  auto bobPub = FromHex(kBobPub);
  // Bob's own last byte is 0x4f. Each replacement has bit 7 set, from that bit alone (0x80) to all
  // eight (0xff), and must be refused whatever the lower bits are.
  for (uint8_t top : {0x80, 0xc5, 0xff}) {
    auto pub = bobPub;
    pub[31] = top;
    EXPECT_FALSE(alice.Agree(pub.data(), shared)) << "byte 31 = " << int(top);
  }

  X25519Keys empty;  // no private key yet
  EXPECT_FALSE(empty.Agree(bobPub.data(), shared));
}

// Low-order points give an all-zero secret, which OpenSSL refuses; Agree must
// report that instead of leaving an older secret in the buffer as if fresh.
TEST(X25519, AgreeFailsForLowOrderPeerKeys) {
  auto alicePriv = FromHex(kAlicePriv), bobPub = FromHex(kBobPub);
  X25519Keys alice(alicePriv.data(), nullptr);
  // These encode 0, 1, two points of order eight, then p-1, p and p+1 for p = 2^255-19; the last
  // two are unreduced forms of 0 and 1. None has bit 255 set, so the refusal has to come from the
  // derivation and not from the check on that bit.
  const char* lowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* hex : lowOrder) {
    uint8_t shared[32];
    // Fills the buffer with a real secret first, so the failing call meets the very case of an
    // older secret lying there. Only the return value is checked afterwards, not the buffer.
    ASSERT_TRUE(alice.Agree(bobPub.data(), shared));
    auto pub = FromHex(hex);
    EXPECT_FALSE(alice.Agree(pub.data(), shared)) << hex;
  }
  uint8_t shared[32];
  ASSERT_TRUE(alice.Agree(bobPub.data(), shared)) << "a failure leaves the pair usable";
  EXPECT_EQ(ToHex(shared, 32), kShared);
}
