#ifndef PROTOCOLS_SAM_SAM_SESSION_H
#define PROTOCOLS_SAM_SAM_SESSION_H

// The sessions of the SAM bridge: a named session owns (or shares) a local
// client destination; a MASTER session's sub-sessions use the master's
// destination, each on a port of its own.
//
// Sessions are made, closed and let go on the bridge's thread (the bridge
// owns them so, SAMBridge::Own); other threads read a registered session's
// name, type and destination only. A
// session holds none of its connections: it finds them by name through the
// bridge. Nothing of a destination's own thread may hold a session: the
// last reference stops its destination, which joins that thread.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "protocols/sam/SAMProtocol.h"

namespace i2p {
namespace client {

class ClientDestination;
class SAMBridge;
class SAMSocket;

class SAMSession {
 public:
  SAMSession(SAMBridge& bridge, std::string_view name, SAMSessionType type);
  virtual ~SAMSession() = default;
  SAMSession(const SAMSession&) = delete;
  SAMSession& operator=(const SAMSession&) = delete;

  virtual std::shared_ptr<ClientDestination> GetLocalDestination() = 0;
  virtual void StopLocalDestination() = 0;
  // Terminates every connection registered under the session's name.
  virtual void Close() { CloseStreams(); }
  void CloseStreams();

  const std::string& GetName() const { return m_Name; }
  SAMSessionType GetType() const { return m_Type; }
  SAMBridge& GetBridge() const { return m_Bridge; }
  int GetDatagramVersion() const { return m_DatagramVersion; }
  void SetDatagramVersion(int version) { m_DatagramVersion = version; }
  std::shared_ptr<boost::asio::ip::udp::endpoint> GetUDPForward() const { return m_UDPForward; }
  void SetUDPForward(std::shared_ptr<boost::asio::ip::udp::endpoint> endpoint) { m_UDPForward = std::move(endpoint); }
  // The address of the control connection that made the session: datagrams
  // to the bridge's UDP port are sent for it only from there.
  const std::optional<boost::asio::ip::address>& GetControlAddress() const { return m_ControlAddress; }
  void SetControlAddress(const boost::asio::ip::address& address) { m_ControlAddress = address; }

  // Connections that wait to accept a stream, with the second (network
  // time) at which each was queued; the bridge's thread only.
  using AcceptQueue = std::list<std::pair<std::shared_ptr<SAMSocket>, uint64_t> >;
  AcceptQueue& GetAcceptQueue() { return m_AcceptQueue; }

  // One datagram through the session's destination to the destination that
  // the text names (as STREAM CONNECT names one), repliable or raw as the
  // session's type is; dropped, with an error line, when it cannot go.
  void SendDatagram(std::string_view destination, const uint8_t* buf, size_t len, uint16_t fromPort,
                    uint16_t toPort);

 protected:
  SAMBridge& m_Bridge;

 private:
  const std::string m_Name;
  const SAMSessionType m_Type;
  int m_DatagramVersion = 1;
  std::shared_ptr<boost::asio::ip::udp::endpoint> m_UDPForward;
  std::optional<boost::asio::ip::address> m_ControlAddress;
  AcceptQueue m_AcceptQueue;
};

// A session with a destination of its own, which it has acquired (use
// count) when it is made.
class SAMSingleSession : public SAMSession {
 public:
  SAMSingleSession(SAMBridge& bridge, std::string_view name, SAMSessionType type,
                   std::shared_ptr<ClientDestination> destination);
  // Releases the destination if StopLocalDestination has not, and removes it
  // from the client context (which stops it) once nothing else uses it.
  ~SAMSingleSession() override;

  std::shared_ptr<ClientDestination> GetLocalDestination() override { return m_LocalDestination; }
  // Releases the destination; the last user also stops its accepting and its
  // default streaming destination.
  void StopLocalDestination() override;

 private:
  const std::shared_ptr<ClientDestination> m_LocalDestination;
  const bool m_RunsOnBridge;
  bool m_Released = false;
};

class SAMMasterSession : public SAMSingleSession {
 public:
  SAMMasterSession(SAMBridge& bridge, std::string_view name, std::shared_ptr<ClientDestination> destination);

  // Its own connections, then every sub-session it still lists.
  void Close() override;
  void AddSubSession(std::string_view name) { m_SubSessions.emplace(name); }
  // False when name is not one of its sub-sessions.
  bool RemoveSubSession(std::string_view name);

 private:
  std::set<std::string, std::less<> > m_SubSessions;
};

// A stream session on the master's destination; with a port other than 0
// it listens on a streaming destination of that port, made (anew, replacing
// one there) when the sub-session is made.
class SAMSubSession : public SAMSession {
 public:
  SAMSubSession(std::shared_ptr<SAMMasterSession> master, std::string_view name, SAMSessionType type, uint16_t port);

  std::shared_ptr<ClientDestination> GetLocalDestination() override;
  // Removes and stops the streaming destination of its port.
  void StopLocalDestination() override;
  uint16_t GetPort() const { return m_Port; }

 private:
  const std::shared_ptr<SAMMasterSession> m_MasterSession;
  const uint16_t m_Port;
};

}  // namespace client
}  // namespace i2p

#endif
