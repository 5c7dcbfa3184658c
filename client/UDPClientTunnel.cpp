// The client side of UDP tunnels: one local UDP endpoint whose programs
// talk to one remote destination and port.

#include <chrono>

#include <boost/asio/post.hpp>
#include <cstring>

#include "base/Log.h"
#include "base/Mapping.h"
#include "base/Thread.h"
#include "client/AddressBook.h"
#include "client/UDPTunnel.h"
#include "data/Identity.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "garlic/GarlicClock.h"

namespace i2p {
namespace client {

namespace {

// Pause between failed lookups; Stop cuts it short through m_ResolveWait.
constexpr std::chrono::seconds RESOLVE_RETRY_INTERVAL{1};

}  // namespace

// localDestination must not be empty, since the base initialiser dereferences it before it is
// moved into m_LocalDest. Start later creates the datagram endpoint if needed and hands it to the
// base through Reset.
I2PUDPClientTunnel::I2PUDPClientTunnel(const std::string& name, const std::string& remoteDest,
                                       const boost::asio::ip::udp::endpoint& localEndpoint,
                                       std::shared_ptr<ClientDestination> localDestination, uint16_t remotePort,
                                       bool gzip, datagram::DatagramVersion datagramVersion)
    : UDPConnection(localDestination->GetService(), localDestination->GetDatagramDestination()),
      m_Name(name),
      m_RemoteName(remoteDest),
      m_Names(GetDefaultServiceSources().names),
      m_LocalDest(std::move(localDestination)),
      m_LocalEndpoint(localEndpoint),
      m_RecvBuff(UDP_RECEIVE_BUFFER_SIZE),
      m_RemotePort(remotePort),
      m_Gzip(gzip),
      m_DatagramVersion(datagramVersion) {
  // Paired with the Release in the destructor; SetLocalDestination moves this hold from the old
  // destination to the new one.
  m_LocalDest->Acquire();
}

I2PUDPClientTunnel::~I2PUDPClientTunnel() {
  // Must come before Release: it joins the resolver thread, which uses this object through a raw
  // pointer, and detaches the receivers while the destination is still held.
  Stop();
  m_LocalDest->Release();
}

// Sets up the socket and endpoint under the lock, registers receivers and starts the destination
// without it, then locks again to begin resolving and receiving. The tunnel must be owned by a
// shared_ptr, or shared_from_this throws. Opening or binding the socket can throw as well, and
// then m_LocalSocket is not replaced.
void I2PUDPClientTunnel::Start() {
  std::shared_ptr<ClientDestination> dest;
  std::shared_ptr<datagram::DatagramDestination> dgram;
  {
    std::lock_guard<std::mutex> l(m_ConnectionMutex);
    // Clears the flag an earlier Stop left set; otherwise the resolver would give up and local
    // packets would be ignored.
    m_cancel_resolve = false;
    dest = m_LocalDest;
    auto socket = std::make_shared<Socket>(dest->GetService());
    socket->open(m_LocalEndpoint.protocol());
    // Has to precede bind to have an effect on it.
    socket->set_option(boost::asio::socket_base::reuse_address(true));
    socket->bind(m_LocalEndpoint);
    socket->set_option(boost::asio::socket_base::receive_buffer_size(UDP_RECEIVE_BUFFER_SIZE));
    // The drain loop in ForwardLocal reads synchronously with the lock held; without this, a read
    // that finds nothing would block the destination's thread.
    socket->non_blocking(true);
    m_LocalSocket = socket;
    // An endpoint that exists keeps its own gzip flag and version.
    dgram = dest->CreateDatagramDestination(m_Gzip, m_DatagramVersion);
    Reset(dest->GetService(), dgram);
  }
  // The endpoint stores these handlers, so they hold the tunnel weakly and do not keep it alive.
  auto weak = std::weak_ptr<I2PUDPClientTunnel>(std::static_pointer_cast<I2PUDPClientTunnel>(shared_from_this()));
  // Port 0: only the endpoint's defaults, taken when it has none yet.
  dgram->SetReceiver(
      [weak](const data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
             const util::Mapping* options) {
        if (auto self = weak.lock()) self->HandleRecvFromI2P(from, fromPort, toPort, buf, len, options);
      },
      0);
  dgram->SetRawReceiver(
      [weak](uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len) {
        if (auto self = weak.lock()) self->HandleRecvFromI2PRaw(fromPort, toPort, buf, len);
      },
      0);
  dest->Start();
  std::lock_guard<std::mutex> l(m_ConnectionMutex);
  // The thread captures a raw this, which holds because Stop joins it before the tunnel can go
  // away.
  if (!m_ResolveThread)
    m_ResolveThread = std::make_unique<std::thread>([this, &service = dest->GetService()] { TryResolving(service); });
  RecvFromLocal(m_LocalSocket);
  if (m_KeepAliveInterval) ScheduleKeepAliveTimer();
}

// Shuts down in steps, taking each mutex only briefly. m_cancel_resolve is more than the
// resolver's flag: the local receive and keep-alive handlers also read it as a sign that the
// tunnel is stopping. A repeated call finds no socket or thread and skips those steps.
void I2PUDPClientTunnel::Stop() {
  std::shared_ptr<ClientDestination> dest;
  {
    std::lock_guard<std::mutex> l(m_ConnectionMutex);
    if (m_KeepAliveTimer) m_KeepAliveTimer->cancel();
    dest = m_LocalDest;
  }
  // Runs without m_ConnectionMutex, which the receive handlers take themselves.
  if (auto dgram = dest->GetDatagramDestination()) {
    dgram->ResetReceiver(0);
    dgram->ResetRawReceiver(0);
  }
  {
    // Setting the flag under the mutex of the wait keeps the resolver from checking it, missing
    // the notification and then sleeping out the full interval.
    std::lock_guard<std::mutex> l(m_ResolveMutex);
    m_cancel_resolve = true;
  }
  m_ResolveWait.notify_all();
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    m_Sessions.clear();
  }
  std::unique_ptr<std::thread> resolver;
  {
    std::lock_guard<std::mutex> l(m_ConnectionMutex);
    if (m_LocalSocket) {
      boost::system::error_code ec;
      // Closing completes the pending receive with an error. With m_LocalSocket reset, that
      // completion no longer matches and does not start another receive.
      m_LocalSocket->close(ec);
      m_LocalSocket.reset();
    }
    // Moved out so the join happens without the lock and a later Start can create a new thread.
    resolver = std::move(m_ResolveThread);
  }
  // The resolver posts its result and never waits for this tunnel's lock.
  if (resolver) resolver->join();
  UDPConnection::Stop();
}

// Only creates the timer; Start arms it, so the interval has to be set before Start.
void I2PUDPClientTunnel::SetKeepAliveInterval(uint32_t keepAliveInterval) {
  std::lock_guard<std::mutex> l(m_ConnectionMutex);
  m_KeepAliveInterval = keepAliveInterval;
  if (m_KeepAliveInterval) m_KeepAliveTimer = std::make_shared<boost::asio::steady_timer>(m_LocalDest->GetService());
}

// Changes only the pointer, the holds and the timer; the socket and receivers move at the next
// Start. Call Stop first, because it detaches the receivers from whatever m_LocalDest is at that
// moment. dest must not be empty.
void I2PUDPClientTunnel::SetLocalDestination(std::shared_ptr<ClientDestination> dest) {
  std::lock_guard<std::mutex> l(m_ConnectionMutex);
  if (m_LocalDest == dest) return;
  m_LocalDest->Release();
  dest->Acquire();
  m_LocalDest = std::move(dest);
  // The timer follows the destination's thread.
  if (m_KeepAliveInterval) m_KeepAliveTimer = std::make_shared<boost::asio::steady_timer>(m_LocalDest->GetService());
}

std::shared_ptr<ClientDestination> I2PUDPClientTunnel::GetLocalDestination() const {
  std::lock_guard<std::mutex> l(m_ConnectionMutex);
  return m_LocalDest;
}

bool I2PUDPClientTunnel::IsLocalDestination(const data::IdentHash& destination) const {
  return GetLocalDestination()->GetIdentHash() == destination;
}

// Resolver thread

void I2PUDPClientTunnel::TryResolving(boost::asio::io_context& service) {
  i2p::util::SetThreadName("UDP Resolver");
  LogPrint(eLogInfo, "UDP Tunnel: Trying to resolve ", m_RemoteName);
  std::shared_ptr<const Address> addr;
  for (;;) {
    // Without a name source only a literal address can resolve.
    addr = m_Names ? m_Names->ResolveName(m_RemoteName) : ResolveLiteralAddress(m_RemoteName);
    if (addr || m_cancel_resolve) break;
    LogPrint(eLogWarning, "UDP Tunnel: Failed to lookup ", m_RemoteName);
    std::unique_lock<std::mutex> l(m_ResolveMutex);
    // Returns true only when cancelled; a plain timeout returns false and the loop looks the name
    // up again.
    if (m_ResolveWait.wait_for(l, RESOLVE_RETRY_INTERVAL, [this] { return m_cancel_resolve.load(); })) break;
  }
  // Cancellation wins even when the lookup has just succeeded, so a stopped tunnel does not
  // receive a result.
  if (m_cancel_resolve) {
    LogPrint(eLogError, "UDP Tunnel: Lookup of ", m_RemoteName, " was cancelled");
    return;
  }
  if (!addr) {
    LogPrint(eLogError, "UDP Tunnel: ", m_RemoteName, " not found");
    return;
  }
  if (!addr->IsIdentHash()) {
    LogPrint(eLogError, "UDP Tunnel: ", m_RemoteName, " resolved to invalid address type");
    return;
  }
  auto hash = addr->identHash;
  LogPrint(eLogInfo, "UDP Tunnel: Resolved ", m_RemoteName, " to ", hash.ToBase32());
  // The destination's thread reads the hash; it gets it from there.
  std::weak_ptr<UDPConnection> weak = weak_from_this();
  boost::asio::post(service, [weak, hash] {
    auto self = weak.lock();
    if (!self) return;
    auto tunnel = std::static_pointer_cast<I2PUDPClientTunnel>(self);
    std::lock_guard<std::mutex> l(tunnel->m_ConnectionMutex);
    // Checked again because Stop may have run between the post and this handler.
    if (!tunnel->m_cancel_resolve) tunnel->SetIdentity(hash);
  });
}

// Local side

void I2PUDPClientTunnel::RecvFromLocal(const std::shared_ptr<Socket>& socket) {
  // Called with m_ConnectionMutex held. Only one receive may be pending, as m_RecvBuff and
  // m_RecvEndpoint are shared by all of them. The handler carries the socket to keep it alive and
  // to tell it from a later one.
  std::weak_ptr<UDPConnection> weak = weak_from_this();
  socket->async_receive_from(boost::asio::buffer(m_RecvBuff), m_RecvEndpoint,
                             [weak, socket](const boost::system::error_code& ec, std::size_t transferred) {
                               if (auto self = weak.lock())
                                 std::static_pointer_cast<I2PUDPClientTunnel>(self)->HandleRecvFromLocal(
                                     socket, ec, transferred);
                             });
}

// Serves both the completed receive and the keep-alive timer, which passes no error and a length
// of 0. Takes m_ConnectionMutex itself, so callers must not hold it.
void I2PUDPClientTunnel::HandleRecvFromLocal(const std::shared_ptr<Socket>& socket,
                                             const boost::system::error_code& ec, std::size_t transferred,
                                             bool keepAlive) {
  if (m_cancel_resolve) {
    LogPrint(eLogDebug, "UDP Client: Ignoring incoming data: stopping");
    return;
  }
  std::lock_guard<std::mutex> l(m_ConnectionMutex);
  if (socket != m_LocalSocket) return;  // of an earlier start
  if (ec) {
    LogPrint(eLogError, "UDP Client: Reading from socket error: ", ec.message(), ". Restarting listener...");
    RecvFromLocal(socket);
    return;
  }
  // Packets that arrive before the name is resolved are dropped, not queued.
  if (!IsRemoteKnown())
    LogPrint(eLogWarning, "UDP Client: Remote endpoint not resolved yet");
  else
    ForwardLocal(*socket, transferred);
  // The keep-alive's run leaves the one pending receive the only one.
  if (!keepAlive) RecvFromLocal(socket);
}

// Runs under m_ConnectionMutex with the remote known. The packet already in the buffer goes
// through ForwardFirst; further packets waiting in the socket follow as raw datagrams in the same
// burst.
void I2PUDPClientTunnel::ForwardLocal(Socket& socket, std::size_t transferred) {
  if (!MayForwardWhileHeldBack(garlic::GetGarlicMilliseconds()) || !MaySendMore()) return;
  // Copied now because the drain loop overwrites m_RecvEndpoint with later senders.
  uint16_t port = m_RecvEndpoint.port();
  // Packets in a row from one port reuse m_LastSession and skip the map; 0 means no port has been
  // seen yet.
  if (!m_LastPort || m_LastPort != port) {
    m_LastSession = ObtainConvo(m_RecvEndpoint);
    m_LastPort = port;
  }
  auto remote = GetRemoteIdentity().ToBase32();
  LogPrint(eLogDebug, "UDP Client: Send ", transferred, " to ", remote, ":", m_RemotePort);
  ForwardFirst(m_RecvBuff.data(), transferred, port, m_RemotePort, m_DatagramVersion, eClientEnd);
  int drained = 0;
  boost::system::error_code ec;
  // The cap keeps a busy local program from holding the lock and the thread without end.
  while (drained < UDP_MAX_DRAINED_PACKETS && socket.available(ec) > 0 && !ec) {
    size_t len = socket.receive_from(boost::asio::buffer(m_RecvBuff), m_RecvEndpoint, 0, ec);
    if (ec) break;
    // Answers to a program first heard within a burst find it too.
    ObtainConvo(m_RecvEndpoint)->second = garlic::GetGarlicMilliseconds();
    ForwardRaw(m_RecvBuff.data(), len, m_RecvEndpoint.port(), m_RemotePort);
    drained++;
  }
  if (drained) LogPrint(eLogDebug, "UDP Client: Sent ", drained, " more packets to ", remote);
  EndBurst(drained);
  m_LastSession->second = garlic::GetGarlicMilliseconds();
}

std::shared_ptr<I2PUDPClientTunnel::UDPConvo> I2PUDPClientTunnel::ObtainConvo(
    const boost::asio::ip::udp::endpoint& sender) {
  // Sessions have their own mutex, taken inside m_ConnectionMutex and not the other way round. The
  // key is the port alone, since an answer from the overlay brings only a port to find the program
  // by.
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto& convo = m_Sessions[sender.port()];
  if (!convo) convo = std::make_shared<UDPConvo>(sender, 0);
  return convo;
}

void I2PUDPClientTunnel::ScheduleKeepAliveTimer() {
  // Called with m_ConnectionMutex held. The wait keeps its own reference, so HandleKeepAliveTimer
  // can tell whether this timer has since been replaced.
  auto timer = m_KeepAliveTimer;
  timer->expires_after(std::chrono::seconds(m_KeepAliveInterval));
  std::weak_ptr<UDPConnection> weak = weak_from_this();
  timer->async_wait([weak, timer](const boost::system::error_code& ecode) {
    if (ecode == boost::asio::error::operation_aborted) return;
    if (auto self = weak.lock()) std::static_pointer_cast<I2PUDPClientTunnel>(self)->HandleKeepAliveTimer(timer);
  });
}

void I2PUDPClientTunnel::HandleKeepAliveTimer(const std::shared_ptr<boost::asio::steady_timer>& timer) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard<std::mutex> l(m_ConnectionMutex);
    // A timer of an earlier destination, or a tunnel stopped meanwhile.
    if (timer != m_KeepAliveTimer || !m_LocalSocket || m_cancel_resolve) return;
    socket = m_LocalSocket;
    // Sends only once the interval has fully passed: with 10 s and a last repliable datagram at
    // 50000 ms, 60000 just rearms and 60001 sends. The cast keeps large intervals from overflowing
    // 32 bits.
    if (GetLastRepliableDatagramTime() + uint64_t(m_KeepAliveInterval) * 1000 >= garlic::GetGarlicMilliseconds()) {
      ScheduleKeepAliveTimer();
      return;
    }
  }
  // Outside the block above because HandleRecvFromLocal locks the same non-recursive mutex. State
  // may change meanwhile, hence the second check before rearming.
  HandleRecvFromLocal(socket, {}, 0, true);
  std::lock_guard<std::mutex> l(m_ConnectionMutex);
  if (timer == m_KeepAliveTimer && m_LocalSocket && !m_cancel_resolve) ScheduleKeepAliveTimer();
}

