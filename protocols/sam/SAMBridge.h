#ifndef PROTOCOLS_SAM_SAM_BRIDGE_H
#define PROTOCOLS_SAM_SAM_BRIDGE_H

// The SAM bridge: its TCP listener and UDP port, the registry of sessions
// and that of open connections, its thread "SAM", and the clean-up of
// closed sessions.
//
// Threads: everything the bridge does runs on "SAM", where in single-thread
// mode the session destinations run as well; otherwise each destination has
// a thread of its own, and what it reports to the bridge goes through the
// bridge's gate, which drops the work once the bridge has stopped. The sessions lock
// guards the session registry, the sockets lock the connection registry;
// the two are never held together, nor while a session, a destination or a
// connection is called. Other threads (console, control interface,
// destinations) use only FindSession, GetSessions, ListSockets and the
// connections' GetSocketType and GetSocket, and let go of what they copied
// before the bridge is destroyed.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/RunnableService.h"
#include "client/ClientFrontEnds.h"
#include "protocols/sam/SAMProtocol.h"

namespace i2p {
namespace util {
class AcceptLoop;
class Mapping;
}  // namespace util
namespace client {

class ClientDestination;
class SAMSession;
class SAMSocket;

// Hands work to "SAM" from any thread until the bridge stops: what may
// outlive the bridge (a destination's lookup) holds this, not the bridge.
class SAMBridgeGate {
 public:
  explicit SAMBridgeGate(boost::asio::io_context& service) : m_Service(&service) {}
  // False, and f dropped, once closed.
  bool Post(std::function<void()> f);
  // Whether this thread runs the bridge's loop now.
  bool IsHere();
  void Close();

 private:
  std::mutex m_Mutex;
  boost::asio::io_context* m_Service;
};

class SAMBridge : private util::RunnableService, public FrontEndServer {
 public:
  using Sessions = std::map<std::string, std::shared_ptr<SAMSession>, std::less<> >;

  // Binds both ports (a UDP port of 0: the TCP port minus one, in 16 bits);
  // throws when the address does not parse or a port cannot be bound.
  SAMBridge(const std::string& address, uint16_t portTCP, uint16_t portUDP, bool singleThread);
  ~SAMBridge() override;

  void Start() override;
  // Closes every session's connections on "SAM", ends the thread, then
  // stops the destinations that ran there and lets go of what is left.
  void Stop() override;

  boost::asio::io_context& GetService() { return GetIOService(); }
  bool IsSingleThread() const { return m_IsSingleThread; }
  boost::asio::ip::tcp::endpoint GetTCPEndpoint() const;
  const boost::asio::ip::udp::endpoint& GetUDPEndpoint() const { return m_DatagramEndpoint; }

  // A session as the registry holds it: its last reference, wherever it
  // goes, destroys it on the bridge's loop while that runs.
  std::shared_ptr<SAMSession> Own(SAMSession* session);
  // destination: the private keys in base64, or empty for new ones.
  std::shared_ptr<SAMSession> CreateSession(std::string_view name, SAMSessionType type, std::string_view destination,
                                            const util::Mapping& params);
  void CloseSession(std::string_view name);
  std::shared_ptr<SAMSession> FindSession(std::string_view name) const;
  bool AddSession(std::shared_ptr<SAMSession> session);
  Sessions GetSessions() const;

  std::list<std::shared_ptr<SAMSocket> > ListSockets(std::string_view name) const;
  void AddSocket(std::shared_ptr<SAMSocket> socket);
  void RemoveSocket(const std::shared_ptr<SAMSocket>& socket);

  // One datagram of the buffers' bytes from the UDP port; throws on failure.
  size_t SendTo(const std::vector<boost::asio::const_buffer>& buffers, const boost::asio::ip::udp::endpoint& endpoint);
  bool ResolveSignatureType(std::string_view text, uint16_t& type) const;

  // Whether destination runs on the bridge's loop.
  bool RunsOnBridge(ClientDestination& destination);
  // Runs f where destination's tables may be touched: at once on the
  // bridge's loop, else posted to the destination's thread.
  void RunOnDestination(const std::shared_ptr<ClientDestination>& destination, std::function<void()> f);
  std::shared_ptr<SAMBridgeGate> GetGate() const { return m_Gate; }

 private:
  friend class SAMBridgeTestAccess;
  void HandleAccepted(boost::asio::ip::tcp::socket socket);
  void ReceiveDatagram();
  // SAMDatagrams.cpp
  void HandleReceivedDatagram(const boost::system::error_code& ecode, size_t bytes);
  void HandleUDPDatagram(std::string_view bytes);
  void ScheduleSessionCleanupTimer(std::shared_ptr<SAMSession> session);
  void HandleSessionCleanupTimer(const boost::system::error_code& ecode, std::shared_ptr<SAMSession> session,
                                 std::shared_ptr<boost::asio::steady_timer> timer);
  // Runs f on "SAM" and waits for it; at once when the thread does not run.
  void RunOnBridge(const std::function<void()>& f);
  void ReleaseAfterStop();

  const bool m_IsSingleThread;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> m_Acceptor;
  std::shared_ptr<util::AcceptLoop> m_AcceptLoop;
  boost::asio::ip::udp::endpoint m_DatagramEndpoint, m_SenderEndpoint;
  boost::asio::ip::udp::socket m_DatagramSocket;
  mutable std::mutex m_SessionsMutex;
  Sessions m_Sessions;
  mutable std::mutex m_OpenSocketsMutex;
  std::list<std::shared_ptr<SAMSocket> > m_OpenSockets;
  // The clean-up timers of closed sessions ("SAM" only).
  std::set<std::shared_ptr<boost::asio::steady_timer> > m_CleanupTimers;
  uint8_t m_DatagramReceiveBuffer[32768 + 1];
  std::shared_ptr<SAMBridgeGate> m_Gate;
  bool m_IsStopped = false;
};

}  // namespace client
}  // namespace i2p

#endif
