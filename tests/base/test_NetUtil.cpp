/*
 * Pins down the address, port and MTU helpers of the net namespace against fixed tables of inputs.
 * The range tests call pure functions, while the lookup tests pass in an InterfaceTable, so their
 * results depend on listed entries and not on the machine. SampleHost supplies the usual table,
 * FailingTable and ThrowingTable stand for a host whose interface list cannot be had, and a
 * LogCapture set up before the lookups catches the messages they write. The last test leaves the
 * table argument out and asks the real system about its loopback interface.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/NetUtil.h"
#include "common/LogCapture.h"

namespace net = i2p::util::net;
using boost::asio::ip::address;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v6;

namespace {

// Leaving out addr gives an entry with a name but no address, as for a link-layer record. Leaving
// out mtu gives an entry whose MTU counts as unreadable. The address text must be valid, because
// make_address throws on text it cannot parse.
net::InterfaceEntry Entry(const char* name, const char* addr = nullptr,
                          std::optional<int> mtu = std::nullopt) {
  net::InterfaceEntry e;
  e.name = name;
  if (addr) e.address = make_address(addr);
  e.mtu = mtu;
  return e;
}

// A host with a loopback, an Ethernet card holding addresses of both families,
// a Yggdrasil tunnel and a card whose MTU cannot be read. Link-layer entries
// (no IP address) are mixed in as getifaddrs reports them.
net::StaticInterfaceTable SampleHost() {
  return net::StaticInterfaceTable({
      Entry("lo"),
      Entry("lo", "127.0.0.1", 65536),
      Entry("lo", "::1", 65536),
      Entry("eth0"),
      Entry("eth0", "::ffff:198.51.100.9", 1400),  // same bytes as an IPv4 address below
      Entry("eth0", "fe80::fc:ff:fe00:1", 1400),
      Entry("eth0", "ff02::1", 1400),
      Entry("eth0", "192.0.2.2", 1400),
      Entry("eth0", "2a01:4f8::5", 1400),
      Entry("ygg0", "301:1234::1", 9000),
      Entry("wlan0", "198.51.100.9", 1492),
      Entry("broken", "10.1.1.1", std::nullopt),
  });
}

// Reports failure through the return value and the error text. ReadMTU still answers 1500, so a
// lookup that carried on after the failed Read could not be mistaken for one that took the 620
// fallback.
class FailingTable : public net::InterfaceTable {
 public:
  bool Read(std::vector<net::InterfaceEntry>&, std::string& error) const override {
    error = "Operation not permitted";
    return false;
  }
  std::optional<int> ReadMTU(const net::InterfaceEntry&) const override { return 1500; }
};

// Fails by throwing instead of returning false. The lookups are expected to catch this themselves
// and give their usual fallback, so an exception that reaches the test makes it fail.
class ThrowingTable : public net::InterfaceTable {
 public:
  bool Read(std::vector<net::InterfaceEntry>&, std::string&) const override {
    throw std::runtime_error("list exploded");
  }
  std::optional<int> ReadMTU(const net::InterfaceEntry&) const override { return 1500; }
};

}  // namespace

TEST(NetUtil, ReservedIPv4RangeBoundaries) {
  struct {
    const char* addr;
    bool reserved;
  } cases[] = {
      {"0.0.0.0", false},  // unspecified, although inside 0.0.0.0/8
      {"0.0.0.1", true},          {"0.255.255.255", true},    {"1.0.0.0", false},
      {"9.255.255.255", false},   {"10.0.0.0", true},         {"10.255.255.255", true},
      {"11.0.0.0", false},        {"100.63.255.255", false},  {"100.64.0.0", true},
      {"100.127.255.255", true},  {"100.128.0.0", false},     {"126.255.255.255", false},
      {"127.0.0.0", true},        {"127.255.255.255", true},  {"128.0.0.0", false},
      {"169.253.255.255", false}, {"169.254.0.0", true},      {"169.254.255.255", true},
      {"169.255.0.0", false},     {"172.15.255.255", false},  {"172.16.0.0", true},
      {"172.31.255.255", true},   {"172.32.0.0", false},      {"191.255.255.255", false},
      {"192.0.0.0", true},        {"192.0.0.255", true},      {"192.0.1.0", false},
      {"192.0.1.255", false},     {"192.0.2.0", true},        {"192.0.2.255", true},
      {"192.0.3.0", false},       {"192.88.98.255", false},   {"192.88.99.0", true},
      {"192.88.99.255", true},    {"192.88.100.0", false},    {"192.167.255.255", false},
      {"192.168.0.0", true},      {"192.168.255.255", true},  {"192.169.0.0", false},
      {"198.17.255.255", false},  {"198.18.0.0", true},       {"198.19.255.255", true},
      {"198.20.0.0", false},      {"198.51.99.255", false},   {"198.51.100.0", true},
      {"198.51.100.255", true},   {"198.51.101.0", false},    {"203.0.112.255", false},
      {"203.0.113.0", true},      {"203.0.113.255", true},    {"203.0.114.0", false},
      {"223.255.255.255", false}, {"224.0.0.0", true},        {"239.255.255.255", true},
      {"255.255.255.255", true},  {"8.8.8.8", false},         {"185.1.2.3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::IsInReservedRange(make_address(c.addr)), c.reserved) << c.addr;
}

TEST(NetUtil, ReservedIPv6RangeBoundaries) {
  // Same method for IPv6, where prefixes need not end on a byte boundary. 200::/7 fixes seven
  // bits, so first bytes 0x02 and 0x03 are both inside and 400:: is outside. fe80::/10 runs up to
  // febf:..., which leaves fec0:: free.
  struct {
    const char* addr;
    bool reserved;
  } cases[] = {
      {"::", false},  // unspecified
      {"::1", true},
      {"::2", false},
      {"64:ff9a:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"64:ff9b::", true},
      {"64:ff9b::c000:201", true},
      {"64:ff9b:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"64:ff9c::", false},
      {"1ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"200::", true},  // Yggdrasil, 200::/7
      {"300::1", true},
      {"3ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"400::", false},
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db8::", true},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db9::", false},
      {"2001:470::1", false},
      {"2a01:4f8::5", false},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fc00::", true},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe00::", false},
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fe80::", true},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fec0::", false},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"ff00::", true},
      {"ff02::1", true},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::IsInReservedRange(make_address(c.addr)), c.reserved) << c.addr;
}

TEST(NetUtil, ReservedPortsAreExactlyTheListedOnes) {
  // Must stay in ascending order, because the scan below collects ports from low to high and the
  // two vectors are compared element by element.
  std::vector<int> expected = {
      9119,  9150,  9306,  9312,  9389,  9418,  9535,  9536,  9695,  9800,  9899,  10000,
      10050, 10051, 10110, 10212, 10933, 11001, 11112, 11235, 11371, 12222, 12223, 13075,
      13400, 13720, 13721, 13724, 13782, 13783, 13785, 13786, 15345, 17224, 17225, 17500,
      18104, 19788, 19812, 19813, 19814, 19999, 20000, 24465, 24554, 26000, 27000, 27001,
      27002, 27003, 27004, 27005, 27006, 27007, 27008, 27009, 28000};
  std::vector<int> found;
  // The counter is an int because a uint16_t would wrap from 65535 to 0 and the loop would never
  // end.
  for (int p = 0; p <= 65535; ++p)
    if (net::IsPortInReservedRange(static_cast<uint16_t>(p))) found.push_back(p);
  EXPECT_EQ(found, expected);
}

TEST(NetUtil, MaxMTUOfTunnelBrokerPrefixes) {
  // Two /32 prefixes, 2001:470 and 2600:70ff, give 1480, which is 1500 less the 20 bytes of an
  // IPv4 header around tunnelled IPv6. The neighbours on both sides, such as 2001:46f and
  // 2001:471, must keep 1500, so the whole second group has to be compared.
  struct {
    const char* addr;
    int mtu;
  } cases[] = {
      {"2001:470:1::1", 1480}, {"2001:470::", 1480},   {"2001:470:ffff::1", 1480},
      {"2600:70ff::1", 1480},  {"2001:471::1", 1500},  {"2001:46f:ffff::1", 1500},
      {"2600:70fe::1", 1500},  {"2600:7100::1", 1500}, {"2a01:4f8::5", 1500},
      {"::1", 1500},
  };
  for (const auto& c : cases) EXPECT_EQ(net::GetMaxMTU(make_address_v6(c.addr)), c.mtu) << c.addr;
}

TEST(NetUtil, YggdrasilAddressTest) {
  // The mesh range is 200::/7, so the first byte decides: 200::1 starts with 0x02 and 3ff::1 with
  // 0x03, while 400::1 and 1ff::1 start with 0x04 and 0x01.
  EXPECT_TRUE(net::IsYggdrasilAddress(make_address("200::1")));
  EXPECT_TRUE(net::IsYggdrasilAddress(make_address("3ff::1")));
  EXPECT_FALSE(net::IsYggdrasilAddress(make_address("400::1")));
  EXPECT_FALSE(net::IsYggdrasilAddress(make_address("1ff::1")));
  // The first byte of 2.1.1.1 is 0x02, but an IPv4 address is never a mesh address.
  EXPECT_FALSE(net::IsYggdrasilAddress(make_address("2.1.1.1")));
  EXPECT_FALSE(net::IsYggdrasilAddress(make_address("3.1.1.1")));
}

TEST(NetUtil, MTUFromInterfaceTable) {
  testutil::LogCapture log;
  auto host = SampleHost();
  EXPECT_EQ(net::GetMTU(make_address("192.0.2.2"), host), 1400);
  EXPECT_EQ(net::GetMTU(make_address("2a01:4f8::5"), host), 1400);
  EXPECT_EQ(net::GetMTU(make_address("127.0.0.1"), host), 65536);
  EXPECT_EQ(net::GetMTU(make_address("301:1234::1"), host), 9000);
  // The IPv4-mapped entry comes first but belongs to another family.
  EXPECT_EQ(net::GetMTU(make_address("198.51.100.9"), host), 1492);
  // A scope id does not hide the interface holding a link-local address.
  EXPECT_EQ(net::GetMTU(make_address("fe80::fc:ff:fe00:1%1"), host), 1400);

  // Nobody holds these: the per-family fallback and a warning.
  EXPECT_EQ(net::GetMTU(make_address("10.9.9.9"), host), 620);
  // The fallback follows the family of the address asked for: 620 for IPv4 and 1280, the smallest
  // MTU IPv6 allows on a link, for IPv6.
  EXPECT_EQ(net::GetMTU(make_address("2a02::1"), host), 1280);
  EXPECT_TRUE(log.WaitFor("NetIface: Interface for local address10.9.9.9 not found"));
  EXPECT_TRUE(log.WaitFor("NetIface: Interface for local address2a02::1 not found"));

  // Held, but the MTU cannot be read.
  EXPECT_EQ(net::GetMTU(make_address("10.1.1.1"), host), 620);
  // Here the caller supplies the fallback. 777 is neither an MTU in the table nor one of the
  // per-family defaults, so it can only have come from the argument.
  EXPECT_EQ(net::GetMTUUnix(make_address("10.1.1.1"), 777, host), 777);

  EXPECT_EQ(net::GetMTU(make_address("192.0.2.2"), FailingTable()), 620);
  EXPECT_TRUE(log.WaitFor("NetIface: Can't call getifaddrs(): Operation not permitted"));
  // An exception ends in the same per-family fallback as a failed read, here 1280 because ::1 is
  // IPv6.
  EXPECT_EQ(net::GetMTU(make_address("::1"), ThrowingTable()), 1280);
}

TEST(NetUtil, LocalAddressNeedsAReadableMTU) {
  testutil::LogCapture log;
  auto host = SampleHost();
  EXPECT_TRUE(net::IsLocalAddress(make_address("192.0.2.2"), host));
  EXPECT_TRUE(net::IsLocalAddress(make_address("::1"), host));
  EXPECT_FALSE(net::IsLocalAddress(make_address("10.1.1.1"), host));  // MTU unreadable
  EXPECT_FALSE(net::IsLocalAddress(make_address("8.8.8.8"), host));
  // With no interface list nothing can be confirmed, so the answer is false even for an address
  // SampleHost holds.
  EXPECT_FALSE(net::IsLocalAddress(make_address("192.0.2.2"), FailingTable()));
}

TEST(NetUtil, InterfaceAddressByName) {
  testutil::LogCapture log;
  auto host = SampleHost();
  // The mapped entry ahead of it holds an IPv6 address object, so a search for IPv4 passes over it
  // and stops at 192.0.2.2.
  EXPECT_EQ(net::GetInterfaceAddress("eth0", false, host), make_address("192.0.2.2"));
  // The first IPv6 entry in table order wins, with no preference for a global address over a
  // mapped or link-local one.
  EXPECT_EQ(net::GetInterfaceAddress("eth0", true, host), make_address("::ffff:198.51.100.9"));
  EXPECT_EQ(net::GetInterfaceAddress("wlan0", false, host), make_address("198.51.100.9"));
  EXPECT_EQ(net::GetInterfaceAddress("lo", true, host), make_address("::1"));

  // Names match exactly; a missing family or interface gives loopback.
  EXPECT_EQ(net::GetInterfaceAddress("eth", false, host), make_address("127.0.0.1"));
  // "eth" is a prefix of eth0 and eth0 is a prefix of "eth00", so the pair catches a comparison
  // cut short at either name's length.
  EXPECT_EQ(net::GetInterfaceAddress("eth00", true, host), make_address("::1"));
  // ygg0 exists but has only an IPv6 address, which must not be returned when IPv4 was asked for.
  EXPECT_EQ(net::GetInterfaceAddress("ygg0", false, host), make_address("127.0.0.1"));
  EXPECT_TRUE(log.WaitFor("NetIface: Cannot find IPv4 address for interface ygg0"));
  EXPECT_EQ(net::GetInterfaceAddress("missing", true, host), make_address("::1"));
  EXPECT_TRUE(log.WaitFor("NetIface: Cannot find IPv6 address for interface missing"));

  EXPECT_EQ(net::GetInterfaceAddress("eth0", false, FailingTable()), make_address("127.0.0.1"));
  EXPECT_EQ(net::GetInterfaceAddress("eth0", true, ThrowingTable()), make_address("::1"));
  EXPECT_TRUE(log.WaitFor("NetIface: Exception while searching address using ifaddr: list exploded"));
}

TEST(NetUtil, YggdrasilAndClearnetLookups) {
  testutil::LogCapture log;
  auto host = SampleHost();
  EXPECT_EQ(net::GetYggdrasilAddress(host), make_address_v6("301:1234::1"));
  // fe80:: and ff02:: come first on eth0 but cannot be reached from outside the link.
  EXPECT_EQ(net::GetClearnetIPV6Address(host), make_address_v6("2a01:4f8::5"));

  // Holds nothing either lookup may return: a link-local, a multicast, an IPv4 and a loopback
  // address. The unspecified address is how both lookups say that they found nothing.
  net::StaticInterfaceTable linkOnly({Entry("eth0", "fe80::1", 1500), Entry("eth0", "ff02::1", 1500),
                                      Entry("eth0", "192.0.2.2", 1500), Entry("lo", "::1", 65536)});
  EXPECT_TRUE(net::GetClearnetIPV6Address(linkOnly).is_unspecified());
  EXPECT_TRUE(log.WaitFor("NetIface: Interface with ipv6 network address not found"));
  EXPECT_TRUE(net::GetYggdrasilAddress(linkOnly).is_unspecified());

  EXPECT_TRUE(net::GetYggdrasilAddress(ThrowingTable()).is_unspecified());
  EXPECT_TRUE(log.WaitFor(
      "NetIface: Exception while searching ipv6 address using ifaddr: list exploded"));
  EXPECT_TRUE(net::GetClearnetIPV6Address(FailingTable()).is_unspecified());
}

TEST(NetUtil, ClearnetFirstByteRanges) {
  // Accepted first bytes are 0x20 to 0x2f and 0xfc to 0xfe, less fe80::/10. So 2fff::1 passes and
  // 3000::1 does not, and fe7f::1 and fec0::1 pass on either side of the link-local block. fc00::1
  // and fd00::2 count here although IsInReservedRange calls their range reserved, so the two
  // functions cannot stand in for each other.
  struct {
    const char* addr;
    bool clearnet;
  } cases[] = {
      {"2000::1", true},   {"2fff::1", true},  {"1fff::1", false}, {"3000::1", false},
      {"300::1", false},   {"fbff::1", false}, {"fc00::1", true},  {"fd00::2", true},
      {"fe7f::1", true},   {"fe80::1", false}, {"febf::1", false}, {"fec0::1", true},
      {"ff00::1", false},  {"ff02::1", false}, {"ffff::1", false}, {"::1", false},
  };
  testutil::LogCapture log;
  for (const auto& c : cases) {
    // A table with one entry ties the result to that address alone, with no other candidate to
    // hide a wrong refusal.
    net::StaticInterfaceTable one({Entry("if0", c.addr, 1500)});
    auto found = net::GetClearnetIPV6Address(one);
    EXPECT_EQ(!found.is_unspecified(), c.clearnet) << c.addr;
    if (c.clearnet) {
      EXPECT_EQ(found, make_address_v6(c.addr));
    }
  }
}

TEST(NetUtil, RealLoopbackInterface) {
#if defined(__APPLE__)
  const char* lo = "lo0";
#else
  const char* lo = "lo";
#endif
  EXPECT_EQ(net::GetInterfaceAddress(lo, false), make_address("127.0.0.1"));
  EXPECT_TRUE(net::IsLocalAddress(make_address("127.0.0.1")));
  int mtu = net::GetMTU(make_address("127.0.0.1"));
  // 620 is the IPv4 fallback, so a larger value shows that the MTU was really read from the
  // interface.
  EXPECT_GT(mtu, 620);
  std::ifstream sys(std::string("/sys/class/net/") + lo + "/mtu");
  int sysMtu = 0;
  // Extraction fails when the file does not exist, as on macOS, and the comparison is then left
  // out instead of failing.
  if (sys >> sysMtu) {
    EXPECT_EQ(mtu, sysMtu);  // the kernel's own account, where it is exposed
  }
  EXPECT_FALSE(net::IsLocalAddress(make_address("203.0.113.77")));
}