// From the overlay

void I2PUDPClientTunnel::HandleRecvFromI2P(const data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                                           const uint8_t* buf, size_t len, const util::Mapping* options) {
  std::lock_guard<std::mutex> l(m_ConnectionMutex);
  // Until the name is resolved there is no identity to compare with, so everything is refused.
  if (!IsRemoteKnown() || from.GetIdentHash() != GetRemoteIdentity()) {
    LogPrint(eLogWarning, "UDP Client: Unwarranted traffic from ", from.GetIdentHash().ToBase32());
    return;
  }
  // Handled before the length check, so a datagram with options but no payload still counts.
  if (options) HandleOptions(*options, eClientEnd, m_LastPort, m_RemotePort);
  if (len) DeliverToLocal(fromPort, toPort, buf, len);
}

void I2PUDPClientTunnel::HandleRecvFromI2PRaw(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len) {
  std::lock_guard<std::mutex> l(m_ConnectionMutex);
  // A raw datagram names no sender, so there is no identity to compare as above.
  if (!IsRawDatagramFromRemote()) return;
  DeliverToLocal(fromPort, toPort, buf, len);
}

// Finds the program by toPort, which is the source port ForwardLocal sent with: a program on local
// port 5000 gets the answers addressed to 5000. Callers hold m_ConnectionMutex.
void I2PUDPClientTunnel::DeliverToLocal(uint16_t, uint16_t toPort, const uint8_t* buf, size_t len) {
  std::shared_ptr<UDPConvo> convo;
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    auto it = m_Sessions.find(toPort);
    // Copying the pointer keeps the session alive after the mutex is released, even if Stop clears
    // the map.
    if (it != m_Sessions.end()) convo = it->second;
  }
  if (!convo) {
    LogPrint(eLogWarning, "UDP Client: Not tracking udp session using port ", toPort);
    return;
  }
  if (!len || !m_LocalSocket) return;
  LogPrint(eLogDebug, "UDP Client: Got ", len, "B from ", IsRemoteKnown() ? GetRemoteIdentity().ToBase32() : "");
  boost::system::error_code ec;
  // The error-code overload makes a failed send a log entry rather than an exception, and the
  // session's time is then not refreshed.
  m_LocalSocket->send_to(boost::asio::buffer(buf, len), convo->first, 0, ec);
  if (ec)
    LogPrint(eLogInfo, "UDP Client: Send exception: ", ec.message(), " to ", convo->first);
  else
    convo->second = garlic::GetGarlicMilliseconds();
}

}  // namespace client
}  // namespace i2p
