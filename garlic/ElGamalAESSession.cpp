/*
 * Turns an outgoing I2NP message into a Garlic message encrypted with AES under the session key,
 * and manages the one-time tags that tell the remote which key to use. WrapSingleMessage picks a
 * tag or an ElGamal block and derives the IV, CreateAESBlock adds new tags and encrypts, and
 * CreateGarlicPayload fills in the cloves. A new batch waits in m_UnconfirmedTagsMsgs under a
 * random message ID until MessageConfirmed moves it to m_SessionTags, from which later messages
 * draw. The clean-up methods drop what has expired and keep the owner's delivery-status table in
 * step.
 */
#include "garlic/ElGamalAESSession.h"

#include <openssl/sha.h>

#include <cstring>
#include <utility>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "crypto/Random.h"
#include "garlic/GarlicClock.h"
#include "i2np/I2NPBuilders.h"
#include "i2np/I2NPLeaseSetBuilders.h"

namespace i2p {
namespace garlic {

namespace {

// Clove bytes around the I2NP message: flag, then clove ID, expiration and
// certificate.
constexpr size_t CLOVE_OVERHEAD = 1 + 4 + 8 + 3;
// Payload bytes around the cloves: count, then certificate, message ID and
// expiration.
constexpr size_t PAYLOAD_TRAILER_SIZE = 3 + 4 + 8;
// AES block bytes before the payload, without the tags.
constexpr size_t AES_BLOCK_HEADER_SIZE = 2 + 4 + SHA256_DIGEST_LENGTH + 1;

}  // namespace

// The random key chosen here stays for the life of the session: every ElGamal block repeats it,
// and messages sent under a tag rely on the remote having learned it that way.
ElGamalAESSession::ElGamalAESSession(GarlicDestination* owner,
                                     std::shared_ptr<const data::RoutingDestination> destination,
                                     int numTags, bool attachLeaseSet)
    : GarlicRoutingSession(owner, attachLeaseSet),
      m_Destination(std::move(destination)),
      m_NumTags(numTags) {
  i2p::crypto::RandBytes(m_SessionKey, sizeof(m_SessionKey));
  m_Encryption.SetKey(m_SessionKey);
}

// With one tag and no destination, this session can wrap a single message: a second call finds no
// tag and cannot fall back to ElGamal. Having no owner, it adds no new tags, status or lease set
// either.
ElGamalAESSession::ElGamalAESSession(const uint8_t* sessionKey, const uint8_t* sessionTag)
    : m_NumTags(1) {
  std::memcpy(m_SessionKey, sessionKey, sizeof(m_SessionKey));
  m_Encryption.SetKey(m_SessionKey);
  // Stamped with the current time because WrapSingleMessage discards tags older than the timeout.
  m_SessionTags.push_back(SessionTag(sessionTag, static_cast<uint32_t>(GetGarlicSeconds())));
}

ElGamalAESSession::~ElGamalAESSession() = default;

// The tag or ElGamal block has to come first: its length decides where the AES block starts, and a
// hash taken from it gives the IV that CreateAESBlock encrypts with.
std::shared_ptr<I2NPMessage> ElGamalAESSession::WrapSingleMessage(
    std::shared_ptr<const I2NPMessage> msg) {
  auto m = NewI2NPMessage();
  m->Align(12);
  // After the header: the length field, then the garlic data.
  size_t room = m->capacity - m->end - 4;
  // What the smallest garlic around msg takes; a message that cannot fit
  // even so is refused before any tag is spent.
  size_t minimum = ELGAMAL_BLOCK_SIZE + AES_BLOCK_HEADER_SIZE + SESSION_TAG_SIZE * m_NumTags +
                   1 + PAYLOAD_TRAILER_SIZE + 15;
  if (msg) minimum += CLOVE_OVERHEAD + 32 + msg->GetLength();
  // The sum takes the larger case, an ElGamal block plus a full batch of tags. With 32 tags it is
  // 514 + 39 + 1024 + 1 + 15 + 15 = 1608 bytes; a 1000-byte message adds 16 + 32 + 1000, which
  // makes 2656.
  if (minimum > room) {
    LogPrint(eLogError, "Garlic: Message of ", msg ? msg->GetLength() : 0,
             " bytes is too long to wrap");
    return nullptr;
  }

  uint8_t* buf = m->GetPayload() + 4;
  size_t len = 0;
  uint64_t now = GetGarlicSeconds();
  bool tagFound = false;
  SessionTag tag;
  // A tag made at second 1000 still serves at 1719 and is thrown away from 1720 on. When m_NumTags
  // is 0 the list is not consulted and the message goes out with an ElGamal block.
  if (m_NumTags > 0) {
    while (!m_SessionTags.empty()) {
      tag = m_SessionTags.front();
      m_SessionTags.pop_front();  // spent or expired, never used again
      if (now < static_cast<uint64_t>(tag.GetCreationTime()) + OUTGOING_TAGS_EXPIRATION_TIMEOUT) {
        tagFound = true;
        break;
      }
    }
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  if (tagFound) {
    std::memcpy(buf, tag.data(), SESSION_TAG_SIZE);
    // The receiver computes the same hash from the tag in the message, so the IV itself is not
    // sent.
    SHA256(buf, SESSION_TAG_SIZE, digest);
    len = SESSION_TAG_SIZE;
  } else {
    LogPrint(eLogInfo, "Garlic: No tags available, will use ElGamal");
    if (!m_Destination) {
      LogPrint(eLogError, "Garlic: Can't use ElGamal for unknown destination");
      return nullptr;
    }
    // Session key, pre-IV, then filler that the receiver never reads.
    uint8_t elGamal[ELGAMAL_BLOCK_DATA_SIZE];
    std::memcpy(elGamal, m_SessionKey, SESSION_KEY_SIZE);
    i2p::crypto::RandBytes(elGamal + SESSION_KEY_SIZE, ELGAMAL_BLOCK_DATA_SIZE - SESSION_KEY_SIZE);
    // Covers just the 32 bytes after the key, the same range that HandleGarlicMessage hashes once
    // it has decrypted the block.
    SHA256(elGamal + SESSION_KEY_SIZE, 32, digest);
    // A record without a usable key writes nothing; the buffer's old bytes
    // must not go out in its place.
    std::memset(buf, 0, ELGAMAL_BLOCK_SIZE);
    m_Destination->Encrypt(elGamal, buf);
    len = ELGAMAL_BLOCK_SIZE;
  }
  // The IV is the first 16 of the digest's 32 bytes.
  std::memcpy(m_IV, digest, sizeof(m_IV));

  size_t blockLen = CreateAESBlock(buf + len, room - len, msg);
  if (!blockLen) return nullptr;
  len += blockLen;
  // The length field does not count its own 4 bytes, hence len here and len + 4 for the end of the
  // message.
  htobe32buf(m->GetPayload(), static_cast<uint32_t>(len));
  m->end += len + 4;
  m->FillI2NPMessageHeader(eI2NPGarlic);
  return m;
}

// Encrypts in place under m_IV, which the caller must have set for this very message. The payload
// is built before its size and hash can be filled in, and encryption comes last because it covers
// them all.
size_t ElGamalAESSession::CreateAESBlock(uint8_t* buf, size_t room,
                                         std::shared_ptr<const I2NPMessage> msg) {
  std::unique_ptr<UnconfirmedTags> newTags;
  // A batch is made once the supply is down to two thirds: at 21 tags or fewer when m_NumTags is
  // 32, at 2 or fewer when it is 4. The tag spent on the current message has already left the
  // list.
  if (GetOwner() && m_NumTags > 0 &&
      m_SessionTags.size() <= static_cast<size_t>(m_NumTags * 2 / 3))
    newTags = GenerateSessionTags();
  // Kept as a separate count because CreateGarlicPayload may move newTags away.
  size_t numTags = newTags ? static_cast<size_t>(newTags->numTags) : 0;
  size_t blockSize = 2 + numTags * SESSION_TAG_SIZE + 4 + SHA256_DIGEST_LENGTH + 1;
  // Filling up to a multiple of 16 adds at most 15 bytes, so that much is held back here and again
  // from the payload's room.
  if (blockSize + 15 > room) return 0;

  htobe16buf(buf, static_cast<uint16_t>(numTags));
  for (size_t i = 0; i < numTags; i++)
    std::memcpy(buf + 2 + i * SESSION_TAG_SIZE, newTags->sessionTags[i].data(), SESSION_TAG_SIZE);
  uint8_t* payloadSize = buf + 2 + numTags * SESSION_TAG_SIZE;
  uint8_t* payloadHash = payloadSize + 4;
  payloadHash[SHA256_DIGEST_LENGTH] = 0;  // no new session key follows
  uint8_t* payload = buf + blockSize;

  // If no status clove could be made, newTags is still held here and freed on return: the remote
  // receives those tags, but this side never sends under them.
  size_t len = CreateGarlicPayload(payload, room - blockSize - 15, msg, newTags);
  if (!len) return 0;
  htobe32buf(payloadSize, static_cast<uint32_t>(len));
  SHA256(payload, len, payloadHash);
  blockSize += len;
  // With 32 new tags and a 100-byte payload the block is 1063 + 100 = 1163 bytes; the remainder is
  // 11, so 5 random bytes bring it to 1168.
  size_t rem = blockSize % 16;
  if (rem) {
    i2p::crypto::RandBytes(buf + blockSize, static_cast<int>(16 - rem));
    blockSize += 16 - rem;
  }
  m_Encryption.Encrypt(buf, blockSize, m_IV, buf);
  return blockSize;
}

// Writes the cloves in the order status, lease set, message. The first two are optional and may be
// left out for lack of room; newTags is taken over only when the status clove was written, as
// nothing could confirm the batch otherwise.
size_t ElGamalAESSession::CreateGarlicPayload(uint8_t* payload, size_t room,
                                              std::shared_ptr<const I2NPMessage> msg,
                                              std::unique_ptr<UnconfirmedTags>& newTags) {
  uint64_t ts = GetGarlicMilliseconds();
  uint32_t msgID;
  i2p::crypto::RandBytes(reinterpret_cast<uint8_t*>(&msgID), sizeof(msgID));
  bool isDestination = m_Destination && m_Destination->IsDestination();
  // The message's own clove and the trailer always fit (WrapSingleMessage
  // checked); the status and lease-set cloves take what is left.
  size_t reserve = PAYLOAD_TRAILER_SIZE;
  if (msg) reserve += CLOVE_OVERHEAD + (isDestination ? 32 : 0) + msg->GetLength();
  if (1 + reserve > room) return 0;
  size_t size = 1;
  uint8_t numCloves = 0;

  GarlicDestination* owner = GetOwner();
  if (owner) {
    // An update submitted at 10000 ms is still waited for at 14000 and attached again by the first
    // message from 14001 on.
    if (GetLeaseSetUpdateStatus() == eLeaseSetSubmitted &&
        GetLeaseSetSubmissionTime() + LEASESET_CONFIRMATION_TIMEOUT < ts) {
      SetLeaseSetUpdateStatus(eLeaseSetUpdated);
      SetSharedRoutingPath(nullptr);  // the old path may be why it got lost
    }
    // One status serves both purposes: its msgID confirms the new tags and the lease set
    // travelling in the same message.
    if (newTags || GetLeaseSetUpdateStatus() == eLeaseSetUpdated) {
      size_t cloveSize = CreateDeliveryStatusClove(payload + size, room - size - reserve, msgID);
      if (cloveSize) {
        size += cloveSize;
        numCloves++;
        if (newTags) {
          newTags->msgID = msgID;
          m_UnconfirmedTagsMsgs[msgID] = std::move(newTags);
        }
        owner->DeliveryStatusSent(shared_from_this(), msgID);
      } else
        LogPrint(eLogWarning, "Garlic: DeliveryStatus clove was not created");
    }
    if (GetLeaseSetUpdateStatus() == eLeaseSetUpdated) {
      // Only the latest submission counts, so the entry waiting for the previous one is removed
      // before its ID is overwritten.
      if (GetLeaseSetUpdateMsgID()) owner->RemoveDeliveryStatusSession(GetLeaseSetUpdateMsgID());
      SetLeaseSetUpdateStatus(eLeaseSetSubmitted);
      SetLeaseSetUpdateMsgID(msgID);
      SetLeaseSetSubmissionTime(ts);
      auto leaseSet = owner->GetLeaseSet();
      if (leaseSet) {
        auto store = CreateDatabaseStoreMsg(leaseSet, 0, nullptr);
        size_t cloveSize =
            store ? CreateGarlicClove(payload + size, room - size - reserve, store, false) : 0;
        if (cloveSize) {
          size += cloveSize;
          numCloves++;
        } else
          LogPrint(eLogWarning, "Garlic: LeaseSet clove was not created");
      }
    }
  }
  if (msg) {
    // The optional cloves had to leave reserve bytes free, so this clove still fits after both of
    // them and its size is not checked for 0.
    size += CreateGarlicClove(payload + size, room - size - PAYLOAD_TRAILER_SIZE, msg, isDestination);
    numCloves++;
  }
  std::memset(payload + size, 0, 3);  // certificate
  size += 3;
  htobe32buf(payload + size, msgID);
  size += 4;
  htobe64buf(payload + size, ts + GARLIC_CLOVE_EXPIRATION_TIMEOUT);
  size += 8;
  // Written last, when the number of cloves that were really added is known.
  payload[0] = numCloves;
  return size;
}

// The delivery type occupies bits 5 and 6 of the flag, giving 0x20 for a destination and 0 for
// local. Bit 7 stays clear, so no key follows the flag. Returns 0 before writing anything if the
// clove exceeds room.
size_t ElGamalAESSession::CreateGarlicClove(uint8_t* buf, size_t room,
                                            std::shared_ptr<const I2NPMessage> msg,
                                            bool isDestination) {
  size_t len = msg->GetLength();
  if (CLOVE_OVERHEAD + (isDestination ? 32 : 0) + len > room) return 0;
  size_t size = 0;
  if (isDestination) {
    buf[size++] = GARLIC_DELIVERY_TYPE_DESTINATION << 5;
    std::memcpy(buf + size, m_Destination->GetIdentHash().data(), 32);
    size += 32;
  } else
    buf[size++] = GARLIC_DELIVERY_TYPE_LOCAL << 5;
  std::memcpy(buf + size, msg->GetBuffer(), len);
  size += len;
  i2p::crypto::RandBytes(buf + size, 4);  // clove ID
  size += 4;
  htobe64buf(buf + size, GetGarlicMilliseconds() + GARLIC_CLOVE_EXPIRATION_TIMEOUT);
  size += 8;
  std::memset(buf + size, 0, 3);  // certificate
  size += 3;
  return size;
}

size_t ElGamalAESSession::CreateDeliveryStatusClove(uint8_t* buf, size_t room, uint32_t msgID) {
  GarlicDestination* owner = GetOwner();
  if (!owner) {
    LogPrint(eLogWarning, "Garlic: Missing local LeaseSet");
    return 0;
  }
  // The tunnel is looked up before the status is built, because building it registers a reply key
  // and tag with the owner, which would be pointless without a tunnel.
  auto pool = owner->GetTunnelPool();
  auto inbound = pool ? pool->GetNextInboundTunnel(nullptr, GARLIC_ANY_TRANSPORTS) : nullptr;
  if (!inbound) {
    LogPrint(eLogError, "Garlic: No inbound tunnels in the pool for DeliveryStatus");
    return 0;
  }
  // The remote sends the status into our own inbound tunnel, encrypted for us.
  auto status = CreateEncryptedDeliveryStatusMsg(msgID);
  if (!status) return 0;
  size_t len = status->GetLength();
  // The tunnel form adds a 32-byte gateway hash and a 4-byte tunnel ID to the usual 16 bytes: a
  // 200-byte status needs 252.
  if (CLOVE_OVERHEAD + 32 + 4 + len > room) return 0;
  size_t size = 0;
  buf[size++] = GARLIC_DELIVERY_TYPE_TUNNEL << 5;
  std::memcpy(buf + size, inbound->GetNextIdentHash().data(), 32);
  size += 32;
  htobe32buf(buf + size, inbound->GetNextTunnelID());
  size += 4;
  std::memcpy(buf + size, status->GetBuffer(), len);
  size += len;
  i2p::crypto::RandBytes(buf + size, 4);  // clove ID
  size += 4;
  htobe64buf(buf + size, GetGarlicMilliseconds() + GARLIC_CLOVE_EXPIRATION_TIMEOUT);
  size += 8;
  std::memset(buf + size, 0, 3);
  size += 3;
  return size;
}

// Batch and tags share one creation time, so a tag's lifetime runs from here and not from its
// confirmation.
std::unique_ptr<ElGamalAESSession::UnconfirmedTags> ElGamalAESSession::GenerateSessionTags() {
  auto tags = std::make_unique<UnconfirmedTags>(m_NumTags);
  tags->tagsCreationTime = static_cast<uint32_t>(GetGarlicSeconds());
  for (int i = 0; i < m_NumTags; i++) {
    tags->sessionTags[i].Randomize();
    tags->sessionTags[i].SetCreationTime(tags->tagsCreationTime);
  }
  return tags;
}

// The same ID may stand for a tag batch, a lease-set update or both, so both are tried. The
// clean-up may call back into the owner's delivery-status table, so the caller must not hold that
// table's mutex.
bool ElGamalAESSession::MessageConfirmed(uint32_t msgID) {
  TagsConfirmed(msgID);
  if (!GarlicRoutingSession::MessageConfirmed(msgID)) CleanupExpiredTags();
  return true;
}

// An unknown ID is ignored, as when the message carried a lease set but no tags. A batch confirmed
// too late is erased without its tags being used.
void ElGamalAESSession::TagsConfirmed(uint32_t msgID) {
  auto it = m_UnconfirmedTagsMsgs.find(msgID);
  if (it == m_UnconfirmedTagsMsgs.end()) return;
  uint64_t now = GetGarlicSeconds();
  const auto& tags = it->second;
  if (now < static_cast<uint64_t>(tags->tagsCreationTime) + OUTGOING_TAGS_EXPIRATION_TIMEOUT) {
    for (int i = 0; i < tags->numTags; i++) m_SessionTags.push_back(tags->sessionTags[i]);
  }
  // Has to come last, since tags refers into the entry being erased.
  m_UnconfirmedTagsMsgs.erase(it);
}

// GarlicDestination::CleanupExpiredTags deletes the session when this returns false. The age test
// is the exact opposite of the one in WrapSingleMessage, so a tag is either usable or removed
// here.
bool ElGamalAESSession::CleanupExpiredTags() {
  uint64_t now = GetGarlicSeconds();
  for (auto it = m_SessionTags.begin(); it != m_SessionTags.end();) {
    if (now >= static_cast<uint64_t>(it->GetCreationTime()) + OUTGOING_TAGS_EXPIRATION_TIMEOUT)
      it = m_SessionTags.erase(it);
    else
      ++it;
  }
  CleanupUnconfirmedTags();
  CleanupUnconfirmedLeaseSet(now);
  return !m_SessionTags.empty() || !m_UnconfirmedTagsMsgs.empty();
}

// A batch made at second 1000 is dropped from 1010 on. The owner's entry goes with it, so a later
// status for that ID no longer reaches this session. The owner is null once the session has been
// detached.
bool ElGamalAESSession::CleanupUnconfirmedTags() {
  bool dropped = false;
  uint64_t now = GetGarlicSeconds();
  GarlicDestination* owner = GetOwner();
  for (auto it = m_UnconfirmedTagsMsgs.begin(); it != m_UnconfirmedTagsMsgs.end();) {
    if (now >= static_cast<uint64_t>(it->second->tagsCreationTime) + OUTGOING_TAGS_CONFIRMATION_TIMEOUT) {
      if (owner) owner->RemoveDeliveryStatusSession(it->first);
      it = m_UnconfirmedTagsMsgs.erase(it);
      dropped = true;
    } else
      ++it;
  }
  return dropped;
}

}  // namespace garlic
}  // namespace i2p
