// The own record built from the options, the address changes the transports
// make, and re-signing and saving under concurrent changes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/NetUtil.h"
#include "base/Timestamp.h"
#include "common/PyRunner.h"
#include "router/RouterContext.h"
#include "router/RouterTestHelpers.h"

namespace {

using namespace routertest;
using i2p::data::RouterInfo;
using boost::asio::ip::make_address;

class RouterRecord : public RouterTest {
 protected:
  // Did an operation re-sign? Signatures of a later millisecond differ.
  template <typename F>
  bool Resigns(F&& f) {
    auto before = *Ctx().CopyRouterInfoBuffer();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    f();
    auto after = *Ctx().CopyRouterInfoBuffer();
    return before.GetBufferLen() != after.GetBufferLen() ||
           !std::equal(before.begin(), before.begin() + before.GetBufferLen(), after.begin());
  }
  std::shared_ptr<RouterInfo::Address> Slot(int idx) {
    return (*Ctx().GetRouterInfo().GetAddresses())[idx];
  }
};

TEST_F(RouterRecord, BothFamiliesUnpublishedShareOneAddressPerTransport) {
  StartRouter({"--ipv6", "--ntcp2.published=false", "--ssu2.published=false"});
  auto record = ReadRouterInfoFile(m_Data->File("router.info"), 2);
  if (record.skipped) ORACLE_UNAVAILABLE(record.error);
  ASSERT_TRUE(record.tree.get<bool>("valid")) << record.tree.get<std::string>("error", "");
  std::vector<std::string> styles;
  for (const auto& [_, a] : record.tree.get_child("addresses")) {
    styles.push_back(a.get<std::string>("style"));
    EXPECT_EQ(a.get<int>("caps") & 3, 3) << a.get<std::string>("style");
    EXPECT_EQ(a.get<std::string>("host", "null"), "null");
    EXPECT_FALSE(a.get<bool>("published"));
  }
  EXPECT_EQ(styles, (std::vector<std::string>{"NTCP2", "SSU2"}));
}

TEST_F(RouterRecord, HostOfThePublishedIPv4Addresses) {
  struct Case {
    std::vector<std::string> options;
    const char* conf;
    const char* ntcp2Host;  // "" for an unpublished address
    const char* ssu2Host;   // null for no address
  };
  const std::vector<Case> cases = {
      // behind NAT (the default) address4 is ignored
      {{"--host=127.0.0.3", "--address4=127.0.0.2"}, "", "127.0.0.3", "127.0.0.3"},
      {{"--host=127.0.0.3", "--address4=127.0.0.2"}, "nat = false\n", "127.0.0.2", "127.0.0.2"},
      {{"--host=127.0.0.3"}, "nat = false\n", "127.0.0.3", "127.0.0.3"},
      // without an IPv4 host the addresses cannot be published yet
      {{"--host=::1"}, "", "", ""},
      {{"--host=127.0.0.3", "--ntcp2.proxy=socks://127.0.0.1:1"}, "", "", "127.0.0.3"},
      {{"--host=127.0.0.3", "--ntcp2.published=false"}, "", "", "127.0.0.3"},
      {{"--host=127.0.0.3", "--ssu2.enabled=false"}, "", "127.0.0.3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back() + " " + c.conf);
    StartRouter(c.options, c.conf);
    auto ntcp2 = Slot(RouterInfo::eNTCP2V4Idx);
    ASSERT_TRUE(ntcp2);
    EXPECT_EQ(ntcp2->published, *c.ntcp2Host != 0);
    if (*c.ntcp2Host) {
      EXPECT_EQ(ntcp2->host.to_string(), c.ntcp2Host);
    }
    auto ssu2 = Slot(RouterInfo::eSSU2V4Idx);
    ASSERT_EQ(ssu2 != nullptr, c.ssu2Host != nullptr);
    if (ssu2) {
      EXPECT_EQ(ssu2->published, *c.ssu2Host != 0);
      if (*c.ssu2Host) {
        EXPECT_EQ(ssu2->host.to_string(), c.ssu2Host);
      }
    }
    TearDown();
  }
}

TEST_F(RouterRecord, PublishingNTCP2AgainChangesNothing) {
  StartRouter({"--host=127.0.0.1", "--ntcp2.port=23456"});
  auto ntcp2 = Slot(RouterInfo::eNTCP2V4Idx);
  ASSERT_TRUE(ntcp2 && ntcp2->published);
  EXPECT_FALSE(Resigns([&] { Ctx().PublishNTCP2Address(23456, true, true, false, false, 2); }));
  EXPECT_TRUE(Resigns([&] { Ctx().PublishNTCP2Address(23457, true, true, false, false, 2); }));
  EXPECT_EQ(ntcp2->port, 23457);
  EXPECT_TRUE(Resigns([&] { Ctx().PublishNTCP2Address(23457, false, true, false, false, 4); }));
  EXPECT_FALSE(ntcp2->published);
  EXPECT_EQ(ntcp2->v, 4);
  EXPECT_EQ(0, std::memcmp(ntcp2->i, Ctx().GetNTCP2IV(), 16));
}

TEST_F(RouterRecord, SSU2WithoutAPortTakesTheFirstPortFound) {
  StartRouter({"--ssu2.published=false"});
  Ctx().UpdatePort(0);
  Ctx().PublishSSU2Address(0, true, true, false, 2);
  auto ssu2 = Slot(RouterInfo::eSSU2V4Idx);
  ASSERT_TRUE(ssu2);
  EXPECT_GE(ssu2->port, 9111);  // none found: a random one
  EXPECT_LE(ssu2->port, 30776);
  EXPECT_TRUE(ssu2->published);
  EXPECT_TRUE(ssu2->IsPeerTesting());
  EXPECT_TRUE(ssu2->IsIntroducer());

  Ctx().UpdatePort(0);
  Ctx().PublishNTCP2Address(23456, true, true, false, false, 2);
  Ctx().PublishSSU2Address(0, false, true, false, 2);
  EXPECT_EQ(ssu2->port, 23456);
  EXPECT_FALSE(ssu2->published);
  EXPECT_FALSE(ssu2->IsPeerTesting() || ssu2->IsIntroducer());
}

TEST_F(RouterRecord, MTUOfOneFamilyWithinBounds) {
  StartRouter();
  Ctx().SetSupportsV6(true);
  auto v4 = Slot(RouterInfo::eSSU2V4Idx), v6 = Slot(RouterInfo::eSSU2V6Idx);
  ASSERT_TRUE(v4 && v6 && v4 != v6);
  struct Case {
    int mtu;
    bool ipv4;
    int v4mtu, v6mtu;
  };
  for (const auto& c : {Case{1279, true, 0, 0}, Case{1501, true, 0, 0}, Case{1280, true, 1280, 0},
                        Case{1500, false, 1280, 1500}}) {
    SCOPED_TRACE(c.mtu);
    EXPECT_FALSE(Resigns([&] { Ctx().SetMTU(c.mtu, c.ipv4); }));
    EXPECT_EQ(v4->ssu->mtu, c.v4mtu);
    EXPECT_EQ(v6->ssu->mtu, c.v6mtu);
  }
}

TEST_F(RouterRecord, ReportedAddressAndPeriodicResigning) {
  StartRouter();
  auto host = make_address("127.0.0.9");
  EXPECT_TRUE(Resigns([&] { Ctx().UpdateAddress(host); }));
  EXPECT_EQ(Slot(RouterInfo::eNTCP2V4Idx)->host, host);
  EXPECT_EQ(Slot(RouterInfo::eSSU2V4Idx)->host, host);
  EXPECT_FALSE(Resigns([&] { Ctx().UpdateAddress(host); }));

  const uint64_t now = i2p::util::GetSecondsSinceEpoch();
  i2p::RouterContextTestAccess::SetLastUpdateTime(Ctx(), now - i2p::ROUTER_INFO_RESIGN_INTERVAL - 2);
  EXPECT_TRUE(Resigns([&] { Ctx().UpdateAddress(host); }));
  EXPECT_GE(i2p::RouterContextTestAccess::GetLastUpdateTime(Ctx()), now);

  i2p::RouterContextTestAccess::SetLastUpdateTime(Ctx(), now - 10);
  EXPECT_FALSE(Resigns([&] { Ctx().UpdateTimestamp(now); }));
  EXPECT_TRUE(Resigns([&] { Ctx().UpdateTimestamp(now + i2p::ROUTER_INFO_RESIGN_INTERVAL); }));
}

TEST_F(RouterRecord, RandomPortsAvoidReservedPorts) {
  StartRouter();
  for (int n = 0; n < 5000; n++) {
    uint16_t port = Ctx().SelectRandomPort();
    ASSERT_GE(port, 9111);
    ASSERT_LE(port, 30776);
    ASSERT_FALSE(i2p::util::net::IsPortInReservedRange(port)) << port;
  }
}

// A peer sees the port: it must not follow from std::rand's seed, which the
// router once drew from a thousand values. Ten ports drawn after the same seed
// each time are all equal only when they follow from it.
TEST_F(RouterRecord, RandomPortDoesNotFollowAGuessableSeed) {
  StartRouter();
  std::set<uint16_t> ports;
  for (int n = 0; n < 10; n++) {
    std::srand(7);
    ports.insert(Ctx().SelectRandomPort());
  }
  EXPECT_GT(ports.size(), 1u);
}

TEST_F(RouterRecord, SupportsV4AndV6AddAndRemoveAddresses) {
  StartRouter({"--ntcp2.port=23456", "--ssu2.port=23457"});
  Ctx().SetSupportsV6(true);
  EXPECT_TRUE(Ctx().SupportsV6());
  auto ntcp2v6 = Slot(RouterInfo::eNTCP2V6Idx);
  ASSERT_TRUE(ntcp2v6);
  EXPECT_FALSE(ntcp2v6->published);
  EXPECT_EQ(ntcp2v6->caps & RouterInfo::eV6, RouterInfo::eV6);
  EXPECT_EQ(ntcp2v6->port, 23456);
  EXPECT_EQ(Slot(RouterInfo::eSSU2V6Idx)->port, 23457);
  Ctx().SetSupportsV4(false);
  EXPECT_FALSE(Ctx().SupportsV4());
  EXPECT_FALSE(Slot(RouterInfo::eNTCP2V4Idx));
  Ctx().SetSupportsV4(true);
  EXPECT_TRUE(Ctx().SupportsV4());
  ASSERT_TRUE(Slot(RouterInfo::eNTCP2V4Idx));
  EXPECT_EQ(Slot(RouterInfo::eNTCP2V4Idx)->port, 23456);
  Ctx().SetSupportsV6(false);
  EXPECT_FALSE(Ctx().SupportsV6());
  auto record = Signed();
  EXPECT_TRUE(record->IsV4());
  EXPECT_FALSE(record->IsV6());
}

TEST_F(RouterRecord, MeshAddressComesAndGoes) {
  StartRouter({"--ntcp2.port=23456"});
  auto mesh = boost::asio::ip::make_address_v6("200::1");
  EXPECT_TRUE(Resigns([&] { Ctx().SetSupportsMesh(true, mesh); }));
  auto addr = Slot(RouterInfo::eNTCP2V6MeshIdx);
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->host, boost::asio::ip::address(mesh));
  EXPECT_EQ(addr->port, 23456);
  EXPECT_TRUE(Ctx().SupportsMesh());
  // already there: nothing to sign
  EXPECT_FALSE(Resigns([&] { Ctx().SetSupportsMesh(true, mesh); }));
  auto other = make_address("201::5");
  EXPECT_TRUE(Resigns([&] { Ctx().UpdateNTCP2V6Address(other); }));
  EXPECT_EQ(Slot(RouterInfo::eNTCP2V6MeshIdx)->host, other);
  EXPECT_FALSE(Resigns([&] { Ctx().UpdateNTCP2V6Address(make_address("127.0.0.1")); }));
  Ctx().SetSupportsMesh(false, mesh);
  EXPECT_FALSE(Ctx().SupportsMesh());
  EXPECT_FALSE(Slot(RouterInfo::eNTCP2V6MeshIdx));
}

TEST_F(RouterRecord, IntroducersGoOutWithTheNextSigning) {
  StartRouter({"--ssu2.published=false"});
  RouterInfo::Introducer introducer;
  introducer.iH.Randomize();
  introducer.iTag = 1234;
  introducer.iExp = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + 600);
  EXPECT_TRUE(Resigns([&] { EXPECT_TRUE(Ctx().AddSSU2Introducer(introducer, true)); }));
  auto signed_ = Signed();
  ASSERT_TRUE(signed_ && signed_->GetSSU2V4Address());
  ASSERT_EQ(signed_->GetSSU2V4Address()->ssu->introducers.size(), 1u);
  EXPECT_EQ(signed_->GetSSU2V4Address()->ssu->introducers[0].iTag, 1234u);
  EXPECT_FALSE(Resigns([&] { EXPECT_FALSE(Ctx().AddSSU2Introducer(introducer, true)); }));
  EXPECT_FALSE(Resigns([&] { EXPECT_FALSE(Ctx().AddSSU2Introducer(introducer, false)); }));  // no IPv6
  EXPECT_TRUE(Resigns([&] { Ctx().ClearSSU2Introducers(true); }));
  EXPECT_TRUE(Signed()->GetSSU2V4Address()->ssu->introducers.empty());
  EXPECT_FALSE(Resigns([&] { Ctx().ClearSSU2Introducers(true); }));
}

