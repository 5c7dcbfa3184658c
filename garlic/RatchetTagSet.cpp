#include "garlic/RatchetTagSet.h"

#include <cstring>

#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/HKDF.h"

namespace i2p {
namespace garlic {

RatchetTagSet::~RatchetTagSet() = default;

void RatchetTagSet::DHInitialize(const uint8_t* rootKey, const uint8_t* k) {
  uint8_t out[64];
  i2p::crypto::HKDF(rootKey, k, 32, "KDFDHRatchetStep", out);
  std::memcpy(m_NextRootKey, out, 32);
  // the chain key of the tags, then that of the symmetric keys
  i2p::crypto::HKDF(out + 32, nullptr, 0, "TagAndKeyGenKeys", m_KeyData);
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

}  // namespace garlic
}  // namespace i2p
