/*
 * Derives a ratchet epoch's session tags and message keys, and opens single messages sent under a
 * fixed key. DHInitialize splits its input into the next root key, a tag chain and a key chain;
 * NextSessionTagRatchet must run after it and before the first tag is requested. From then on the
 * chains advance apart: GetNextSessionTag by one step a call, GetSymmKey as far as the index asked
 * for. A receiving set passes messages to its session, while SymmetricKeyTagSet has none and
 * decrypts them itself.
 */
#include "garlic/RatchetTagSet.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "crypto/ChaCha20Poly1305.h"
#include "crypto/HKDF.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/Garlic.h"
#include "garlic/GarlicClock.h"
#include "garlic/RatchetPayload.h"

namespace i2p {
namespace garlic {

RatchetTagSet::~RatchetTagSet() = default;

void RatchetTagSet::DHInitialize(const uint8_t* rootKey, const uint8_t* k) {
  uint8_t out[64];
  i2p::crypto::HKDF(rootKey, k, 32, "KDFDHRatchetStep", out);
  std::memcpy(m_NextRootKey, out, 32);
  // the chain key of the tags, then that of the symmetric keys
  i2p::crypto::HKDF(out + 32, nullptr, 0, "TagAndKeyGenKeys", m_KeyData);
  // NextSessionTagRatchet overwrites all 64 bytes of m_KeyData, so the second half, where the key
  // chain starts, has to be copied out here first.
  std::memcpy(m_SymmKeyCK, m_KeyData + 32, 32);
  m_NextSymmKeyIndex = 0;
  m_SkippedSymmKeys.clear();
}

void RatchetTagSet::NextSessionTagRatchet() {
  i2p::crypto::HKDF(m_KeyData, nullptr, 0, "STInitialization", m_KeyData);
  std::memcpy(m_SessionTagConstant, m_KeyData + 32, 32);
  m_NextIndex = 0;
}

uint64_t RatchetTagSet::GetNextSessionTag() {
  // Counted up before the derivation, so a caller who needs the tag's index reads GetNextIndex()
  // before this call: the first call finds 0, returns the tag of index 0 and leaves 1.
  m_NextIndex++;
  if (m_NextIndex >= ECIESX25519_TAGSET_MAX_NUM_TAGS) {
    LogPrint(eLogError, "Garlic: Tagset ", GetTagSetID(), " is empty");
    return 0;
  }
  i2p::crypto::HKDF(m_KeyData, m_SessionTagConstant, 32, "SessionTagKeyGen", m_KeyData);
  uint64_t tag;
  std::memcpy(&tag, m_KeyData + 32, 8);
  return tag;
}

void RatchetTagSet::GetSymmKey(int index, uint8_t* key) {
  if (index < 0) {
    LogPrint(eLogError, "Garlic: Missing symmetric key for index ", index);
    return;
  }
  // On a fresh set, asking for index 2 derives 0, 1 and 2, keeps 0 and 1 and sets
  // m_NextSymmKeyIndex to 3. Asking for 0 then takes it out of the map; a second request for 0 or
  // 2 finds nothing.
  if (index >= m_NextSymmKeyIndex) {
    for (int i = m_NextSymmKeyIndex; i <= index; i++) {
      // index 0 comes from the chain key as initialised, each later one from its predecessor's
      i2p::crypto::HKDF(i ? m_CurrentSymmKeyCK : m_SymmKeyCK, nullptr, 0, "SymmetricRatchet",
                        m_CurrentSymmKeyCK);
      if (i < index) {  // passed over: kept for its own message
        auto& skipped = m_SkippedSymmKeys[i];
        std::memcpy(skipped.data(), m_CurrentSymmKeyCK + 32, 32);
      }
    }
    m_NextSymmKeyIndex = index + 1;
    std::memcpy(key, m_CurrentSymmKeyCK + 32, 32);
  } else {
    auto it = m_SkippedSymmKeys.find(index);
    if (it != m_SkippedSymmKeys.end()) {
      std::memcpy(key, it->second.data(), 32);
      m_SkippedSymmKeys.erase(it);
    } else
      LogPrint(eLogError, "Garlic: Missing symmetric key for index ", index);
  }
}

void RatchetTagSet::DeleteSymmKey(int index) { m_SkippedSymmKeys.erase(index); }

ReceiveRatchetTagSet::ReceiveRatchetTagSet(std::shared_ptr<ECIESX25519AEADRatchetSession> session,
                                           bool isNS)
    : m_Session(std::move(session)), m_IsNS(isNS) {}

ReceiveRatchetTagSet::~ReceiveRatchetTagSet() {
  // the initiator's handshake keys serve late replies as long as their tags live
  if (m_IsNS && m_Session) m_Session->CleanupReceiveNSRKeys();
}

void ReceiveRatchetTagSet::Expire() {
  if (!m_ExpirationTimestamp)
    m_ExpirationTimestamp = GetGarlicSeconds() + ECIESX25519_TAGSET_EXPIRATION_TIMEOUT;
}

bool ReceiveRatchetTagSet::HandleNextMessage(uint8_t* buf, size_t len, int index) {
  auto session = m_Session;  // the session may drop this tag set while it reads
  if (!session) return false;
  return session->HandleNextMessage(buf, len, shared_from_this(), index);
}

bool ReceiveRatchetTagSet::IsSessionTerminated() const {
  return !m_Session || m_Session->IsTerminated();
}

SymmetricKeyTagSet::SymmetricKeyTagSet(GarlicDestination* owner, const uint8_t* key)
    : ReceiveRatchetTagSet(nullptr), m_Destination(owner) {
  std::memcpy(m_Key, key, 32);
  Expire();
}

bool SymmetricKeyTagSet::HandleNextMessage(uint8_t* buf, size_t len, int /*index*/) {
  // An 8-byte session tag, the ciphertext and a 16-byte Poly1305 tag: 100 bytes carry 76 of
  // payload, and anything under 24 would make the subtraction wrap. The fixed nonce depends on the
  // key serving one message only.
  if (len < 24) return false;
  size_t cipherLen = len - 24;
  uint8_t nonce[12] = {};
  uint8_t* payload = buf + 8;
  if (!i2p::crypto::AEADChaCha20Poly1305(payload, cipherLen, buf, 8, m_Key, nonce, payload,
                                         cipherLen, false)) {
    LogPrint(eLogWarning, "Garlic: Symmetric key tagset AEAD decryption failed");
    return false;
  }
  // the first block must be the clove; whatever follows is padding
  if (cipherLen < 3) {
    LogPrint(eLogWarning, "Garlic: Symmetric key tagset is too short ", len - 16);
    return false;
  }
  if (payload[0] != eECIESx25519BlkGarlicClove) {
    LogPrint(eLogWarning, "Garlic: Symmetric key tagset unexpected block ",
             static_cast<int>(payload[0]));
    return false;
  }
  size_t size = bufbe16toh(payload + 1);
  if (size + 3 > cipherLen) {
    LogPrint(eLogWarning, "Garlic: Symmetric key tagset block is too long ", size);
    return false;
  }
  // The destination is held by raw pointer and must outlive this set. Without one the clove is
  // dropped, yet the message counts as handled.
  if (m_Destination) m_Destination->HandleECIESx25519GarlicClove(payload + 3, size, nullptr);
  return true;
}

}  // namespace garlic
}  // namespace i2p
