#ifndef DESTINATION_DESTINATION_H
#define DESTINATION_DESTINATION_H

// Local client destinations.
//
// A LeaseSetDestination owns a tunnel pool, receives the garlic addressed to
// it, keeps a cache of remote lease sets and looks missing ones up from
// floodfills through its tunnels, and publishes its own lease set. It never
// owns a thread: it runs every handler, timer and lookup on the I/O service
// it was given, and every posted handler and timer holds a shared reference.
//
// A ClientDestination adds the private keys, one encryption key per crypto
// type, the builder of its own lease set, garlic decryption and the dispatch
// of Data messages to the endpoints registered by port.
// RunnableClientDestination is one that runs a thread of its own.
//
// The implementation is split by concern: LeaseSetDestination.cpp (life
// cycle, options, clove dispatch), RemoteLeaseSets.cpp (the cache and the
// DatabaseStore and search-reply cloves), LeaseSetLookups.cpp (lookups from
// floodfills), LeaseSetPublishing.cpp (the own lease set and its store at a
// floodfill), ClientDestination.cpp (keys, lease-set builder, decryption),
// DataMessages.cpp (Data messages and endpoints) and ClientStreams.cpp (the
// stream calls).
//
// Locks: the remote lease-set lock, the own lease-set lock and the incoming
// garlic queue's mutex; none is held while another is taken. The lookup
// requests, the publishing state and the endpoint tables belong to the
// destination's thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/AtomicSharedPtr.h"
#include "base/RunnableService.h"
#include "data/PrivateKeys.h"
#include "data/Tag.h"
#include "destination/DataEndpoints.h"
#include "destination/DestinationKeys.h"
#include "destination/DestinationOptions.h"
#include "garlic/Garlic.h"

