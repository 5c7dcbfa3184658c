#ifndef DATA_NETWORK_SETTINGS_H
#define DATA_NETWORK_SETTINGS_H

// Process-wide settings that decide which router records are usable: the
// network id the records must carry and whether their hosts are checked
// against the reserved address ranges. The router context and the transports
// own the options and forward them here; records only read them. Both values
// are atomics, so they may be changed while records are parsed.

#include <boost/asio/ip/address.hpp>

namespace i2p {
namespace data {

constexpr int DEFAULT_NETID = 2;  // the main network

void SetNetID(int netID);
int GetNetID();

// On by default.
void SetCheckReserved(bool check);
bool IsCheckReserved();

// True only while the check is on and host lies in a reserved range.
bool IsInReservedRange(const boost::asio::ip::address& host);

}  // namespace data
}  // namespace i2p

#endif
