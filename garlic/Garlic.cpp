/*
 * Opens incoming garlic for a local endpoint and hands out the sessions that wrap its outgoing
 * messages. HandleGarlicMessage tries the ways of decrypting in a fixed order, while
 * GetRoutingSession finds or creates the session for a remote. A session that expects a
 * confirmation enters itself through DeliveryStatusSent, and HandleDeliveryStatusMessage later
 * takes it out and notifies it. CleanupExpiredTags ages all these tables. Sessions call back into
 * the delivery-status table, so they are never called while its mutex is held.
 */
#include "garlic/Garlic.h"

#include <openssl/sha.h>

#include <cstring>
#include <utility>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/CryptoKey.h"
#include "garlic/ElGamalAESSession.h"
#include "garlic/GarlicClock.h"

namespace i2p {
namespace garlic {

GarlicDestination::GarlicDestination()
    : m_Rng(static_cast<uint32_t>(i2p::util::GetMonotonicMicroseconds() % 1000000ULL)) {}

GarlicDestination::~GarlicDestination() {
  // Sessions that others still hold must not reach back into a destination
  // that is gone.
  DetachSessions();
  // In a destructor this virtual call reaches this class's own version, not an override in a
  // derived endpoint.
  CleanUpECIESx25519();
}

bool GarlicDestination::SubmitSessionKey(const uint8_t* key, const uint8_t* tag) {
  AddSessionKey(key, tag);
  return true;
}

void GarlicDestination::ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) {
  HandleGarlicMessage(std::move(msg));
}

void GarlicDestination::ProcessDeliveryStatusMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  if (msg->GetPayloadLength() < 4) {
    LogPrint(eLogWarning, "Garlic: DeliveryStatus message is too short ", msg->GetPayloadLength());
    return;
  }
  HandleDeliveryStatusMessage(bufbe32toh(msg->GetPayload()));
}

// The argument is ignored: each call marks the sessions. The lock covers the ElGamal table alone,
// as ratchet sessions belong to the endpoint's own thread.
void GarlicDestination::SetLeaseSetUpdated(bool /*updated*/) {
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    for (auto& it : m_Sessions) it.second->SetLeaseSetUpdated();
  }
  SetECIESx25519LeaseSetUpdated();
}

uint16_t GarlicDestination::GetRatchetsHighestCryptoType() const {
  uint16_t type = GetIdentity()->GetCryptoKeyType();
  return type >= i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET ? type : 0;
}

void GarlicDestination::ScheduleSessionResponseTimer(
    std::shared_ptr<ECIESX25519AEADRatchetSession> /*session*/) {}

// Each pair gets its own decryption object, and the time stored with the tag is what
// CleanupExpiredTags later measures its age from.
void GarlicDestination::AddSessionKey(const uint8_t* key, const uint8_t* tag) {
  if (!key) return;
  SetIncomingTag(m_IncomingTags, tag, std::make_shared<AESDecryption>(key),
                 static_cast<uint32_t>(GetGarlicSeconds()));
}

