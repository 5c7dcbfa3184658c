#ifndef CLIENT_UDP_TUNNEL_H
#define CLIENT_UDP_TUNNEL_H

// UDP traffic of local programs carried through the overlay as datagrams of
// a client destination.
//
// A server tunnel receives datagrams on one port of its destination and
// relays each remote peer's traffic to one local UDP service through a
// socket of its own per peer (UDPSession), so that the service sees every
// peer as a distinct local address and port; the service's answers go back
// to that peer. A client tunnel listens on one local UDP endpoint and sends
// everything to one remote destination and port; answers go back to the
// local program they belong to, told apart by its source port.
//
// Threads: sockets, timers and the datagram receivers run on the
// destination's thread; Start, Stop and ExpireStale come from the client
// context; a client tunnel's resolver runs on a thread of its own and posts
// the resolved hash to the destination's thread. Tunnels and sessions are
// owned by shared pointers (std::make_shared): receivers and completions
// reach them through weak references.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/ServiceSources.h"
#include "client/UDPConnection.h"
#include "data/Tag.h"

namespace i2p {
namespace data {
class IdentityEx;
}
namespace client {

class ClientDestination;

constexpr uint64_t UDP_SESSION_TIMEOUT = 120000;  // ms a server session may stay idle

// What the console shows of one peer of a UDP tunnel.
struct DatagramSessionInfo {
  std::string Name;
  std::shared_ptr<const data::IdentHash> LocalIdent;
  std::shared_ptr<const data::IdentHash> RemoteIdent;
  std::shared_ptr<const data::IdentHash> CurrentIBGW;
  std::shared_ptr<const data::IdentHash> CurrentOBEP;
};

// One remote peer of a server tunnel, with its own socket towards the service.
class UDPSession : public UDPConnection {
 public:
  UDPSession(boost::asio::ip::udp::endpoint localEndpoint, const std::shared_ptr<ClientDestination>& localDestination,
             const data::IdentHash& ident, uint16_t ourPort, uint16_t theirPort);
  ~UDPSession() override;

  void Receive();
  // The payload of a datagram from the peer, to the service (on the
  // destination's thread).
  void SendToService(const uint8_t* buf, size_t len, const boost::asio::ip::udp::endpoint& service);
  void HandleOptions(const util::Mapping& options);
  bool IsRawDatagramFromPeer();
  bool IsIdle(uint64_t now, uint64_t idleLimit) const;
  bool IsPeer(const data::IdentHash& ident) const;  // the first 8 bytes
  const data::IdentHash& GetPeer() const { return GetRemoteIdentity(); }
  boost::asio::ip::udp::endpoint GetLocalEndpoint() const;
  uint16_t GetLocalPort() const { return m_LocalPort; }
  uint16_t GetRemotePort() const { return m_RemotePort; }

 private:
  void HandleReceived(const boost::system::error_code& ecode, std::size_t len);

  boost::asio::ip::udp::socket m_IPSocket;
  boost::asio::ip::udp::endpoint m_SenderEndpoint;  // of the last packet read
  std::atomic<uint64_t> m_LastActivity;              // ms
  uint16_t m_LocalPort, m_RemotePort;
  std::vector<uint8_t> m_Buffer;
};

class I2PUDPServerTunnel : public std::enable_shared_from_this<I2PUDPServerTunnel> {
 public:
  I2PUDPServerTunnel(const std::string& name, std::shared_ptr<ClientDestination> localDestination,
                     const boost::asio::ip::address& localAddress, const boost::asio::ip::udp::endpoint& forwardTo,
                     uint16_t inPort, bool gzip);
  ~I2PUDPServerTunnel();
  I2PUDPServerTunnel(const I2PUDPServerTunnel&) = delete;
  I2PUDPServerTunnel& operator=(const I2PUDPServerTunnel&) = delete;

  void Start();
  void Stop();
  // Drops the sessions idle for idleLimit ms or more.
  void ExpireStale(uint64_t idleLimit = UDP_SESSION_TIMEOUT);

  void SetUniqueLocal(bool isUniqueLocal = true) { m_IsUniqueLocal = isUniqueLocal; }
  const std::string& GetName() const { return m_Name; }
  std::shared_ptr<ClientDestination> GetLocalDestination() const { return m_LocalDest; }
  std::vector<std::shared_ptr<DatagramSessionInfo> > GetSessions();
  size_t GetNumSessions() const;

  bool IsUpdated() const { return m_IsUpdated; }
  void SetUpdated(bool updated) { m_IsUpdated = updated; }

 private:
  friend class UDPServerTunnelTestAccess;