namespace i2p {
namespace util {
class Mapping;
}
namespace data {
class LeaseSet;
class LocalLeaseSet;
class BlindedPublicKey;
class RouterInfo;
}  // namespace data
namespace tunnel {
class TunnelPool;
class InboundTunnel;
class OutboundTunnel;
}  // namespace tunnel
namespace stream {
class Stream;
class StreamingDestination;
}  // namespace stream

namespace client {

constexpr int DESTINATION_CLEANUP_TIMEOUT = 44;            // seconds, plus up to 30
constexpr int DESTINATION_CLEANUP_TIMEOUT_VARIANCE = 30;   // seconds
constexpr int MAX_NUM_FLOODFILLS_PER_REQUEST = 7;
constexpr uint64_t MAX_LEASESET_REQUEST_TIMEOUT = 17000;   // ms, a whole lookup
constexpr int LEASESET_REQUEST_TIMEOUT = 1200;             // ms, one attempt, plus tunnels
constexpr uint64_t LEASESET_EXPIRES_SOON = 5000;           // ms: refreshed before it ends
constexpr int PUBLISH_MIN_INTERVAL = 20;                   // seconds between stores
constexpr int PUBLISH_CONFIRMATION_TIMEOUT = 1400;         // ms, plus tunnels
constexpr int PUBLISH_VERIFICATION_TIMEOUT = 5;            // seconds, plus up to 2
constexpr int PUBLISH_VERIFICATION_TIMEOUT_VARIANCE = 3;
constexpr int PUBLISH_REGULAR_VERIFICATION_INTERVAL = 100;  // seconds
constexpr int MAX_LEASES = 16;
constexpr size_t MAX_DATABASE_STORE_RECORD = 4096;
constexpr uint32_t PUBLISH_NOT_READY_TOKEN = 1;

using RequestComplete = std::function<void(std::shared_ptr<data::LeaseSet>)>;
using StreamRequestComplete = std::function<void(std::shared_ptr<stream::Stream>)>;
using StreamAcceptor = std::function<void(std::shared_ptr<stream::Stream>)>;
// The longest a synchronous CreateStream waits for its lookup.
constexpr int STREAM_REQUEST_TIMEOUT = 20;  // seconds

class LeaseSetDestination : public garlic::GarlicDestination,
                            public std::enable_shared_from_this<LeaseSetDestination> {
 public:
  // One pending lookup of a lease set.
  struct LeaseSetRequest {
    explicit LeaseSetRequest(boost::asio::io_context& service) : requestTimeoutTimer(service) {}
    std::unordered_set<data::IdentHash> excluded;
    uint64_t requestTime = 0;  // ms
    boost::asio::steady_timer requestTimeoutTimer;
    std::list<RequestComplete> requestComplete;
    std::shared_ptr<tunnel::OutboundTunnel> outboundTunnel;
    std::shared_ptr<tunnel::InboundTunnel> replyTunnel;
    std::shared_ptr<const data::BlindedPublicKey> requestedBlindedKey;
    // Every callback once, in order.
    void Complete(std::shared_ptr<data::LeaseSet> ls);
  };

  LeaseSetDestination(boost::asio::io_context& service, bool isPublic, const util::Mapping* params = nullptr);
  ~LeaseSetDestination() override;

  virtual void Start();
  virtual void Stop();
  virtual bool Reconfigure(const util::Mapping& params);

  boost::asio::io_context& GetService() { return m_Service; }
  // Runs f on the destination's service unless posting has been closed. The
  // handlers hold the destination, so one queued after the service's last run
  // would keep it alive from its own queue for ever.
  // Const: a reader that holds the destination as const posts its copy too.
  template <typename F>
  void Post(F&& f) const {
    std::shared_lock<std::shared_mutex> l(m_PostMutex);
    if (!m_PostsClosed) boost::asio::post(m_Service, std::forward<F>(f));
  }
  void SetPostsClosed(bool closed) {
    std::unique_lock<std::shared_mutex> l(m_PostMutex);
    m_PostsClosed = closed;
  }
  std::shared_ptr<garlic::GarlicTunnelPool> GetTunnelPool() const override;
  std::shared_ptr<tunnel::TunnelPool> GetClientTunnelPool() const { return m_Pool; }
  bool IsReady() const;
  const std::string& GetNickname() const { return m_Nickname; }
  bool IsPublic() const { return m_IsPublic; }
  void SetPublic(bool pub) { m_IsPublic = pub; }
  int GetLeaseSetType() const { return m_LeaseSetType; }
  void SetLeaseSetType(int leaseSetType) { m_LeaseSetType = leaseSetType; }
  int GetAuthType() const { return m_AuthType; }
  bool IsEncryptedLeaseSet() const { return m_LeaseSetType == LEASESET_TYPE_ENCRYPTED; }
  bool IsPerClientAuth() const { return m_AuthType > 0; }
  const uint8_t* GetLeaseSetPrivKey() const { return m_LeaseSetPrivKey ? m_LeaseSetPrivKey->data() : nullptr; }

  // Remote lease sets (RemoteLeaseSets.cpp, LeaseSetLookups.cpp).
  std::shared_ptr<data::LeaseSet> FindLeaseSet(const data::IdentHash& ident);
  bool RequestDestination(const data::IdentHash& dest, RequestComplete requestComplete = nullptr);
  bool RequestDestinationWithEncryptedLeaseSet(std::shared_ptr<const data::BlindedPublicKey> dest,
                                               RequestComplete requestComplete = nullptr);
  void CancelDestinationRequest(const data::IdentHash& dest, bool notify = true);
  void CancelDestinationRequestWithEncryptedLeaseSet(std::shared_ptr<const data::BlindedPublicKey> dest,
                                                     bool notify = true);
  size_t GetNumRemoteLeaseSets() const;
  // A copy taken under the lock, for status pages.
  std::unordered_map<data::IdentHash, std::shared_ptr<data::LeaseSet> > GetLeaseSets() const;
  size_t GetNumPendingLookups() const { return m_LeaseSetRequests.size(); }

  // Garlic entry points.
  void ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) override;
  void ProcessDeliveryStatusMessage(std::shared_ptr<I2NPMessage> msg) override;
  bool SubmitSessionKey(const uint8_t* key, const uint8_t* tag) override;
  void SubmitECIESx25519Key(const uint8_t* key, uint64_t tag) override;
  void HandleI2NPMessage(const uint8_t* buf, size_t len) override;
  bool HandleCloveI2NPMessage(I2NPMessageType typeID, const uint8_t* payload, size_t len, uint32_t msgID,
                              garlic::ECIESX25519AEADRatchetSession* from) override;

