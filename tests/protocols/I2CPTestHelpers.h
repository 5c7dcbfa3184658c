#ifndef TESTS_PROTOCOLS_I2CP_TEST_HELPERS_H
#define TESTS_PROTOCOLS_I2CP_TEST_HELPERS_H

// What the I2CP tests share: a destination double that writes down what a
// session hands it, an I2CP server on a loopback port with doubles for its
// destinations and its lookups, the Python client's scenarios run against
// it, and a small client of our own for tests that need to time their
// frames themselves.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Mapping.h"
#include "client/AddressBook.h"
#include "client/ServiceSources.h"
#include "crypto/CryptoKey.h"
#include "data/PrivateKeys.h"
#include "protocols/i2cp/I2CPServer.h"
#include "protocols/i2cp/I2CPSession.h"

namespace i2cptest {

using Bytes = std::vector<uint8_t>;

struct SentMessage {
  Bytes payload;
  i2p::data::IdentHash ident;
  uint32_t nonce = 0;
};

struct HandedKey {
  uint16_t type = 0;
  Bytes key;
};

// Stands in for I2CPDestination. It asks for a lease set when started (two
// leases of made-up tunnels), counts a handed lease set as readiness,
// answers every send with status 4 and reads some bodies as orders:
// "BIG n" answers one MessagePayload of n bytes, "FLOOD n s" n of s bytes
// at once, each starting with its number (4 bytes, big-endian), "STORM n"
// n small ones, each with a routing session added to the owner's cache,
// looked up and cleaned up again (sessions without an owner, so terminated).
// With a service it runs its own work there, else on the caller's thread.
class RecordingDestination : public i2p::client::I2CPSessionDestination,
                             public std::enable_shared_from_this<RecordingDestination> {
 public:
  RecordingDestination(boost::asio::io_context* service, std::shared_ptr<i2p::client::I2CPSession> owner,
                       std::shared_ptr<const i2p::data::IdentityEx> identity, const i2p::util::Mapping& params);

  void Start() override;
  void Stop() override;
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  bool IsReady() const override { return m_Ready; }
  void RunOnDestinationThread(std::function<void()> f) override;
  bool Reconfigure(const i2p::util::Mapping& params) override;
  void SetEncryptionPrivateKey(uint16_t type, const uint8_t* key) override;
  void SetECIESx25519EncryptionPrivateKey(uint16_t type, const uint8_t* key) override;
  void LeaseSetCreated(const uint8_t* buf, size_t len) override;
  void LeaseSet2Created(uint8_t storeType, const uint8_t* buf, size_t len) override;
  void SendMsgTo(const uint8_t* payload, size_t len, const i2p::data::IdentHash& ident, uint32_t nonce) override;
  bool SendMsg(const uint8_t* payload, size_t len, std::shared_ptr<i2p::garlic::GarlicRoutingSession> session,
               uint32_t nonce) override;
  std::shared_ptr<i2p::data::LeaseSet> FindLeaseSet(const i2p::data::IdentHash& ident) override;
  bool RequestDestination(const i2p::data::IdentHash& ident, i2p::client::RequestComplete complete) override;
  std::shared_ptr<i2p::client::LeaseSetDestination> GetLeaseSetDestination() override { return nullptr; }

  // What was handed over, copies taken under the lock.
  std::vector<SentMessage> Sent() const;
  std::vector<HandedKey> Keys() const;
  std::vector<std::pair<uint8_t, size_t> > LeaseSets() const;  // store type, length
  std::vector<i2p::util::Mapping> Reconfigurations() const;
  const i2p::util::Mapping& GetParams() const { return m_Params; }
  bool IsStarted() const { return m_Started; }
  bool IsStopped() const { return m_Stopped; }
  std::shared_ptr<i2p::client::I2CPSession> GetOwner() const;
  // Makes IsReady true without a lease set.
  void SetReady(bool ready) { m_Ready = ready; }

 private:
  void Answer(const uint8_t* payload, size_t len, uint32_t nonce);

  boost::asio::io_context* m_Service;
  std::shared_ptr<const i2p::data::IdentityEx> m_Identity;
  i2p::util::Mapping m_Params;
  mutable std::mutex m_Mutex;
  std::shared_ptr<i2p::client::I2CPSession> m_Owner;
  std::vector<SentMessage> m_Sent;
  std::vector<HandedKey> m_Keys;
  std::vector<std::pair<uint8_t, size_t> > m_LeaseSets;
  std::vector<i2p::util::Mapping> m_Reconfigurations;
  std::atomic<bool> m_Ready{false}, m_Started{false}, m_Stopped{false};
};

// The names a test's resolver knows.
class FakeResolver : public i2p::client::NameResolver {
 public:
  std::shared_ptr<const i2p::client::Address> ResolveName(const std::string& name) override;
  std::map<std::string, i2p::data::IdentHash> names;
};

// No shared destination.
class NoDestinations : public i2p::client::DestinationSource {
 public:
  std::shared_ptr<i2p::client::ClientDestination> MakeTransientDestination(uint16_t) override { return nullptr; }
  std::shared_ptr<i2p::client::ClientDestination> GetSharedLocalDestination() const override { return shared; }
  bool ReplaceLocalDestinationHash(const i2p::data::IdentHash&, const i2p::data::IdentHash&) override { return false; }
  std::shared_ptr<i2p::client::ClientDestination> shared;
};

// An I2CP server on a port of 127.0.0.1 that the system chooses, started,
// whose destinations are RecordingDestinations: on the server's thread in
// single-thread mode, else all on one thread of their own. With a factory,
// its destinations are the factory's.
class ServerHarness {
 public:
  explicit ServerHarness(bool singleThread = true, i2p::client::I2CPServer::DestinationFactory factory = nullptr);
  ~ServerHarness();
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;

