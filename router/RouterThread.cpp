// The "Router" thread, the messages addressed to the router itself, and the
// decryption of transit tunnel build records with the router's key.

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Log.h"
#include "crypto/ChaCha20Poly1305.h"
#include "i2np/I2NPLocalDelivery.h"
#include "i2np/I2NPProtocol.h"
#include "router/RouterService.h"

namespace i2p {

namespace {
constexpr size_t LONG_BUILD_RECORD_CLEARTEXT_SIZE = 464;
constexpr size_t SHORT_BUILD_RECORD_CLEARTEXT_SIZE = 154;
}  // namespace

RouterContext::~RouterContext() = default;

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
  // Once the thread has ended nothing else touches the timers.
  m_Service->Stop();
  m_Service->publishTimer.cancel();
  m_Service->congestionTimer.cancel();
}

void RouterContext::ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) {
  if (!m_Service) {
    LogPrint(eLogError, "Router: service is NULL");
    return;
  }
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
  (void)len;
}

void RouterContext::HandleI2NPMessage(const uint8_t* buf, size_t len) {
  DispatchRawI2NPMessage(buf, len);
}

void RouterContext::HandleOtherDeliveryStatus(std::shared_ptr<I2NPMessage>) {}

void RouterContext::CleanupGarlic() {}

bool RouterContext::DecryptTunnelBuildRecord(const uint8_t* encrypted, uint8_t* data) {
  return DecryptBuildRecord(encrypted, data, LONG_BUILD_RECORD_CLEARTEXT_SIZE);
}

bool RouterContext::DecryptTunnelShortRequestRecord(const uint8_t* encrypted, uint8_t* data) {
  return DecryptBuildRecord(encrypted, data, SHORT_BUILD_RECORD_CLEARTEXT_SIZE);
}

bool RouterContext::DecryptBuildRecord(const uint8_t* encrypted, uint8_t* data,
                                       size_t clearTextSize) {
  if (!m_TunnelBuildDecryptor) return false;
  m_CurrentNoiseState = m_InitialNoiseState;
  m_CurrentNoiseState.MixHash(encrypted, 32);
  uint8_t sharedSecret[32];
  if (!m_TunnelBuildDecryptor->Decrypt(encrypted, sharedSecret)) {
    LogPrint(eLogWarning, "Router: Incorrect ephemeral public key");
    return false;
  }
  m_CurrentNoiseState.MixKey(sharedSecret);
  const uint8_t* ciphertext = encrypted + 32;
  uint8_t nonce[12] = {};
  if (!i2p::crypto::AEADChaCha20Poly1305(ciphertext, clearTextSize, m_CurrentNoiseState.m_H, 32,
                                         m_CurrentNoiseState.m_CK + 32, nonce, data, clearTextSize,
                                         false)) {
    LogPrint(eLogWarning, "Router: Tunnel record AEAD decryption failed");
    return false;
  }
  m_CurrentNoiseState.MixHash(ciphertext, clearTextSize + 16);
  return true;
}

}  // namespace i2p
