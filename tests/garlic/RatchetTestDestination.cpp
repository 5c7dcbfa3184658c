/*
 * Gives ratchet tests a garlic destination that lives in memory, with helpers to build, deliver
 * and take apart its messages. A test gets a session from SessionTo, wraps a DataMessage with it
 * and passes the result to Deliver, which ends in HandleCloveI2NPMessage recording the cloves. The
 * X25519 keys made in the constructor serve both decryption and the records handed to peers.
 * TestClock replaces the garlic layer's time source while it exists.
 */
#include "RatchetTestDestination.h"

#include <cstring>

#include "base/ByteOrder.h"
#include "base/Timestamp.h"
#include "crypto/Signature.h"
#include "data/LocalLeaseSet.h"
#include "data/PrivateKeys.h"
#include "garlic/GarlicClock.h"
#include "i2np/I2NPProtocol.h"

namespace ratchettest {

namespace {

// Encrypt ignores its input and writes the stored 32-byte public key instead, so the output buffer
// needs room for 32 bytes.
class TestRemote : public i2p::data::RoutingDestination {
 public:
  TestRemote(std::shared_ptr<const i2p::data::IdentityEx> identity, uint16_t type,
             const uint8_t* key)
      : m_Identity(std::move(identity)), m_Type(type) {
    std::memcpy(m_Key, key, 32);
  }
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  void Encrypt(const uint8_t*, uint8_t* encrypted) const override {
    std::memcpy(encrypted, m_Key, 32);
  }
  bool IsDestination() const override { return true; }
  uint16_t GetEncryptionType() const override { return m_Type; }

 private:
  std::shared_ptr<const i2p::data::IdentityEx> m_Identity;
  uint16_t m_Type;
  uint8_t m_Key[32];
};

}  // namespace

// An empty types list throws at types.at(0). The static keys are generated separately from the
// identity, of which only the public part is kept.
TestDestination::TestDestination(std::vector<uint16_t> types, bool withLeaseSet) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(
      i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, types.at(0), true);
  m_Identity = keys.GetPublic();
  for (auto type : types) {
    auto k = std::make_unique<i2p::crypto::X25519Keys>();
    k->GenerateKeys();
    m_Keys[type] = std::move(k);
  }
  if (withLeaseSet) {
    // the garlic layer carries the record without reading it
    std::vector<uint8_t> record(120);
    for (size_t i = 0; i < record.size(); i++) record[i] = static_cast<uint8_t>(i * 3);
    m_LeaseSet = std::make_shared<i2p::data::LocalLeaseSet2>(
        i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2, m_Identity, record.data(), record.size());
  }
}

// This is a key agreement, not a block decryption: encrypted holds the other side's public key and
// data receives the shared secret. A type without a key here gives false.
bool TestDestination::Decrypt(const uint8_t* encrypted, uint8_t* data,
                              uint16_t preferredCrypto) const {
  auto it = m_Keys.find(preferredCrypto);
  return it != m_Keys.end() && it->second->Agree(encrypted, data);
}

const uint8_t* TestDestination::GetEncryptionPublicKey(uint16_t type) const {
  auto it = m_Keys.find(type);
  return it != m_Keys.end() ? it->second->GetPublicKey() : nullptr;
}

bool TestDestination::HandleCloveI2NPMessage(i2p::I2NPMessageType type, const uint8_t* payload,
                                             size_t len, uint32_t msgID,
                                             i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  // The payload is copied so the record does not depend on the caller's buffer. The shared pointer
  // keeps the session alive for later checks even after the destination drops it.
  cloves.push_back({type, msgID, std::vector<uint8_t>(payload, payload + len),
                    from ? from->shared_from_this() : nullptr});
  return true;
}

// Throws for a type without a key, where GetEncryptionPublicKey returns null.
std::vector<uint8_t> TestDestination::PrivateKey(uint16_t type) const {
  std::vector<uint8_t> priv(32);
  m_Keys.at(type)->GetPrivateKey(priv.data());
  return priv;
}

// The type must be one this destination holds a key for, since TestRemote copies 32 bytes from the
// pointer.
std::shared_ptr<const i2p::data::RoutingDestination> TestDestination::Remote(uint16_t type) const {
  return std::make_shared<TestRemote>(m_Identity, type, GetEncryptionPublicKey(type));
}

// The session is not registered here, so SessionFor does not find it until the handshake has
// stored it.
std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> TestDestination::SessionTo(
    const TestDestination& other, uint16_t type) {
  auto session = std::make_shared<i2p::garlic::ECIESX25519AEADRatchetSession>(this, true);
  session->SetRemoteStaticKey(type, other.GetEncryptionPublicKey(type));
  session->SetDestination(other.GetIdentHash());
  return session;
}

std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> TestDestination::SessionFor(
    const uint8_t* key) const {
  auto it = GetECIESx25519Sessions().find(i2p::data::Tag<32>(key));
  return it != GetECIESx25519Sessions().end() ? it->second : nullptr;
}

std::shared_ptr<i2p::I2NPMessage> DataMessage(size_t len, uint8_t seed) {
  std::vector<uint8_t> payload(len);
  // Bytes step by 7 and wrap at 256: seed 2 gives 2, 9, 16 and so on, so different seeds give
  // different bodies.
  for (size_t i = 0; i < len; i++) payload[i] = static_cast<uint8_t>(seed + i * 7);
  return i2p::CreateI2NPMessage(i2p::eI2NPData, payload.data(), payload.size());
}

// Null gives false, so the result of a failed wrap can be passed straight in. A message that
// carries no clove, such as an ack alone, also gives false even when it was read.
bool Deliver(TestDestination& dest, std::shared_ptr<i2p::I2NPMessage> garlic) {
  if (!garlic) return false;
  size_t before = dest.cloves.size();
  dest.HandleGarlicMessage(garlic);
  return dest.cloves.size() > before;
}

std::vector<uint8_t> GarlicBody(const std::shared_ptr<i2p::I2NPMessage>& garlic) {
  const uint8_t* p = garlic->GetPayload();
  return std::vector<uint8_t>(p + 4, p + 4 + bufbe32toh(p));
}

// Puts back the big-endian length that GarlicBody strips: a 200-byte body becomes a 204-byte
// payload starting 00 00 00 C8.
std::shared_ptr<i2p::I2NPMessage> GarlicFromBody(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> payload(body.size() + 4);
  htobe32buf(payload.data(), static_cast<uint32_t>(body.size()));
  std::memcpy(payload.data() + 4, body.data(), body.size());
  return i2p::CreateI2NPMessage(i2p::eI2NPGarlic, payload.data(), payload.size());
}

TestClock::TestClock() : m_Now(i2p::util::GetMillisecondsSinceEpoch()) {
  // The lambda reads m_Now through this at each call, so Advance takes effect at once.
  i2p::garlic::SetGarlicClock([this] { return m_Now; });
}

// Takes the lambda out before the m_Now it points to is gone.
TestClock::~TestClock() { i2p::garlic::SetGarlicClock(nullptr); }

}  // namespace ratchettest
