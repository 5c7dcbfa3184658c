#ifndef CLIENT_I2P_SERVICE_H
#define CLIENT_I2P_SERVICE_H

// The frame of every local service that bridges sockets to the overlay: a
// service bound to one local client destination (holding one use of it),
// the handlers of its connections, the wait for a ready destination before
// a stream is asked for, the idle shutdown of the destination, the accept
// loop of a TCP listener and a pipe between two local sockets.
//
// Everything a service does with sockets, timers and streams runs on its
// destination's thread; Start, Stop and ClearHandlers come from the client
// context's thread, so the handler set has a lock of its own and the timer
// work of Start and Stop is posted to the destination's thread.

#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/Log.h"
#include "client/ServiceSources.h"
#include "data/Tag.h"

namespace i2p {
namespace stream {
class Stream;
}
namespace data {
class BlindedPublicKey;
}
namespace util {
class AcceptLoop;
}
namespace client {

class ClientDestination;
class I2PService;
struct Address;

constexpr uint64_t MIN_CLOSE_IDLE_TIME = 30000;  // ms
constexpr int TCP_ACCEPT_BACKLOG = 128;
// How long a stop waits for the destination's thread to close a listener.
constexpr std::chrono::seconds ACCEPTOR_CLOSE_TIMEOUT{5};

using StreamRequestComplete = std::function<void(std::shared_ptr<i2p::stream::Stream>)>;

// How a service reaches the streams of its destination: whether it is ready,
// and asynchronous requests for a stream to an identity hash or a blinded
// key and a port.
struct StreamSource {
  std::function<bool()> isReady;
  std::function<void(StreamRequestComplete, const data::IdentHash&, uint16_t)> createStream;
  std::function<void(StreamRequestComplete, std::shared_ptr<const data::BlindedPublicKey>, uint16_t)>
      createBlindedStream;
};

class I2PServiceHandler {
 public:
  explicit I2PServiceHandler(std::shared_ptr<I2PService> owner) : m_Owner(std::move(owner)) {}
  virtual ~I2PServiceHandler() = default;

  virtual void Handle() {}
  virtual void Start() {}
  // Ends the handler once: the first caller of Kill does the clean-up. A
  // handler with sockets or streams closes them in its own Terminate.
  virtual void Terminate() { Kill(); }

  // true when the handler was dead already.
  bool Kill() { return m_Dead.test_and_set(std::memory_order_seq_cst); }
  // Whether it has ended or handed its connection on: its completions then
  // have nothing left to do.
  bool IsDead() const { return m_Dead.test(std::memory_order_seq_cst); }
  void Done(const std::shared_ptr<I2PServiceHandler>& self);
  // Empty once the service is gone.
  std::shared_ptr<I2PService> GetOwner() const { return m_Owner.lock(); }

 private:
  std::weak_ptr<I2PService> m_Owner;
  std::atomic_flag m_Dead = ATOMIC_FLAG_INIT;
};

class I2PService : public std::enable_shared_from_this<I2PService> {
 public:
  using ReadyCallback = std::function<void(const boost::system::error_code&)>;

  // An empty destination is replaced by a new transient one from the
  // default sources (throws std::runtime_error when there are none).
  explicit I2PService(std::shared_ptr<ClientDestination> localDestination = nullptr);
  explicit I2PService(uint16_t sigType);
  virtual ~I2PService();
  I2PService(const I2PService&) = delete;
  I2PService& operator=(const I2PService&) = delete;

  virtual void Start();
  virtual void Stop();
  virtual const char* GetName() { return "Generic I2P Service"; }

  std::shared_ptr<ClientDestination> GetLocalDestination() { return m_LocalDestination; }
  std::shared_ptr<const ClientDestination> GetLocalDestination() const { return m_LocalDestination; }
  void SetLocalDestination(std::shared_ptr<ClientDestination> dest);
  boost::asio::io_context& GetService();

  void AddHandler(std::shared_ptr<I2PServiceHandler> conn);
  void RemoveHandler(std::shared_ptr<I2PServiceHandler> conn);
  // Fails the waiting stream requests and ends every handler on the
  // destination's thread.
  void ClearHandlers();
  size_t GetNumHandlers() const;

