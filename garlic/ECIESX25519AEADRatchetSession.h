#ifndef GARLIC_ECIESX25519_AEAD_RATCHET_SESSION_H
#define GARLIC_ECIESX25519_AEAD_RATCHET_SESSION_H

// One ECIES-X25519-AEAD-Ratchet session between a local garlic destination
// and one remote static X25519 key (optionally hybrid with ML-KEM): a Noise IK
// handshake carried in a New Session and its replies, then Existing Session
// messages addressed by one-time tags, with a DH ratchet replacing the tag
// sets as they are used up. The same class is the initiator (made for a
// remote lease set) and the responder (made for an incoming message that
// matched no tag).
//
// A session belongs to its owner's thread; nothing here is locked.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "crypto/MLKEM.h"
#include "crypto/Noise.h"
#include "crypto/X25519.h"
#include "data/Tag.h"
#include "garlic/Garlic.h"
#include "garlic/RatchetTagSet.h"

namespace i2p {
class I2NPMessage;
namespace data {
class LocalLeaseSet;
}

namespace garlic {

// An Existing Session sent with a tag index above this starts a new send ratchet.
constexpr int ECIESX25519_NEXT_SEND_RATCHET_INDEX = 8191;
// Receive tags made ahead: for the initiator's reply tag set, after a reply,
// and for a tag set of the DH ratchet.
constexpr int ECIESX25519_NSR_NUM_GENERATED_TAGS = 12;
constexpr int ECIESX25519_MIN_NUM_GENERATED_TAGS = 24;
constexpr int ECIESX25519_MAX_NUM_GENERATED_TAGS = 800;
// Session expiry, in seconds unless marked.
constexpr uint64_t ECIESX25519_INCOMING_RATCHET_EXPIRATION_TIMEOUT = 3;  // without destination
constexpr uint64_t ECIESX25519_SESSION_ESTABLISH_TIMEOUT = 15;
constexpr uint64_t ECIESX25519_RECEIVE_EXPIRATION_TIMEOUT = 600;
constexpr uint64_t ECIESX25519_SEND_EXPIRATION_TIMEOUT = 480000;  // ms
constexpr uint64_t ECIESX25519_INACTIVITY_TIMEOUT = 90;
constexpr uint64_t ECIESX25519_RESTART_TIMEOUT = 120;
// Ack requests: unsolicited spacing, re-send spacing (ms), attempts before giving up.
constexpr int ECIESX25519_ACK_REQUEST_INTERVAL = 33000;
constexpr uint64_t ECIESX25519_ACK_REQUEST_RESEND_TIMEOUT = 4000;
constexpr int ECIESX25519_ACK_REQUEST_MAX_NUM_ATTEMPTS = 3;
// A session with nothing to send pads an empty payload at most this often (ms).
constexpr uint64_t ECIESX25519_PAYLOAD_IDLE_INTERVAL = 5000;
// Fresh pairs tried for an ephemeral key with an Elligator2 representative.
constexpr int ECIESX25519_MAX_NUM_ELLIGATOR_ATTEMPTS = 25;

class ECIESX25519AEADRatchetSession
    : public GarlicRoutingSession,
      private i2p::crypto::NoiseSymmetricState,
      public std::enable_shared_from_this<ECIESX25519AEADRatchetSession> {
 public:
  enum SessionState {
    eSessionStateNew = 0,
    eSessionStateNewSessionReceived,
    eSessionStateNewSessionSent,
    eSessionStateNewSessionReplySent,
    eSessionStateEstablished,
    eSessionStateOneTime
  };

  // One direction of the DH ratchet.
  struct DHRatchet {
    // Declared, so that clang sees it default-constructible while the session
    // class is still incomplete (the optionals below ask for it there).
    DHRatchet() {}
    int keyID = 0;
    std::shared_ptr<i2p::crypto::X25519Keys> key;
    uint8_t remote[32] = {};  // the peer's public key
    bool newKey = true;
    int GetReceiveTagSetID() const { return newKey ? 2 * keyID + 1 : 2 * keyID; }
  };

  ECIESX25519AEADRatchetSession(GarlicDestination* owner, bool attachLeaseSet);
  ~ECIESX25519AEADRatchetSession() override;

  // Every received message of this session. buf holds the garlic body and is
  // decrypted in place.
  bool HandleNextMessage(uint8_t* buf, size_t len,
                         std::shared_ptr<ReceiveRatchetTagSet> receiveTagset, int index = 0);

  std::shared_ptr<I2NPMessage> WrapSingleMessage(std::shared_ptr<const I2NPMessage> msg) override;
  std::shared_ptr<I2NPMessage> WrapOneTimeMessage(std::shared_ptr<const I2NPMessage> msg);
  std::vector<std::shared_ptr<I2NPMessage>> WrapMultipleMessages(
      const std::vector<std::shared_ptr<I2NPMessage>>& msgs) override;

  bool CleanupUnconfirmedTags() override;
  bool MessageConfirmed(uint32_t msgID) override;
  bool IsRatchets() const override { return true; }
  bool IsReadyToSend() const override { return m_State != eSessionStateNewSessionSent; }
  bool IsTerminated() const override { return m_IsTerminated; }
  void Terminate() { m_IsTerminated = true; }
  bool IsInactive(uint64_t ts) const override {
    return ts > m_LastActivityTimestamp + ECIESX25519_INACTIVITY_TIMEOUT && CanBeRestarted(ts);
  }
  uint64_t GetLastActivityTimestamp() const override { return m_LastActivityTimestamp; }
  void SetAckRequestInterval(int interval) override { m_AckRequestInterval = interval; }

  bool CanBeRestarted(uint64_t ts) const {
    return ts > m_SessionCreatedTimestamp + ECIESX25519_RESTART_TIMEOUT;
  }
  // Run by the owner's clean-up; true when the session is to be dropped.
  bool CheckExpired(uint64_t ts);

  SessionState GetState() const { return m_State; }
  const uint8_t* GetRemoteStaticKey() const { return m_RemoteStaticKey; }
  uint16_t GetRemoteStaticKeyType() const { return m_RemoteStaticKeyType; }
  void SetRemoteStaticKey(uint16_t keyType, const uint8_t* key);
  // 32 zero bytes when no destination is known.
  i2p::data::IdentHash GetDestination() const;
  const i2p::data::IdentHash* GetDestinationPtr() const {
    return m_Destination ? &*m_Destination : nullptr;
  }
  void SetDestination(const i2p::data::IdentHash& dest) {
    if (!m_Destination) m_Destination = dest;
  }

  const i2p::crypto::NoiseSymmetricState& GetNoiseState() const { return *this; }
  void SetNoiseState(const i2p::crypto::NoiseSymmetricState& state) {
    static_cast<i2p::crypto::NoiseSymmetricState&>(*this) = state;
  }

  bool IsResponseRequired() const {
    return m_State == eSessionStateNewSessionReceived || m_SendReverseKey || !m_AckRequests.empty();
  }
  // The initiator's handshake keys go with its New Session reply tag set.
  void CleanupReceiveNSRKeys();

  // 4 zero bytes, then index as 64-bit little-endian.
  static void CreateNonce(uint64_t index, uint8_t* nonce);

  // Composing and reading payloads (RatchetPayload.cpp).
  size_t CreatePayload(std::shared_ptr<const I2NPMessage> msg, bool first, uint8_t* payload);
  std::shared_ptr<I2NPMessage> WrapPayload(const uint8_t* payload, size_t len);
  size_t CreateGarlicClove(std::shared_ptr<const I2NPMessage> msg, uint8_t* buf, size_t len,
                           bool forceLocal = false);
  size_t CreateLeaseSetClove(std::shared_ptr<const i2p::data::LocalLeaseSet> ls, uint64_t ts,
                             uint8_t* buf, size_t len);
  size_t CreatePaddingClove(size_t n, uint8_t* buf, size_t len);
  size_t GetNextPaddingSize(size_t length);
  void HandlePayload(const uint8_t* buf, size_t len,
                     const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagset, int index);

  // What the tests and the web console look at.
  std::shared_ptr<RatchetTagSet> GetSendTagSet() const { return m_SendTagset; }
  bool IsSendingForwardKey() const { return m_SendForwardKey; }
  bool IsSendingReverseKey() const { return m_SendReverseKey; }
  const std::optional<DHRatchet>& GetNextSendRatchet() const { return m_NextSendRatchet; }
  const std::optional<DHRatchet>& GetNextReceiveRatchet() const { return m_NextReceiveRatchet; }
  uint32_t GetAckRequestMsgID() const { return m_AckRequestMsgID; }
  int GetAckRequestNumAttempts() const { return m_AckRequestNumAttempts; }
  size_t GetNumPendingAcks() const { return m_AckRequests.size(); }
  uint64_t GetSessionCreatedTimestamp() const { return m_SessionCreatedTimestamp; }

 private:
  bool GenerateEphemeralKeysAndEncode(uint8_t* buf);
  void InitNewSessionTagset(std::shared_ptr<RatchetTagSet> tagsetNsr) const;
  // The owner's DH: its static key of keyType with pub.
  bool OwnerAgree(uint16_t keyType, const uint8_t* pub, uint8_t* shared) const;

  bool HandleNewIncomingSession(uint8_t* buf, size_t len);
  bool HandleNewOutgoingSessionReply(uint8_t* buf, size_t len);
  bool HandleExistingSessionMessage(uint8_t* buf, size_t len,
                                    std::shared_ptr<ReceiveRatchetTagSet> receiveTagset,
                                    int index);
  bool NewOutgoingSessionMessage(const uint8_t* payload, size_t len, uint8_t* out,
                                 size_t outLen, bool isStatic = true);
  bool NewSessionReplyMessage(const uint8_t* payload, size_t len, uint8_t* out, size_t outLen);
  bool NextNewSessionReplyMessage(const uint8_t* payload, size_t len, uint8_t* out,
                                  size_t outLen);
  bool NewExistingSessionMessage(const uint8_t* payload, size_t len, uint8_t* out,
                                 size_t outLen);
  void UpdateReceiveWindow(const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagset,
                           int index);

  void HandleNextKey(const uint8_t* buf, size_t len,
                     const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagset);
  void NewNextSendRatchet();
  void GenerateMoreReceiveTags(std::shared_ptr<ReceiveRatchetTagSet> receiveTagset,
                               int numTags);
  int GetNumRatchetInboundTags(int defaultNum) const;

  // Payload composition helpers (RatchetPayload.cpp).
  size_t WriteNextKeyBlocks(uint8_t* buf);
  std::shared_ptr<I2NPMessage> ClosePackedPayload(uint8_t* payload, size_t len);

  uint16_t m_RemoteStaticKeyType = 0;
  uint8_t m_RemoteStaticKey[32] = {};
  uint8_t m_Aepk[32] = {};                  // Alice's ephemeral key, on the responder
  uint8_t m_NSREncodedKey[32] = {};         // our encoded reply key, repeated in later replies
  uint8_t m_NSRH[32] = {};                  // h before the first reply's tag
  uint8_t m_NSRKey[32] = {};                // key of reply payloads
  std::shared_ptr<i2p::crypto::X25519Keys> m_EphemeralKeys;
  std::unique_ptr<i2p::crypto::MLKEMKeys> m_PQKeys;
  std::unique_ptr<uint8_t[]> m_NSRSendKey;  // hybrid responder: ck and k after the reply's ee
  SessionState m_State = eSessionStateNew;
  uint64_t m_SessionCreatedTimestamp = 0;   // s
  uint64_t m_LastActivityTimestamp = 0;     // s
  uint64_t m_LastPayloadTimestamp = 0;      // ms
  std::shared_ptr<RatchetTagSet> m_SendTagset, m_NSRSendTagset;
  std::optional<i2p::data::IdentHash> m_Destination;
  std::list<std::pair<uint16_t, int>> m_AckRequests;  // (tag set id, index)
  bool m_SendReverseKey = false, m_SendForwardKey = false, m_IsTerminated = false;
  std::optional<DHRatchet> m_NextReceiveRatchet, m_NextSendRatchet;
  uint64_t m_LastAckRequestTimestamp = 0;   // ms
  uint32_t m_AckRequestMsgID = 0;
  int m_AckRequestNumAttempts = 0;
  int m_AckRequestInterval = ECIESX25519_ACK_REQUEST_INTERVAL;
  // Hybrid responder: the first reply's ML-KEM ciphertext, repeated in later
  // replies so that every reply leads to the same chaining key.
  std::unique_ptr<uint8_t[]> m_NSRCipherText;
};

// The router's receive-only session for one-shot Noise N messages addressed
// to its own static key. Its Noise state is the pattern's initial state and
// never changes; each message is read from a copy. The owner is the router
// context, which makes it with itself.
class RouterIncomingRatchetSession : public ECIESX25519AEADRatchetSession {
 public:
  RouterIncomingRatchetSession(GarlicDestination* owner,
                               const i2p::crypto::NoiseSymmetricState& initState);
  bool HandleNextMessage(const uint8_t* buf, size_t len);
  i2p::crypto::NoiseSymmetricState& GetCurrentNoiseState() { return m_CurrentNoiseState; }

 private:
  i2p::crypto::NoiseSymmetricState m_CurrentNoiseState;
};

}  // namespace garlic
}  // namespace i2p

#endif
