#ifndef TESTS_DATA_LEASE_SET_TEST_HELPERS_H
#define TESTS_DATA_LEASE_SET_TEST_HELPERS_H

// Lease-set records written byte by byte (so that tests can make records the
// writers never would), a destination with a chosen set of crypto types, a
// stand-in for inbound tunnels, the independent Python reader, and a way to
// run code at a chosen second of network time.

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "data/Identity.h"
#include "data/PrivateKeys.h"
#include "data/RoutingDestination.h"
#include "data/Tag.h"

namespace lstest {

using Bytes = std::vector<uint8_t>;
using Tree = boost::property_tree::ptree;

struct LeaseSpec {
  uint8_t gatewaySeed = 1;  // gateway: 32 bytes of this value
  uint32_t tunnelID = 0;
  uint64_t endDate = 0;  // ms for type 1, seconds for LeaseSet2
};

i2p::data::IdentHash Gateway(uint8_t seed);

// identity | 256-byte key | zero signing key | count | leases | signature
Bytes WriteLS1(const i2p::data::PrivateKeys& keys, const std::vector<LeaseSpec>& leases,
               const uint8_t* encryptionKey = nullptr);

struct KeySpec {
  uint16_t type = 4;
  Bytes key;  // written as is; its length is the stated one
};

struct LS2Spec {
  uint8_t storeType = 3;
  uint32_t published = 0;
  uint16_t expires = 600;
  uint16_t flags = 0;
  std::vector<KeySpec> keys;
  std::vector<LeaseSpec> leases;
};

// A standard record signed over the store type and the record; offline keys
// give the offline flag and block and sign with the transient key.
Bytes WriteLS2(const i2p::data::PrivateKeys& keys, const LS2Spec& spec);

// Answers SupportsEncryptionType from a fixed set.
class TestDestination : public i2p::data::LocalDestination {
 public:
  TestDestination(std::shared_ptr<const i2p::data::IdentityEx> identity, std::set<uint16_t> types)
      : m_Identity(std::move(identity)), m_Types(std::move(types)) {}
  bool Decrypt(const uint8_t*, uint8_t*, uint16_t) const override { return false; }
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  bool SupportsEncryptionType(uint16_t type) const override { return m_Types.count(type) > 0; }

 private:
  std::shared_ptr<const i2p::data::IdentityEx> m_Identity;
  std::set<uint16_t> m_Types;
};

// The three things a lease set asks of an inbound tunnel.
struct FakeTunnel {
  i2p::data::IdentHash gateway;
  uint32_t tunnelID = 0;
  uint32_t created = 0;  // seconds
  const i2p::data::IdentHash& GetNextIdentHash() const { return gateway; }
  uint32_t GetNextTunnelID() const { return tunnelID; }
  uint32_t GetCreationTime() const { return created; }
};

// tests/data/py/leaseset.py read ls1|ls2 HEX args..., for several records in
// one run of the reader (its start-up is slow). On success
// trees[i] is the reading of requests[i].
struct PyRequest {
  std::string kind;
  Bytes record;
  std::vector<std::string> args;
};
struct PyReadings {
  bool ok = false;
  bool skipped = false;
  std::string error;
  std::vector<Tree> trees;
};
PyReadings ReadWithPython(const std::vector<PyRequest>& requests);

// Sets the clock offset so that network time lies in the given second and
// runs body; runs it again (after clear, when given) when the local clock
// moved to another second meanwhile. False when it never fit in one second.
bool AtNetworkSecond(uint64_t second, const std::function<void()>& body,
                     const std::function<void()>& clear = nullptr);

}  // namespace lstest

#endif
