#ifndef TESTS_CRYPTO_SIMD_PATHS_H
#define TESTS_CRYPTO_SIMD_PATHS_H

// Running a test once per vector path of the crypto code: every path must
// give the same bytes, so known answers and interoperation run on each.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "crypto/SIMD.h"

namespace cryptotest {

using i2p::crypto::SIMDPath;

// Uses `path` until destroyed, then the path that was in use before.
class ScopedSIMDPath {
 public:
  explicit ScopedSIMDPath(SIMDPath path) : m_Previous(i2p::crypto::GetSIMDPath()) {
    i2p::crypto::LimitSIMDPath(path);
  }
  ~ScopedSIMDPath() { i2p::crypto::LimitSIMDPath(m_Previous); }
  ScopedSIMDPath(const ScopedSIMDPath&) = delete;
  ScopedSIMDPath& operator=(const ScopedSIMDPath&) = delete;

 private:
  SIMDPath m_Previous;
};

inline const auto ALL_SIMD_PATHS = ::testing::Values(SIMDPath::Portable, SIMDPath::AVX2);

inline std::string SIMDPathTestName(const ::testing::TestParamInfo<SIMDPath>& info) {
  return i2p::crypto::SIMDPathName(info.param);
}

// Fixture of a test run once per path; a path the CPU lacks is skipped (the
// host's CPU is no install away: the other paths still run).
class PerSIMDPath : public ::testing::TestWithParam<SIMDPath> {
 protected:
  void SetUp() override {
    if (!i2p::crypto::CPUSupports(GetParam()))
      GTEST_SKIP() << "this CPU has no " << i2p::crypto::SIMDPathName(GetParam()) << " path";
    m_Path.emplace(GetParam());
  }
  void TearDown() override { m_Path.reset(); }

 private:
  std::optional<ScopedSIMDPath> m_Path;
};

}  // namespace cryptotest

#define INSTANTIATE_PER_SIMD_PATH(suite) \
  INSTANTIATE_TEST_SUITE_P(Paths, suite, cryptotest::ALL_SIMD_PATHS, cryptotest::SIMDPathTestName)

#endif