// The length narrows down the form: a tag and an AES block give a multiple of 16, such as 32 + 64
// = 96, while an ElGamal block and an AES block leave a remainder of 2, such as 514 + 64 = 578. A
// message that fits a form but does not open falls through to the next one.
void GarlicDestination::HandleGarlicMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  size_t payloadLen = msg->GetPayloadLength();
  if (payloadLen < 4) {
    LogPrint(eLogWarning, "Garlic: Message of ", msg->GetLength(), " bytes has no length field");
    return;
  }
  uint8_t* buf = msg->GetPayload();
  uint32_t length = bufbe32toh(buf);
  // The subtraction cannot wrap around because shorter payloads were turned away above.
  if (length > payloadLen - 4) {
    LogPrint(eLogWarning, "Garlic: Message length ", length, " exceeds I2NP message length ",
             msg->GetLength());
    return;
  }
  buf += 4;
  // A known ratchet tag takes the message whatever becomes of it.
  if (length >= 8 && HandleECIESx25519TagMessage(buf, length)) return;

  if (!(length & 0x0F)) {
    // The tag is looked up only when the message holds one.
    if (length < SESSION_TAG_SIZE) {
      LogPrint(eLogWarning, "Garlic: Message length ", length, " is less than 32 bytes");
    } else {
      auto it = m_IncomingTags.find(SessionTag(buf, 0));
      if (it != m_IncomingTags.end()) {
        // Copied before the erase, which destroys the table's own reference to the key.
        auto decryption = it->second;
        m_IncomingTags.erase(it);  // a tag opens one message only
        uint8_t iv[SHA256_DIGEST_LENGTH];
        SHA256(buf, SESSION_TAG_SIZE, iv);
        uint8_t* block = buf + SESSION_TAG_SIZE;
        size_t blockLen = length - SESSION_TAG_SIZE;
        decryption->Decrypt(block, blockLen, iv, block);
        HandleAESBlock(block, blockLen, decryption, msg->fromTunnel);
        return;
      }
    }
  }

  if ((length & 0x0F) == 2 && length >= ELGAMAL_BLOCK_SIZE &&
      SupportsEncryptionType(i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL)) {
    uint8_t elGamal[ELGAMAL_BLOCK_DATA_SIZE];
    // The plaintext goes into a separate array, and the AES part is decrypted in place only after
    // this succeeds. On failure the message can still be tried as a new ratchet session.
    if (Decrypt(buf, elGamal, i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL)) {
      auto decryption = std::make_shared<AESDecryption>(elGamal);
      uint8_t iv[SHA256_DIGEST_LENGTH];
      SHA256(elGamal + SESSION_KEY_SIZE, 32, iv);
      uint8_t* block = buf + ELGAMAL_BLOCK_SIZE;
      size_t blockLen = length - ELGAMAL_BLOCK_SIZE;
      decryption->Decrypt(block, blockLen, iv, block);
      HandleAESBlock(block, blockLen, decryption, msg->fromTunnel);
      return;
    }
  }

  if (SupportsRatchets()) {
    uint64_t now = GetGarlicMilliseconds();
    // After a session accepted at 10000 ms, attempts up to 10200 are refused and the next is tried
    // from 10201. Failed attempts do not move the timestamp, so they do not hold up a genuine one.
    if (now <= m_LastIncomingSessionTimestamp + INCOMING_SESSIONS_MIN_INTERVAL) {
      LogPrint(eLogWarning, "Garlic: Incoming sessions come too often");
      return;
    }
    if (HandleNewECIESx25519Session(buf, length))
      m_LastIncomingSessionTimestamp = now;
    else
      LogPrint(eLogError, "Garlic: Can't handle ECIES-X25519-AEAD-Ratchet message");
    return;
  }
  LogPrint(eLogError, "Garlic: Failed to decrypt message");
}

// For an ElGamal remote, attachLeaseSet matters only when the session is first made: it selects
// m_NumTags or the smaller batch of 4 and whether our lease set is attached. An existing session
// is returned as it is.
std::shared_ptr<GarlicRoutingSession> GarlicDestination::GetRoutingSession(
    std::shared_ptr<const data::RoutingDestination> remote, bool attachLeaseSet,
    bool requestNewIfNotFound) {
  if (!remote) return nullptr;
  uint16_t type = remote->GetEncryptionType();
  if (type < i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET) {
    const auto& ident = remote->GetIdentHash();
    {
      std::lock_guard<std::mutex> l(m_SessionsMutex);
      auto it = m_Sessions.find(ident);
      if (it != m_Sessions.end()) return it->second;
    }
    auto session = std::make_shared<ElGamalAESSession>(
        this, remote, attachLeaseSet ? m_NumTags : GARLIC_NO_LEASESET_NUM_TAGS, attachLeaseSet);
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    // Another thread may have made one meanwhile; everyone gets the same.
    auto res = m_Sessions.emplace(ident, session);
    return res.first->second;
  }
  if (SupportsEncryptionType(type)) return GetECIESx25519RoutingSession(remote, requestNewIfNotFound);
  LogPrint(eLogError, "Garlic: Non-supported encryption type ", type);
  return nullptr;
}

// Router sessions never attach our lease set. The ratchet case keeps no session in the ElGamal
// table, since each message is wrapped on its own with the router's public key.
std::shared_ptr<I2NPMessage> GarlicDestination::WrapMessageForRouter(
    std::shared_ptr<const data::RoutingDestination> router, std::shared_ptr<I2NPMessage> msg) {
  if (!router) return nullptr;
  if (router->GetEncryptionType() == i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET)
    return WrapECIESx25519MessageForRouter(std::move(msg),
                                           router->GetIdentity()->GetEncryptionPublicKey());
  auto session = GetRoutingSession(router, false, true);
  if (!session) return nullptr;
  return session->WrapSingleMessage(std::move(msg));
}

// The table shares ownership, so a waiting session stays alive until its entry is confirmed,
// removed or cleaned up.
void GarlicDestination::DeliveryStatusSent(std::shared_ptr<GarlicRoutingSession> session,
                                           uint32_t msgID) {
  std::lock_guard<std::mutex> l(m_DeliveryStatusSessionsMutex);
  m_DeliveryStatusSessions[msgID] = std::move(session);
}