  i2p::client::I2CPServer& Server() { return *m_Server; }
  uint16_t Port() const { return m_Server->GetLocalPort(); }
  void Stop();
  // Every double made so far, in order.
  std::vector<std::shared_ptr<RecordingDestination> > Destinations() const;
  // The double of the destination whose hash is hashHex; null when none.
  std::shared_ptr<RecordingDestination> Destination(const std::string& hashHex) const;

  FakeResolver names;
  NoDestinations destinations;

 private:
  boost::asio::io_context m_DestService;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type> > m_Work;
  std::thread m_DestThread;
  mutable std::mutex m_Mutex;
  std::vector<std::shared_ptr<RecordingDestination> > m_Doubles;
  std::unique_ptr<i2p::client::I2CPServer> m_Server;
};

// The Python client's scenarios: each request "NAME {json}", each result a
// tree (empty with "error" set when the script could not run). skipped is
// set when python3 or a module it needs is missing.
struct ScenarioResults {
  bool ok = false, skipped = false;
  std::string error;
  std::vector<boost::property_tree::ptree> results;
};
ScenarioResults RunScenarios(const std::vector<std::string>& requests);
std::string PortArgs(uint16_t port);
// Integers of an array in a tree (children without keys).
std::vector<int> Ints(const boost::property_tree::ptree& tree, const std::string& path);

// Frames of the protocol over a plain socket of our own, for the tests that
// must control when they read.
class RawClient {
 public:
  // Connects to 127.0.0.1:port; sends the protocol byte unless told not to.
  explicit RawClient(uint16_t port, bool protocolByte = true);
  ~RawClient();
  bool IsConnected() const { return m_Fd >= 0; }
  bool Send(const Bytes& bytes);
  bool SendFrame(uint8_t type, const Bytes& payload);
  // The next frame, within ms; false on timeout or close.
  bool ReadFrame(uint8_t& type, Bytes& payload, int ms = 5000);
  // True when the peer closes within ms (frames read meanwhile are dropped).
  bool WaitClosed(int ms = 5000);
  // CreateSession for keys and its answer; true with the id of a created session.
  bool CreateSession(const i2p::data::PrivateKeys& keys, uint16_t& sessionID);

 private:
  // Bytes received by the deadline into the buffer; 0 on close, -1 on timeout.
  long Receive(std::chrono::steady_clock::time_point deadline);
  bool Fill(size_t n, int ms);
  int m_Fd = -1;
  Bytes m_Buffer;
};

// Ed25519 keys of a destination, and a signed CreateSession payload for them.
i2p::data::PrivateKeys MakeKeys();
Bytes CreateSessionPayload(const i2p::data::PrivateKeys& keys, const std::map<std::string, std::string>& options = {});
// A CreateLeaseSet2 payload of a lease set of keys with one lease (of a
// tunnel made now) offering key, and key's private half.
Bytes CreateLeaseSet2Payload(const i2p::data::PrivateKeys& keys, const i2p::crypto::LocalEncryptionKey& key,
                             uint16_t sessionID = 0);
// A fresh X25519 key pair.
std::shared_ptr<i2p::crypto::LocalEncryptionKey> MakeX25519Key();
// A CreateLeaseSet payload: a signed type-1 lease set of keys with one lease
// offering the ElGamal public key, and the private key.
Bytes CreateLeaseSetPayload(const i2p::data::PrivateKeys& keys, const uint8_t* elgamalPriv, const uint8_t* elgamalPub,
                            uint16_t sessionID);
// A SendMessage payload for session id to remote with body and nonce.
Bytes SendMessagePayload(uint16_t sessionID, const i2p::data::IdentityEx& remote, const Bytes& body, uint32_t nonce);
Bytes Text(const std::string& s);

}  // namespace i2cptest

#endif
