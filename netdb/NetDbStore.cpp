// DatabaseStore messages on the "NetDB" thread: the acknowledgement, adding
// the router record or lease set they carry, and flooding what a floodfill
// accepted on to the floodfills closest to its key.

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPProtocol.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbRouter.h"
#include "netdb/NetDbServices.h"
#include "router/RouterContext.h"

namespace i2p {
namespace data {

namespace {
// A reply token that asks for no acknowledgement.
constexpr uint32_t NO_ACK_REPLY_TOKEN = 0xFFFFFFFF;
constexpr uint32_t MINUTES_PER_DAY = 1440;
}  // namespace

// Reads the key, the type and the reply token, then the reply fields if the token is not zero,
// then the data. Each length is checked before the bytes it covers are read. The steps run in a
// fixed order: acknowledge, refuse the own record, store, and flood only what the store accepted.
void NetDb::HandleDatabaseStoreMsg(std::shared_ptr<const I2NPMessage> m) {
  const uint8_t* buf = m->GetPayload();
  size_t len = m->GetPayloadLength();
  if (len < DATABASE_STORE_HEADER_SIZE) {
    LogPrint(eLogError, "NetDb: Database store msg is too short ", len, ". Dropped");
    return;
  }
  IdentHash ident(buf + DATABASE_STORE_KEY_OFFSET);
  if (ident.IsZero()) {
    LogPrint(eLogDebug, "NetDb: Database store with zero ident, dropped");
    return;
  }
  uint8_t storeType = buf[DATABASE_STORE_TYPE_OFFSET];
  uint32_t replyToken = bufbe32toh(buf + DATABASE_STORE_REPLY_TOKEN_OFFSET);
  size_t offset = DATABASE_STORE_HEADER_SIZE;
  // A zero token means the reply fields are absent and the data follows the header at once. The
  // token that asks for no acknowledgement still has the fields, so they are skipped in either
  // case.
  if (replyToken) {
    if (len < offset + DATABASE_STORE_REPLY_FIELDS_SIZE) {
      LogPrint(eLogError, "NetDb: Database store msg with reply token is too short ", len,
               ". Dropped");
      return;
    }
    if (replyToken != NO_ACK_REPLY_TOKEN) {
      // Acknowledged whatever becomes of the store: it has arrived.
      uint32_t tunnelID = bufbe32toh(buf + offset);
      IdentHash gateway(buf + offset + 4);
      if (auto deliveryStatus = CreateDeliveryStatusMsg(replyToken))
        DeliverReply(gateway, tunnelID, deliveryStatus,
                     "NetDb: No outbound tunnels for DatabaseStore reply found");
    }
    offset += DATABASE_STORE_REPLY_FIELDS_SIZE;
  }
  // Comes after the acknowledgement, so the sender gets its answer even though the local router's
  // record is never replaced from the network.
  if (ident == GetOwnIdentHash()) {
    LogPrint(eLogDebug, "NetDb: Database store with own RouterInfo received, dropped");
    return;
  }
  // The router branch moves offset past its size prefix, but flooding needs the data from its very
  // start, prefix included.
  const size_t dataOffset = offset;
  bool updated = false;
  // Type zero is a router record; any other value is a lease set of some kind.
  if (storeType) {
    size_t dataLen = len - offset;
    if (dataLen > NETDB_MAX_LEASESET_SIZE) {
      LogPrint(eLogError, "NetDb: Database store message is too long ", len);
      return;
    }
    if (!i2p::context.IsFloodfill()) {
      LogPrint(eLogInfo, "NetDb: Not Floodfill, LeaseSet store request ignored for ",
               ident.ToBase32());
      return;
    }
    // Through one of our own inbound tunnels: a destination's publication
    // that came back to us, not meant for the store.
    if (m->fromTunnel) return;
    if (storeType == NETDB_STORE_TYPE_LEASESET) {
      LogPrint(eLogDebug, "NetDb: Store request: LeaseSet for ", ident.ToBase32());
      updated = AddLeaseSet(ident, buf + offset, static_cast<int>(dataLen));
    } else {
      LogPrint(eLogDebug, "NetDb: Store request: LeaseSet2 of type ", static_cast<int>(storeType),
               " for ", ident.ToBase32());
      updated = AddLeaseSet2(ident, buf + offset, static_cast<int>(dataLen), storeType);
    }
  } else {
    LogPrint(eLogDebug, "NetDb: Store request: RouterInfo ", ident.ToBase64());
    // The size is read only when its two bytes are there. The test below checks that again before
    // it subtracts, so the unsigned difference cannot wrap. With 102 bytes left after offset, a
    // size of up to 100 passes.
    size_t size = len >= offset + 2 ? bufbe16toh(buf + offset) : 0;
    if (len < offset + 2 || size > NETDB_MAX_ROUTER_INFO_SIZE || size > len - offset - 2) {
      LogPrint(eLogError, "NetDb: Invalid RouterInfo length ", size);
      return;
    }
    offset += 2;
    uint8_t uncompressed[NETDB_MAX_ROUTER_INFO_SIZE];
    size_t uncompressedSize =
        m_Inflator.Inflate(buf + offset, size, uncompressed, NETDB_MAX_ROUTER_INFO_SIZE);
    // Zero is a failure, and a result that fills the whole buffer is refused too, so the largest
    // record accepted is one byte shorter than the limit.
    if (!uncompressedSize || uncompressedSize >= NETDB_MAX_ROUTER_INFO_SIZE) {
      LogPrint(eLogInfo, "NetDb: Decompression failed ", uncompressedSize);
      return;
    }
    updated = AddRouterInfo(ident, uncompressed, static_cast<int>(uncompressedSize));
  }

  // A flooded copy arrives with a zero token and stops here, which keeps a record from circling
  // among floodfills. A record the store did not take as an update stops here as well.
  if (!replyToken || !updated || !i2p::context.IsFloodfill()) return;
  // Passed on as received, without a reply token: the next floodfills must
  // not flood it again.
  auto floodMsg = NewI2NPShortMessage();
  // The reply fields are left out, so the flooded payload is shorter than the received one by
  // exactly their size.
  size_t dataLen = len - dataOffset;
  size_t floodLen = DATABASE_STORE_HEADER_SIZE + dataLen;
  if (floodMsg->end + floodLen > floodMsg->capacity) {
    LogPrint(eLogError, "NetDb: Database store message is too long ",
             I2NP_HEADER_SIZE + floodLen);
    return;
  }
  uint8_t* payload = floodMsg->GetPayload();
  std::memcpy(payload, buf, DATABASE_STORE_REPLY_TOKEN_OFFSET);  // key and type
  htobe32buf(payload + DATABASE_STORE_REPLY_TOKEN_OFFSET, 0);
  std::memcpy(payload + DATABASE_STORE_HEADER_SIZE, buf + dataOffset, dataLen);
  floodMsg->end += floodLen;
  floodMsg->FillI2NPMessageHeader(eI2NPDatabaseStore);
  // Runs from 1440 at midnight down to 1 in the last minute. At 23:30, minute 1410 of the day, 30
  // minutes are left.
  uint32_t minutesLeft = MINUTES_PER_DAY - i2p::util::GetMinutesSinceEpoch() % MINUTES_PER_DAY;
  bool nextDay = storeType ? minutesLeft < NETDB_LEASESET_NEXT_DAY_MINUTES
                           : minutesLeft < NETDB_ROUTER_INFO_NEXT_DAY_MINUTES;
  Flood(ident, floodMsg, nextDay);
}

// Finds the closest floodfills one at a time, adding each to the excluded set so that the next
// search gives another. The key itself is excluded so that a floodfill is not sent its own record.
void NetDb::Flood(const IdentHash& key, std::shared_ptr<I2NPMessage> floodMsg, bool nextDay) {
  NetDbTransportsView transports;
  std::unordered_set<IdentHash> excluded{GetOwnIdentHash(), key};
  for (size_t i = 0; i < NETDB_NUM_FLOODFILLS_TO_FLOOD; i++) {
    auto floodfill = GetClosestFloodfill(key, excluded, false);
    // Running out here also skips the next-day pass, which loses nothing: the usable floodfills
    // have each been sent the message by then.
    if (!floodfill) return;
    const IdentHash& h = floodfill->GetIdentHash();
    // Each receiver gets a message object of its own, so floodMsg stays available for the next
    // copy.
    transports.SendMessage(h, CopyI2NPMessage(floodMsg));
    excluded.insert(h);
  }
  if (!nextDay) return;
  // Tomorrow's closest take over at midnight: they get it in advance.
  std::unordered_set<IdentHash> nextDayExcluded{GetOwnIdentHash(), key};
  for (size_t i = 0; i < NETDB_NUM_NEXT_DAY_FLOODFILLS_TO_FLOOD; i++) {
    auto floodfill = GetClosestFloodfill(key, nextDayExcluded, true);
    if (!floodfill) return;
    const IdentHash& h = floodfill->GetIdentHash();
    // A floodfill already served today is not sent a second copy, but it still uses up one of the
    // next-day places.
    if (!excluded.count(h)) transports.SendMessage(h, CopyI2NPMessage(floodMsg));
    nextDayExcluded.insert(h);
  }
}

}  // namespace data
}  // namespace i2p
