/*
 * Reads and writes header fields in their wire byte order, and masks or unmasks the header by XOR
 * with key stream blocks. The masks take their nonces from the end of the datagram, so that end
 * must be in its final encrypted form before any masking call. SignedData gathers bytes in a fixed
 * buffer and hands them to the key or identity for signing and checking.
 */
#include "transport/ssu2/SSU2Header.h"

#include <algorithm>
#include <cstring>

#include "base/ByteOrder.h"
#include "crypto/ChaCha20Poly1305.h"
#include "data/Identity.h"
#include "data/PrivateKeys.h"

namespace i2p {
namespace transport {

const uint8_t SSU2_ZERO_NONCE[12] = {0};

// memcpy avoids an unaligned read. Words and masks are both kept in memory order, so the XOR works
// byte by byte whatever the host's endianness.
uint64_t SSU2Header::GetWord(int i) const {
  uint64_t w;
  std::memcpy(&w, buf + 8 * i, 8);
  return w;
}

void SSU2Header::SetWord(int i, uint64_t w) { std::memcpy(buf + 8 * i, &w, 8); }

uint64_t SSU2Header::GetConnID() const { return bufle64toh(buf); }

void SSU2Header::SetConnID(uint64_t connID) { htole64buf(buf, connID); }

uint32_t SSU2Header::GetPacketNum() const { return bufbe32toh(buf + 8); }

void SSU2Header::SetPacketNum(uint32_t num) { htobe32buf(buf + 8, num); }

// Two masks per packet each way, each under its own key and nonce: the
// block is computed directly, as starting a cipher context for eight bytes
// cost several times the block itself. Block 1, as the cipher's stream uses.
uint64_t CreateHeaderMask(const uint8_t* key, const uint8_t* nonce) {
  uint8_t block[i2p::crypto::CHACHA20_BLOCK_SIZE];
  i2p::crypto::ChaCha20Block(key, 1, nonce, block);
  uint64_t mask;
  std::memcpy(&mask, block, 8);
  return mask;
}

void CreateNonce(uint64_t number, uint8_t* nonce) {
  std::memset(nonce, 0, 4);
  htole64buf(nonce + 4, number);
}

void MaskHeaderWord1(SSU2Header& header, const uint8_t* key, const uint8_t* datagramEnd) {
  // In a 100-byte datagram the nonce for this word is bytes 76-87, and for the second word bytes
  // 88-99. Different nonces keep the two masks apart even when both keys are the same.
  header.XorWord(0, CreateHeaderMask(key, datagramEnd - SSU2_HEADER_MASK_SOURCE_SIZE));
}

void MaskHeaderWord2(SSU2Header& header, const uint8_t* key, const uint8_t* datagramEnd) {
  header.XorWord(1, CreateHeaderMask(key, datagramEnd - SSU2_HEADER_MASK_SOURCE_SIZE / 2));
}

// Both words' masks at once: the two blocks overlap.
void MaskHeader(SSU2Header& header, const uint8_t* k1, const uint8_t* k2, const uint8_t* datagramEnd) {
  uint8_t block1[i2p::crypto::CHACHA20_BLOCK_SIZE], block2[i2p::crypto::CHACHA20_BLOCK_SIZE];
  i2p::crypto::ChaCha20BlockPair(k1, datagramEnd - SSU2_HEADER_MASK_SOURCE_SIZE, k2,
                                 datagramEnd - SSU2_HEADER_MASK_SOURCE_SIZE / 2, 1, block1, block2);
  uint64_t mask1, mask2;
  std::memcpy(&mask1, block1, 8);
  std::memcpy(&mask2, block2, 8);
  header.XorWord(0, mask1);
  header.XorWord(1, mask2);
}

SSU2Header UnmaskedHeader(const uint8_t* datagram, size_t len, const uint8_t* k1, const uint8_t* k2) {
  SSU2Header h;
  // Works on a copy, so the datagram stays masked and can be tried again with other keys.
  std::memcpy(h.buf, datagram, SSU2_HEADER_SIZE);
  MaskHeader(h, k1, k2, datagram + len);
  return h;
}

uint64_t ReadDestConnID(const uint8_t* datagram, size_t len, const uint8_t* introKey) {
  SSU2Header h;
  // Only the first half is copied and unmasked; the rest of h stays zero, so nothing but the
  // connection ID may be read from it.
  std::memcpy(h.buf, datagram, 8);
  MaskHeaderWord1(h, introKey, datagram + len);
  return h.GetConnID();
}

size_t SignedData::Insert(const uint8_t* data, size_t len) {
  // m_Size never exceeds CAPACITY, so the difference cannot wrap. With 120 bytes held, an insert
  // of 20 appends 8 and returns 8.
  len = std::min(len, CAPACITY - m_Size);
  if (len) std::memcpy(m_Buf + m_Size, data, len);
  m_Size += len;
  return len;
}

void SignedData::Sign(const i2p::data::PrivateKeys& keys, uint8_t* signature) const {
  keys.Sign(m_Buf, static_cast<int>(m_Size), signature);
}

bool SignedData::Verify(const i2p::data::IdentityEx& identity, const uint8_t* signature) const {
  return identity.Verify(m_Buf, m_Size, signature);
}

}  // namespace transport
}  // namespace i2p
