/*
 * Builds I2NP messages: delivery status, tunnel test, network database lookups, replies and
 * stores, and tunnel data and gateway messages. The usual pattern is to take a buffer, write the
 * payload, move end past it and then fill the header, which describes the finished payload and so
 * comes last. CreateEmptyTunnelDataMsg leaves both content and header to its caller. Several
 * builders return null when the data does not fit or something they need is absent, so callers
 * have to test the result.
 */
#include "i2np/I2NPBuilders.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Gzip.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/Random.h"
#include "data/NetworkSettings.h"
#include "data/RouterInfo.h"
#include "i2np/I2NPServices.h"

namespace i2p {

namespace {

// Room left after the message's current end.
size_t Room(const I2NPMessage& msg) { return msg.end < msg.capacity ? msg.capacity - msg.end : 0; }

// GetIdentHash is a hook that may not be set yet, so the hook itself is tested before it is
// called. On false, ident is left unchanged and the caller gives up its message.
bool GetOwnIdentHash(data::IdentHash& ident) {
  auto router = GetI2NPRouterEntries();
  if (!router->GetIdentHash) {
    LogPrint(eLogError, "I2NP: Own router identity is not known yet");
    return false;
  }
  ident = router->GetIdentHash();
  return true;
}

}  // namespace

// The body is 12 bytes either way: a four-byte ID and an eight-byte value. A nonzero msgID is sent
// with the wall-clock time; for zero the ID is random and the value is the network ID.
std::shared_ptr<I2NPMessage> CreateDeliveryStatusMsg(uint32_t msgID) {
  auto m = NewI2NPShortMessage();
  uint8_t* payload = m->GetPayload();
  if (msgID) {
    htobe32buf(payload, msgID);
    htobe64buf(payload + 4, i2p::util::GetMillisecondsSinceEpoch());
  } else {
    // An anonymous probe: the receiver checks that we are on its network.
    i2p::crypto::RandBytes(payload, 4);
    htobe64buf(payload + 4, static_cast<uint64_t>(static_cast<int64_t>(i2p::data::GetNetID())));
  }
  m->end += 12;
  m->FillI2NPMessageHeader(eI2NPDeliveryStatus);
  return m;
}

std::shared_ptr<I2NPMessage> CreateTunnelTestMsg(uint32_t msgID) {
  auto m = NewI2NPShortMessage();
  uint8_t* payload = m->GetPayload();
  htobe32buf(payload, msgID);
  // A monotonic clock is used because a change of the system time must not distort the measured
  // delay. The value means something only on this machine.
  htobe64buf(payload + 4, i2p::util::GetMonotonicMicroseconds());
  m->end += 12;
  m->FillI2NPMessageHeader(eI2NPTunnelTest);
  return m;
}

std::shared_ptr<I2NPMessage> CreateRouterInfoDatabaseLookupMsg(const uint8_t* key,
                                                               const uint8_t* from,
                                                               uint32_t replyTunnelID,
                                                               bool exploratory,
                                                               const IdentHashSet* excludedPeers) {
  size_t cnt = excludedPeers ? excludedPeers->size() : 0;
  // Seven exclusions with a reply tunnel need 32 + 32 + 1 + 4 + 2 + 224 = 295 bytes; from eight on
  // the other buffer class is used.
  auto m = cnt > 7 ? NewI2NPMessage() : NewI2NPShortMessage();
  size_t len = 32 + 32 + 1 + (replyTunnelID ? 4 : 0) + 2 + 32 * cnt;
  if (len > Room(*m)) {
    LogPrint(eLogError, "I2NP: DatabaseLookup with ", cnt, " excluded peers exceeds max length ",
             m->capacity);
    return nullptr;
  }
  uint8_t* buf = m->GetPayload();
  std::memcpy(buf, key, 32);
  buf += 32;
  std::memcpy(buf, from, 32);
  buf += 32;
  uint8_t flags = exploratory ? DATABASE_LOOKUP_TYPE_EXPLORATORY_LOOKUP
                              : DATABASE_LOOKUP_TYPE_ROUTERINFO_LOOKUP;
  // Without a reply tunnel the flag stays clear and the four ID bytes are left out, just as len
  // was computed.
  if (replyTunnelID) {
    *buf++ = flags | DATABASE_LOOKUP_DELIVERY_FLAG;
    htobe32buf(buf, replyTunnelID);
    buf += 4;
  } else {
    *buf++ = flags;
  }
  htobe16buf(buf, static_cast<uint16_t>(cnt));
  buf += 2;
  if (excludedPeers) {
    for (const auto& peer : *excludedPeers) {
      std::memcpy(buf, peer, 32);
      buf += 32;
    }
  }
  m->end += len;
  m->FillI2NPMessageHeader(eI2NPDatabaseLookup);
  return m;
}

std::shared_ptr<I2NPMessage> CreateLeaseSetDatabaseLookupMsg(
    const data::IdentHash& dest, const IdentHashSet& excludedFloodfills,
    std::shared_ptr<const I2NPTunnelView> replyTunnel, const uint8_t* replyKey, uint64_t replyTag) {
  if (!replyTunnel) {
    LogPrint(eLogError, "I2NP: No reply tunnel for lease set DatabaseLookup");
    return nullptr;
  }
  size_t cnt = excludedFloodfills.size();
  auto m = cnt > 7 ? NewI2NPMessage() : NewI2NPShortMessage();
  // A list that is too long is dropped whole, not cut, and the lookup goes out with no exclusions.
  // This has to come before len, which depends on cnt.
  if (cnt > MAX_NUM_LEASESET_LOOKUP_EXCLUSIONS) {
    LogPrint(eLogWarning, "I2NP: Too many peers to exclude ", cnt, " for DatabaseLookup");
    cnt = 0;
  }
  size_t len = 32 + 32 + 1 + 4 + 2 + 32 * cnt + 32 + 1 + 8;
  uint8_t* buf = m->GetPayload();
  std::memcpy(buf, dest, 32);
  buf += 32;
  std::memcpy(buf, replyTunnel->GetNextIdentHash(), 32);
  buf += 32;
  *buf++ = DATABASE_LOOKUP_DELIVERY_FLAG | DATABASE_LOOKUP_ECIES_FLAG |
           DATABASE_LOOKUP_TYPE_LEASESET_LOOKUP;
  htobe32buf(buf, replyTunnel->GetNextTunnelID());
  buf += 4;
  htobe16buf(buf, static_cast<uint16_t>(cnt));
  buf += 2;
  if (cnt) {
    for (const auto& floodfill : excludedFloodfills) {
      std::memcpy(buf, floodfill, 32);
      buf += 32;
    }
  }
  std::memcpy(buf, replyKey, 32);
  buf += 32;
  *buf++ = 1;  // one reply tag
  // The tag is registered under these bytes, so they are not reordered.
  std::memcpy(buf, &replyTag, 8);
  m->end += len;
  m->FillI2NPMessageHeader(eI2NPDatabaseLookup);
  return m;
}

std::shared_ptr<I2NPMessage> CreateDatabaseSearchReply(const data::IdentHash& ident,
                                                       const std::vector<data::IdentHash>& routers) {
  data::IdentHash own;
  if (!GetOwnIdentHash(own)) return nullptr;
  auto m = NewI2NPShortMessage();
  size_t len = 32 + 1 + 32 * routers.size() + 32;
  // The count is sent in one byte, hence the limit of 255 besides the room. Three routers need 32
  // + 1 + 96 + 32 = 161 bytes.
  if (routers.size() > 0xFF || len > Room(*m)) {
    LogPrint(eLogError, "I2NP: DatabaseSearchReply with ", routers.size(),
             " routers exceeds max length ", m->capacity);
    return nullptr;
  }
  uint8_t* buf = m->GetPayload();
  std::memcpy(buf, ident, 32);
  buf += 32;
  *buf++ = static_cast<uint8_t>(routers.size());
  for (const auto& router : routers) {
    std::memcpy(buf, router, 32);
    buf += 32;
  }
  std::memcpy(buf, own, 32);
  m->end += len;
  m->FillI2NPMessageHeader(eI2NPDatabaseSearchReply);
  return m;
}

std::shared_ptr<I2NPMessage> CreateDatabaseStoreMsg(std::shared_ptr<const data::RouterInfo> router,
                                                    uint32_t replyToken,
                                                    std::shared_ptr<const I2NPTunnelView> replyTunnel) {
  if (!router) {
    // A null router stands for our own record. If that hook is not set either, router stays null
    // and the test below ends the build.
    auto own = GetI2NPRouterEntries();
    if (own->GetSharedRouterInfo) router = own->GetSharedRouterInfo();
  }
  // The bytes are taken once: the record may get new ones meanwhile, and
  // this copy stays whole while it is read.
  auto record = router ? router->GetSharedBuffer() : nullptr;
  if (!record || !router->GetIdentity()) {
    LogPrint(eLogError, "I2NP: Invalid RouterInfo buffer for DatabaseStore");
    return nullptr;
  }
  auto m = NewI2NPShortMessage();
  uint8_t* payload = m->GetPayload();
  std::memcpy(payload + DATABASE_STORE_KEY_OFFSET, router->GetIdentHash(), 32);
  payload[DATABASE_STORE_TYPE_OFFSET] = 0;  // a router record
  htobe32buf(payload + DATABASE_STORE_REPLY_TOKEN_OFFSET, replyToken);
  uint8_t* buf = payload + DATABASE_STORE_HEADER_SIZE;
  // Token 0 asks for no confirmation, so the 4 + 32 = 36 bytes that say where to send it are left
  // out.
  if (replyToken) {
    if (replyTunnel) {
      htobe32buf(buf, replyTunnel->GetNextTunnelID());
      std::memcpy(buf + 4, replyTunnel->GetNextIdentHash(), 32);
    } else {
      // Tunnel ID 0: the reply comes straight to us.
      data::IdentHash own;
      if (!GetOwnIdentHash(own)) return nullptr;
      htobe32buf(buf, 0);
      std::memcpy(buf + 4, own, 32);
    }
    buf += DATABASE_STORE_REPLY_FIELDS_SIZE;
  }
  // The packed size is known only after compression, so two bytes are skipped here and filled in
  // later.
  uint8_t* sizePtr = buf;
  buf += 2;
  size_t headerLen = buf - payload;
  size_t room = Room(*m) - headerLen;
  size_t riLen = record->GetBufferLen();
  size_t size;
  // Small records go into the gzip format without compression, which saves work while the receiver
  // still reads one format. In both branches a size of 0 means failure.
  if (riLen + headerLen > DATABASE_STORE_COMPRESSION_THRESHOLD) {
    i2p::data::GzipDeflator deflator;
    size = deflator.Deflate(record->data(), riLen, buf, room);
  } else {
    size = i2p::data::GzipNoCompression(record->data(), static_cast<uint16_t>(riLen), buf, room);
  }
  if (!size) return nullptr;
  htobe16buf(sizePtr, static_cast<uint16_t>(size));
  m->end += headerLen + size;
  m->FillI2NPMessageHeader(eI2NPDatabaseStore);
  return m;
}

bool IsRouterInfoMsg(std::shared_ptr<I2NPMessage> msg) {
  if (!msg || msg->GetTypeID() != eI2NPDatabaseStore) return false;
  // The comparison includes equality because the type byte itself has to lie inside the payload
  // before it is read.
  if (msg->GetPayloadLength() <= DATABASE_STORE_TYPE_OFFSET) return false;
  return !msg->GetPayload()[DATABASE_STORE_TYPE_OFFSET];
}

std::shared_ptr<I2NPMessage> CreateTunnelDataMsg(const uint8_t* raw) {
  auto msg = NewI2NPTunnelMessage(false);
  if (msg->Concat(raw, TUNNEL_DATA_MSG_SIZE) < TUNNEL_DATA_MSG_SIZE) {
    LogPrint(eLogError, "I2NP: Tunnel data message exceeds max length ", msg->capacity);
    return nullptr;
  }
  msg->FillI2NPMessageHeader(eI2NPTunnelData);
  return msg;
}

std::shared_ptr<I2NPMessage> CreateTunnelDataMsg(uint32_t tunnelID, const uint8_t* payload) {
  auto msg = NewI2NPTunnelMessage(false);
  if (Room(*msg) < TUNNEL_DATA_MSG_SIZE) {
    LogPrint(eLogError, "I2NP: Tunnel data message exceeds max length ", msg->capacity);
    return nullptr;
  }
  htobe32buf(msg->GetPayload(), tunnelID);
  msg->end += 4;
  msg->Concat(payload, TUNNEL_DATA_ENCRYPTED_SIZE);
  msg->FillI2NPMessageHeader(eI2NPTunnelData);
  return msg;
}

// Reserves a full tunnel data body without writing it. The caller has to write the content first
// and fill the header after that.
std::shared_ptr<I2NPMessage> CreateEmptyTunnelDataMsg(bool endpoint) {
  auto msg = NewI2NPTunnelMessage(endpoint);
  msg->end += TUNNEL_DATA_MSG_SIZE;
  return msg;
}

std::shared_ptr<I2NPMessage> CreateTunnelGatewayMsg(uint32_t tunnelID, const uint8_t* buf,
                                                    size_t len) {
  // The class is chosen for the wrapper as well, so that a message that
  // just fits one class alone is not cut short.
  auto msg = NewI2NPMessage(len + TUNNEL_GATEWAY_HEADER_SIZE);
  // The length field has two bytes. Testing that limit first also keeps the sum after it from
  // wrapping around.
  if (len > 0xFFFF || TUNNEL_GATEWAY_HEADER_SIZE + len > Room(*msg)) {
    LogPrint(eLogError, "I2NP: Tunnel gateway buffer overflow ", msg->capacity);
    return nullptr;
  }
  uint8_t* payload = msg->GetPayload();
  htobe32buf(payload, tunnelID);
  htobe16buf(payload + 4, static_cast<uint16_t>(len));
  msg->end += TUNNEL_GATEWAY_HEADER_SIZE;
  msg->Concat(buf, len);
  msg->FillI2NPMessageHeader(eI2NPTunnelGateway);
  return msg;
}

std::shared_ptr<I2NPMessage> CreateTunnelGatewayMsg(uint32_t tunnelID,
                                                    std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return nullptr;
  constexpr size_t front = I2NP_HEADER_SIZE + TUNNEL_GATEWAY_HEADER_SIZE;  // 22
  if (msg->offset >= front) {
    // Enough room in front: the new header goes before the old one.
    size_t len = msg->GetLength();
    uint8_t* buf = msg->GetBuffer();
    htobe32buf(buf - TUNNEL_GATEWAY_HEADER_SIZE, tunnelID);
    htobe16buf(buf - 2, static_cast<uint16_t>(len));
    // With offset 64 and length 300 the wrapper starts at 42 and end is 42 + 22 + 300 = 364, the
    // same place as before. The message is changed in place, so other holders of this pointer now
    // see the wrapper.
    msg->offset -= front;
    msg->end = msg->offset + front + len;
    msg->FillI2NPMessageHeader(eI2NPTunnelGateway);
    return msg;
  }
  auto newMsg = CreateTunnelGatewayMsg(tunnelID, msg->GetBuffer(), msg->GetLength());
  if (newMsg && msg->dropCallback) {
    // The callback moves to the copy so that only one message carries it, and the old one is
    // cleared because a move need not empty its source. If the copy fails, the original keeps its
    // callback.
    newMsg->dropCallback = std::move(msg->dropCallback);
    msg->dropCallback = nullptr;
  }
  return newMsg;
}

// Builds both messages in one buffer: the inner one starts 22 bytes further in, then offset moves
// back and the wrapper goes in front. For 100 bytes of data the inner length is 16 + 100 = 116.
// The inner header has to be complete first, as it is part of the wrapper's payload.
std::shared_ptr<I2NPMessage> CreateTunnelGatewayMsg(uint32_t tunnelID, I2NPMessageType msgType,
                                                    const uint8_t* buf, size_t len,
                                                    uint32_t replyMsgID) {
  constexpr size_t front = I2NP_HEADER_SIZE + TUNNEL_GATEWAY_HEADER_SIZE;  // 22
  auto msg = NewI2NPMessage(len + front);
  // Testing len first keeps the subtraction from going below zero.
  if (len > Room(*msg) || Room(*msg) - len < front) {
    LogPrint(eLogError, "I2NP: Tunnel gateway buffer overflow ", msg->capacity);
    return nullptr;
  }
  msg->offset += front;
  msg->end += front;
  msg->Concat(buf, len);
  msg->FillI2NPMessageHeader(msgType, replyMsgID);  // the inner message
  size_t innerLen = msg->GetLength();
  msg->offset -= front;
  uint8_t* payload = msg->GetPayload();
  htobe32buf(payload, tunnelID);
  htobe16buf(payload + 4, static_cast<uint16_t>(innerLen));
  msg->FillI2NPMessageHeader(eI2NPTunnelGateway);
  return msg;
}

}  // namespace i2p
