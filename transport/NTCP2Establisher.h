#ifndef TRANSPORT_NTCP2_ESTABLISHER_H
#define TRANSPORT_NTCP2_ESTABLISHER_H

// Handshake state of one NTCP2 connection: builds and reads SessionRequest,
// SessionCreated and SessionConfirmed, and keeps the Noise state from which
// the session derives its data-phase keys. It does no I/O and keeps no
// timers: the owning session reads and writes the buffers and calls one step
// at a time, never two at once. A refused message leaves the state unusable;
// the session then drops the establisher.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "crypto/Noise.h"
#include "data/Tag.h"

namespace i2p {
namespace crypto {
class X25519Keys;
class MLKEMKeys;
}  // namespace crypto

namespace transport {

constexpr size_t NTCP2_HANDSHAKE_BUFFER_SIZE = 3296;  // SessionRequest or SessionCreated
constexpr size_t NTCP2_SESSION_CONFIRMED_PART1_SIZE = 48;
constexpr int64_t NTCP2_CLOCK_SKEW = 60;  // seconds either way

// Crypto types of the handshake: X25519 alone, or X25519 with ML-KEM-512,
// -768 or -1024 (protocol versions 2, 3, 4 and 5).
constexpr uint16_t NTCP2_CRYPTO_TYPE_X25519 = 4;
constexpr uint16_t NTCP2_CRYPTO_TYPE_MLKEM512 = 5;
constexpr uint16_t NTCP2_CRYPTO_TYPE_MLKEM768 = 6;
constexpr uint16_t NTCP2_CRYPTO_TYPE_MLKEM1024 = 7;

// What a handshake uses of the local router. The session fills it from the
// router context; one object may serve any number of establishers.
struct NTCP2LocalRouter {
  std::shared_ptr<i2p::crypto::X25519Keys> staticKeys;  // the NTCP2 static pair
  std::array<uint8_t, 16> iv{};                         // first half of the published "i"
  i2p::data::IdentHash identHash;                       // our router hash
  int netID = 2;
  // The current signed own RouterInfo, fetched when a SessionRequest is built
  // so that SessionConfirmed carries the record of that moment.
  std::function<std::vector<uint8_t>()> routerInfo;
};

// Keys of an established session, derived from the final ck and h. Each
// SipHash set holds the 16-byte key, then the 8-byte starting IV; its last 8
// bytes are not used. Alice sends with kab and sipab, Bob with kba and sipba.
struct NTCP2DataPhaseKeys {
  uint8_t kab[32];
  uint8_t kba[32];
  uint8_t sipab[32];
  uint8_t sipba[32];
};

void DeriveNTCP2DataPhaseKeys(const uint8_t* ck, const uint8_t* h, NTCP2DataPhaseKeys& keys);

class NTCP2Establisher : private i2p::crypto::NoiseSymmetricState {
 public:
  explicit NTCP2Establisher(std::shared_ptr<const NTCP2LocalRouter> local);
  virtual ~NTCP2Establisher();
  NTCP2Establisher(const NTCP2Establisher&) = delete;
  NTCP2Establisher& operator=(const NTCP2Establisher&) = delete;

  // 3, 4 and 5 select ML-KEM-512, -768 and -1024; anything else the plain
  // handshake, which also drops extended padding.
  void SetVersion(int version);
  uint16_t GetCryptoType() const { return m_CryptoType; }
  bool IsMLKEM() const { return m_CryptoType > NTCP2_CRYPTO_TYPE_X25519; }
  void SetExtendedPadding(bool extended) { m_IsExtendedPadding = extended; }
  bool IsExtendedPadding() const { return m_IsExtendedPadding; }

  // Takes the next pre-generated pair from the transports manager.
  void CreateEphemeralKey();
  void SetEphemeralKeys(std::shared_ptr<i2p::crypto::X25519Keys> keys);

  // Alice's view of Bob, from his RouterInfo and NTCP2 address.
  void SetRemoteIdentHash(const i2p::data::IdentHash& hash) { m_RemoteIdentHash = hash; }
  void SetRemoteStaticKey(const uint8_t* key);  // "s", 32 bytes
  void SetIV(const uint8_t* iv);                // first 16 bytes of "i"

  const uint8_t* GetPub() const;  // own ephemeral public key; null without one
  const uint8_t* GetRemotePub() const { return m_RemoteEphemeralPublicKey; }
  const uint8_t* GetRemoteStaticKey() const { return m_RemoteStaticKey; }
  const uint8_t* GetCK() const { return m_CK; }
  const uint8_t* GetH() const { return m_H; }

