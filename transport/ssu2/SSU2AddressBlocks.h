#ifndef TRANSPORT_SSU2_SSU2_ADDRESS_BLOCKS_H
#define TRANSPORT_SSU2_SSU2_ADDRESS_BLOCKS_H

// The blocks that tie a session to the router's view of the network: the
// DateTime block (rounded seconds of network time), the Address block (an
// endpoint as the peer sees it) and the RouterInfo block (a record, gzipped
// only when it does not fit as it is). Writers return the bytes written, 0
// when nothing fits.

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "data/RouterInfo.h"

namespace i2p {
namespace transport {

constexpr size_t SSU2_DATETIME_BLOCK_SIZE = 7;
constexpr size_t SSU2_MAX_EXTRACTED_ROUTERINFO_SIZE = 3072;
constexpr uint8_t SSU2_ROUTERINFO_FLAG_GZIP = 0x02;  // of a RouterInfo block

// The current network time as (milliseconds + 500) / 1000.
size_t CreateDateTimeBlock(uint8_t* buf, size_t room);

// Port (big-endian) and the 4 or 16 address bytes: 6 or 18.
size_t CreateEndpoint(uint8_t* buf, size_t room, const boost::asio::ip::udp::endpoint& ep);
bool ExtractEndpoint(const uint8_t* buf, size_t len, boost::asio::ip::udp::endpoint& ep);
size_t CreateAddressBlock(uint8_t* buf, size_t room, const boost::asio::ip::udp::endpoint& ep);

size_t CreateRouterInfoBlock(uint8_t* buf, size_t room,
                             const std::shared_ptr<const i2p::data::RouterInfo::Buffer>& record);
size_t CreateRouterInfoBlock(uint8_t* buf, size_t room, const std::shared_ptr<const i2p::data::RouterInfo>& record);
// The record of a RouterInfo block body (flags, fragment info, record),
// parsed even when invalid: the caller checks it. Empty when the body is too
// short, too long or does not inflate within 3072 bytes.
std::shared_ptr<i2p::data::RouterInfo> ExtractRouterInfo(const uint8_t* buf, size_t len);

}  // namespace transport
}  // namespace i2p

#endif
