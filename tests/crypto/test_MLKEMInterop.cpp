/*
 * Checks that our ML-KEM and other implementations, reached through Python scripts, arrive at the
 * same shared secret. One test lets the script encapsulate to our key, the other encapsulates to
 * the script's key and has it decapsulate. Requests and answers are lines of words with binary
 * values in hex. The fixture holds the chosen SIMD path from SetUp to TearDown, so our side of the
 * exchange runs on it.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include "MLKEMVectors.h"
#include "PyRunner.h"
#include "SIMDPaths.h"
#include "crypto/MLKEM.h"

using namespace i2p::crypto;
using namespace mlkemtest;

namespace {

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

// An independent implementation on the other side, for each size it has and
// each vector path of ours: Python's `cryptography` (768 and 1024) and
// @noble/post-quantum (all three).
struct Oracle {
  const char* name;
  const char* script;  // under tests/crypto/py, speaking mlkem_interop.py's requests
  MLKEMTypes type;
};

const Oracle ORACLES[] = {
    {"Python", "mlkem_interop.py", eMLKEM768},  {"Python", "mlkem_interop.py", eMLKEM1024},
    {"Noble", "mlkem_noble.py", eMLKEM512},     {"Noble", "mlkem_noble.py", eMLKEM768},
    {"Noble", "mlkem_noble.py", eMLKEM1024},
};

// Anything but the first two types reads as 1024, which is right only while ORACLES holds just
// these three.
std::string SizeOf(MLKEMTypes type) {
  return type == eMLKEM512 ? "512" : type == eMLKEM768 ? "768" : "1024";
}

class MLKEMInterop : public ::testing::TestWithParam<std::tuple<Oracle, SIMDPath>> {
 protected:
  void SetUp() override {
    // the CPU is the host's; the portable path runs everywhere
    if (!CPUSupports(Path())) GTEST_SKIP() << "this CPU has no " << SIMDPathName(Path()) << " path";
    // Not reached after a skip, which returns from SetUp; TearDown still runs then, and resetting
    // the empty optional does nothing.
    m_Path.emplace(Path());
  }
  void TearDown() override { m_Path.reset(); }
  MLKEMTypes Type() const { return std::get<0>(GetParam()).type; }
  SIMDPath Path() const { return std::get<1>(GetParam()); }
  std::string Size() const { return SizeOf(Type()); }
  testutil::PyResult Ask(const std::string& request) const {
    return testutil::RunPython(std::get<0>(GetParam()).script, {request});
  }

 private:
  std::optional<cryptotest::ScopedSIMDPath> m_Path;
};

}  // namespace

TEST_P(MLKEMInterop, TheyEncapsulateToOurKey) {
  MLKEMKeys keys(Type());
  keys.GenerateKeys();
  Bytes pk(keys.GetKeyLen());
  keys.GetPublicKey(pk.data());

  auto res = Ask("encaps " + Size() + " " + ToHex(pk));
  ASSERT_PY_OK(res);
  auto w = Words(res.lines[0]);
  ASSERT_EQ(w.size(), 2u) << res.lines[0];
  Bytes ct = FromHex(w[0]);
  // Decaps takes a bare pointer, so a short answer has to be stopped here before it is read past
  // its end.
  ASSERT_EQ(ct.size(), keys.GetCTLen());

  Bytes ss(MLKEM_SHARED_SECRET_LEN);
  keys.Decaps(ct.data(), ss.data());
  // ML-KEM reports a bad ciphertext by giving a different secret, not an error, so this comparison
  // is what detects a mismatch.
  EXPECT_EQ(ToHex(ss), w[1]);
}

TEST_P(MLKEMInterop, WeEncapsulateToTheirKey) {
  auto res = Ask("keygen " + Size());
  ASSERT_PY_OK(res);
  auto w = Words(res.lines[0]);
  ASSERT_EQ(w.size(), 2u) << res.lines[0];
  Bytes pk = FromHex(w[1]);

  MLKEMKeys keys(Type());
  ASSERT_EQ(pk.size(), keys.GetKeyLen());
  keys.SetPublicKey(pk.data());
  Bytes ct(keys.GetCTLen()), ss(MLKEM_SHARED_SECRET_LEN);
  keys.Encaps(ct.data(), ss.data());

  // The private key w[0] is never interpreted here, only handed back to the script that made it.
  res = Ask("decaps " + Size() + " " + w[0] + " " + ToHex(ct));
  ASSERT_PY_OK(res);
  EXPECT_EQ(Words(res.lines[0]), std::vector<std::string>{ToHex(ss)});
}

INSTANTIATE_TEST_SUITE_P(Oracles, MLKEMInterop,
                         ::testing::Combine(::testing::ValuesIn(ORACLES),
                                            cryptotest::ALL_SIMD_PATHS),
                         [](const auto& info) {
                           // GoogleTest wants unique names of letters, digits and underscores; the
                           // first row gives Python_MLKEM768_ followed by the path's name.
                           const Oracle& o = std::get<0>(info.param);
                           return std::string(o.name) + "_MLKEM" + SizeOf(o.type) + "_" +
                                  SIMDPathName(std::get<1>(info.param));
                         });
