#ifndef CLIENT_UDP_CONNECTION_H
#define CLIENT_UDP_CONNECTION_H

// One end of a UDP tunnel talking to one remote destination over datagrams,
// with a light acknowledgement scheme on top: outgoing packets are numbered,
// some leave as repliable version 3 datagrams whose options ask the peer to
// acknowledge, the answers give a round-trip time, and that time paces the
// repliable datagrams between raw ones. Nothing is resent: a missing
// acknowledgement only drops the routing path, asks for a fresh lease set
// and sends a probe.
//
// Options of version 3 datagrams (decimal text):
//   "seqn"  number of the packet this datagram carries
//   "acked" highest packet number the sender has received
//   "flags" 1 drop your routing path, 2 acknowledge at once,
//           4 numbering restarts (take "seqn" as your highest received)
//
// Threads: everything runs on the destination's thread except the start,
// stop and clean-up calls of the owning tunnel, so every entry point takes
// the connection lock. Timer completions hold a weak reference: a
// connection is always owned by a shared pointer.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "data/Tag.h"
#include "destination/DataEndpoints.h"

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace i2p {
namespace util {
class Mapping;
}
namespace datagram {
class DatagramSession;
}

namespace client {

constexpr char UDP_SESSION_SEQN[] = "seqn";
constexpr char UDP_SESSION_ACKED[] = "acked";
constexpr char UDP_SESSION_FLAGS[] = "flags";
constexpr uint8_t UDP_SESSION_FLAG_RESET_PATH = 0x01;
constexpr uint8_t UDP_SESSION_FLAG_ACK_REQUESTED = 0x02;
constexpr uint8_t UDP_SESSION_FLAG_RESTART = 0x04;

constexpr uint32_t UDP_MAX_PACKETS_AHEAD = 500;          // past the oldest unacknowledged one
constexpr uint64_t UDP_REPLIABLE_DATAGRAM_INTERVAL = 100;  // ms, unless the RTT gives another
constexpr uint64_t UDP_MIN_PACED_RTT = 100;               // ms; [100, 1000) paces at RTT / 10
constexpr uint64_t UDP_MAX_PACED_RTT = 1000;
constexpr uint64_t UDP_ACK_TIMEOUT = 8000;                // ms while no RTT is known
constexpr int UDP_MAX_DRAINED_PACKETS = 64;               // after the first of a burst
constexpr uint64_t UDP_CLIENT_RESET_INTERVAL = 120000;    // ms of silence
constexpr uint64_t UDP_CLIENT_PROBE_INTERVAL = 1000;      // ms between probes while held back
constexpr size_t UDP_RECEIVE_BUFFER_SIZE = 65536;

class UDPConnection : public std::enable_shared_from_this<UDPConnection> {
 public:
  UDPConnection(boost::asio::io_context& service, std::shared_ptr<datagram::DatagramDestination> datagramDestination);
  virtual ~UDPConnection();
  UDPConnection(const UDPConnection&) = delete;
  UDPConnection& operator=(const UDPConnection&) = delete;

  virtual void Start() {}
  // Cancels the acknowledgement wait.
  virtual void Stop();

  // The operations below run under the connection lock.
  void SetIdentity(const data::IdentHash& ident);
  // The remote's session (made by the endpoint when missing), or null while
  // the remote is unknown.
  std::shared_ptr<datagram::DatagramSession> GetDatagramSession();
  void Acked(uint32_t seqn);
  // Arms the wait for seqn unless one is armed.
  void ScheduleAckTimer(uint32_t seqn);

 protected:
  // Which end runs the rules: a client end holds back while its peer has
  // never answered; a server end follows the peer's path resets.
  enum End { eServerEnd, eClientEnd };

  // The interval between repliable datagrams at the current RTT.
  uint64_t GetRepliableInterval() const;
  // Client end: false when the packet must be dropped while held back.
  bool MayForwardWhileHeldBack(uint64_t now);
  // false when the sender has run too far ahead of its oldest unacknowledged packet.
  bool MaySendMore() const;
  // The first packet of a burst, repliable when its interval has passed.
  void ForwardFirst(const uint8_t* buf, size_t len, uint16_t fromPort, uint16_t toPort,
                    datagram::DatagramVersion version, End end);
  void ForwardRaw(const uint8_t* buf, size_t len, uint16_t fromPort, uint16_t toPort);
  // Counts the burst (the raw packets too) and sends it.
  void EndBurst(int drained);
  // During a raw receiver's call: whether the datagram came over a ratchet
  // session with the static key of the remote's lease set. A raw datagram
  // names no sender; nothing else vouches for it.
  bool IsRawDatagramFromRemote();
  // The options of a repliable datagram from the remote.
  void HandleOptions(const util::Mapping& options, End end, uint16_t fromPort, uint16_t toPort);

  // A tunnel end that moves to another destination moves its wait there.
  void Reset(boost::asio::io_context& service, std::shared_ptr<datagram::DatagramDestination> datagramDestination);
  std::shared_ptr<datagram::DatagramDestination> GetDatagramDestination() const { return m_DatagramDestination; }
  bool IsRemoteKnown() const { return m_IsRemoteKnown; }
  const data::IdentHash& GetRemoteIdentity() const { return m_RemoteIdent; }
  uint64_t GetLastRepliableDatagramTime() const { return m_LastRepliableDatagramTime; }

  mutable std::mutex m_ConnectionMutex;

 private:
  friend class UDPConnectionTestAccess;

  void HandleAckTimeout();
  void SendDatagram(const std::shared_ptr<datagram::DatagramSession>& session, const uint8_t* buf, size_t len,
                    uint16_t fromPort, uint16_t toPort, const util::Mapping* options);
  void CancelAckTimer();

  std::shared_ptr<datagram::DatagramDestination> m_DatagramDestination;
  std::weak_ptr<datagram::DatagramSession> m_LastDatagramSession;
  uint64_t m_LastRepliableDatagramTime = 0;  // ms
  data::IdentHash m_RemoteIdent;
  bool m_IsRemoteKnown = false;
  uint32_t m_NextSendPacketNum = 1;
  uint32_t m_LastReceivedPacketNum = 0;
  std::list<std::pair<uint32_t, uint64_t> > m_UnackedDatagrams;  // (packet, sent ms), oldest first
  uint64_t m_RTT = 0;                                             // ms, 0 while not measured
  // Replaced when the end moves to another destination's thread.
  std::unique_ptr<boost::asio::steady_timer> m_AckTimer;
  uint32_t m_AckTimerSeqn = 0;  // 0: no wait armed
  uint64_t m_AckTimerGeneration = 0;  // of the current wait
  bool m_CanSend = true;
  bool m_IsFirstAck = true;  // nothing acknowledged since start or reset
};

}  // namespace client
}  // namespace i2p

#endif
