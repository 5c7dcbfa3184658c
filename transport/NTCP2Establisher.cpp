/*
 * Carries out the cryptographic side of the NTCP2 handshake for both ends, Alice who connects and
 * Bob who answers; moving the bytes is left to the caller. Both ends advance a hash and a chaining
 * key, and each Create method has a Process method that must mix the same bytes in the same order,
 * or the next AEAD check fails. The messages go SessionRequest, SessionCreated, then
 * SessionConfirmed in two parts, with received padding mixed in between through ApplyPadding. A
 * step that fails may leave the state partly advanced.
 */
#include "transport/NTCP2Establisher.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/AES.h"
#include "crypto/HKDF.h"
#include "crypto/MLKEM.h"
#include "crypto/Random.h"
#include "crypto/X25519.h"
#include "transport/NTCP2Blocks.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t OPTIONS_SIZE = 16;
constexpr size_t OPTIONS_FRAME_SIZE = OPTIONS_SIZE + 16;  // with the AEAD tag
constexpr size_t EPHEMERAL_SIZE = 32;
constexpr size_t UNPADDED_SIZE = EPHEMERAL_SIZE + OPTIONS_FRAME_SIZE;  // 64
// Counts the whole message, not the padding: 287 - 64 leaves a bound of 223 for the padding.
constexpr size_t MAX_PADDED_SIZE = 287;                                // beyond: extended padding
constexpr size_t MAX_EXTENDED_PADDED_SIZE = 944;
constexpr size_t MLKEM_MESSAGE_LIMIT = 2528;
constexpr uint8_t NTCP2_OPTIONS_VERSION = 2;
constexpr size_t ROUTERINFO_BLOCK_OVERHEAD = 4;  // type, size, flag
// An X25519 public key does not use the top bit of its last byte, so the bit is free to carry the
// request.
constexpr uint8_t MLKEM_REQUEST_BIT = 0x80;      // in byte 31 of the hidden X

}  // namespace

// Both ends must call this with the chaining key and hash reached after the whole handshake, or
// their keys differ. Each 64-byte output is split in two, one half for each direction.
void DeriveNTCP2DataPhaseKeys(const uint8_t* ck, const uint8_t* h, NTCP2DataPhaseKeys& keys) {
  uint8_t k[64];
  i2p::crypto::HKDF(ck, nullptr, 0, "", k, 64);
  std::memcpy(keys.kab, k, 32);
  std::memcpy(keys.kba, k + 32, 32);
  uint8_t askMaster[32];
  i2p::crypto::HKDF(ck, nullptr, 0, "ask", askMaster, 32);
  // 39 bytes: the hash and the seven letters, without the terminating zero.
  uint8_t hsip[32 + 7];
  std::memcpy(hsip, h, 32);
  std::memcpy(hsip + 32, "siphash", 7);
  uint8_t sipMaster[32];
  i2p::crypto::HKDF(askMaster, hsip, sizeof(hsip), "", sipMaster, 32);
  // Reuses k, so the frame keys had to be copied out above.
  i2p::crypto::HKDF(sipMaster, nullptr, 0, "", k, 64);
  std::memcpy(keys.sipab, k, 32);
  std::memcpy(keys.sipba, k + 32, 32);
  // A plain memset of a buffer about to go out of scope could be optimised away; this call is not.
  OPENSSL_cleanse(k, sizeof(k));
  OPENSSL_cleanse(askMaster, sizeof(askMaster));
  OPENSSL_cleanse(sipMaster, sizeof(sipMaster));
}

NTCP2Establisher::NTCP2Establisher(std::shared_ptr<const NTCP2LocalRouter> local)
    : m_Local(std::move(local)),
      m_CryptoType(NTCP2_CRYPTO_TYPE_X25519),
      m_M3P2Len(0),
      m_BufferLen(0),
      m_IsExtendedPadding(false) {
  std::memset(m_H, 0, sizeof(m_H));
  std::memset(m_CK, 0, sizeof(m_CK));
  m_N = 0;
  std::memset(m_RemoteEphemeralPublicKey, 0, sizeof(m_RemoteEphemeralPublicKey));
  std::memset(m_RemoteStaticKey, 0, sizeof(m_RemoteStaticKey));
  std::memset(m_IV, 0, sizeof(m_IV));
  m_RemoteIdentHash.Fill(0);
  m_Buffer.fill(0);
  // Starts without ML-KEM; a caller that wants it picks version 3, 4 or 5 afterwards.
  SetVersion(2);
}

