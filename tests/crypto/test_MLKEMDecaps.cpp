// Implicit rejection: the decapsulation's select between K' and J(z || c),
// what it gives and that nothing in it (or in the re-encryption before it)
// branches on a secret. The second is checked by running the test under
// valgrind's memcheck (scripts/check-constant-time.sh): the key's secret
// parts are marked undefined, so any branch or memory index computed from
// them, such as whether the ciphertext re-encrypted, is reported. Outside
// valgrind the marks do nothing and the tests check the answers.

#include <gtest/gtest.h>

#include "MLKEMVectors.h"
#include "SIMDPaths.h"
#include "crypto/Keccak.h"
#include "crypto/MLKEMCore.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED(p, n)
#define PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED(p, n)
#else
#define SECRET(p, n) ((void)(p), (void)(n))
#define PUBLIC(p, n) ((void)(p), (void)(n))
#endif

using namespace i2p::crypto;
using namespace mlkemtest;

namespace {

class MLKEMDecaps : public cryptotest::PerSIMDPath {
 protected:
  struct Case {
    const mlkem::Params* p;
    Bytes dk, ct, ss;
  };
  // A key pair and an encapsulation to it for every parameter set, from
  // fixed seeds.
  static std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (int k : {2, 3, 4}) {
      Case c;
      c.p = mlkem::GetParams(k);
      Bytes d(32, uint8_t(k)), z(32, uint8_t(0xA0 + k)), m(32, uint8_t(0x50 + k));
      Bytes ek(c.p->EncapsKeyLen());
      c.dk.resize(c.p->DecapsKeyLen());
      c.ct.resize(c.p->CipherTextLen());
      c.ss.resize(32);
      mlkem::KeyGen(*c.p, d.data(), z.data(), ek.data(), c.dk.data());
      mlkem::Encaps(*c.p, ek.data(), m.data(), c.ct.data(), c.ss.data());
      cases.push_back(std::move(c));
    }
    return cases;
  }
  // J(z || c), with z the last 32 bytes of the decapsulation key
  static Bytes Rejection(const Case& c, const Bytes& ct) {
    SHAKE256 j;
    j.Absorb(c.dk.data() + c.dk.size() - 32, 32);
    j.Absorb(ct.data(), ct.size());
    Bytes out(32);
    j.Squeeze(out.data(), out.size());
    return out;
  }
};

void MarkSecret(mlkem::DecapsKey& key) {
  SECRET(key.s.data(), key.s.size() * sizeof(key.s[0]));
  SECRET(key.z, sizeof(key.z));
}

void MarkPublic(mlkem::DecapsKey& key) {
  PUBLIC(key.s.data(), key.s.size() * sizeof(key.s[0]));
  PUBLIC(key.z, sizeof(key.z));
}

}  // namespace

// A change anywhere in the ciphertext, in either part of it, makes the
// re-encryption differ: the answer is J(z || c) of the changed ciphertext,
// never K', and the unchanged ciphertext still gives K.
TEST_P(MLKEMDecaps, RejectedCiphertextGivesJOfZAndCiphertext) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE("k=" + std::to_string(c.p->k));
    mlkem::DecapsKey key;
    mlkem::ExpandDecapsKey(*c.p, c.dk.data(), key);
    Bytes ss(32);
    mlkem::Decaps(key, c.ct.data(), ss.data());
    EXPECT_EQ(ToHex(ss), ToHex(c.ss));

    const size_t uBytes = size_t(32) * c.p->du * c.p->k;
    for (size_t pos : {size_t(0), uBytes / 2, uBytes - 1, uBytes, c.ct.size() - 1}) {
      for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80)}) {
        Bytes bad = c.ct;
        bad[pos] ^= flip;
        mlkem::Decaps(key, bad.data(), ss.data());
        EXPECT_EQ(ToHex(ss), ToHex(Rejection(c, bad))) << "byte " << pos;
        EXPECT_NE(ToHex(ss), ToHex(c.ss)) << "byte " << pos;
      }
    }
  }
}

// Run under memcheck, a branch on the secret key or on anything made from it
// (the decrypted message, the re-encryption, the comparison, the select) is
// an error; the accepted and the rejected ciphertext take the same path.
TEST_P(MLKEMDecaps, AcceptAndRejectDoNotBranchOnSecrets) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE("k=" + std::to_string(c.p->k));
    mlkem::DecapsKey key;
    mlkem::ExpandDecapsKey(*c.p, c.dk.data(), key);
    Bytes bad = c.ct;
    bad[0] ^= 1;
    Bytes accepted(32), rejected(32);
    MarkSecret(key);
    mlkem::Decaps(key, c.ct.data(), accepted.data());
    mlkem::Decaps(key, bad.data(), rejected.data());
    PUBLIC(accepted.data(), accepted.size());
    PUBLIC(rejected.data(), rejected.size());
    MarkPublic(key);
    EXPECT_EQ(ToHex(accepted), ToHex(c.ss));
    EXPECT_EQ(ToHex(rejected), ToHex(Rejection(c, bad)));
  }
}

// The same for the encapsulation, whose secret is the message m.
TEST_P(MLKEMDecaps, EncapsDoesNotBranchOnTheMessage) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE("k=" + std::to_string(c.p->k));
    mlkem::DecapsKey key;
    mlkem::ExpandDecapsKey(*c.p, c.dk.data(), key);
    Bytes m(32, uint8_t(0x50 + c.p->k)), ct(c.p->CipherTextLen()), ss(32);
    SECRET(m.data(), m.size());
    mlkem::Encaps(key.pub, m.data(), ct.data(), ss.data());
    PUBLIC(ct.data(), ct.size());
    PUBLIC(ss.data(), ss.size());
    EXPECT_EQ(ToHex(ct), ToHex(c.ct));
    EXPECT_EQ(ToHex(ss), ToHex(c.ss));
  }
}

INSTANTIATE_PER_SIMD_PATH(MLKEMDecaps);
