#ifndef TESTS_GARLIC_GARLIC_TEST_DOUBLES_H
#define TESTS_GARLIC_GARLIC_TEST_DOUBLES_H

// In-process stand-ins for what a garlic destination talks to: tunnels and
// pools that deliver by capture, transports that capture, a settable clock,
// and a destination with real ElGamal keys and a signed lease set.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "data/Identity.h"
#include "data/LeaseSet.h"
#include "data/LocalLeaseSet.h"
#include "data/PrivateKeys.h"
#include "garlic/Garlic.h"
#include "garlic/GarlicServices.h"
#include "i2np/I2NPProtocol.h"

#include "common/Hex.h"
#include "common/PyRunner.h"

namespace garlictest {

using Bytes = std::vector<uint8_t>;

Bytes Payload(const i2p::I2NPMessage& msg);
Bytes Whole(const i2p::I2NPMessage& msg);
inline std::string Hex(const uint8_t* p, size_t n) { return testutil::ToHex(p, n); }
inline std::string Hex(const Bytes& b) { return testutil::ToHex(b); }
using testutil::FromHex;
// The length field of a Garlic message: what follows it.
uint32_t GarlicLength(const i2p::I2NPMessage& msg);
// A Garlic message around raw garlic bytes (length field included).
std::shared_ptr<i2p::I2NPMessage> GarlicMessage(const Bytes& garlic);
// A whole copy of msg, as a second delivery of the same bytes.
std::shared_ptr<i2p::I2NPMessage> Copy(const i2p::I2NPMessage& msg);

// The garlic layer's clock, frozen at the time given and moved only by the
// test; the network clock again afterwards.
class TestClock {
 public:
  TestClock();  // starts at the current network time
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  void AdvanceMs(uint64_t ms) { *m_Now += ms; }
  void AdvanceSeconds(uint64_t s) { *m_Now += s * 1000; }
  uint64_t NowMs() const { return *m_Now; }
  uint64_t NowSeconds() const { return *m_Now / 1000; }

 private:
  std::shared_ptr<uint64_t> m_Now;
};

class FakePool;

class FakeInboundTunnel : public i2p::I2NPTunnelView {
 public:
  FakeInboundTunnel(const i2p::data::IdentHash& gateway, uint32_t tunnelID)
      : m_Gateway(gateway), m_TunnelID(tunnelID) {}
  const i2p::data::IdentHash& GetNextIdentHash() const override { return m_Gateway; }
  uint32_t GetNextTunnelID() const override { return m_TunnelID; }
  std::shared_ptr<i2p::I2NPPoolHandler> GetPoolHandler() const override;
  void SetPool(std::shared_ptr<FakePool> pool) { m_Pool = pool; }

 private:
  i2p::data::IdentHash m_Gateway;
  uint32_t m_TunnelID;
  std::weak_ptr<FakePool> m_Pool;
};

struct TunnelSend {
  i2p::data::IdentHash gateway;
  bool hasGateway;
  uint32_t tunnelID;
  std::shared_ptr<i2p::I2NPMessage> msg;
};

class FakeOutboundTunnel : public i2p::garlic::GarlicOutboundTunnel {
 public:
  bool IsEstablished() const override { return established; }
  void SendTunnelDataMsgTo(const uint8_t* gatewayHash, uint32_t gatewayTunnelID,
                           std::shared_ptr<i2p::I2NPMessage> msg) override;
  bool established = true;
  std::vector<TunnelSend> sent;
};

class FakePool : public i2p::garlic::GarlicTunnelPool {
 public:
  bool IsExploratory() const override { return false; }
  void ProcessGarlicMessage(std::shared_ptr<i2p::I2NPMessage> msg) override;
  void ProcessDeliveryStatus(std::shared_ptr<i2p::I2NPMessage> msg) override;
  void ProcessTunnelTest(std::shared_ptr<i2p::I2NPMessage>) override {}
  bool ProcessTunnelTest(uint32_t, uint64_t) override { return false; }
  std::shared_ptr<i2p::I2NPTunnelView> GetNextInboundTunnel(
      std::shared_ptr<const i2p::I2NPTunnelView> excluded, uint8_t compatibleTransports) override;
  std::shared_ptr<i2p::garlic::GarlicOutboundTunnel> GetNextOutboundTunnel(
      std::shared_ptr<const i2p::garlic::GarlicOutboundTunnel> excluded,
      uint8_t compatibleTransports) override;