NTCP2Establisher::~NTCP2Establisher() {
  // Later keys are derived from the chaining key, so it must not linger in freed memory.
  OPENSSL_cleanse(m_CK, sizeof(m_CK));
}

void NTCP2Establisher::SetVersion(int version) {
  switch (version) {
    case 3: m_CryptoType = NTCP2_CRYPTO_TYPE_MLKEM512; break;
    case 4: m_CryptoType = NTCP2_CRYPTO_TYPE_MLKEM768; break;
    case 5: m_CryptoType = NTCP2_CRYPTO_TYPE_MLKEM1024; break;
    // Any other number falls back to plain X25519 and forgets extended padding. The ML-KEM cases
    // leave that flag alone, as ChoosePaddingLength does not read it for them.
    default:
      m_CryptoType = NTCP2_CRYPTO_TYPE_X25519;
      m_IsExtendedPadding = false;
  }
}

void NTCP2Establisher::SetEphemeralKeys(std::shared_ptr<i2p::crypto::X25519Keys> keys) {
  m_EphemeralKeys = std::move(keys);
}

void NTCP2Establisher::SetRemoteStaticKey(const uint8_t* key) {
  std::memcpy(m_RemoteStaticKey, key, sizeof(m_RemoteStaticKey));
}

void NTCP2Establisher::SetIV(const uint8_t* iv) { std::memcpy(m_IV, iv, sizeof(m_IV)); }

const uint8_t* NTCP2Establisher::GetPub() const {
  return m_EphemeralKeys ? m_EphemeralKeys->GetPublicKey() : nullptr;
}

// The buffer holds part 1 followed by m_M3P2Len bytes, so that length has to be known first. A
// second call frees the earlier buffer.
uint8_t* NTCP2Establisher::AllocateSessionConfirmedBuffer() {
  m_SessionConfirmedBuffer.reset(new uint8_t[GetSessionConfirmedLen()]);
  return m_SessionConfirmedBuffer.get();
}

uint64_t NTCP2Establisher::GetMillisecondsNow() const {
  return i2p::util::GetMillisecondsSinceEpoch();
}

std::unique_ptr<i2p::crypto::MLKEMKeys> NTCP2Establisher::NewMLKEMKeyPair(uint16_t cryptoType) {
  auto keys = i2p::crypto::CreateMLKEMKeys(cryptoType);
  if (keys) keys->GenerateKeys();
  return keys;
}

void NTCP2Establisher::Encapsulate(i2p::crypto::MLKEMKeys& keys, uint8_t* ciphertext,
                                   uint8_t* sharedSecret) {
  keys.Encaps(ciphertext, sharedSecret);
}

// Rounds to the nearest second: 1499 ms gives 1, 1500 ms gives 2.
uint32_t NTCP2Establisher::GetTimestamp() const {
  return static_cast<uint32_t>((GetMillisecondsNow() + 500) / 1000);
}

// Mixes the shared secret into the chaining key only if the agreement succeeds, and wipes the
// local copy either way.
bool NTCP2Establisher::Agree(i2p::crypto::X25519Keys& keys, const uint8_t* pub) {
  uint8_t shared[32];
  bool ok = keys.Agree(pub, shared);
  if (ok) MixKey(shared);
  OPENSSL_cleanse(shared, sizeof(shared));
  return ok;
}

// rs is Bob's static key and epub is Alice's ephemeral key on both sides; only the pair handed to
// Agree differs. Alice combines her ephemeral private key with Bob's static one, Bob his static
// private key with her ephemeral one, and both get the same secret.
bool NTCP2Establisher::KeyDerivationFunction1(const uint8_t* pub, i2p::crypto::X25519Keys& priv,
                                              const uint8_t* rs, const uint8_t* epub) {
  if (IsMLKEM())
    i2p::crypto::InitNoiseXKStateMLKEM(*this, m_CryptoType, rs);
  else
    i2p::crypto::InitNoiseXKState(*this, rs);
  MixHash(epub, 32);
  return Agree(priv, pub);
}

