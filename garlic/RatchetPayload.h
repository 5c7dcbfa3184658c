#ifndef GARLIC_RATCHET_PAYLOAD_H
#define GARLIC_RATCHET_PAYLOAD_H

// The plaintext of ECIES-X25519-AEAD-Ratchet messages: a sequence of blocks,
// each a type byte, a 16-bit big-endian size and that many bytes. Here are the
// block writers shared by sessions and one-shot messages, the block reader,
// and the two stateless one-shot wraps that other components use to send one
// I2NP message: under a key and tag the receiver registered, or as a Noise N
// message to a router's static key.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "data/Tag.h"

namespace i2p {
class I2NPMessage;
namespace data {
class LocalLeaseSet;
}

namespace garlic {

enum ECIESx25519BlockType : uint8_t {
  eECIESx25519BlkDateTime = 0,
  eECIESx25519BlkTermination = 4,
  eECIESx25519BlkOptions = 5,
  eECIESx25519BlkNextKey = 7,
  eECIESx25519BlkAck = 8,
  eECIESx25519BlkAckRequest = 9,
  eECIESx25519BlkGarlicClove = 11,
  eECIESx25519BlkPadding = 254
};

// Flags of a next-key block.
constexpr uint8_t ECIESX25519_NEXT_KEY_KEY_PRESENT_FLAG = 0x01;
constexpr uint8_t ECIESX25519_NEXT_KEY_REVERSE_KEY_FLAG = 0x02;
constexpr uint8_t ECIESX25519_NEXT_KEY_REQUEST_REVERSE_KEY_FLAG = 0x04;

constexpr size_t ECIESX25519_BLOCK_HEADER_SIZE = 3;
// Session payloads are padded toward this size.
constexpr size_t ECIESX25519_OPTIMAL_PAYLOAD_SIZE = 1912;
// The largest payload built or accepted; also the destination's payload buffer.
constexpr size_t ECIESX25519_MAX_PAYLOAD_SIZE = 62708;
// Target sizes of the one-shot payloads.
constexpr size_t ECIESX25519_ONE_TIME_KEY_OPTIMAL_SIZE = 956;
constexpr size_t ECIESX25519_ROUTER_OPTIMAL_SIZE = 900;
// Clove block fields ahead of the carried payload: block header (3), flag (1),
// type (1), message ID (4), expiration (4).
constexpr size_t ECIESX25519_CLOVE_OVERHEAD = 13;

// Padding of a session payload of length bytes, given a random value: 1 to 16
// bytes, never taking a shorter payload past the optimal size; 0 (no block)
// when the payload is within 3 bytes below it.
size_t GetRatchetPaddingSize(size_t length, uint32_t random);
// Padding of a one-shot payload: -1 for no block, else 0 to 15 bytes.
int GetOneTimePaddingSize(size_t length, size_t optimalSize, uint32_t random);

// Block writers. Each returns the bytes written, header included, or 0 when
// the block does not fit room.
size_t CreateDateTimeBlock(uint8_t* out, size_t room, uint64_t seconds);
size_t CreatePaddingBlock(size_t n, uint8_t* out, size_t room);
// A clove carrying msg: delivery Destination with destHash when that is
// given, else Local. 0 too for a null message.
size_t CreateGarlicCloveBlock(const std::shared_ptr<const I2NPMessage>& msg,
                              const i2p::data::IdentHash* destHash, uint8_t* out, size_t room);
// A Local clove with a DatabaseStore of our lease set (store type 3 only).
size_t CreateLeaseSetCloveBlock(const std::shared_ptr<const i2p::data::LocalLeaseSet>& leaseSet,
                                uint64_t ts, uint8_t* out, size_t room);

// Calls handler for each block of the payload in order. A block whose size
// runs past the end stops the reading with an error; fewer than 3 bytes left
// end it quietly. False when the reading was stopped.
using BlockHandler = std::function<void(uint8_t type, const uint8_t* body, size_t size)>;
bool ReadPayloadBlocks(const uint8_t* payload, size_t len, const BlockHandler& handler);

// The plaintext of a one-shot message: optionally a DateTime block, a Local
// clove with msg, and 0 to 15 bytes of padding unless within 3 bytes below
// optimalSize. out must hold msg's payload + 38 bytes. Returns the length.
size_t CreateGarlicPayload(const std::shared_ptr<const I2NPMessage>& msg, uint8_t* out,
                           bool withDateTime, size_t optimalSize);

// A Garlic message holding msg for one who registered key (32 bytes) and tag
// (the 8 tag bytes as they lie in memory). Null on failure.
std::shared_ptr<I2NPMessage> WrapECIESX25519Message(std::shared_ptr<I2NPMessage> msg,
                                                    const uint8_t* key, uint64_t tag);
// A Garlic message holding msg for the router whose static X25519 key is
// routerPublicKey (32 bytes). Null on failure.
std::shared_ptr<I2NPMessage> WrapECIESX25519MessageForRouter(std::shared_ptr<I2NPMessage> msg,
                                                             const uint8_t* routerPublicKey);

}  // namespace garlic
}  // namespace i2p

#endif