  void SetConnectTimeout(uint64_t seconds) { m_ConnectTimeout = seconds; }
  // 0 is off; anything else is at least MIN_CLOSE_IDLE_TIME.
  void SetCloseIdleTime(uint64_t ms);
  uint64_t GetCloseIdleTime() const { return m_CloseIdleTime; }
  void SetNewDestOnResume(bool newDest) { m_NewDestOnResume = newDest; }
  void UpdateLastActivityTime();

  // Stream to an address and port; waits for a ready destination when a
  // connect time-out is set. The callback gets an empty stream on failure.
  void CreateStream(StreamRequestComplete streamRequestComplete, std::shared_ptr<const Address> address,
                    uint16_t port);
  void CreateStream(StreamRequestComplete streamRequestComplete, const data::IdentHash& ident, uint16_t port);
  // A name the service's resolver knows; one it cannot resolve fails at once.
  void CreateStream(StreamRequestComplete streamRequestComplete, const std::string& name, uint16_t port);
  // Where names and destinations come from; the default sources unless set.
  // Set before Start: the service's threads read them without a lock.
  void SetSources(ServiceSources sources) { m_Sources = sources; }
  const ServiceSources& GetSources() const { return m_Sources; }
  // The name through the resolver, or as a literal address without one.
  std::shared_ptr<const Address> ResolveName(const std::string& name) const;
  void SetStreamSource(StreamSource source) { m_StreamSource = std::move(source); }
  void AddReadyCallback(ReadyCallback cb);

  bool IsUpdated() const { return m_IsUpdated; }
  void SetUpdated(bool updated) { m_IsUpdated = updated; }

 private:
  friend class I2PServiceTestAccess;
  bool IsDestinationReady();
  void RequestStream(StreamRequestComplete streamRequestComplete, std::shared_ptr<const Address> address,
                     uint16_t port);
  void TriggerReadyCheckTimer();
  void HandleReadyCheckTimer(const boost::system::error_code& ec);
  void StartIdleTimer(boost::asio::io_context& service, uint64_t generation);
  std::shared_ptr<boost::asio::steady_timer> GetIdleTimer() const;
  void ScheduleIdleCheckTimer(const std::shared_ptr<boost::asio::steady_timer>& timer);
  void HandleIdleCheckTimer(const boost::system::error_code& ec,
                            const std::shared_ptr<boost::asio::steady_timer>& timer);
  void Resume();

  ServiceSources m_Sources;  // before the destination, which may come from it
  std::shared_ptr<ClientDestination> m_LocalDestination;
  std::unordered_set<std::shared_ptr<I2PServiceHandler> > m_Handlers;
  mutable std::mutex m_HandlersMutex;
  std::vector<std::pair<ReadyCallback, uint64_t> > m_ReadyCallbacks;  // deadline in s, 0: none
  // on the current destination's service; a moved service gets a new one
  std::shared_ptr<boost::asio::steady_timer> m_ReadyTimer;
  bool m_ReadyTimerTriggered = false;
  std::atomic<uint64_t> m_ConnectTimeout{0};  // s
  uint64_t m_CloseIdleTime = 0;               // ms
  bool m_NewDestOnResume = false;
  std::atomic<uint64_t> m_LastActivityTime{0};  // monotonic ms
  // Made on, and used on, the thread of the destination it was made for;
  // the mutex guards only which timer is the service's.
  mutable std::mutex m_IdleTimerMutex;
  std::shared_ptr<boost::asio::steady_timer> m_IdleTimer;
  uint64_t m_IdleTimerGeneration = 0;  // one more at each Start and Stop
  StreamSource m_StreamSource;
  bool m_IsUpdated = true;
};

// A service that listens on a local TCP endpoint and makes a handler for
// each socket it accepts. The accept loop is that of every local listener
// (base/AcceptLoop.h): it runs on the destination's thread and goes on after
// an accept error, waiting a second first when descriptors run out.
class TCPIPAcceptor : public I2PService {
 public:
  // Throws when address is not an IP address.
  TCPIPAcceptor(const std::string& address, uint16_t port, std::shared_ptr<ClientDestination> localDestination = nullptr);
  ~TCPIPAcceptor() override;