  std::vector<std::shared_ptr<FakeInboundTunnel>> inbound;
  std::vector<std::shared_ptr<FakeOutboundTunnel>> outbound;
  i2p::garlic::GarlicDestination* destination = nullptr;
};

// Registered for its lifetime.
class CaptureTransports : public i2p::garlic::GarlicTransports {
 public:
  struct Sent {
    i2p::data::IdentHash ident;
    std::shared_ptr<i2p::I2NPMessage> msg;
  };
  void SendMessage(const i2p::data::IdentHash& ident, std::shared_ptr<i2p::I2NPMessage> msg) override {
    sent.push_back({ident, std::move(msg)});
  }
  std::vector<Sent> sent;
};

class TransportsRegistration {
 public:
  TransportsRegistration();
  ~TransportsRegistration();
  std::shared_ptr<CaptureTransports> transports;
};

// One I2NP message a clove handed to the destination.
struct LocalDelivery {
  uint8_t type;
  uint32_t msgID;
  Bytes payload;
  size_t offered;  // the length the garlic layer passed along
};

class TestDestination : public i2p::garlic::GarlicDestination {
 public:
  // With an inbound tunnel (gateway seeded by gatewaySeed, tunnel ID
  // tunnelID) and an outbound tunnel in its pool.
  explicit TestDestination(uint8_t gatewaySeed = 1, uint32_t tunnelID = 1000);
  ~TestDestination() override;

  // LocalDestination
  bool Decrypt(const uint8_t* encrypted, uint8_t* data, uint16_t preferredCrypto) const override;
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override {
    return m_Keys.GetPublic();
  }
  // GarlicDestination
  std::shared_ptr<const i2p::data::LocalLeaseSet> GetLeaseSet() override;
  std::shared_ptr<i2p::garlic::GarlicTunnelPool> GetTunnelPool() const override { return pool; }
  uint16_t GetRatchetsHighestCryptoType() const override { return ratchetsType; }
  void HandleI2NPMessage(const uint8_t* buf, size_t len) override;
  bool HandleCloveI2NPMessage(i2p::I2NPMessageType, const uint8_t*, size_t, uint32_t,
                              i2p::garlic::ECIESX25519AEADRatchetSession*) override {
    return false;
  }
  // A ratchet tag known to the hook: its first 8 bytes.
  bool HandleECIESx25519TagMessage(uint8_t* buf, size_t len) override;

  // What a remote learns of us from the network database.
  std::shared_ptr<const i2p::data::LeaseSet> PublishedLeaseSet();
  const uint8_t* GetElGamalPrivateKey() const { return m_Keys.GetPrivateKey(); }
  const uint8_t* GetElGamalPublicKey() const { return m_Keys.GetPublic()->GetEncryptionPublicKey(); }
  std::shared_ptr<FakeInboundTunnel> Inbound() const { return pool->inbound.front(); }
  std::shared_ptr<FakeOutboundTunnel> Outbound() const { return pool->outbound.front(); }

  // As if msg came out of our inbound tunnel.
  void Receive(std::shared_ptr<i2p::I2NPMessage> msg);

  using GarlicDestination::HandleAESBlock;
  using GarlicDestination::HandleGarlicPayload;

  std::shared_ptr<FakePool> pool;
  std::vector<LocalDelivery> delivered;
  bool hasLeaseSet = true;
  uint16_t ratchetsType = 0;
  // The new-session hook: how often it ran and what it answers.
  int newSessionAttempts = 0;
  bool newSessionResult = false;
  mutable int decryptAttempts = 0;  // ElGamal blocks offered to Decrypt
  Bytes ratchetTag;                 // empty: none known
  int ratchetTagLookups = 0;

 protected:
  bool HandleNewECIESx25519Session(uint8_t*, size_t) override {
    newSessionAttempts++;
    return newSessionResult;
  }

 private:
  i2p::data::PrivateKeys m_Keys;
  std::shared_ptr<i2p::crypto::CryptoKeyDecryptor> m_Decryptor;
  std::shared_ptr<i2p::data::LocalLeaseSet> m_LeaseSet;
};

// A router record stand-in that encrypts to an ElGamal key.
class FakeRouter : public i2p::data::RoutingDestination {
 public:
  explicit FakeRouter(const TestDestination& keysOf);
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  void Encrypt(const uint8_t* data, uint8_t* encrypted) const override;
  bool IsDestination() const override { return false; }

 private:
  std::shared_ptr<const i2p::data::IdentityEx> m_Identity;
};

// The independent model under tests/garlic/py, one JSON request per line.
struct ModelResult {
  bool skipped = false;
  std::string error;
  std::vector<boost::property_tree::ptree> answers;
};
ModelResult RunModel(const std::vector<std::string>& requests);

}  // namespace garlictest

// Skips when python3 or a module the model needs is missing.
#define ASSERT_ELGAMAL_MODEL_OK(res)                           \
  do {                                                 \
    if ((res).skipped) ORACLE_UNAVAILABLE((res).error); \
    ASSERT_TRUE((res).error.empty()) << (res).error;   \
  } while (0)

#endif
