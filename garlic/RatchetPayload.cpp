#include "garlic/RatchetPayload.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "base/Timestamp.h"
#include "crypto/ChaCha20Poly1305.h"
#include "crypto/Noise.h"
#include "data/LeaseSet.h"
#include "data/LocalLeaseSet.h"
#include "garlic/EphemeralKeySource.h"
#include "i2np/I2NPProtocol.h"

namespace i2p {
namespace garlic {

namespace {

void WriteBlockHeader(uint8_t* out, uint8_t type, size_t size) {
  out[0] = type;
  htobe16buf(out + 1, static_cast<uint16_t>(size));
}

// Room for a one-shot payload around msg: DateTime, clove and padding blocks.
constexpr size_t ONE_TIME_PAYLOAD_OVERHEAD = 7 + ECIESX25519_CLOVE_OVERHEAD + 18;

// Finishes a one-shot Garlic message whose body of bodyLen bytes is in place
// after the length field, and hands msg's drop callback on to it.
void FinishOneTimeMessage(std::shared_ptr<I2NPMessage>& garlic, size_t bodyLen,
                          std::shared_ptr<I2NPMessage>& msg) {
  htobe32buf(garlic->GetPayload(), static_cast<uint32_t>(bodyLen));
  garlic->end += bodyLen + 4;
  garlic->FillI2NPMessageHeader(eI2NPGarlic);
  if (msg->dropCallback) {
    garlic->dropCallback = std::move(msg->dropCallback);
    msg->dropCallback = nullptr;
  }
}

// A message with room for a body of bodyLen bytes after the length field.
std::shared_ptr<I2NPMessage> NewOneTimeMessage(size_t payloadLen, size_t bodyLen) {
  auto garlic = NewI2NPMessage(payloadLen + 128);
  garlic->Align(12);
  if (garlic->end + 4 + bodyLen > garlic->capacity) {
    LogPrint(eLogWarning, "Garlic: Message of ", payloadLen, " bytes is too long to wrap");
    return nullptr;
  }
  return garlic;
}

}  // namespace

size_t GetRatchetPaddingSize(size_t length, uint32_t random) {
  auto d = static_cast<int64_t>(ECIESX25519_OPTIMAL_PAYLOAD_SIZE) - static_cast<int64_t>(length);
  if (d >= 0 && d <= 3) return 0;
  int64_t r = random % 16;
  if (d > 3 && r >= d - 3) r %= d - 3;
  return static_cast<size_t>(r + 1);
}

int GetOneTimePaddingSize(size_t length, size_t optimalSize, uint32_t random) {
  auto rem = static_cast<int64_t>(optimalSize) - static_cast<int64_t>(length);
  if (rem >= 0 && rem <= 3) return -1;
  int64_t r = random & 15;
  if (rem > 3 && r > rem - 3) r %= rem - 3;
  return static_cast<int>(r);
}

size_t CreateDateTimeBlock(uint8_t* out, size_t room, uint64_t seconds) {
  if (room < 7) return 0;
  WriteBlockHeader(out, eECIESx25519BlkDateTime, 4);
  htobe32buf(out + 3, static_cast<uint32_t>(seconds));
  return 7;
}

size_t CreatePaddingBlock(size_t n, uint8_t* out, size_t room) {
  if (room < n + ECIESX25519_BLOCK_HEADER_SIZE) return 0;
  WriteBlockHeader(out, eECIESx25519BlkPadding, n);
  std::memset(out + ECIESX25519_BLOCK_HEADER_SIZE, 0, n);
  return n + ECIESX25519_BLOCK_HEADER_SIZE;
}

size_t CreateGarlicCloveBlock(const std::shared_ptr<const I2NPMessage>& msg,
                              const i2p::data::IdentHash* destHash, uint8_t* out, size_t room) {
  if (!msg) return 0;
  size_t payloadLen = msg->GetPayloadLength();
  size_t cloveSize = payloadLen + (destHash ? 42 : 10);
  if (room < cloveSize + ECIESX25519_BLOCK_HEADER_SIZE || cloveSize > 0xFFFF) return 0;
  WriteBlockHeader(out, eECIESx25519BlkGarlicClove, cloveSize);
  uint8_t* p = out + ECIESX25519_BLOCK_HEADER_SIZE;
  if (destHash) {
    *p++ = 0x20;  // delivery Destination
    std::memcpy(p, *destHash, 32);
    p += 32;
  } else
    *p++ = 0;  // delivery Local
  *p++ = msg->GetTypeID();
  htobe32buf(p, msg->GetMsgID());
  htobe32buf(p + 4, static_cast<uint32_t>(msg->GetExpiration() / 1000));
  std::memcpy(p + 8, msg->GetPayload(), payloadLen);
  return cloveSize + ECIESX25519_BLOCK_HEADER_SIZE;
}

size_t CreateLeaseSetCloveBlock(const std::shared_ptr<const i2p::data::LocalLeaseSet>& leaseSet,
                                uint64_t ts, uint8_t* out, size_t room) {
  if (!leaseSet || leaseSet->GetStoreType() != i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2) {
    LogPrint(eLogError, "Garlic: Incorrect LeaseSet type to send");
    return 0;
  }
  size_t bufLen = leaseSet->GetBufferLen();
  size_t cloveSize = bufLen + 47;
  if (room < cloveSize + ECIESX25519_BLOCK_HEADER_SIZE || cloveSize > 0xFFFF) return 0;
  WriteBlockHeader(out, eECIESx25519BlkGarlicClove, cloveSize);
  uint8_t* p = out + ECIESX25519_BLOCK_HEADER_SIZE;
  *p++ = 0;  // delivery Local
  *p++ = eI2NPDatabaseStore;
  RAND_bytes(p, 4);  // message ID
  htobe32buf(p + 4, static_cast<uint32_t>((ts + I2NP_MESSAGE_EXPIRATION_TIMEOUT) / 1000));
  p += 8;
  std::memcpy(p, leaseSet->GetStoreHash(), 32);
  p[32] = leaseSet->GetStoreType();
  std::memset(p + 33, 0, 4);  // no reply token
  std::memcpy(p + 37, leaseSet->GetBuffer(), bufLen);
  return cloveSize + ECIESX25519_BLOCK_HEADER_SIZE;
}

bool ReadPayloadBlocks(const uint8_t* payload, size_t len, const BlockHandler& handler) {
  size_t offset = 0;
  while (offset < len) {
    if (len - offset < ECIESX25519_BLOCK_HEADER_SIZE) break;
    uint8_t type = payload[offset];
    size_t size = bufbe16toh(payload + offset + 1);
    offset += ECIESX25519_BLOCK_HEADER_SIZE;
    LogPrint(eLogDebug, "Garlic: Block type ", static_cast<int>(type), " of size ", size);
    if (size > len - offset) {
      LogPrint(eLogError, "Garlic: Unexpected block length ", size);
      return false;
    }
    handler(type, payload + offset, size);
    offset += size;
  }
  return true;
}

size_t CreateGarlicPayload(const std::shared_ptr<const I2NPMessage>& msg, uint8_t* out,
                           bool withDateTime, size_t optimalSize) {
  size_t room = msg->GetPayloadLength() + ONE_TIME_PAYLOAD_OVERHEAD;
  size_t len = 0;
  if (withDateTime) len += CreateDateTimeBlock(out, room, i2p::util::GetSecondsSinceEpoch());
  len += CreateGarlicCloveBlock(msg, nullptr, out + len, room - len);
  // a one-shot payload takes its padding length from the process-wide generator
  int padding = GetOneTimePaddingSize(len, optimalSize, static_cast<uint32_t>(std::rand()));
  if (padding >= 0) len += CreatePaddingBlock(static_cast<size_t>(padding), out + len, room - len);
  return len;
}

std::shared_ptr<I2NPMessage> WrapECIESX25519Message(std::shared_ptr<I2NPMessage> msg,
                                                    const uint8_t* key, uint64_t tag) {
  if (!msg) return nullptr;
  size_t payloadLen = msg->GetPayloadLength();
  auto garlic = NewOneTimeMessage(payloadLen, 8 + payloadLen + ONE_TIME_PAYLOAD_OVERHEAD + 16);
  if (!garlic) return nullptr;
  uint8_t* body = garlic->GetPayload() + 4;
  std::memcpy(body, &tag, 8);
  size_t len = CreateGarlicPayload(msg, body + 8, false, ECIESX25519_ONE_TIME_KEY_OPTIMAL_SIZE);
  uint8_t nonce[12] = {};
  if (!i2p::crypto::AEADChaCha20Poly1305(body + 8, len, body, 8, key, nonce, body + 8, len + 16,
                                         true)) {
    LogPrint(eLogWarning, "Garlic: Payload section AEAD encryption failed");
    return nullptr;
  }
  FinishOneTimeMessage(garlic, 8 + len + 16, msg);
  return garlic;
}

std::shared_ptr<I2NPMessage> WrapECIESX25519MessageForRouter(std::shared_ptr<I2NPMessage> msg,
                                                             const uint8_t* routerPublicKey) {
  if (!msg || !routerPublicKey) return nullptr;
  i2p::crypto::NoiseSymmetricState noiseState;
  i2p::crypto::InitNoiseNState(noiseState, routerPublicKey);
  size_t payloadLen = msg->GetPayloadLength();
  auto garlic = NewOneTimeMessage(payloadLen, 32 + payloadLen + ONE_TIME_PAYLOAD_OVERHEAD + 16);
  if (!garlic) return nullptr;
  uint8_t* body = garlic->GetPayload() + 4;
  auto ephemeralKeys = GetNextX25519KeysPair();
  std::memcpy(body, ephemeralKeys->GetPublicKey(), 32);
  noiseState.MixHash(body, 32);
  uint8_t sharedSecret[32];
  if (!ephemeralKeys->Agree(routerPublicKey, sharedSecret)) {
    LogPrint(eLogWarning, "Garlic: Incorrect Bob static key");
    return nullptr;
  }
  noiseState.MixKey(sharedSecret);
  size_t len = CreateGarlicPayload(msg, body + 32, true, ECIESX25519_ROUTER_OPTIMAL_SIZE);
  uint8_t nonce[12] = {};
  if (!i2p::crypto::AEADChaCha20Poly1305(body + 32, len, noiseState.m_H, 32, noiseState.m_CK + 32,
                                         nonce, body + 32, len + 16, true)) {
    LogPrint(eLogWarning, "Garlic: Payload for router AEAD encryption failed");
    return nullptr;
  }
  FinishOneTimeMessage(garlic, 32 + len + 16, msg);
  return garlic;
}

}  // namespace garlic
}  // namespace i2p
