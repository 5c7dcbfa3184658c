#ifndef TRANSPORT_TRANSPORT_SESSION_H
#define TRANSPORT_TRANSPORT_SESSION_H

// What the rest of the router knows about a session to one remote router,
// whatever transport carries it: the peer's identity, direction, byte counters
// and bandwidth, idle timeout, handshake time and protocol version.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace i2p {
class I2NPMessage;
namespace data {
class IdentityEx;
class RouterInfo;
}  // namespace data

namespace transport {

constexpr uint32_t TRANSPORT_SESSION_MAX_BANDWIDTH = 49152;         // bytes/s
constexpr uint32_t HIGH_BANDWIDTH_TRANSPORT_SESSION_MAX_BANDWIDTH = 262144;
constexpr int64_t TRANSPORT_SESSION_SLOWNESS_THRESHOLD = 500;       // ms
constexpr int64_t TRANSPORT_SESSION_MAX_HANDSHAKE_INTERVAL = 10000; // ms
constexpr int64_t TRANSPORT_SESSION_BANDWIDTH_UPDATE_MIN_INTERVAL = 5;     // s
constexpr int64_t TRANSPORT_SESSION_BANDWIDTH_UPDATE_MAX_INTERVAL = 600;   // s

// Counters and time stamps are written on the session's own thread and read
// from the transports, tunnels and console threads, so they are atomics
// (relaxed: readers accept slightly stale values).
class TransportSession {
 public:
  // router: the remote record for an outgoing session, null for an incoming
  // one (whose identity comes with its handshake).
  TransportSession(std::shared_ptr<const i2p::data::RouterInfo> router, int terminationTimeout);
  virtual ~TransportSession() = default;

  TransportSession(const TransportSession&) = delete;
  TransportSession& operator=(const TransportSession&) = delete;

  // Asks the session to end; returns at once, the ending runs on its own thread.
  virtual void Done() = 0;
  virtual uint32_t GetRelayTag() const { return 0; }
  // Sends the own record; with update false an outgoing session does nothing
  // (its handshake carried the record).
  virtual void SendLocalRouterInfo(bool update) { (void)update; }
  // Takes every message out of msgs (the list is empty on return); on a
  // terminated session the messages are dropped: their senders are told.
  virtual void SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage> >& msgs) = 0;
  virtual bool IsEstablished() const = 0;
  // The one transport bit of the record's transport set this session uses.
  virtual uint8_t GetTransportType() const = 0;
  virtual boost::asio::ip::address GetRemoteAddress() const = 0;

  std::shared_ptr<const i2p::data::IdentityEx> GetRemoteIdentity() const;
  void SetRemoteIdentity(std::shared_ptr<const i2p::data::IdentityEx> ident);
  // Base64 of the remote identity's hash, empty while it is unknown.
  std::string GetIdentHashBase64() const;

  bool IsOutgoing() const { return m_IsOutgoing; }
  uint32_t GetCreationTime() const { return m_CreationTime; }
  uint8_t GetVersion() const { return m_Version.load(std::memory_order_relaxed); }
  void SetVersion(uint8_t version) { m_Version.store(version, std::memory_order_relaxed); }

  // Handshake timing: store the millisecond clock when the first handshake
  // message goes out, then the elapsed time when the answer arrives.
  int64_t GetHandshakeInterval() const { return m_HandshakeInterval.load(std::memory_order_relaxed); }
  void SetHandshakeInterval(int64_t interval) {
    m_HandshakeInterval.store(interval, std::memory_order_relaxed);
  }

  uint64_t GetNumSentBytes() const { return m_NumSentBytes.load(std::memory_order_relaxed); }
  uint64_t GetNumReceivedBytes() const { return m_NumReceivedBytes.load(std::memory_order_relaxed); }
  void UpdateNumSentBytes(size_t len);
  void UpdateNumReceivedBytes(size_t len);

  size_t GetSendQueueSize() const { return m_SendQueueSize.load(std::memory_order_relaxed); }
  void SetSendQueueSize(size_t size) { m_SendQueueSize.store(size, std::memory_order_relaxed); }

  uint64_t GetLastActivityTimestamp() const { return m_LastActivityTimestamp.load(std::memory_order_relaxed); }
  void SetLastActivityTimestamp(uint64_t ts) { m_LastActivityTimestamp.store(ts, std::memory_order_relaxed); }

  int GetTerminationTimeout() const { return m_TerminationTimeout.load(std::memory_order_relaxed); }
  void SetTerminationTimeout(int timeout) { m_TerminationTimeout.store(timeout, std::memory_order_relaxed); }
  // True from last activity + timeout on, and when ts lies more than the
  // timeout before the last activity (the clock went back).
  bool IsTerminationTimeoutExpired(uint64_t ts) const;

  // A handshake that took more than half a second but finished within ten.
  bool IsSlow() const;
  bool IsBandwidthExceeded(bool isHighBandwidth) const;
  uint32_t GetInBandwidth() const { return m_InBandwidth.load(std::memory_order_relaxed); }
  uint32_t GetOutBandwidth() const { return m_OutBandwidth.load(std::memory_order_relaxed); }

 protected:
  // Averages the traffic over the last 6 to 600 seconds of activity.
  void UpdateBandwidth();

 private:
  std::shared_ptr<const i2p::data::IdentityEx> m_RemoteIdentity;
  mutable std::mutex m_RemoteIdentityMutex;
  const bool m_IsOutgoing;
  std::atomic<int> m_TerminationTimeout;
  uint32_t m_CreationTime = 0;
  std::atomic<int64_t> m_HandshakeInterval{0};
  std::atomic<uint8_t> m_Version{2};
  std::atomic<size_t> m_SendQueueSize{0};
  std::atomic<uint64_t> m_NumSentBytes{0}, m_NumReceivedBytes{0};
  std::atomic<uint64_t> m_LastBandwidthUpdateNumSentBytes{0}, m_LastBandwidthUpdateNumReceivedBytes{0};
  std::atomic<uint64_t> m_LastActivityTimestamp{0}, m_LastBandwidthUpdateTimestamp{0};
  std::atomic<uint32_t> m_InBandwidth{0}, m_OutBandwidth{0};
};

}  // namespace transport
}  // namespace i2p

#endif