// epub is Bob's ephemeral key on both sides: Alice passes the one she received, Bob his own.
bool NTCP2Establisher::KeyDerivationFunction2(const uint8_t* epub) {
  MixHash(epub, 32);
  return m_EphemeralKeys && Agree(*m_EphemeralKeys, m_RemoteEphemeralPublicKey);
}

bool NTCP2Establisher::KDF1Alice() {
  if (!m_EphemeralKeys) return false;
  return KeyDerivationFunction1(m_RemoteStaticKey, *m_EphemeralKeys, m_RemoteStaticKey, GetPub());
}

bool NTCP2Establisher::KDF1Bob() {
  if (!m_Local || !m_Local->staticKeys) return false;
  auto& keys = *m_Local->staticKeys;
  return KeyDerivationFunction1(m_RemoteEphemeralPublicKey, keys, keys.GetPublicKey(),
                                m_RemoteEphemeralPublicKey);
}

bool NTCP2Establisher::KDF2Alice() { return KeyDerivationFunction2(m_RemoteEphemeralPublicKey); }

// The test comes first because GetPub returns null without a key pair, and MixHash would then be
// given that null.
bool NTCP2Establisher::KDF2Bob() { return m_EphemeralKeys && KeyDerivationFunction2(GetPub()); }

bool NTCP2Establisher::KDF3Alice() {
  if (!m_Local || !m_Local->staticKeys) return false;
  return Agree(*m_Local->staticKeys, m_RemoteEphemeralPublicKey);
}

// Needs Alice's static key, which is known only once part 1 of SessionConfirmed has been
// decrypted.
bool NTCP2Establisher::KDF3Bob() {
  return m_EphemeralKeys && Agree(*m_EphemeralKeys, m_RemoteStaticKey);
}

// Returns 0 up to maximum - 1. Without ML-KEM a 64-byte message gets at most 222 bytes, or 879
// with extended padding, if the buffer allows. With ML-KEM the bound is the message's own length,
// cut at the limit: 900 bytes get up to 899, but 1500 would reach 3000, so the bound drops to 2528
// - 1500 = 1028.
uint16_t NTCP2Establisher::ChoosePaddingLength(size_t unpadded, std::mt19937& rng) const {
  size_t limit, maximum;
  if (IsMLKEM()) {
    limit = MLKEM_MESSAGE_LIMIT;
    maximum = unpadded;
  } else {
    limit = NTCP2_HANDSHAKE_BUFFER_SIZE;
    maximum = (m_IsExtendedPadding ? MAX_EXTENDED_PADDED_SIZE : MAX_PADDED_SIZE) - UNPADDED_SIZE;
  }
  if (unpadded + maximum > limit) maximum = unpadded < limit ? limit - unpadded : 0;
  return maximum ? static_cast<uint16_t>(rng() % maximum) : 0;
}

// Hides an ephemeral key in the first 32 bytes of the handshake buffer and
// chains the second ciphertext block into the IV for the next one.
void NTCP2Establisher::EncryptEphemeral(const uint8_t* key, const uint8_t* pub, bool requestMLKEM) {
  uint8_t clear[32];
  std::memcpy(clear, pub, 32);
  // Set in the copy only. The key mixed into the hash is the one without the bit, and Bob clears
  // it before he mixes.
  if (requestMLKEM) clear[31] |= MLKEM_REQUEST_BIT;
  i2p::crypto::CBCEncryption encryption;
  encryption.SetKey(key);
  encryption.Encrypt(clear, 32, m_IV, m_Buffer.data());
  std::memcpy(m_IV, m_Buffer.data() + 16, 16);
}

