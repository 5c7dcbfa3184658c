#ifndef DESTINATION_DATAGRAM_SESSION_H
#define DESTINATION_DATAGRAM_SESSION_H

// The sending side of a datagram endpoint towards one remote destination: a
// short queue of finished Data messages, sent in batches through the garlic
// session to the remote and an outbound tunnel of the owner's pool to one of
// the remote's leases. The session chooses and repairs that path, looks the
// remote's lease set up when it has none, and answers received datagrams
// with ratchet acknowledgements. A batch that finds no path is dropped.
//
// Threads: senders queue from any thread; everything that touches the garlic
// session (choosing the path, wrapping, sending) runs on the owner's thread,
// because the ratchet state belongs to it. A flush asked for on another
// thread is posted there. One mutex per session serialises the rest.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "data/Tag.h"
#include "destination/DataEndpoints.h"

namespace i2p {
class I2NPMessage;
namespace data {
class LeaseSet;
}
namespace garlic {
class GarlicRoutingSession;
struct GarlicRoutingPath;
}  // namespace garlic
namespace client {
class ClientDestination;
}

namespace datagram {

constexpr size_t DATAGRAM_SEND_QUEUE_MAX_SIZE = 64;       // queued messages that force a flush
constexpr uint64_t DATAGRAM_MAX_FLUSH_INTERVAL = 5;       // ms a queued message may wait
constexpr int DATAGRAM_SESSION_ACK_REQUEST_INTERVAL = 5500;  // ms, set on every garlic session taken
constexpr uint64_t DATAGRAM_SESSION_LEASE_HANDOVER_WINDOW = 30000;  // ms
constexpr uint64_t DATAGRAM_SESSION_LEASE_HANDOVER_FUDGE = 1000;    // ms
constexpr uint64_t DATAGRAM_SESSION_MAX_IDLE_TIME = 600000;         // ms
// How long what is queued waits for the reply to a new garlic session's
// first message before another new session takes it, and how often it looks.
constexpr uint64_t DATAGRAM_SESSION_REPLY_WAIT = 1000;              // ms
constexpr uint64_t DATAGRAM_SESSION_REPLY_POLL_INTERVAL = 10;       // ms

class DatagramSession : public std::enable_shared_from_this<DatagramSession> {
 public:
  // A snapshot for status pages.
  struct Info {
    Info(const uint8_t* ibgw, const uint8_t* obep, uint64_t activity);
    std::shared_ptr<const data::IdentHash> IBGW;  // gateway of the path's lease
    std::shared_ptr<const data::IdentHash> OBEP;  // endpoint of the path's tunnel
    uint64_t activity;                            // last use, ms
  };

  DatagramSession(std::shared_ptr<client::ClientDestination> localDestination, const data::IdentHash& remoteIdent);
  ~DatagramSession();
  DatagramSession(const DatagramSession&) = delete;
  DatagramSession& operator=(const DatagramSession&) = delete;

  void Start();  // last use = now
  void Stop() {}

  uint64_t LastActivity() const;
  DatagramVersion GetVersion() const;
  void SetVersion(DatagramVersion version);
  std::shared_ptr<const data::LeaseSet> GetRemoteLeaseSet() const;
  void SetRemoteLeaseSet(std::shared_ptr<const data::LeaseSet> ls);
  const data::IdentHash& GetRemoteIdentHash() const { return m_RemoteIdent; }
  bool IsRatchets() const;

  // Queues msg (null: an acknowledgement request, queued only into an empty
  // queue) and flushes when 64 are queued, when 5 ms have passed since the
  // last flush, or for null. What waits leaves by the flush timer at the latest.
  void SendMsg(std::shared_ptr<I2NPMessage> msg);
  // Sends the queue now (on the owner's thread; posted there from others).
  void FlushSendQueue();
  size_t GetSendQueueSize() const;

  // On the owner's thread: the path to the remote, chosen or repaired; null
  // when there is none (a lookup may have been started).
  std::shared_ptr<garlic::GarlicRoutingPath> GetSharedRoutingPath();
  void DropSharedRoutingPath();
  // On the owner's thread, for every accepted repliable datagram.
  void Ack();
  // One lookup of the remote's lease set unless one is under way.
  void RequestUpdatedLeaseSet();
  void HandleLeaseSetUpdated(std::shared_ptr<const data::LeaseSet> ls);
  bool IsRequestingLeaseSet() const;

  std::shared_ptr<Info> GetSessionInfo() const;

 private:
  bool IsOwnerThread() const;
  void PostFlush();
  void ArmFlushTimer(uint64_t delay);
  void HandleFlushTimer(const boost::system::error_code& ecode);
  void FlushLocked();
  void SendQueue(const std::shared_ptr<garlic::GarlicRoutingPath>& path);
  void RequestLeaseSetLocked();
  std::shared_ptr<garlic::GarlicRoutingPath> GetPathLocked();
  bool ChooseRoutingSession();
  // m_RoutingSession is new and waits for the reply to its first message.
  bool IsAwaitingReply(uint64_t now) const;
  void HoldForReply();
  bool IsHandshakeDoneLocked() const;
  void RepairPath(const std::shared_ptr<garlic::GarlicRoutingPath>& path);
  std::shared_ptr<garlic::GarlicRoutingPath> BuildPath();
  bool IsRatchetsLocked() const;

  std::shared_ptr<client::ClientDestination> m_LocalDestination;
  data::IdentHash m_RemoteIdent;
  mutable std::mutex m_Mutex;
  std::shared_ptr<const data::LeaseSet> m_RemoteLeaseSet;
  std::shared_ptr<garlic::GarlicRoutingSession> m_RoutingSession;
  uint64_t m_RoutingSessionTaken = 0;  // ms, when the owner gave m_RoutingSession
  std::list<std::weak_ptr<garlic::GarlicRoutingSession> > m_PendingRoutingSessions;
  std::vector<std::shared_ptr<I2NPMessage> > m_SendQueue;
  uint64_t m_LastUse = 0;    // ms
  uint64_t m_LastFlush = 0;  // ms
  bool m_RequestingLS = false;
  DatagramVersion m_Version = eDatagramV1;
  boost::asio::steady_timer m_FlushTimer;
  bool m_IsFlushTimerArmed = false;
};

}  // namespace datagram
}  // namespace i2p

#endif
