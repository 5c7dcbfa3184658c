#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <string>
#include <vector>

#include "PyRunner.h"
#include "crypto/Elligator.h"

using i2p::crypto::GetElligator;
using testutil::FromHex;
using testutil::ToHex;

namespace {

using Bytes32 = std::array<uint8_t, 32>;

std::string Hex(const Bytes32& a) { return ToHex(a.data(), a.size()); }

// A real X25519 public key from OpenSSL.
Bytes32 X25519PublicKey() {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(pctx);
  EVP_PKEY_keygen(pctx, &key);
  Bytes32 pub{};
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pctx);
  return pub;
}

// Big-endian hex to a 32-byte little-endian string.
Bytes32 LittleEndian(const std::string& beHex) {
  auto be = FromHex(beHex);
  Bytes32 le{};
  for (size_t i = 0; i < 32; i++) le[i] = be[31 - i];
  return le;
}

Bytes32 LittleEndian(const BIGNUM* bn) {
  Bytes32 le{};
  BN_bn2lebinpad(bn, le.data(), 32);
  return le;
}

struct H2CVector {
  const char* name;
  const char* u;   // field element, big-endian
  const char* qx;  // its image, big-endian u-coordinate
  bool x1;         // the image is -A/(1 + 2u^2) itself rather than the other root
};

// RFC 9380, appendix J.7.1: the map_to_curve inputs and outputs of suites
// curve25519_XMD:SHA-512_ELL2_RO_ and _NU_ (tests/crypto/py/h2c_curve25519.py
// recomputes them; the rows for msg "" are the RFC's published values).
const H2CVector kVectors[] = {
    {"RO \"\" u0", "005fe8a7b8fef0a16c105e6cadf5a6740b3365e18692a9c05bfbb4d97f645a6a",
     "36b4df0c864c64707cbf6cf36e9ee2c09a6cb93b28313c169be29561bb904f98", true},
    {"RO \"\" u1", "1347edbec6a2b5d8c02e058819819bee177077c9d10a4ce165aab0fd0252261a",
     "3fa114783a505c0b2b2fbeef0102853c0b494e7757f2a089d0daae7ed9a0db2b", false},
    {"RO \"abc\" u0", "49bed021c7a3748f09fa8cdfcac044089f7829d3531066ac9e74e0994e05bc7d",
     "16b3d86e056b7970fa00165f6f48d90b619ad618791661b7b5e1ec78be10eac1", false},
    {"RO \"abc\" u1", "5c36525b663e63389d886105cee7ed712325d5a97e60e140aba7e2ce5ae851b6",
     "7ec29ddbf34539c40adfa98fcb39ec36368f47f30e8f888cc7e86f4d46e0c264", false},
    {"NU \"\" u0", "608d892b641f0328523802a6603427c26e55e6f27e71a91a478148d45b5093cd",
     "51125222da5e763d97f3c10fcc92ea6860b9ccbbd2eb1285728f566721c1e65b", true},
    {"NU \"abc\" u0", "46f5b22494bfeaa7f232cc8d054be68561af50230234d7d1d63d1d9abeca8da5",
     "7d56d1e08cb0ccb92baf069c18c49bb5a0dcd927eff8dcf75ca921ef7f3e6eeb", true},
};

struct Field {
  BIGNUM* p = BN_new();
  BIGNUM* half = BN_new();  // (p-1)/2
  Field() {
    BN_set_bit(p, 255);
    BN_sub_word(p, 19);
    BN_copy(half, p);
    BN_sub_word(half, 1);
    BN_rshift1(half, half);
  }
  ~Field() {
    BN_free(p);
    BN_free(half);
  }
};

}  // namespace

