/*
 * Sessions work against the NTCP2SessionHost overrides, which give them both loops, a random
 * generator for each loop, and calls that change the session tables, router records and bans. An
 * incoming session asks AddNTCP2Session for its place once the peer's record is admitted, then
 * reports PeerConnected; on ending, a session calls RemoveNTCP2Session and, unless it was refused,
 * PeerDisconnected. The generators carry no lock, so each belongs to the thread of its own loop.
 * Proxy, local address and version are settled before Start.
 */
#ifndef TRANSPORT_NTCP2_SERVER_H
#define TRANSPORT_NTCP2_SERVER_H

// The owner of every NTCP2 session: the "NTCP2" loop for sockets and the
// "NTCP2e" loop for handshake cryptography, the listeners, the table of
// accepted connections still in their handshake (one per source address),
// the table of established sessions by router, outgoing connections (direct
// or through a SOCKS5 or HTTP proxy) and the round that ends idle sessions.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/RunnableService.h"
#include "transport/NTCP2Session.h"
#include "transport/NTCP2SessionHost.h"
#include "transport/TransportServers.h"

namespace i2p {
namespace transport {

constexpr int NTCP2_CONNECT_TIMEOUT = 25;                // seconds
constexpr int NTCP2_CONNECTING_TERMINATION_TIMEOUT = 50;  // seconds
constexpr int NTCP2_TERMINATION_CHECK_TIMEOUT = 28;       // plus up to 4 seconds
constexpr int NTCP2_TERMINATION_CHECK_VARIANCE = 5;
constexpr int NTCP2_LISTEN_BACKLOG = 128;

class NTCP2Server : private i2p::util::RunnableServiceWithWork,
                    public NTCP2SessionHostWithAEAD,
                    public TransportServer {
 public:
  // The numbers matter: the int overload of UseProxy casts straight to this type, so a caller
  // passing plain integers depends on them.
  enum ProxyType { eNoProxy = 0, eSocksProxy = 1, eHTTPProxy = 2 };

  // A second service with its own thread keeps key agreement and message building from holding up
  // socket work. The using declarations make the inherited calls public, so that the owning server
  // can start, stop and post to it.
  class EstablisherService : public i2p::util::RunnableServiceWithWork {
   public:
    explicit EstablisherService(uint32_t seed) : RunnableServiceWithWork("NTCP2e"), m_Rng(seed) {}
    // Every draw changes the generator's state and nothing locks it, so call this on the "NTCP2e"
    // loop, as SendSessionRequest and SendSessionCreated do.
    std::mt19937& GetRng() { return m_Rng; }
    using RunnableService::GetIOService;
    using RunnableService::IsRunning;
    using RunnableService::StartIOService;
    using RunnableService::StopIOService;

   private:
    std::mt19937 m_Rng;
  };

  NTCP2Server();
  ~NTCP2Server() override;

  // Configuration, before Start.
  void UseProxy(ProxyType type, const std::string& address, uint16_t port, const std::string& user,
                const std::string& password);
  void UseProxy(int type, const std::string& address, uint16_t port, const std::string& user,
                const std::string& password) override {
    // The cast selects the enum overload; with the plain int this would call itself again. The
    // value isn't range checked, so the caller must pass 0, 1 or 2.
    UseProxy(static_cast<ProxyType>(type), address, port, user, password);
  }
  void SetLocalAddress(const boost::asio::ip::address& localAddress) override;
  void SetVersion(int version) override { m_Version = version; }
  int GetVersion() const override { return m_Version; }
  bool UsingProxy() const { return m_ProxyType != eNoProxy; }
  bool UsesProxy() const override { return UsingProxy(); }

  void Start() override;
  void Stop() override;

  bool Connect(std::shared_ptr<const i2p::data::RouterInfo> router,
               std::shared_ptr<const i2p::data::RouterInfo::Address> address) override;
  void Connect(std::shared_ptr<NTCP2Session> session);
  void ConnectWithProxy(std::shared_ptr<NTCP2Session> session);

  // A copy, safe to read from any thread.
  std::map<i2p::data::IdentHash, std::shared_ptr<NTCP2Session> > GetNTCP2Sessions() const;
  size_t GetNumPendingIncoming() const;

  // NTCP2SessionHost
  boost::asio::io_context& GetService() override { return GetIOService(); }
  boost::asio::io_context& GetEstablisherService() override { return m_EstablisherService.GetIOService(); }
  // For the "NTCP2" loop alone; a handshake step running on the other loop has to post back before
  // it draws from this.
  std::mt19937& GetRng() override { return m_Rng; }
  std::mt19937& GetEstablisherRng() override { return m_EstablisherService.GetRng(); }
  std::shared_ptr<const NTCP2LocalRouter> GetLocalRouter() const override;
  // False makes an incoming session terminate instead of becoming established.
  bool AddNTCP2Session(std::shared_ptr<NTCP2Session> session, bool incoming) override;
  // Terminate calls this for any ending session, including one whose handshake failed before it
  // was added by router.
  void RemoveNTCP2Session(std::shared_ptr<NTCP2Session> session) override;
  // Returns the record now held, which the session compares with the one it received; null ends
  // the session.
  std::shared_ptr<const i2p::data::RouterInfo> AddRouterInfo(const uint8_t* buf, size_t len) override;
  // Called from the "NTCP2e" thread when SessionCreated can't be processed.
  void SetRouterUnreachable(const i2p::data::IdentHash& ident) override;
  bool IsRouterDuplicated(const i2p::data::RouterInfo& held) override;
  void MarkRouterDuplicated(const i2p::data::IdentHash& ident) override;
  void AddBan(const boost::asio::ip::address& address) override;
  void PeerConnected(std::shared_ptr<NTCP2Session> session) override;
  void UpdatePeerParams(std::shared_ptr<const i2p::data::RouterInfo> router) override;
  // Can come without an earlier PeerConnected, since a failed handshake also ends in Terminate.
  void PeerDisconnected(std::shared_ptr<NTCP2Session> session) override;
  void UpdateSentBytes(uint64_t numBytes) override;
  void UpdateReceivedBytes(uint64_t numBytes) override;


 private:
  using Timer = boost::asio::steady_timer;

  void Listen(const i2p::data::RouterInfo::Address& address);
  void Accept(bool v6, std::shared_ptr<NTCP2Session> session = nullptr);
  void HandleAccept(bool v6, std::shared_ptr<NTCP2Session> session, const boost::system::error_code& error);
  bool AdmitIncoming(bool v6, std::shared_ptr<NTCP2Session>& session);
  void StartConnecting(std::shared_ptr<NTCP2Session> session, bool viaProxy);
  void HandleConnect(const boost::system::error_code& ecode, std::shared_ptr<NTCP2Session> session,
                     std::shared_ptr<Timer> timer);
  void HandleProxyConnect(const boost::system::error_code& ecode, std::shared_ptr<NTCP2Session> session,
                          std::shared_ptr<Timer> timer);
  void ScheduleTermination();
  void HandleTerminationTimer(const boost::system::error_code& ecode);
  void TerminateAll();

  // Members go in reverse order of declaration and before the base classes, so the sessions in the
  // tables are released before the base that provides GetIOService, on which their sockets were
  // made.
  Timer m_TerminationTimer;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_NTCP2Acceptor, m_NTCP2V6Acceptor;
  mutable std::mutex m_SessionsMutex;  // the console reads the tables from its own thread
  std::map<i2p::data::IdentHash, std::shared_ptr<NTCP2Session> > m_NTCP2Sessions;
  // The key has no port, so two connections from one address compete for the same entry.
  std::map<boost::asio::ip::address, std::shared_ptr<NTCP2Session> > m_PendingIncomingSessions;
  ProxyType m_ProxyType = eNoProxy;
  std::string m_ProxyAddress, m_ProxyAuthorization;
  uint16_t m_ProxyPort = 0;
  boost::asio::ip::tcp::resolver m_Resolver;
  std::optional<boost::asio::ip::tcp::endpoint> m_ProxyEndpoint;
  std::shared_ptr<boost::asio::ip::tcp::endpoint> m_Address4, m_Address6, m_YggdrasilAddress;
  std::mt19937 m_Rng;
  EstablisherService m_EstablisherService;
  // At 2 an outgoing session ignores the version in the peer's address; above 2 it takes that
  // version over.
  int m_Version = 2;
};

}  // namespace transport
}  // namespace i2p

#endif
