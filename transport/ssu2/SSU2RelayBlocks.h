#ifndef TRANSPORT_SSU2_SSU2_RELAY_BLOCKS_H
#define TRANSPORT_SSU2_SSU2_RELAY_BLOCKS_H

// The pieces of the relay and peer-test blocks that both ends must build the
// same way: the connection IDs a nonce gives, the PeerTest block, and the
// bytes each of the four signatures covers. Pure functions, so that tests
// and a second reading can check them byte for byte.

#include <cstddef>
#include <cstdint>

#include "data/Tag.h"
#include "transport/ssu2/SSU2Header.h"

namespace i2p {
namespace transport {

constexpr size_t SSU2_PEER_TEST_BLOCK_HEADER_SIZE = 6;  // type, size, message number, code, flag
constexpr uint8_t SSU2_PEER_TEST_DATA_VERSION = 2;
constexpr size_t SSU2_PEER_TEST_DATA_HEADER_SIZE = 10;   // version, nonce, time, asz
constexpr size_t SSU2_RELAY_INTRO_MIN_SIZE = 47;         // flag, Alice's hash, the request up to asz
constexpr uint8_t SSU2_RELAY_RESPONSE_VERSION = 2;
constexpr uint32_t SSU2_RELAY_NONCE_EXPIRATION_TIMEOUT = 10;  // seconds
constexpr int SSU2_MIN_VERSION_FOR_RELAY_RESEND = 964;   // relay packets are kept for resending from 0.9.64

// Codes of RelayResponse; below 64 Bob's, from 64 on Charlie's.
enum SSU2RelayResponseCode : uint8_t {
  eSSU2RelayResponseCodeAccept = 0,
  eSSU2RelayResponseCodeBobRelayTagNotFound = 5,
  eSSU2RelayResponseCodeCharlieUnsupportedAddress = 65,
  eSSU2RelayResponseCodeCharlieSignatureFailure = 67,
  eSSU2RelayResponseCodeCharlieAliceIsUnknown = 70
};

// Codes of PeerTest; below 64 Bob's, from 64 on Charlie's.
enum SSU2PeerTestCode : uint8_t {
  eSSU2PeerTestCodeAccept = 0,
  eSSU2PeerTestCodeBobNoCharlieAvailable = 2,
  eSSU2PeerTestCodeCharlieSignatureMissing = 64,
  eSSU2PeerTestCodeCharlieUnsupportedAddress = 65,
  eSSU2PeerTestCodeCharlieAliceIsBanned = 67,  // her signature does not verify
  eSSU2PeerTestCodeCharlieAliceIsAlreadyConnected = 68,
  eSSU2PeerTestCodeCharlieAliceIsUnknown = 70
};
constexpr uint8_t SSU2_FIRST_CHARLIE_CODE = 64;

// C: the nonce's 4 big-endian bytes twice, read as a connection ID. Alice's
// session takes C as source and its complement as destination; Charlie's
// the mirror image.
uint64_t NonceConnID(uint32_t nonce);

// A PeerTest block: message number, code, a 32-byte router hash (null: none)
// and the data. 0 when room is too small.
size_t CreatePeerTestBlock(uint8_t* buf, size_t room, uint8_t msg, uint8_t code, const uint8_t* routerHash,
                           const uint8_t* data, size_t len);

// What the signatures cover. request: a RelayRequest body from its nonce
// through Alice's endpoint; response: a RelayResponse body from its nonce
// through Charlie's endpoint; data: the peer-test data up to its endpoint's
// end. alice is null for Alice's own peer-test signature.
void FillRelayRequestSignedData(SignedData& s, const i2p::data::IdentHash& bob, const i2p::data::IdentHash& charlie,
                                const uint8_t* request, size_t len);
void FillRelayResponseSignedData(SignedData& s, const i2p::data::IdentHash& bob, const uint8_t* response,
                                 size_t len);
void FillPeerTestSignedData(SignedData& s, const i2p::data::IdentHash& bob, const i2p::data::IdentHash* alice,
                            const uint8_t* data, size_t len);

}  // namespace transport
}  // namespace i2p

#endif
