#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "MLKEMVectors.h"
#include "common/PyRunner.h"
#include "common/TestPaths.h"
#include "crypto/MLKEM.h"

using namespace i2p::crypto;
using namespace mlkemtest;

namespace {

constexpr int PYTHON_OK = 0;
constexpr int PYTHON_NO_MLKEM = 3;  // the script's status when cryptography lacks ML-KEM
constexpr int SHELL_NOT_FOUND = 127;  // no python3 (or no timeout) at all

bool Unavailable(int status) { return status == PYTHON_NO_MLKEM || status == SHELL_NOT_FOUND; }

// Runs the helper script with a deadline; its exit status and standard output.
int RunPython(const std::string& args, std::string& out) {
  std::string cmd = "timeout 30 python3 '" + testutil::SourceDir() +
                    "/tests/crypto/py/mlkem_interop.py' " + args;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  out.clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int status = pclose(f);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

class MLKEMInterop : public ::testing::TestWithParam<MLKEMTypes> {
 protected:
  std::string Size() const { return GetParam() == eMLKEM768 ? "768" : "1024"; }
};

}  // namespace

TEST_P(MLKEMInterop, PythonEncapsulatesToOurKey) {
  MLKEMKeys keys(GetParam());
  keys.GenerateKeys();
  Bytes pk(keys.GetKeyLen());
  keys.GetPublicKey(pk.data());

  std::string out;
  int status = RunPython("encaps " + Size() + " " + ToHex(pk), out);
  if (Unavailable(status)) ORACLE_UNAVAILABLE("python3 with ML-KEM unavailable: " << out);
  ASSERT_EQ(status, PYTHON_OK) << out;
  auto w = Words(out);
  ASSERT_EQ(w.size(), 2u) << out;
  Bytes ct = FromHex(w[0]);
  ASSERT_EQ(ct.size(), keys.GetCTLen());

  Bytes ss(MLKEM_SHARED_SECRET_LEN);
  keys.Decaps(ct.data(), ss.data());
  EXPECT_EQ(ToHex(ss), w[1]);
}

TEST_P(MLKEMInterop, WeEncapsulateToPythonKey) {
  std::string out;
  int status = RunPython("keygen " + Size(), out);
  if (Unavailable(status)) ORACLE_UNAVAILABLE("python3 with ML-KEM unavailable: " << out);
  ASSERT_EQ(status, PYTHON_OK) << out;
  auto w = Words(out);
  ASSERT_EQ(w.size(), 2u) << out;
  Bytes pk = FromHex(w[1]);

  MLKEMKeys keys(GetParam());
  ASSERT_EQ(pk.size(), keys.GetKeyLen());
  keys.SetPublicKey(pk.data());
  Bytes ct(keys.GetCTLen()), ss(MLKEM_SHARED_SECRET_LEN);
  keys.Encaps(ct.data(), ss.data());

  ASSERT_EQ(RunPython("decaps " + Size() + " " + w[0] + " " + ToHex(ct), out), PYTHON_OK) << out;
  EXPECT_EQ(Words(out), std::vector<std::string>{ToHex(ss)});
}

INSTANTIATE_TEST_SUITE_P(Sizes, MLKEMInterop, ::testing::Values(eMLKEM768, eMLKEM1024),
                         [](const auto& info) {
                           return info.param == eMLKEM768 ? "MLKEM768" : "MLKEM1024";
                         });