  // Own lease set (LeaseSetPublishing.cpp).
  std::shared_ptr<const data::LocalLeaseSet> GetLeaseSet() override;
  std::shared_ptr<const data::LocalLeaseSet> GetLeaseSetMt() const;
  void SetLeaseSetUpdated(bool post) override;
  void UpdateLeaseSet();
  void HandleDeliveryStatusMessage(uint32_t msgID);
  uint32_t GetPublishReplyToken() const { return m_PublishReplyToken; }
  // When the floodfill's copy of the own lease set is checked next (or was
  // checked last); on the destination's thread.
  std::chrono::steady_clock::time_point GetPublishVerificationDue() const {
    return m_PublishVerificationTimer.expiry();
  }

 protected:
  void SetLeaseSet(std::shared_ptr<const data::LocalLeaseSet> newLeaseSet);
  virtual void CleanupDestination() {}
  virtual void CreateNewLeaseSet(const std::vector<std::shared_ptr<tunnel::InboundTunnel> >& tunnels) = 0;
  virtual uint16_t GetPreferredCryptoType() const = 0;
  virtual void HandleDataMessage(const uint8_t* buf, size_t len, garlic::ECIESX25519AEADRatchetSession* from) = 0;

  // Lookups (on the destination's thread).
  void RequestLeaseSet(const data::IdentHash& dest, RequestComplete requestComplete,
                       std::shared_ptr<const data::BlindedPublicKey> requestedBlindedKey = nullptr);
  void HandleDatabaseStoreMessage(const uint8_t* buf, size_t len, garlic::ECIESX25519AEADRatchetSession* from);
  void HandleDatabaseSearchReplyMessage(const uint8_t* buf, size_t len);
  void CleanupRemoteLeaseSets();
  void Publish();

 private:
  using Request = std::shared_ptr<LeaseSetRequest>;

  void CreatePool(const LeaseSetDestinationOptions& options);
  void ApplyOptions(const LeaseSetDestinationOptions& options);
  void HandleGarlicQueue();
  void ScheduleCleanup(int seconds);
  void HandleCleanupTimer(const boost::system::error_code& ecode);

  // RemoteLeaseSets.cpp
  std::shared_ptr<data::LeaseSet> StoreRemoteLeaseSet(const data::IdentHash& key, uint8_t storeType,
                                                      const uint8_t* buf, size_t len,
                                                      garlic::ECIESX25519AEADRatchetSession* from);
  std::shared_ptr<data::LeaseSet> UpdateCachedLeaseSet(const data::IdentHash& key,
                                                       std::shared_ptr<data::LeaseSet> cached,
                                                       const uint8_t* buf, size_t len);
  std::shared_ptr<data::LeaseSet> ParseNewLeaseSet(const data::IdentHash& key, uint8_t storeType,
                                                   const uint8_t* buf, size_t len,
                                                   garlic::ECIESX25519AEADRatchetSession* from);
  std::shared_ptr<data::LeaseSet> StoreEncryptedLeaseSet(const data::IdentHash& key, const Request& request,
                                                         const uint8_t* buf, size_t len);
  Request TakeRequest(const data::IdentHash& key);

  // LeaseSetLookups.cpp
  bool SendLeaseSetRequest(const data::IdentHash& dest, std::shared_ptr<const data::RouterInfo> nextFloodfill,
                           Request request);
  void SendNextLeaseSetRequest(const data::IdentHash& key, Request request);
  bool SendToClosestFloodfill(const data::IdentHash& key, const Request& request);
  void HandleRequestTimoutTimer(const boost::system::error_code& ecode, const data::IdentHash& dest,
                                int timeout);
  void EndRequest(const data::IdentHash& key, const Request& request);
  void RefreshLeaseSet(const data::IdentHash& ident);

  // LeaseSetPublishing.cpp
  bool ChooseFloodfillAndTunnels(const data::IdentHash& storeHash, std::shared_ptr<const data::RouterInfo>& floodfill,
                                 std::shared_ptr<tunnel::OutboundTunnel>& outbound,
                                 std::shared_ptr<tunnel::InboundTunnel>& inbound);
  void SendStore(std::shared_ptr<const data::LocalLeaseSet> leaseSet, std::shared_ptr<const data::RouterInfo> floodfill,
                 std::shared_ptr<tunnel::OutboundTunnel> outbound, std::shared_ptr<tunnel::InboundTunnel> inbound);
  void HandlePublishConfirmationTimer(const boost::system::error_code& ecode, int timeout);
  void HandlePublishVerificationTimer(const boost::system::error_code& ecode);
  void HandlePublishDelayTimer(const boost::system::error_code& ecode);
  void ArmConfirmationTimer(int timeout);
  // Empties the excluded set and waits before publishing again; false.
  bool NotReadyToPublish();

