/*
 * Tests the signature schemes in two layers. Schemes() gives each one its lengths, key generator
 * and factories, and the SchemeTest cases work through that table with the helpers Generate, Sign
 * and VerifierFor. The later tests hold single families against something beyond their own round
 * trip: RFC vectors, the Python `cryptography` package, or the curve arithmetic called directly.
 * Requests to signatures.py are lines of space-separated hex fields, and results are matched to
 * them by position. A verifier needs SetPublicKey before Verify can succeed, and a log capture has
 * to exist before the call whose message it waits for.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PyRunner.h"
#include "common/LogCapture.h"
#include "crypto/BigNum.h"
#include "crypto/CryptoConstants.h"
#include "crypto/Ed25519.h"
#include "crypto/Gost.h"
#include "crypto/GostHash.h"
#include "crypto/Signature.h"
#include "crypto/SignatureDSA.h"
#include "crypto/SignatureECDSA.h"
#include "crypto/SignatureEdDSA.h"
#include "crypto/SignatureGost.h"

using namespace i2p::crypto;
using testutil::FromHex;
using testutil::ToHex;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n) {
  Bytes b(n);
  // An empty vector may return a null data(), so nothing is requested for n = 0.
  if (n) RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An empty field would vanish between the spaces of a request line, so "-" stands in for it.
std::string SigHex(const Bytes& b) { return b.empty() ? "-" : ToHex(b.data(), b.size()); }

// One signing-key type as the factories of the identity layer will build it.
struct Scheme {
  const char* name;
  // Lengths in bytes. The generators, signers and verifiers take bare pointers, so buffers sized
  // from these fields are what keeps their reads and writes in bounds.
  size_t pubLen, sigLen, privLen;
  // Arguments are the private key, then the public key; swapping them would overrun the shorter
  // buffer for types such as DSA, with 20 and 128 bytes.
  std::function<void(uint8_t*, uint8_t*)> generate;
  std::function<std::unique_ptr<Signer>(const uint8_t*)> signer;
  std::function<std::unique_ptr<Verifier>()> verifier;
};

const std::vector<Scheme>& Schemes() {
  // Built on the first call and kept for the whole run, so references handed out by SchemeNamed
  // stay valid. Ed25519 and Ed25519ph share a key generator, and RedDSA signatures go to the plain
  // Ed25519 verifier, since only the signing side differs.
  static const std::vector<Scheme> schemes = {
      {"DSA", 128, 40, 20, CreateDSARandomKeys,
       [](const uint8_t* k) { return std::make_unique<DSASigner>(k); },
       [] { return std::make_unique<DSAVerifier>(); }},
      {"ECDSAP256", 64, 64, 32, CreateECDSAP256RandomKeys,
       [](const uint8_t* k) { return std::make_unique<ECDSAP256Signer>(k); },
       [] { return std::make_unique<ECDSAP256Verifier>(); }},
      {"ECDSAP384", 96, 96, 48, CreateECDSAP384RandomKeys,
       [](const uint8_t* k) { return std::make_unique<ECDSAP384Signer>(k); },
       [] { return std::make_unique<ECDSAP384Verifier>(); }},
      {"ECDSAP521", 132, 132, 66, CreateECDSAP521RandomKeys,
       [](const uint8_t* k) { return std::make_unique<ECDSAP521Signer>(k); },
       [] { return std::make_unique<ECDSAP521Verifier>(); }},
      {"Ed25519", 32, 64, 32, CreateEDDSA25519RandomKeys,
       [](const uint8_t* k) { return std::make_unique<EDDSA25519Signer>(k); },
       [] { return std::make_unique<EDDSA25519Verifier>(); }},
      {"Ed25519ph", 32, 64, 32, CreateEDDSA25519RandomKeys,
       [](const uint8_t* k) { return std::make_unique<EDDSA25519phSigner>(k); },
       [] { return std::make_unique<EDDSA25519phVerifier>(); }},
      {"GOST256", 64, 64, 32,
       [](uint8_t* priv, uint8_t* pub) {
         // The GOST generator also needs a parameter set, so a lambda fixes it to fit the common
         // two-argument form. Signer and verifier must name the same set, or the pair would work
         // on different curves.
         CreateGOSTR3410RandomKeys(eGOSTR3410CryptoProA, priv, pub);
       },
       [](const uint8_t* k) {
         return std::make_unique<GOSTR3410_256_Signer>(eGOSTR3410CryptoProA, k);
       },
       [] { return std::make_unique<GOSTR3410_256_Verifier>(eGOSTR3410CryptoProA); }},
      {"GOST512", 128, 128, 64,
       [](uint8_t* priv, uint8_t* pub) {
         CreateGOSTR3410RandomKeys(eGOSTR3410TC26A512, priv, pub);
       },
       [](const uint8_t* k) {
         return std::make_unique<GOSTR3410_512_Signer>(eGOSTR3410TC26A512, k);
       },
       [] { return std::make_unique<GOSTR3410_512_Verifier>(eGOSTR3410TC26A512); }},
      {"RedDSA", 32, 64, 32, CreateRedDSA25519RandomKeys,
       [](const uint8_t* k) { return std::make_unique<RedDSA25519Signer>(k); },
       [] { return std::make_unique<EDDSA25519Verifier>(); }},
  };
  return schemes;
}

const Scheme& SchemeNamed(const std::string& name) {
  for (const auto& s : Schemes())
    if (name == s.name) return s;
  // A misspelt name stops the test here instead of quietly running another scheme.
  throw std::invalid_argument(name);
}

struct KeyPair {
  Bytes priv, pub;
};

KeyPair Generate(const Scheme& s) {
  KeyPair k{Bytes(s.privLen), Bytes(s.pubLen)};
  s.generate(k.priv.data(), k.pub.data());
  return k;
}

std::unique_ptr<Verifier> VerifierFor(const Scheme& s, const Bytes& pub) {
  auto v = s.verifier();
  // SetPublicKey gets no length, so pub must hold pubLen bytes. A key it turns down is not
  // reported here; it shows when Verify returns false.
  v->SetPublicKey(pub.data());
  return v;
}

Bytes Sign(const Scheme& s, const Bytes& priv, const Bytes& msg) {
  Bytes sig(s.sigLen);
  // Builds a new signer on each call. Tests that sign in a loop or from several threads keep one
  // signer of their own instead.
  s.signer(priv.data())->Sign(msg.data(), msg.size(), sig.data());
  return sig;
}

std::string BnHex(const BIGNUM* bn) {
  char* h = BN_bn2hex(bn);
  std::string s(h);
  // BN_bn2hex allocates the string with OpenSSL's allocator, so it has to go back through
  // OPENSSL_free once copied.
  OPENSSL_free(h);
  return s;
}

std::string DsaGroup() {
  const auto& c = GetCryptoConstants();
  // The order p, q, g joined by colons makes the group a single field of the request line.
  return BnHex(c.dsap) + ":" + BnHex(c.dsaq) + ":" + BnHex(c.dsag);
}

class SchemeTest : public ::testing::TestWithParam<Scheme> {};

// The names become part of the test names, where googletest accepts only letters, digits and
// underscores and wants each name once; keep that in mind when adding a scheme.
std::string SchemeName(const ::testing::TestParamInfo<Scheme>& info) { return info.param.name; }

}  // namespace

// The lengths that identities and key files take from the verifiers; the
// private key is always half the signature.
TEST_P(SchemeTest, Lengths) {
  const Scheme& s = GetParam();
  // The verifier has no key yet, so the lengths must follow from the type alone. For ECDSAP521
  // that is 132 for the signature and 66 for the private key.
  auto v = s.verifier();
  EXPECT_EQ(v->GetPublicKeyLen(), s.pubLen);
  EXPECT_EQ(v->GetSignatureLen(), s.sigLen);
  EXPECT_EQ(v->GetPrivateKeyLen(), s.privLen);
  EXPECT_EQ(v->GetPrivateKeyLen(), v->GetSignatureLen() / 2);
}

// A generated pair signs, its verifier accepts exactly that message with
// exactly that signature, and another key does not.
TEST_P(SchemeTest, SignAndVerify) {
  const Scheme& s = GetParam();
  KeyPair k = Generate(s), other = Generate(s);
  // Length 0 matters because the message pointer may then be null.
  for (size_t len : {0u, 1u, 100u, 1000u}) {
    SCOPED_TRACE("message of " + std::to_string(len));
    Bytes msg = Random(len);
    Bytes sig = Sign(s, k.priv, msg);
    auto v = VerifierFor(s, k.pub);
    EXPECT_TRUE(v->Verify(msg.data(), msg.size(), sig.data()));
    EXPECT_FALSE(VerifierFor(s, other.pub)->Verify(msg.data(), msg.size(), sig.data()));
    // First and last byte of each half, so that both numbers of the signature are covered. With
    // 132 bytes the positions are 0, 65, 66 and 131.
    for (size_t pos : {size_t(0), s.sigLen / 2 - 1, s.sigLen / 2, s.sigLen - 1}) {
      Bytes bad = sig;
      // Flipping bit 4 also reaches the range check: the top byte of a P-521 half is 0 or 1, so it
      // becomes 0x10 or 0x11, far above the group order.
      bad[pos] ^= 0x10;
      EXPECT_FALSE(v->Verify(msg.data(), msg.size(), bad.data())) << "signature byte " << pos;
    }
    // An empty message has no byte to change.
    if (len) {
      Bytes bad = msg;
      bad[len / 2] ^= 1;
      EXPECT_FALSE(v->Verify(bad.data(), bad.size(), sig.data()));
    }
  }
}

// Verifiers are created without a key; until SetPublicKey they refuse
// everything instead of crashing.
TEST_P(SchemeTest, VerifierWithoutKeyRefuses) {
  const Scheme& s = GetParam();
  testutil::LogCapture cap(eLogError);
  KeyPair k = Generate(s);
  Bytes msg = Random(32);
  Bytes sig = Sign(s, k.priv, msg);
  // The signature is a real one for this message, so the refusal comes from the missing key and
  // not from bad input.
  EXPECT_FALSE(s.verifier()->Verify(msg.data(), msg.size(), sig.data()));
}

// Once its key is set, a verifier owned by a shared identity verifies on many
// threads at once.
TEST_P(SchemeTest, SharedVerifierOnManyThreads) {
  const Scheme& s = GetParam();
  KeyPair k = Generate(s);
  Bytes msg = Random(64);
  Bytes sig = Sign(s, k.priv, msg);
  Bytes bad = sig;
  bad[3] ^= 1;
  // The key is set before any thread starts, and the pointer to const then allows no further
  // SetPublicKey while the threads verify.
  std::shared_ptr<const Verifier> v = VerifierFor(s, k.pub);
  std::shared_ptr<const Signer> signer = s.signer(k.priv.data());
  // Threads count failures here and the main thread checks once at the end. The four threads run
  // five rounds each, so 20 rounds in total.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; i++) {
        // Each round signs into its own buffer; a shared one would be a race in the test itself,
        // not in the signer.
        Bytes own(s.sigLen);
        signer->Sign(msg.data(), msg.size(), own.data());
        if (!v->Verify(msg.data(), msg.size(), sig.data()) ||
            !v->Verify(msg.data(), msg.size(), own.data()) ||
            v->Verify(msg.data(), msg.size(), bad.data()))
          failures++;
      }
    });
  // Joining comes first because the threads use the locals of this test by reference, and the
  // count is final only after the last one ends.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, SchemeTest, ::testing::ValuesIn(Schemes()), SchemeName);

// Leading zero bytes of r or s vanish in DER; the fixed-width halves must put
// them back when signing and accept them when verifying. Signs until such a
// signature turns up, then checks it here and in the reference.
TEST(SignatureEncodingTest, LeadingZeroHalvesVerify) {
  struct Case {
    const char* scheme;
    const char* curve;  // for the reference, null for DSA
  };
  const Case cases[] = {{"DSA", nullptr}, {"ECDSAP256", "P256"}, {"ECDSAP384", "P384"},
                        {"ECDSAP521", "P521"}};
  // Gets exactly one request per case, in the order of cases, which is what lets the last loop
  // pair result i with cases[i].
  std::vector<std::string> req;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    const Scheme& s = SchemeNamed(c.scheme);
    KeyPair k = Generate(s);
    auto signer = s.signer(k.priv.data());
    auto v = VerifierFor(s, k.pub);
    size_t half = s.sigLen / 2;
    // The top byte of a P-521 half holds a single bit and is zero half the
    // time: ask for a second zero byte there.
    size_t lead = std::string(c.scheme) == "ECDSAP521" ? 1 : 0;
    Bytes msg = Random(20), sig(s.sigLen);
    bool found = false;
    // The top byte of a half is zero about once in 256 signatures, so one of two halves qualifies
    // about once in 128; the P-521 condition is met about once in 256. Running out of 5000
    // attempts is therefore practically impossible.
    for (int i = 0; i < 5000 && !found; i++) {
      // The counter goes into the first two bytes, low byte first, so each attempt signs another
      // message: 300 gives 0x2C, 0x01. 5000 attempts fit into 16 bits without repeating.
      msg[0] = static_cast<uint8_t>(i);
      msg[1] = static_cast<uint8_t>(i >> 8);
      signer->Sign(msg.data(), msg.size(), sig.data());
      ASSERT_TRUE(v->Verify(msg.data(), msg.size(), sig.data()));
      // True when the lead + 1 bytes from position at are all zero: one byte for most schemes, two
      // for P-521.
      auto zeros = [&](size_t at) {
        for (size_t j = 0; j <= lead; j++)
          if (sig[at + j]) return false;
        return true;
      };
      // The loop ends on the first hit, which leaves the matching msg and sig in place for the
      // request below.
      found = zeros(0) || zeros(half);
    }
    ASSERT_TRUE(found);
    if (c.curve)
      req.push_back(std::string("ecdsa-verify ") + c.curve + " " + SigHex(k.pub) + " " + SigHex(msg) +
                    " " + SigHex(sig));
    else
      req.push_back("dsa-verify " + DsaGroup() + " " + SigHex(k.pub) + " " + SigHex(msg) + " " +
                    SigHex(sig));
  }
  auto res = testutil::RunPython("signatures.py", req);
  ASSERT_PY_OK(res);
  // A "1" means the reference accepted the signature, so the padded halves are readable outside
  // this library as well.
  for (size_t i = 0; i < req.size(); i++) EXPECT_EQ(res.lines[i], "1") << cases[i].scheme;
}

// DSA over the fixed group against `cryptography`: the reference derives the
// same public key, verifies our signatures and signs for us to verify.
TEST(DSATest, InteroperatesWithReference) {
  const Scheme& s = SchemeNamed("DSA");
  KeyPair k = Generate(s);
  Bytes msg = Random(77), theirMsg = Random(33);
  Bytes sig = Sign(s, k.priv, msg);
  std::string group = DsaGroup();
  auto res = testutil::RunPython(
      "signatures.py",
      {"dsa-pub " + group + " " + SigHex(k.priv),
       "dsa-verify " + group + " " + SigHex(k.pub) + " " + SigHex(msg) + " " + SigHex(sig),
       "dsa-sign " + group + " " + SigHex(k.priv) + " " + SigHex(theirMsg),
       "dsa-sign " + group + " " + SigHex(k.priv) + " -"});
  ASSERT_PY_OK(res);
  EXPECT_EQ(res.lines[0], SigHex(k.pub));
  EXPECT_EQ(res.lines[1], "1");
  auto v = VerifierFor(s, k.pub);
  // The variable empty holds the signature over the empty message; it is not empty itself.
  Bytes theirs = FromHex(res.lines[2]), empty = FromHex(res.lines[3]);
  ASSERT_EQ(theirs.size(), 40u);
  EXPECT_TRUE(v->Verify(theirMsg.data(), theirMsg.size(), theirs.data()));
  // An empty message may be passed as a null pointer with length 0, and must hash to the same
  // value as the reference's empty input.
  EXPECT_TRUE(v->Verify(nullptr, 0, empty.data()));
}

// The three NIST curves against `cryptography`, both directions.
TEST(ECDSATest, InteroperatesWithReference) {
  const std::pair<const char*, const char*> curves[] = {
      {"ECDSAP256", "P256"}, {"ECDSAP384", "P384"}, {"ECDSAP521", "P521"}};
  std::vector<std::string> req;
  std::vector<KeyPair> keys;
  std::vector<Bytes> msgs, theirMsgs;
  // Each curve adds three requests, for the public key, a verification and a signature. Adding one
  // here means changing the factor 3 in the result loop.
  for (const auto& [scheme, curve] : curves) {
    const Scheme& s = SchemeNamed(scheme);
    keys.push_back(Generate(s));
    msgs.push_back(Random(50));
    theirMsgs.push_back(Random(70));
    Bytes sig = Sign(s, keys.back().priv, msgs.back());
    std::string c = curve;
    req.push_back("ecdsa-pub " + c + " " + SigHex(keys.back().priv));
    req.push_back("ecdsa-verify " + c + " " + SigHex(keys.back().pub) + " " + SigHex(msgs.back()) +
                  " " + SigHex(sig));
    req.push_back("ecdsa-sign " + c + " " + SigHex(keys.back().priv) + " " + SigHex(theirMsgs.back()));
  }
  auto res = testutil::RunPython("signatures.py", req);
  ASSERT_PY_OK(res);
  for (size_t i = 0; i < keys.size(); i++) {
    SCOPED_TRACE(curves[i].first);
    const Scheme& s = SchemeNamed(curves[i].first);
    EXPECT_EQ(res.lines[3 * i], SigHex(keys[i].pub));
    EXPECT_EQ(res.lines[3 * i + 1], "1");
    Bytes theirs = FromHex(res.lines[3 * i + 2]);
    // The reference has to return fixed-width halves, not DER, since Verify reads sigLen bytes
    // without being told a length.
    ASSERT_EQ(theirs.size(), s.sigLen);
    EXPECT_TRUE(VerifierFor(s, keys[i].pub)
                    ->Verify(theirMsgs[i].data(), theirMsgs[i].size(), theirs.data()));
  }
}

// RFC 6979 A.2.5 to A.2.7: the published deterministic signatures verify under
// the published keys, with the hash each signing type uses. Our own (random)
// signatures with the published private key verify too.
TEST(ECDSATest, Rfc6979Signatures) {
  // All numbers are big-endian hex: x is the private key, ux and uy the public point, r and s the
  // signature. They are padded to full width, so a P-521 number takes 132 digits, or 66 bytes,
  // with its leading zeros.
  struct Vector {
    const char* scheme;
    const char* x;
    const char* ux;
    const char* uy;
    const char* message;
    const char* r;
    const char* s;
  };
  const Vector vectors[] = {
      {"ECDSAP256", "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
       "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6",
       "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299", "sample",
       "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"ECDSAP256", "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
       "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6",
       "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299", "test",
       "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
      {"ECDSAP384",
       "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5",
       "EC3A4E415B4E19A4568618029F427FA5DA9A8BC4AE92E02E06AAE5286B300C64DEF8F0EA9055866064A254515480BC13",
       "8015D9B72D7D57244EA8EF9AC0C621896708A59367F9DFB9F54CA84B3F1C9DB1288B231C3AE0D4FE7344FD2533264720",
       "sample",
       "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46",
       "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
      {"ECDSAP384",
       "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5",
       "EC3A4E415B4E19A4568618029F427FA5DA9A8BC4AE92E02E06AAE5286B300C64DEF8F0EA9055866064A254515480BC13",
       "8015D9B72D7D57244EA8EF9AC0C621896708A59367F9DFB9F54CA84B3F1C9DB1288B231C3AE0D4FE7344FD2533264720",
       "test",
       "8203B63D3C853E8D77227FB377BCF7B7B772E97892A80F36AB775D509D7A5FEB0542A7F0812998DA8F1DD3CA3CF023DB",
       "DDD0760448D42D8A43AF45AF836FCE4DE8BE06B485E9B61B827C2F13173923E06A739F040649A667BF3B828246BAA5A5"},
      {"ECDSAP521",
       "00FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D16FCC1466F6D8FBEC67DB89EC0C08B0E996B83538",
       "01894550D0785932E00EAA23B694F213F8C3121F86DC97A04E5A7167DB4E5BCD371123D46E45DB6B5D5370A7F20FB633155D38FFA16D2BD761DCAC474B9A2F5023A4",
       "00493101C962CD4D2FDDF782285E64584139C2F91B47F87FF82354D6630F746A28A0DB25741B5B34A828008B22ACC23F924FAAFBD4D33F81EA66956DFEAA2BFDFCF5",
       "sample",
       "00C328FAFCBD79DD77850370C46325D987CB525569FB63C5D3BC53950E6D4C5F174E25A1EE9017B5D450606ADD152B534931D7D4E8455CC91F9B15BF05EC36E377FA",
       "00617CCE7CF5064806C467F678D3B4080D6F1CC50AF26CA209417308281B68AF282623EAA63E5B5C0723D8B8C37FF0777B1A20F8CCB1DCCC43997F1EE0E44DA4A67A"},
      {"ECDSAP521",
       "00FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D16FCC1466F6D8FBEC67DB89EC0C08B0E996B83538",
       "01894550D0785932E00EAA23B694F213F8C3121F86DC97A04E5A7167DB4E5BCD371123D46E45DB6B5D5370A7F20FB633155D38FFA16D2BD761DCAC474B9A2F5023A4",
       "00493101C962CD4D2FDDF782285E64584139C2F91B47F87FF82354D6630F746A28A0DB25741B5B34A828008B22ACC23F924FAAFBD4D33F81EA66956DFEAA2BFDFCF5",
       "test",
       "013E99020ABF5CEE7525D16B69B229652AB6BDF2AFFCAEF38773B4B7D08725F10CDB93482FDCC54EDCEE91ECA4166B2A7C6265EF0CE2BD7051B7CEF945BABD47EE6D",
       "01FBD0013C674AA79CB39849527916CE301C66EA7CE8B80682786AD60F98F7E78A19CA69EFF5C57400E3B3A0AD66CE0978214D13BAF4E9AC60752F7B155E2DE4DCE3"},
  };
  for (const auto& t : vectors) {
    SCOPED_TRACE(std::string(t.scheme) + " " + t.message);
    const Scheme& s = SchemeNamed(t.scheme);
    // The public key is both coordinates back to back, and the signature likewise r then s, so
    // joining the hex strings gives the binary layout.
    Bytes pub = FromHex(std::string(t.ux) + t.uy);
    Bytes sig = FromHex(std::string(t.r) + t.s);
    Bytes priv = FromHex(t.x);
    // A lost leading zero in the table would shift everything after it, so the lengths are settled
    // before any pointer is handed over.
    ASSERT_EQ(pub.size(), s.pubLen);
    ASSERT_EQ(sig.size(), s.sigLen);
    ASSERT_EQ(priv.size(), s.privLen);
    Bytes msg = Text(t.message);
    auto v = VerifierFor(s, pub);
    EXPECT_TRUE(v->Verify(msg.data(), msg.size(), sig.data()));
    // The message without its last byte, "sampl" or "tes", must not pass.
    EXPECT_FALSE(v->Verify(msg.data(), msg.size() - 1, sig.data()));
    Bytes own = Sign(s, priv, msg);
    EXPECT_TRUE(v->Verify(msg.data(), msg.size(), own.data()));
  }
}

TEST(ECDSATest, PublicKeyOffTheCurveLeavesNoKey) {
  testutil::LogCapture cap(eLogError);
  const Scheme& s = SchemeNamed("ECDSAP256");
  KeyPair k = Generate(s);
  Bytes msg = Random(10);
  Bytes sig = Sign(s, k.priv, msg);
  Bytes bad = k.pub;
  // Byte 63 is the lowest byte of y. A given x fits only y and p - y on the curve, so moving y by
  // one leaves the curve.
  bad[63] ^= 1;
  auto v = VerifierFor(s, bad);
  EXPECT_TRUE(cap.WaitFor("ECDSA can't create PKEY from params"));
  EXPECT_FALSE(v->Verify(msg.data(), msg.size(), sig.data()));
  // A later valid key replaces the failed one.
  v->SetPublicKey(k.pub.data());
  EXPECT_TRUE(v->Verify(msg.data(), msg.size(), sig.data()));
}

namespace {

struct Rfc8032Vector {
  const char* name;
  const char* seed;
  const char* pub;
  std::string message;  // hex
  const char* signature;
};

// RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc).
const Rfc8032Vector kEd25519Vectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
    {"sha_abc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feeb"
     "bd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0"
     "303dca179c138ac17ad9bef1177331a704"},
};

// RFC 8032 section 7.3, Ed25519ph of "abc".
const Rfc8032Vector kEd25519phVector = {
    "ph_abc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
    "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", "616263",
    "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003d062adf5"
    "aaa10b8c61e636062aaad11c2a26083406"};

// Ed25519's group order l, little-endian.
const char* kL = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// S + l: the same point S*B, so only the range check can refuse it.
Bytes WithSPlusL(const Bytes& sig) {
  Bytes out = sig;
  Bytes l = FromHex(kL);
  unsigned carry = 0;
  for (int i = 0; i < 32; i++) {
    // S is the second half of the signature, little-endian, so the sum runs upwards from byte 32.
    // For example, 0xF0 + 0xED = 0x1DD stores 0xDD and carries 1. No carry is left at the end: S
    // is below l and l is below 2^253, so the sum fits into 32 bytes.
    unsigned v = out[32 + i] + l[i] + carry;
    out[32 + i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  return out;
}

}  // namespace

TEST(EdDSATest, Rfc8032Vectors) {
  // Listens through all the vectors, so a mismatch warning from any signer built in the loop is
  // caught by the check at the end.
  testutil::LogCapture cap(eLogWarning);
  for (const auto& t : kEd25519Vectors) {
    SCOPED_TRACE(t.name);
    Bytes seed = FromHex(t.seed), pub = FromHex(t.pub), msg = FromHex(t.message);
    Bytes expected = FromHex(t.signature);
    // With its matching public key the signer stays on OpenSSL.
    const uint8_t* noKey = nullptr;
    const uint8_t* matching = pub.data();
    // Ed25519 signatures are deterministic, so with or without a given public key the bytes must
    // equal the published ones.
    for (const uint8_t* given : {noKey, matching}) {
      Bytes sig(64);
      EDDSA25519Signer(seed.data(), given).Sign(msg.data(), msg.size(), sig.data());
      EXPECT_EQ(SigHex(sig), SigHex(expected));
    }
    EDDSA25519Verifier v;
    v.SetPublicKey(pub.data());
    EXPECT_TRUE(v.Verify(msg.data(), msg.size(), expected.data()));
    // A pure Ed25519 signature is not an Ed25519ph one.
    EDDSA25519phVerifier ph;
    ph.SetPublicKey(pub.data());
    // The ph form hashes the message first and adds a domain prefix, so the same key and signature
    // lead to another challenge.
    EXPECT_FALSE(ph.Verify(msg.data(), msg.size(), expected.data()));
  }
  // The check below expects a message to be absent, which means something only once the pending
  // log lines have been delivered.
  cap.Flush();
  EXPECT_FALSE(cap.Contains("EdDSA public key mismatch"));
}

TEST(EdDSATest, Rfc8032Ed25519phVector) {
  const auto& t = kEd25519phVector;
  Bytes seed = FromHex(t.seed), pub = FromHex(t.pub), msg = FromHex(t.message);
  Bytes expected = FromHex(t.signature);
  Bytes sig(64);
  EDDSA25519phSigner(seed.data()).Sign(msg.data(), msg.size(), sig.data());
  EXPECT_EQ(SigHex(sig), SigHex(expected));

  EDDSA25519phVerifier v;
  v.SetPublicKey(pub.data());
  EXPECT_TRUE(v.Verify(msg.data(), msg.size(), expected.data()));
  EXPECT_FALSE(v.Verify(msg.data(), msg.size() - 1, expected.data()));
  // S + l satisfies the same curve equation, so this refusal shows that the ph verifier checks the
  // range of S too.
  EXPECT_FALSE(v.Verify(msg.data(), msg.size(), WithSPlusL(expected).data()));
  EDDSA25519Verifier plain;
  plain.SetPublicKey(pub.data());
  EXPECT_FALSE(plain.Verify(msg.data(), msg.size(), expected.data()));
}

// OpenSSL refuses S >= l for plain Ed25519 as well; the test guards the
// verifier against a change of backend.
TEST(EdDSATest, NonCanonicalSIsRefused) {
  const auto& t = kEd25519Vectors[2];
  Bytes pub = FromHex(t.pub), msg = FromHex(t.message), sig = FromHex(t.signature);
  EDDSA25519Verifier v;
  v.SetPublicKey(pub.data());
  // The untouched signature has to pass first; otherwise the refusal below could have some other
  // cause.
  ASSERT_TRUE(v.Verify(msg.data(), msg.size(), sig.data()));
  EXPECT_FALSE(v.Verify(msg.data(), msg.size(), WithSPlusL(sig).data()));
}

TEST(EdDSATest, VerifierWithoutKeyLogs) {
  testutil::LogCapture cap(eLogError);
  Bytes sig(64), msg = Random(5);
  EXPECT_FALSE(EDDSA25519Verifier().Verify(msg.data(), msg.size(), sig.data()));
  EXPECT_TRUE(cap.WaitFor("EdDSA verification key is not set"));
  // Both verifiers log the same text, so without clearing, the second wait would be met by the
  // first message.
  cap.Clear();
  EXPECT_FALSE(EDDSA25519phVerifier().Verify(msg.data(), msg.size(), sig.data()));
  EXPECT_TRUE(cap.WaitFor("EdDSA verification key is not set"));
}

// Ed25519 and RedDSA against `cryptography`: its public key of our seed, its
// verification of our signatures, ours of its signatures.
TEST(EdDSATest, InteroperatesWithReference) {
  const Scheme& ed = SchemeNamed("Ed25519");
  const Scheme& red = SchemeNamed("RedDSA");
  KeyPair k = Generate(ed), r = Generate(red);
  Bytes msg = Random(90), theirMsg = Random(45);
  Bytes sig = Sign(ed, k.priv, msg);
  // Signs one message twice with one key, to show that the signatures differ and that each still
  // verifies.
  Bytes redSig1 = Sign(red, r.priv, msg), redSig2 = Sign(red, r.priv, msg);
  EXPECT_NE(SigHex(redSig1), SigHex(redSig2));  // a fresh nonce each time
  // RedDSA signatures go through the reference's ordinary Ed25519 verification, because signing
  // with a random nonce leaves the verification equation as it is.
  auto res = testutil::RunPython(
      "signatures.py",
      {"ed-pub " + SigHex(k.priv), "ed-verify " + SigHex(k.pub) + " " + SigHex(msg) + " " + SigHex(sig),
       "ed-sign " + SigHex(k.priv) + " " + SigHex(theirMsg),
       "ed-verify " + SigHex(r.pub) + " " + SigHex(msg) + " " + SigHex(redSig1),
       "ed-verify " + SigHex(r.pub) + " " + SigHex(msg) + " " + SigHex(redSig2)});
  ASSERT_PY_OK(res);
  EXPECT_EQ(res.lines[0], SigHex(k.pub));
  EXPECT_EQ(res.lines[1], "1");
  Bytes theirs = FromHex(res.lines[2]);
  ASSERT_EQ(theirs.size(), 64u);
  EXPECT_TRUE(VerifierFor(ed, k.pub)->Verify(theirMsg.data(), theirMsg.size(), theirs.data()));
  EXPECT_EQ(res.lines[3], "1");
  EXPECT_EQ(res.lines[4], "1");
}

namespace {

// The public key of a seed, or the one that older software derived from it:
// the expanded scalar with bit 5 of its last byte cleared.
Bytes DerivedPublicKey(const Bytes& seed, bool older) {
  uint8_t expanded[64];
  Ed25519::ExpandPrivateKey(seed.data(), expanded);
  // 0xDF clears bit 5 and keeps the others: 0x7B becomes 0x5B. If the bit was already clear, both
  // derivations give the same key.
  if (older) expanded[31] &= 0xDF;
  Bytes pub(32);
  BN_CTX* ctx = BN_CTX_new();
  auto ed = GetEd25519();
  // The scalar is the first 32 bytes of the expanded key. The resulting point is encoded at once,
  // with the same BN_CTX, which must outlive both calls.
  ed->EncodePublicKey(ed->MulB(expanded, ctx), pub.data(), ctx);
  BN_CTX_free(ctx);
  return pub;
}

// A seed whose expanded scalar has bit 5 of byte 31 set, so that the older
// derivation gives another key.
Bytes SeedWithBit5() {
  for (;;) {
    Bytes seed = Random(32);
    uint8_t expanded[64];
    Ed25519::ExpandPrivateKey(seed.data(), expanded);
    // About half of all seeds qualify, so the loop takes two rounds on average.
    if (expanded[31] & 0x20) return seed;
  }
}

}  // namespace

// A key file whose identity carries the older public key: the signer notices
// the mismatch, falls back to its own arithmetic and signs for that key.
TEST(EdDSATest, OlderKeyFallsBackAndVerifies) {
  Bytes seed = SeedWithBit5();
  Bytes current = DerivedPublicKey(seed, false), older = DerivedPublicKey(seed, true);
  // The test says nothing unless the two keys differ, which SeedWithBit5 provides for.
  ASSERT_NE(SigHex(current), SigHex(older));

  // The capture comes before the signer because both messages are expected from its construction,
  // before anything is signed.
  testutil::LogCapture cap(eLogWarning);
  EDDSA25519Signer signer(seed.data(), older.data());
  EXPECT_TRUE(cap.WaitFor("EdDSA public key mismatch. Fallback"));
  EXPECT_TRUE(cap.WaitFor("Older EdDSA key detected"));

  Bytes msg = Random(120), sig(64);
  signer.Sign(msg.data(), msg.size(), sig.data());
  const Scheme& ed = SchemeNamed("Ed25519");
  EXPECT_TRUE(VerifierFor(ed, older)->Verify(msg.data(), msg.size(), sig.data()));
  // The signature belongs to the older key alone; accepting it under the current one would mean
  // that the fallback had not taken effect.
  EXPECT_FALSE(VerifierFor(ed, current)->Verify(msg.data(), msg.size(), sig.data()));

  // The reference agrees that the older key is an ordinary Ed25519 key, so peers need no special
  // handling for such signatures.
  auto res = testutil::RunPython("signatures.py",
                                 {"ed-verify " + SigHex(older) + " " + SigHex(msg) + " " + SigHex(sig)});
  ASSERT_PY_OK(res);
  EXPECT_EQ(res.lines[0], "1");
}

// A public key that matches neither derivation: the fallback still signs, for
// the older derivation's key, which it reports.
TEST(EdDSATest, UnrelatedPublicKeySignsForOlderDerivation) {
  Bytes seed = SeedWithBit5(), unrelated = Random(32);
  testutil::LogCapture cap(eLogWarning);
  EDDSA25519Signer signer(seed.data(), unrelated.data());
  EXPECT_TRUE(cap.WaitFor("EdDSA public key mismatch. Fallback"));
  EXPECT_TRUE(cap.WaitFor("Older EdDSA key detected"));
  // Builds the fallback signer directly to read the public key it settled on: the older
  // derivation's, not the unrelated one passed in.
  EDDSA25519SignerCompat compat(seed.data(), unrelated.data());
  EXPECT_EQ(ToHex(compat.GetPublicKey(), 32), SigHex(DerivedPublicKey(seed, true)));
  Bytes msg = Random(16), sig(64);
  signer.Sign(msg.data(), msg.size(), sig.data());
  EXPECT_TRUE(VerifierFor(SchemeNamed("Ed25519"), DerivedPublicKey(seed, true))
                  ->Verify(msg.data(), msg.size(), sig.data()));
}

// The fallback signer built with the current key keeps it and signs for it.
TEST(EdDSATest, CompatSignerWithCurrentKey) {
  const auto& t = kEd25519Vectors[1];
  Bytes seed = FromHex(t.seed), pub = FromHex(t.pub), msg = FromHex(t.message);
  testutil::LogCapture cap(eLogWarning);
  EDDSA25519SignerCompat compat(seed.data(), pub.data());
  // Compares text, so it needs the lower-case hex of the table and of ToHex to agree.
  EXPECT_EQ(ToHex(compat.GetPublicKey(), 32), t.pub);
  Bytes sig(64);
  compat.Sign(msg.data(), msg.size(), sig.data());
  EXPECT_TRUE(VerifierFor(SchemeNamed("Ed25519"), pub)->Verify(msg.data(), msg.size(), sig.data()));
  cap.Flush();
  // With the current key the fallback signer must not switch to the older derivation, and this
  // message is the sign of such a switch.
  EXPECT_FALSE(cap.Contains("Older EdDSA key detected"));
}

// The RedDSA key pair: the public key is the encoding of a*B for the scalar a
// itself (no expansion), and the scalar is below l.
TEST(EdDSATest, RedDSAKeyPair) {
  Bytes priv(32), pub(32);
  CreateRedDSA25519RandomKeys(priv.data(), pub.data());
  BN_CTX* ctx = BN_CTX_new();
  Bytes expect(32);
  GetEd25519()->EncodePublicKey(GetEd25519()->MulB(priv.data(), ctx), expect.data(), ctx);
  BN_CTX_free(ctx);
  EXPECT_EQ(SigHex(pub), SigHex(expect));
  // The signer is given the private key alone and has to arrive at the same public key as the
  // generator.
  EXPECT_EQ(ToHex(RedDSA25519Signer(priv.data()).GetPublicKey(), 32), SigHex(pub));
  Bytes l = FromHex(kL);
  // The numbers are little-endian, so the comparison starts at the top byte and moves down past
  // equal ones. A top byte of 0x0F against 0x10 decides at once; equal bytes lead to byte 30. If
  // all are equal, i ends at -1 and the check fails, since the scalar has to be strictly below l.
  int i = 31;
  while (i >= 0 && priv[i] == l[i]) i--;
  EXPECT_TRUE(i >= 0 && priv[i] < l[i]);
}

// The signer and verifier hash the message with GOST R 34.11 and read the
// digest big-endian: signatures made on the curve directly over that number
// verify through the verifier, and the signer's verify on the curve.
TEST(GOSTTest, SignaturesMatchTheCurve) {
  struct Case {
    const char* scheme;
    GOSTR3410ParamSet set;
    size_t keyLen;
    // Must be the hash that the scheme's signer and verifier use, with a digest of keyLen bytes;
    // otherwise e below would be another number than theirs.
    void (*hash)(const uint8_t*, size_t, uint8_t*);
  };
  const Case cases[] = {{"GOST256", eGOSTR3410CryptoProA, 32, GOSTR3411_2012_256},
                        {"GOST512", eGOSTR3410TC26A512, 64, GOSTR3411_2012_512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    const Scheme& s = SchemeNamed(c.scheme);
    const auto& curve = GetGOSTR3410Curve(c.set);
    ASSERT_TRUE(curve);
    KeyPair k = Generate(s);
    Bytes msg = Random(61), digest(c.keyLen);
    c.hash(msg.data(), msg.size(), digest.data());
    // BN_bin2bn reads big-endian, for the digest as for the keys. The public key is x followed by
    // y, each keyLen bytes long.
    BIGNUM* e = BN_bin2bn(digest.data(), static_cast<int>(c.keyLen), nullptr);
    BIGNUM* priv = BN_bin2bn(k.priv.data(), static_cast<int>(c.keyLen), nullptr);
    BIGNUM* x = BN_bin2bn(k.pub.data(), static_cast<int>(c.keyLen), nullptr);
    BIGNUM* y = BN_bin2bn(k.pub.data() + c.keyLen, static_cast<int>(c.keyLen), nullptr);
    BIGNUM* r = BN_new();
    BIGNUM* sn = BN_new();
    EC_POINT* pub = curve->CreatePoint(x, y);
    ASSERT_TRUE(pub);

    ASSERT_TRUE(curve->Sign(priv, e, r, sn));
    Bytes direct(s.sigLen);
    // bn2buf fills the full width, so a number with leading zero bytes still takes keyLen bytes
    // and s starts where the verifier looks for it.
    ASSERT_TRUE(bn2buf(r, direct.data(), c.keyLen));
    ASSERT_TRUE(bn2buf(sn, direct.data() + c.keyLen, c.keyLen));
    EXPECT_TRUE(VerifierFor(s, k.pub)->Verify(msg.data(), msg.size(), direct.data()));

    Bytes sig = Sign(s, k.priv, msg);
    // Reuses r and sn, replacing the first signature with the halves of the one the signer made.
    BN_bin2bn(sig.data(), static_cast<int>(c.keyLen), r);
    BN_bin2bn(sig.data() + c.keyLen, static_cast<int>(c.keyLen), sn);
    // The opposite direction: the curve gets the digest number e directly, so the signer must have
    // hashed and ordered the bytes in the same way.
    EXPECT_TRUE(curve->Verify(pub, e, r, sn));

    // The point and the numbers belong to this test and are released per case; the curve is only
    // referenced and stays.
    EC_POINT_free(pub);
    BN_free(e);
    BN_free(priv);
    BN_free(x);
    BN_free(y);
    BN_free(r);
    BN_free(sn);
  }
}
