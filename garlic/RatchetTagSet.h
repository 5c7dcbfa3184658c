#ifndef GARLIC_RATCHET_TAG_SET_H
#define GARLIC_RATCHET_TAG_SET_H

// Tag sets of the ECIES-X25519-AEAD-Ratchet: one direction of one ratchet
// epoch, yielding 8-byte session tags and, per tag index, the 32-byte
// ChaCha20-Poly1305 key of the message that carries the tag. The sending side
// walks the tags in order; the receiving side registers tags ahead of time in
// its destination's table and asks for keys in whatever order messages come.
//
// Everything here runs on the owning destination's thread, unlocked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace i2p {
namespace garlic {

class ECIESX25519AEADRatchetSession;
class GarlicDestination;

// A tag set hands out indexes 0 to 65533; the request that would make index
// 65534 finds it empty.
constexpr int ECIESX25519_TAGSET_MAX_NUM_TAGS = 65535;
// Seconds a receive tag set lives once Expire() was called.
constexpr uint64_t ECIESX25519_TAGSET_EXPIRATION_TIMEOUT = 180;

class RatchetTagSet {
 public:
  RatchetTagSet() = default;
  virtual ~RatchetTagSet();
  RatchetTagSet(const RatchetTagSet&) = delete;
  RatchetTagSet& operator=(const RatchetTagSet&) = delete;

  // A new epoch from a root key and a 32-byte DH (or handshake) key.
  void DHInitialize(const uint8_t* rootKey, const uint8_t* k);
  // Starts the tag chain over at index 0.
  void NextSessionTagRatchet();
  // The tag of index GetNextIndex() as it lies in memory; 0 once exhausted.
  uint64_t GetNextSessionTag();
  int GetNextIndex() const { return m_NextIndex; }
  // The key of index into key (32 bytes). Keys are derived in order; those
  // passed over on the way are kept until asked for once. A key already
  // handed out is gone: key is then left unwritten.
  void GetSymmKey(int index, uint8_t* key);
  void DeleteSymmKey(int index);

  const uint8_t* GetNextRootKey() const { return m_NextRootKey; }
  int GetTagSetID() const { return m_TagSetID; }
  void SetTagSetID(int tagsetID) { m_TagSetID = tagsetID; }
  // Acknowledgement ID of the next message sent on this tag set.
  uint32_t GetMsgID() const {
    return (static_cast<uint32_t>(m_TagSetID) << 16) + static_cast<uint32_t>(m_NextIndex);
  }

 private:
  uint8_t m_KeyData[64] = {};  // tag chain key, then the last derivation's second half
  uint8_t m_SessionTagConstant[32] = {};
  uint8_t m_SymmKeyCK[32] = {};
  uint8_t m_CurrentSymmKeyCK[64] = {};  // chain key, then the key of index m_NextSymmKeyIndex - 1
  uint8_t m_NextRootKey[32] = {};
  int m_NextIndex = 0;
  int m_NextSymmKeyIndex = 0;
  std::unordered_map<int, std::array<uint8_t, 32>> m_SkippedSymmKeys;
  int m_TagSetID = 0;
};

// The receiving direction: its tags sit in the owner's tag table and lead to
// the session that made it.
class ReceiveRatchetTagSet : public RatchetTagSet,
                             public std::enable_shared_from_this<ReceiveRatchetTagSet> {
 public:
  explicit ReceiveRatchetTagSet(std::shared_ptr<ECIESX25519AEADRatchetSession> session,
                                bool isNS = false);
  ~ReceiveRatchetTagSet() override;

  virtual bool IsIndexExpired(int index) const { return index < m_TrimBehind; }
  // buf holds the whole garlic body (tag first); decrypted in place.
  virtual bool HandleNextMessage(uint8_t* buf, size_t len, int index);
  virtual bool IsSessionTerminated() const;

  std::shared_ptr<ECIESX25519AEADRatchetSession> GetSession() const { return m_Session; }
  bool IsNS() const { return m_IsNS; }
  // Gives the tag set 180 s more, counted from the first call only.
  void Expire();
  bool IsExpired(uint64_t ts) const {
    return m_ExpirationTimestamp && m_ExpirationTimestamp < ts;
  }
  uint64_t GetExpirationTimestamp() const { return m_ExpirationTimestamp; }
  void SetTrimBehind(int index) {
    if (index > m_TrimBehind) m_TrimBehind = index;
  }
  int GetTrimBehind() const { return m_TrimBehind; }

 private:
  std::shared_ptr<ECIESX25519AEADRatchetSession> m_Session;
  bool m_IsNS;
  uint64_t m_ExpirationTimestamp = 0;  // seconds, 0 = none
  int m_TrimBehind = 0;
};

// One message under a key and tag that we chose ourselves and handed to the
// party that answers (replies to our lookups, tunnel tests, build replies).
class SymmetricKeyTagSet : public ReceiveRatchetTagSet {
 public:
  SymmetricKeyTagSet(GarlicDestination* owner, const uint8_t* key);

  bool IsIndexExpired(int) const override { return false; }
  bool HandleNextMessage(uint8_t* buf, size_t len, int index) override;
  bool IsSessionTerminated() const override { return false; }

 private:
  GarlicDestination* m_Destination;
  uint8_t m_Key[32];
};

// Value of a destination's tag table: which tag set and which index a tag
// belongs to.
struct ECIESX25519AEADRatchetIndexTagset {
  int index = 0;
  std::shared_ptr<ReceiveRatchetTagSet> tagset;
};

}  // namespace garlic
}  // namespace i2p

#endif
