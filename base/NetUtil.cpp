/*
 * Answers questions about the host's network interfaces and sorts IP addresses and ports into
 * known ranges. An interface look-up reads a fresh list from an InterfaceTable and walks it in the
 * table's order, so the first match wins and no list is kept between calls. MTU questions then go
 * back to the same table with the matched entry. A look-up that fails, catches an exception or
 * matches nothing gives a fallback value rather than an error. The range tests use only the
 * address bytes and fixed tables built on first use.
 */
#include "base/NetUtil.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>

#include "base/Log.h"

namespace i2p {
namespace util {
namespace net {

namespace ip = boost::asio::ip;

namespace {

// Holds no state, so one shared instance can serve all callers.
class SystemInterfaceTable : public InterfaceTable {
 public:
  bool Read(std::vector<InterfaceEntry>& entries, std::string& error) const override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == -1) {
      error = std::strerror(errno);
      return false;
    }
    // Frees the list on every way out, including an exception from the string copy or push_back
    // below.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);
    // Cleared only once getifaddrs has succeeded, so a failed read leaves the caller's vector as
    // it was.
    entries.clear();
    for (ifaddrs* cur = list; cur; cur = cur->ifa_next) {
      InterfaceEntry e;
      e.name = cur->ifa_name ? cur->ifa_name : "";
      if (cur->ifa_addr && cur->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(cur->ifa_addr);
        ip::address_v4::bytes_type b;
        // sin_addr is already in network order, which is what bytes_type expects, so the bytes are
        // copied unswapped.
        std::memcpy(b.data(), &sin->sin_addr, b.size());
        e.address = ip::address_v4(b);
      } else if (cur->ifa_addr && cur->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(cur->ifa_addr);
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, b.size());
        // The scope id in sin6 is not carried over: a link-local address is stored with scope 0,
        // which is why SameAddress compares bytes alone.
        e.address = ip::address_v6(b);
      }
      // Entries of other families are kept with a name but no address, so look-ups must test
      // address before using it.
      entries.push_back(std::move(e));
    }
    return true;
  }

  std::optional<int> ReadMTU(const InterfaceEntry& entry) const override {
    // An entry without an address is asked about through an IPv4 socket.
    int family = entry.address && entry.address->is_v6() ? AF_INET6 : AF_INET;
    int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) {
      LogPrint(eLogError, "NetIface: Failed to create datagram socket");
      return std::nullopt;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, entry.name.c_str(), IFNAMSIZ - 1);  // room for the zero
    std::optional<int> mtu;
    if (ioctl(fd, SIOCGIFMTU, &ifr) >= 0)
      mtu = ifr.ifr_mtu;
    else
      LogPrint(eLogError, "NetIface: Failed to run ioctl: ", std::strerror(errno));
    // Closed after the ioctl's errno has been logged, since close may change errno. No path
    // between the socket call and here returns early, so the descriptor is not leaked.
    close(fd);
    return mtu;
  }
};

// Compares the address bytes only: a scope id on a link-local address does
// not make it another address.
bool SameAddress(const ip::address& a, const ip::address& b) {
  if (a.is_v4() && b.is_v4()) return a.to_v4() == b.to_v4();
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return false;
}

// Returns the first IPv6 entry whose bytes pass the test. A failed read, an exception and a list
// without a match all end in the same warning and the unspecified address ::, so callers check for
// that value.
ip::address_v6 FindIPv6Address(const InterfaceTable& table,
                               const std::function<bool(const ip::address_v6::bytes_type&)>& test) {
  try {
    std::vector<InterfaceEntry> entries;
    std::string error;
    if (table.Read(entries, error))
      for (const auto& e : entries)
        if (e.address && e.address->is_v6() && test(e.address->to_v6().to_bytes()))
          return e.address->to_v6();
  } catch (const std::exception& ex) {
    LogPrint(eLogError, "NetIface: Exception while searching ipv6 address using ifaddr: ",
             ex.what());
  }
  LogPrint(eLogWarning, "NetIface: Interface with ipv6 network address not found");
  return ip::address_v6();
}

bool IsYggdrasilBytes(const ip::address_v6::bytes_type& b) { return b[0] == 0x02 || b[0] == 0x03; }

