#ifndef TESTS_LAUNCHER_LAUNCHER_NETWORK_TEST_H
#define TESTS_LAUNCHER_LAUNCHER_NETWORK_TEST_H

// The launcher with real routers of the loopback test network: the web API
// served by an independent server (openssl s_server -WWW) or by the stub,
// the launcher's own router being the real vantro behind the bundle's
// wrapper (py/fake_router.py in exec mode, which writes down its pid).

#include <string>
#include <vector>

#include "e2e/HarnessNetwork.h"
#include "launcher/LauncherTestHelpers.h"

namespace launchertest {

// Stops the launcher's router (by the pid its wrapper wrote) and waits for
// its end: a router the launcher left behind is no child of the namespace's,
// which would not stop it.
void StopLeftRouter(const LauncherRun& run);

class LauncherNetworkTest : public e2e::HarnessNetworkTest {
 protected:
  void SetUp() override;

  // openssl s_server -WWW on 127.0.0.1:17443 with the loopback certificate,
  // serving dir (a request for /api/x gets the file dir/api/x); false with
  // the reason when it does not listen.
  bool StartOpenSSLServer(const std::string& dir, std::string& error);

  // A launcher run whose bundle's router is the real one; its data folder
  // holds the reseed signer's certificate and a norvad.conf that keeps the
  // router on 127.0.0.<host> (NTCP2 only, no network clock, no reseed
  // servers, no subscriptions).
  LauncherRun RealRouterRun(const std::string& name, int host);

  // Records of routers that do not run, at 127.0.0.<first>... and a bundle
  // of them signed by the test signer, written to path.
  void MakeBundleOfAbsentRouters(const std::string& path, int count, int first,
                                 std::vector<e2e::TestRecord>& records);

  std::shared_ptr<testutil::ChildProcess> m_OpenSSL;
};

}  // namespace launchertest

#endif
