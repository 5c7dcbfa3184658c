#ifndef TESTS_E2E_CURL_NETWORK_H
#define TESTS_E2E_CURL_NETWORK_H

// Harness-network tests that fetch through the routers' client tunnels with
// curl run in the namespace. Without curl they cannot check anything: they
// skip with the reason, and fail where oracles are required (as in CI).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "e2e/HarnessNetwork.h"
#include "e2e/ReseedSetup.h"

namespace e2e {

class CurlNetworkTest : public HarnessNetworkTest {
 protected:
  void SetUp() override {
    HarnessNetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_Curl = FindProgram("curl");
    if (m_Curl.empty()) ORACLE_UNAVAILABLE("curl is not installed (scripts/install-deps.sh installs it)");
  }

  // curl in the namespace; its exit status (-1 when it did not end by itself).
  int Curl(const std::vector<std::string>& args, std::string* out = nullptr,
           std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
    std::vector<std::string> cmd = {m_Curl, "-sS", "--max-time", std::to_string(deadline.count() / 1000)};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = Net().Run(cmd, deadline + std::chrono::seconds(10));
    if (out) *out = r.out;
    return r.exited ? r.status : -1;
  }
  std::shared_ptr<testutil::ChildProcess> StartCurl(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {m_Curl, "-sS", "--max-time", "300"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return Net().Start(cmd);
  }
  // Fetches path through the client tunnel on port into a file; true when
  // it holds exactly what the web server has.
  bool Fetch(uint16_t port, const std::string& path, const std::string& expected,
             std::chrono::milliseconds deadline = std::chrono::seconds(120)) {
    const std::string out = Net().Dir() + "/fetched" + std::to_string(m_Fetches++);
    if (Curl({"-o", out, "http://127.0.0.1:" + std::to_string(port) + path}, nullptr, deadline) != 0) return false;
    return ReadWholeFile(out) == expected;
  }

  std::string m_Curl;
  int m_Fetches = 0;
};

}  // namespace e2e

#endif
