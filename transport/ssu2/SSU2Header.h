#ifndef TRANSPORT_SSU2_SSU2_HEADER_H
#define TRANSPORT_SSU2_SSU2_HEADER_H

// The 16-byte header that starts every SSU2 datagram, its protection, the
// AEAD nonce of a packet number, the record of a sent handshake packet, and
// the accumulator of the bytes that relay and peer-test messages sign.
//
// Protection: the two 8-byte halves of the header are XORed with masks drawn
// from the datagram's last 24 bytes, which are ciphertext and tag, so a
// sender masks last and a receiver unmasks first. The long header's
// extension is ChaCha20 under the second key with a zero nonce.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace i2p {
namespace data {
class IdentityEx;
class PrivateKeys;
}  // namespace data
namespace transport {

constexpr size_t SSU2_MAX_PACKET_SIZE = 1500;  // received datagrams and the largest MTU
constexpr size_t SSU2_MIN_PACKET_SIZE = 1280;  // the smallest MTU
constexpr size_t SSU2_HEADER_SIZE = 16;
constexpr size_t SSU2_SHORT_HEADER_EXTENSION_SIZE = 16;  // source connection ID and token
constexpr size_t SSU2_LONG_HEADER_EXTENSION_SIZE = 48;   // with the ephemeral key
constexpr size_t SSU2_HEADER_MASK_SOURCE_SIZE = 24;      // the datagram's end that the masks read
constexpr size_t SSU2_HANDSHAKE_PAYLOAD_SIZE = 2 * SSU2_MAX_PACKET_SIZE;
constexpr size_t SSU2_BLOCK_HEADER_SIZE = 3;  // of each payload block: type and 16-bit size

enum SSU2MessageType : uint8_t {
  eSSU2SessionRequest = 0,
  eSSU2SessionCreated = 1,
  eSSU2SessionConfirmed = 2,
  eSSU2Data = 6,
  eSSU2PeerTest = 7,
  eSSU2Retry = 9,
  eSSU2TokenRequest = 10,
  eSSU2HolePunch = 11
};

// Bytes 0-7 the receiver's connection ID (little-endian), 8-11 the packet
// number (big-endian), 12 the type, 13 version, fragment info or flags, 14
// the network ID, 15 zero. Masks apply to the two halves as words.
struct SSU2Header {
  uint8_t buf[SSU2_HEADER_SIZE] = {0};

  uint64_t GetWord(int i) const;  // i = 0 or 1, in memory order
  void SetWord(int i, uint64_t w);
  void XorWord(int i, uint64_t mask) { SetWord(i, GetWord(i) ^ mask); }

  uint64_t GetConnID() const;
  void SetConnID(uint64_t connID);
  uint32_t GetPacketNum() const;
  void SetPacketNum(uint32_t num);
  uint8_t GetType() const { return buf[12]; }
  void SetType(uint8_t type) { buf[12] = type; }
};

// The last handshake packet a session sent (or, on Bob's side, the piece of
// SessionConfirmed that came first), kept ready to send again as it is.
struct SSU2HandshakePacket {
  SSU2Header header;                            // masked
  uint8_t headerX[SSU2_LONG_HEADER_EXTENSION_SIZE];  // encrypted
  uint8_t payload[SSU2_HANDSHAKE_PAYLOAD_SIZE];      // encrypted
  size_t payloadSize = 0;
  uint64_t sendTime = 0;  // network milliseconds
  bool isSecondFragment = false;  // Bob: the stored piece is fragment 2 of 2
};

// The first 8 bytes of the ChaCha20 key stream (block counter 1) of key and
// the 12-byte nonce, as a word in memory order.
uint64_t CreateHeaderMask(const uint8_t* key, const uint8_t* nonce);

// 00 00 00 00, then number as 64-bit little-endian: 12 bytes.
void CreateNonce(uint64_t number, uint8_t* nonce);

// XOR with the mask of key over the datagram that ends at datagramEnd (at
// least 24 bytes long): word 1 reads the 12 bytes that start 24 before the
// end, word 2 the last 12. The same call masks and unmasks.
void MaskHeaderWord1(SSU2Header& header, const uint8_t* key, const uint8_t* datagramEnd);
void MaskHeaderWord2(SSU2Header& header, const uint8_t* key, const uint8_t* datagramEnd);
void MaskHeader(SSU2Header& header, const uint8_t* k1, const uint8_t* k2, const uint8_t* datagramEnd);
// A copy of the datagram's header unmasked with k1 and k2.
SSU2Header UnmaskedHeader(const uint8_t* datagram, size_t len, const uint8_t* k1, const uint8_t* k2);
// The receiver's connection ID of a datagram of len >= 24 bytes, unmasked
// with its own intro key.
uint64_t ReadDestConnID(const uint8_t* datagram, size_t len, const uint8_t* introKey);

// The 12-byte zero nonce of the header extension's ChaCha20.
extern const uint8_t SSU2_ZERO_NONCE[12];

// Bytes of a relay or peer-test message to sign: up to 128, more is cut off,
// the same way on both sides. Lives on the caller's stack.
class SignedData {
 public:
  static constexpr size_t CAPACITY = 128;

  // Appends what fits of len bytes; returns how many were appended.
  size_t Insert(const uint8_t* data, size_t len);
  void Reset() { m_Size = 0; }
  size_t GetSize() const { return m_Size; }
  const uint8_t* GetData() const { return m_Buf; }

  // Writes keys.GetSignatureLen() bytes.
  void Sign(const i2p::data::PrivateKeys& keys, uint8_t* signature) const;
  bool Verify(const i2p::data::IdentityEx& identity, const uint8_t* signature) const;
  bool Verify(const std::shared_ptr<const i2p::data::IdentityEx>& identity, const uint8_t* signature) const {
    return identity && Verify(*identity, signature);
  }

 private:
  uint8_t m_Buf[CAPACITY];
  size_t m_Size = 0;
};

}  // namespace transport
}  // namespace i2p

#endif
