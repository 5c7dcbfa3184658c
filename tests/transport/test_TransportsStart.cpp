// The SSU2 side of the transports' start: the proxy option and the MTUs of
// the published SSU2 addresses.

#include <gtest/gtest.h>

#include "TransportTestHelpers.h"
#include "base/Config.h"
#include "common/LogCapture.h"
#include "common/Options.h"
#include "router/RouterContext.h"

using namespace transporttest;

namespace {

class TransportsStart : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Status = i2p::context.GetStatus();
    m_StatusV6 = i2p::context.GetStatusV6();
  }
  void TearDown() override {
    t.Stop();
    Options({});
    i2p::context.SetStatus(m_Status);
    i2p::context.SetStatusV6(m_StatusV6);
  }

  // The command line of the router's start, every other option at its default.
  static void Options(std::vector<std::string> args) {
    testutil::ParseCommandLine(std::move(args));
    i2p::config::Finalize();
  }

  static int SSU2MTU(bool v4) {
    auto addrs = i2p::context.GetRouterInfo().GetAddresses();
    auto a = (*addrs)[v4 ? RouterInfo::eSSU2V4Idx : RouterInfo::eSSU2V6Idx];
    return a && a->ssu ? a->ssu->mtu : -1;
  }

  Connectors c;
  TestTransports t;
  i2p::RouterStatus m_Status, m_StatusV6;
};

}  // namespace

TEST_F(TransportsStart, SocksProxyIsHandedToTheSSU2ServerAndSetsTheStatus) {
  Options({"--ssu2.proxy=socks://127.0.0.1:1080"});
  i2p::context.SetStatus(i2p::eRouterStatusUnknown);
  t.Start(false, true);
  ASSERT_NE(c.ssu2, nullptr);
  EXPECT_EQ(c.ssu2->proxyAddress, "127.0.0.1");
  EXPECT_EQ(c.ssu2->proxyPort, 1080);
  EXPECT_EQ(i2p::context.GetStatus(), i2p::eRouterStatusProxy);
}

TEST_F(TransportsStart, RefusedOrUnusableProxyLeavesSSU2WithoutOne) {
  struct Case {
    std::string url;
    bool serverAccepts;
    std::string line;  // logged at critical level
    bool handedOver;
  } cases[] = {
      {"socks://127.0.0.1:1080", false, "Transports: Can't set SSU2 proxy socks://127.0.0.1:1080", true},
      {"socks://alice:secret@127.0.0.1:1080", false, "Transports: Can't set SSU2 proxy socks://***:***@127.0.0.1:1080",
       true},
      {"http://127.0.0.1:8080", true, "Transports: Invalid SSU2 proxy URL http://127.0.0.1:8080", false},
      {"not a url", true, "Transports: Invalid SSU2 proxy URL not a url", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    Options({"--ssu2.proxy=" + k.url});
    i2p::context.SetStatus(i2p::eRouterStatusUnknown);
    // the connector is made by the start, so its answer is given through the factory
    i2p::transport::SetTransportServerFactory(i2p::transport::TransportServerKind::eSSU2, [&] {
      auto s = std::make_unique<TestConnector>();
      s->acceptProxy = k.serverAccepts;
      c.ssu2 = s.get();
      return s;
    });
    testutil::LogCapture log;
    t.Start(false, true);
    ASSERT_NE(c.ssu2, nullptr);
    EXPECT_TRUE(log.Contains(k.line));
    EXPECT_FALSE(log.Contains("secret"));
    EXPECT_EQ(!c.ssu2->proxyAddress.empty(), k.handedOver);
    EXPECT_NE(i2p::context.GetStatus(), i2p::eRouterStatusProxy);
    EXPECT_TRUE(t.IsBoundSSU2());  // SSU2 goes on without the proxy
    t.Stop();
  }
}

TEST_F(TransportsStart, SSU2MTUsAreClampedToTheirRange) {
  struct Case {
    const char* value;
    int expected;  // 0: whatever the address had
  } cases[] = {{"1000", 1280}, {"9000", 1500}, {"1400", 1400}, {"1280", 1280}, {"1500", 1500}, {"0", 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value);
    int before = SSU2MTU(true);
    Options({std::string("--ssu2.mtu4=") + k.value});
    t.Start(false, true);
    EXPECT_EQ(SSU2MTU(true), k.expected ? k.expected : before);
    t.Stop();
  }
}

TEST_F(TransportsStart, MTUIsLeftAloneWithoutSSU2) {
  int before = SSU2MTU(true);
  Options({before == 1400 ? "--ssu2.mtu4=1300" : "--ssu2.mtu4=1400"});
  t.Start(true, false);
  EXPECT_EQ(SSU2MTU(true), before);
}

// Whatever becomes of a proxy URL (taken, refused, unparsable), its password
// reaches no log line: neither as written nor percent-decoded.
TEST_F(TransportsStart, NoProxyPasswordInTheLog) {
  const std::string credentials = "alice:hunter2%40x@";
  const std::vector<std::string> options = {
      "--ntcp2.proxy=socks://" + credentials + "127.0.0.1:1080",
      "--ntcp2.proxy=http://" + credentials + "127.0.0.1:3128",
      "--ntcp2.proxy=ftp://" + credentials + "127.0.0.1:21",
      "--ntcp2.proxy=http://" + credentials + "[::1",
      "--ntcp2.proxy=http%3A%2F%2Falice%3Ahunter2%40127.0.0.1",
      "--ssu2.proxy=socks://" + credentials + "127.0.0.1:1080",
      "--ssu2.proxy=http://" + credentials + "127.0.0.1:3128",
      "--ssu2.proxy=socks://" + credentials + "[::1",
  };
  for (const auto& option : options) {
    SCOPED_TRACE(option);
    Options({option});
    testutil::LogCapture log;
    t.Start(true, true);
    log.Flush();
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    t.Stop();
  }
}
