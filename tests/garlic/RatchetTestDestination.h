#ifndef TESTS_GARLIC_RATCHET_TEST_DESTINATION_H
#define TESTS_GARLIC_RATCHET_TEST_DESTINATION_H

// An in-process garlic destination for ratchet tests: X25519 static keys of
// the crypto types it is given, a stand-in lease set, and a record of every
// clove it was handed. A test clock steps the garlic layer's time.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "crypto/X25519.h"
#include "data/Identity.h"
#include "data/RoutingDestination.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/Garlic.h"

namespace ratchettest {

struct ReceivedClove {
  i2p::I2NPMessageType type;
  uint32_t msgID;
  std::vector<uint8_t> body;
  std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> session;  // null for one-shots
};

class TestDestination : public i2p::garlic::GarlicDestination {
 public:
  // The identity's crypto type is the first of types; a static key is made
  // for each of them.
  explicit TestDestination(std::vector<uint16_t> types, bool withLeaseSet = true);

  bool Decrypt(const uint8_t* encrypted, uint8_t* data, uint16_t preferredCrypto) const override;
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  bool SupportsEncryptionType(uint16_t type) const override { return m_Keys.count(type) > 0; }
  const uint8_t* GetEncryptionPublicKey(uint16_t type) const override;
  std::shared_ptr<const i2p::data::LocalLeaseSet> GetLeaseSet() override { return m_LeaseSet; }
  std::shared_ptr<i2p::garlic::GarlicTunnelPool> GetTunnelPool() const override { return pool; }
  void HandleI2NPMessage(const uint8_t*, size_t) override {}
  bool HandleCloveI2NPMessage(i2p::I2NPMessageType type, const uint8_t* payload, size_t len,
                              uint32_t msgID,
                              i2p::garlic::ECIESX25519AEADRatchetSession* from) override;
  void ScheduleSessionResponseTimer(
      std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> session) override {
    responseTimerRequests.push_back(session);
  }

  std::vector<uint8_t> PrivateKey(uint16_t type) const;
  // The remote record others use to reach this destination with type.
  std::shared_ptr<const i2p::data::RoutingDestination> Remote(uint16_t type) const;
  // A new initiator session from this destination to other with type.
  std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> SessionTo(const TestDestination& other,
                                                                        uint16_t type);
  // The registered session whose remote static key is key, or null.
  std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> SessionFor(const uint8_t* key) const;

  std::vector<ReceivedClove> cloves;
  std::vector<std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession>> responseTimerRequests;
  std::shared_ptr<i2p::garlic::GarlicTunnelPool> pool;

 private:
  std::shared_ptr<const i2p::data::IdentityEx> m_Identity;
  std::map<uint16_t, std::unique_ptr<i2p::crypto::X25519Keys>> m_Keys;
  std::shared_ptr<const i2p::data::LocalLeaseSet> m_LeaseSet;
};

// A Data message with a recognisable payload of len bytes.
std::shared_ptr<i2p::I2NPMessage> DataMessage(size_t len, uint8_t seed = 1);
// Hands a garlic message to dest as the dispatcher would; true when dest
// received a new clove.
bool Deliver(TestDestination& dest, std::shared_ptr<i2p::I2NPMessage> garlic);
// The garlic body (after the 4-byte length) of a Garlic message, copied.
std::vector<uint8_t> GarlicBody(const std::shared_ptr<i2p::I2NPMessage>& garlic);
// A Garlic message around a body, as the wire would carry it.
std::shared_ptr<i2p::I2NPMessage> GarlicFromBody(const std::vector<uint8_t>& body);

// Steps the garlic layer's clock by hand for the life of the object.
class TestClock {
 public:
  TestClock();
  ~TestClock();
  void Advance(uint64_t ms) { m_Now += ms; }
  uint64_t Now() const { return m_Now; }

 private:
  uint64_t m_Now;
};

}  // namespace ratchettest

#endif
