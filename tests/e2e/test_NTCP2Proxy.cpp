// NTCP2 through a SOCKS5 proxy on loopback: the proxied router reaches its
// peer only through the proxy, messages pass both ways over that session, and
// its record offers no NTCP2 address that others could connect to.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "common/Loopback.h"
#include "common/PyRunner.h"
#include "common/Subprocess.h"
#include "common/Wait.h"
#include "e2e/HarnessNetwork.h"

namespace {

using namespace std::chrono_literals;

constexpr int kProxyMessages = 200;

class NTCP2Proxy : public e2e::ProxyHarnessTest {};

// What the independent record reader says of a record file.
struct RecordSummary {
  bool ran = false;    // false: the reader could not run (skipped is then set)
  bool skipped = false;
  std::string error;   // why it did not run or said nothing usable
  bool valid = false;
  std::string addresses;  // "style/host/port,..."
};

RecordSummary ReadRecord(const std::string& file) {
  RecordSummary r;
  auto res = testutil::RunPythonScript("e2e/py/record_summary.py", {file});
  if (!res.ok || res.lines.size() != 1) {
    r.skipped = res.skipped;
    r.error = res.error.empty() ? "no summary line" : res.error;
    return r;
  }
  r.ran = true;
  std::map<std::string, std::string> fields;
  std::istringstream in(res.lines[0]);
  for (std::string f; in >> f;) fields[f.substr(0, f.find('='))] = f.substr(f.find('=') + 1);
  r.valid = fields["valid"] == "1";
  r.addresses = fields["addresses"];
  r.error = fields["error"];
  return r;
}

TEST_F(NTCP2Proxy, SessionThroughSocks5AndNoPublishedAddress) {
  const int port = StartProxy();
  ASSERT_NE(port, 0) << ProxyOutput();
  auto& bob = AddHarness(2);
  auto& alice = AddHarness(3);
  alice.SetOption("ntcp2.proxy", "socks://127.0.0.1:" + std::to_string(port));
  SetTraffic(alice, bob, kProxyMessages, 3, false);
  SetTraffic(bob, alice, kProxyMessages, 2, true);
  StartHarness(bob);
  GiveRecord(bob, alice);
  StartHarness(alice);

  EXPECT_TRUE(WaitForDelivery(alice, bob, kProxyMessages, 30s)) << alice.Describe() << "\n" << bob.Describe();
  EXPECT_TRUE(WaitForDelivery(bob, alice, kProxyMessages, 10s)) << bob.Describe() << "\n" << alice.Describe();
  EXPECT_EQ(Compare(Lines(SentFile(alice)), Lines(ReceivedFile(bob))), "");
  EXPECT_EQ(Compare(Lines(SentFile(bob)), Lines(ReceivedFile(alice))), "");

  // The proxy was asked for Bob's published address, and Bob saw the
  // connection come from the proxy, not from Alice's own address.
  EXPECT_TRUE(alice.HasLog("NTCP2: Using proxy to connect to peers")) << alice.Describe();
  EXPECT_NE(ProxyOutput().find("SOCKS " + bob.Host() + ":" + std::to_string(bob.Port())), std::string::npos)
      << ProxyOutput();
  EXPECT_TRUE(bob.HasLog("NTCP2: Connected from 127.0.0.1:")) << bob.Describe();
  EXPECT_FALSE(bob.HasLog("NTCP2: Connected from " + alice.Host() + ":")) << bob.Describe();
  EXPECT_FALSE(alice.HasLog("NTCP2: Start listening")) << alice.Describe();

  // Alice's one NTCP2 address has neither host nor port (it only carries her
  // keys); Bob's is his published one.
  // A reader that cannot run is a missing oracle; a record it finds invalid
  // or without addresses is a failure.
  const auto own = ReadRecord(alice.RouterInfoFile());
  if (own.skipped) ORACLE_UNAVAILABLE("the record reader could not run: " << own.error);
  ASSERT_TRUE(own.ran) << own.error;
  EXPECT_TRUE(own.valid) << own.error;
  EXPECT_EQ(own.addresses, "NTCP2/None/0");
  const auto peer = ReadRecord(bob.RouterInfoFile());
  ASSERT_TRUE(peer.ran) << peer.error;
  EXPECT_TRUE(peer.valid) << peer.error;
  EXPECT_EQ(peer.addresses, "NTCP2/" + bob.Host() + "/" + std::to_string(bob.Port()));

  EXPECT_TRUE(alice.Stop());
  EXPECT_TRUE(bob.Stop());
}

}  // namespace
