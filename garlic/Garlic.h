#ifndef GARLIC_GARLIC_H
#define GARLIC_GARLIC_H

// Garlic endpoints and their outgoing sessions.
//
// A GarlicDestination is a local endpoint that sends and receives
// end-to-end encrypted garlic: the router itself and every client
// destination. It holds its outgoing sessions, its incoming session tags and
// the sessions waiting for a DeliveryStatus, and it decides how an incoming
// Garlic message is opened: by a ratchet tag, by an ElGamal/AES session tag,
// by an ElGamal block, or as a new ratchet session, in that order.
//
// A GarlicRoutingSession is the outgoing side towards one remote
// destination or router. It keeps the state of the remote's copy of our
// lease set and caches the tunnel and lease last used to reach the remote.
//
// Threads: an endpoint handles garlic, tags and clean-up on its own thread.
// Only the ElGamal/AES session table and the delivery-status table are
// shared with other threads, each under its own mutex; no operation holds
// both at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "crypto/ChaCha20Poly1305.h"
#include "data/RoutingDestination.h"
#include "data/Tag.h"
#include "garlic/GarlicServices.h"
#include "garlic/RatchetTagSet.h"
#include "garlic/SessionTags.h"
#include "i2np/I2NPProtocol.h"

namespace i2p {
namespace data {
struct Lease;
class LocalLeaseSet;
}  // namespace data

namespace garlic {

class GarlicDestination;
class ElGamalAESSession;
class ECIESX25519AEADRatchetSession;

// Tags sent per batch unless the destination sets another count.
constexpr int GARLIC_DEFAULT_NUM_TAGS = 32;
// Tags per batch of a session that does not attach our lease set.
constexpr int GARLIC_NO_LEASESET_NUM_TAGS = 4;
// New incoming ratchet sessions are accepted at most once per this interval.
constexpr uint64_t INCOMING_SESSIONS_MIN_INTERVAL = 200;  // ms
// An attached lease set not confirmed within this is attached again.
constexpr uint64_t LEASESET_CONFIRMATION_TIMEOUT = 4000;  // ms
// A cached routing path is reused for at most this long after it was set.
constexpr uint32_t ROUTING_PATH_EXPIRATION_TIMEOUT = 120;  // seconds

// The outbound tunnel and remote lease last used to reach a remote; the
// streaming layer keeps the round-trip time here.
struct GarlicRoutingPath {
  std::shared_ptr<GarlicOutboundTunnel> outboundTunnel;
  std::shared_ptr<const data::Lease> remoteLease;
  int rtt = 0;              // ms
  uint32_t updateTime = 0;  // seconds
};

enum LeaseSetUpdateStatus {
  eLeaseSetUpToDate = 0,   // the remote has our current lease set
  eLeaseSetUpdated = 1,    // attach it to the next message
  eLeaseSetSubmitted = 2,  // attached, waiting for confirmation
  eLeaseSetDoNotSend = 3   // never attach
};

class GarlicRoutingSession {
 public:
  // Starts at Updated when attachLeaseSet is set, else DoNotSend.
  GarlicRoutingSession(GarlicDestination* owner, bool attachLeaseSet);
  // No owner, DoNotSend.
  GarlicRoutingSession();
  virtual ~GarlicRoutingSession();
  GarlicRoutingSession(const GarlicRoutingSession&) = delete;
  GarlicRoutingSession& operator=(const GarlicRoutingSession&) = delete;

  // A Garlic message carrying msg (msg may be null), or null.
  virtual std::shared_ptr<I2NPMessage> WrapSingleMessage(std::shared_ptr<const I2NPMessage> msg) = 0;
  // Whether anything unconfirmed was dropped.
  virtual bool CleanupUnconfirmedTags() { return false; }
  // A DeliveryStatus with msgID arrived for this session. The base confirms
  // the lease-set update that went out under msgID.
  virtual bool MessageConfirmed(uint32_t msgID);
  virtual bool IsRatchets() const { return false; }
  virtual bool IsReadyToSend() const { return true; }
  virtual bool IsTerminated() const { return !GetOwner(); }
  virtual bool IsInactive(uint64_t /*ts*/) const { return false; }
  virtual uint64_t GetLastActivityTimestamp() const { return 0; }
  virtual void SetAckRequestInterval(int /*interval*/) {}
  // One WrapSingleMessage per message, in order.
  virtual std::vector<std::shared_ptr<I2NPMessage>> WrapMultipleMessages(
      const std::vector<std::shared_ptr<I2NPMessage>>& msgs);
  virtual size_t GetNumOutgoingTags() const { return 0; }

