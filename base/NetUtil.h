#ifndef BASE_NET_UTIL_H
#define BASE_NET_UTIL_H

// Questions about the host's interfaces and about addresses: interface MTUs,
// the address of a named interface, the host's Yggdrasil and clearnet IPv6
// addresses, reserved (non-routable) ranges and ports the router must not pick.
// Nothing here throws; failures are logged and give a fallback result.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace i2p {
namespace util {
namespace net {

// One entry of the host's interface-address list. An interface appears once per
// address it holds, and may appear with no IP address at all (link layer).
struct InterfaceEntry {
  std::string name;
  std::optional<boost::asio::ip::address> address;  // IPv4 or IPv6 only
  std::optional<int> mtu;  // used by StaticInterfaceTable; absent: unreadable
};

// Where the interface look-ups read from. The default is the operating
// system's list; tests hand in a fixed table.
class InterfaceTable {
 public:
  virtual ~InterfaceTable() = default;
  // The entries in the system's order; false with a reason when the list
  // cannot be read.
  virtual bool Read(std::vector<InterfaceEntry>& entries, std::string& error) const = 0;
  // The MTU of the entry's interface, asked through a socket of its address's
  // family; absent when it cannot be read (the reason is logged).
  virtual std::optional<int> ReadMTU(const InterfaceEntry& entry) const = 0;
};

// getifaddrs for the list, SIOCGIFMTU for the MTU.
const InterfaceTable& SystemInterfaces();

class StaticInterfaceTable : public InterfaceTable {
 public:
  explicit StaticInterfaceTable(std::vector<InterfaceEntry> entries)
      : m_Entries(std::move(entries)) {}
  bool Read(std::vector<InterfaceEntry>& entries, std::string&) const override {
    entries = m_Entries;
    return true;
  }
  std::optional<int> ReadMTU(const InterfaceEntry& entry) const override { return entry.mtu; }

 private:
  std::vector<InterfaceEntry> m_Entries;
};

// MTU of the interface holding localAddress; 1280 (IPv6) or 620 (IPv4) when
// it cannot be found or read.
int GetMTU(const boost::asio::ip::address& localAddress,
           const InterfaceTable& table = SystemInterfaces());
int GetMTUUnix(const boost::asio::ip::address& localAddress, int fallback,
               const InterfaceTable& table = SystemInterfaces());
// The largest MTU worth using from an IPv6 address: tunnel brokers' prefixes
// carry less than Ethernet.
int GetMaxMTU(const boost::asio::ip::address_v6& localAddress);

// The first address of the wanted family on the named interface; ::1 or
// 127.0.0.1 when there is none.
boost::asio::ip::address GetInterfaceAddress(const std::string& ifname, bool ipv6,
                                             const InterfaceTable& table = SystemInterfaces());
// The first interface address in 200::/7, else ::.
boost::asio::ip::address_v6 GetYggdrasilAddress(const InterfaceTable& table = SystemInterfaces());
// The first interface address that may be reached from the internet, else ::.
boost::asio::ip::address_v6 GetClearnetIPV6Address(
    const InterfaceTable& table = SystemInterfaces());

// True when an interface holds the address and its MTU can be read.
bool IsLocalAddress(const boost::asio::ip::address& address,
                    const InterfaceTable& table = SystemInterfaces());
bool IsYggdrasilAddress(const boost::asio::ip::address& address);
bool IsYggdrasilAddress(const boost::asio::ip::address_v6& address);
// Non-routable ranges; the unspecified addresses are not counted as reserved.
bool IsInReservedRange(const boost::asio::ip::address& address);
bool IsPortInReservedRange(uint16_t port);

}  // namespace net
}  // namespace util
}  // namespace i2p

#endif