// The decoder is the RFC's map restricted to [0, (p-1)/2]: u and -u map to
// the same point, so a u above (p-1)/2 is given as p - u.
TEST(Elligator2, MapMatchesRfc9380Vectors) {
  auto ell = GetElligator();
  Field f;
  for (const auto& v : kVectors) {
    BIGNUM* u = nullptr;
    BN_hex2bn(&u, v.u);
    if (BN_cmp(u, f.half) > 0) BN_sub(u, f.p, u);
    Bytes32 r = LittleEndian(u);
    BN_free(u);
    Bytes32 key{};
    ASSERT_TRUE(ell->Decode(r.data(), key.data())) << v.name;
    EXPECT_EQ(Hex(key), Hex(LittleEndian(v.qx))) << v.name;

    // and back: the root choice that matches how the point was reached gives
    // the representative itself, the other one another that decodes the same
    Bytes32 enc{}, other{}, back{};
    ASSERT_TRUE(ell->Encode(key.data(), enc.data(), v.x1, false)) << v.name;
    EXPECT_EQ(Hex(enc), Hex(r)) << v.name;
    ASSERT_TRUE(ell->Encode(key.data(), other.data(), !v.x1, false)) << v.name;
    EXPECT_NE(Hex(other), Hex(r)) << v.name;
    ASSERT_TRUE(ell->Decode(other.data(), back.data()));
    EXPECT_EQ(back, key) << v.name;
  }
}

TEST(Elligator2, RoundTripsAndEligibility) {
  auto ell = GetElligator();
  constexpr int kKeys = 200;
  int eligible = 0;
  for (int i = 0; i < kKeys; i++) {
    Bytes32 key = X25519PublicKey();
    Bytes32 enc;
    enc.fill(0xA5);
    if (!ell->Encode(key.data(), enc.data(), false, true)) {
      Bytes32 untouched;
      untouched.fill(0xA5);
      EXPECT_EQ(enc, untouched) << "nothing written for an ineligible key";
      for (bool highY : {false, true}) EXPECT_FALSE(ell->Encode(key.data(), enc.data(), highY, false));
      continue;
    }
    eligible++;
    Bytes32 back{};
    ASSERT_TRUE(ell->Decode(enc.data(), back.data()));
    EXPECT_EQ(back, key);
    for (bool highY : {false, true}) {
      Bytes32 a{}, b{};
      ASSERT_TRUE(ell->Encode(key.data(), a.data(), highY, false));
      ASSERT_TRUE(ell->Encode(key.data(), b.data(), highY, false));
      EXPECT_EQ(a, b) << "deterministic without randomness";
      EXPECT_EQ(a[31] & 0xC0, 0) << "top bits clear without randomness";
      ASSERT_TRUE(ell->Decode(a.data(), back.data()));
      EXPECT_EQ(back, key);
    }
  }
  // about half; 200 keys fall outside [60, 140] with odds below 1e-8
  EXPECT_GT(eligible, 60);
  EXPECT_LT(eligible, 140);
}

// With randomness the root choice and both free top bits vary, and every
// variant decodes to the key.
TEST(Elligator2, RandomEncodingsVaryAndDecode) {
  auto ell = GetElligator();
  Bytes32 key;
  Bytes32 enc;
  do key = X25519PublicKey();
  while (!ell->Encode(key.data(), enc.data(), false, false));
  Bytes32 lowRoot{}, highRoot{};
  ell->Encode(key.data(), lowRoot.data(), false, false);
  ell->Encode(key.data(), highRoot.data(), true, false);
  bool sawRoot[2] = {false, false};
  bool sawTop[4] = {false, false, false, false};
  for (int i = 0; i < 64; i++) {
    ASSERT_TRUE(ell->Encode(key.data(), enc.data(), false, true));
    sawTop[enc[31] >> 6] = true;
    Bytes32 core = enc;
    core[31] &= 0x3F;
    if (core == lowRoot)
      sawRoot[0] = true;
    else if (core == highRoot)
      sawRoot[1] = true;
    else
      ADD_FAILURE() << "not one of the two roots: " << Hex(enc);
    Bytes32 back{};
    ASSERT_TRUE(ell->Decode(enc.data(), back.data()));
    EXPECT_EQ(back, key);
  }
  EXPECT_TRUE(sawRoot[0] && sawRoot[1]);
  for (int t = 0; t < 4; t++) EXPECT_TRUE(sawTop[t]) << "top bits " << t;
}