  boost::asio::io_context& m_Service;
  mutable std::shared_mutex m_PostMutex;
  bool m_PostsClosed = false;
  mutable std::mutex m_RemoteLeaseSetsMutex;
  std::unordered_map<data::IdentHash, std::shared_ptr<data::LeaseSet> > m_RemoteLeaseSets;
  std::unordered_map<data::IdentHash, Request> m_LeaseSetRequests;
  std::mutex m_IncomingMsgsQueueMutex;
  std::list<std::shared_ptr<I2NPMessage> > m_IncomingMsgsQueue;
  std::shared_ptr<tunnel::TunnelPool> m_Pool;
  mutable std::mutex m_LeaseSetMutex;
  std::shared_ptr<const data::LocalLeaseSet> m_LeaseSet;
  std::atomic<bool> m_IsPublic;
  uint32_t m_PublishReplyToken = 0;
  uint64_t m_LastSubmissionTime = 0;  // seconds
  std::unordered_set<data::IdentHash> m_ExcludedFloodfills;
  boost::asio::steady_timer m_PublishConfirmationTimer, m_PublishVerificationTimer, m_PublishDelayTimer,
      m_CleanupTimer;
  std::string m_Nickname;
  int m_LeaseSetType = DEFAULT_LEASESET_TYPE;
  int m_AuthType = 0;
  std::unique_ptr<std::array<uint8_t, 32> > m_LeaseSetPrivKey;
};

class ClientDestination : public LeaseSetDestination {
 public:
  ClientDestination(boost::asio::io_context& service, const data::PrivateKeys& keys, bool isPublic,
                    const util::Mapping* params = nullptr);
  ~ClientDestination() override;

  void Start() override;
  void Stop() override;

  const data::PrivateKeys& GetPrivateKeys() const { return m_Keys; }
  void Sign(const uint8_t* buf, int len, uint8_t* signature) const { m_Keys.Sign(buf, len, signature); }
  std::shared_ptr<const data::IdentityEx> GetIdentity() const override { return m_Keys.GetPublic(); }
  bool Decrypt(const uint8_t* encrypted, uint8_t* data, uint16_t preferredCrypto) const override;
  bool SupportsEncryptionType(uint16_t keyType) const override;
  const uint8_t* GetEncryptionPublicKey(uint16_t keyType) const override;
  uint16_t GetRatchetsHighestCryptoType() const override;
  uint16_t GetPreferredCryptoType() const override { return m_PreferredCryptoType; }
  const EncryptionKeys& GetEncryptionKeys() const { return m_EncryptionKeys; }
  const StreamingSettings& GetStreamingSettings() const { return m_Streaming; }
  int GetStreamingMaxWindowSize() const { return m_Streaming.maxWindowSize; }
  std::shared_ptr<std::vector<data::IdentHash> > GetAuthKeys() const { return m_AuthKeys; }

  // Endpoints (DataMessages.cpp). Port 0 is the default endpoint.
  std::shared_ptr<stream::StreamingDestination> GetStreamingDestination(uint16_t port = 0) const;
  // Replaces the endpoint of port (port 0: the default one); not started.
  void SetStreamingDestination(uint16_t port, std::shared_ptr<stream::StreamingDestination> endpoint);
  std::shared_ptr<stream::StreamingDestination> RemoveStreamingDestination(uint16_t port);
  // Made on the first call (with 800 ratchet receive tags ahead when none
  // are configured); later calls return it with its first gzip flag and version.
  std::shared_ptr<datagram::DatagramDestination> CreateDatagramDestination(
      bool gzip, datagram::DatagramVersion version);
  std::shared_ptr<datagram::DatagramDestination> GetDatagramDestination() const { return m_DatagramDestination.load(); }
  void SetDatagramDestination(std::shared_ptr<datagram::DatagramDestination> endpoint) {
    m_DatagramDestination.store(std::move(endpoint));
  }
  // The last-port cache: (port, endpoint).
  std::pair<uint16_t, std::shared_ptr<stream::StreamingDestination> > GetLastStreamingDestination() const {
    return {m_LastPort, m_LastStreamingDestination};
  }

