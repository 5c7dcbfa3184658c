#ifndef GARLIC_ELGAMAL_AES_SESSION_H
#define GARLIC_ELGAMAL_AES_SESSION_H

// The outgoing ElGamal/AES garlic session to one remote whose encryption
// type is ElGamal, and the one-shot form of the same encryption under a
// given key and tag.
//
// Garlic message payload: length L (4, big-endian) of what follows, then
//   session tag (32) | AES block              IV = SHA-256(tag)[0..16], or
//   ElGamal block (514) | AES block           IV = SHA-256(pre-IV)[0..16]
// ElGamal block before encryption (222 bytes):
//   session key (32) | pre-IV (32) | filler (158)
// AES block before encryption (AES-256-CBC, a multiple of 16 bytes):
//   tag count n (2) | n new tags (32 each) | payload size S (4) |
//   SHA-256 of the payload (32) | flag (1; a 32-byte key follows when not 0) |
//   payload (S) | fill
// Garlic payload:
//   clove count (1) | cloves | certificate (3) | message ID (4) | expiration (8, ms)
// Clove:
//   flag (1) | [key (32) when bit 7] | [hash (32) for delivery types 1 to 3] |
//   [tunnel ID (4) for type 3] | I2NP message | clove ID (4) | expiration (8, ms) |
//   certificate (3)
//
// Tags go out in batches and are used for sending only once the remote
// confirms their batch with a DeliveryStatus. A session is used on its
// owner's thread; nothing in it is locked.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "crypto/AES.h"
#include "data/RoutingDestination.h"
#include "garlic/Garlic.h"
#include "garlic/SessionTags.h"

namespace i2p {
namespace garlic {

// Outgoing tags are used only this long after their creation.
constexpr uint32_t OUTGOING_TAGS_EXPIRATION_TIMEOUT = 720;  // seconds
// A batch still unconfirmed at a clean-up this long after it was made is dropped.
constexpr uint32_t OUTGOING_TAGS_CONFIRMATION_TIMEOUT = 10;  // seconds
// Cloves and payloads expire this long after they are built.
constexpr uint64_t GARLIC_CLOVE_EXPIRATION_TIMEOUT = 8000;  // ms

constexpr size_t ELGAMAL_BLOCK_SIZE = 514;
constexpr size_t ELGAMAL_BLOCK_DATA_SIZE = 222;

// Clove delivery flags
constexpr uint8_t GARLIC_CLOVE_ENCRYPTED_FLAG = 0x80;
constexpr uint8_t GARLIC_DELIVERY_TYPE_LOCAL = 0;
constexpr uint8_t GARLIC_DELIVERY_TYPE_DESTINATION = 1;
constexpr uint8_t GARLIC_DELIVERY_TYPE_ROUTER = 2;
constexpr uint8_t GARLIC_DELIVERY_TYPE_TUNNEL = 3;

class ElGamalAESSession : public GarlicRoutingSession,
                          public std::enable_shared_from_this<ElGamalAESSession> {
 public:
  // A batch of new tags, waiting for the DeliveryStatus msgID.
  struct UnconfirmedTags {
    explicit UnconfirmedTags(int n) : numTags(n), sessionTags(new SessionTag[n]) {}
    uint32_t msgID = 0;
    int numTags;
    std::unique_ptr<SessionTag[]> sessionTags;
    uint32_t tagsCreationTime = 0;  // seconds
  };

  // To destination, with a fresh random session key.
  ElGamalAESSession(GarlicDestination* owner, std::shared_ptr<const data::RoutingDestination> destination,
                    int numTags, bool attachLeaseSet);
  // One-shot: no owner and no remote; the one tag under key.
  ElGamalAESSession(const uint8_t* sessionKey, const uint8_t* sessionTag);
  ~ElGamalAESSession() override;

  std::shared_ptr<I2NPMessage> WrapSingleMessage(std::shared_ptr<const I2NPMessage> msg) override;
  // Confirms the batch and/or the lease-set update that went out under
  // msgID; true.
  bool MessageConfirmed(uint32_t msgID) override;
  bool CleanupUnconfirmedTags() override;
  // Confirmed tags left.
  size_t GetNumOutgoingTags() const override { return m_SessionTags.size(); }

  // Drops expired tags, stale batches and a stale lease-set wait; false when
  // nothing is left and the session may go.
  bool CleanupExpiredTags();

  std::shared_ptr<const data::RoutingDestination> GetDestination() const { return m_Destination; }

 private:
  // Bytes written at buf, at most room; 0 when the block does not fit.
  size_t CreateAESBlock(uint8_t* buf, size_t room, std::shared_ptr<const I2NPMessage> msg);
  size_t CreateGarlicPayload(uint8_t* payload, size_t room, std::shared_ptr<const I2NPMessage> msg,
                             std::unique_ptr<UnconfirmedTags>& newTags);
  size_t CreateGarlicClove(uint8_t* buf, size_t room, std::shared_ptr<const I2NPMessage> msg,
                           bool isDestination);
  size_t CreateDeliveryStatusClove(uint8_t* buf, size_t room, uint32_t msgID);
  std::unique_ptr<UnconfirmedTags> GenerateSessionTags();
  void TagsConfirmed(uint32_t msgID);

  std::shared_ptr<const data::RoutingDestination> m_Destination;
  uint8_t m_SessionKey[SESSION_KEY_SIZE];
  std::list<SessionTag> m_SessionTags;  // confirmed, oldest first
  int m_NumTags;
  std::map<uint32_t, std::unique_ptr<UnconfirmedTags>> m_UnconfirmedTagsMsgs;
  crypto::CBCEncryption m_Encryption;
  uint8_t m_IV[16];
};

}  // namespace garlic
}  // namespace i2p

#endif
