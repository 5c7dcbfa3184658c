/*
 * Lays out, byte for byte, what both ends of a relay or peer test must agree on. The Fill
 * functions start a signature's input with a fixed prologue and Bob's hash, then append the parts
 * particular to that message, so signer and verifier have to pass the same arguments. Nothing here
 * keeps state between calls.
 */
#include "transport/ssu2/SSU2RelayBlocks.h"

#include <cstring>

#include "base/ByteOrder.h"

namespace i2p {
namespace transport {

namespace {

constexpr uint8_t SSU2_BLK_PEER_TEST = 10;
const char SSU2_RELAY_REQUEST_PROLOGUE[] = "RelayRequestData";
const char SSU2_RELAY_RESPONSE_PROLOGUE[] = "RelayAgreementOK";
const char SSU2_PEER_TEST_PROLOGUE[] = "PeerTestValidate";
// Each prologue is exactly 16 characters long, so the terminating zero is not signed.
constexpr size_t SSU2_PROLOGUE_SIZE = 16;

void InsertPrologue(SignedData& s, const char* prologue) {
  s.Insert(reinterpret_cast<const uint8_t*>(prologue), SSU2_PROLOGUE_SIZE);
}

}  // namespace

uint64_t NonceConnID(uint32_t nonce) {
  uint8_t c[8];
  // Nonce 0x01020304 gives the bytes 01 02 03 04 01 02 03 04, which read as little-endian are
  // 0x0403020104030201.
  htobe32buf(c, nonce);
  htobe32buf(c + 4, nonce);
  return bufle64toh(c);
}

size_t CreatePeerTestBlock(uint8_t* buf, size_t room, uint8_t msg, uint8_t code, const uint8_t* routerHash,
                           const uint8_t* data, size_t len) {
  const size_t hashSize = routerHash ? 32 : 0;
  const size_t size = SSU2_PEER_TEST_BLOCK_HEADER_SIZE + hashSize + len;
  // The size field leaves out the type byte and itself: with a hash and 20 bytes of data, size is
  // 58 and the field says 55.
  if (!buf || room < size || size - 3 > 0xFFFF) return 0;
  buf[0] = SSU2_BLK_PEER_TEST;
  htobe16buf(buf + 1, static_cast<uint16_t>(size - 3));
  buf[3] = msg;
  buf[4] = code;
  buf[5] = 0;
  if (routerHash) std::memcpy(buf + SSU2_PEER_TEST_BLOCK_HEADER_SIZE, routerHash, 32);
  if (len) std::memcpy(buf + SSU2_PEER_TEST_BLOCK_HEADER_SIZE + hashSize, data, len);
  return size;
}

void FillRelayRequestSignedData(SignedData& s, const i2p::data::IdentHash& bob, const i2p::data::IdentHash& charlie,
                                const uint8_t* request, size_t len) {
  s.Reset();
  InsertPrologue(s, SSU2_RELAY_REQUEST_PROLOGUE);
  s.Insert(bob, 32);
  s.Insert(charlie, 32);
  s.Insert(request, len);
}

void FillRelayResponseSignedData(SignedData& s, const i2p::data::IdentHash& bob, const uint8_t* response,
                                 size_t len) {
  s.Reset();
  InsertPrologue(s, SSU2_RELAY_RESPONSE_PROLOGUE);
  s.Insert(bob, 32);
  s.Insert(response, len);
}

void FillPeerTestSignedData(SignedData& s, const i2p::data::IdentHash& bob, const i2p::data::IdentHash* alice,
                            const uint8_t* data, size_t len) {
  s.Reset();
  InsertPrologue(s, SSU2_PEER_TEST_PROLOGUE);
  s.Insert(bob, 32);
  if (alice) s.Insert(*alice, 32);
  s.Insert(data, len);
}

}  // namespace transport
}  // namespace i2p
