/*
 * Checks GOST R 34.10 signing, verification and public key recovery with gtest. The RFC 7091
 * examples run on curves built from their own parameters, while the other tests use the shared
 * curves that GetGOSTR3410Curve returns. Fixed vectors come from outside, so they catch an error
 * that Sign and Verify would share, and round trips on fresh random keys supply valid signatures
 * that are then damaged. OpenSSL numbers and points are held in owning pointers, and raw pointers
 * are passed only for the length of a call. The last test needs a process in which no shared curve
 * has been used yet, so it does its work in a child.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Gost.h"

using i2p::crypto::eGOSTR3410CryptoProA;
using i2p::crypto::eGOSTR3410NumParamSets;
using i2p::crypto::eGOSTR3410TC26A512;
using i2p::crypto::GetGOSTR3410Curve;
using i2p::crypto::GOSTR3410Curve;
using i2p::crypto::GOSTR3410ParamSet;

namespace {

// Lets unique_ptr release OpenSSL numbers, so a failed ASSERT that returns early from a test does
// not leak them.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// BN_hex2bn allocates the number because bn starts out null, and the returned Bn takes ownership.
// It returns the count of digits read, so 0 means the text did not parse; that is recorded as a
// failure but does not stop the test.
Bn Hex(const std::string& hex) {
  BIGNUM* bn = nullptr;
  EXPECT_GT(BN_hex2bn(&bn, hex.c_str()), 0) << hex;
  return Bn(bn);
}

Bn Copy(const BIGNUM* v) { return Bn(BN_dup(v)); }

// Plain integer sum with no reduction modulo q. The range tests depend on this: r + q has to stay
// above q.
Bn Add(const BIGNUM* a, const BIGNUM* b) {
  Bn r(BN_new());
  BN_add(r.get(), a, b);
  return r;
}

// Also unreduced, so the result is negative when a is smaller than b.
Bn Sub(const BIGNUM* a, const BIGNUM* b) {
  Bn r(BN_new());
  BN_sub(r.get(), a, b);
  return r;
}

Bn Word(unsigned long w) {
  Bn r(BN_new());
  BN_set_word(r.get(), w);
  return r;
}

// The order still belongs to the curve's group: it must not be freed, and it is valid only as long
// as the curve is.
const BIGNUM* Order(const GOSTR3410Curve& c) { return EC_GROUP_get0_order(c.GetGroup()); }

// BN_rand_range yields 0 to q - 1, and the loop draws again on 0, so the result lies in 1 to q -
// 1, the valid range for a private key.
Bn RandomBelow(const BIGNUM* q) {
  Bn r(BN_new());
  do {
    BN_rand_range(r.get(), q);
  } while (BN_is_zero(r.get()));
  return r;
}

// True when the point's affine coordinates are (x, y).
bool HasXY(const GOSTR3410Curve& c, const EC_POINT* p, const BIGNUM* x, const BIGNUM* y) {
  // GetXY comes first in the chain, so px and py are compared only after it has filled them; a
  // point without affine coordinates gives false.
  Bn px(BN_new()), py(BN_new());
  return c.GetXY(p, px.get(), py.get()) && BN_cmp(px.get(), x) == 0 && BN_cmp(py.get(), y) == 0;
}

// RFC 7091, section 7: the two signature examples, each on its own test curve.
struct Rfc7091Example {
  // The numbers are big-endian hex. (x, y) is the base point, d the private key and (qx, qy) the
  // public one. The nonce k is not fed to Sign; it serves to rebuild the point k*G in the recovery
  // test.
  const char* name;
  const char *p, *a, *b, *q, *x, *y;  // curve
  const char *d, *qx, *qy;            // key pair
  const char *e, *k, *r, *s;          // signature
};

// The longer 512-bit values are written as two adjacent literals that the compiler joins into 128
// digits. A comma between the halves would shift all later fields of the entry.
const Rfc7091Example kRfc7091[] = {
    {"256-bit",
     "8000000000000000000000000000000000000000000000000000000000000431", "7",
     "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
     "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3", "2",
     "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8",
     "7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28",
     "7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B",
     "26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA",
     "2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5",
     "77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3",
     "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493",
     "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40"},
    {"512-bit",
     "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15D"
     "F1D852741AF4704A0458047E80E4546D35B8336FAC224DD81664BBF528BE6373",
     "7",
     "1CFF0806A31116DA29D8CFA54E57EB748BC5F377E49400FDD788B649ECA1AC43"
     "61834013B2AD7322480A89CA58E0CF74BC9E540C2ADD6897FAD0A3084F302ADC",
     "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15D"
     "A82F2D7ECB1DBAC719905C5EECC423F1D86E25EDBE23C595D644AAF187E6E6DF",
     "24D19CC64572EE30F396BF6EBBFD7A6C5213B3B3D7057CC825F91093A68CD762"
     "FD60611262CD838DC6B60AA7EEE804E28BC849977FAC33B4B530F1B120248A9A",
     "2BB312A43BD2CE6E0D020613C857ACDDCFBF061E91E5F2C3F32447C259F39B2C"
     "83AB156D77F1496BF7EB3351E1EE4E43DC1A18B91B24640B6DBB92CB1ADD371E",
     "0BA6048AADAE241BA40936D47756D7C93091A0E8514669700EE7508E508B1020"
     "72E8123B2200A0563322DAD2827E2714A2636B7BFD18AADFC62967821FA18DD4",
     "115DC5BC96760C7B48598D8AB9E740D4C4A85A65BE33C1815B5C320C854621DD"
     "5A515856D13314AF69BC5B924C8B4DDFF75C45415C1D9DD9DD33612CD530EFE1",
     "37C7C90CD40B0F5621DC3AC1B751CFA0E2634FA0503B3D52639F5D7FB72AFD61"
     "EA199441D943FFE7F0C70A2759A3CDB84C114E1F9339FDF27F35ECA93677BEEC",
     "3754F3CFACC9E0615C4F4A7C4D8DAB531B09B6F9C170C533A71D147035B0C591"
     "7184EE536593F4414339976C647C5D5A407ADEDB1D560C4FC6777D2972075B8C",
     "0359E7F4B1410FEACC570456C6801496946312120B39D019D455986E364F3658"
     "86748ED7A44B3E794434006011842286212273A6D14CF70EA3AF71BB1AE679F1",
     "2F86FA60A081091A23DD795E1E3C689EE512A3C82EE0DCC2643C78EEA8FCACD3"
     "5492558486B20F1C9EC197C90699850260C93BCBCD9C5C3317E19344E173AE36",
     "1081B394696FFE8E6585E7A9362D26B6325F56778AADBC081C0BFBE933D52FF5"
     "823CE288E8C4F362526080DF7F70CE406A6EEB1F56919CB92A9853BDE73E5B4A"},
};

// Create takes a, b, p, q, x, y, while the struct lists p first. The arguments share one type, so
// a swap would still compile. The temporary numbers live until the call has returned.
std::unique_ptr<GOSTR3410Curve> MakeCurve(const Rfc7091Example& v) {
  return GOSTR3410Curve::Create(Hex(v.a).get(), Hex(v.b).get(), Hex(v.p).get(), Hex(v.q).get(),
                                Hex(v.x).get(), Hex(v.y).get());
}

const GOSTR3410ParamSet kSets[] = {eGOSTR3410CryptoProA, eGOSTR3410TC26A512};

struct Signature {
  Bn priv, e, r, s;
  Point pub;
};

// Makes a random key pair and signs a random digest with it. The pub member starts null because
// MulP needs the private key, which is created in the same initializer.
Signature MakeSignature(const GOSTR3410Curve& c) {
  Signature sig{RandomBelow(Order(c)), Bn(BN_new()), Bn(BN_new()), Bn(BN_new()), nullptr};
  sig.pub.reset(c.MulP(sig.priv.get()));
  // The digest has as many bits as the key length, 8 * 32 = 256 or 8 * 64 = 512. It is not reduced
  // modulo q here, and its top bits may be zero.
  BN_rand(sig.e.get(), static_cast<int>(8 * c.GetKeyLen()), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  EXPECT_TRUE(c.Sign(sig.priv.get(), sig.e.get(), sig.r.get(), sig.s.get()));
  return sig;
}

}  // namespace

TEST(GostCurve, Rfc7091ExamplesVerify) {
  for (const auto& v : kRfc7091) {
    SCOPED_TRACE(v.name);
    auto curve = MakeCurve(v);
    ASSERT_TRUE(curve);
    Point pub(curve->MulP(Hex(v.d).get()));
    // Multiplying the base point by d must give the published key, which tests the curve
    // arithmetic before any signature is involved.
    EXPECT_TRUE(HasXY(*curve, pub.get(), Hex(v.qx).get(), Hex(v.qy).get()));
    Point given(curve->CreatePoint(Hex(v.qx).get(), Hex(v.qy).get()));
    ASSERT_TRUE(given);
    EXPECT_TRUE(curve->Verify(given.get(), Hex(v.e).get(), Hex(v.r).get(), Hex(v.s).get()));
    // The same r and s with e + 1 must fail, which shows that the digest takes part in the check.
    EXPECT_FALSE(curve->Verify(given.get(), Add(Hex(v.e).get(), Word(1).get()).get(),
                               Hex(v.r).get(), Hex(v.s).get()));
  }
}

TEST(GostCurve, RecoverPublicKeyFromRfc7091Examples) {
  for (const auto& v : kRfc7091) {
    SCOPED_TRACE(v.name);
    auto curve = MakeCurve(v);
    ASSERT_TRUE(curve);
    // The RFC gives k, so the parity of y of the point k*G is known.
    Point c(curve->MulP(Hex(v.k).get()));
    // Only y is needed, so GetXY is called with null for x.
    Bn cy(BN_new());
    ASSERT_TRUE(curve->GetXY(c.get(), nullptr, cy.get()));
    bool odd = BN_is_odd(cy.get());
    Bn qx = Hex(v.qx), qy = Hex(v.qy);
    Point right(curve->RecoverPublicKey(Hex(v.e).get(), Hex(v.r).get(), Hex(v.s).get(), odd));
    ASSERT_TRUE(right);
    EXPECT_TRUE(HasXY(*curve, right.get(), qx.get(), qy.get()));
    // A given x belongs to two points, y and p - y, and since p is odd their parities differ: with
    // p = 11, y = 4 pairs with 7. The opposite parity therefore still recovers a point, but not
    // the signer's key.
    Point wrong(curve->RecoverPublicKey(Hex(v.e).get(), Hex(v.r).get(), Hex(v.s).get(), !odd));
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(HasXY(*curve, wrong.get(), qx.get(), qy.get()));
    // Recovery divides by r, and zero has no inverse, so the result must be null.
    EXPECT_FALSE(curve->RecoverPublicKey(Hex(v.e).get(), Word(0).get(), Hex(v.s).get(), odd));
  }
}

// Keys and signatures on our two parameter sets made by an independent
// implementation; tests/crypto/py/gost_sign_vectors.py wrote the file.
TEST(GostCurve, IndependentSignaturesVerify) {
  std::ifstream in(std::string(VANTRO_SOURCE_DIR) + "/tests/crypto/vectors/gost3410.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream f(line);
    int set;
    std::string priv, x, y, e, r, s;
    // A line holds the parameter set number followed by the private key, public x and y, digest, r
    // and s, separated by whitespace.
    ASSERT_TRUE(f >> set >> priv >> x >> y >> e >> r >> s) << line;
    SCOPED_TRACE(line.substr(0, 20));
    const auto& curve = GetGOSTR3410Curve(static_cast<GOSTR3410ParamSet>(set));
    ASSERT_TRUE(curve);
    Point pub(curve->MulP(Hex(priv).get()));
    EXPECT_TRUE(HasXY(*curve, pub.get(), Hex(x).get(), Hex(y).get()));
    EXPECT_TRUE(curve->Verify(pub.get(), Hex(e).get(), Hex(r).get(), Hex(s).get()));
    lines++;
  }
  // Without this, a file with no vectors in it would pass.
  EXPECT_GT(lines, 0);
}

TEST(GostCurve, ParameterSets) {
  EXPECT_EQ(GetGOSTR3410Curve(eGOSTR3410CryptoProA)->GetKeyLen(), 32u);
  EXPECT_EQ(GetGOSTR3410Curve(eGOSTR3410TC26A512)->GetKeyLen(), 64u);
  // The enum's count is the first value past the valid sets and -1 lies below them; both ends must
  // give an empty pointer.
  EXPECT_FALSE(GetGOSTR3410Curve(eGOSTR3410NumParamSets));
  EXPECT_FALSE(GetGOSTR3410Curve(static_cast<GOSTR3410ParamSet>(-1)));
  const auto& curve = *GetGOSTR3410Curve(eGOSTR3410CryptoProA);
  // (1, 1) is not on y^2 = x^3 + ax + b for CryptoPro-A.
  EXPECT_FALSE(curve.CreatePoint(Word(1).get(), Word(1).get()));
  EXPECT_FALSE(curve.GetXY(nullptr, nullptr, nullptr));
}

TEST(GostCurve, SignVerifyAndTampering) {
  struct Tamper {
    const char* name;
    std::function<void(const BIGNUM* q, Signature&)> apply;
  };
  const Tamper tampers[] = {
      {"e", [](const BIGNUM*, Signature& g) { BN_add_word(g.e.get(), 1); }},
      {"r", [](const BIGNUM* q, Signature& g) {
         // Adding 1 could turn r = q - 1 into q, which would be refused for its range alone.
         // Wrapping to 1 keeps r within 1 to q - 1, so the rejection has to come from the
         // signature equation.
         BN_add_word(g.r.get(), 1);
         if (BN_cmp(g.r.get(), q) >= 0) BN_one(g.r.get());
       }},
      {"s", [](const BIGNUM* q, Signature& g) {
         BN_add_word(g.s.get(), 1);
         if (BN_cmp(g.s.get(), q) >= 0) BN_one(g.s.get());
       }},
  };
  for (auto set : kSets) {
    SCOPED_TRACE(set);
    const auto& curve = *GetGOSTR3410Curve(set);
    const BIGNUM* q = Order(curve);
    for (int round = 0; round < 3; round++) {
      Signature sig = MakeSignature(curve);
      ASSERT_TRUE(sig.pub);
      EXPECT_TRUE(curve.Verify(sig.pub.get(), sig.e.get(), sig.r.get(), sig.s.get()));
      for (const auto& t : tampers) {
        SCOPED_TRACE(t.name);
        // Works on deep copies, because the original signature is needed intact for the next
        // tamper. The public key stays null since Verify is given sig.pub.
        Signature bad{Copy(sig.priv.get()), Copy(sig.e.get()), Copy(sig.r.get()),
                      Copy(sig.s.get()), nullptr};
        t.apply(q, bad);
        EXPECT_FALSE(curve.Verify(sig.pub.get(), bad.e.get(), bad.r.get(), bad.s.get()));
      }
      // A signature under another key does not verify.
      Signature other = MakeSignature(curve);
      EXPECT_FALSE(curve.Verify(other.pub.get(), sig.e.get(), sig.r.get(), sig.s.get()));
    }
  }
}

TEST(GostCurve, RejectsOutOfRangeAndDegenerateSignatures) {
  for (auto set : kSets) {
    SCOPED_TRACE(set);
    const auto& curve = *GetGOSTR3410Curve(set);
    const BIGNUM* q = Order(curve);
    Signature sig = MakeSignature(curve);
    const BIGNUM *r = sig.r.get(), *s = sig.s.get();
    Bn zero = Word(0);
    // s*G + (q - r)*pub with s = r*priv is the point at infinity.
    Bn sInf(BN_new());
    {
      BN_CTX* ctx = BN_CTX_new();
      // r and the private key are both nonzero modulo the prime q, so the product is too. This s
      // passes a range check, and only the test for infinity can reject it.
      BN_mod_mul(sInf.get(), r, sig.priv.get(), q, ctx);
      BN_CTX_free(ctx);
    }
    struct Case {
      const char* name;
      Bn r, s;
    };
    // r + q, s + q and the negative forms are congruent to the valid values, so a verifier that
    // merely reduced its inputs modulo q would accept them. Refusing them leaves one accepted
    // encoding per signature.
    Case cases[] = {
        {"all zero", Copy(zero.get()), Copy(zero.get())},
        {"r zero", Copy(zero.get()), Copy(s)},
        {"s zero", Copy(r), Copy(zero.get())},
        {"r = q", Copy(q), Copy(s)},
        {"s = q", Copy(r), Copy(q)},
        {"r + q", Add(r, q), Copy(s)},
        {"s + q", Copy(r), Add(s, q)},
        {"s - q", Copy(r), Sub(s, q)},
        {"r - q", Sub(r, q), Copy(s)},
        {"point at infinity", Copy(r), Copy(sInf.get())},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(curve.Verify(sig.pub.get(), sig.e.get(), c.r.get(), c.s.get()));
    }
    // The untouched signature still verifies, so the rejections above are due to the altered
    // values.
    EXPECT_TRUE(curve.Verify(sig.pub.get(), sig.e.get(), r, s));
  }
}

// Verification needs the inverse of the digest modulo q, so a residue of 0 is replaced by 1.
// Signing q gives q mod q = 0, hence 1, and the digests q, 0 and 1 all verify; 2 keeps its own
// value and fails.
TEST(GostCurve, DigestThatIsZeroModQSignsAsOne) {
  for (auto set : kSets) {
    SCOPED_TRACE(set);
    const auto& curve = *GetGOSTR3410Curve(set);
    const BIGNUM* q = Order(curve);
    Bn priv = RandomBelow(q);
    Point pub(curve.MulP(priv.get()));
    Bn r(BN_new()), s(BN_new());
    ASSERT_TRUE(curve.Sign(priv.get(), q, r.get(), s.get()));
    EXPECT_TRUE(curve.Verify(pub.get(), q, r.get(), s.get()));
    EXPECT_TRUE(curve.Verify(pub.get(), Word(0).get(), r.get(), s.get()));
    EXPECT_TRUE(curve.Verify(pub.get(), Word(1).get(), r.get(), s.get()));
    EXPECT_FALSE(curve.Verify(pub.get(), Word(2).get(), r.get(), s.get()));
  }
}

namespace {

// Runs in a fresh child process, so the curves do not exist yet when the
// threads reach them together. Exits 0 when every thread saw the same curve.
void RaceFirstUse() {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Thread i writes only the slots from i * eGOSTR3410NumParamSets onwards, so no lock is needed,
  // and the slots are read after the joins. A slot left null counts as a mismatch.
  std::vector<const GOSTR3410Curve*> seen(kThreads * eGOSTR3410NumParamSets, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      ready++;
      // The wait for go lines the threads up so that their first calls overlap. The deadline keeps
      // the child from spinning forever if the start signal does not come.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!go && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      for (auto set : kSets) {
        const auto& curve = GetGOSTR3410Curve(set);
        seen[i * eGOSTR3410NumParamSets + set] = curve.get();
        // Uses the curve at once, so a pointer published before the curve was fully built has a
        // chance to show up.
        if (curve) EC_POINT_free(curve->MulP(Word(12345).get()));
      }
    });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ready < kThreads && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();
  for (auto set : kSets) {
    const GOSTR3410Curve* expected = GetGOSTR3410Curve(set).get();
    // Exit code 2 means that no curve was created, and 1 that some thread saw a different one.
    if (!expected) std::exit(2);
    for (int i = 0; i < kThreads; i++)
      if (seen[i * eGOSTR3410NumParamSets + set] != expected) std::exit(1);
  }
  std::exit(0);
}

}  // namespace

TEST(GostCurve, FirstUseFromManyThreadsCreatesOneCurve) {
  // The threadsafe style runs the test binary again for the child. A plain fork would inherit
  // curves that earlier tests had already created, and there would be no first use left to race
  // for.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RaceFirstUse(), ::testing::ExitedWithCode(0), "");
}
