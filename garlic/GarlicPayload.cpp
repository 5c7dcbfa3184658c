// The receiving side of ElGamal/AES garlic: the decrypted AES block, its
// payload and the delivery of each clove.

#include <openssl/sha.h>

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "garlic/ElGamalAESSession.h"
#include "garlic/Garlic.h"
#include "garlic/GarlicClock.h"
#include "i2np/I2NPBuilders.h"

namespace i2p {
namespace garlic {

namespace {

// Transports are looked up on each call, and a message that finds none set is dropped, not queued
// for later.
void SendToRouter(const uint8_t* ident, std::shared_ptr<I2NPMessage> msg) {
  auto transports = GetGarlicTransports();
  if (transports)
    transports->SendMessage(data::IdentHash(ident), std::move(msg));
  else
    LogPrint(eLogWarning, "Garlic: No transports to send clove to ", data::IdentHash(ident).ToBase64());
}

}  // namespace

// The block is read in order: tag count, tags, payload size, payload hash, a flag byte, an
// optional 32-byte key, then the payload. Each length is checked before the part it covers is
// used.
void GarlicDestination::HandleAESBlock(uint8_t* buf, size_t len,
                                       std::shared_ptr<AESDecryption> decryption,
                                       std::shared_ptr<I2NPTunnelView> from) {
  if (len < 2) {
    LogPrint(eLogError, "Garlic: AES block is too short ", len);
    return;
  }
  uint16_t tagCount = bufbe16toh(buf);
  size_t offset = 2;
  // Dividing the work this way keeps the arithmetic from wrapping: len is at least 2 here, and the
  // count is widened before the multiplication. Once this passes, the loop below can read each tag
  // without a check of its own.
  if (len - offset < static_cast<size_t>(tagCount) * SESSION_TAG_SIZE) {
    LogPrint(eLogError, "Garlic: Tag count ", tagCount, " exceeds length ", len - offset);
    return;
  }
  // One clock reading serves the whole block, so all its tags carry the same time.
  uint32_t ts = static_cast<uint32_t>(GetGarlicSeconds());
  for (uint16_t i = 0; i < tagCount; i++) {
    SetIncomingTag(m_IncomingTags, buf + offset, decryption, ts);
    offset += SESSION_TAG_SIZE;
  }

  size_t rem = len - offset;
  // With fewer than 4 bytes left the size is taken as 0, and the check on need below then rejects
  // the block.
  uint32_t payloadSize = rem >= 4 ? bufbe32toh(buf + offset) : 0;
  // Size, hash and flag take 4 + 32 + 1 = 37 bytes, or 69 with a key. With rem at 100, the payload
  // may be up to 63 bytes without a key and 31 with one.
  size_t need = 4 + SHA256_DIGEST_LENGTH + 1;
  if (rem >= need && buf[offset + need - 1]) need += 32;  // a new key follows the flag
  // Testing rem against need first keeps rem - need from wrapping. A payload shorter than the
  // space left is accepted, and the bytes after it are ignored.
  if (rem < need || payloadSize > rem - need) {
    LogPrint(eLogError, "Garlic: Unexpected payload size ", payloadSize);
    return;
  }
  const uint8_t* payloadHash = buf + offset + 4;
  uint8_t* payload = buf + offset + need;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(payload, payloadSize, digest);
  if (std::memcmp(digest, payloadHash, SHA256_DIGEST_LENGTH)) {
    LogPrint(eLogError, "Garlic: Wrong payload hash");
    return;
  }
  HandleGarlicPayload(payload, payloadSize, std::move(from));
}

// Walks the cloves one after another and delivers each before looking at the next, so a malformed
// clove ends the walk but does not undo earlier deliveries. A non-null from means the message came
// through an inbound tunnel, which changes how router and tunnel cloves are treated.
void GarlicDestination::HandleGarlicPayload(uint8_t* buf, size_t len,
                                            std::shared_ptr<I2NPTunnelView> from) {
  if (!len) {
    LogPrint(eLogError, "Garlic: Payload is too short");
    return;
  }
  int numCloves = buf[0];
  LogPrint(eLogDebug, "Garlic: ", numCloves, " cloves");
  uint8_t* clove = buf + 1;
  size_t remaining = len - 1;
  for (int i = 0; i < numCloves; i++) {
    size_t offset = 0;
    if (remaining < 1) {
      LogPrint(eLogError, "Garlic: Message is too short");
      break;
    }
    uint8_t flag = clove[offset++];
    if (flag & GARLIC_CLOVE_ENCRYPTED_FLAG) {
      // No sender encrypts cloves; the key is passed over.
      LogPrint(eLogWarning, "Garlic: Clove encrypted");
      offset += 32;
    }
    // Bits 5 and 6 hold the type: a flag of 0x60 gives 3, and the mask drops bit 7.
    uint8_t deliveryType = (flag >> 5) & 0x03;
    const uint8_t* hash = nullptr;
    uint32_t tunnelID = 0;
    switch (deliveryType) {
      case GARLIC_DELIVERY_TYPE_LOCAL:
        LogPrint(eLogDebug, "Garlic: Type local");
        break;
      case GARLIC_DELIVERY_TYPE_DESTINATION:
        // Our own hash or not, the clove is for us: it is not compared.
        LogPrint(eLogDebug, "Garlic: Type destination");
        offset += 32;
        break;
      case GARLIC_DELIVERY_TYPE_ROUTER:
        // Only the pointer is formed here. The hash is not read until the length check below has
        // shown that it lies within the payload.
        hash = clove + offset;
        offset += 32;
        break;
      case GARLIC_DELIVERY_TYPE_TUNNEL:
        LogPrint(eLogDebug, "Garlic: Type tunnel");
        hash = clove + offset;
        offset += 32;
        // This value is read at once and so needs its own bound. If it does not fit, offset still
        // moves past the end and the check below rejects the clove.
        if (offset + 4 <= remaining) tunnelID = bufbe32toh(clove + offset);
        offset += 4;
        break;
    }
    // The message must lie whole within the payload before anything is
    // delivered: its header first, then the length that header states.
    if (offset + I2NP_HEADER_SIZE > remaining ||
        offset + I2NP_HEADER_SIZE + bufbe16toh(clove + offset + I2NP_HEADER_SIZE_OFFSET) > remaining) {
      LogPrint(eLogError, "Garlic: Message is too short");
      break;
    }
    uint8_t* message = clove + offset;
    size_t messageLen = GetI2NPMessageLength(message, remaining - offset);
    switch (deliveryType) {
      case GARLIC_DELIVERY_TYPE_LOCAL:
      case GARLIC_DELIVERY_TYPE_DESTINATION:
        HandleI2NPMessage(message, remaining - offset);
        break;
      case GARLIC_DELIVERY_TYPE_ROUTER:
        if (from)
          LogPrint(eLogWarning, "Garlic: Type router for inbound tunnels not supported");
        else {
          auto copy = CreateI2NPMessage(message, messageLen);
          if (copy) SendToRouter(hash, copy);
        }
        break;
      case GARLIC_DELIVERY_TYPE_TUNNEL: {
        // The breaks in this case leave only the switch, so a clove that cannot be delivered is
        // skipped and the walk goes on to the next.
        auto copy = CreateI2NPMessage(message, messageLen, from);
        if (!copy) break;
        if (from) {
          auto pool = std::dynamic_pointer_cast<GarlicTunnelPool>(from->GetPoolHandler());
          if (!pool) {
            LogPrint(eLogError, "Garlic: Tunnel pool is not set for inbound tunnel");
            break;
          }
          // A message that came through a tunnel is answered through an outbound tunnel of the
          // same pool. One that came directly is wrapped for the gateway and sent to that router
          // instead.
          auto tunnel = pool->GetNextOutboundTunnel(nullptr, GARLIC_ANY_TRANSPORTS);
          if (tunnel)
            tunnel->SendTunnelDataMsgTo(hash, tunnelID, copy);
          else
            LogPrint(eLogWarning, "Garlic: No outbound tunnels available for garlic clove");
        } else {
          auto gateway = CreateTunnelGatewayMsg(tunnelID, copy);
          if (gateway) SendToRouter(hash, gateway);
        }
        break;
      }
    }
    // The trailer is 15 bytes: a local clove with a 100-byte message advances by 1 + 100 + 15 =
    // 116. It is checked only after delivery, so a cut-off trailer stops the walk but not the
    // message before it.
    offset += messageLen + 4 + 8 + 3;  // message, clove ID, expiration, certificate
    if (offset > remaining) {
      LogPrint(eLogError, "Garlic: Clove is too long");
      break;
    }
    clove += offset;
    remaining -= offset;
  }
}

}  // namespace garlic
}  // namespace i2p