// Global unicast (2000::/4) and the fc00::-ffff:: block, less link-local and
// multicast, which no host outside the link can reach.
bool IsClearnetBytes(const ip::address_v6::bytes_type& b) {
  if (b[0] >= 0x20 && b[0] <= 0x2F) return true;
  if (b[0] < 0xFC) return false;
  if (b[0] == 0xFF) return false;  // ff00::/8
  // The mask keeps the top two bits of the second byte, completing the ten-bit prefix: fe9a::
  // gives 0x9A & 0xC0 = 0x80 and is rejected, while fec0:: gives 0xC0 and passes.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  return true;
}

using V4Range = std::pair<uint32_t, uint32_t>;
using V6Range = std::pair<ip::address_v6::bytes_type, ip::address_v6::bytes_type>;

constexpr uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}

const std::vector<V4Range>& ReservedIPv4Ranges() {
  static const std::vector<V4Range> ranges = {
      {V4(0, 0, 0, 0), V4(0, 255, 255, 255)},
      {V4(10, 0, 0, 0), V4(10, 255, 255, 255)},
      {V4(100, 64, 0, 0), V4(100, 127, 255, 255)},
      {V4(127, 0, 0, 0), V4(127, 255, 255, 255)},
      {V4(169, 254, 0, 0), V4(169, 254, 255, 255)},
      {V4(172, 16, 0, 0), V4(172, 31, 255, 255)},
      {V4(192, 0, 0, 0), V4(192, 0, 0, 255)},
      {V4(192, 0, 2, 0), V4(192, 0, 2, 255)},
      {V4(192, 88, 99, 0), V4(192, 88, 99, 255)},
      {V4(192, 168, 0, 0), V4(192, 168, 255, 255)},
      {V4(198, 18, 0, 0), V4(198, 19, 255, 255)},
      {V4(198, 51, 100, 0), V4(198, 51, 100, 255)},
      {V4(203, 0, 113, 0), V4(203, 0, 113, 255)},
      {V4(224, 0, 0, 0), V4(255, 255, 255, 255)},
  };
  return ranges;
}

const std::vector<V6Range>& ReservedIPv6Ranges() {
  static const std::vector<V6Range> ranges = [] {
    const std::pair<const char*, const char*> text[] = {
        {"64:ff9b::", "64:ff9b:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"ff00::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::", "::"},
        {"::1", "::1"},
    };
    // The text is parsed once, on the first call. make_address_v6 throws on a malformed literal,
    // so a new row must be a valid address.
    std::vector<V6Range> r;
    for (const auto& [from, to] : text)
      r.emplace_back(ip::make_address_v6(from).to_bytes(), ip::make_address_v6(to).to_bytes());
    return r;
  }();
  return ranges;
}

}  // namespace

const InterfaceTable& SystemInterfaces() {
  static const SystemInterfaceTable table;
  return table;
}

int GetMTU(const ip::address& localAddress, const InterfaceTable& table) {
  // 1280 is the smallest MTU that IPv6 allows a link to have.
  return GetMTUUnix(localAddress, localAddress.is_v6() ? 1280 : 620, table);
}

// The fallback covers an unreadable list, an exception, an address no interface holds and an MTU
// that cannot be read. The caller chooses it, so it can also serve as a marker, as in
// IsLocalAddress.
int GetMTUUnix(const ip::address& localAddress, int fallback, const InterfaceTable& table) {
  std::vector<InterfaceEntry> entries;
  std::string error;
  try {
    if (!table.Read(entries, error)) {
      LogPrint(eLogError, "NetIface: Can't call getifaddrs(): ", error);
      return fallback;
    }
    for (const auto& e : entries) {
      if (!e.address || !SameAddress(*e.address, localAddress)) continue;
      auto mtu = table.ReadMTU(e);
      // The first matching entry decides; a later entry with the same address is not tried when
      // its MTU cannot be read.
      return mtu ? *mtu : fallback;
    }
  } catch (const std::exception& ex) {
    LogPrint(eLogError, "NetIface: Exception while searching MTU: ", ex.what());
    return fallback;
  }
  LogPrint(eLogWarning, "NetIface: Interface for local address", localAddress.to_string(),
           " not found");
  return fallback;
}