// Transport threads change addresses while others copy the record for their
// handshakes: every copy is a whole signed record, and router.info ends up
// holding the last one.
TEST_F(RouterRecord, ConcurrentChangesStaySignedAndTheLastIsSaved) {
  StartRouter();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, copies{0};
  std::thread reader([&] {
    while (!stop) {
      auto buf = Ctx().CopyRouterInfoBuffer();
      RouterInfo r(buf->data(), buf->GetBufferLen());
      if (r.IsUnreachable()) bad++;
      copies++;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < 40; n++) {
        switch ((n + t) % 6) {
          case 4: {
            RouterInfo::Introducer introducer;
            introducer.iH.Randomize();
            introducer.iTag = static_cast<uint32_t>(1 + n + 100 * t);
            introducer.iExp = static_cast<uint32_t>(i2p::util::GetSecondsSinceEpoch() + 600);
            Ctx().AddSSU2Introducer(introducer, true);
            Ctx().SetMTU(1280 + n, true);
            break;
          }
          case 5:
            Ctx().SetStatus(n % 2 ? i2p::eRouterStatusOK : i2p::eRouterStatusFirewalled);
            Ctx().ClearSSU2Introducers(true);
            break;
          case 0:
            Ctx().UpdateAddress(make_address("127.0.0." + std::to_string(1 + (n % 200))));
            break;
          case 1:
            Ctx().PublishSSU2Address(10000 + n, n % 2, true, false, 2);
            break;
          case 2:
            Ctx().UpdatePort(20000 + n * 4 + t);
            break;
          default:
            Ctx().UpdateRouterInfo();
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << copies << " copies";
  auto last = Ctx().CopyRouterInfoBuffer();
  auto saved = ReadBytes(m_Data->File("router.info"));
  ASSERT_EQ(saved.size(), last->GetBufferLen());
  EXPECT_TRUE(std::equal(saved.begin(), saved.end(), last->begin()));
}

}  // namespace
