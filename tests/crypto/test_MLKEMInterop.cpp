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

// Python's `cryptography` on the other side, for each size it has and each
// vector path of ours.
class MLKEMInterop : public ::testing::TestWithParam<std::tuple<MLKEMTypes, SIMDPath>> {
 protected:
  void SetUp() override {
    if (!CPUSupports(Path())) GTEST_SKIP() << "this CPU has no " << SIMDPathName(Path()) << " path";
    m_Path.emplace(Path());
  }
  void TearDown() override { m_Path.reset(); }
  MLKEMTypes Type() const { return std::get<0>(GetParam()); }
  SIMDPath Path() const { return std::get<1>(GetParam()); }
  std::string Size() const { return Type() == eMLKEM768 ? "768" : "1024"; }

 private:
  std::optional<cryptotest::ScopedSIMDPath> m_Path;
};

}  // namespace

TEST_P(MLKEMInterop, PythonEncapsulatesToOurKey) {
  MLKEMKeys keys(Type());
  keys.GenerateKeys();
  Bytes pk(keys.GetKeyLen());
  keys.GetPublicKey(pk.data());

  auto res = testutil::RunPython("mlkem_interop.py", {"encaps " + Size() + " " + ToHex(pk)});
  ASSERT_PY_OK(res);
  auto w = Words(res.lines[0]);
  ASSERT_EQ(w.size(), 2u) << res.lines[0];
  Bytes ct = FromHex(w[0]);
  ASSERT_EQ(ct.size(), keys.GetCTLen());

  Bytes ss(MLKEM_SHARED_SECRET_LEN);
  keys.Decaps(ct.data(), ss.data());
  EXPECT_EQ(ToHex(ss), w[1]);
}

TEST_P(MLKEMInterop, WeEncapsulateToPythonKey) {
  auto res = testutil::RunPython("mlkem_interop.py", {"keygen " + Size()});
  ASSERT_PY_OK(res);
  auto w = Words(res.lines[0]);
  ASSERT_EQ(w.size(), 2u) << res.lines[0];
  Bytes pk = FromHex(w[1]);

  MLKEMKeys keys(Type());
  ASSERT_EQ(pk.size(), keys.GetKeyLen());
  keys.SetPublicKey(pk.data());
  Bytes ct(keys.GetCTLen()), ss(MLKEM_SHARED_SECRET_LEN);
  keys.Encaps(ct.data(), ss.data());

  res = testutil::RunPython("mlkem_interop.py",
                            {"decaps " + Size() + " " + w[0] + " " + ToHex(ct)});
  ASSERT_PY_OK(res);
  EXPECT_EQ(Words(res.lines[0]), std::vector<std::string>{ToHex(ss)});
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MLKEMInterop,
    ::testing::Combine(::testing::Values(eMLKEM768, eMLKEM1024), cryptotest::ALL_SIMD_PATHS),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == eMLKEM768 ? "MLKEM768_" : "MLKEM1024_") +
             SIMDPathName(std::get<1>(info.param));
    });
