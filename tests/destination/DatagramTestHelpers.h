#ifndef TESTS_DESTINATION_DATAGRAM_TEST_HELPERS_H
#define TESTS_DESTINATION_DATAGRAM_TEST_HELPERS_H

// What the datagram tests share: datagrams of every version written by hand
// from a destination's keys, gzip members around them, a ratchet session
// with a chosen remote key, and a fixture of two destinations on the test's
// I/O service, one of them with a datagram endpoint that writes down what
// its receivers get.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DestinationTestHelpers.h"
#include "base/Mapping.h"
#include "destination/Datagram.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"

namespace desttest {

struct Delivered {
  i2p::data::IdentHash from;
  uint16_t fromPort = 0, toPort = 0;
  Bytes payload;
  bool withOptions = false;
  std::map<std::string, std::string> options;
};

Bytes IdentityBytes(const i2p::client::ClientDestination& d);
Bytes DatagramV1(const i2p::client::ClientDestination& d, const Bytes& payload);
Bytes DatagramV2(const i2p::client::ClientDestination& d, const Bytes& payload,
                 const i2p::util::Mapping* options = nullptr);
Bytes DatagramV3(const i2p::data::IdentHash& from, const Bytes& payload,
                 const i2p::util::Mapping* options = nullptr);
// A gzip member of stored blocks, or a compressed one.
Bytes StoredMember(const Bytes& content);
Bytes DeflatedMember(const Bytes& content);
Bytes Pattern(size_t len, uint8_t seed = 1);

class DatagramFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Keys of cryptoType, encryption keys of encTypes (default: cryptoType).
  std::shared_ptr<TestDestination> Make(uint16_t cryptoType = 4, const std::string& encTypes = "");
  // remote's lease set (made from inbound tunnels) in into's cache.
  std::shared_ptr<const i2p::data::LeaseSet> Cache(TestDestination& into, TestDestination& remote,
                                                   int numLeases = 2);
  // A ratchet session of m_Dest whose remote static key is remote's.
  std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> RatchetFrom(const TestDestination& remote);
  // The content given to the endpoint as a stored member.
  void Receive(uint8_t protocol, const Bytes& content, i2p::garlic::ECIESX25519AEADRatchetSession* from = nullptr,
               uint16_t fromPort = 11, uint16_t toPort = 22);
  i2p::datagram::Receiver Recorder(std::vector<Delivered>& into);

  std::string m_DestEncTypes = "4";  // of m_Dest
  ScopedDestinationNetDb m_NetDb;
  boost::asio::io_context m_Io;
  std::vector<std::shared_ptr<TestDestination> > m_Made;
  std::shared_ptr<TestDestination> m_Dest, m_Peer;
  std::shared_ptr<i2p::datagram::DatagramDestination> m_Endpoint;
  std::vector<Delivered> m_Delivered;
};

}  // namespace desttest

#endif
