// The ratchet side of a garlic destination: its table of ratchet sessions by
// remote static key, its table of incoming 8-byte tags, the AEAD contexts and
// payload buffer its sessions share, and what the dispatcher, the session
// lookup and the clean-up ask of them. All of it runs on the destination's
// own thread, unlocked.

#include <cstring>

#include "base/Log.h"
#include "crypto/CryptoKey.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/Garlic.h"
#include "garlic/GarlicClock.h"
#include "garlic/RatchetPayload.h"

namespace i2p {
namespace garlic {

void GarlicDestination::SubmitECIESx25519Key(const uint8_t* key, uint64_t tag) {
  AddECIESx25519Key(key, tag);
}

void GarlicDestination::AddECIESx25519Key(const uint8_t* key, uint64_t tag) {
  if (!key) return;
  // The key gets a tag set of its own, filed at index 0. If the tag is already in the table,
  // emplace leaves the existing entry in place.
  auto tagset = std::make_shared<SymmetricKeyTagSet>(this, key);
  m_ECIESx25519Tags.emplace(tag, ECIESX25519AEADRatchetIndexTagset{0, tagset});
}

// Draws the next tag from the set and files it with its index, which HandleECIESx25519TagMessage
// later hands back to the same set. A zero tag is returned without being filed.
uint64_t GarlicDestination::AddECIESx25519SessionNextTag(
    std::shared_ptr<ReceiveRatchetTagSet> tagset) {
  int index = tagset->GetNextIndex();
  uint64_t tag = tagset->GetNextSessionTag();
  // a tag that two tag sets happen to share stays with the first
  if (tag) m_ECIESx25519Tags.emplace(tag, ECIESX25519AEADRatchetIndexTagset{index, tagset});
  return tag;
}

// The result says whether the tag was known, not whether the message could be read: a known tag
// returns true even when handling fails.
bool GarlicDestination::HandleECIESx25519TagMessage(uint8_t* buf, size_t len) {
  if (len < 8) return false;
  uint64_t tag;
  // Copied bytewise because buf need not be aligned. The byte order is left as it arrived, so tags
  // in the table must be held in that same form.
  std::memcpy(&tag, buf, 8);
  auto it = m_ECIESx25519Tags.find(tag);
  if (it == m_ECIESx25519Tags.end()) return false;
  // Taken out before handling: a tag is accepted once, and the handling
  // registers more tags, which may rehash the table.
  auto index = it->second.index;
  // Moving the pointer out keeps the tag set alive after the entry that held it is erased.
  auto tagset = std::move(it->second.tagset);
  m_ECIESx25519Tags.erase(it);
  if (!tagset || !tagset->HandleNextMessage(buf, len, index))
    LogPrint(eLogError, "Garlic: Can't handle ECIES-X25519-AEAD-Ratchet message");
  return true;
}

bool GarlicDestination::HandleNewECIESx25519Session(uint8_t* buf, size_t len) {
  // Each such message gets a fresh session, which outlives this call only if the handling stores a
  // reference to it, as AddECIESx25519Session does.
  auto session = std::make_shared<ECIESX25519AEADRatchetSession>(this, false);
  return session->HandleNextMessage(buf, len, nullptr, 0);
}

// Looks up the session by the remote's static key. Without a match it returns null unless a new
// one is requested; remote itself must not be null.
std::shared_ptr<GarlicRoutingSession> GarlicDestination::GetECIESx25519RoutingSession(
    std::shared_ptr<const data::RoutingDestination> remote, bool requestNewIfNotFound) {
  uint8_t staticKey[32];
  remote->Encrypt(nullptr, staticKey);  // the record's encryptor gives its public key
  std::shared_ptr<ECIESX25519AEADRatchetSession> session;
  auto it = m_ECIESx25519Sessions.find(data::Tag<32>(staticKey));
  if (it != m_ECIESx25519Sessions.end()) {
    session = it->second;
    if (session->IsInactive(GetGarlicSeconds())) {
      LogPrint(eLogDebug, "Garlic: Session restarted");
      session = nullptr;
      // An inactive session is replaced even if the caller did not ask for a new one. The old one
      // stays in the table for now, since only the local pointer is cleared.
      requestNewIfNotFound = true;
    }
  }
  if (!session && requestNewIfNotFound) {
    // registered once it reads a valid reply
    session = std::make_shared<ECIESX25519AEADRatchetSession>(this, true);
    // As the new session is not in the table yet, another request for the same remote before the
    // reply creates a further one.
    session->SetRemoteStaticKey(remote->GetEncryptionType(), staticKey);
  }
  if (session && remote->IsDestination()) session->SetDestination(remote->GetIdentHash());
  return session;
}

std::shared_ptr<I2NPMessage> GarlicDestination::WrapECIESx25519MessageForRouter(
    std::shared_ptr<I2NPMessage> msg, const uint8_t* routerPublicKey) {
  // The callee's name differs from this method's only in its capital X; this is not a recursive
  // call.
  return WrapECIESX25519MessageForRouter(std::move(msg), routerPublicKey);
}

// Returns true if the session is in the table afterwards. A different session under the same key
// gives way only if it can be restarted; otherwise it stays and the new one is refused.
bool GarlicDestination::AddECIESx25519Session(
    const uint8_t* staticKey, std::shared_ptr<ECIESX25519AEADRatchetSession> session) {
  if (!session) return false;
  data::Tag<32> key(staticKey);
  auto it = m_ECIESx25519Sessions.find(key);
  if (it != m_ECIESx25519Sessions.end()) {
    // Adding the same session twice is harmless; without this test it could be terminated and then
    // put back.
    if (it->second == session) return true;
    if (!it->second->CanBeRestarted(GetGarlicSeconds())) {
      LogPrint(eLogInfo, "Garlic: ECIESx25519 session with static key ", key.ToBase64(),
               " already exists");
      return false;
    }
    // Erasing alone would not end the session, as others may share it. Its tags stay in their own
    // table until the clean-up sees that the session is terminated.
    it->second->Terminate();
    m_ECIESx25519Sessions.erase(it);
  }
  m_ECIESx25519Sessions.emplace(key, std::move(session));
  return true;
}

void GarlicDestination::RemoveECIESx25519Session(const uint8_t* staticKey) {
  auto it = m_ECIESx25519Sessions.find(data::Tag<32>(staticKey));
  if (it != m_ECIESx25519Sessions.end()) {
    it->second->Terminate();
    m_ECIESx25519Sessions.erase(it);
  }
}

bool GarlicDestination::AEADChaCha20Poly1305Encrypt(const uint8_t* msg, size_t msgLen,
                                                     const uint8_t* ad, size_t adLen,
                                                     const uint8_t* key, const uint8_t* nonce,
                                                     uint8_t* buf, size_t len) {
  return m_Encryptor.Encrypt(msg, msgLen, ad, adLen, key, nonce, buf, len);
}

bool GarlicDestination::AEADChaCha20Poly1305Decrypt(const uint8_t* msg, size_t msgLen,
                                                     const uint8_t* ad, size_t adLen,
                                                     const uint8_t* key, const uint8_t* nonce,
                                                     uint8_t* buf, size_t len) {
  return m_Decryptor.Decrypt(msg, msgLen, ad, adLen, key, nonce, buf, len);
}

// Allocated on first use, uninitialised, and kept by the destination. Each caller gets the same
// memory, so its contents last only until the next use.
uint8_t* GarlicDestination::GetPayloadBuffer() {
  if (!m_PayloadBuffer) m_PayloadBuffer.reset(new uint8_t[ECIESX25519_MAX_PAYLOAD_SIZE]);
  return m_PayloadBuffer.get();
}

void GarlicDestination::SetECIESx25519LeaseSetUpdated() {
  for (auto& it : m_ECIESx25519Sessions) it.second->SetLeaseSetUpdated();
}

// Sessions go first, so that the tag pass below already sees those just terminated and can drop
// their tags in the same run.
void GarlicDestination::CleanupExpiredECIESx25519(uint64_t ts) {
  for (auto it = m_ECIESx25519Sessions.begin(); it != m_ECIESx25519Sessions.end();) {
    if (it->second->CheckExpired(ts)) {
      it->second->Terminate();
      it = m_ECIESx25519Sessions.erase(it);
    } else
      ++it;
  }
  int numExpired = 0;
  for (auto it = m_ECIESx25519Tags.begin(); it != m_ECIESx25519Tags.end();) {
    auto& tagset = it->second.tagset;
    if (!tagset) {
      it = m_ECIESx25519Tags.erase(it);
      numExpired++;
    } else if (tagset->IsExpired(ts) || tagset->IsIndexExpired(it->second.index)) {
      // This must come before the erase, because tagset is a reference into the entry being
      // removed.
      tagset->DeleteSymmKey(it->second.index);
      it = m_ECIESx25519Tags.erase(it);
      numExpired++;
    } else if (tagset->IsSessionTerminated()) {
      it = m_ECIESx25519Tags.erase(it);
      numExpired++;
    } else
      ++it;
  }
  if (numExpired)
    LogPrint(eLogDebug, "Garlic: ", numExpired, " ECIESx25519 tags expired for ",
             GetIdentHash().ToBase64());
}

void GarlicDestination::CleanUpECIESx25519() {
  for (auto& it : m_ECIESx25519Sessions) {
    // Sessions are shared and may outlive this table, so each is terminated and parted from its
    // owner before the references are dropped.
    it.second->Terminate();
    it.second->SetOwner(nullptr);
  }
  m_ECIESx25519Sessions.clear();
  m_ECIESx25519Tags.clear();
}

}  // namespace garlic
}  // namespace i2p
