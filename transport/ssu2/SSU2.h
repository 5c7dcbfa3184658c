#ifndef TRANSPORT_SSU2_SSU2_H
#define TRANSPORT_SSU2_SSU2_H

// The SSU2 server: the UDP sockets, the "SSU2r" thread that reads datagrams
// in batches and queues them, the dispatch of every datagram on the "SSU2"
// thread to its session (or to a new incoming one), sending for all
// sessions, the session tables and tokens, outgoing connections, and the
// termination, clean-up and resend passes.
//
// The code is split by concern: SSU2.cpp (life cycle, configuration and the
// router-facing side of the session host), SSU2Receive.cpp (sockets,
// receiving, the queue, dispatch and sending), SSU2Tables.cpp (tables,
// tokens, connecting), SSU2Timers.cpp (the periodic passes) and
// SSU2Proxy.cpp (datagrams through a SOCKS5 UDP relay).
//
// Threads: "SSU2r" only reads datagrams and queues them; everything else
// runs on "SSU2". Other threads reach the server through the locked tables
// (sessions by router, pending outgoing sessions, connected recently) and
// through the sessions' SendI2NPMessages.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/MemoryPool.h"
#include "base/RunnableService.h"
#include "transport/TransportServers.h"
#include "transport/ssu2/SSU2ClockSamples.h"
#include "transport/ssu2/SSU2RelayHost.h"
#include "transport/ssu2/SSU2Session.h"
#include "transport/ssu2/SSU2SessionHost.h"

