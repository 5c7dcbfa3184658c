/*
 * Runs garlic readers on raw bytes and aborts when a message they hand on breaks a basic bound.
 * AESBlock and GarlicPayload enter the readers directly, optionally with an inbound tunnel whose
 * pool leads to an outbound one. What is sent through that outbound tunnel or the installed
 * transports ends in CheckMessage and is then dropped. The pool and the identity are created once
 * and shared by the endpoints.
 */
#include "FuzzGarlic.h"

#include "FuzzCommon.h"
#include "data/PrivateKeys.h"
#include "garlic/GarlicServices.h"
#include "garlic/SessionTags.h"
#include "i2np/I2NPProtocol.h"

namespace fuzzgarlic {

namespace {

using i2p::garlic::GarlicOutboundTunnel;
using i2p::garlic::GarlicTunnelPool;

// The null check has to come first, because the length check dereferences the message. Only the
// bound against the capacity is tested, not the contents.
void CheckMessage(const std::shared_ptr<i2p::I2NPMessage>& msg) {
  FUZZ_CHECK(msg);
  FUZZ_CHECK(msg->GetLength() <= msg->capacity);
}

class Outbound : public GarlicOutboundTunnel {
 public:
  bool IsEstablished() const override { return true; }
  void SendTunnelDataMsgTo(const uint8_t*, uint32_t, std::shared_ptr<i2p::I2NPMessage> msg) override {
    CheckMessage(msg);
  }
};

class Pool : public GarlicTunnelPool, public std::enable_shared_from_this<Pool> {
 public:
  bool IsExploratory() const override { return false; }
  void ProcessGarlicMessage(std::shared_ptr<i2p::I2NPMessage>) override {}
  void ProcessDeliveryStatus(std::shared_ptr<i2p::I2NPMessage>) override {}
  void ProcessTunnelTest(std::shared_ptr<i2p::I2NPMessage>) override {}
  // Code that asks the pool for an inbound tunnel has to cope with getting none, while an outbound
  // tunnel can always be had.
  std::shared_ptr<i2p::I2NPTunnelView> GetNextInboundTunnel(std::shared_ptr<const i2p::I2NPTunnelView>,
                                                            uint8_t) override {
    return nullptr;
  }
  std::shared_ptr<GarlicOutboundTunnel> GetNextOutboundTunnel(
      std::shared_ptr<const GarlicOutboundTunnel>, uint8_t) override {
    return m_Outbound;
  }
  bool ProcessTunnelTest(uint32_t, uint64_t) override { return false; }

 private:
  std::shared_ptr<GarlicOutboundTunnel> m_Outbound = std::make_shared<Outbound>();
};

class Inbound : public i2p::I2NPTunnelView {
 public:
  // The gateway hash and the tunnel ID are constants, so anything built from them does not vary
  // between inputs.
  explicit Inbound(std::shared_ptr<Pool> pool) : m_Pool(std::move(pool)) { m_Gateway.Fill(7); }
  const i2p::data::IdentHash& GetNextIdentHash() const override { return m_Gateway; }
  uint32_t GetNextTunnelID() const override { return 1234; }
  std::shared_ptr<i2p::I2NPPoolHandler> GetPoolHandler() const override { return m_Pool; }

 private:
  std::shared_ptr<Pool> m_Pool;
  i2p::data::IdentHash m_Gateway;
};

class Transports : public i2p::garlic::GarlicTransports {
 public:
  void SendMessage(const i2p::data::IdentHash&, std::shared_ptr<i2p::I2NPMessage> msg) override {
    CheckMessage(msg);
  }
};

const std::shared_ptr<Pool>& SharedPool() {
  static const auto pool = std::make_shared<Pool>();
  return pool;
}

const std::shared_ptr<const i2p::data::IdentityEx>& Identity() {
  // Generated on first use and then kept, so key generation is paid once and not for each
  // endpoint.
  static const std::shared_ptr<const i2p::data::IdentityEx> identity = i2p::data::PrivateKeys::CreateRandomKeys(
                                   i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                   i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD_RATCHET, false)
                                   .GetPublic();
  return identity;
}

}  // namespace

Endpoint::Endpoint() {
  // The static initialiser runs with the first endpoint only; the transports are global, and later
  // endpoints use the same ones.
  static const bool transports = [] {
    i2p::garlic::SetGarlicTransports(std::make_shared<Transports>());
    return true;
  }();
  (void)transports;
  // a handful of tags per new tag set keeps a run fast; how many is no input
  SetNumRatchetInboundTags(4);
}

// CleanUp is called here because virtual calls made in this body still reach Endpoint's overrides,
// which they no longer do once the base destructor runs.
Endpoint::~Endpoint() { CleanUp(); }

std::shared_ptr<const i2p::data::IdentityEx> Endpoint::GetIdentity() const { return Identity(); }

std::shared_ptr<i2p::garlic::GarlicTunnelPool> Endpoint::GetTunnelPool() const { return SharedPool(); }

// The size check comes before the length is read from the header, so a buffer shorter than a
// header aborts here and is not read past its end.
void Endpoint::HandleI2NPMessage(const uint8_t* buf, size_t len) {
  // a whole message lies within what is left of the payload
  FUZZ_CHECK(len >= i2p::I2NP_HEADER_SIZE);
  FUZZ_CHECK(i2p::GetI2NPMessageLength(buf, len) <= len);
}

bool Endpoint::HandleCloveI2NPMessage(i2p::I2NPMessageType, const uint8_t* payload, size_t len,
                                      uint32_t, i2p::garlic::ECIESX25519AEADRatchetSession*) {
  // A null payload is accepted only together with a zero length.
  if (len) FUZZ_CHECK(payload);
  return true;
}

void Endpoint::AESBlock(uint8_t* buf, size_t len, bool fromTunnel) {
  // The first key byte is 1 and the other 31 are zero. A new AESDecryption is made for each call,
  // so no cipher state carries over from an earlier one. The buffer is writable, so a target must
  // pass a copy of libFuzzer's const input.
  static const uint8_t key[32] = {1};
  HandleAESBlock(buf, len, std::make_shared<i2p::garlic::AESDecryption>(key),
                 fromTunnel ? InboundTunnel() : nullptr);
}

void Endpoint::GarlicPayload(uint8_t* buf, size_t len, bool fromTunnel) {
  HandleGarlicPayload(buf, len, fromTunnel ? InboundTunnel() : nullptr);
}

std::shared_ptr<i2p::I2NPTunnelView> Endpoint::InboundTunnel() const {
  // Each call makes a new tunnel object, but they all lead to the same pool.
  return std::make_shared<Inbound>(SharedPool());
}

}  // namespace fuzzgarlic