  // Streams (ClientStreams.cpp). Failures give an empty stream, never throw.
  // Asynchronous: the callback runs on the destination's thread.
  void CreateStream(StreamRequestComplete streamRequestComplete, const data::IdentHash& dest, uint16_t port = 0);
  void CreateStream(StreamRequestComplete streamRequestComplete, std::shared_ptr<const data::BlindedPublicKey> dest,
                    uint16_t port = 0);
  // At once, through the default endpoint.
  std::shared_ptr<stream::Stream> CreateStream(std::shared_ptr<const data::LeaseSet> remote, uint16_t port = 0);
  // Synchronous, for other threads than the destination's: waits for the
  // lookup at most STREAM_REQUEST_TIMEOUT seconds.
  std::shared_ptr<stream::Stream> CreateStream(const data::IdentHash& dest, uint16_t port = 0);
  std::shared_ptr<stream::Stream> CreateStream(std::shared_ptr<const data::BlindedPublicKey> dest, uint16_t port = 0);
  void SendPing(const data::IdentHash& to);
  void SendPing(std::shared_ptr<const data::BlindedPublicKey> to);
  void AcceptStreams(const StreamAcceptor& acceptor);
  void StopAcceptingStreams();
  bool IsAcceptingStreams() const;
  void AcceptOnce(const StreamAcceptor& acceptor);
  // A new endpoint for port (0 replaces the default one), not started.
  std::shared_ptr<stream::StreamingDestination> CreateStreamingDestination(uint16_t port, bool gzip);
  // Streams of the default and every port endpoint, each table copied under its lock.
  std::vector<std::shared_ptr<stream::Stream> > GetAllStreams() const;
  bool DeleteStream(uint32_t recvStreamID);

  // Replaces the identity in place: sessions dropped, tunnels detached,
  // fresh encryption keys (not written to disk).
  void SetPrivateKeys(const data::PrivateKeys& keys);
  // Adopts keys' offline signature when it is newer (on the destination's thread).
  void UpdateOfflineSignature(const data::PrivateKeys& keys);

  void Acquire() { m_RefCounter++; }
  void Release() { m_RefCounter--; }
  int GetRefCounter() const { return m_RefCounter; }

 protected:
  void CleanupDestination() override;
  void CreateNewLeaseSet(const std::vector<std::shared_ptr<tunnel::InboundTunnel> >& tunnels) override;
  void HandleDataMessage(const uint8_t* buf, size_t len, garlic::ECIESX25519AEADRatchetSession* from) override;

 private:
  void CreateEncryptionKeys(const util::Mapping* params, bool isPublic);
  void CreateLeaseSet1(const std::vector<std::shared_ptr<tunnel::InboundTunnel> >& tunnels);
  void CreateLeaseSet2(const std::vector<std::shared_ptr<tunnel::InboundTunnel> >& tunnels);
  uint64_t NextPublishedTimestamp();
  void RefreshOfflineSignature(const data::PrivateKeys& keys);
  void HandleStreamingData(uint16_t toPort, const uint8_t* buf, size_t len,
                           garlic::ECIESX25519AEADRatchetSession* from);
  std::shared_ptr<stream::Stream> WaitForStream(const std::function<void(StreamRequestComplete)>& request);

  data::PrivateKeys m_Keys;
  EncryptionKeys m_EncryptionKeys;
  uint16_t m_PreferredCryptoType = 0;
  StreamingSettings m_Streaming;
  std::shared_ptr<stream::StreamingDestination> m_StreamingDestination;
  std::map<uint16_t, std::shared_ptr<stream::StreamingDestination> > m_StreamingDestinationsByPorts;
  std::shared_ptr<stream::StreamingDestination> m_LastStreamingDestination;
  uint16_t m_LastPort = 0;
  // Made by the client context's thread (lookups, resolvers) as well as by
  // the destination's own users.
  util::AtomicSharedPtr<datagram::DatagramDestination> m_DatagramDestination;
  std::mutex m_DatagramCreateMutex;
  std::atomic<int> m_RefCounter{0};
  uint64_t m_LastPublishedTimestamp = 0;  // seconds
  std::shared_ptr<std::vector<data::IdentHash> > m_AuthKeys;
};

class RunnableClientDestination : private util::RunnableService, public ClientDestination {
 public:
  RunnableClientDestination(const data::PrivateKeys& keys, bool isPublic, const util::Mapping* params = nullptr);
  ~RunnableClientDestination() override;

  void Start() override;
  void Stop() override;
};

}  // namespace client
}  // namespace i2p

#endif