void GarlicDestination::RemoveDeliveryStatusSession(uint32_t msgID) {
  std::lock_guard<std::mutex> l(m_DeliveryStatusSessionsMutex);
  m_DeliveryStatusSessions.erase(msgID);
}

// The entry is taken out under the lock, so an ID confirms only once, but the session is notified
// after the lock is released. An ElGamal session may then call RemoveDeliveryStatusSession, which
// locks the same mutex and would deadlock otherwise.
void GarlicDestination::HandleDeliveryStatusMessage(uint32_t msgID) {
  std::shared_ptr<GarlicRoutingSession> session;
  {
    std::lock_guard<std::mutex> l(m_DeliveryStatusSessionsMutex);
    auto it = m_DeliveryStatusSessions.find(msgID);
    if (it != m_DeliveryStatusSessions.end()) {
      session = std::move(it->second);
      m_DeliveryStatusSessions.erase(it);
    }
  }
  if (session) {
    session->MessageConfirmed(msgID);
    LogPrint(eLogDebug, "Garlic: Message ", msgID, " acknowledged");
  }
}

// The order matters: the session pass detaches the sessions it deletes, and the delivery-status
// pass after it recognises their entries by the missing owner.
void GarlicDestination::CleanupExpiredTags() {
  uint64_t now = GetGarlicSeconds();
  int numExpired = 0;
  for (auto it = m_IncomingTags.begin(); it != m_IncomingTags.end();) {
    if (static_cast<uint64_t>(it->first.GetCreationTime()) + INCOMING_TAGS_EXPIRATION_TIMEOUT < now) {
      it = m_IncomingTags.erase(it);
      numExpired++;
    } else
      ++it;
  }
  if (numExpired)
    LogPrint(eLogDebug, "Garlic: ", numExpired, " tags expired for ", GetIdentHash().ToBase64());

  // The sessions' own clean-up reaches the delivery-status table, so it runs
  // outside the session lock on a snapshot of the table.
  std::vector<std::pair<data::IdentHash, std::shared_ptr<ElGamalAESSession>>> sessions;
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    sessions.assign(m_Sessions.begin(), m_Sessions.end());
  }
  for (auto& [ident, session] : sessions) {
    session->GetSharedRoutingPath();  // drops a stale path
    if (session->CleanupExpiredTags()) continue;
    {
      std::lock_guard<std::mutex> l(m_SessionsMutex);
      auto it = m_Sessions.find(ident);
      // The table was unlocked during the session's clean-up, so the entry is erased only if it
      // still holds this same session.
      if (it == m_Sessions.end() || it->second != session) continue;
      m_Sessions.erase(it);
    }
    LogPrint(eLogInfo, "Garlic: Routing session to ", ident.ToBase32(), " deleted");
    session->SetOwner(nullptr);
  }

  {
    std::lock_guard<std::mutex> l(m_DeliveryStatusSessionsMutex);
    for (auto it = m_DeliveryStatusSessions.begin(); it != m_DeliveryStatusSessions.end();) {
      // Also drops entries of sessions that were detached elsewhere, for instance by
      // DetachSessions.
      if (it->second->GetOwner() != this)
        it = m_DeliveryStatusSessions.erase(it);
      else
        ++it;
    }
  }
  CleanupExpiredECIESx25519(now);
}

// Clearing the owner matters because others may still hold these sessions: the ElGamal code checks
// the owner for null before using it.
void GarlicDestination::DetachSessions() {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  for (auto& it : m_Sessions) it.second->SetOwner(nullptr);
  m_Sessions.clear();
}

// The two mutexes are taken one after the other and never together, which keeps lock order from
// becoming an issue.
void GarlicDestination::CleanUp() {
  DetachSessions();
  {
    std::lock_guard<std::mutex> l(m_DeliveryStatusSessionsMutex);
    m_DeliveryStatusSessions.clear();
  }
  m_IncomingTags.clear();
  CleanUpECIESx25519();
}

void GarlicDestination::SaveTags() {
  // With no tags in memory, nothing is written and a file from an earlier save is left as it is.
  if (m_IncomingTags.empty()) return;
  WriteTagsFile(GetTagsFilePath(GetIdentHash()), m_IncomingTags,
                static_cast<uint32_t>(GetGarlicSeconds()));
}

void GarlicDestination::LoadTags() {
  const auto& ident = GetIdentHash();
  ReadTagsFile(GetTagsFilePath(ident), m_IncomingTags, static_cast<uint32_t>(GetGarlicSeconds()));
  if (!m_IncomingTags.empty())
    LogPrint(eLogInfo, "Garlic: ", m_IncomingTags.size(), " tags loaded for ", ident.ToBase32());
}

}  // namespace garlic
}  // namespace i2p