// Part 2 of SessionConfirmed, in clear: one RouterInfo block with the record
// of this moment.
bool NTCP2Establisher::BuildRouterInfoBlock() {
  std::vector<uint8_t> ri;
  if (m_Local && m_Local->routerInfo) ri = m_Local->routerInfo();
  // A record of 1000 bytes makes 1020: the block's 4 bytes in front and the 16-byte tag behind.
  // The size field written below says 1001, as it counts the flag byte too.
  size_t m3p2Len = ri.size() + ROUTERINFO_BLOCK_OVERHEAD + 16;
  // The length is announced in a 16-bit field of SessionRequest, so a larger one would be cut
  // short there.
  if (m3p2Len > 0xFFFF) {
    LogPrint(eLogWarning, "NTCP2: Own RouterInfo of ", ri.size(), " bytes does not fit SessionConfirmed");
    return false;
  }
  m_M3P2Len = static_cast<uint16_t>(m3p2Len);
  uint8_t* block = AllocateSessionConfirmedBuffer() + NTCP2_SESSION_CONFIRMED_PART1_SIZE;
  block[0] = NTCP2_BLOCK_ROUTERINFO;
  htobe16buf(block + 1, static_cast<uint16_t>(ri.size() + 1));
  block[3] = 0;  // flag
  if (!ri.empty()) std::memcpy(block + ROUTERINFO_BLOCK_OVERHEAD, ri.data(), ri.size());
  return true;
}

// Closes SessionRequest and SessionCreated alike: the options frame, then
// random padding, both mixed into the hash in that order.
bool NTCP2Establisher::AppendOptionsAndPadding(const uint8_t* options, uint16_t paddingLen, size_t offset,
                                               const char* failure) {
  if (!Encrypt(options, m_Buffer.data() + offset, OPTIONS_SIZE)) {
    LogPrint(eLogWarning, failure);
    return false;
  }
  // The hash takes the encrypted frame with its tag, not the clear options.
  MixHash(m_Buffer.data() + offset, OPTIONS_FRAME_SIZE);
  offset += OPTIONS_FRAME_SIZE;
  // Padding is not encrypted, but being hashed it is still covered by the next AEAD frame. Empty
  // padding is not mixed at all, just as in ApplyPadding.
  if (paddingLen > 0) {
    i2p::crypto::RandBytes(m_Buffer.data() + offset, paddingLen);
    MixHash(m_Buffer.data() + offset, paddingLen);
    offset += paddingLen;
  }
  m_BufferLen = offset;
  return true;
}

// The caller must first have set the ephemeral keys, Bob's static key and identity hash, and the
// IV. The result is the hidden key, the ML-KEM key frame if in use, the options frame and the
// padding.
bool NTCP2Establisher::CreateSessionRequestMessage(std::mt19937& rng) {
  if (!m_EphemeralKeys) return false;
  EncryptEphemeral(m_RemoteIdentHash, GetPub(), IsMLKEM());
  if (!KDF1Alice()) return false;
  size_t offset = EPHEMERAL_SIZE;
  if (IsMLKEM()) {
    m_PQKeys = NewMLKEMKeyPair(m_CryptoType);
    if (!m_PQKeys) return false;
    size_t keyLen = m_PQKeys->GetKeyLen();
    std::vector<uint8_t> encapsKey(keyLen);
    m_PQKeys->GetPublicKey(encapsKey.data());
    if (!Encrypt(encapsKey.data(), m_Buffer.data() + offset, keyLen)) {
      LogPrint(eLogWarning, "NTCP2: SessionRequest ML-KEM encap_key frame AEAD encryption failed ");
      return false;
    }
    MixHash(m_Buffer.data() + offset, keyLen + 16);
    offset += keyLen + 16;
  }
  uint16_t paddingLen = ChoosePaddingLength(offset + OPTIONS_FRAME_SIZE, rng);
  // Built this early because the options below announce the length of part 2. The same bytes are
  // encrypted later, so a record that changes meanwhile cannot break the announced length.
  if (!BuildRouterInfoBlock()) return false;
  uint8_t options[OPTIONS_SIZE];
  std::memset(options, 0, sizeof(options));
  // Zero means that no network is named, and the receiving side then skips its comparison.
  options[0] = m_Local ? static_cast<uint8_t>(m_Local->netID) : 0;
  options[1] = NTCP2_OPTIONS_VERSION;
  htobe16buf(options + 2, paddingLen);
  htobe16buf(options + 4, m_M3P2Len);
  htobe32buf(options + 8, GetTimestamp());
  return AppendOptionsAndPadding(options, paddingLen, offset,
                                 "NTCP2: SessionRequest options frame AEAD encryption failed");
}