  GarlicDestination* GetOwner() const { return m_Owner; }
  // Null detaches the session from its destination.
  void SetOwner(GarlicDestination* owner) { m_Owner = owner; }

  LeaseSetUpdateStatus GetLeaseSetUpdateStatus() const { return m_LeaseSetUpdateStatus; }
  void SetLeaseSetUpdateStatus(LeaseSetUpdateStatus status) { m_LeaseSetUpdateStatus = status; }
  uint32_t GetLeaseSetUpdateMsgID() const { return m_LeaseSetUpdateMsgID; }
  void SetLeaseSetUpdateMsgID(uint32_t msgID) { m_LeaseSetUpdateMsgID = msgID; }
  uint64_t GetLeaseSetSubmissionTime() const { return m_LeaseSetSubmissionTime; }
  void SetLeaseSetSubmissionTime(uint64_t ts) { m_LeaseSetSubmissionTime = ts; }
  bool IsLeaseSetNonConfirmed() const { return m_LeaseSetUpdateStatus == eLeaseSetSubmitted; }
  bool IsLeaseSetUpdated() const { return m_LeaseSetUpdateStatus == eLeaseSetUpdated; }
  // Our lease set changed: attach it again, unless this session never does.
  void SetLeaseSetUpdated();

  bool HasSharedRoutingPath() const { return m_SharedRoutingPath != nullptr; }
  // The cached path, after dropping it when its tunnel is no longer
  // established, its lease has ended or it was set more than 120 s ago.
  std::shared_ptr<GarlicRoutingPath> GetSharedRoutingPath();
  // Stores path with the current time, or nothing unless path, its tunnel
  // and its lease are all present.
  void SetSharedRoutingPath(std::shared_ptr<GarlicRoutingPath> path);

  // Kept here per remote by the streaming layer.
  bool IsWithJava() const { return m_IsWithJava; }
  void SetIsWithJava(bool isWithJava) { m_IsWithJava = isWithJava; }
  int GetNumSentPackets() const { return m_NumSentPackets; }
  void SetNumSentPackets(int numSentPackets) { m_NumSentPackets = numSentPackets; }
  uint64_t GetLastSendTime() const { return m_LastSendTime; }
  void SetLastSendTime(uint64_t ts) { m_LastSendTime = ts; }

 protected:
  // ts in seconds: an attached lease set still unconfirmed 4000 ms after it
  // went out releases its delivery-status entry; the status stays Submitted
  // until the next message attaches the lease set again.
  void CleanupUnconfirmedLeaseSet(uint64_t ts);
  // A DeliveryStatus for msgID; with an owner it is garlic-wrapped to a fresh
  // key and tag that the owner registers, so that it comes back encrypted.
  std::shared_ptr<I2NPMessage> CreateEncryptedDeliveryStatusMsg(uint32_t msgID);

 private:
  GarlicDestination* m_Owner;  // not owned; null once detached
  LeaseSetUpdateStatus m_LeaseSetUpdateStatus;
  uint32_t m_LeaseSetUpdateMsgID = 0;
  uint64_t m_LeaseSetSubmissionTime = 0;  // ms
  std::shared_ptr<GarlicRoutingPath> m_SharedRoutingPath;
  bool m_IsWithJava = false;
  int m_NumSentPackets = 0;
  uint64_t m_LastSendTime = 0;
};

class GarlicDestination : public data::LocalDestination {
 public:
  GarlicDestination();
  ~GarlicDestination() override;
  GarlicDestination(const GarlicDestination&) = delete;
  GarlicDestination& operator=(const GarlicDestination&) = delete;

  // Decrypt and GetIdentity are left to the endpoint (LocalDestination);
  // SupportsEncryptionType and GetEncryptionPublicKey are inherited.

