#ifndef CONSOLE_DESTINATION_PAGES_H
#define CONSOLE_DESTINATION_PAGES_H

// The pages about the router's own destinations: "local_destinations" (the
// client destinations and the I2CP sessions' ones), "local_destination" and
// "i2cp_local_destination" (one destination's addresses, lease sets,
// tunnels, garlic tags and streams). A destination's tables belong to its own
// thread, so everything a page shows of it is copied there in one posted
// task, waited for with a deadline; the writers only format those facts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "destination/Destination.h"
#include "tunnel/Tunnel.h"

namespace i2p {
namespace client {
class I2CPServer;
}
namespace http {

// How long a page waits for a destination's own thread to copy its tables.
constexpr std::chrono::seconds DESTINATION_COPY_DEADLINE{5};

struct RemoteLeaseSetFacts {
  std::string key;  // base32
  int storeType = 0;
  int encryptionType = -1;  // -1: incompatible crypto, shown "n/a"
};

struct StreamFacts {
  uint32_t recvStreamID = 0;
  std::string remote;  // the remote's b32 address; empty when it has no identity yet
  uint64_t sent = 0, received = 0;
  size_t sendQueue = 0, receiveQueue = 0, sendBuffer = 0;
  int rtt = 0, window = 0, status = 0;
};

struct DestinationFacts {
  std::string base32, base64;
  std::string b33;  // only for an encrypted lease set
  bool encrypted = false, isPublic = false;
  std::vector<RemoteLeaseSetFacts> leaseSets;
  bool hasPool = false;
  std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel>> inbound;
  std::vector<std::shared_ptr<i2p::tunnel::OutboundTunnel>> outbound;
  size_t incomingTags = 0;
  std::vector<std::pair<std::string, uint32_t>> outgoingSessions;  // b32 address, tags
  size_t eciesIncomingTags = 0;
  std::vector<std::pair<std::string, int>> eciesSessions;  // b32 address, state
  std::vector<StreamFacts> streams;
};

// The destination body shared by the two destination pages; token 0 leaves
// the registration form out.
void WriteLeaseSetDestination(std::ostream& s, const DestinationFacts& facts, uint32_t token);
// The streams table of "local_destination".
void WriteStreams(std::ostream& s, const DestinationFacts& facts, uint32_t token);

// An I2CP session as "local_destinations" lists it.
struct I2CPEntry {
  uint16_t id = 0;
  std::string nickname;  // chosen by the client: escaped when written
  std::string address;   // b32
  bool hasDestination = true;  // a session without one is not listed
};

// destinations: base32 of each client destination, in hash order; i2cp:
// nothing without an I2CP server, every session in ascending id.
void WriteLocalDestinations(std::ostream& s, const std::vector<std::string>& destinations,
                            const std::optional<std::vector<I2CPEntry>>& i2cp);

// Copies what the pages show on the destination's thread; nothing when the
// thread does not answer by the deadline.
std::optional<DestinationFacts> GatherDestination(std::shared_ptr<const i2p::client::LeaseSetDestination> destination,
                                                  bool withStreams,
                                                  std::chrono::milliseconds deadline = DESTINATION_COPY_DEADLINE);
// The facts of a destination, read on the calling thread: for the
// destination's own thread and for tests.
DestinationFacts ReadDestination(const i2p::client::LeaseSetDestination& destination, bool withStreams);

// The local destination whose hash is the first 32 bytes b32 decodes to.
std::shared_ptr<i2p::client::ClientDestination> FindByBase32(const std::string& b32);

// The I2CP session id of an i2cp_id value: read as a signed 32-bit decimal
// (leading blanks and a sign taken, what follows the digits ignored), then
// taken modulo 65536. Throws BadNumber when the value does not start with a
// number or does not fit: the request is abandoned.
uint16_t ParseI2CPId(const std::string& value);

// The I2CP server the client context runs; null without one.
const i2p::client::I2CPServer* FindI2CPServer();
// The sessions of server as "local_destinations" lists them, copied on the
// server's thread (a destination's nickname is completed there when it
// starts); nothing when that thread does not answer by the deadline.
std::optional<std::vector<I2CPEntry>> GatherI2CPSessions(
    const i2p::client::I2CPServer& server, std::chrono::milliseconds deadline = DESTINATION_COPY_DEADLINE);
// The page of the session id on server; null server: "I2CP is not enabled".
void WriteI2CPLocalDestination(std::ostream& s, const i2p::client::I2CPServer* server, const std::string& id);

void ShowLocalDestinations(std::ostream& s);
// The two above on the client context's I2CP server.
void ShowI2CPLocalDestination(std::ostream& s, const std::string& id);
void ShowLocalDestination(std::ostream& s, const std::string& b32, uint32_t token);

}  // namespace http
}  // namespace i2p

#endif
