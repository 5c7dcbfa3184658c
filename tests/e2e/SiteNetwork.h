#ifndef TESTS_E2E_SITE_NETWORK_H
#define TESTS_E2E_SITE_NETWORK_H

// The site fixture: a web site in the overlay and a router whose local
// front ends (the HTTP proxy here) reach it by name, for tests that drive
// those front ends with real clients.
//
//   router F (127.0.0.2): floodfill
//   router A (127.0.0.3): fronts the origin (tests/e2e/py/site_origin.py)
//     with the server sections of tunnels.conf
//       "site"      keys site.dat,  overlay port 80   -> origin port "site"
//       "site8080"  keys site.dat,  overlay port 8080 -> origin port "site8080"
//       "other"     keys other.dat, overlay port 80   -> origin port "other"
//   router B (127.0.0.4): address book on, "site.i2p" bound to site.dat's
//     destination in hosts.txt, HTTP proxy on 127.0.0.4:4444
//
// Every tunnel has zero hops, so nothing is built through another router.
// The origin writes down each request head as it read it, raw, and the
// port it came in on; tests compare those with what their clients sent.
// A test may set more options on B (Browser()) before StartSiteNetwork.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Subprocess.h"
#include "e2e/CurlNetwork.h"
#include "e2e/TestNetwork.h"

namespace e2e {

// A request as the origin read it.
struct OriginRequest {
  std::string port;  // "site", "site8080" or "other"
  std::string head;  // up to and with its empty line
  size_t bodyLength = 0;
  std::string bodySha256;  // hex
};

class SiteNetworkTest : public CurlNetworkTest {
 protected:
  static constexpr uint16_t kProxyPort = 4444;

  void SetUp() override;
  // Starts the origin and the three routers; returns once B's proxy
  // listens and A has published both destinations. Fails fatally otherwise.
  void StartSiteNetwork();

  TestRouter& Floodfill() { return *m_Floodfill; }
  TestRouter& Site() { return *m_Site; }
  TestRouter& Browser() { return *m_Browser; }
  // "<52 characters>.b32.i2p" of site.dat and of other.dat.
  const std::string& SiteB32() const { return m_SiteB32; }
  const std::string& OtherB32() const { return m_OtherB32; }
  std::string ProxyURL() const;

  // curl through B's HTTP proxy: its exit status (-1 when it did not end).
  int CurlThroughProxy(const std::vector<std::string>& args, std::string* out = nullptr,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Writes each piece to B's proxy in a write of its own (pause between
  // them), then reads until the proxy closes or the deadline passes.
  std::string RawExchange(const std::vector<std::string>& writes,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                          std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // What the origin read so far, in order.
  std::vector<OriginRequest> OriginRequests();
  // The same once at least n have come, or at the deadline.
  std::vector<OriginRequest> WaitForOriginRequests(size_t n,
                                                   std::chrono::milliseconds deadline = std::chrono::seconds(10));
  std::string OriginOutput();

  // The value of a header in a raw head (the first of that name, any case);
  // empty when absent.
  static std::string HeaderOf(const std::string& head, const std::string& name);

 private:
  TestRouter *m_Floodfill = nullptr, *m_Site = nullptr, *m_Browser = nullptr;
  std::shared_ptr<testutil::ChildProcess> m_Origin;
  std::string m_SiteB32, m_OtherB32;
};

}  // namespace e2e

#endif
