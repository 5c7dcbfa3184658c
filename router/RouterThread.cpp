// The "Router" thread, the messages addressed to the router itself, and the
// decryption of transit tunnel build records with the router's key.

#include <array>
#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "crypto/ChaCha20Poly1305.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/GarlicServices.h"
#include "i2np/I2NPLocalDelivery.h"
#include "i2np/I2NPProtocol.h"
#include "router/RouterService.h"

namespace i2p {

namespace {
// Sizes without the 32-byte key in front and the 16-byte tag behind. DecryptBuildRecord thus reads
// 32 + 464 + 16 = 512 bytes for a long record and 32 + 154 + 16 = 202 for a short one.
constexpr size_t LONG_BUILD_RECORD_CLEARTEXT_SIZE = 464;
constexpr size_t SHORT_BUILD_RECORD_CLEARTEXT_SIZE = 154;
}  // namespace

RouterContext::~RouterContext() {
  // The service first: its handlers use the rest of the context.
  m_Service.reset();
}

void RouterContext::Start() {
  if (m_Service) return;
  m_Service = std::make_unique<RouterService>();
  m_Service->Start();
  // The timers are only ever touched on their own thread.
  m_Service->Post([this] {
    ScheduleInitialPublish();
    ScheduleCongestionUpdate();
    ScheduleCleanup();
  });
}

void RouterContext::Stop() {
  if (!m_Service) return;
  // Once the thread has ended nothing else touches the timers or the garlic
  // state.
  m_Service->Stop();
  m_Service->publishTimer.cancel();
  m_Service->congestionTimer.cancel();
  CleanUp();
}

std::shared_ptr<i2p::garlic::GarlicTunnelPool> RouterContext::GetTunnelPool() const {
  auto tunnels = GetRouterTunnelsEntries();
  return tunnels->GetExploratoryPool ? tunnels->GetExploratoryPool() : nullptr;
}

std::shared_ptr<i2p::garlic::GarlicDestination> RouterContext::GetSharedDestination() {
  // The empty deleter makes this a non-owning pointer: it does not keep the context alive, so the
  // context must outlive its holders.
  return std::shared_ptr<i2p::garlic::GarlicDestination>(this, [](i2p::garlic::GarlicDestination*) {});
}

void RouterContext::SubmitECIESx25519Key(const uint8_t* key, uint64_t tag) {
  if (!m_Service) {
    LogPrint(eLogError, "Router: service is NULL");
    return;
  }
  // The handler runs later on the "Router" thread, when the caller's key buffer may be gone, so it
  // carries its own copy of the 32 bytes.
  std::array<uint8_t, 32> copy;
  std::memcpy(copy.data(), key, 32);
  m_Service->Post([this, copy, tag] { AddECIESx25519Key(copy.data(), tag); });
}

void RouterContext::ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!m_Service) {
    LogPrint(eLogError, "Router: service is NULL");
    return;
  }
  // The message is only queued here; parsing and session state are left to the "Router" thread.
  m_Service->Post([this, msg = std::move(msg)]() mutable { PostGarlicMessage(std::move(msg)); });
}

void RouterContext::ProcessDeliveryStatusMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!m_Service) {
    LogPrint(eLogError, "Router: service is NULL");
    return;
  }
  m_Service->Post([this, msg = std::move(msg)]() mutable { HandleDeliveryStatus(std::move(msg)); });
}

void RouterContext::PostGarlicMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!msg) return;
  size_t payloadLen = msg->GetPayloadLength();
  // Also keeps the subtraction below from wrapping around: with a payload of 3 bytes, payloadLen -
  // 4 would be a huge size_t.
  if (payloadLen < 4) {
    LogPrint(eLogWarning, "Router: garlic message of ", payloadLen, " bytes. Dropped");
    return;
  }
  uint32_t len = bufbe32toh(msg->GetPayload());
  // The length field itself comes out of the payload.
  if (len > payloadLen - 4) {
    LogPrint(eLogWarning, "Router: garlic message length ", len, " exceeds I2NP message length ",
             msg->GetLength());
    return;
  }
  uint8_t* buf = msg->GetPayload() + 4;
  // Tags of known sessions are tried first. Only a message that none of them claims goes to
  // m_IncomingSession.
  if (HandleECIESx25519TagMessage(buf, len)) return;
  if (m_IncomingSession)
    m_IncomingSession->HandleNextMessage(buf, len);
  else
    LogPrint(eLogError, "Router: Session is not set for ECIES router");
}

void RouterContext::HandleI2NPMessage(const uint8_t* buf, size_t len) {
  DispatchRawI2NPMessage(buf, len);
}

bool RouterContext::HandleCloveI2NPMessage(I2NPMessageType typeID, const uint8_t* payload,
                                           size_t len, uint32_t msgID,
                                           i2p::garlic::ECIESX25519AEADRatchetSession*) {
  // The test payload is a 4-byte number followed by an 8-byte one, hence at least 12 bytes. A test
  // the pool does not claim falls through to the general dispatch.
  if (typeID == eI2NPTunnelTest && len >= 12) {
    auto pool = GetTunnelPool();
    if (pool && pool->ProcessTunnelTest(bufbe32toh(payload), bufbe64toh(payload + 4))) return true;
  }
  return DispatchCloveI2NPMessage(typeID, payload, len, msgID);
}

bool RouterContext::DecryptTunnelBuildRecord(const uint8_t* encrypted, uint8_t* data) {
  return DecryptBuildRecord(encrypted, data, LONG_BUILD_RECORD_CLEARTEXT_SIZE);
}

bool RouterContext::DecryptTunnelShortRequestRecord(const uint8_t* encrypted, uint8_t* data) {
  return DecryptBuildRecord(encrypted, data, SHORT_BUILD_RECORD_CLEARTEXT_SIZE);
}

// Mixes the sender's ephemeral key into the hash, derives a key from the shared secret and opens
// the record with the hash as associated data. The output buffer must hold clearTextSize bytes,
// and is valid only when this returns true.
bool RouterContext::DecryptBuildRecord(const uint8_t* encrypted, uint8_t* data,
                                       size_t clearTextSize) {
  if (!m_TunnelBuildDecryptor) return false;
  // Each record starts from a fresh copy of the initial state, since mixing changes it. The result
  // stays in the member, so the next call overwrites it and calls must not overlap.
  m_CurrentNoiseState = m_InitialNoiseState;
  m_CurrentNoiseState.MixHash(encrypted, 32);
  uint8_t sharedSecret[32];
  if (!m_TunnelBuildDecryptor->Decrypt(encrypted, sharedSecret)) {
    LogPrint(eLogWarning, "Router: Incorrect ephemeral public key");
    return false;
  }
  m_CurrentNoiseState.MixKey(sharedSecret);
  const uint8_t* ciphertext = encrypted + 32;
  // The zero nonce works because the key comes from this record's own ephemeral key exchange.
  uint8_t nonce[12] = {};
  if (!i2p::crypto::AEADChaCha20Poly1305(ciphertext, clearTextSize, m_CurrentNoiseState.m_H, 32,
                                         m_CurrentNoiseState.m_CK + 32, nonce, data, clearTextSize,
                                         false)) {
    LogPrint(eLogWarning, "Router: Tunnel record AEAD decryption failed");
    return false;
  }
  // The tag is hashed along with the ciphertext, hence the extra 16 bytes, so that the state left
  // behind covers the whole record.
  m_CurrentNoiseState.MixHash(ciphertext, clearTextSize + 16);
  return true;
}

}  // namespace i2p
