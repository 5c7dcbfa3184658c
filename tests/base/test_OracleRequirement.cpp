// A test whose independent oracle cannot run skips, except under
// VANTRO_REQUIRE_ORACLES=1 (as CI runs): there it fails, saying what is
// missing. Shown on a test of this program that needs python3, run again
// with a PATH where there is none.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/Subprocess.h"

namespace {

testutil::ProcessResult RunWithoutPython(bool required) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return {};
  self[n] = 0;
  return testutil::RunProcess({"/usr/bin/env", "PATH=/nonexistent",
                               std::string("VANTRO_REQUIRE_ORACLES=") + (required ? "1" : "0"), self,
                               "--gtest_filter=Gzip.StoredMemberAcceptedByPython"},
                              std::chrono::seconds(60));
}

}  // namespace

TEST(OracleRequirement, AMissingOracleSkipsOutsideCIAndFailsInIt) {
  auto skipped = RunWithoutPython(false);
  ASSERT_TRUE(skipped.exited) << skipped.out << skipped.err;
  EXPECT_EQ(skipped.status, 0) << skipped.out;
  EXPECT_NE(skipped.out.find("[  SKIPPED ] Gzip.StoredMemberAcceptedByPython"), std::string::npos) << skipped.out;
  EXPECT_NE(skipped.out.find("python3 is not available"), std::string::npos) << skipped.out;

  auto failed = RunWithoutPython(true);
  ASSERT_TRUE(failed.exited) << failed.out << failed.err;
  EXPECT_NE(failed.status, 0) << failed.out;
  EXPECT_NE(failed.out.find("[  FAILED  ] Gzip.StoredMemberAcceptedByPython"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("VANTRO_REQUIRE_ORACLES=1 requires it: python3 is not available"), std::string::npos)
      << failed.out;
}
