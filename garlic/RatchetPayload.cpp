/*
 * Builds and reads the plaintext blocks of ratchet payloads and turns them into Garlic I2NP
 * messages. One-shot wraps write a clove and padding straight into the new message and encrypt it
 * in place. Sessions assemble their blocks in the owner's shared payload buffer through
 * CreatePayload, and WrapPayload then encrypts them in the way the session state calls for, so a
 * payload must be wrapped before the buffer is filled again. On receipt HandlePayload walks the
 * blocks, updates the session and passes cloves to the owning destination, which handles the inner
 * message or forwards it through a tunnel.
 */
#include "garlic/RatchetPayload.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/ChaCha20Poly1305.h"
#include "crypto/Noise.h"
#include "crypto/Random.h"
#include "data/LeaseSet.h"
#include "data/LocalLeaseSet.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/ElGamalAESSession.h"
#include "garlic/EphemeralKeySource.h"
#include "garlic/Garlic.h"
#include "garlic/GarlicClock.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPProtocol.h"

namespace i2p {
namespace garlic {

namespace {

// The size field has 16 bits and a larger size would be cut silently, so callers must keep size at
// or below 0xFFFF. It counts the body alone, without these 3 bytes.
void WriteBlockHeader(uint8_t* out, uint8_t type, size_t size) {
  out[0] = type;
  htobe16buf(out + 1, static_cast<uint16_t>(size));
}

// Room for a one-shot payload around msg: DateTime, clove and padding blocks.
constexpr size_t ONE_TIME_PAYLOAD_OVERHEAD = 7 + ECIESX25519_CLOVE_OVERHEAD + 18;

// Finishes a one-shot Garlic message whose body of bodyLen bytes is in place
// after the length field, and hands msg's drop callback on to it.
void FinishOneTimeMessage(std::shared_ptr<I2NPMessage>& garlic, size_t bodyLen,
                          std::shared_ptr<I2NPMessage>& msg) {
  // The length field holds the body length without its own 4 bytes, whereas end has to move past
  // both. The I2NP header is filled in afterwards, once end marks the final size.
  htobe32buf(garlic->GetPayload(), static_cast<uint32_t>(bodyLen));
  garlic->end += bodyLen + 4;
  garlic->FillI2NPMessageHeader(eI2NPGarlic);
  // Runs only after encryption has succeeded, so on every failure path msg still has its own
  // callback. Clearing the source leaves the wrapper as the one holder.
  if (msg->dropCallback) {
    garlic->dropCallback = std::move(msg->dropCallback);
    msg->dropCallback = nullptr;
  }
}

// A message with room for a body of bodyLen bytes after the length field.
std::shared_ptr<I2NPMessage> NewOneTimeMessage(size_t payloadLen, size_t bodyLen) {
  // The larger caller needs 32 + 38 + 16 bytes around the payload plus the 4-byte length, 90 in
  // all, so 128 leaves 38 spare for the alignment. Capacity is checked after Align, which can use
  // up some of that room, and before anything is written.
  auto garlic = NewI2NPMessage(payloadLen + 128);
  garlic->Align(12);
  if (garlic->end + 4 + bodyLen > garlic->capacity) {
    LogPrint(eLogWarning, "Garlic: Message of ", payloadLen, " bytes is too long to wrap");
    return nullptr;
  }
  return garlic;
}

}  // namespace

// The difference is signed because length may already exceed the optimal size; padding is then 1
// to 16 bytes with no clipping. Below it, the modulo keeps padding plus its 3-byte header within
// the gap. For length 1900 the gap d is 12: a random 15 becomes 15 % 9 = 6, giving 7 bytes of
// padding, a block of 10 and a total of 1910.
size_t GetRatchetPaddingSize(size_t length, uint32_t random) {
  auto d = static_cast<int64_t>(ECIESX25519_OPTIMAL_PAYLOAD_SIZE) - static_cast<int64_t>(length);
  if (d >= 0 && d <= 3) return 0;
  int64_t r = random % 16;
  if (d > 3 && r >= d - 3) r %= d - 3;
  return static_cast<size_t>(r + 1);
}

// Here 0 means a padding block with an empty body, which is why "no block" needs the separate
// value -1. For length 946 and optimal size 956 the gap is 10: a random 7 is kept and the block of
// 3 + 7 bytes lands exactly on 956, while 12 becomes 12 % 7 = 5 and ends at 954.
int GetOneTimePaddingSize(size_t length, size_t optimalSize, uint32_t random) {
  auto rem = static_cast<int64_t>(optimalSize) - static_cast<int64_t>(length);
  if (rem >= 0 && rem <= 3) return -1;
  int64_t r = random & 15;
  if (rem > 3 && r > rem - 3) r %= rem - 3;
  return static_cast<int>(r);
}

// Takes seconds, not the milliseconds that sessions keep their time in; only the low 32 bits are
// written.
size_t CreateDateTimeBlock(uint8_t* out, size_t room, uint64_t seconds) {
  if (room < 7) return 0;
  WriteBlockHeader(out, eECIESx25519BlkDateTime, 4);
  htobe32buf(out + 3, static_cast<uint32_t>(seconds));
  return 7;
}

// n is the body size, so n = 0 still writes a 3-byte header. The bytes are zeros, as the whole
// payload is encrypted afterwards.
size_t CreatePaddingBlock(size_t n, uint8_t* out, size_t room) {
  if (room < n + ECIESX25519_BLOCK_HEADER_SIZE) return 0;
  WriteBlockHeader(out, eECIESx25519BlkPadding, n);
  std::memset(out + ECIESX25519_BLOCK_HEADER_SIZE, 0, n);
  return n + ECIESX25519_BLOCK_HEADER_SIZE;
}

// The clove is 10 bytes plus the payload: flag 1, type 1, message ID 4, expiration 4. A
// destination hash adds 32. A 100-byte payload with a hash thus gives a size field of 142 and a
// return value of 145. The 0xFFFF limit comes from the 16-bit size field, and both limits are
// checked before the first write, so a return of 0 leaves out untouched.
size_t CreateGarlicCloveBlock(const std::shared_ptr<const I2NPMessage>& msg,
                              const i2p::data::IdentHash* destHash, uint8_t* out, size_t room) {
  if (!msg) return 0;
  size_t payloadLen = msg->GetPayloadLength();
  size_t cloveSize = payloadLen + (destHash ? 42 : 10);
  if (room < cloveSize + ECIESX25519_BLOCK_HEADER_SIZE || cloveSize > 0xFFFF) return 0;
  WriteBlockHeader(out, eECIESx25519BlkGarlicClove, cloveSize);
  uint8_t* p = out + ECIESX25519_BLOCK_HEADER_SIZE;
  // The delivery type sits in bits 5 and 6 of the flag byte, where HandleECIESx25519GarlicClove
  // reads it back: 0x20 >> 5 is 1.
  if (destHash) {
    *p++ = 0x20;  // delivery Destination
    std::memcpy(p, *destHash, 32);
    p += 32;
  } else
    *p++ = 0;  // delivery Local
  *p++ = msg->GetTypeID();
  htobe32buf(p, msg->GetMsgID());
  // The message keeps its expiration in milliseconds; the clove has 4 bytes for it, in seconds.
  htobe32buf(p + 4, static_cast<uint32_t>(msg->GetExpiration() / 1000));
  std::memcpy(p + 8, msg->GetPayload(), payloadLen);
  return cloveSize + ECIESX25519_BLOCK_HEADER_SIZE;
}

// The 47 bytes around the lease set are the 10 of a Local clove plus the DatabaseStore fields:
// hash 32, store type 1, reply token 4. With the block header that makes 50, the number
// CreatePayload adds when it sizes this block, so the two must change together. ts is in
// milliseconds.
size_t CreateLeaseSetCloveBlock(const std::shared_ptr<const i2p::data::LocalLeaseSet>& leaseSet,
                                uint64_t ts, uint8_t* out, size_t room) {
  if (!leaseSet || leaseSet->GetStoreType() != i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2) {
    LogPrint(eLogError, "Garlic: Incorrect LeaseSet type to send");
    return 0;
  }
  size_t bufLen = leaseSet->GetBufferLen();
  size_t cloveSize = bufLen + 47;
  if (room < cloveSize + ECIESX25519_BLOCK_HEADER_SIZE || cloveSize > 0xFFFF) return 0;
  WriteBlockHeader(out, eECIESx25519BlkGarlicClove, cloveSize);
  uint8_t* p = out + ECIESX25519_BLOCK_HEADER_SIZE;
  *p++ = 0;  // delivery Local
  *p++ = eI2NPDatabaseStore;
  // No I2NP message object exists here to supply an ID, as the DatabaseStore is written straight
  // into the clove.
  i2p::crypto::RandBytes(p, 4);  // message ID
  htobe32buf(p + 4, static_cast<uint32_t>((ts + I2NP_MESSAGE_EXPIRATION_TIMEOUT) / 1000));
  p += 8;
  std::memcpy(p, leaseSet->GetStoreHash(), 32);
  p[32] = leaseSet->GetStoreType();
  std::memset(p + 33, 0, 4);  // no reply token
  std::memcpy(p + 37, leaseSet->GetBuffer(), bufLen);
  return cloveSize + ECIESX25519_BLOCK_HEADER_SIZE;
}

// Blocks are handled as they are read, so a false result can follow blocks that already took
// effect. The body pointer refers into payload and is good only as long as that buffer is. Size 0
// is legal and gives the handler an empty body. The bytes 254, 0, 2, 0, 0 make one padding block
// of size 2 and end the loop at offset 5.
bool ReadPayloadBlocks(const uint8_t* payload, size_t len, const BlockHandler& handler) {
  size_t offset = 0;
  while (offset < len) {
    if (len - offset < ECIESX25519_BLOCK_HEADER_SIZE) break;
    uint8_t type = payload[offset];
    size_t size = bufbe16toh(payload + offset + 1);
    offset += ECIESX25519_BLOCK_HEADER_SIZE;
    LogPrint(eLogDebug, "Garlic: Block type ", static_cast<int>(type), " of size ", size);
    // Compared with what is left rather than by adding to offset; offset never exceeds len here,
    // so the subtraction cannot wrap.
    if (size > len - offset) {
      LogPrint(eLogError, "Garlic: Unexpected block length ", size);
      return false;
    }
    handler(type, payload + offset, size);
    offset += size;
  }
  return true;
}

// msg must not be null. The room covers the worst case of 7 for DateTime, 13 plus the payload for
// the clove and 18 for the largest padding block, and callers reserve the same amount in their
// message.
size_t CreateGarlicPayload(const std::shared_ptr<const I2NPMessage>& msg, uint8_t* out,
                           bool withDateTime, size_t optimalSize) {
  size_t room = msg->GetPayloadLength() + ONE_TIME_PAYLOAD_OVERHEAD;
  size_t len = 0;
  if (withDateTime) len += CreateDateTimeBlock(out, room, GetGarlicSeconds());
  len += CreateGarlicCloveBlock(msg, nullptr, out + len, room - len);
  // the padding length shows in the message size: it comes from the CSPRNG
  int padding = GetOneTimePaddingSize(len, optimalSize, i2p::crypto::RandUInt32());
  // Padding is chosen last because it depends on the length of the blocks before it. A value of 0
  // still adds a header-only block; only -1 skips it.
  if (padding >= 0) len += CreatePaddingBlock(static_cast<size_t>(padding), out + len, room - len);
  return len;
}

// The body is the 8-byte tag, the ciphertext and a 16-byte MAC. The tag travels in the clear but
// is authenticated as associated data. The nonce is all zeros, so a key must encrypt no more than
// one message: ChaCha20-Poly1305 breaks down when key and nonce repeat.
std::shared_ptr<I2NPMessage> WrapECIESX25519Message(std::shared_ptr<I2NPMessage> msg,
                                                    const uint8_t* key, uint64_t tag) {
  if (!msg) return nullptr;
  size_t payloadLen = msg->GetPayloadLength();
  auto garlic = NewOneTimeMessage(payloadLen, 8 + payloadLen + ONE_TIME_PAYLOAD_OVERHEAD + 16);
  if (!garlic) return nullptr;
  uint8_t* body = garlic->GetPayload() + 4;
  std::memcpy(body, &tag, 8);
  // The plaintext is written where the ciphertext will stand and encrypted in place; the
  // reservation above already includes the 16 bytes by which the MAC lengthens it. DateTime is
  // left out in this form.
  size_t len = CreateGarlicPayload(msg, body + 8, false, ECIESX25519_ONE_TIME_KEY_OPTIMAL_SIZE);
  uint8_t nonce[12] = {};
  if (!i2p::crypto::AEADChaCha20Poly1305(body + 8, len, body, 8, key, nonce, body + 8, len + 16,
                                         true)) {
    LogPrint(eLogWarning, "Garlic: Payload section AEAD encryption failed");
    return nullptr;
  }
  FinishOneTimeMessage(garlic, 8 + len + 16, msg);
  return garlic;
}

// The body is the 32-byte ephemeral public key, the ciphertext and a 16-byte MAC. The steps mirror
// RouterIncomingRatchetSession::HandleNextMessage: mix the ephemeral key into the hash, mix the
// shared secret into the key, then use the hash as associated data. If the order or the inputs
// differ on one side, the receiver's authentication fails.
std::shared_ptr<I2NPMessage> WrapECIESX25519MessageForRouter(std::shared_ptr<I2NPMessage> msg,
                                                             const uint8_t* routerPublicKey) {
  if (!msg || !routerPublicKey) return nullptr;
  i2p::crypto::NoiseSymmetricState noiseState;
  i2p::crypto::InitNoiseNState(noiseState, routerPublicKey);
  size_t payloadLen = msg->GetPayloadLength();
  auto garlic = NewOneTimeMessage(payloadLen, 32 + payloadLen + ONE_TIME_PAYLOAD_OVERHEAD + 16);
  if (!garlic) return nullptr;
  uint8_t* body = garlic->GetPayload() + 4;
  auto ephemeralKeys = GetNextX25519KeysPair();
  std::memcpy(body, ephemeralKeys->GetPublicKey(), 32);
  noiseState.MixHash(body, 32);
  uint8_t sharedSecret[32];
  if (!ephemeralKeys->Agree(routerPublicKey, sharedSecret)) {
    LogPrint(eLogWarning, "Garlic: Incorrect Bob static key");
    return nullptr;
  }
  // After this the cipher key lies 32 bytes into m_CK, which is why the encryption below takes its
  // key from there.
  noiseState.MixKey(sharedSecret);
  size_t len = CreateGarlicPayload(msg, body + 32, true, ECIESX25519_ROUTER_OPTIMAL_SIZE);
  uint8_t nonce[12] = {};
  if (!i2p::crypto::AEADChaCha20Poly1305(body + 32, len, noiseState.m_H, 32, noiseState.m_CK + 32,
                                         nonce, body + 32, len + 16, true)) {
    LogPrint(eLogWarning, "Garlic: Payload for router AEAD encryption failed");
    return nullptr;
  }
  FinishOneTimeMessage(garlic, 32 + len + 16, msg);
  return garlic;
}


// ------------------------------------------------------------ session payloads

std::shared_ptr<I2NPMessage> ECIESX25519AEADRatchetSession::WrapSingleMessage(
    std::shared_ptr<const I2NPMessage> msg) {
  // msg may be null, in which case the payload holds only what the session itself has to send.
  // Until the session is established, each payload counts as a first one: it carries DateTime and
  // asks for no ack. A length of 0 means there was nothing to send or the payload was too long,
  // and both give null.
  auto owner = GetOwner();
  if (!owner) return nullptr;
  uint8_t* payload = owner->GetPayloadBuffer();
  size_t len = CreatePayload(msg, m_State != eSessionStateEstablished, payload);
  if (!len) return nullptr;
  return WrapPayload(payload, len);
}

size_t ECIESX25519AEADRatchetSession::GetNextPaddingSize(size_t length) {
  // the padding length shows in the message size: it comes from the CSPRNG
  return GetRatchetPaddingSize(length, i2p::crypto::RandUInt32());
}

size_t ECIESX25519AEADRatchetSession::CreateGarlicClove(std::shared_ptr<const I2NPMessage> msg,
                                                        uint8_t* buf, size_t len,
                                                        bool forceLocal) {
  // Without the hash a clove costs just ECIESX25519_CLOVE_OVERHEAD, which is what
  // WrapMultipleMessages counts when it packs cloves.
  return CreateGarlicCloveBlock(msg, forceLocal ? nullptr : GetDestinationPtr(), buf, len);
}

size_t ECIESX25519AEADRatchetSession::CreateLeaseSetClove(
    std::shared_ptr<const i2p::data::LocalLeaseSet> ls, uint64_t ts, uint8_t* buf, size_t len) {
  return CreateLeaseSetCloveBlock(ls, ts, buf, len);
}

size_t ECIESX25519AEADRatchetSession::CreatePaddingClove(size_t n, uint8_t* buf, size_t len) {
  return CreatePaddingBlock(n, buf, len);
}

// Works in two passes: the first adds up the size of every block to pick the padding and check the
// limit, the second writes the blocks. Both must use the same conditions and sizes, so a new kind
// of block has to go into each. In an established session a 100-byte message with a destination
// counts 100 + 13 + 32 = 145; one pending ack adds 7, making 152; 5 bytes of padding add 8, making
// 160.
size_t ECIESX25519AEADRatchetSession::CreatePayload(std::shared_ptr<const I2NPMessage> msg,
                                                    bool first, uint8_t* payload) {
  auto owner = GetOwner();
  if (!owner) return 0;
  uint64_t ts = GetGarlicMilliseconds();
  size_t payloadLen = 0;
  bool sendAckRequest = false;
  if (first) payloadLen += 7;  // DateTime
  if (msg) {
    payloadLen += msg->GetPayloadLength() + ECIESX25519_CLOVE_OVERHEAD;
    if (m_Destination) payloadLen += 32;
  }
  std::shared_ptr<const i2p::data::LocalLeaseSet> leaseSet;
  // Must come before the check for an updated lease set: putting the status back to updated lets
  // that check pick the lease set up within this same call.
  if (GetLeaseSetUpdateStatus() == eLeaseSetSubmitted &&
      ts > GetLeaseSetSubmissionTime() + LEASESET_CONFIRMATION_TIMEOUT) {
    // not confirmed in time: send it again, over a fresh path
    SetLeaseSetUpdateStatus(eLeaseSetUpdated);
    SetSharedRoutingPath(nullptr);
  }
  if (GetLeaseSetUpdateStatus() == eLeaseSetUpdated) {
    leaseSet = owner->GetLeaseSet();
    // Without a lease set from the owner the status stays updated and a later payload tries again.
    // It also stays so when the lease set goes out in a first payload, as no ack can be requested
    // there to confirm it.
    if (leaseSet) {
      payloadLen += leaseSet->GetBufferLen() + 50;
      if (!first && m_SendTagset) {
        // confirmed by the ack of this very message
        m_AckRequestMsgID = m_SendTagset->GetMsgID();
        sendAckRequest = true;
        SetLeaseSetUpdateStatus(eLeaseSetSubmitted);
        SetLeaseSetUpdateMsgID(m_AckRequestMsgID);
        SetLeaseSetSubmissionTime(ts);
      }
    }
  }
  // Two waits apply. With no request pending, a new one is due after m_AckRequestInterval; with
  // one unanswered, it is repeated after the resend timeout. A request already made for the lease
  // set covers this message too.
  if (!sendAckRequest && !first && m_SendTagset &&
      ((!m_AckRequestMsgID && ts > m_LastAckRequestTimestamp + m_AckRequestInterval) ||
       (m_AckRequestMsgID && ts > m_LastAckRequestTimestamp + ECIESX25519_ACK_REQUEST_RESEND_TIMEOUT))) {
    m_AckRequestMsgID = m_SendTagset->GetMsgID();
    // An ID of 0 in m_AckRequestMsgID means that no request is pending, so a message whose ID is 0
    // could not be tracked and asks for no ack.
    if (m_AckRequestMsgID) {
      m_AckRequestNumAttempts++;
      sendAckRequest = true;
    }
  }
  if (sendAckRequest) payloadLen += 4;
  if (!m_AckRequests.empty()) payloadLen += m_AckRequests.size() * 4 + 3;
  // The 6 bytes are block header 3, flags 1 and key ID 2. These conditions must match those in
  // WriteNextKeyBlocks, which writes without a room check.
  if (m_SendReverseKey && m_NextReceiveRatchet) {
    payloadLen += 6;
    if (m_NextReceiveRatchet->newKey) payloadLen += 32;
  }
  if (m_SendForwardKey && m_NextSendRatchet) {
    payloadLen += 6;
    if (m_NextSendRatchet->newKey) payloadLen += 32;
  }
  size_t paddingSize = 0;
  // With nothing else to send, a payload of padding alone goes out once the session has been idle
  // for the interval. Before that the length stays 0 and no message is made.
  if (payloadLen || ts > m_LastPayloadTimestamp + ECIESX25519_PAYLOAD_IDLE_INTERVAL) {
    paddingSize = GetNextPaddingSize(payloadLen);
    if (paddingSize) payloadLen += paddingSize + 3;
  }
  if (!payloadLen) return 0;
  // This check protects the ack, ack request and next-key blocks below, which are written without
  // looking at room. The limit of 62708 also keeps each block size within its 16-bit field.
  if (payloadLen > ECIESX25519_MAX_PAYLOAD_SIZE) {
    LogPrint(eLogError, "Garlic: Payload length ", payloadLen, " is too long");
    return 0;
  }
  // Set only once a payload is really going to be built, so calls that return 0 do not restart the
  // idle interval.
  m_LastPayloadTimestamp = ts;

  size_t offset = 0, room = ECIESX25519_MAX_PAYLOAD_SIZE;
  if (first) offset += CreateDateTimeBlock(payload, room, ts / 1000);
  if (leaseSet) offset += CreateLeaseSetClove(leaseSet, ts, payload + offset, room - offset);
  // The block names no message: the receiver acknowledges the tag set and index of the message
  // that carried it. m_AckRequestMsgID, taken from the send tag set above, is what that answer is
  // to match.
  if (sendAckRequest) {
    payload[offset] = eECIESx25519BlkAckRequest;
    htobe16buf(payload + offset + 1, 1);
    payload[offset + 3] = 0;  // flags
    offset += 4;
    m_LastAckRequestTimestamp = ts;
  }
  if (msg) offset += CreateGarlicClove(msg, payload + offset, room - offset);
  // All pending acks share one block, 4 bytes each: tag set ID, then index, both 16-bit. Tag set 2
  // with index 5 is written as 0, 2, 0, 5, and the peer's Ack branch joins it to 0x00020005. The
  // list is cleared so that each request is answered once.
  if (!m_AckRequests.empty()) {
    payload[offset] = eECIESx25519BlkAck;
    htobe16buf(payload + offset + 1, static_cast<uint16_t>(m_AckRequests.size() * 4));
    offset += 3;
    for (const auto& [tagsetID, index] : m_AckRequests) {
      htobe16buf(payload + offset, tagsetID);
      htobe16buf(payload + offset + 2, static_cast<uint16_t>(index));
      offset += 4;
    }
    m_AckRequests.clear();
  }
  offset += WriteNextKeyBlocks(payload + offset);
  if (paddingSize) offset += CreatePaddingClove(paddingSize, payload + offset, room - offset);
  return offset;
}

// Writes at most two blocks of 38 bytes, the reverse key first. The send flags are only read here,
// so the same blocks go into each further payload until the flags are cleared elsewhere.
size_t ECIESX25519AEADRatchetSession::WriteNextKeyBlocks(uint8_t* buf) {
  size_t offset = 0;
  if (m_SendReverseKey && m_NextReceiveRatchet) {
    const auto& ratchet = *m_NextReceiveRatchet;
    buf[offset] = eECIESx25519BlkNextKey;
    htobe16buf(buf + offset + 1, ratchet.newKey ? 35 : 3);
    buf[offset + 3] = ECIESX25519_NEXT_KEY_REVERSE_KEY_FLAG;
    // Without a new key the block refers to the preceding ID: with keyID 3 it carries 2 and no
    // key, while with a new key it carries 3 followed by the 32 key bytes.
    int keyID = ratchet.keyID - 1;
    if (ratchet.newKey) {
      buf[offset + 3] |= ECIESX25519_NEXT_KEY_KEY_PRESENT_FLAG;
      keyID = ratchet.keyID;
    }
    htobe16buf(buf + offset + 4, static_cast<uint16_t>(keyID));
    offset += 6;
    if (ratchet.newKey) {
      std::memcpy(buf + offset, ratchet.key->GetPublicKey(), 32);
      offset += 32;
    }
  }
  if (m_SendForwardKey && m_NextSendRatchet) {
    const auto& ratchet = *m_NextSendRatchet;
    buf[offset] = eECIESx25519BlkNextKey;
    htobe16buf(buf + offset + 1, ratchet.newKey ? 35 : 3);
    // A forward block without a key asks the peer for its reverse key. The very first key, ID 0,
    // does both: it presents our key and requests the peer's, so its flags are 0x01 | 0x04 = 0x05.
    buf[offset + 3] = ratchet.newKey ? ECIESX25519_NEXT_KEY_KEY_PRESENT_FLAG
                                     : ECIESX25519_NEXT_KEY_REQUEST_REVERSE_KEY_FLAG;
    if (!ratchet.keyID) buf[offset + 3] |= ECIESX25519_NEXT_KEY_REQUEST_REVERSE_KEY_FLAG;
    htobe16buf(buf + offset + 4, static_cast<uint16_t>(ratchet.keyID));
    offset += 6;
    if (ratchet.newKey) {
      std::memcpy(buf + offset, ratchet.key->GetPublicKey(), 32);
      offset += 32;
    }
  }
  return offset;
}

std::shared_ptr<I2NPMessage> ECIESX25519AEADRatchetSession::WrapPayload(const uint8_t* payload,
                                                                        size_t len) {
  // For an established session 28 is length 4, tag 8 and MAC 16. Otherwise 116 is length 4, the 96
  // fixed bytes of a new-session message and 16 for the MAC of the ML-KEM part. The reply forms
  // fit in this as well: their fixed part is 72, and an ML-KEM ciphertext is never longer than the
  // public key of the same parameter set, for example 768 against 800 bytes in ML-KEM-512.
  size_t overhead = m_State == eSessionStateEstablished
                        ? 28
                        : i2p::crypto::GetMLKEMPublicKeyLen(m_RemoteStaticKeyType) + 116;
  auto m = NewI2NPMessage(len + overhead);
  m->Align(12);
  if (m->end + len + overhead > m->capacity) {
    LogPrint(eLogError, "Garlic: Payload length ", len, " is too long");
    return nullptr;
  }
  uint8_t* buf = m->GetPayload() + 4;  // after the length
  size_t room = m->capacity - m->end - 4;
  // Relies on the numeric order of the key types: those above the plain X25519 ratchet are taken
  // as hybrids with an ML-KEM part.
  bool hybrid = m_RemoteStaticKeyType > i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET;
  size_t nsExtra = hybrid ? i2p::crypto::GetMLKEMPublicKeyLen(m_RemoteStaticKeyType) + 16 : 0;
  size_t nsrExtra = hybrid ? i2p::crypto::GetMLKEMCipherTextLen(m_RemoteStaticKeyType) + 16 : 0;
  size_t bodyLen = 0;
  // Each bodyLen must equal what its builder writes, since it sets both the length field and the
  // end of the message. The new-session and one-time forms add 96 bytes, the two reply forms 72
  // and an existing session 24, with the ML-KEM section and its MAC on top in the handshake forms.
  // A builder that fails discards the message, and a state not listed sends nothing.
  switch (m_State) {
    case eSessionStateEstablished:
      if (!NewExistingSessionMessage(payload, len, buf, room)) return nullptr;
      bodyLen = len + 24;
      break;
    case eSessionStateNew:
      if (!NewOutgoingSessionMessage(payload, len, buf, room)) return nullptr;
      bodyLen = len + 96 + nsExtra;
      break;
    case eSessionStateNewSessionReceived:
      if (!NewSessionReplyMessage(payload, len, buf, room)) return nullptr;
      bodyLen = len + 72 + nsrExtra;
      break;
    case eSessionStateNewSessionReplySent:
      if (!NextNewSessionReplyMessage(payload, len, buf, room)) return nullptr;
      bodyLen = len + 72 + nsrExtra;
      break;
    case eSessionStateOneTime:
      if (!NewOutgoingSessionMessage(payload, len, buf, room, false)) return nullptr;
      bodyLen = len + 96 + nsExtra;
      break;
    default:
      return nullptr;
  }
  htobe32buf(m->GetPayload(), static_cast<uint32_t>(bodyLen));
  m->end += bodyLen + 4;
  m->FillI2NPMessageHeader(eI2NPGarlic);
  return m;
}

std::shared_ptr<I2NPMessage> ECIESX25519AEADRatchetSession::ClosePackedPayload(uint8_t* payload,
                                                                               size_t len) {
  // payload must be a buffer of ECIESX25519_MAX_PAYLOAD_SIZE bytes with len of them in use,
  // because the padding is appended in place.
  size_t paddingSize = GetNextPaddingSize(len);
  if (paddingSize)
    len += CreatePaddingClove(paddingSize, payload + len, ECIESX25519_MAX_PAYLOAD_SIZE - len);
  return WrapPayload(payload, len);
}

std::vector<std::shared_ptr<I2NPMessage>> ECIESX25519AEADRatchetSession::WrapMultipleMessages(
    const std::vector<std::shared_ptr<I2NPMessage>>& msgs) {
  // Packing several cloves into one payload is done only in an established session; before that
  // the base class handles the list.
  if (m_State != eSessionStateEstablished) return GarlicRoutingSession::WrapMultipleMessages(msgs);
  std::vector<std::shared_ptr<I2NPMessage>> ret;
  auto owner = GetOwner();
  if (msgs.empty() || !owner) return ret;
  // the first one gets the full payload: acks, keys, lease set
  auto first = WrapSingleMessage(msgs[0]);
  if (first) ret.push_back(first);
  // the others share payloads of cloves alone, up to the optimal size each
  uint8_t* payload = owner->GetPayloadBuffer();
  size_t len = 0;
  for (size_t i = 1; i < msgs.size(); i++) {
    const auto& msg = msgs[i];
    if (!msg) continue;
    // Testing len first avoids closing an empty payload, so a message above the optimal size still
    // goes out, alone. Two messages of 1000 bytes take 1013 each; together they would make 2026,
    // over 1912, so the first payload is closed and the second message starts a new one.
    if (len && len + msg->GetPayloadLength() + ECIESX25519_CLOVE_OVERHEAD >
                   ECIESX25519_OPTIMAL_PAYLOAD_SIZE) {
      if (auto m = ClosePackedPayload(payload, len)) ret.push_back(m);
      len = 0;
    }
    // A clove that does not fit even the maximum returns 0, which leaves len unchanged: that
    // message is dropped and the rest go on. Local delivery keeps the clove at the size assumed in
    // the check above.
    size_t cloveLen =
        CreateGarlicClove(msg, payload + len, ECIESX25519_MAX_PAYLOAD_SIZE - len, true);
    if (!cloveLen)
      LogPrint(eLogError, "Garlic: Message of ", msg->GetPayloadLength(), " bytes is too long");
    len += cloveLen;
  }
  // Sends the last, partly filled payload, which the loop closes only when another message
  // overflows it.
  if (len)
    if (auto m = ClosePackedPayload(payload, len)) ret.push_back(m);
  return ret;
}

void ECIESX25519AEADRatchetSession::HandlePayload(
    const uint8_t* buf, size_t len, const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagset,
    int index) {
  auto self = shared_from_this();  // a termination block drops the owner's reference
  // The result is not used: blocks ahead of a malformed one keep their effect. receiveTagset is
  // null for messages that belong to no tag set, such as the router's N messages; a next key is
  // then refused and an ack request ignored, as there is no tag set and index to answer with.
  ReadPayloadBlocks(buf, len, [&](uint8_t type, const uint8_t* body, size_t size) {
    auto owner = GetOwner();
    switch (type) {
      case eECIESx25519BlkDateTime:
        LogPrint(eLogDebug, "Garlic: Datetime");
        break;
      case eECIESx25519BlkTermination:
        LogPrint(eLogDebug, "Garlic: Termination");
        if (owner) owner->RemoveECIESx25519Session(m_RemoteStaticKey);
        if (receiveTagset) receiveTagset->Expire();
        break;
      case eECIESx25519BlkOptions:
        LogPrint(eLogDebug, "Garlic: Options");
        break;
      case eECIESx25519BlkNextKey:
        LogPrint(eLogDebug, "Garlic: Next key");
        if (receiveTagset)
          HandleNextKey(body, size, receiveTagset);
        else
          LogPrint(eLogError, "Garlic: Unexpected next key block");
        break;
      case eECIESx25519BlkAck: {
        LogPrint(eLogDebug, "Garlic: Ack");
        // Rebuilds the message ID as tag set ID in the high 16 bits and index in the low 16, the
        // reverse of what CreatePayload writes. Leftover bytes short of a full entry are ignored.
        for (size_t i = 0; i + 4 <= size; i += 4)
          MessageConfirmed((static_cast<uint32_t>(bufbe16toh(body + i)) << 16) +
                           bufbe16toh(body + i + 2));
        break;
      }
      case eECIESx25519BlkAckRequest:
        LogPrint(eLogDebug, "Garlic: Ack request");
        // Only queued here; the next CreatePayload writes the ack out.
        if (receiveTagset)
          m_AckRequests.emplace_back(static_cast<uint16_t>(receiveTagset->GetTagSetID()), index);
        break;
      case eECIESx25519BlkGarlicClove:
        if (owner) owner->HandleECIESx25519GarlicClove(body, size, this);
        break;
      case eECIESx25519BlkPadding:
        LogPrint(eLogDebug, "Garlic: Padding");
        break;
      // An unknown type does no harm to the blocks behind it, as the reader moves on by the size
      // field whatever the type.
      default:
        LogPrint(eLogWarning, "Garlic: Unknown block type ", static_cast<int>(type));
    }
  });
  // Done after all blocks, since any of them may have created something to answer. The timer lets
  // the response go out even when no message of ours is there to carry it.
  auto owner = GetOwner();
  if (owner && IsResponseRequired()) owner->ScheduleSessionResponseTimer(self);
}

// ------------------------------------------------------------ clove delivery

void GarlicDestination::HandleECIESx25519GarlicClove(const uint8_t* buf, size_t len,
                                                     ECIESX25519AEADRatchetSession* from) {
  if (!len) return;
  // The flag byte holds the delivery type in bits 5 and 6; the other bits are ignored.
  uint8_t deliveryType = (buf[0] >> 5) & 0x03;
  size_t offset = 1;
  switch (deliveryType) {
    case GARLIC_DELIVERY_TYPE_DESTINATION:
      // whatever the hash, a clove that reached us is ours
      LogPrint(eLogDebug, "Garlic: Type destination");
      offset += 32;
      [[fallthrough]];
    case GARLIC_DELIVERY_TYPE_LOCAL: {
      if (deliveryType == GARLIC_DELIVERY_TYPE_LOCAL) LogPrint(eLogDebug, "Garlic: Type local");
      // Type 1, message ID 4 and expiration 4 must still be present. The shortest accepted clove
      // is therefore 10 bytes for Local and 42 for Destination, each with an empty I2NP payload.
      if (offset + 9 > len) {
        LogPrint(eLogError, "Garlic: Clove is too long");
        break;
      }
      auto typeID = static_cast<I2NPMessageType>(buf[offset]);
      uint32_t msgID = bufbe32toh(buf + offset + 1);
      offset += 9;  // type, message ID, expiration (not checked)
      HandleCloveI2NPMessage(typeID, buf + offset, len - offset, msgID, from);
      break;
    }
    case GARLIC_DELIVERY_TYPE_TUNNEL: {
      LogPrint(eLogDebug, "Garlic: Type tunnel");
      // The minimum is 46: flag 1, gateway hash 32, tunnel ID 4, then the same 9 bytes of type,
      // message ID and expiration. It is checked once up front, so the reads below need no checks
      // of their own.
      if (len < 1 + 32 + 13) {
        LogPrint(eLogError, "Garlic: Message is too short");
        break;
      }
      const uint8_t* gwHash = buf + offset;
      uint32_t gwTunnel = bufbe32toh(buf + offset + 32);
      offset += 36;
      auto typeID = static_cast<I2NPMessageType>(buf[offset]);
      uint32_t msgID = bufbe32toh(buf + offset + 1);
      offset += 9;
      auto pool = GetTunnelPool();
      if (!pool) {
        LogPrint(eLogError, "Garlic: Tunnel pool is not set for inbound tunnel");
        break;
      }
      auto tunnel = pool->GetNextOutboundTunnel(nullptr, GARLIC_ANY_TRANSPORTS);
      if (!tunnel) {
        LogPrint(eLogWarning, "Garlic: No outbound tunnels available for garlic clove");
        break;
      }
      // The clove carries only the shortened header, so a full I2NP message is built again under
      // the original type and ID before it is sent on. gwHash still points into the clove buffer
      // during the send.
      auto msg = CreateI2NPMessage(typeID, buf + offset, len - offset, msgID);
      if (msg) tunnel->SendTunnelDataMsgTo(gwHash, gwTunnel, msg);
      break;
    }
    default:
      LogPrint(eLogWarning, "Garlic: Unexpected delivery type ", static_cast<int>(deliveryType));
  }
}

// ------------------------------------------------------- router's N messages

RouterIncomingRatchetSession::RouterIncomingRatchetSession(
    GarlicDestination* owner, const i2p::crypto::NoiseSymmetricState& initState)
    : ECIESX25519AEADRatchetSession(owner, false), m_CurrentNoiseState(initState) {
  // This session only receives, so it must not offer a lease set. The initial Noise state is kept
  // in the base session as a template from which HandleNextMessage starts each time.
  SetLeaseSetUpdateStatus(eLeaseSetDoNotSend);
  SetNoiseState(initState);
}

bool RouterIncomingRatchetSession::HandleNextMessage(const uint8_t* buf, size_t len) {
  auto owner = GetOwner();
  if (!owner) return false;
  // 48 is the 32-byte ephemeral key plus the 16-byte MAC; a message of exactly that length has an
  // empty payload.
  if (len < 48) {
    LogPrint(eLogWarning, "Garlic: Message for router is too short ", len);
    return false;
  }
  // Every N message is a handshake of its own, so the state is copied afresh from the initial one.
  // Carrying on from the previous message's hash and key would make the next one fail
  // authentication.
  m_CurrentNoiseState = GetNoiseState();
  m_CurrentNoiseState.MixHash(buf, 32);
  uint8_t sharedSecret[32];
  if (!owner->Decrypt(buf, sharedSecret, i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET)) {
    LogPrint(eLogWarning, "Garlic: Incorrect N ephemeral public key");
    return false;
  }
  m_CurrentNoiseState.MixKey(sharedSecret);
  size_t payloadLen = len - 48;
  // its own buffer: handling the cloves may build messages in the payload buffer
  std::vector<uint8_t> payload(payloadLen);
  uint8_t nonce[12] = {};
  // payloadLen leaves out the MAC, which follows the ciphertext in buf. Nothing from the payload
  // is handled before this check has passed.
  if (!i2p::crypto::AEADChaCha20Poly1305(buf + 32, payloadLen, m_CurrentNoiseState.m_H, 32,
                                         m_CurrentNoiseState.m_CK + 32, nonce, payload.data(),
                                         payloadLen, false)) {
    LogPrint(eLogWarning, "Garlic: Payload for router AEAD verification failed");
    return false;
  }
  // There is no tag set for these messages, hence null and index 0. HandlePayload calls
  // shared_from_this, so this session must be owned by a shared_ptr.
  HandlePayload(payload.data(), payloadLen, nullptr, 0);
  return true;
}

}  // namespace garlic
}  // namespace i2p
