#ifndef I2NP_I2NP_BUILDERS_H
#define I2NP_I2NP_BUILDERS_H

// Builders of complete I2NP messages: header filled, checksum computed.
// A builder returns an empty pointer when its message cannot be made whole
// (it would not fit its buffer, or a record is missing); the caller drops it.
// Lease-set stores are in I2NPLeaseSetBuilders.h.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "data/Tag.h"
#include "i2np/I2NPProtocol.h"

namespace i2p {
namespace data {
class RouterInfo;
}
class I2NPTunnelView;

// DatabaseLookup flags
constexpr uint8_t DATABASE_LOOKUP_DELIVERY_FLAG = 0x01;
constexpr uint8_t DATABASE_LOOKUP_ENCRYPTION_FLAG = 0x02;
constexpr uint8_t DATABASE_LOOKUP_ECIES_FLAG = 0x10;
constexpr uint8_t DATABASE_LOOKUP_TYPE_FLAGS_MASK = 0x0C;
constexpr uint8_t DATABASE_LOOKUP_TYPE_NORMAL_LOOKUP = 0;
constexpr uint8_t DATABASE_LOOKUP_TYPE_LEASESET_LOOKUP = 0x04;
constexpr uint8_t DATABASE_LOOKUP_TYPE_ROUTERINFO_LOOKUP = 0x08;
constexpr uint8_t DATABASE_LOOKUP_TYPE_EXPLORATORY_LOOKUP = 0x0C;

// DatabaseStore header
constexpr size_t DATABASE_STORE_KEY_OFFSET = 0;
constexpr size_t DATABASE_STORE_TYPE_OFFSET = 32;
constexpr size_t DATABASE_STORE_REPLY_TOKEN_OFFSET = 33;
constexpr size_t DATABASE_STORE_HEADER_SIZE = 37;
constexpr size_t DATABASE_STORE_REPLY_FIELDS_SIZE = 36;  // tunnel ID and gateway
// Records that fit in this many bytes with the store header and their
// length are sent in stored gzip blocks, larger ones deflated.
constexpr size_t DATABASE_STORE_COMPRESSION_THRESHOLD = 940;

constexpr size_t TUNNEL_DATA_MSG_SIZE = 1028;  // tunnel ID and the encrypted block
constexpr size_t TUNNEL_DATA_ENCRYPTED_SIZE = 1024;
constexpr size_t TUNNEL_GATEWAY_HEADER_SIZE = 6;  // tunnel ID (4), length (2)

using IdentHashSet = std::unordered_set<data::IdentHash>;

// Acknowledges msgID with the network time; for msgID 0 a random ID and the
// network id in the time field.
std::shared_ptr<I2NPMessage> CreateDeliveryStatusMsg(uint32_t msgID);
// Our own tunnel test: the ID and the monotonic clock in microseconds.
std::shared_ptr<I2NPMessage> CreateTunnelTestMsg(uint32_t msgID);

// A lookup of a router record; replyTunnelID 0 asks for a direct reply to from.
std::shared_ptr<I2NPMessage> CreateRouterInfoDatabaseLookupMsg(const uint8_t* key,
                                                               const uint8_t* from,
                                                               uint32_t replyTunnelID,
                                                               bool exploratory,
                                                               const IdentHashSet* excludedPeers);

// Most exclusions a lease-set lookup lists; with more it lists none.
constexpr size_t MAX_NUM_LEASESET_LOOKUP_EXCLUSIONS = 512;

// A lease-set lookup whose reply comes through replyTunnel, garlic-wrapped
// with replyKey and the 8 bytes of replyTag as they lie in memory.
std::shared_ptr<I2NPMessage> CreateLeaseSetDatabaseLookupMsg(
    const data::IdentHash& dest, const IdentHashSet& excludedFloodfills,
    std::shared_ptr<const I2NPTunnelView> replyTunnel, const uint8_t* replyKey, uint64_t replyTag);

// The closest routers we know to ident, with ourselves as the sender.
std::shared_ptr<I2NPMessage> CreateDatabaseSearchReply(const data::IdentHash& ident,
                                                       const std::vector<data::IdentHash>& routers);

// Stores a router record (ours when router is empty), compressed when large.
std::shared_ptr<I2NPMessage> CreateDatabaseStoreMsg(
    std::shared_ptr<const data::RouterInfo> router = nullptr, uint32_t replyToken = 0,
    std::shared_ptr<const I2NPTunnelView> replyTunnel = nullptr);

// True for a DatabaseStore of a router record.
bool IsRouterInfoMsg(std::shared_ptr<I2NPMessage> msg);

// raw: tunnel ID and encrypted block, 1028 bytes.
std::shared_ptr<I2NPMessage> CreateTunnelDataMsg(const uint8_t* raw);
// payload: the 1024-byte encrypted block.
std::shared_ptr<I2NPMessage> CreateTunnelDataMsg(uint32_t tunnelID, const uint8_t* payload);
// 1028 bytes reserved, no header: the tunnel code fills both.
std::shared_ptr<I2NPMessage> CreateEmptyTunnelDataMsg(bool endpoint);

// buf: a complete message, header included.
std::shared_ptr<I2NPMessage> CreateTunnelGatewayMsg(uint32_t tunnelID, const uint8_t* buf,
                                                    size_t len);
// Wraps msg itself when it has room in front of its header, else a copy,
// which takes over the drop callback.
std::shared_ptr<I2NPMessage> CreateTunnelGatewayMsg(uint32_t tunnelID,
                                                    std::shared_ptr<I2NPMessage> msg);
// The inner message of msgType around payload, and the wrapper, in one buffer.
std::shared_ptr<I2NPMessage> CreateTunnelGatewayMsg(uint32_t tunnelID, I2NPMessageType msgType,
                                                    const uint8_t* buf, size_t len,
                                                    uint32_t replyMsgID = 0);

}  // namespace i2p

#endif