  // Registers a one-time key and tag for an ElGamal/AES reply; true.
  virtual bool SubmitSessionKey(const uint8_t* key, const uint8_t* tag);
  // Registers a one-time 32-byte key and 8-byte tag (as it lies in memory)
  // for a ratchet reply.
  virtual void SubmitECIESx25519Key(const uint8_t* key, uint64_t tag);
  // Handles the message on the caller's thread; endpoints with a thread of
  // their own post it there first.
  virtual void ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg);
  // The first 4 payload bytes, big-endian, are the confirmed message ID.
  virtual void ProcessDeliveryStatusMessage(std::shared_ptr<I2NPMessage> msg);
  // Our lease set changed: every session attaches it again.
  virtual void SetLeaseSetUpdated(bool updated = true);
  virtual std::shared_ptr<const data::LocalLeaseSet> GetLeaseSet() = 0;
  virtual std::shared_ptr<GarlicTunnelPool> GetTunnelPool() const = 0;
  // The identity's crypto type when it is a ratchet type (4 or more), else 0.
  virtual uint16_t GetRatchetsHighestCryptoType() const;
  // Called after a received ratchet payload that wants an answer; nothing here.
  virtual void ScheduleSessionResponseTimer(std::shared_ptr<ECIESX25519AEADRatchetSession> session);
  // A complete I2NP message (header included) that a clove delivered
  // locally; len is what remains of the payload from buf on.
  virtual void HandleI2NPMessage(const uint8_t* buf, size_t len) = 0;
  // The I2NP message of a ratchet clove.
  virtual bool HandleCloveI2NPMessage(I2NPMessageType typeID, const uint8_t* payload, size_t len,
                                      uint32_t msgID, ECIESX25519AEADRatchetSession* from) = 0;

  // Incoming ElGamal/AES tag; a null key is ignored.
  void AddSessionKey(const uint8_t* key, const uint8_t* tag);
  void HandleGarlicMessage(std::shared_ptr<I2NPMessage> msg);

  // The outgoing session to remote (a lease set or a router record). For an
  // ElGamal remote always the same session, made on first use; for a
  // ratchet remote the stored one, or a new one when requestNewIfNotFound.
  // Empty for an encryption type the endpoint cannot speak.
  std::shared_ptr<GarlicRoutingSession> GetRoutingSession(
      std::shared_ptr<const data::RoutingDestination> remote, bool attachLeaseSet,
      bool requestNewIfNotFound = true);
  // msg garlic-wrapped for a router: a one-shot Noise message for a ratchet
  // router, else through the router's session. Null when it cannot be made.
  std::shared_ptr<I2NPMessage> WrapMessageForRouter(
      std::shared_ptr<const data::RoutingDestination> router, std::shared_ptr<I2NPMessage> msg);

  // The session waits for a DeliveryStatus with msgID.
  void DeliveryStatusSent(std::shared_ptr<GarlicRoutingSession> session, uint32_t msgID);
  void RemoveDeliveryStatusSession(uint32_t msgID);
  void HandleDeliveryStatusMessage(uint32_t msgID);

  // Periodic: expired incoming tags, sessions with nothing left, stale
  // delivery-status entries and expired ratchet state.
  void CleanupExpiredTags();
  // On stop or key change: every session detached, every table emptied.
  void CleanUp();

  // The tags file of this endpoint (client destinations keep their incoming
  // tags across a restart).
  void SaveTags();
  void LoadTags();

  std::mt19937& GetRng() { return m_Rng; }
  bool IsIdling() const { return m_IsIdling; }
  void SetIsIdling(bool isIdling) { m_IsIdling = isIdling; }
  int GetNumTags() const { return m_NumTags; }
  void SetNumTags(int numTags) { m_NumTags = numTags; }
  size_t GetNumIncomingTags() const { return m_IncomingTags.size(); }
  // Read under no lock: for status pages.
  const std::unordered_map<data::IdentHash, std::shared_ptr<ElGamalAESSession>>& GetSessions() const {
    return m_Sessions;
  }
  bool SupportsRatchets() const { return GetRatchetsHighestCryptoType() > 0; }

  // These hooks are where the dispatcher, the session lookup and the
  // clean-up reach the ratchet state below (GarlicRatchetHooks.cpp); tests
  // of the dispatch may stand in for them.
  //
  // True when the first 8 bytes of buf are a known ratchet tag; the message
  // is then consumed whatever its fate.
  virtual bool HandleECIESx25519TagMessage(uint8_t* buf, size_t len);

