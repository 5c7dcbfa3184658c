// The SOCKS proxy on real loopback connections, its streams going to a
// second destination joined in process that echoes them: the negotiation
// and request bytes of SOCKS 4, 4a and 5 as a raw client writes them, RESOLVE
// and the fake addresses it hands out, and the UDP ports of UDP ASSOCIATE
// (their datagrams are tests/e2e/test_SOCKSProxyNetwork.cpp's).

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <map>
#include <string>
#include <vector>

#include "SOCKSTestHelpers.h"
#include "common/LogCapture.h"
#include "destination/Destination.h"

namespace {

using namespace sockstest;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

const Bytes kNoAuth = B({5, 1, 0});
const Bytes kGranted5 = B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

class SOCKSTest : public SOCKSLinkTest {
 protected:
  // The answer to a RESOLVE of name, and whether the connection then ended.
  std::string Resolve(const std::string& name, uint16_t port = 80) {
    auto s = Dial();
    Send(*s, Cat(kNoAuth, Request5(name, port, 0xF0)));
    auto got = Read(*s, 12);
    EXPECT_TRUE(Ended(*s)) << name;
    return got.size() == 12 ? got.substr(2) : got;
  }
  static uint32_t AddressOf(const std::string& reply) {
    return reply.size() < 8 ? 0
                            : uint32_t(uint8_t(reply[4])) << 24 | uint32_t(uint8_t(reply[5])) << 16 |
                                  uint32_t(uint8_t(reply[6])) << 8 | uint8_t(reply[7]);
  }
  static std::string Dotted(uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
           std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
  }
  // A CONNECT by request bytes that reaches the echo: the stream carries "ping" back.
  bool Reaches(const Bytes& request) {
    auto s = Dial();
    NoAuth(*s);
    Send(*s, request);
    if (Hex(Read(*s, kGranted5.size())) != Hex(kGranted5)) return false;
    Send(*s, Cat(Bytes(), "ping"));
    return Read(*s, 4) == "ping";
  }
};

struct Step {
  Bytes send;
  Bytes expect;
  bool bytewise = false;
};
struct RawCase {
  const char* what;
  std::vector<Step> steps;
  bool echoes;  // else the proxy closes after the last answer
};

TEST_F(SOCKSTest, RawClientsGetTheAnswersOfTheirRequests) {
  StartProxy();
  const std::vector<RawCase> cases = {
      {"methods 0 then 2: user and password, then CONNECT",
       {{B({5, 2, 0, 2}), B({5, 2})},
        {Cat(Cat(B({1, 4}), "user"), Cat(B({4}), "pass")), B({1, 0})},
        {Request5("site.i2p", 80), kGranted5}},
       true},
      {"methods 2 then 0: none", {{B({5, 2, 2, 0}), B({5, 0})}, {Request5("site.i2p", 80), kGranted5}}, true},
      {"only method 1", {{B({5, 1, 1}), B({5, 255})}}, false},
      {"a method count of 0", {{B({5, 0}), B({5, 255})}}, false},
      {"SOCKS4a with a user ID",
       {{Cat(B({4, 1, 0, 80, 0, 0, 0, 1}), std::string("someone\0site.i2p\0", 17)),
         B({0, 90, 0, 80, 0, 0, 0, 1})}},
       true},
      {"SOCKS4a without a user ID",
       {{Cat(B({4, 1, 0x1f, 0x90, 0, 0, 0, 9, 0}), std::string("site.i2p\0", 9)), B({0, 90, 0x1f, 0x90, 0, 0, 0, 9})}},
       true},
      {"SOCKS5 CONNECT", {{kNoAuth, B({5, 0})}, {Request5("site.i2p", 80), kGranted5}}, true},
      {"a request written one byte at a time",
       {{Cat(B({5, 2, 0, 2}), Cat(B({1, 1, 'u', 1, 'p'}), Request5("site.i2p", 80))), Cat(B({5, 2, 1, 0}), kGranted5),
         true}},
       true},
      {"greeting, request and data in one write: the data comes first",
       {{Cat(Cat(kNoAuth, Request5("site.i2p", 80)), "first"), Cat(Cat(B({5, 0}), kGranted5), "first")}},
       true},
      {"BIND", {{kNoAuth, B({5, 0})}, {Request5("site.i2p", 80, 2), B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})}}, false},
      {"a name of length 0", {{kNoAuth, B({5, 0})}, {B({5, 1, 0, 3, 0, 0, 80}), B({5, 8, 0, 3, 0, 0, 80})}}, false},
      {"a name outside the overlay without upstream",
       {{kNoAuth, B({5, 0})}, {Request5("localhost", 8080), Cat(Cat(B({5, 8, 0, 3, 9}), "localhost"), B({0x1f, 0x90}))}},
       false},
      {"an overlay name nobody knows", {{kNoAuth, B({5, 0})}, {Request5("nosuch.i2p", 80), B({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})}},
       false},
      {"SOCKS5 to an IPv4 address", {{kNoAuth, B({5, 0})}, {Request5(0x7F000001, 80), B({5, 8, 0, 1, 127, 0, 0, 1, 0, 80})}},
       false},
      {"SOCKS4 to an IPv4 address", {{B({4, 1, 0, 80, 127, 0, 0, 1, 0}), B({0, 91, 0, 80, 127, 0, 0, 1})}}, false},
      {"UDP ASSOCIATE in version 4", {{B({4, 3, 0, 80}), B({0, 91, 0, 0, 0, 0, 0, 0})}}, false},
      {"version 6", {{B({6, 1, 0}), B({})}}, false},
      {"bytes after a RESOLVE request", {{Cat(Cat(kNoAuth, Request5("site.i2p", 80, 0xF0)), "x"), B({5, 0})}}, false},
      {"bytes after a UDP ASSOCIATE request",
       {{Cat(Cat(kNoAuth, Request5("site.i2p", 80, 3)), "x"), B({5, 0})}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Dial();
    for (const auto& step : c.steps) {
      if (step.bytewise) {
        for (uint8_t b : step.send) {
          Send(*s, Bytes{b});
          RunFor(2);
        }
      } else {
        Send(*s, step.send);
      }
      EXPECT_EQ(Hex(Read(*s, step.expect.size())), Hex(step.expect));
    }
    if (c.echoes) {
      Send(*s, Cat(Bytes(), "ping"));
      EXPECT_EQ(Read(*s, 4), "ping");
    } else {
      std::string extra;
      EXPECT_TRUE(Ended(*s, &extra));
      EXPECT_EQ(Hex(extra), "");
    }
  }
  // every connection that ended has left the proxy; the echoing ones hold a tunnel connection each
  EXPECT_LE(m_Proxy->GetNumHandlers(), 7u);
}

TEST_F(SOCKSTest, ResolveHandsOutAddressesThatLaterRequestsMayName) {
  StartProxy();
  testutil::LogCapture log;
  const auto first = Resolve("site.i2p", 0x1234);
  ASSERT_EQ(first.size(), 10u) << Hex(first);
  EXPECT_EQ(Hex(first.substr(0, 4)), Hex(B({5, 0, 0, 1})));
  EXPECT_EQ(uint8_t(first[4]), 255);
  EXPECT_EQ(Hex(first.substr(8)), Hex(B({0x12, 0x34})));
  EXPECT_EQ(Resolve("site.i2p", 0x1234), first);  // the same again
  const uint32_t fake = AddressOf(first);

  // as dotted text and as an IPv4 address, the request is for the name
  EXPECT_TRUE(Reaches(Request5(Dotted(fake), 80)));
  EXPECT_TRUE(log.Contains("SOCKS: Replaced " + Dotted(fake) + " to site.i2p"));
  EXPECT_TRUE(Reaches(Request5(fake, 80)));
  // any other address is refused
  const uint32_t other = fake ^ 1;
  auto s = Dial();
  NoAuth(*s);
  Send(*s, Request5(other, 81));
  auto refused = Request5(other, 81);
  refused[1] = 8;
  EXPECT_EQ(Hex(Read(*s, 10)), Hex(refused));
  EXPECT_TRUE(Ended(*s));

  // a version 4 client gets the version 5 answer
  auto v4 = Dial();
  Send(*v4, Cat(B({4, 0xF0, 0, 80, 0, 0, 0, 1, 0}), std::string("site.i2p\0", 9)));
  EXPECT_EQ(Hex(Read(*v4, 10)), Hex(Cat(Cat(B({5, 0, 0, 1}), first.substr(4, 4)), B({0, 80}))));
}

TEST_F(SOCKSTest, NamesWhoseSlotsCollideGetAddressesOfTheirOwn) {
  // two names whose hashes agree in their low 24 bits
  std::map<uint32_t, std::string> slots;
  std::string a, b;
  for (int i = 0; a.empty() && i < 1000000; i++) {
    std::string name = "n" + std::to_string(i) + ".i2p";
    auto [it, fresh] = slots.emplace(i2p::proxy::SOCKSServer::FakeAddressSlot(name), name);
    if (!fresh) {
      a = it->second;
      b = name;
    }
  }
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(i2p::proxy::SOCKSServer::FakeAddressSlot(a), i2p::proxy::SOCKSServer::FakeAddressSlot(b));
  m_Names.Add(a, Side(1)->GetIdentHash());
  m_Names.Add(b, Side(1)->GetIdentHash());
  StartProxy();

  const uint32_t ra = AddressOf(Resolve(a)), rb = AddressOf(Resolve(b));
  EXPECT_EQ(ra, i2p::proxy::SOCKSServer::FakeAddressSlot(a));
  EXPECT_NE(ra, rb);
  EXPECT_EQ(rb >> 24, 255u);
  EXPECT_EQ(AddressOf(Resolve(b)), rb);
  EXPECT_EQ(AddressOf(Resolve(a)), ra);

  // each address reaches its own name
  for (auto [address, name] : {std::pair{ra, a}, std::pair{rb, b}}) {
    EXPECT_TRUE(Reaches(Request5(Dotted(address), 80))) << name;
    auto asked = m_Names.Asked();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), name);
  }
}

