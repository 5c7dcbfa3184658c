#ifndef TESTS_DESTINATION_DESTINATION_TEST_HELPERS_H
#define TESTS_DESTINATION_DESTINATION_TEST_HELPERS_H

// What the destination tests share: floodfills in place of the network
// database, endpoints that write down what reaches them, and a client
// destination on the test's own I/O service whose inner steps the tests
// call directly (the test thread is then the destination's thread).

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Mapping.h"
#include "data/PrivateKeys.h"
#include "data/RouterInfo.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "destination/DestinationNetDb.h"
#include "destination/Streaming.h"
#include "PoolTestHelpers.h"

namespace desttest {

using Bytes = std::vector<uint8_t>;

// Closest by XOR of identity hashes; the routers of search replies are
// written down.
class FloodfillNetDb : public i2p::client::DestinationNetDb {
 public:
  std::shared_ptr<const i2p::data::RouterInfo> GetClosestFloodfill(
      const i2p::data::IdentHash& key, const std::unordered_set<i2p::data::IdentHash>& excluded) const override;
  std::shared_ptr<const i2p::data::RouterInfo> FindRouter(const i2p::data::IdentHash& ident) const override;
  void RequestRouter(const i2p::data::IdentHash& ident) override;

  void AddFloodfill(std::shared_ptr<const i2p::data::RouterInfo> r);
  // Closest means first added, whatever the key.
  void SetInAddedOrder(bool inOrder) { m_InAddedOrder = inOrder; }
  std::vector<i2p::data::IdentHash> Requested() const;

 private:
  mutable std::mutex m_Mutex;
  std::vector<std::shared_ptr<const i2p::data::RouterInfo> > m_Floodfills;
  std::vector<i2p::data::IdentHash> m_Requested;
  bool m_InAddedOrder = false;
};

class ScopedDestinationNetDb {
 public:
  ScopedDestinationNetDb();
  ~ScopedDestinationNetDb();
  FloodfillNetDb* operator->() const { return m_NetDb.get(); }

 private:
  std::shared_ptr<FloodfillNetDb> m_NetDb;
};

struct Received {
  uint16_t fromPort = 0, toPort = 0;
  uint8_t protocol = 0;
  Bytes payload;
};

class RecordingStreamingEndpoint : public i2p::stream::StreamingDestination {
 public:
  explicit RecordingStreamingEndpoint(std::shared_ptr<i2p::client::ClientDestination> owner)
      : StreamingDestination(std::move(owner)) {}
  void HandleDataMessagePayload(const uint8_t* buf, size_t len, i2p::garlic::ECIESX25519AEADRatchetSession*) override {
    received.push_back(Bytes(buf, buf + len));
  }
  std::vector<Bytes> received;
};

class RecordingDatagramEndpoint : public i2p::datagram::DatagramDestination {
 public:
  explicit RecordingDatagramEndpoint(std::shared_ptr<i2p::client::ClientDestination> owner)
      : DatagramDestination(std::move(owner), false, i2p::datagram::eDatagramV1) {}
  void HandleDataMessagePayload(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len, uint8_t protocol,
                                i2p::garlic::ECIESX25519AEADRatchetSession*) override {
    received.push_back({fromPort, toPort, protocol, Bytes(buf, buf + len)});
  }
  std::vector<Received> received;
};

// The inner steps open to the test.
class TestDestination : public i2p::client::ClientDestination {
 public:
  using ClientDestination::ClientDestination;
  using ClientDestination::CreateNewLeaseSet;
  using ClientDestination::HandleDataMessage;
  using LeaseSetDestination::HandleDatabaseSearchReplyMessage;
  using LeaseSetDestination::HandleDatabaseStoreMessage;
  using LeaseSetDestination::Publish;
  using LeaseSetDestination::RequestLeaseSet;
};

// Ed25519 destination keys with the given crypto type.
i2p::data::PrivateKeys DestinationKeys(uint16_t cryptoType = 0);
i2p::util::Mapping Params(const std::map<std::string, std::string>& options);

// Sets up the router context of the tunnel tests (and its data folder).
void InitDestinationTests();

// Runs what is ready on io (after a stop too).
void Drain(boost::asio::io_context& io);
// Runs io until done() or the deadline; true when done.
bool RunUntil(boost::asio::io_context& io, const std::function<bool()>& done, int deadlineMs = 20000);

// Established tunnels in dest's pool: latencyMs each, one hop. The
// outbound ones, which write down what is sent through them.
std::vector<std::shared_ptr<tunneltest::BuiltOutboundTunnel> > AddTunnels(i2p::client::LeaseSetDestination& dest, int numInbound, int numOutbound, int latencyMs = 1);

// key | type | token (| tunnel ID | gateway when token) | record
Bytes DatabaseStorePayload(const i2p::data::IdentHash& key, uint8_t storeType, uint32_t token, const Bytes& record);

}  // namespace desttest

#endif