  void HandleRecvFromI2P(const data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                         size_t len, const util::Mapping* options);
  void HandleRecvFromI2PRaw(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len);
  std::shared_ptr<UDPSession> ObtainUDPSession(const data::IdentityEx& from, uint16_t localPort,
                                               uint16_t remotePort);
  std::shared_ptr<UDPSession> FindUDPSession(uint16_t fromPort, uint16_t toPort);

  bool m_IsUniqueLocal = true;
  const std::string m_Name;
  boost::asio::ip::address m_LocalAddress;
  boost::asio::ip::udp::endpoint m_RemoteEndpoint;
  mutable std::mutex m_SessionsMutex;
  std::unordered_map<uint32_t, std::shared_ptr<UDPSession> > m_Sessions;  // (their port << 16) | our port
  std::shared_ptr<ClientDestination> m_LocalDest;
  std::shared_ptr<UDPSession> m_LastSession;  // on the destination's thread
  uint16_t m_InPort;
  bool m_Gzip;
  std::atomic<bool> m_IsUpdated{true};
};

class I2PUDPClientTunnel : public UDPConnection {
 public:
  I2PUDPClientTunnel(const std::string& name, const std::string& remoteDest,
                     const boost::asio::ip::udp::endpoint& localEndpoint,
                     std::shared_ptr<ClientDestination> localDestination, uint16_t remotePort, bool gzip,
                     datagram::DatagramVersion datagramVersion);
  ~I2PUDPClientTunnel() override;

  void Start() override;
  void Stop() override;

  void SetKeepAliveInterval(uint32_t keepAliveInterval);  // seconds; 0: none
  // The tunnel is stopped before and started after.
  void SetLocalDestination(std::shared_ptr<ClientDestination> dest);
  const std::string& GetName() const { return m_Name; }
  std::shared_ptr<ClientDestination> GetLocalDestination() const;
  const boost::asio::ip::udp::endpoint& GetLocalEndpoint() const { return m_LocalEndpoint; }
  bool IsLocalDestination(const data::IdentHash& destination) const;
  std::vector<std::shared_ptr<DatagramSessionInfo> > GetSessions() { return {}; }

  bool IsUpdated() const { return m_IsUpdated; }
  void SetUpdated(bool updated) { m_IsUpdated = updated; }
  // Where the remote name is resolved: the default sources' resolver unless
  // set (before Start); none resolves literal addresses only.
  void SetNameResolver(NameResolver* names) { m_Names = names; }

 private:
  friend class UDPClientTunnelTestAccess;

  // A local program: its endpoint and last traffic (ms).
  using UDPConvo = std::pair<boost::asio::ip::udp::endpoint, uint64_t>;
  using Socket = boost::asio::ip::udp::socket;

  void RecvFromLocal(const std::shared_ptr<Socket>& socket);
  void HandleRecvFromLocal(const std::shared_ptr<Socket>& socket, const boost::system::error_code& ec,
                           std::size_t transferred, bool keepAlive = false);
  void ForwardLocal(Socket& socket, std::size_t transferred);
  std::shared_ptr<UDPConvo> ObtainConvo(const boost::asio::ip::udp::endpoint& sender);
  void HandleRecvFromI2P(const data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                         size_t len, const util::Mapping* options);
  void HandleRecvFromI2PRaw(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len);
  void DeliverToLocal(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len);
  void TryResolving(boost::asio::io_context& service);
  void ScheduleKeepAliveTimer();
  void HandleKeepAliveTimer(const std::shared_ptr<boost::asio::steady_timer>& timer);

  const std::string m_Name;
  std::mutex m_SessionsMutex;
  std::unordered_map<uint16_t, std::shared_ptr<UDPConvo> > m_Sessions;  // by the program's port
  const std::string m_RemoteName;
  NameResolver* m_Names;
  std::shared_ptr<ClientDestination> m_LocalDest;  // under the connection lock
  const boost::asio::ip::udp::endpoint m_LocalEndpoint;
  std::unique_ptr<std::thread> m_ResolveThread;
  std::shared_ptr<Socket> m_LocalSocket;  // the current one; replaced at each start
  boost::asio::ip::udp::endpoint m_RecvEndpoint;
  std::vector<uint8_t> m_RecvBuff;
  uint16_t m_RemotePort;
  uint16_t m_LastPort = 0;
  std::atomic<bool> m_cancel_resolve{false};
  std::mutex m_ResolveMutex;  // wakes the resolver's pause when stopping
  std::condition_variable m_ResolveWait;
  bool m_Gzip;
  datagram::DatagramVersion m_DatagramVersion;
  std::shared_ptr<UDPConvo> m_LastSession;
  uint32_t m_KeepAliveInterval = 0;  // seconds
  std::shared_ptr<boost::asio::steady_timer> m_KeepAliveTimer;
  std::atomic<bool> m_IsUpdated{true};
};

}  // namespace client
}  // namespace i2p

#endif