TEST_F(SOCKSTest, UdpAssociationsTakePortsFromTheListenPortOn) {
  m_Names.Add("echo.i2p", Side(1)->GetIdentHash());
  const uint16_t port = PortWithFreeUdpPorts();
  ASSERT_NE(port, 0);
  StartProxy(port);

  auto associate = [&](uint16_t expected) {
    auto s = Dial();
    NoAuth(*s);
    Send(*s, Request5("echo.i2p", 5000, 3));
    EXPECT_EQ(Hex(Read(*s, 10)), Hex(B({5, 0, 0, 1, 127, 0, 0, 1, expected >> 8, expected & 0xff})));
    return s;
  };
  auto first = associate(port);
  auto second = associate(port + 1);
  // the first ends with its connection; its port is the next one handed out
  first->close();
  RunFor(100);
  auto third = associate(port);

  // the third association's tunnel has its port (datagrams are the network test's: the
  // in-process link carries no ratchet sessions, which version 3 datagrams need)
  udp::socket probe(m_PeerIo);
  probe.open(udp::v4());
  boost::system::error_code inUse;
  probe.bind(udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), inUse);
  EXPECT_EQ(inUse, boost::asio::error::address_in_use);

  // anything sent on the connection ends the association
  Send(*third, B({0}));
  EXPECT_TRUE(Ended(*third));
  Send(*second, B({0}));
  EXPECT_TRUE(Ended(*second));
  RunFor(50);
  auto again = associate(port);
}

}  // namespace