// With ML-KEM this takes two calls. The first, with first true, needs just the 32 bytes of the
// hidden key; it returns with isMLKEM set and paddingLen still 0. Once the frames have arrived the
// caller calls again with first false, which goes on from the state already mixed. Without ML-KEM
// one call does it all.
bool NTCP2Establisher::ProcessSessionRequestMessage(uint16_t& paddingLen, bool& clockSkew,
                                                    bool& isMLKEM, bool first) {
  paddingLen = 0;
  clockSkew = false;
  isMLKEM = false;
  if (!m_Local || !m_Local->staticKeys) return false;
  if (first) {
    i2p::crypto::CBCDecryption decryption;
    decryption.SetKey(m_Local->identHash);
    decryption.Decrypt(m_Buffer.data(), 32, m_Local->iv.data(), m_RemoteEphemeralPublicKey);
    // The last ciphertext block becomes the IV under which Bob hides his own key in
    // SessionCreated; Alice kept the same block when she encrypted.
    std::memcpy(m_IV, m_Buffer.data() + 16, 16);
    if (m_RemoteEphemeralPublicKey[31] & MLKEM_REQUEST_BIT) {
      if (!IsMLKEM()) {
        LogPrint(eLogWarning, "NTCP2: SessionRequest ML-KEM requested but not supported");
        return false;
      }
      // Has to be cleared before KDF1Bob, since Alice hashed her key without it.
      m_RemoteEphemeralPublicKey[31] &= ~MLKEM_REQUEST_BIT;
    } else
      SetVersion(2);
    if (!KDF1Bob()) {
      LogPrint(eLogWarning, "NTCP2: SessionRequest KDF failed");
      return false;
    }
    if (IsMLKEM()) {
      isMLKEM = true;
      return true;
    }
  }
  size_t offset = EPHEMERAL_SIZE;
  if (IsMLKEM()) {
    size_t keyLen = i2p::crypto::GetMLKEMPublicKeyLen(m_CryptoType);
    std::vector<uint8_t> encapsKey(keyLen);
    if (Decrypt(m_Buffer.data() + offset, encapsKey.data(), keyLen)) {
      MixHash(m_Buffer.data() + offset, keyLen + 16);
      offset += keyLen + 16;
      m_PQKeys = i2p::crypto::CreateMLKEMKeys(m_CryptoType);
      m_PQKeys->SetPublicKey(encapsKey.data());
      // A key that does not load would leave the ciphertext of SessionCreated unwritten.
      std::vector<uint8_t> loaded(keyLen, 0);
      m_PQKeys->GetPublicKey(loaded.data());
      if (loaded != encapsKey) {
        LogPrint(eLogWarning, "NTCP2: SessionRequest ML-KEM encapsulation key is invalid");
        return false;
      }
    }
  }
  uint8_t options[OPTIONS_SIZE];
  if (!Decrypt(m_Buffer.data() + offset, options, OPTIONS_SIZE)) {
    LogPrint(eLogWarning, "NTCP2: SessionRequest AEAD verification failed ");
    return false;
  }
  MixHash(m_Buffer.data() + offset, OPTIONS_FRAME_SIZE);
  offset += OPTIONS_FRAME_SIZE;
  int netID = m_Local->netID;
  if (options[0] && options[0] != netID) {
    LogPrint(eLogWarning, "NTCP2: SessionRequest networkID ", static_cast<int>(options[0]),
             " mismatch. Expected ", netID);
    return false;
  }
  if (options[1] != NTCP2_OPTIONS_VERSION) {
    LogPrint(eLogWarning, "NTCP2: SessionRequest version mismatch ", static_cast<int>(options[1]));
    return false;
  }
  // The padding itself is not looked at here: m_BufferLen already counts it, and the caller passes
  // its bytes to ApplyPadding before SessionCreated is made.
  paddingLen = bufbe16toh(options + 2);
  m_BufferLen = offset + paddingLen;
  // A plain message with 223 bytes of padding is 287 long and leaves the flag alone; with 224 it
  // is set, and Bob's answer may then use the longer padding as well.
  if (m_BufferLen > MAX_PADDED_SIZE) m_IsExtendedPadding = true;
  m_M3P2Len = bufbe16toh(options + 4);
  // 16 bytes is the tag alone. Anything less would make m_M3P2Len - 16 wrap around when part 2 is
  // decrypted.
  if (m_M3P2Len < 16) {
    LogPrint(eLogWarning, "NTCP2: SessionRequest m3p2len=", m_M3P2Len, " is too short");
    return false;
  }
  // Signed 64-bit values, so that the differences below may go negative.
  int64_t tsA = bufbe32toh(options + 8);
  int64_t now = static_cast<int64_t>(GetMillisecondsNow() / 1000);
  if (tsA < now - NTCP2_CLOCK_SKEW || tsA > now + NTCP2_CLOCK_SKEW) {
    LogPrint(eLogWarning, "NTCP2: SessionRequest time difference ", now - tsA, " exceeds clock skew");
    // Still returns true: the message is authentic, and the caller learns of the skew through the
    // flag. ProcessSessionCreatedMessage returns false in the same case.
    clockSkew = true;
  }
  return true;
}