int GetMaxMTU(const ip::address_v6& localAddress) {
  static constexpr uint8_t kHurricaneElectric[] = {0x20, 0x01, 0x04, 0x70};  // 2001:470::/32
  static constexpr uint8_t kTunnelBroker2[] = {0x26, 0x00, 0x70, 0xFF};      // 2600:70ff::/32
  auto b = localAddress.to_bytes();
  // Four bytes are the whole /32 prefix: 2001:470:1f0a::1 begins 20 01 04 70 and gives 1480, which
  // is 1500 less the 20-byte IPv4 header of a tunnel.
  if (!std::memcmp(b.data(), kHurricaneElectric, 4) || !std::memcmp(b.data(), kTunnelBroker2, 4))
    return 1480;
  return 1500;
}

// An interface has one entry per address, so name and family must both match. The loopback
// fallback is a usable address, and only the log tells it from a real match.
ip::address GetInterfaceAddress(const std::string& ifname, bool ipv6,
                                const InterfaceTable& table) {
  try {
    std::vector<InterfaceEntry> entries;
    std::string error;
    if (table.Read(entries, error))
      for (const auto& e : entries)
        if (e.name == ifname && e.address && e.address->is_v6() == ipv6) return *e.address;
  } catch (const std::exception& ex) {
    LogPrint(eLogError, "NetIface: Exception while searching address using ifaddr: ", ex.what());
  }
  LogPrint(eLogWarning, "NetIface: Cannot find ", ipv6 ? "IPv6" : "IPv4",
           " address for interface ", ifname);
  return ipv6 ? ip::address(ip::address_v6::loopback()) : ip::address(ip::address_v4::loopback());
}

ip::address_v6 GetYggdrasilAddress(const InterfaceTable& table) {
  return FindIPv6Address(table, IsYggdrasilBytes);
}

ip::address_v6 GetClearnetIPV6Address(const InterfaceTable& table) {
  return FindIPv6Address(table, IsClearnetBytes);
}

bool IsLocalAddress(const ip::address& address, const InterfaceTable& table) {
  // With 0 as the fallback, every failure gives 0 and only an MTU actually read is positive.
  return GetMTUUnix(address, 0, table) > 0;
}

bool IsYggdrasilAddress(const ip::address_v6& address) {
  return IsYggdrasilBytes(address.to_bytes());
}

bool IsYggdrasilAddress(const ip::address& address) {
  // The family is tested first because to_v6() throws on an IPv4 address.
  return address.is_v6() && IsYggdrasilAddress(address.to_v6());
}

bool IsInReservedRange(const ip::address& address) {
  if (address.is_unspecified()) return false;
  if (address.is_v4()) {
    uint32_t a = address.to_v4().to_uint();
    for (const auto& [from, to] : ReservedIPv4Ranges())
      if (a >= from && a <= to) return true;
    return false;
  }
  // Arrays compare byte by byte from the front, which for network-order bytes is the numeric order
  // of the addresses.
  auto b = address.to_v6().to_bytes();
  for (const auto& [from, to] : ReservedIPv6Ranges())
    if (b >= from && b <= to) return true;
  return IsYggdrasilBytes(b);
}

// Matches listed ports exactly, not the spans between them: 10050 and 10051 are reserved, 10052 is
// not.
bool IsPortInReservedRange(uint16_t port) {
  static const std::unordered_set<uint16_t> ports = {
      9119,  9150,  9306,  9312,  9389,  9418,  9535,  9536,  9695,  9800,  9899,  10000,
      10050, 10051, 10110, 10212, 10933, 11001, 11112, 11235, 11371, 12222, 12223, 13075,
      13400, 13720, 13721, 13724, 13782, 13783, 13785, 13786, 15345, 17224, 17225, 17500,
      18104, 19788, 19812, 19813, 19814, 19999, 20000, 24465, 24554, 26000, 27000, 27001,
      27002, 27003, 27004, 27005, 27006, 27007, 27008, 27009, 28000,
  };
  return ports.count(port) > 0;
}

}  // namespace net
}  // namespace util
}  // namespace i2p