  // Throws when the endpoint cannot be bound.
  void Start() override;
  void Stop() override;
  const char* GetName() override { return "Generic TCP/IP accepting daemon"; }
  // The bound endpoint once started (port 0 becomes the port chosen).
  const boost::asio::ip::tcp::endpoint& GetLocalEndpoint() const { return m_LocalEndpoint; }

 protected:
  // Empty refuses the socket.
  virtual std::shared_ptr<I2PServiceHandler> CreateHandler(std::shared_ptr<boost::asio::ip::tcp::socket> socket) = 0;

 private:
  void CloseAcceptor(std::shared_ptr<i2p::util::AcceptLoop> loop);
  void HandleAccept(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

  boost::asio::ip::tcp::endpoint m_LocalEndpoint;
  // The loop holds the acceptor; it does not hold the service.
  std::shared_ptr<i2p::util::AcceptLoop> m_AcceptLoop;
  std::mutex m_AcceptorMutex;
};

// Copies bytes both ways between two connected local sockets until either
// side ends; then both are closed.
template <typename SocketA, typename SocketB>
class SocketsPipe : public I2PServiceHandler, public std::enable_shared_from_this<SocketsPipe<SocketA, SocketB> > {
 public:
  static constexpr size_t BUFFER_SIZE = 65536;

  SocketsPipe(std::shared_ptr<I2PService> owner, std::shared_ptr<SocketA> upstream, std::shared_ptr<SocketB> downstream)
      : I2PServiceHandler(std::move(owner)), m_First(std::move(upstream)), m_Second(std::move(downstream)) {
    boost::system::error_code ec;
    m_First->set_option(boost::asio::socket_base::receive_buffer_size(BUFFER_SIZE), ec);
    m_Second->set_option(boost::asio::socket_base::receive_buffer_size(BUFFER_SIZE), ec);
  }
  ~SocketsPipe() override { Close(); }

  void Start() override {
    Transfer(m_First, m_Second, m_FirstBuf);
    Transfer(m_Second, m_First, m_SecondBuf);
  }
  void Terminate() override {
    if (Kill()) return;
    Close();
    Done(this->shared_from_this());
  }

 private:
  using Buffer = std::array<uint8_t, BUFFER_SIZE>;

  template <typename From, typename To>
  void Transfer(std::shared_ptr<From> from, std::shared_ptr<To> to, Buffer& buf) {
    if (!from || !to) return;
    auto self = this->shared_from_this();
    from->async_read_some(boost::asio::buffer(buf),
                          [self, from, to, &buf](const boost::system::error_code& ec, size_t len) {
                            if (ec == boost::asio::error::operation_aborted) return;
                            if (ec) {
                              LogPrint(eLogWarning, "SocketsPipe: Read error:", ec.message());
                              self->Terminate();
                              return;
                            }
                            boost::asio::async_write(*to, boost::asio::buffer(buf.data(), len),
                                                     [self, from, to, &buf](const boost::system::error_code& e, size_t) {
                                                       if (e == boost::asio::error::operation_aborted) return;
                                                       if (e) {
                                                         LogPrint(eLogWarning, "SocketsPipe: Write error:", e.message());
                                                         self->Terminate();
                                                         return;
                                                       }
                                                       self->Transfer(from, to, buf);
                                                     });
                          });
  }
  void Close() {
    boost::system::error_code ec;
    if (m_First && m_First->is_open()) m_First->close(ec);
    if (m_Second && m_Second->is_open()) m_Second->close(ec);
  }

  Buffer m_FirstBuf, m_SecondBuf;
  std::shared_ptr<SocketA> m_First;
  std::shared_ptr<SocketB> m_Second;
};

template <typename SocketA, typename SocketB>
std::shared_ptr<I2PServiceHandler> CreateSocketsPipe(std::shared_ptr<I2PService> owner, std::shared_ptr<SocketA> upstream,
                                                     std::shared_ptr<SocketB> downstream) {
  return std::make_shared<SocketsPipe<SocketA, SocketB> >(std::move(owner), std::move(upstream), std::move(downstream));
}

}  // namespace client
}  // namespace i2p

#endif