bool NTCP2Establisher::CreateSessionCreatedMessage(std::mt19937& rng) {
  if (!m_Local || !m_EphemeralKeys) return false;
  // The request bit stays off, since the answer has nothing to ask for; m_IV was left by the
  // processing of SessionRequest.
  EncryptEphemeral(m_Local->identHash, GetPub(), false);
  if (!KDF2Bob()) return false;
  size_t offset = EPHEMERAL_SIZE;
  // The keys exist here only if SessionRequest brought an encapsulation key.
  if (m_PQKeys) {
    size_t ctLen = m_PQKeys->GetCTLen();
    std::vector<uint8_t> ciphertext(ctLen, 0);
    uint8_t sharedSecret[32] = {0};
    Encapsulate(*m_PQKeys, ciphertext.data(), sharedSecret);
    if (!Encrypt(ciphertext.data(), m_Buffer.data() + offset, ctLen)) {
      LogPrint(eLogWarning, "NTCP2: SessionCreated ML-KEM ciphertext section AEAD encryption failed");
      OPENSSL_cleanse(sharedSecret, sizeof(sharedSecret));
      return false;
    }
    MixHash(m_Buffer.data() + offset, ctLen + 16);
    // Mixed after the ciphertext frame and before the options, so the options are encrypted under
    // a key that depends on the ML-KEM secret too. Alice must keep to the same order.
    MixKey(sharedSecret);
    OPENSSL_cleanse(sharedSecret, sizeof(sharedSecret));
    offset += ctLen + 16;
  }
  uint16_t paddingLen = ChoosePaddingLength(offset + OPTIONS_FRAME_SIZE, rng);
  uint8_t options[OPTIONS_SIZE];
  std::memset(options, 0, sizeof(options));
  htobe16buf(options + 2, paddingLen);
  htobe32buf(options + 8, GetTimestamp());
  return AppendOptionsAndPadding(options, paddingLen, offset, "NTCP2: SessionCreated failed to encrypt options");
}

// Relies on m_IV and the hash as CreateSessionRequestMessage left them, so it has to run on the
// same object.
bool NTCP2Establisher::ProcessSessionCreatedMessage(uint16_t& paddingLen) {
  paddingLen = 0;
  i2p::crypto::CBCDecryption decryption;
  decryption.SetKey(m_RemoteIdentHash);
  decryption.Decrypt(m_Buffer.data(), 32, m_IV, m_RemoteEphemeralPublicKey);
  if (!KDF2Alice()) {
    LogPrint(eLogWarning, "NTCP2: SessionCreated KDF failed");
    return false;
  }
  size_t offset = EPHEMERAL_SIZE;
  if (IsMLKEM() && m_PQKeys) {
    size_t ctLen = m_PQKeys->GetCTLen();
    std::vector<uint8_t> ciphertext(ctLen);
    if (!Decrypt(m_Buffer.data() + offset, ciphertext.data(), ctLen)) {
      LogPrint(eLogWarning, "NTCP2: SessionCreated ML-KEM ciphertext section AEAD decryption failed");
      return false;
    }
    MixHash(m_Buffer.data() + offset, ctLen + 16);
    uint8_t sharedSecret[32] = {0};
    m_PQKeys->Decaps(ciphertext.data(), sharedSecret);
    MixKey(sharedSecret);
    OPENSSL_cleanse(sharedSecret, sizeof(sharedSecret));
    offset += ctLen + 16;
  }
  uint8_t options[OPTIONS_SIZE];
  if (!Decrypt(m_Buffer.data() + offset, options, OPTIONS_SIZE)) {
    LogPrint(eLogWarning, "NTCP2: SessionCreated AEAD verification failed ");
    return false;
  }
  MixHash(m_Buffer.data() + offset, OPTIONS_FRAME_SIZE);
  offset += OPTIONS_FRAME_SIZE;
  paddingLen = bufbe16toh(options + 2);
  int64_t tsB = bufbe32toh(options + 8);
  int64_t now = static_cast<int64_t>(GetMillisecondsNow() / 1000);
  if (tsB < now - NTCP2_CLOCK_SKEW || tsB > now + NTCP2_CLOCK_SKEW) {
    LogPrint(eLogWarning, "NTCP2: SessionCreated time difference ", now - tsB, " exceeds clock skew");
    return false;
  }
  // The padding is not counted here, unlike in SessionRequest; paddingLen tells the caller how
  // much follows, and it must go through ApplyPadding before SessionConfirmed is made.
  m_BufferLen = offset;
  return true;
}

