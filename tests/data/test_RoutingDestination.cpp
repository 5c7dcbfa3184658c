/*
 * Checks the answers a routing destination and a local destination inherit when a subclass
 * supplies only the required operations. Both stubs hold the same shared identity, and the test
 * calls them through base pointers and compares each answer with the identity's own. The encrypt
 * and decrypt stubs do nothing, since no data passes through them here.
 */
#include <gtest/gtest.h>

#include "data/PrivateKeys.h"
#include "data/RoutingDestination.h"

using namespace i2p::data;

namespace {

// The smallest record and endpoint: only the pure operations are given, so
// every default comes from the interfaces.
class DestinationRecord : public RoutingDestination {
 public:
  explicit DestinationRecord(std::shared_ptr<const IdentityEx> id) : m_Identity(std::move(id)) {}
  std::shared_ptr<const IdentityEx> GetIdentity() const override { return m_Identity; }
  void Encrypt(const uint8_t*, uint8_t*) const override {}
  bool IsDestination() const override { return false; }

 private:
  std::shared_ptr<const IdentityEx> m_Identity;
};

class Endpoint : public LocalDestination {
 public:
  explicit Endpoint(std::shared_ptr<const IdentityEx> id) : m_Identity(std::move(id)) {}
  bool Decrypt(const uint8_t*, uint8_t*, uint16_t) const override { return false; }
  std::shared_ptr<const IdentityEx> GetIdentity() const override { return m_Identity; }

 private:
  std::shared_ptr<const IdentityEx> m_Identity;
};

}  // namespace

TEST(RoutingDestination, DefaultsComeFromTheIdentity) {
  // The second argument is the crypto type, so the 4 expected from the record below comes from
  // this identity and not from the stub.
  auto keys = PrivateKeys::CreateRandomKeys(7, 4);
  std::shared_ptr<const IdentityEx> id = keys.GetPublic();
  std::shared_ptr<const RoutingDestination> record = std::make_shared<DestinationRecord>(id);
  EXPECT_EQ(record->GetEncryptionType(), 4);
  EXPECT_EQ(record->GetIdentHash(), id->GetIdentHash());

  std::shared_ptr<LocalDestination> local = std::make_shared<Endpoint>(id);
  EXPECT_EQ(local->GetIdentHash(), id->GetIdentHash());
  // Support follows the identity's single crypto type: 4 matches it, 0 does not.
  EXPECT_TRUE(local->SupportsEncryptionType(4));
  EXPECT_FALSE(local->SupportsEncryptionType(0));
  // The identity's key area whatever type is asked.
  EXPECT_EQ(local->GetEncryptionPublicKey(0), id->GetEncryptionPublicKey());
  EXPECT_EQ(local->GetEncryptionPublicKey(4), id->GetEncryptionPublicKey());
}
