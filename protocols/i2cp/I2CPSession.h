#ifndef PROTOCOLS_I2CP_I2CP_SESSION_H
#define PROTOCOLS_I2CP_I2CP_SESSION_H

// One I2CP connection: one application's session, owning at most one
// destination.
//
// The session reads what has arrived, up to 64 KiB a read, and its stream
// reader (I2CPFrames.h) takes the protocol byte, then frame after frame,
// each payload handed to the handler of its type (I2CPHandlers.cpp): the
// next header is read only once the handler has returned, and the frames
// already received are handled without another read. Replies go out
// through one write in progress at a time; frames sent meanwhile wait in a
// queue of at most I2CP_MAX_SEND_QUEUE_SIZE bytes and leave in order,
// several per write.
//
// Threads. Reads, handlers, writes and termination run on the server's
// thread. A destination with a thread of its own, and the shared local
// destination that answers lookups of sessions without one, call the
// senders, Stop and AddRoutingSession from theirs: the senders and Stop
// then post their work to the server's thread (MessageStatus and
// MessagePayload take their message id there, so the ids count up in the
// order the frames leave); the routing-session cache has a lock of its own.
// The session id and the destination reference are read by other threads
// (the console's, the server's table walk) and are atomic.
//
// Ownership. Each pending read, write, post and lookup callback holds the
// session. The session holds its destination and the destination its
// session; termination breaks the cycle by stopping the destination (which
// lets its owner go) and dropping the session's own reference.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/AtomicSharedPtr.h"
#include "data/Tag.h"
#include "destination/Destination.h"
#include "destination/StreamingPacket.h"
#include "protocols/i2cp/I2CPFrames.h"
#include "protocols/i2cp/I2CPMessages.h"

namespace i2p {
namespace util {
class Mapping;
}
namespace data {
class IdentityEx;
class LeaseSet;
}  // namespace data
namespace garlic {
class GarlicRoutingSession;
}

namespace client {

class I2CPServer;

// The way to a server's thread from any other: posts go through until the
// server has ended and are dropped after, so a session that a lookup
// callback keeps beyond its server never touches the server's service.
class I2CPServerThread {
 public:
  explicit I2CPServerThread(boost::asio::io_context& service) : m_Service(&service) {}
  // Whether the calling thread runs the server's service.
  bool IsCurrent() const;
  // False when the server has ended; f is then dropped.
  bool Post(std::function<void()> f);
  void Close();

 private:
  mutable std::mutex m_Mutex;
  boost::asio::io_context* m_Service;
};

// What a session asks of its destination. I2CPDestination is the one the
// router runs; tests, the fuzz target and the benchmark put doubles in its
// place. The session calls every operation on the server's thread.
class I2CPSessionDestination {
 public:
  virtual ~I2CPSessionDestination() = default;

  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual std::shared_ptr<const data::IdentityEx> GetIdentity() const = 0;
  // Its own lease set is current and it has an outbound tunnel.
  virtual bool IsReady() const = 0;
  // Runs f on the destination's thread: at once when called there, else
  // posted to it.
  virtual void RunOnDestinationThread(std::function<void()> f) = 0;
  // On the destination's thread.
  virtual bool Reconfigure(const util::Mapping& params) = 0;

  // The keys and lease sets the application hands over; the destination
  // applies them on its own thread, in the order given.
  virtual void SetEncryptionPrivateKey(uint16_t type, const uint8_t* key) = 0;
  virtual void SetECIESx25519EncryptionPrivateKey(uint16_t type, const uint8_t* key) = 0;
  virtual void LeaseSetCreated(const uint8_t* buf, size_t len) = 0;
  virtual void LeaseSet2Created(uint8_t storeType, const uint8_t* buf, size_t len) = 0;

  // The application's Data body (without its 4-byte length) to the
  // destination of ident; answers the message status for nonce itself. On
  // the destination's thread.
  virtual void SendMsgTo(const uint8_t* payload, size_t len, const data::IdentHash& ident, uint32_t nonce) = 0;
  // The same through a cached garlic session; false when it did not send
  // (having answered status 5 when it tried). On the destination's thread.
  virtual bool SendMsg(const uint8_t* payload, size_t len, std::shared_ptr<garlic::GarlicRoutingSession> session,
                       uint32_t nonce) = 0;

  virtual std::shared_ptr<data::LeaseSet> FindLeaseSet(const data::IdentHash& ident) = 0;
  // complete runs on the destination's thread.
  virtual bool RequestDestination(const data::IdentHash& ident, RequestComplete complete) = 0;

  // The lease-set destination behind it, for status pages; empty for a double.
  virtual std::shared_ptr<LeaseSetDestination> GetLeaseSetDestination() = 0;
};

class I2CPSession : public std::enable_shared_from_this<I2CPSession> {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  I2CPSession(I2CPServer& owner, std::shared_ptr<Socket> socket);
  ~I2CPSession();
  I2CPSession(const I2CPSession&) = delete;
  I2CPSession& operator=(const I2CPSession&) = delete;

  // Sets the socket's buffer sizes and starts reading.
  void Start();
  // Terminates the session; from another thread than the server's, posted there.
  void Stop();

