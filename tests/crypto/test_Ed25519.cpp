/*
 * Tests the Ed25519 arithmetic, both signers, verification and key blinding against independent
 * implementations: OpenSSL and a Python model. Small helpers wrap the shared Ed25519 object, so
 * most checks come down to comparing 32-byte encodings. Tests that need the model gather their
 * cases first, send the requests in one Python run and match the reply lines by index, so the
 * order of requests and the order of checks must stay in step. Keys come in two forms: a seed
 * expanded to 64 bytes, whose first half is the scalar, and a RedDSA key, which is a bare 32-byte
 * scalar.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <string>
#include <vector>

#include "PyRunner.h"
#include "common/LogCapture.h"
#include "crypto/Ed25519.h"

using namespace i2p::crypto;
using testutil::FromHex;
using testutil::ToHex;

namespace {

using Bytes32 = std::array<uint8_t, 32>;
using Bytes64 = std::array<uint8_t, 64>;

// Frees the BN_CTX at the end of the scope, also when an ASSERT returns early. The struct owns the
// pointer, so it must not be copied: two destructors would free the same context.
struct Ctx {
  BN_CTX* ctx = BN_CTX_new();
  ~Ctx() { BN_CTX_free(ctx); }
  operator BN_CTX*() const { return ctx; }
};

template <size_t N>
std::array<uint8_t, N> Random() {
  std::array<uint8_t, N> a;
  RAND_bytes(a.data(), N);
  return a;
}

// An empty message becomes "-" because the requests are split by spaces; an empty string would
// lose the field.
std::string EdHex(const std::vector<uint8_t>& v) { return v.empty() ? "-" : ToHex(v.data(), v.size()); }
template <size_t N>
std::string EdHex(const std::array<uint8_t, N>& a) { return ToHex(a.data(), N); }

// One point can have many projective coordinates, so the tests compare points by this unique
// encoding instead of by their fields.
Bytes32 Encode(const EDDSAPoint& p) {
  Bytes32 out;
  Ctx ctx;
  GetEd25519()->EncodePublicKey(p, out.data(), ctx);
  return out;
}

// Reads 32 bytes and multiplies by them as they stand, without clamping. A 64-byte expanded key
// may be passed too, since its scalar comes first.
Bytes32 PublicOf(const uint8_t* scalar) {
  Ctx ctx;
  return Encode(GetEd25519()->MulB(scalar, ctx));
}

// OpenSSL's own Ed25519, independent of the arithmetic under test.
bool OpenSSLVerify(const Bytes32& pub, const std::vector<uint8_t>& msg, const Bytes64& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32);
  // A key that OpenSSL will not load counts as a failed verification.
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so OpenSSL wants a null digest here and the whole message in one
  // call.
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md, sig.data(), 64, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

Bytes32 OpenSSLPublicKey(const Bytes32& seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  Bytes32 pub{};
  // In and out: OpenSSL reads the buffer size from it and writes back the length used.
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  EVP_PKEY_free(key);
  return pub;
}

std::vector<uint8_t> Message(size_t len) {
  std::vector<uint8_t> m(len);
  if (len) RAND_bytes(m.data(), static_cast<int>(len));
  return m;
}

Bytes32 Filled(uint8_t c) {
  Bytes32 a;
  a.fill(c);
  return a;
}

// Bytes are kept in the order written, so numbers must be given in little-endian hex. Shorter
// input leaves zeros at the top; more than 32 bytes would overrun the array.
Bytes32 FromHex32(const std::string& hex) {
  Bytes32 a{};
  auto v = FromHex(hex);
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// The group order l, little-endian.
const Bytes32 kOrder = FromHex32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
// The neutral point is (0, 1): y = 1 in little-endian and a clear sign bit for x = 0.
const Bytes32 kIdentity = FromHex32("0100000000000000000000000000000000000000000000000000000000000000");

}  // namespace

TEST(Ed25519, BasePointEncoding) {
  Bytes32 one{};
  one[0] = 1;
  // The base point has y = 4/5 mod p, which is 0x58 followed by 31 bytes of 0x66. Its x is even,
  // so the top bit stays clear.
  Bytes32 expect = Filled(0x66);
  expect[0] = 0x58;
  EXPECT_EQ(PublicOf(one.data()), expect);
  EXPECT_EQ(Encode(GetEd25519()->GetB()), expect);
  Ctx ctx;
  EXPECT_TRUE(GetEd25519()->IsOnCurve(GetEd25519()->GetB(), ctx));
}

// The table path (signed digits with carries) against plain double-and-add
// and against the reference's affine arithmetic.
TEST(Ed25519, MulBAgreesWithMulAndReference) {
  // 0x7F, 0x80 and 0x81 lie around half of 256, where a byte written as a signed digit turns
  // negative and carries into the next: 0x81 = 129 becomes -127 with a carry of 1.
  std::vector<Bytes32> scalars = {Filled(0), Filled(0xFF), Filled(0x80), Filled(0x7F),
                                  Filled(0x81), kOrder};
  // As a signed digit 0xFF is -1 with a carry. The next byte then counts 256, which is digit 0
  // with another carry, and so on until byte 31 ends up as 1.
  Bytes32 s = Filled(0xFF);
  s[31] = 0;  // a carry that runs through 31 bytes and stops
  scalars.push_back(s);
  s = Filled(0);
  s[31] = 0xFF;  // a carry out of the last byte
  scalars.push_back(s);
  for (int i = 0; i < 32; i++) s[i] = (i % 2) ? 0xFF : 0x00;
  scalars.push_back(s);
  // A carry out of 0x81 lifts the 0x80 above it to 0x81, so the digit depends on the byte below as
  // well as on its own value.
  for (int i = 0; i < 32; i++) s[i] = (i % 3) ? 0x80 : 0x81;
  scalars.push_back(s);
  for (int i = 0; i < 16; i++) scalars.push_back(Random<32>());

  auto ed = GetEd25519();
  Ctx ctx;
  std::vector<std::string> req;
  for (const auto& e : scalars) {
    // The number is not reduced modulo l first: Filled(0xFF) is far above it, and both ways of
    // multiplying must still agree.
    BIGNUM* n = BN_lebin2bn(e.data(), 32, nullptr);
    EXPECT_EQ(EdHex(PublicOf(e.data())), EdHex(Encode(ed->Mul(ed->GetB(), n, ctx)))) << EdHex(e);
    BN_free(n);
    req.push_back("mulb " + EdHex(e));
  }
  EXPECT_EQ(PublicOf(Filled(0).data()), kIdentity);
  EXPECT_EQ(PublicOf(kOrder.data()), kIdentity);

  auto res = testutil::RunPython("ed25519_model.py", req);
  ASSERT_PY_OK(res);
  for (size_t i = 0; i < scalars.size(); i++)
    EXPECT_EQ(EdHex(PublicOf(scalars[i].data())), res.lines[i]) << EdHex(scalars[i]);
}

// Key expansion plus fixed-base multiplication give OpenSSL's public key.
TEST(Ed25519, PublicKeysMatchOpenSSL) {
  // RFC 8032, section 7.1, test 1
  Bytes32 seed = FromHex32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Bytes64 expanded;
  Ctx ctx;
  Ed25519::ExpandPrivateKey(seed.data(), expanded.data());
  EXPECT_EQ(EdHex(Encode(GetEd25519()->GeneratePublicKey(expanded.data(), ctx))),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  for (int i = 0; i < 16; i++) {
    seed = Random<32>();
    Ed25519::ExpandPrivateKey(seed.data(), expanded.data());
    // Clamping clears the three lowest bits, making the scalar a multiple of 8, and in the last
    // byte clears bit 7 and sets bit 6, which leaves 0x40 to 0x7F.
    EXPECT_EQ(expanded[0] % 8, 0);
    EXPECT_GE(expanded[31], 0x40);
    EXPECT_LE(expanded[31], 0x7F);
    EXPECT_EQ(Encode(GetEd25519()->GeneratePublicKey(expanded.data(), ctx)), OpenSSLPublicKey(seed));
  }
}

TEST(Ed25519, DecodeEncodeAndNegation) {
  auto ed = GetEd25519();
  Ctx ctx;
  for (int i = 0; i < 8; i++) {
    Bytes32 e = Random<32>();
    Bytes32 enc = PublicOf(e.data());
    EDDSAPoint p = ed->DecodePoint(enc.data(), ctx);
    EXPECT_TRUE(ed->IsOnCurve(p, ctx));
    EXPECT_EQ(Encode(p), enc);
    // -P has the same y and the other x: only the sign bit changes, also for
    // a negated affine point whose x is a negative number
    Bytes32 neg = enc;
    // The top bit holds the parity of x. The field prime is odd, so x and p - x differ in parity:
    // modulo 7, the negative of 3 is 4.
    neg[31] ^= 0x80;
    EXPECT_EQ(Encode(-p), neg);
    EXPECT_EQ(Encode(-ed->Normalize(p, ctx)), neg);
    EXPECT_EQ(Encode(ed->Sum(p, -p, ctx)), kIdentity);
    // Double changes its argument in place, so it works on a copy and p stays usable for the sum.
    EDDSAPoint twice = p;
    ed->Double(twice, ctx);
    EXPECT_EQ(Encode(twice), Encode(ed->Sum(p, p, ctx)));
  }
  BIGNUM* zero = BN_new();
  BN_zero(zero);
  // A zero scalar has no bits to walk through, so the result must start from the identity and not
  // from the point.
  EXPECT_EQ(Encode(ed->Mul(ed->GetB(), zero, ctx)), kIdentity);
  BN_free(zero);
}

TEST(Ed25519, PointOffTheCurveIsLogged) {
  testutil::LogCapture cap(eLogError);
  Bytes32 enc{};
  enc[0] = 2;  // y = 2: (y^2 - 1)/(d y^2 + 1) is not a square
  Ctx ctx;
  // DecodePoint returns a point even for bad input and reports the problem in the log, so a caller
  // has to ask IsOnCurve.
  EDDSAPoint p = GetEd25519()->DecodePoint(enc.data(), ctx);
  EXPECT_FALSE(GetEd25519()->IsOnCurve(p, ctx));
  EXPECT_TRUE(cap.WaitFor("Decoded point is not on 25519"));
}

// The fallback signer: byte-exact against the reference model of its nonce
// rule, and valid for OpenSSL, for `cryptography` and for the model's RFC 8032
// verification, also for a scalar whose bit 254 is cleared (older keys).
TEST(Ed25519, FallbackSignaturesVerify) {
  // Keeps the inputs and our signature together, so that one Python run after the loop can check
  // the four cases.
  struct Case {
    Bytes64 expanded;
    Bytes32 pub;
    std::vector<uint8_t> msg;
    Bytes64 sig;
  };
  std::vector<Case> cases;
  const size_t lens[] = {0, 1, 64, 1000};
  for (int k = 0; k < 4; k++) {
    Case c;
    Bytes32 seed = Random<32>();
    Ed25519::ExpandPrivateKey(seed.data(), c.expanded.data());
    if (k % 2) c.expanded[31] &= ~0x20;
    c.pub = PublicOf(c.expanded.data());
    // OpenSSL derives the scalar from the seed itself, so its public key is comparable just for k
    // = 0 and 2, where the expanded key was left unchanged.
    if (!(k % 2)) {
      EXPECT_EQ(c.pub, OpenSSLPublicKey(seed));
    }
    c.msg = Message(lens[k]);
    GetEd25519()->Sign(c.expanded.data(), c.pub.data(), c.msg.data(), c.msg.size(), c.sig.data());
    EXPECT_TRUE(OpenSSLVerify(c.pub, c.msg, c.sig)) << k;
    cases.push_back(c);
  }
  std::vector<std::string> req;
  for (const auto& c : cases) {
    req.push_back("sign " + EdHex(c.expanded) + " " + EdHex(c.msg));
    req.push_back("verify " + EdHex(c.pub) + " " + EdHex(c.msg) + " " + EdHex(c.sig));
  }
  auto res = testutil::RunPython("ed25519_model.py", req);
  ASSERT_PY_OK(res);
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(res.lines[2 * i], EdHex(cases[i].sig)) << i;
    EXPECT_EQ(res.lines[2 * i + 1], "1 1") << i;
  }
}

TEST(Ed25519, RedDSASignaturesVerify) {
  auto ed = GetEd25519();
  Bytes32 priv;
  ed->CreateRedDSAPrivateKey(priv.data());
  Bytes32 pub = PublicOf(priv.data());
  std::vector<uint8_t> msg = Message(200);
  Bytes64 sig1, sig2;
  ed->SignRedDSA(priv.data(), pub.data(), msg.data(), msg.size(), sig1.data());
  ed->SignRedDSA(priv.data(), pub.data(), msg.data(), msg.size(), sig2.data());
  EXPECT_NE(sig1, sig2) << "the nonce is random";
  EXPECT_TRUE(OpenSSLVerify(pub, msg, sig1));
  EXPECT_TRUE(OpenSSLVerify(pub, msg, sig2));
  std::vector<uint8_t> other = msg;
  other[0] ^= 1;
  EXPECT_FALSE(OpenSSLVerify(pub, other, sig1));

  std::vector<uint8_t> empty;
  Bytes64 sig3;
  // A null message is allowed when its length is 0; the result must verify like any other
  // signature.
  ed->SignRedDSA(priv.data(), pub.data(), nullptr, 0, sig3.data());
  EXPECT_TRUE(OpenSSLVerify(pub, empty, sig3));

  auto res = testutil::RunPython(
      "ed25519_model.py", {"verify " + EdHex(pub) + " " + EdHex(msg) + " " + EdHex(sig1),
                           "verify " + EdHex(pub) + " - " + EdHex(sig3),
                           "verify " + EdHex(pub) + " " + EdHex(other) + " " + EdHex(sig1)});
  ASSERT_PY_OK(res);
  EXPECT_EQ(res.lines[0], "1 1");
  EXPECT_EQ(res.lines[1], "1 1");
  EXPECT_EQ(res.lines[2], "0 0");
}

// Our own verification, which takes the digest from the caller.
TEST(Ed25519, VerifyAcceptsGoodAndLogsBadSignatures) {
  testutil::LogCapture cap(eLogError);
  auto ed = GetEd25519();
  Bytes32 priv;
  ed->CreateRedDSAPrivateKey(priv.data());
  Bytes32 pub = PublicOf(priv.data());
  std::vector<uint8_t> msg = Message(50);
  Bytes64 sig;
  ed->SignRedDSA(priv.data(), pub.data(), msg.data(), msg.size(), sig.data());
  // Builds SHA-512 over R, the public key and the message, in the order RFC 8032 fixes; R is the
  // first 32 bytes of the signature. It captures sig by reference, so it may be called only after
  // signing.
  auto digestOf = [&](const std::vector<uint8_t>& m) {
    Bytes64 digest;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha512(), nullptr);
    EVP_DigestUpdate(md, sig.data(), 32);
    EVP_DigestUpdate(md, pub.data(), 32);
    EVP_DigestUpdate(md, m.data(), m.size());
    EVP_DigestFinal_ex(md, digest.data(), nullptr);
    EVP_MD_CTX_free(md);
    return digest;
  };
  Ctx ctx;
  EDDSAPoint A = ed->DecodePublicKey(pub.data(), ctx);
  EXPECT_TRUE(ed->Verify(A, digestOf(msg).data(), sig.data()));
  // Has to come before the bad signature below, whose message would make this check fail.
  EXPECT_FALSE(cap.Contains("25519 signature verification failed"));
  std::vector<uint8_t> other = msg;
  other[10] ^= 0x40;
  EXPECT_FALSE(ed->Verify(A, digestOf(other).data(), sig.data()));
  EXPECT_TRUE(cap.WaitFor("25519 signature verification failed"));
}

// Blinding for both key kinds that can be blinded: the scalar of an expanded
// Ed25519 key and a RedDSA scalar.
TEST(Ed25519, BlindingAgreesWithReference) {
  auto ed = GetEd25519();
  struct Case {
    Bytes32 priv, pub, bpriv, bpub, bpubFromPub;
    Bytes64 seed;
  };
  std::vector<Case> cases(4);
  for (size_t k = 0; k < cases.size(); k++) {
    Case& c = cases[k];
    if (k % 2) {
      ed->CreateRedDSAPrivateKey(c.priv.data());
      c.pub = PublicOf(c.priv.data());
    } else {
      Bytes32 seed = Random<32>();
      Bytes64 expanded;
      Ed25519::ExpandPrivateKey(seed.data(), expanded.data());
      // Blinding takes the scalar alone. The second half of the expanded key is dropped, which is
      // why the blinded key later signs through SignRedDSA.
      std::copy(expanded.begin(), expanded.begin() + 32, c.priv.begin());
      c.pub = OpenSSLPublicKey(seed);
    }
    c.seed = Random<64>();
    ed->BlindPublicKey(c.pub.data(), c.seed.data(), c.bpubFromPub.data());
    ed->BlindPrivateKey(c.priv.data(), c.seed.data(), c.bpriv.data(), c.bpub.data());
    // Someone who knows just the public key and the seed must reach the same blinded key as the
    // owner of the private one.
    EXPECT_EQ(c.bpub, c.bpubFromPub) << k;
    // the blinded key signs as RedDSA and verifies under the blinded public key
    std::vector<uint8_t> msg = Message(40);
    Bytes64 sig;
    ed->SignRedDSA(c.bpriv.data(), c.bpub.data(), msg.data(), msg.size(), sig.data());
    EXPECT_TRUE(OpenSSLVerify(c.bpub, msg, sig)) << k;
  }
  std::vector<std::string> req;
  for (const auto& c : cases) {
    req.push_back("blindpub " + EdHex(c.pub) + " " + EdHex(c.seed));
    req.push_back("blindpriv " + EdHex(c.priv) + " " + EdHex(c.seed));
  }
  auto res = testutil::RunPython("ed25519_model.py", req);
  ASSERT_PY_OK(res);
  for (size_t k = 0; k < cases.size(); k++) {
    EXPECT_EQ(res.lines[2 * k], EdHex(cases[k].bpubFromPub)) << k;
    EXPECT_EQ(res.lines[2 * k + 1], EdHex(cases[k].bpriv) + " " + EdHex(cases[k].bpub)) << k;
  }
}

TEST(Ed25519, RedDSAPrivateKeysAreReducedAndRandom) {
  BIGNUM* l = BN_lebin2bn(kOrder.data(), 32, nullptr);
  Bytes32 first{};
  for (int i = 0; i < 64; i++) {
    Bytes32 priv;
    GetEd25519()->CreateRedDSAPrivateKey(priv.data());
    BIGNUM* a = BN_lebin2bn(priv.data(), 32, nullptr);
    // Reduced means strictly below l, so l itself would fail.
    EXPECT_LT(BN_cmp(a, l), 0);
    BN_free(a);
    if (i == 0)
      first = priv;
    else
      EXPECT_NE(priv, first);
  }
  BN_free(l);
}

TEST(Ed25519, LittleEndianNumbers) {
  Bytes64 buf;
  // The bytes 1 to 64 contain no zero, so neither number is shortened at the top and the byte
  // counts below are exact.
  for (int i = 0; i < 64; i++) buf[i] = static_cast<uint8_t>(i + 1);
  BIGNUM* n32 = Ed25519::DecodeBN<32>(buf.data());
  BIGNUM* n64 = Ed25519::DecodeBN<64>(buf.data());
  EXPECT_TRUE(BN_is_bit_set(n32, 0));  // byte 0 = 1 is the least significant
  EXPECT_EQ(BN_num_bytes(n32), 32);
  EXPECT_EQ(BN_num_bytes(n64), 64);
  uint8_t out[40];
  // The pattern proves that EncodeBN writes the eight padding bytes itself: the number fills 32 of
  // the 40.
  memset(out, 0xAA, sizeof(out));
  EXPECT_TRUE(Ed25519::EncodeBN(n32, out, 40));
  EXPECT_EQ(memcmp(out, buf.data(), 32), 0);
  for (int i = 32; i < 40; i++) EXPECT_EQ(out[i], 0) << "zero padding at the top";
  // A 64-byte number does not fit into 32 bytes and must be refused, not cut off.
  EXPECT_FALSE(Ed25519::EncodeBN(n64, out, 32));
  BN_free(n32);
  BN_free(n64);
}