void NTCP2Establisher::ApplyPadding(const uint8_t* buf, size_t len) {
  if (len > 0) MixHash(buf, len);
}

// Uses the buffer that BuildRouterInfoBlock allocated during SessionRequest. The frame is not
// hashed here but at the start of part 2, so part 2 must follow.
bool NTCP2Establisher::CreateSessionConfirmedMessagePart1() {
  if (!m_SessionConfirmedBuffer || !m_Local || !m_Local->staticKeys) return false;
  if (!Encrypt(m_Local->staticKeys->GetPublicKey(), m_SessionConfirmedBuffer.get(), 32)) {
    LogPrint(eLogWarning, "NTCP2: SessionConfirmed failed to encrypt part1");
    return false;
  }
  return true;
}

bool NTCP2Establisher::CreateSessionConfirmedMessagePart2() {
  if (!m_SessionConfirmedBuffer || m_M3P2Len < 16) return false;
  MixHash(m_SessionConfirmedBuffer.get(), NTCP2_SESSION_CONFIRMED_PART1_SIZE);
  // Only after the hash has taken part 1: part 2 is encrypted under the key this derives from
  // Alice's static key.
  if (!KDF3Alice()) return false;
  uint8_t* part2 = m_SessionConfirmedBuffer.get() + NTCP2_SESSION_CONFIRMED_PART1_SIZE;
  // Encrypts in place; the 16 bytes reserved behind the block take the tag.
  if (!Encrypt(part2, part2, m_M3P2Len - 16)) {
    LogPrint(eLogWarning, "NTCP2: SessionConfirmed failed to encrypt part2");
    return false;
  }
  MixHash(part2, m_M3P2Len);
  return true;
}

// The caller must have filled the buffer with the received message. On success m_RemoteStaticKey
// holds Alice's key, which KDF3Bob needs for part 2.
bool NTCP2Establisher::ProcessSessionConfirmedMessagePart1() {
  if (!m_SessionConfirmedBuffer) return false;
  if (!Decrypt(m_SessionConfirmedBuffer.get(), m_RemoteStaticKey, 32)) {
    LogPrint(eLogWarning, "NTCP2: SessionConfirmed Part1 AEAD verification failed ");
    return false;
  }
  MixHash(m_SessionConfirmedBuffer.get(), NTCP2_SESSION_CONFIRMED_PART1_SIZE);
  return true;
}

// m3p2Buf must have room for m_M3P2Len - 16 bytes, the block without its tag.
bool NTCP2Establisher::ProcessSessionConfirmedMessagePart2(uint8_t* m3p2Buf) {
  if (!m_SessionConfirmedBuffer || m_M3P2Len < 16) return false;
  if (!KDF3Bob()) {
    LogPrint(eLogWarning, "NTCP2: SessionConfirmed Part2 KDF failed");
    return false;
  }
  const uint8_t* part2 = m_SessionConfirmedBuffer.get() + NTCP2_SESSION_CONFIRMED_PART1_SIZE;
  if (!Decrypt(part2, m3p2Buf, m_M3P2Len - 16)) {
    LogPrint(eLogWarning, "NTCP2: SessionConfirmed Part2 AEAD verification failed ");
    return false;
  }
  // The last bytes of the handshake to be hashed; from here both ends can derive the data phase
  // keys.
  MixHash(part2, m_M3P2Len);
  return true;
}

}  // namespace transport
}  // namespace i2p