  uint16_t GetSessionID() const { return m_SessionID; }
  // The lease-set destination, for status pages; empty while there is none.
  std::shared_ptr<const LeaseSetDestination> GetDestination() const;
  std::shared_ptr<I2CPSessionDestination> GetSessionDestination() const { return m_Destination.load(); }

  // Frames and sends one message (any thread).
  void SendI2CPMessage(uint8_t type, const uint8_t* payload, size_t len);
  void SendSessionStatusMessage(I2CPSessionStatus status);
  // Nothing for nonce 0.
  void SendMessageStatusMessage(uint32_t nonce, I2CPMessageStatus status);
  // Found when identity is given.
  void SendHostReplyMessage(uint32_t requestID, std::shared_ptr<const data::IdentityEx> identity);
  // A received Data message's body for the application.
  void SendMessagePayloadMessage(const uint8_t* payload, size_t len);

  // The routing-session cache, keyed by bytes 352 to 383 of the remote's
  // identity (any thread).
  void AddRoutingSession(const data::Tag<32>& key, std::shared_ptr<garlic::GarlicRoutingSession> session);
  void CleanupRoutingSessions();
  // The cached session of key when it is usable; an unusable one is removed.
  std::shared_ptr<garlic::GarlicRoutingSession> FindRoutingSession(const data::Tag<32>& key);

  // The handlers of the server's table (I2CPHandlers.cpp).
  void CreateSessionMessageHandler(const uint8_t* buf, size_t len);
  void ReconfigureSessionMessageHandler(const uint8_t* buf, size_t len);
  void DestroySessionMessageHandler(const uint8_t* buf, size_t len);
  void CreateLeaseSetMessageHandler(const uint8_t* buf, size_t len);
  void CreateLeaseSet2MessageHandler(const uint8_t* buf, size_t len);
  void SendMessageMessageHandler(const uint8_t* buf, size_t len);
  void SendMessageExpiresMessageHandler(const uint8_t* buf, size_t len);
  void GetBandwidthLimitsMessageHandler(const uint8_t* buf, size_t len);
  void GetDateMessageHandler(const uint8_t* buf, size_t len);
  void DestLookupMessageHandler(const uint8_t* buf, size_t len);
  void HostLookupMessageHandler(const uint8_t* buf, size_t len);

  // For tests and the fuzz target: the handler of type for this payload, as
  // the read loop calls it.
  void HandleMessage(uint8_t type, const uint8_t* buf, size_t len);

 private:
  bool IsOnServerThread() const;
  // f on the server's thread: now when called there, else posted.
  void OnServerThread(std::function<void()> f);

  // read loop
  void Receive();
  void HandleReceived(const boost::system::error_code& ecode, size_t n);
  void HandleFrame(uint8_t type, const uint8_t* buf, size_t len);

  // send path: a frame of type whose payload is head then body
  void SendFrame(uint8_t type, const uint8_t* head, size_t headLen, const uint8_t* body, size_t bodyLen);
  void HandleI2CPMessageSent(const boost::system::error_code& ecode);

  void Terminate();
  // The destination, for a message whose first two bytes name this
  // session; null (and a foreign id logged) otherwise.
  std::shared_ptr<I2CPSessionDestination> DestinationFor(const uint8_t* buf);
  // Reads nothing more and terminates once what is queued has been written.
  void CloseAfterSending();
  // A new id, neither 0xFFFF nor one of the server's table.
  void DrawSessionID();
  // The hash of a remote's identity bytes.
  const data::IdentHash& RemoteHash(const uint8_t* identity, size_t len);
  void DeliverMessage(const std::shared_ptr<I2CPSessionDestination>& dest, const uint8_t* payload, size_t len,
                      const data::Tag<32>& key, const data::IdentHash& ident, uint32_t nonce);
  // On the destination's thread.
  void SendThrough(I2CPSessionDestination& dest, const uint8_t* payload, size_t len, const data::Tag<32>& key,
                   const data::IdentHash& ident, uint32_t nonce);
  void SendDestReply(const data::IdentHash& ident, std::shared_ptr<data::LeaseSet> ls);
  void HandleReconfigured(bool ok);

  I2CPServer& m_Owner;
  std::shared_ptr<I2CPServerThread> m_ServerThread;
  std::shared_ptr<Socket> m_Socket;
  // what one read brings, for the reader to take frames from
  std::unique_ptr<uint8_t[]> m_ReceiveBuffer;
  I2CPStreamReader m_Reader;
  util::AtomicSharedPtr<I2CPSessionDestination> m_Destination;
  std::mutex m_RoutingSessionsMutex;
  std::unordered_map<data::Tag<32>, std::shared_ptr<garlic::GarlicRoutingSession> > m_RoutingSessions;
  std::atomic<uint16_t> m_SessionID{I2CP_NO_SESSION_ID};
  uint32_t m_MessageID = 0;
  bool m_IsSendAccepted = true;
  std::vector<uint8_t> m_LastRemote;  // the identity bytes of the last SendMessage
  data::IdentHash m_LastRemoteHash;
  bool m_IsSending = false;
  bool m_IsClosing = false;
  std::unique_ptr<uint8_t[]> m_SendBuffer;
  stream::SendBufferQueue m_SendQueue;
};

}  // namespace client
}  // namespace i2p

#endif
