/*
 * Runs one end-to-end encrypted session between two destinations, from the handshake to the tagged
 * messages that follow and the renewal of their keys. An initiator's NewOutgoingSessionMessage is
 * read by HandleNewIncomingSession, answered by NewSessionReplyMessage and finished by
 * HandleNewOutgoingSessionReply; both ends then hold a send and a receive tag set.
 * HandleNextMessage routes incoming data by m_State, and NewExistingSessionMessage writes
 * established traffic. The handshake methods share the inherited Noise state (m_H, m_CK, m_N), so
 * their mixing steps must run in the same order on both ends. Long use of a tag set starts a
 * Diffie-Hellman ratchet, whose key blocks HandleNextKey turns into new tag sets.
 */
#include "garlic/ECIESX25519AEADRatchetSession.h"

#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/ScopeGuard.h"
#include "crypto/ChaCha20Poly1305.h"
#include "crypto/CryptoKey.h"
#include "crypto/Elligator.h"
#include "crypto/HKDF.h"
#include "garlic/EphemeralKeySource.h"
#include "garlic/GarlicClock.h"
#include "garlic/RatchetPayload.h"

namespace i2p {
namespace garlic {

namespace {

// ORs all the bytes together without an early exit, so the running time does not tell where the
// first nonzero byte is. An empty buffer counts as zero.
bool IsAllZero(const uint8_t* buf, size_t len) {
  uint8_t acc = 0;
  for (size_t i = 0; i < len; i++) acc |= buf[i];
  return !acc;
}

// X25519 of one of our pairs with a peer's key; false without a pair.
bool Agree(const std::shared_ptr<i2p::crypto::X25519Keys>& keys, const uint8_t* pub,
           uint8_t* shared) {
  return keys && keys->Agree(pub, shared);
}

const uint8_t ZERO_NONCE[12] = {};

}  // namespace

// Without a lease set to attach, the status starts as up to date, so the session does not begin
// with a lease set waiting for delivery or confirmation.
ECIESX25519AEADRatchetSession::ECIESX25519AEADRatchetSession(GarlicDestination* owner,
                                                             bool attachLeaseSet)
    : GarlicRoutingSession(owner, true), i2p::crypto::NoiseSymmetricState{} {
  if (!attachLeaseSet) SetLeaseSetUpdateStatus(eLeaseSetUpToDate);
}

ECIESX25519AEADRatchetSession::~ECIESX25519AEADRatchetSession() = default;

void ECIESX25519AEADRatchetSession::SetRemoteStaticKey(uint16_t keyType, const uint8_t* key) {
  m_RemoteStaticKeyType = keyType;
  std::memcpy(m_RemoteStaticKey, key, 32);
}

// A session not yet bound to a destination yields a hash of zeros, so callers must not take the
// result for a real address without checking.
i2p::data::IdentHash ECIESX25519AEADRatchetSession::GetDestination() const {
  if (m_Destination) return *m_Destination;
  i2p::data::IdentHash zero;
  zero.Fill(0);
  return zero;
}

// Four zero bytes, then the index as 64-bit little-endian, 12 bytes in all. Index 258 (0x0102)
// gives 00 00 00 00 02 01 00 00 00 00 00 00. Sender and receiver must build it from the same index
// the tag belongs to.
void ECIESX25519AEADRatchetSession::CreateNonce(uint64_t index, uint8_t* nonce) {
  htole32buf(nonce, 0);
  htole64buf(nonce + 4, index);
}

// Ends the reading of further New Session Replies: without the ephemeral pair, Agree returns false
// and HandleNewOutgoingSessionReply gives up before it touches any tag set.
void ECIESX25519AEADRatchetSession::CleanupReceiveNSRKeys() {
  m_EphemeralKeys = nullptr;
  m_PQKeys.reset();
}

// The static private key stays with the owner, which does the key agreement on the session's
// behalf. An owner that is gone counts as a failed agreement.
bool ECIESX25519AEADRatchetSession::OwnerAgree(uint16_t keyType, const uint8_t* pub,
                                               uint8_t* shared) const {
  auto owner = GetOwner();
  return owner && owner->Decrypt(pub, shared, keyType);
}

// The owner's setting wins when it is positive; zero, or no owner, selects the caller's default.
int ECIESX25519AEADRatchetSession::GetNumRatchetInboundTags(int defaultNum) const {
  auto owner = GetOwner();
  int n = owner ? owner->GetNumRatchetInboundTags() : 0;
  return n > 0 ? n : defaultNum;
}

// Writes the 32-byte Elligator form of a fresh public key to buf and keeps the pair in
// m_EphemeralKeys. Only about half of all X25519 keys have such a form, hence the repeated
// attempts. On failure m_EphemeralKeys keeps its former value.
bool ECIESX25519AEADRatchetSession::GenerateEphemeralKeysAndEncode(uint8_t* buf) {
  auto elligator = i2p::crypto::GetElligator();
  // Pairs from the supply first; one that cannot be encoded goes back, the
  // transports have no need of the encoding.
  for (int i = 0; i < ECIESX25519_MAX_NUM_ELLIGATOR_ATTEMPTS; i++) {
    auto keys = GetNextX25519KeysPair();
    // A pair already marked means the supply is handing back rejected ones, so asking again would
    // be pointless; the second loop makes new pairs instead.
    if (keys->IsElligatorIneligible()) {
      ReuseX25519KeysPair(keys);
      break;
    }
    if (elligator->Encode(keys->GetPublicKey(), buf, false, true)) {
      m_EphemeralKeys = keys;
      return true;
    }
    // Marked before it goes back, so that a later call recognises the pair without trying to
    // encode it again.
    keys->SetElligatorIneligible();
    ReuseX25519KeysPair(keys);
  }
  for (int i = 0; i < ECIESX25519_MAX_NUM_ELLIGATOR_ATTEMPTS; i++) {
    auto keys = std::make_shared<i2p::crypto::X25519Keys>();
    keys->GenerateKeys();
    if (elligator->Encode(keys->GetPublicKey(), buf, false, true)) {
      m_EphemeralKeys = keys;
      return true;
    }
    keys->SetElligatorIneligible();
    ReuseX25519KeysPair(keys);
  }
  LogPrint(eLogError, "Garlic: Can't generate elligator eligible x25519 keys");
  return false;
}

// The tags depend on m_CK at the moment of the call. The initiator calls this after the New
// Session's last MixKey, the responder before the first MixKey of its reply, so both start from
// the same chaining key. Moving either call past a MixKey would make the reply's tag unknown to
// the initiator.
void ECIESX25519AEADRatchetSession::InitNewSessionTagset(
    std::shared_ptr<RatchetTagSet> tagsetNsr) const {
  uint8_t tagsetKey[32];
  i2p::crypto::HKDF(m_CK, nullptr, 0, "SessionReplyTags", tagsetKey, 32);
  tagsetNsr->DHInitialize(m_CK, tagsetKey);
  tagsetNsr->NextSessionTagRatchet();
}

// Each tag is registered with the owner, which is how an incoming message finds its tag set and
// index. The first failure ends the loop, so fewer than numTags may be added.
void ECIESX25519AEADRatchetSession::GenerateMoreReceiveTags(
    std::shared_ptr<ReceiveRatchetTagSet> receiveTagset, int numTags) {
  auto owner = GetOwner();
  if (!owner) return;
  for (int i = 0; i < numTags; i++)
    if (!owner->AddECIESx25519SessionNextTag(receiveTagset)) {
      LogPrint(eLogError, "Garlic: Can't create new ECIES-X25519-AEAD-Ratchet tag for receive tagset");
      break;
    }
}

// ---------------------------------------------------------------- New Session

bool ECIESX25519AEADRatchetSession::NewOutgoingSessionMessage(const uint8_t* payload, size_t len,
                                                              uint8_t* out, size_t /*outLen*/,
                                                              bool isStatic) {
  // The output is the encoded ephemeral key (32), the encrypted ML-KEM key plus 16 for the hybrid
  // types, the encrypted static key (32 + 16) and the payload plus 16. The caller must provide
  // that room: a 100-byte payload takes 32 + 48 + 116 = 196 bytes, and 1012 with ML-KEM-512, whose
  // public key has 800 bytes.
  if (!GenerateEphemeralKeysAndEncode(out)) {
    LogPrint(eLogError, "Garlic: Can't encode elligator");
    return false;
  }
  size_t offset = 32;
  if (m_RemoteStaticKeyType < i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_MLKEM512)
    i2p::crypto::InitNoiseIKState(*this, m_RemoteStaticKey);
  else {
    // The hybrid handshake starts from a state of its own for each key type, so both ends must
    // agree on the type before the first byte is mixed.
    i2p::crypto::InitNoiseIKStateMLKEM(*this, m_RemoteStaticKeyType, m_RemoteStaticKey);
    m_PQKeys = i2p::crypto::CreateMLKEMKeys(m_RemoteStaticKeyType);
    if (!m_PQKeys) {
      LogPrint(eLogError, "Garlic: Unknown ML-KEM crypto type ", m_RemoteStaticKeyType);
      return false;
    }
    m_PQKeys->GenerateKeys();
  }
  MixHash(m_EphemeralKeys->GetPublicKey(), 32);  // the key itself, not its representative
  uint8_t sharedSecret[32];
  if (!m_EphemeralKeys->Agree(m_RemoteStaticKey, sharedSecret)) {
    LogPrint(eLogWarning, "Garlic: Incorrect Bob static key");
    return false;
  }
  MixKey(sharedSecret);
  if (m_PQKeys) {
    size_t keyLen = m_PQKeys->GetKeyLen();
    m_PQKeys->GetPublicKey(out + offset);
    if (!Encrypt(out + offset, out + offset, keyLen)) {
      LogPrint(eLogWarning, "Garlic: ML-KEM encap_key section AEAD encryption failed ");
      return false;
    }
    // The hash takes the ciphertext with its 16-byte tag, not the plain key, since that is what
    // the other end has before it decrypts. Leaving it out would make every later section fail to
    // authenticate there.
    MixHash(out + offset, keyLen + 16);
    offset += keyLen + 16;
  }
  uint8_t staticKey[32] = {};  // zeros: a one-time message without sender
  if (isStatic) {
    auto owner = GetOwner();
    const uint8_t* pub = owner ? owner->GetEncryptionPublicKey(m_RemoteStaticKeyType) : nullptr;
    if (!pub) {
      LogPrint(eLogError, "Garlic: No static key of type ", m_RemoteStaticKeyType);
      return false;
    }
    std::memcpy(staticKey, pub, 32);
  }
  if (!Encrypt(staticKey, out + offset, 32)) {
    LogPrint(eLogWarning, "Garlic: Flags/static section AEAD encryption failed ");
    return false;
  }
  MixHash(out + offset, 48);
  offset += 48;
  if (isStatic) {
    // The static-static agreement binds the payload key to the sender's identity. It comes after
    // the static key section because the receiver must first decrypt that key to repeat this step.
    if (!OwnerAgree(m_RemoteStaticKeyType, m_RemoteStaticKey, sharedSecret)) {
      LogPrint(eLogWarning, "Garlic: Incorrect Bob static key");
      return false;
    }
    MixKey(sharedSecret);
  }
  if (!Encrypt(payload, out + offset, len)) {
    LogPrint(eLogWarning, "Garlic: Payload section AEAD encryption failed");
    return false;
  }
  m_State = eSessionStateNewSessionSent;
  if (isStatic) {
    // This last mix leaves m_H and m_CK exactly where a reply has to continue.
    // HandleNewOutgoingSessionReply puts them back after each reply it reads.
    MixHash(out + offset, len + 16);
    if (GetOwner()) {
      // replies come on tags of their own, which live 180 s
      auto receiveTagset = std::make_shared<ReceiveRatchetTagSet>(shared_from_this(), true);
      InitNewSessionTagset(receiveTagset);
      receiveTagset->Expire();
      GenerateMoreReceiveTags(receiveTagset, ECIESX25519_NSR_NUM_GENERATED_TAGS);
    }
  }
  return true;
}

// Reads the sections in the order NewOutgoingSessionMessage writes them. The Noise state is
// rebuilt here from our public key, so a failed hybrid attempt leaves nothing in it that the plain
// attempt would use.
bool ECIESX25519AEADRatchetSession::HandleNewIncomingSession(uint8_t* buf, size_t len) {
  auto owner = GetOwner();
  if (!owner) return false;
  if (len < 32 || !i2p::crypto::GetElligator()->Decode(buf, m_Aepk)) {
    LogPrint(eLogError, "Garlic: Can't decode elligator");
    return false;
  }
  size_t offset = 32;
  uint8_t sharedSecret[32];
  uint16_t cryptoType = owner->GetRatchetsHighestCryptoType();
  bool isHybrid = false;
  if (cryptoType > i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET) {
    // Try the hybrid form first; anything that fails falls back to plain X25519.
    const uint8_t* pub = owner->GetEncryptionPublicKey(cryptoType);
    size_t keyLen = i2p::crypto::GetMLKEMPublicKeyLen(cryptoType);
    if (pub && keyLen) {
      i2p::crypto::InitNoiseIKStateMLKEM(*this, cryptoType, pub);
      MixHash(m_Aepk, 32);
      if (owner->Decrypt(m_Aepk, sharedSecret, cryptoType)) {
        MixKey(sharedSecret);
        // The check is made before decrypting, and strictly less leaves room for the sections that
        // follow. The subtraction cannot wrap, as len is at least 32 here. A plain message that is
        // too short for the key goes straight to the fallback.
        if (keyLen + 16 < len - offset) {
          std::vector<uint8_t> encapsKey(keyLen);
          if (Decrypt(buf + offset, encapsKey.data(), keyLen)) {
            auto pqKeys = i2p::crypto::CreateMLKEMKeys(cryptoType);
            pqKeys->SetPublicKey(encapsKey.data());
            // a key that failed validation was not taken
            std::vector<uint8_t> check(keyLen, 0);
            pqKeys->GetPublicKey(check.data());
            if (check == encapsKey) {
              // The offset moves and m_PQKeys is set only once the key has decrypted and been
              // accepted, so the fallback still starts at byte 32 and the session is not taken for
              // a hybrid one.
              MixHash(buf + offset, keyLen + 16);
              offset += keyLen + 16;
              m_PQKeys = std::move(pqKeys);
              isHybrid = true;
            }
          }
        }
      }
    }
  }
  if (!isHybrid) {
    // The fallback needs a plain X25519 key of ours. An owner whose highest type is hybrid may or
    // may not have one besides, so it is asked.
    if (cryptoType != i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET &&
        !owner->SupportsEncryptionType(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET)) {
      LogPrint(eLogWarning, "Garlic: No supported encryption type");
      return false;
    }
    cryptoType = i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET;
    const uint8_t* pub = owner->GetEncryptionPublicKey(cryptoType);
    if (!pub) {
      LogPrint(eLogWarning, "Garlic: No supported encryption type");
      return false;
    }
    i2p::crypto::InitNoiseIKState(*this, pub);
    MixHash(m_Aepk, 32);
    if (!owner->Decrypt(m_Aepk, sharedSecret, cryptoType)) {
      LogPrint(eLogWarning, "Garlic: Incorrect Alice ephemeral key");
      return false;
    }
    MixKey(sharedSecret);
  }
  if (len - offset < 48) {
    LogPrint(eLogWarning, "Garlic: Static key section is too short ", len);
    return false;
  }
  uint8_t staticKey[32];
  // This is where a New Session for another key, or a damaged one, is refused: the agreement above
  // gives some secret for nearly any input, and only the authentication tag shows whether it is
  // the right one.
  if (!Decrypt(buf + offset, staticKey, 32)) {
    LogPrint(eLogWarning, "Garlic: Flags/static section AEAD verification failed ");
    return false;
  }
  MixHash(buf + offset, 48);
  offset += 48;
  bool isStatic = !IsAllZero(staticKey, 32);
  if (isStatic) {
    // Stores the type that actually decrypted the message, which after a fallback is the plain one
    // even if the owner also has a hybrid key. The static key section is the same 48 bytes in both
    // forms.
    SetRemoteStaticKey(cryptoType, staticKey);
    if (!owner->Decrypt(staticKey, sharedSecret, cryptoType)) {
      LogPrint(eLogWarning, "Garlic: Incorrect Alice static key");
      return false;
    }
    MixKey(sharedSecret);
  }
  if (len - offset < 16) {
    LogPrint(eLogWarning, "Garlic: Payload section is too short ", len);
    return false;
  }
  size_t payloadLen = len - offset - 16;
  // the ciphertext is mixed into h afterwards, so it is not decrypted in place
  std::vector<uint8_t> payload(payloadLen);
  if (!Decrypt(buf + offset, payload.data(), payloadLen)) {
    LogPrint(eLogWarning, "Garlic: Payload section AEAD verification failed");
    return false;
  }
  // HandleNextMessage has no case for this state, so nothing more is read through it until
  // NewSessionReplyMessage moves the session on.
  m_State = eSessionStateNewSessionReceived;
  if (isStatic) {
    // As on the sending side, h covers the payload before a reply is written. A message without a
    // sender key skips this and is not registered with the owner, since there is no static key to
    // file it under or to reply to.
    MixHash(buf + offset, payloadLen + 16);
    owner->AddECIESx25519Session(m_RemoteStaticKey, shared_from_this());
  }
  HandlePayload(payload.data(), payloadLen, nullptr, 0);
  return true;
}

// ------------------------------------------------------- New Session Reply

bool ECIESX25519AEADRatchetSession::NewSessionReplyMessage(const uint8_t* payload, size_t len,
                                                           uint8_t* out, size_t /*outLen*/) {
  // The reply is the tag (8), the encoded ephemeral key (32), the encrypted ML-KEM ciphertext plus
  // 16 if hybrid, an empty section's tag (16) and the payload plus 16. A 100-byte payload takes 40
  // + 16 + 116 = 172 bytes, and 956 with ML-KEM-512, whose ciphertext has 768 bytes.
  m_NSRSendTagset = std::make_shared<RatchetTagSet>();
  InitNewSessionTagset(m_NSRSendTagset);
  uint64_t tag = m_NSRSendTagset->GetNextSessionTag();
  std::memcpy(out, &tag, 8);
  if (!GenerateEphemeralKeysAndEncode(out + 8)) {
    LogPrint(eLogError, "Garlic: Can't encode elligator");
    return false;
  }
  std::memcpy(m_NSREncodedKey, out + 8, 32);
  std::memcpy(m_NSRH, m_H, 32);  // later replies start from here
  MixHash(out, 8);
  MixHash(m_EphemeralKeys->GetPublicKey(), 32);
  uint8_t sharedSecret[32];
  if (!m_EphemeralKeys->Agree(m_Aepk, sharedSecret)) {
    LogPrint(eLogWarning, "Garlic: Incorrect Alice ephemeral key");
    return false;
  }
  MixKey(sharedSecret);
  size_t offset = 40;
  if (m_PQKeys) {
    // Keeps the chaining key and cipher key (64 bytes) as they are after the ephemeral agreement
    // and before the KEM secret is mixed in. NextNewSessionReplyMessage has to encrypt the same
    // ciphertext under this key, which the MixKey below replaces.
    m_NSRSendKey.reset(new uint8_t[64]);
    std::memcpy(m_NSRSendKey.get(), m_CK, 64);
    size_t ctLen = m_PQKeys->GetCTLen();
    m_NSRCipherText.reset(new uint8_t[ctLen]);
    uint8_t kemSecret[32] = {};
    m_PQKeys->Encaps(m_NSRCipherText.get(), kemSecret);
    if (!Encrypt(m_NSRCipherText.get(), out + offset, ctLen)) {
      LogPrint(eLogWarning, "Garlic: NSR ML-KEM ciphertext section AEAD encryption failed");
      return false;
    }
    MixHash(out + offset, ctLen + 16);
    MixKey(kemSecret);
    offset += ctLen + 16;
  }
  if (!m_EphemeralKeys->Agree(m_RemoteStaticKey, sharedSecret)) {
    LogPrint(eLogWarning, "Garlic: Incorrect Alice static key");
    return false;
  }
  MixKey(sharedSecret);
  // An empty plaintext yields just a 16-byte tag. It proves to the initiator that both agreements
  // and any KEM secret match before it builds its tag sets.
  if (!Encrypt(nullptr, out + offset, 0)) {
    LogPrint(eLogWarning, "Garlic: Reply key section AEAD encryption failed");
    return false;
  }
  MixHash(out + offset, 16);
  offset += 16;
  uint8_t keydata[64];  // kAB, kBA
  i2p::crypto::HKDF(m_CK, nullptr, 0, "", keydata);
  // the responder receives on kAB and sends on kBA
  auto receiveTagset = std::make_shared<ReceiveRatchetTagSet>(shared_from_this());
  receiveTagset->DHInitialize(m_CK, keydata);
  receiveTagset->NextSessionTagRatchet();
  m_SendTagset = std::make_shared<RatchetTagSet>();
  m_SendTagset->DHInitialize(m_CK, keydata + 32);
  m_SendTagset->NextSessionTagRatchet();
  GenerateMoreReceiveTags(receiveTagset, GetNumRatchetInboundTags(ECIESX25519_MIN_NUM_GENERATED_TAGS));
  // The payload key is derived from the half used for sending, under its own label, so it differs
  // from the keys of the tag set made from the same half. It is kept because later replies use it
  // again.
  i2p::crypto::HKDF(keydata + 32, nullptr, 0, "AttachPayloadKDF", m_NSRKey, 32);
  if (!i2p::crypto::AEADChaCha20Poly1305(payload, len, m_H, 32, m_NSRKey, ZERO_NONCE, out + offset,
                                         len + 16, true)) {
    LogPrint(eLogWarning, "Garlic: NSR payload section AEAD encryption failed");
    return false;
  }
  m_State = eSessionStateNewSessionReplySent;
  // From here CheckExpired counts the time the initiator has to answer.
  m_SessionCreatedTimestamp = GetGarlicSeconds();
  return true;
}

// Writes another reply to the same New Session without a new handshake: the ephemeral key,
// chaining key and tag sets of the first reply stay, and just the tag, and with it h, changes. It
// therefore needs a successful NewSessionReplyMessage before it, and fails once HandleNextMessage
// has dropped the reply state.
bool ECIESX25519AEADRatchetSession::NextNewSessionReplyMessage(const uint8_t* payload, size_t len,
                                                               uint8_t* out, size_t /*outLen*/) {
  if (!m_NSRSendTagset || !m_EphemeralKeys) return false;
  uint64_t tag = m_NSRSendTagset->GetNextSessionTag();
  if (!tag) return false;
  std::memcpy(out, &tag, 8);
  std::memcpy(out + 8, m_NSREncodedKey, 32);
  // h from before the first reply's tag; ck and k as the first reply left them
  std::memcpy(m_H, m_NSRH, 32);
  MixHash(out, 8);
  MixHash(m_EphemeralKeys->GetPublicKey(), 32);
  // The first reply's Encrypt calls advanced the counter, while the reader starts at 0 after each
  // MixKey. The same holds for the reset after the ciphertext below.
  m_N = 0;
  size_t offset = 40;
  if (m_PQKeys) {
    // The reader decrypts the ciphertext with the key of the ee step and
    // mixes its secret in: the first reply's ciphertext, sent again under
    // the new h, brings it to the first reply's chaining key.
    if (!m_NSRSendKey || !m_NSRCipherText) {
      LogPrint(eLogWarning, "Garlic: No stored CK");
      return false;
    }
    uint8_t finalCK[64];
    std::memcpy(finalCK, m_CK, 64);
    std::memcpy(m_CK, m_NSRSendKey.get(), 64);
    size_t ctLen = m_PQKeys->GetCTLen();
    bool encrypted = Encrypt(m_NSRCipherText.get(), out + offset, ctLen);
    // The final key goes back before the result is checked, so a failure does not leave the
    // earlier key in m_CK for the next reply.
    std::memcpy(m_CK, finalCK, 64);
    m_N = 0;
    if (!encrypted) {
      LogPrint(eLogWarning, "Garlic: Next NSR ML-KEM ciphertext section AEAD encryption failed");
      return false;
    }
    MixHash(out + offset, ctLen + 16);
    offset += ctLen + 16;
  }
  if (!Encrypt(nullptr, out + offset, 0)) {
    LogPrint(eLogWarning, "Garlic: Reply key section AEAD encryption failed");
    return false;
  }
  MixHash(out + offset, 16);
  offset += 16;
  if (!i2p::crypto::AEADChaCha20Poly1305(payload, len, m_H, 32, m_NSRKey, ZERO_NONCE, out + offset,
                                         len + 16, true)) {
    LogPrint(eLogWarning, "Garlic: Next NSR payload section AEAD encryption failed");
    return false;
  }
  return true;
}

// Mirrors NewSessionReplyMessage step by step. The first reply establishes the session; later ones
// go through the same decryption for their payload but must leave the tag sets alone.
bool ECIESX25519AEADRatchetSession::HandleNewOutgoingSessionReply(uint8_t* buf, size_t len) {
  LogPrint(eLogDebug, "Garlic: Reply received");
  // every reply, first, repeated or late, is read from the state the New Session left
  i2p::util::SaveStateHelper<i2p::crypto::NoiseSymmetricState> savedState(*this);
  if (len < 8 + 32) {
    LogPrint(eLogError, "Garlic: Can't decode elligator");
    return false;
  }
  const uint8_t* tag = buf;
  uint8_t bepk[32];  // Bob's ephemeral key
  if (!i2p::crypto::GetElligator()->Decode(buf + 8, bepk)) {
    LogPrint(eLogError, "Garlic: Can't decode elligator");
    return false;
  }
  size_t offset = 40;
  MixHash(tag, 8);
  MixHash(bepk, 32);
  uint8_t sharedSecret[32];
  if (!Agree(m_EphemeralKeys, bepk, sharedSecret)) {
    LogPrint(eLogWarning, "Garlic: Incorrect Bob ephemeral key");
    return false;
  }
  MixKey(sharedSecret);
  if (m_RemoteStaticKeyType > i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET) {
    size_t ctLen = i2p::crypto::GetMLKEMCipherTextLen(m_RemoteStaticKeyType);
    // A hybrid session accepts no plain reply: the ciphertext section must be there in full. The
    // subtraction is sound because len is at least 40 from the check above.
    if (!ctLen || len - offset < ctLen + 16) {
      LogPrint(eLogWarning, "Garlic: ML-KEM cipher test section is too short ", len - offset,
               ". Expected ", ctLen + 16);
      return false;
    }
    if (!m_PQKeys) return false;
    std::vector<uint8_t> cipherText(ctLen);
    if (!Decrypt(buf + offset, cipherText.data(), ctLen)) {
      LogPrint(eLogWarning, "Garlic: Reply ML-KEM ciphertext section AEAD decryption failed");
      return false;
    }
    MixHash(buf + offset, ctLen + 16);
    offset += ctLen + 16;
    uint8_t kemSecret[32] = {};
    m_PQKeys->Decaps(cipherText.data(), kemSecret);
    MixKey(kemSecret);
  }
  // The responder mixed its ephemeral key with our static key, so this side needs the static
  // private key, which the owner holds.
  if (!OwnerAgree(m_RemoteStaticKeyType, bepk, sharedSecret)) {
    LogPrint(eLogWarning, "Garlic: Incorrect Bob ephemeral key");
    return false;
  }
  MixKey(sharedSecret);
  if (len - offset <= 15) {
    LogPrint(eLogWarning, "Garlic: Zero length section is too short ", len - offset);
    return false;
  }
  if (!Decrypt(buf + offset, nullptr, 0)) {
    LogPrint(eLogWarning, "Garlic: Reply key section AEAD decryption failed");
    return false;
  }
  MixHash(buf + offset, 16);
  offset += 16;
  uint8_t keydata[64];  // kAB, kBA
  i2p::crypto::HKDF(m_CK, nullptr, 0, "", keydata);
  // Only the first reply creates tag sets. Doing it again for a late one would put m_SendTagset
  // back to its start, and tags already used would be sent a second time.
  if (m_State == eSessionStateNewSessionSent) {
    // the initiator sends on kAB and receives on kBA
    m_SendTagset = std::make_shared<RatchetTagSet>();
    m_SendTagset->DHInitialize(m_CK, keydata);
    m_SendTagset->NextSessionTagRatchet();
    auto receiveTagset = std::make_shared<ReceiveRatchetTagSet>(shared_from_this());
    receiveTagset->DHInitialize(m_CK, keydata + 32);
    receiveTagset->NextSessionTagRatchet();
    GenerateMoreReceiveTags(receiveTagset,
                            GetNumRatchetInboundTags(ECIESX25519_MIN_NUM_GENERATED_TAGS));
  }
  uint8_t payloadKey[32];
  i2p::crypto::HKDF(keydata + 32, nullptr, 0, "AttachPayloadKDF", payloadKey, 32);
  if (len - offset <= 15) {
    LogPrint(eLogWarning, "Garlic: Payload section is too short ", len - offset);
    return false;
  }
  size_t payloadLen = len - offset - 16;
  // Decrypting in place is fine here: unlike in HandleNewIncomingSession, the ciphertext is not
  // mixed into h afterwards.
  if (!i2p::crypto::AEADChaCha20Poly1305(buf + offset, payloadLen, m_H, 32, payloadKey, ZERO_NONCE,
                                         buf + offset, payloadLen, false)) {
    LogPrint(eLogWarning, "Garlic: Payload section AEAD decryption failed");
    return false;
  }
  if (m_State == eSessionStateNewSessionSent) {
    m_State = eSessionStateEstablished;
    m_SessionCreatedTimestamp = GetGarlicSeconds();
    if (auto owner = GetOwner()) owner->AddECIESx25519Session(m_RemoteStaticKey, shared_from_this());
  }
  HandlePayload(buf + offset, payloadLen, nullptr, 0);
  // the New Session carried our lease set and the reply confirms it
  SetLeaseSetUpdateStatus(eLeaseSetUpToDate);
  SetLeaseSetUpdateMsgID(0);
  return true;
}

// ---------------------------------------------------------- Existing Session

bool ECIESX25519AEADRatchetSession::NewExistingSessionMessage(const uint8_t* payload, size_t len,
                                                              uint8_t* out, size_t outLen) {
  auto owner = GetOwner();
  if (!owner || !m_SendTagset) return false;
  // The index is read before the tag is taken, because taking the tag moves the tag set on. Nonce,
  // tag and key must all belong to the same index.
  int index = m_SendTagset->GetNextIndex();
  uint8_t nonce[12];
  CreateNonce(index, nonce);
  uint64_t tag = m_SendTagset->GetNextSessionTag();
  // Zero means the tag set is used up. The session cannot send again, so it leaves the owner's
  // table and a new one has to be negotiated.
  if (!tag) {
    LogPrint(eLogError, "Garlic: Can't create new ECIES-X25519-AEAD-Ratchet tag for send tagset");
    auto self = shared_from_this();  // the owner's table may hold the last reference
    owner->RemoveECIESx25519Session(m_RemoteStaticKey);
    return false;
  }
  std::memcpy(out, &tag, 8);
  uint8_t key[32];
  m_SendTagset->GetSymmKey(index, key);
  // The tag is sent in clear but authenticated as associated data. The message is 8 + len + 16
  // bytes, so outLen must be at least len + 24; a value below 8 would wrap the subtraction.
  if (!owner->AEADChaCha20Poly1305Encrypt(payload, len, out, 8, key, nonce, out + 8, outLen - 8)) {
    LogPrint(eLogWarning, "Garlic: Payload section AEAD encryption failed");
    return false;
  }
  // m_SendForwardKey stays set until the peer's reverse key arrives, so one ratchet runs at a
  // time. The current payload is already encrypted, so the key block can go out with a later
  // message at the earliest.
  if (index > ECIESX25519_NEXT_SEND_RATCHET_INDEX && !m_SendForwardKey) NewNextSendRatchet();
  return true;
}

bool ECIESX25519AEADRatchetSession::HandleExistingSessionMessage(
    uint8_t* buf, size_t len, std::shared_ptr<ReceiveRatchetTagSet> receiveTagset, int index) {
  uint8_t nonce[12];
  CreateNonce(index, nonce);
  uint8_t key[32] = {};  // left as is when the key is gone: the decryption fails
  receiveTagset->GetSymmKey(index, key);
  auto owner = GetOwner();
  if (!owner) return true;
  // The 8-byte tag and the 16-byte authentication tag are the minimum. A message of 124 bytes
  // carries 100 bytes of payload.
  if (len < 24) {
    LogPrint(eLogWarning, "Garlic: Payload section AEAD decryption failed");
    return false;
  }
  size_t payloadLen = len - 24;
  if (!owner->AEADChaCha20Poly1305Decrypt(buf + 8, payloadLen, buf, 8, key, nonce, buf + 8,
                                          payloadLen)) {
    LogPrint(eLogWarning, "Garlic: Payload section AEAD decryption failed");
    return false;
  }
  HandlePayload(buf + 8, payloadLen, receiveTagset, index);
  // Done only after a successful decryption, so a damaged message neither extends nor trims the
  // tag set.
  UpdateReceiveWindow(receiveTagset, index);
  return true;
}

// Keeps enough tags registered ahead of the index just received and limits the keys kept behind
// it. By default, index 10 on tag set 0 aims at 20 plus the minimum, up to the maximum. With 100
// tags configured, index 60 and next index 100 leave 40 ahead, less than half, so 100 more are
// made; at index 130 the trim point is 30.
void ECIESX25519AEADRatchetSession::UpdateReceiveWindow(
    const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagset, int index) {
  auto owner = GetOwner();
  if (!owner) return;
  int numTags = owner->GetNumRatchetInboundTags();
  int ahead = receiveTagset->GetNextIndex() - index;
  int moreTags, trim;
  if (numTags <= 0) {
    // tag set 0 grows with use, the ratchet's tag sets start at full size
    int target = receiveTagset->GetTagSetID() <= 0 ? index * 2 + ECIESX25519_MIN_NUM_GENERATED_TAGS
                                                   : ECIESX25519_MAX_NUM_GENERATED_TAGS;
    if (target > ECIESX25519_MAX_NUM_GENERATED_TAGS) target = ECIESX25519_MAX_NUM_GENERATED_TAGS;
    moreTags = target - ahead;
    trim = index - ECIESX25519_MAX_NUM_GENERATED_TAGS;
  } else {
    moreTags = ahead < numTags / 2 ? numTags : 0;
    trim = index - numTags;
  }
  if (moreTags > 0) GenerateMoreReceiveTags(receiveTagset, moreTags);
  if (trim > 0) receiveTagset->SetTrimBehind(trim);
}

// --------------------------------------------------------------- DH ratchet

void ECIESX25519AEADRatchetSession::NewNextSendRatchet() {
  if (!m_NextSendRatchet)
    m_NextSendRatchet.emplace();
  else if (!m_NextSendRatchet->newKey) {
    m_NextSendRatchet->keyID++;
    m_NextSendRatchet->newKey = true;
  } else if (m_NextSendRatchet->keyID)
    m_NextSendRatchet->newKey = false;  // keep our key, ask the peer for a new one
  else {
    m_NextSendRatchet->keyID = 1;
    m_NextSendRatchet->newKey = true;
  }
  if (m_NextSendRatchet->newKey) m_NextSendRatchet->key = GetNextX25519KeysPair();
  m_SendForwardKey = true;
  LogPrint(eLogDebug, "Garlic: New send ratchet ", m_NextSendRatchet->newKey ? "new" : "old",
           " key ", m_NextSendRatchet->keyID, " created");
}

void ECIESX25519AEADRatchetSession::HandleNextKey(
    const uint8_t* buf, size_t len, const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagset) {
  // A block is a flag byte, a 2-byte big-endian key ID and, if the flag says so, a 32-byte key: 3
  // or 35 bytes.
  if (len < 3) {
    LogPrint(eLogWarning, "Garlic: Next key block is too short ", len);
    return;
  }
  uint8_t flag = buf[0];
  bool keyPresent = flag & ECIESX25519_NEXT_KEY_KEY_PRESENT_FLAG;
  if (keyPresent && len < 35) {
    LogPrint(eLogWarning, "Garlic: Next key block is too short ", len);
    return;
  }
  int keyID = bufbe16toh(buf + 1);
  uint8_t tagsetKey[32], sharedSecret[32];
  if (!(flag & ECIESX25519_NEXT_KEY_REVERSE_KEY_FLAG)) {
    // forward: the peer moves its sending to a new tag set
    bool request = flag & ECIESX25519_NEXT_KEY_REQUEST_REVERSE_KEY_FLAG;
    if (!request && (!m_NextReceiveRatchet || !m_NextReceiveRatchet->key)) {
      LogPrint(eLogWarning, "Garlic: Next key ", keyID, " keeps a key we don't have");
      return;
    }
    if (m_NextReceiveRatchet) {
      // The peer repeats its forward key until it sees our answer, so repeats are normal. Handling
      // one again would replace our key pair and build a tag set the peer does not share. The ID
      // alone is not enough, since key 1 comes once as new and once as kept.
      if (keyID == m_NextReceiveRatchet->keyID && request == m_NextReceiveRatchet->newKey) {
        LogPrint(eLogDebug, "Garlic: Duplicate ", request ? "new" : "old", " key ", keyID,
                 " received");
        return;
      }
      m_NextReceiveRatchet->keyID = keyID;
    } else
      m_NextReceiveRatchet.emplace();  // a session's first forward key has ID 0
    if (request) {
      m_NextReceiveRatchet->key = GetNextX25519KeysPair();
      m_NextReceiveRatchet->newKey = true;
    } else
      m_NextReceiveRatchet->newKey = false;
    int tagsetID = m_NextReceiveRatchet->GetReceiveTagSetID();
    // Without a key in the block, the peer's previous one stays in use and only our side changes.
    if (keyPresent) std::memcpy(m_NextReceiveRatchet->remote, buf + 3, 32);
    if (!m_NextReceiveRatchet->key->Agree(m_NextReceiveRatchet->remote, sharedSecret)) {
      LogPrint(eLogWarning, "Garlic: Incorrect next key ", keyID);
      return;
    }
    i2p::crypto::HKDF(sharedSecret, nullptr, 0, "XDHRatchetTagSet", tagsetKey, 32);
    auto newTagset = std::make_shared<ReceiveRatchetTagSet>(shared_from_this());
    newTagset->SetTagSetID(tagsetID);
    // The new tag set is chained to the root key of the one the block came on, so both ends must
    // derive it from the same predecessor. That one is set to expire rather than dropped, as
    // messages sent on it may still be under way.
    newTagset->DHInitialize(receiveTagset->GetNextRootKey(), tagsetKey);
    newTagset->NextSessionTagRatchet();
    GenerateMoreReceiveTags(newTagset, GetNumRatchetInboundTags(ECIESX25519_MAX_NUM_GENERATED_TAGS));
    receiveTagset->Expire();
    LogPrint(eLogDebug, "Garlic: Next receive tagset ", tagsetID, " created");
    m_SendReverseKey = true;
  } else {
    // reverse: the answer to our forward key
    if (!m_SendForwardKey || !m_NextSendRatchet) return;
    auto& ratchet = *m_NextSendRatchet;
    // With a new key of ours the peer keeps its previous one, so its ID is one lower; with a kept
    // key, or at the very start, the IDs are equal.
    if ((keyID == ratchet.keyID && (!ratchet.newKey || !ratchet.keyID)) ||
        (ratchet.newKey && keyID == ratchet.keyID - 1)) {
      if (keyPresent) std::memcpy(ratchet.remote, buf + 3, 32);
      if (!Agree(ratchet.key, ratchet.remote, sharedSecret)) {
        LogPrint(eLogWarning, "Garlic: Incorrect next key ", keyID);
        return;
      }
      i2p::crypto::HKDF(sharedSecret, nullptr, 0, "XDHRatchetTagSet", tagsetKey, 32);
      auto newTagset = std::make_shared<RatchetTagSet>();
      // The ID counts the exchanges: our key 0 with the peer's 0 gives 1, 1 with 0 gives 2, 1 with
      // 1 gives 3, and 2 with 1 gives 4.
      int tagsetID = ratchet.keyID + keyID + 1;
      newTagset->SetTagSetID(tagsetID);
      newTagset->DHInitialize(m_SendTagset->GetNextRootKey(), tagsetKey);
      newTagset->NextSessionTagRatchet();
      m_SendTagset = newTagset;
      m_SendForwardKey = false;
      LogPrint(eLogDebug, "Garlic: Next send tagset ", tagsetID, " created");
    } else
      LogPrint(eLogDebug, "Garlic: Unexpected next key ", keyID);
  }
}

// ----------------------------------------------------------------- dispatch

bool ECIESX25519AEADRatchetSession::HandleNextMessage(
    uint8_t* buf, size_t len, std::shared_ptr<ReceiveRatchetTagSet> receiveTagset, int index) {
  m_LastActivityTimestamp = GetGarlicSeconds();
  switch (m_State) {
    case eSessionStateNewSessionReplySent:
      // the first message on one of our tag sets proves the handshake
      m_State = eSessionStateEstablished;
      // The initiator has our reply, so no further one will be written and the handshake secrets
      // can go. With them gone, NextNewSessionReplyMessage returns false.
      m_NSRSendTagset = nullptr;
      m_EphemeralKeys = nullptr;
      m_PQKeys.reset();
      m_NSRSendKey.reset();
      m_NSRCipherText.reset();
      [[fallthrough]];
    case eSessionStateEstablished:
      if (!receiveTagset) return false;
      if (m_SendReverseKey && m_NextReceiveRatchet &&
          receiveTagset->GetTagSetID() == m_NextReceiveRatchet->GetReceiveTagSetID())
        m_SendReverseKey = false;  // the peer uses the new tag set
      if (receiveTagset->IsNS()) {
        // a reply that came after another one had established the session
        LogPrint(eLogDebug, "Garlic: Check for out of order NSR with index ", index);
        // Tops up the reply tags when fewer than 6 remain from this index on: next index 12 and
        // index 7 leave 5, so more are made.
        if (receiveTagset->GetNextIndex() - index < 6)
          GenerateMoreReceiveTags(receiveTagset, ECIESX25519_NSR_NUM_GENERATED_TAGS);
        return HandleNewOutgoingSessionReply(buf, len);
      }
      return HandleExistingSessionMessage(buf, len, receiveTagset, index);
    case eSessionStateNew:
      return HandleNewIncomingSession(buf, len);
    case eSessionStateNewSessionSent:
      return HandleNewOutgoingSessionReply(buf, len);
    default:
      return false;
  }
}

std::shared_ptr<I2NPMessage> ECIESX25519AEADRatchetSession::WrapOneTimeMessage(
    std::shared_ptr<const I2NPMessage> msg) {
  // Set before wrapping, so that the message is built with the session already in the one-time
  // state.
  m_State = eSessionStateOneTime;
  return WrapSingleMessage(std::move(msg));
}

bool ECIESX25519AEADRatchetSession::MessageConfirmed(uint32_t msgID) {
  // The base class is told first in every case, so an acknowledged ID also reaches its own
  // bookkeeping when it matches our request. An m_AckRequestMsgID of 0 means no request is
  // pending.
  bool confirmed = GarlicRoutingSession::MessageConfirmed(msgID);
  if (m_AckRequestMsgID && m_AckRequestMsgID == msgID) {
    m_AckRequestMsgID = 0;
    m_AckRequestNumAttempts = 0;
    return true;
  }
  return confirmed;
}

bool ECIESX25519AEADRatchetSession::CleanupUnconfirmedTags() {
  // Gives up on an acknowledgement after too many attempts and returns true just on that occasion;
  // clearing the ID lets a new request be made.
  if (m_AckRequestMsgID && m_AckRequestNumAttempts > ECIESX25519_ACK_REQUEST_MAX_NUM_ATTEMPTS) {
    m_AckRequestMsgID = 0;
    m_AckRequestNumAttempts = 0;
    return true;
  }
  return false;
}

bool ECIESX25519AEADRatchetSession::CheckExpired(uint64_t ts) {
  CleanupUnconfirmedLeaseSet(ts);
  // A session without a destination is judged by incoming activity alone.
  if (!m_Destination && ts > m_LastActivityTimestamp + ECIESX25519_INCOMING_RATCHET_EXPIRATION_TIMEOUT)
    return true;
  // Covers a reply that was never followed by a message on the new tag sets. A zero timestamp
  // means this clock has not started.
  if (m_State != eSessionStateEstablished && m_SessionCreatedTimestamp &&
      ts > m_SessionCreatedTimestamp + ECIESX25519_SESSION_ESTABLISH_TIMEOUT)
    return true;
  // An established session goes only when both directions have been quiet. ts is in seconds, while
  // the payload timestamp is in milliseconds, hence the factor of 1000.
  return ts > m_LastActivityTimestamp + ECIESX25519_RECEIVE_EXPIRATION_TIMEOUT &&
         ts * 1000 > m_LastPayloadTimestamp + ECIESX25519_SEND_EXPIRATION_TIMEOUT;
}

}  // namespace garlic
}  // namespace i2p