TEST(Elligator2, DecodeRange) {
  auto ell = GetElligator();
  Field f;
  Bytes32 key{}, other{};
  Bytes32 r = LittleEndian(f.half);
  EXPECT_TRUE(ell->Decode(r.data(), key.data())) << "(p-1)/2 is the largest representative";
  r[31] |= 0xC0;
  EXPECT_TRUE(ell->Decode(r.data(), other.data()));
  EXPECT_EQ(other, key) << "the two top bits are ignored";

  BIGNUM* above = BN_dup(f.half);
  BN_add_word(above, 1);
  r = LittleEndian(above);
  EXPECT_FALSE(ell->Decode(r.data(), key.data()));
  r[31] |= 0x80;
  EXPECT_FALSE(ell->Decode(r.data(), key.data()));
  BN_free(above);
  Bytes32 max;
  max.fill(0xFF);  // 2^254 - 1 after the top bits are cleared
  EXPECT_FALSE(ell->Decode(max.data(), key.data()));
}

// Against the Python model of the same map, on arbitrary 32-byte strings
// (most are not curve points; values at or above p and all 256 bits count).
TEST(Elligator2, AgreesWithModelOnArbitraryInput) {
  auto ell = GetElligator();
  std::vector<Bytes32> inputs;
  for (int i = 0; i < 24; i++) {
    Bytes32 a;
    RAND_bytes(a.data(), 32);
    inputs.push_back(a);
  }
  // edges: 0, 1, p - 1, p (the residue 0 again), -A and A
  Field f;
  BIGNUM* v = BN_new();
  auto add = [&](const BIGNUM* base, long delta) {
    BN_copy(v, base);
    if (delta >= 0)
      BN_add_word(v, delta);
    else
      BN_sub_word(v, -delta);
    inputs.push_back(LittleEndian(v));
  };
  BIGNUM* zero = BN_new();
  BN_zero(zero);
  add(zero, 0);
  add(zero, 1);
  add(f.p, -1);
  add(f.p, 0);
  add(f.p, -486662);
  add(zero, 486662);
  BN_free(zero);
  BN_free(v);

  std::vector<std::string> req;
  for (const auto& in : inputs) {
    req.push_back("encode " + Hex(in) + " 0");
    req.push_back("encode " + Hex(in) + " 1");
    req.push_back("decode " + Hex(in));
  }
  auto res = testutil::RunPython("elligator2_model.py", req);
  ASSERT_PY_OK(res);
  for (size_t i = 0; i < inputs.size(); i++) {
    for (int highY = 0; highY < 2; highY++) {
      Bytes32 out{};
      bool ok = ell->Encode(inputs[i].data(), out.data(), highY, false);
      EXPECT_EQ(ok ? Hex(out) : "NONE", res.lines[3 * i + highY]) << Hex(inputs[i]) << " " << highY;
    }
    Bytes32 key{};
    bool ok = ell->Decode(inputs[i].data(), key.data());
    EXPECT_EQ(ok ? Hex(key) : "NONE", res.lines[3 * i + 2]) << Hex(inputs[i]);
  }
}

TEST(Elligator2, LegendreAndSquareRoot) {
  auto ell = GetElligator();
  Field f;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* a = BN_new();
  BIGNUM* r = BN_new();
  BIGNUM* sq = BN_new();
  BN_zero(a);
  EXPECT_EQ(ell->Legendre(a, ctx), 0);
  BN_set_word(a, 4);
  EXPECT_EQ(ell->Legendre(a, ctx), 1);
  BN_set_word(a, 2);
  EXPECT_EQ(ell->Legendre(a, ctx), -1) << "2 is the map's non-square";
  for (int i = 0; i < 16; i++) {
    BN_rand_range(r, f.p);
    BN_mod_sqr(a, r, f.p, ctx);
    EXPECT_EQ(ell->Legendre(a, ctx), BN_is_zero(a) ? 0 : 1);
    ell->SquareRoot(a, sq, ctx);
    EXPECT_LE(BN_cmp(sq, f.half), 0);
    if (BN_cmp(r, f.half) > 0) BN_sub(r, f.p, r);
    EXPECT_EQ(BN_cmp(sq, r), 0);
  }
  BN_free(a);
  BN_free(r);
  BN_free(sq);
  BN_CTX_free(ctx);
}