namespace i2p {
namespace transport {

class SSU2ProxyClient;

constexpr size_t SSU2_MAX_RECEIVED_QUEUE_SIZE = 2500;               // packets
constexpr size_t SSU2_STOP_ACCEPTING_NEW_SESSIONS_QUEUE_SIZE = 500;  // packets
// A peer's whole window of the largest datagrams may arrive at once, faster
// than the receive thread reads (and leave at once, faster than the link
// sends): each socket buffer holds one, whatever the bandwidth set. The
// kernel doubles the size asked for and counts each datagram with its own
// overhead (on loopback some 2,300 bytes for one of up to 1500), so the
// window fits with room for other sessions' datagrams.
constexpr int SSU2_SOCKET_MIN_BUFFER_SIZE = static_cast<int>((SSU2_MAX_WINDOW_SIZE + 1) * SSU2_MAX_PACKET_SIZE);
constexpr int SSU2_SOCKET_MAX_BUFFER_SIZE = 4194304;                 // bytes
constexpr size_t SSU2_MIN_RECEIVED_PACKET_SIZE = 40;
constexpr size_t SSU2_MAX_NUM_PACKETS_PER_BATCH = 64;
constexpr int SSU2_TERMINATION_CHECK_TIMEOUT = 23;  // seconds, plus up to 4
constexpr int SSU2_TERMINATION_CHECK_VARIANCE = 5;
constexpr int SSU2_CLEANUP_INTERVAL = 72;           // seconds
constexpr int SSU2_RESEND_CHECK_TIMEOUT = 40;       // ms, plus up to 9
constexpr int SSU2_RESEND_CHECK_VARIANCE = 10;
constexpr int SSU2_RESEND_CHECK_MORE_TIMEOUT = 4;   // ms, plus up to 8, after a busy pass
constexpr int SSU2_RESEND_CHECK_MORE_VARIANCE = 9;
constexpr size_t SSU2_MAX_RESEND_PACKETS = 128;     // a pass that resends more stops early
constexpr uint64_t SSU2_MIN_RESEND_INTERVAL = 40;   // ms since a session's last resend
constexpr uint64_t SSU2_CONNECTED_RECENTLY_LONG = 160;  // seconds
constexpr uint64_t SSU2_CONNECTED_RECENTLY_SHORT = 30;  // seconds
constexpr uint64_t SSU2_PEER_TEST_EXPIRATION_TIMEOUT = 60;  // seconds
constexpr int SSU2_MIN_VERSION_FOR_PEER_TEST = 962;
constexpr size_t SSU2_MAX_NUM_INTRODUCERS = 3;
constexpr uint32_t SSU2_TO_INTRODUCER_SESSION_DURATION = 1800;  // seconds: young enough to be taken
constexpr uint32_t SSU2_TO_INTRODUCER_SESSION_EXPIRATION = 3600;  // seconds: published while younger
constexpr uint32_t SSU2_TO_INTRODUCER_SESSION_KEEP_ALIVE = 4800;  // seconds: kept alive while younger
constexpr int SSU2_KEEP_ALIVE_INTERVAL = 15;  // seconds, plus up to 3, between introducer updates
constexpr int SSU2_KEEP_ALIVE_INTERVAL_VARIANCE = 4;

class SSU2Server : private i2p::util::RunnableServiceWithWork,
                   public SSU2SessionHostWithAEAD,
                   public SSU2RelayHost,
                   public TransportServer {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  // A received datagram: belongs to "SSU2r" until queued, then to "SSU2"
  // until it goes back to the pool.
  struct Packet {
    // Provided, so that the pool's T() does not zero the buffer that each
    // datagram read overwrites.
    Packet() {}

    uint8_t buf[SSU2_MAX_PACKET_SIZE];
    size_t len;
    Endpoint from;
  };
  using Packets = std::list<Packet*>;

  class ReceiveService : public i2p::util::RunnableService {
   public:
    ReceiveService() : RunnableService("SSU2r") {}
    void Start() { StartIOService(); }
    // With wait, the loop runs out of its work first.
    void Stop(bool wait = false) { StopIOService(!wait); }
  };

  SSU2Server();
  ~SSU2Server() override;

  // TransportServer; configuration before Start.
  void Start() override;
  void Stop() override;
  int GetVersion() const override { return m_Version; }
  void SetVersion(int version) override { m_Version = version; }
  void SetLocalAddress(const boost::asio::ip::address& localAddress) override;
  bool Connect(std::shared_ptr<const i2p::data::RouterInfo> router,
               std::shared_ptr<const i2p::data::RouterInfo::Address> address) override {
    return CreateSession(router, address, false);
  }
  // longWindow: 160 seconds (an older entry is erased), else 30.
  bool IsConnectedRecently(const Endpoint& ep, bool longWindow) const override;
  // A SOCKS5 proxy at a literal IP address, before Start: all datagrams then
  // go through its UDP relay. False, and nothing changed, when refused.
  bool SetProxy(const std::string& address, uint16_t port) override;
  bool UsesProxy() const override { return m_UsesProxy; }
  // Any thread: a test with the router as Bob, at once on an established
  // session, else once the session to it is.
  void StartPeerTest(std::shared_ptr<const i2p::data::RouterInfo> router, bool v4) override;

  // Sockets
  bool IsSupported(const boost::asio::ip::address& address) const override;
  uint16_t GetPort(bool v4) const override;  // 0 without a bound socket
  bool IsPublished() const { return m_IsPublished; }
  bool IsSyncClockFromPeers() const override { return m_IsSyncClockFromPeers; }
  bool IsForcedFirewalled(bool v4) const override { return v4 ? m_IsForcedFirewalled4 : m_IsForcedFirewalled6; }

  // Tables. The sessions by router, the pending sessions and the connected-
  // recently table may be read from any thread; the rest belongs to "SSU2".
  bool AddSession(std::shared_ptr<SSU2Session> session) override;
  void AddSessionByRouterHash(std::shared_ptr<SSU2Session> session) override;
  void RemoveSession(uint64_t connID) override;
  void RequestRemoveSession(uint64_t connID) override;  // any thread
  std::shared_ptr<SSU2Session> FindSession(const i2p::data::IdentHash& ident) override;
  bool AddPendingOutgoingSession(std::shared_ptr<SSU2Session> session) override;
  std::shared_ptr<SSU2Session> FindPendingOutgoingSession(const Endpoint& ep) const;
  // True when a session to ep is pending; with peerTest, that session tests
  // once it is established.
  bool CheckPendingOutgoingSession(const Endpoint& ep, bool peerTest);
  bool AddRelay(uint32_t tag, std::shared_ptr<SSU2Session> session) override;
  void RemoveRelay(uint32_t tag) override;
  std::shared_ptr<SSU2Session> FindRelaySession(uint32_t tag) override;  // established only
  bool AddPeerTest(uint32_t nonce, std::shared_ptr<SSU2Session> session, uint64_t ts) override;
  std::shared_ptr<SSU2Session> GetPeerTest(uint32_t nonce) override;  // the entry goes
  bool AddRequestedPeerTest(uint32_t nonce, std::shared_ptr<SSU2Session> session, uint64_t ts) override;
  std::shared_ptr<SSU2Session> GetRequestedPeerTest(uint32_t nonce) override;  // the entry goes
  // An established session, of version 0.9.62 or later, whose peer tests
  // over one of the transport bits, to another router than excluded.
  std::shared_ptr<SSU2Session> GetRandomPeerTestSession(uint8_t transports,
                                                        const i2p::data::IdentHash& excluded) override;
  void AddConnectedRecently(const Endpoint& ep, uint64_t ts) override;
  bool IsInTouchWith(const Endpoint& ep) const override;  // "SSU2"
  // Any thread. True when a connection attempt was started, or one to the
  // router is under way already (a session to it that has not begun to
  // close, or our attempt to its endpoint, pending): either reports its end.
  bool CreateSession(std::shared_ptr<const i2p::data::RouterInfo> router,
                     std::shared_ptr<const i2p::data::RouterInfo::Address> address, bool peerTest);
  // A copy of the sessions by connection ID, made on "SSU2"; sessions is
  // written when the future is ready.
  std::future<void> GetSSU2Sessions(std::map<uint64_t, std::shared_ptr<SSU2Session> >& sessions);
  // Datagrams our code let go, counted since the start (any thread): read
  // from the socket but not queued, the queue being full; handed to the
  // socket but not taken (it would block, or failed).
  struct Losses {
    uint64_t queueFull = 0, unsent = 0;
  };
  Losses GetLosses() const { return {m_QueueFullDrops.load(), m_UnsentDatagrams.load()}; }

  // Tokens
  uint64_t FindOutgoingToken(const Endpoint& ep) override;
  void UpdateOutgoingToken(const Endpoint& ep, uint64_t token, uint32_t exp) override;
  uint64_t GetIncomingToken(const Endpoint& ep) override;
  std::pair<uint64_t, uint32_t> NewIncomingToken(const Endpoint& ep) override;

  // SSU2SessionHost
  boost::asio::io_context& GetService() override { return GetIOService(); }
  std::mt19937& GetRng() override { return m_Rng; }
  const uint8_t* GetIntroKey() const override;
  i2p::crypto::X25519Keys& GetStaticKeys() override;
  const i2p::data::PrivateKeys& GetPrivateKeys() const override;
  const i2p::data::IdentHash& GetIdentHash() const override;
  int GetNetID() const override;
  std::shared_ptr<const i2p::data::RouterInfo::Address> GetLocalAddress(bool v4) const override;
  std::shared_ptr<i2p::data::RouterInfo::Buffer> CopyRouterInfoBuffer() const override;
  bool AcceptsTunnels() const override;
  bool IsFirewalled(bool v4) const override;
  std::shared_ptr<i2p::crypto::X25519Keys> GetNextX25519KeysPair() override;
  int GetRouterError(bool v4) const override;
  void SetRouterError(bool v4, int error) override;
  bool IsTesting(bool v4) const override;
  void UpdateAddress(const boost::asio::ip::address& host) override;
  bool IsMaxNumIntroducers(bool v4) const override;
  void AdjustTimeOffset(int64_t offset, std::shared_ptr<const i2p::data::IdentityEx> ident) override;
  void Send(const uint8_t* header, size_t headerLen, const uint8_t* payload, size_t payloadLen,
            const Endpoint& to) override;
  void Send(const uint8_t* header, size_t headerLen, const uint8_t* headerX, size_t headerXLen,
            const uint8_t* payload, size_t payloadLen, const Endpoint& to) override;
  std::shared_ptr<const i2p::data::RouterInfo> AddRouterInfo(const uint8_t* buf, size_t len) override;
  std::shared_ptr<const i2p::data::RouterInfo> FindRouter(const i2p::data::IdentHash& ident) override;
  void SetRouterUnreachable(const i2p::data::IdentHash& ident) override;
  void AddBan(const boost::asio::ip::address& address) override;
  void MarkRouterDuplicated(const i2p::data::IdentHash& ident) override;
  void SetLastEndpoint(const std::shared_ptr<const i2p::data::RouterInfo>& router, const Endpoint& ep) override;
  bool IsInReservedRange(const boost::asio::ip::address& address) const override;
  void PeerConnected(std::shared_ptr<SSU2Session> session) override;
  void PeerDisconnected(std::shared_ptr<SSU2Session> session) override;
  void UpdatePeerParams(std::shared_ptr<const i2p::data::RouterInfo> router) override;
  void UpdateSentBytes(uint64_t numBytes) override;
  void UpdateReceivedBytes(uint64_t numBytes) override;
  SSU2RelayHost* GetRelayHost() override { return this; }

  // SSU2RelayHost (SSU2ServerRelay.cpp)
  void RescheduleIntroducersUpdateTimer(bool v4) override;
  std::shared_ptr<const i2p::data::RouterInfo> FindRouterToForward(const i2p::data::IdentHash& ident) override;
  int GetRouterStatus(bool v4) const override;
  void SetRouterStatus(bool v4, int status) override;
  void SetTesting(bool v4, bool testing) override;

  // Introducers of our own router while a family is firewalled: up to
  // count established outgoing sessions younger than 1800 seconds that gave
  // us a relay tag, of routers not excluded, offering SSU2 of the family.
  std::vector<std::shared_ptr<SSU2Session> > FindIntroducers(size_t count, bool v4,
                                                            const std::unordered_set<i2p::data::IdentHash>& excluded);
  void UpdateIntroducers(bool v4);

 protected:
  using Timer = boost::asio::steady_timer;
  using RunnableService::IsRunning;

  // Sockets and the receive path ("SSU2r")
  boost::asio::ip::udp::socket& OpenSocket(const Endpoint& localEndpoint);
  void Receive(boost::asio::ip::udp::socket& socket);
  void HandleReceivedFrom(const boost::system::error_code& ecode, size_t bytesTransferred, Packet* packet,
                          boost::asio::ip::udp::socket& socket);
  // A batch is lost whole while the queue is full; a single datagram never.
  virtual void InsertToReceivedPacketsQueue(Packet* packet);
  virtual void InsertToReceivedPacketsQueue(Packets& packets);
  Packet* NewPacket() { return m_PacketsPool.AcquireMt(); }
  size_t GetReceivedPacketsQueueSize() const;

  // Dispatch ("SSU2")
  void HandleReceivedPacketsQueue();
  void ProcessNextPacket(uint8_t* buf, size_t len, const Endpoint& sender);
  // The session that a datagram from an unknown peer may open.
  virtual std::shared_ptr<SSU2Session> CreateIncomingSession();
  // On "SSU2": asks an introducer of the session's address to introduce
  // it, connecting to the introducer first when needed.
  void ConnectThroughIntroducer(std::shared_ptr<SSU2Session> session);
  // The router context's and network database's side of the introducers,
  // replaced in tests.
  virtual bool AddOwnIntroducer(const i2p::data::RouterInfo::Introducer& introducer, bool v4);
  virtual void RemoveOwnIntroducer(const i2p::data::IdentHash& ident, bool v4);
  virtual void UpdateOwnIntroducer(const i2p::data::IdentHash& ident, bool v4, uint32_t tag, uint32_t exp);
  virtual void ClearOwnIntroducers(bool v4);
  virtual std::shared_ptr<const i2p::data::RouterInfo> GetRandomIntroducer(
      bool v4, const std::unordered_set<i2p::data::IdentHash>& excluded);
  virtual void RequestRouter(const i2p::data::IdentHash& ident);

  // Periodic passes ("SSU2")
  void ScheduleTermination();
  void HandleTerminationTimer(const boost::system::error_code& ecode);
  void ScheduleCleanup();
  void HandleCleanupTimer(const boost::system::error_code& ecode);
  void ScheduleResend(bool more);
  void HandleResendTimer(const boost::system::error_code& ecode);
  void ScheduleIntroducersUpdateTimer(bool v4);
  void HandleIntroducersUpdateTimer(const boost::system::error_code& ecode, bool v4);

  // Through the proxy ("SSU2"; SSU2Proxy.cpp)
  void ConnectToProxy();
  void StopProxy();
  // ssu2.mtu4 or ssu2.mtu6 at most, less the relay's header.
  void SetProxyMTU(const i2p::data::RouterInfo::Address& address);
  void ProxyAssociated(const Endpoint& relay);
  void ProxyLost();
  // The UDP socket failed: a new association at once.
  void HandleProxyReceiveError();
  void SendHeldForProxy();
  void SendThroughProxy(const uint8_t* header, size_t headerLen, const uint8_t* headerX, size_t headerXLen,
                        const uint8_t* payload, size_t payloadLen, const Endpoint& to);
  // One datagram from the socket: dropped unless the relay sent it, then
  // passed on without the relay's header, from the peer the header names.
  void ProcessNextPacketFromProxy(uint8_t* buf, size_t len, const Endpoint& from);

  ReceiveService m_ReceiveService;
  boost::asio::ip::udp::socket m_SocketV4, m_SocketV6;
  boost::asio::ip::address m_AddressV4, m_AddressV6;
  std::unordered_map<uint64_t, std::shared_ptr<SSU2Session> > m_Sessions;
  std::unordered_map<i2p::data::IdentHash, std::weak_ptr<SSU2Session> > m_SessionsByRouterHash;
  // the session of a crossing that is not in the table above, which takes
  // the entry over when the other one ends; under the same mutex
  std::unordered_map<i2p::data::IdentHash, std::weak_ptr<SSU2Session> > m_CrossingSessions;
  mutable std::mutex m_SessionsByRouterHashMutex;
  std::map<Endpoint, std::shared_ptr<SSU2Session> > m_PendingOutgoingSessions;
  mutable std::mutex m_PendingOutgoingSessionsMutex;
  std::map<Endpoint, std::pair<uint64_t, uint32_t> > m_IncomingTokens, m_OutgoingTokens;  // token, expiry
  std::unordered_map<uint32_t, std::weak_ptr<SSU2Session> > m_Relays;
  std::unordered_map<uint32_t, std::pair<std::weak_ptr<SSU2Session>, uint64_t> > m_PeerTests;
  i2p::util::MemoryPoolMt<Packet> m_PacketsPool;
  Timer m_TerminationTimer, m_CleanupTimer, m_ResendTimer, m_IntroducersUpdateTimer, m_IntroducersUpdateTimerV6;
  std::shared_ptr<SSU2Session> m_LastSession;
  bool m_IsPublished = true;
  bool m_IsSyncClockFromPeers = true;
  std::mt19937 m_Rng;
  mutable std::map<Endpoint, uint64_t> m_ConnectedRecently;  // seconds
  mutable std::mutex m_ConnectedRecentlyMutex;
  std::map<Endpoint, uint64_t> m_SentRecently;  // seconds of the last datagram sent there; "SSU2" only
  std::unordered_map<uint32_t, std::pair<std::weak_ptr<SSU2Session>, uint64_t> > m_RequestedPeerTests;
  Packets m_ReceivedPacketsQueue;
  std::atomic<uint64_t> m_QueueFullDrops{0}, m_UnsentDatagrams{0};
  mutable std::mutex m_ReceivedPacketsQueueMutex;
  bool m_IsForcedFirewalled4 = false, m_IsForcedFirewalled6 = false;
  int m_Version = 2;
  SSU2ClockSamples m_ClockSamples;
  bool m_UsesProxy = false;
  std::unique_ptr<SSU2ProxyClient> m_Proxy;
  std::optional<Endpoint> m_ProxyRelay;  // known once the socket reads
  // Datagrams sent while a proxy is set but its relay is not yet known (a
  // first handshake packet the router sends as it starts): sent once it is,
  // dropped when the association is lost. "SSU2" only.
  std::vector<std::pair<std::vector<uint8_t>, Endpoint> > m_HeldForProxy;
  uint16_t m_ProxyLocalPort = 0;
  bool m_ProxySocketRequested = false;  // since the last close
  uint64_t m_ProxyAssociation = 0;  // a socket opened for an earlier one is not used
  // Ours per family: the published first, then older ones kept for reuse.
  std::list<std::pair<i2p::data::IdentHash, uint32_t> > m_Introducers, m_IntroducersV6;  // router, relay tag

 private:
  // Which of two sessions to one router is filed when the second comes:
  // empty when the newcomer replaces the old one (SSU2Tables.cpp).
  static std::shared_ptr<SSU2Session> KeptOfCrossing(const std::shared_ptr<SSU2Session>& oldSession,
                                                     const std::shared_ptr<SSU2Session>& newcomer);
  // Asks every session to end with the shutdown reason.
  void TerminateAll();
  void ClearTables();
};

}  // namespace transport
}  // namespace i2p

#endif