  // SessionRequest or SessionCreated being written or read.
  uint8_t* GetBuffer() { return m_Buffer.data(); }
  size_t GetBufferLen() const { return m_BufferLen; }
  void SetBufferLen(size_t len) { m_BufferLen = len; }

  // Part 1 (48 bytes) and part 2 (m3p2 length bytes). Alice gets it with her
  // SessionRequest; Bob allocates it once SessionCreated is sent.
  uint16_t GetM3P2Len() const { return m_M3P2Len; }
  uint8_t* GetSessionConfirmedBuffer() { return m_SessionConfirmedBuffer.get(); }
  size_t GetSessionConfirmedLen() const { return m_M3P2Len + NTCP2_SESSION_CONFIRMED_PART1_SIZE; }
  uint8_t* AllocateSessionConfirmedBuffer();

  // Builders; the generator only picks padding lengths.
  bool CreateSessionRequestMessage(std::mt19937& rng);
  bool CreateSessionCreatedMessage(std::mt19937& rng);
  bool CreateSessionConfirmedMessagePart1();
  bool CreateSessionConfirmedMessagePart2();

  // Called with first true on the first 64 bytes; when it reports an ML-KEM
  // section, again with first false once that section follows them. The
  // message length then counts the announced padding. clockSkew is reported,
  // not refused.
  bool ProcessSessionRequestMessage(uint16_t& paddingLen, bool& clockSkew, bool& isMLKEM,
                                    bool first);
  // On the first 64 bytes, plus the ciphertext section with ML-KEM. The
  // message length does not count the padding.
  bool ProcessSessionCreatedMessage(uint16_t& paddingLen);
  bool ProcessSessionConfirmedMessagePart1();
  // Writes m3p2 length - 16 bytes of plaintext to m3p2Buf.
  bool ProcessSessionConfirmedMessagePart2(uint8_t* m3p2Buf);
  // Mixes the padding of a parsed message into h, exactly as received.
  void ApplyPadding(const uint8_t* buf, size_t len);

  bool KDF1Alice();
  bool KDF1Bob();
  bool KDF2Alice();
  bool KDF2Bob();
  bool KDF3Alice();
  bool KDF3Bob();

 protected:
  // The sources of time and of ML-KEM randomness, open to tests that need
  // reproducible messages.
  virtual uint64_t GetMillisecondsNow() const;
  virtual std::unique_ptr<i2p::crypto::MLKEMKeys> NewMLKEMKeyPair(uint16_t cryptoType);
  virtual void Encapsulate(i2p::crypto::MLKEMKeys& keys, uint8_t* ciphertext, uint8_t* sharedSecret);

 private:
  bool KeyDerivationFunction1(const uint8_t* pub, i2p::crypto::X25519Keys& priv, const uint8_t* rs,
                              const uint8_t* epub);
  bool KeyDerivationFunction2(const uint8_t* epub);
  bool Agree(i2p::crypto::X25519Keys& keys, const uint8_t* pub);  // DH, then MixKey
  uint16_t ChoosePaddingLength(size_t unpadded, std::mt19937& rng) const;
  bool AppendOptionsAndPadding(const uint8_t* options, uint16_t paddingLen, size_t offset, const char* failure);
  void EncryptEphemeral(const uint8_t* key, const uint8_t* pub, bool requestMLKEM);
  bool BuildRouterInfoBlock();
  uint32_t GetTimestamp() const;  // seconds, rounded

  std::shared_ptr<const NTCP2LocalRouter> m_Local;
  std::shared_ptr<i2p::crypto::X25519Keys> m_EphemeralKeys;
  uint16_t m_CryptoType;
  uint8_t m_RemoteEphemeralPublicKey[32];
  uint8_t m_RemoteStaticKey[32];
  uint8_t m_IV[16];
  i2p::data::IdentHash m_RemoteIdentHash;
  uint16_t m_M3P2Len;
  std::unique_ptr<i2p::crypto::MLKEMKeys> m_PQKeys;
  std::array<uint8_t, NTCP2_HANDSHAKE_BUFFER_SIZE> m_Buffer;
  std::unique_ptr<uint8_t[]> m_SessionConfirmedBuffer;
  size_t m_BufferLen;
  bool m_IsExtendedPadding;
};

}  // namespace transport
}  // namespace i2p

#endif
