/*
 * Runs 1024-byte tunnel messages through the layer cipher in both directions and compares the
 * results, as hex, with precomputed vectors. One table serves both ways: encryption must turn a
 * vector's in into its out, and decryption must turn it back. For every vector the keys are set
 * first, then the message is processed into a separate buffer and once more with source and
 * destination the same.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/Hex.h"
#include "SymmetricVectors.h"
#include "crypto/AES.h"
#include "crypto/TunnelLayer.h"
#include "data/Tag.h"

using namespace i2p::crypto;
using testutil::FromHex;
using testutil::ToHex;

namespace {

i2p::data::Tag<32> TagFromHex(const char* hex) {
  auto bytes = FromHex(hex);
  return i2p::data::Tag<32>(bytes.data());
}

}  // namespace

// Expected outputs come from a model built from plain AES-ECB and AES-CBC in
// Python (tests/crypto/py/make_symmetric_vectors.py).
TEST(TunnelLayer, EncryptMatchesModelInAndOutOfPlace) {
  TunnelEncryption enc;  // one object for all cases: no state may carry over
  for (const auto& c : symvec::kTunnelLayer) {
    enc.SetKeys(TagFromHex(c.layerKey), TagFromHex(c.ivKey));
    auto in = FromHex(c.in);
    ASSERT_EQ(in.size(), 1024u);
    std::vector<uint8_t> out(1024);
    enc.Encrypt(in.data(), out.data());
    EXPECT_EQ(ToHex(out), c.out);

    auto buf = in;
    enc.Encrypt(buf.data(), buf.data());
    EXPECT_EQ(ToHex(buf), c.out) << "in place";
  }
}

TEST(TunnelLayer, OutputIVIsInputIVEncryptedTwice) {
  const auto& c = symvec::kTunnelLayer[0];
  auto in = FromHex(c.in), ivKey = FromHex(c.ivKey);
  TunnelEncryption enc;
  enc.SetKeys(TagFromHex(c.layerKey), TagFromHex(c.ivKey));
  std::vector<uint8_t> out(1024);
  enc.Encrypt(in.data(), out.data());

  // Plain ECB on a single block, applied twice under the IV key, must give the first 16 output
  // bytes. The rest of the message is not compared here.
  ECBEncryption ecb;
  ecb.SetKey(ivKey.data());
  uint8_t iv[16];
  ecb.Encrypt(in.data(), iv);
  ecb.Encrypt(iv, iv);
  EXPECT_EQ(ToHex(out.data(), 16), ToHex(iv, 16));
}

TEST(TunnelLayer, DecryptInvertsEncryptInAndOutOfPlace) {
  TunnelDecryption dec;
  for (const auto& c : symvec::kTunnelLayer) {
    // Raw pointers work as well as tags.
    auto layerKey = FromHex(c.layerKey), ivKey = FromHex(c.ivKey);
    dec.SetKeys(layerKey.data(), ivKey.data());
    auto cipher = FromHex(c.out);
    std::vector<uint8_t> out(1024);
    dec.Decrypt(cipher.data(), out.data());
    EXPECT_EQ(ToHex(out), c.in);

    // Overwrites the ciphertext, so it has to follow the run that reads it into out.
    dec.Decrypt(cipher.data(), cipher.data());
    EXPECT_EQ(ToHex(cipher), c.in) << "in place";
  }
}