  // Ratchet sessions by remote static key. A session already registered for
  // the key stays when it is too young to be restarted (false); otherwise it
  // is terminated and replaced.
  bool AddECIESx25519Session(const uint8_t* staticKey,
                             std::shared_ptr<ECIESX25519AEADRatchetSession> session);
  void RemoveECIESx25519Session(const uint8_t* staticKey);
  const std::unordered_map<data::Tag<32>, std::shared_ptr<ECIESX25519AEADRatchetSession>>&
  GetECIESx25519Sessions() const {
    return m_ECIESx25519Sessions;
  }
  // Registers the next tag of tagset; the tag, or 0 when the tag set is exhausted.
  uint64_t AddECIESx25519SessionNextTag(std::shared_ptr<ReceiveRatchetTagSet> tagset);
  // Registers a one-time key and tag directly, on the caller's thread.
  void AddECIESx25519Key(const uint8_t* key, uint64_t tag);
  size_t GetNumIncomingECIESx25519Tags() const { return m_ECIESx25519Tags.size(); }
  // The clove of a ratchet payload; from is null for one-time key messages.
  void HandleECIESx25519GarlicClove(const uint8_t* buf, size_t len,
                                    ECIESX25519AEADRatchetSession* from);
  // The scratch buffer of ratchet payloads, made on first use.
  uint8_t* GetPayloadBuffer();
  // ChaCha20-Poly1305 through this endpoint's reusable contexts.
  bool AEADChaCha20Poly1305Encrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad,
                                   size_t adLen, const uint8_t* key, const uint8_t* nonce,
                                   uint8_t* buf, size_t len);
  bool AEADChaCha20Poly1305Decrypt(const uint8_t* msg, size_t msgLen, const uint8_t* ad,
                                   size_t adLen, const uint8_t* key, const uint8_t* nonce,
                                   uint8_t* buf, size_t len);
  // Receive tags made ahead; 0 keeps the built-in counts.
  void SetNumRatchetInboundTags(int numTags) { m_NumRatchetInboundTags = numTags; }
  int GetNumRatchetInboundTags() const { return m_NumRatchetInboundTags; }

 protected:
  // buf: the AES block after decryption; len its length.
  void HandleAESBlock(uint8_t* buf, size_t len, std::shared_ptr<AESDecryption> decryption,
                      std::shared_ptr<I2NPTunnelView> from);
  // buf: the garlic payload (clove count, cloves, ...).
  void HandleGarlicPayload(uint8_t* buf, size_t len, std::shared_ptr<I2NPTunnelView> from);

  // More ratchet hooks (see above).
  // A message that matched no tag, read as a new incoming session; true
  // when it was accepted.
  virtual bool HandleNewECIESx25519Session(uint8_t* buf, size_t len);
  // The session to a remote whose encryption type the endpoint supports and
  // that is a ratchet type.
  virtual std::shared_ptr<GarlicRoutingSession> GetECIESx25519RoutingSession(
      std::shared_ptr<const data::RoutingDestination> remote, bool requestNewIfNotFound);
  // The one-shot wrap for a router with a ratchet key.
  virtual std::shared_ptr<I2NPMessage> WrapECIESx25519MessageForRouter(
      std::shared_ptr<I2NPMessage> msg, const uint8_t* routerPublicKey);
  // SetLeaseSetUpdated, CleanupExpiredTags (ts in seconds) and CleanUp for
  // the ratchet sessions and tags.
  virtual void SetECIESx25519LeaseSetUpdated();
  virtual void CleanupExpiredECIESx25519(uint64_t ts);
  virtual void CleanUpECIESx25519();

 private:
  void DetachSessions();

  std::mt19937 m_Rng;
  bool m_IsIdling = false;
  int m_NumTags = GARLIC_DEFAULT_NUM_TAGS;
  std::mutex m_SessionsMutex;
  std::unordered_map<data::IdentHash, std::shared_ptr<ElGamalAESSession>> m_Sessions;
  uint64_t m_LastIncomingSessionTimestamp = 0;  // ms
  IncomingSessionTags m_IncomingTags;
  std::mutex m_DeliveryStatusSessionsMutex;
  std::unordered_map<uint32_t, std::shared_ptr<GarlicRoutingSession>> m_DeliveryStatusSessions;
  // Ratchet state, on the endpoint's own thread only.
  std::unordered_map<data::Tag<32>, std::shared_ptr<ECIESX25519AEADRatchetSession>>
      m_ECIESx25519Sessions;
  std::unique_ptr<uint8_t[]> m_PayloadBuffer;
  std::atomic<int> m_NumRatchetInboundTags{0};  // set by a datagram endpoint made on another thread
  std::unordered_map<uint64_t, ECIESX25519AEADRatchetIndexTagset> m_ECIESx25519Tags;
  i2p::crypto::AEADChaCha20Poly1305Encryptor m_Encryptor;
  i2p::crypto::AEADChaCha20Poly1305Decryptor m_Decryptor;
};

}  // namespace garlic
}  // namespace i2p

#endif
