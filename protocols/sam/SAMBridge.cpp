/*
 * Accepts SAM clients over TCP, receives and sends datagrams over UDP, and keeps the named
 * sessions, each made here with a local destination. An accepted connection becomes a SAMSocket,
 * listed first and then left to its handshake; sessions stay in a table from CreateSession to
 * CloseSession. Both tables have a lock, and sessions are closed outside it. In single-thread mode
 * the destinations run on the bridge's own loop, so Stop must end them before that loop goes.
 * Start after Stop does nothing.
 */
#include "protocols/sam/SAMBridge.h"

#include <future>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "base/AcceptLoop.h"
#include "base/Log.h"
#include "base/Mapping.h"
#include "client/ClientContext.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"
#include "destination/StreamingDestination.h"
#include "protocols/sam/SAMSession.h"
#include "protocols/sam/SAMSocket.h"

namespace i2p {
namespace client {

bool SAMBridgeGate::Post(std::function<void()> f) {
  std::lock_guard<std::mutex> l(m_Mutex);
  if (!m_Service) return false;
  boost::asio::post(*m_Service, std::move(f));
  return true;
}

bool SAMBridgeGate::IsHere() {
  std::lock_guard<std::mutex> l(m_Mutex);
  return m_Service && m_Service->get_executor().running_in_this_thread();
}

void SAMBridgeGate::Close() {
  std::lock_guard<std::mutex> l(m_Mutex);
  m_Service = nullptr;
}

namespace {

uint16_t DatagramPort(uint16_t portTCP, uint16_t portUDP) {
  // With no UDP port given, the one below the TCP port is used: 7656 and 0 give 7655. For TCP port
  // 0 the cast wraps -1 to 65535.
  return portUDP ? portUDP : static_cast<uint16_t>(portTCP - 1);
}

std::shared_ptr<boost::asio::ip::tcp::acceptor> OpenAcceptor(boost::asio::io_context& service,
                                                            const boost::asio::ip::tcp::endpoint& endpoint) {
  auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(service);
  acceptor->open(endpoint.protocol());
  // Must come before bind to count; it lets a restarted router take the port while old connections
  // linger in the system.
  acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor->bind(endpoint);
  acceptor->listen();
  return acceptor;
}

}  // namespace

// Both ports are bound here, before the thread is started, so a bad address or a taken port throws
// to the creator. Connections queue in the system until Start accepts them.
SAMBridge::SAMBridge(const std::string& address, uint16_t portTCP, uint16_t portUDP, bool singleThread)
    : RunnableService("SAM"),
      m_IsSingleThread(singleThread),
      m_DatagramEndpoint(boost::asio::ip::make_address(address), DatagramPort(portTCP, portUDP)),
      m_DatagramSocket(GetIOService(), m_DatagramEndpoint),
      m_Gate(std::make_shared<SAMBridgeGate>(GetIOService())) {
  m_Acceptor = OpenAcceptor(GetIOService(), boost::asio::ip::tcp::endpoint(m_DatagramEndpoint.address(), portTCP));
}

SAMBridge::~SAMBridge() { Stop(); }

boost::asio::ip::tcp::endpoint SAMBridge::GetTCPEndpoint() const {
  boost::system::error_code ec;
  return m_Acceptor->local_endpoint(ec);
}

void SAMBridge::Start() {
  if (m_IsStopped || IsRunning()) return;
  m_AcceptLoop = util::AcceptLoop::Create(
      m_Acceptor, [this](boost::asio::ip::tcp::socket socket) { HandleAccepted(std::move(socket)); },
      [](const boost::system::error_code& ec) { LogPrint(eLogError, "SAM: Accept error: ", ec.message()); });
  m_AcceptLoop->Start();
  ReceiveDatagram();
  StartIOService();
}

void SAMBridge::HandleAccepted(boost::asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) {
    LogPrint(eLogError, "SAM: Incoming connection error: ", ec.message());
    return;
  }
  LogPrint(eLogDebug, "SAM: New connection from ", remote);
  auto connection = std::make_shared<SAMSocket>(*this, std::move(socket));
  AddSocket(connection);
  connection->ReceiveHandshake();
}

void SAMBridge::ReceiveDatagram() {
  // Holding back one byte keeps index bytes inside the buffer even for the largest datagram. The
  // buffer and m_SenderEndpoint are shared, so only one receive may be pending.
  m_DatagramSocket.async_receive_from(
      boost::asio::buffer(m_DatagramReceiveBuffer, sizeof(m_DatagramReceiveBuffer) - 1), m_SenderEndpoint,
      [this](const boost::system::error_code& ecode, size_t bytes) { HandleReceivedDatagram(ecode, bytes); });
}

// Sessions

// Destroying a session may stop a destination that runs on the bridge's
// loop: a reader's copy that turns out to be the last hands it over there.
std::shared_ptr<SAMSession> SAMBridge::Own(SAMSession* session) {
  // The deleter holds the gate and not the bridge, since a copy may outlive the bridge. After
  // Close the gate refuses, and s is deleted on the calling thread.
  return std::shared_ptr<SAMSession>(session, [gate = m_Gate](SAMSession* s) {
    if (gate->IsHere() || !gate->Post([s] { delete s; })) delete s;
  });
}

std::shared_ptr<SAMSession> SAMBridge::CreateSession(std::string_view name, SAMSessionType type,
                                                     std::string_view destination, const util::Mapping& params) {
  // Null comes back for a key that does not parse or a destination that was not made. A taken name
  // yields the session already there, so a non-null result does not prove that destination and
  // params were used.
  std::shared_ptr<ClientDestination> dest;
  if (!destination.empty()) {
    i2p::data::PrivateKeys keys;
    if (!keys.FromBase64(destination)) return nullptr;
    dest = m_IsSingleThread ? context.CreateNewLocalDestination(GetIOService(), keys, true, &params)
                            : context.CreateNewLocalDestination(keys, true, &params);
  } else {
    uint16_t signatureType = i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1, cryptoType = 0;
    if (!params.IsEmpty()) {
      if (params.Contains(SAM_PARAM_SIGNATURE_TYPE) &&
          !ResolveSignatureType(params[SAM_PARAM_SIGNATURE_TYPE], signatureType))
        LogPrint(eLogWarning, "SAM: ", SAM_PARAM_SIGNATURE_TYPE, " is invalid ", params[SAM_PARAM_SIGNATURE_TYPE]);
      if (auto crypto = ReadU16(params[SAM_PARAM_CRYPTO_TYPE])) cryptoType = *crypto;
    }
    dest = m_IsSingleThread
               ? context.CreateNewLocalDestination(GetIOService(), true, signatureType, cryptoType, &params)
               : context.CreateNewLocalDestination(true, signatureType, cryptoType, &params);
  }
  if (!dest) return nullptr;
  dest->Acquire();
  std::shared_ptr<SAMSession> session =
      type == eSAMSessionTypeMaster ? Own(new SAMMasterSession(*this, name, dest))
                                    : Own(new SAMSingleSession(*this, name, type, dest));
  std::shared_ptr<SAMSession> registered;
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    // emplace leaves an existing entry alone and returns its position, so testing the name and
    // taking it are one step under the lock.
    auto [it, inserted] = m_Sessions.emplace(std::string(name), session);
    registered = it->second;
    if (inserted) return registered;
  }
  LogPrint(eLogWarning, "SAM: Session ", name, " already exists");
  // The new session goes here, outside the lock, and lets its destination go.
  session.reset();
  return registered;
}

void SAMBridge::CloseSession(std::string_view name) {
  std::shared_ptr<SAMSession> session;
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    auto it = m_Sessions.find(name);
    if (it == m_Sessions.end()) return;
    // The local reference lets the session be closed, and perhaps destroyed, outside the lock.
    // Once the entry is erased the name is free, and a new session can take it while the old one
    // winds down.
    session = it->second;
    m_Sessions.erase(it);
  }
  session->StopLocalDestination();
  session->Close();
  if (m_IsSingleThread) ScheduleSessionCleanupTimer(session);
}

std::shared_ptr<SAMSession> SAMBridge::FindSession(std::string_view name) const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto it = m_Sessions.find(name);
  return it != m_Sessions.end() ? it->second : nullptr;
}

bool SAMBridge::AddSession(std::shared_ptr<SAMSession> session) {
  if (!session) return false;
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return m_Sessions.emplace(session->GetName(), session).second;
}

SAMBridge::Sessions SAMBridge::GetSessions() const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return m_Sessions;
}

// A closed session lives on while its streams do: its destination keeps
// them running until they end.
void SAMBridge::ScheduleSessionCleanupTimer(std::shared_ptr<SAMSession> session) {
  auto timer = std::make_shared<boost::asio::steady_timer>(GetIOService());
  timer->expires_after(std::chrono::seconds(SAM_SESSION_CLEANUP_INTERVAL));
  m_CleanupTimers.insert(timer);
  timer->async_wait([this, session, timer](const boost::system::error_code& ecode) mutable {
    HandleSessionCleanupTimer(ecode, std::move(session), timer);
  });
}

void SAMBridge::HandleSessionCleanupTimer(const boost::system::error_code& ecode, std::shared_ptr<SAMSession> session,
                                          std::shared_ptr<boost::asio::steady_timer> timer) {
  // Erased first, on the abort path too. With 3 streams left the session goes into a new timer;
  // with none, or without a streaming destination, this reference is dropped at the end and may be
  // the last.
  m_CleanupTimers.erase(timer);
  if (ecode == boost::asio::error::operation_aborted) return;
  auto dest = session->GetLocalDestination();
  auto streaming = dest ? dest->GetStreamingDestination() : nullptr;
  if (size_t streams = streaming ? streaming->GetNumStreams() : 0) {
    LogPrint(eLogInfo, "SAM: Session ", session->GetName(), " still has ", streams, " streams");
    ScheduleSessionCleanupTimer(std::move(session));
    return;
  }
  LogPrint(eLogDebug, "SAM: Session ", session->GetName(), " terminated");
}

// Connections

std::list<std::shared_ptr<SAMSocket> > SAMBridge::ListSockets(std::string_view name) const {
  std::list<std::shared_ptr<SAMSocket> > list;
  std::lock_guard<std::mutex> l(m_OpenSocketsMutex);
  for (const auto& socket : m_OpenSockets)
    if (socket->IsSession(name)) list.push_back(socket);
  return list;
}

void SAMBridge::AddSocket(std::shared_ptr<SAMSocket> socket) {
  std::lock_guard<std::mutex> l(m_OpenSocketsMutex);
  m_OpenSockets.push_back(std::move(socket));
}

void SAMBridge::RemoveSocket(const std::shared_ptr<SAMSocket>& socket) {
  std::lock_guard<std::mutex> l(m_OpenSocketsMutex);
  m_OpenSockets.remove(socket);
}

size_t SAMBridge::SendTo(const std::vector<boost::asio::const_buffer>& buffers,
                         const boost::asio::ip::udp::endpoint& endpoint) {
  // The buffers go out together as one datagram, and a failed send throws
  // boost::system::system_error for the caller to catch.
  return m_DatagramSocket.send_to(buffers, endpoint);
}

bool SAMBridge::ResolveSignatureType(std::string_view text, uint16_t& type) const {
  return i2p::client::ResolveSignatureType(text, type);
}

bool SAMBridge::RunsOnBridge(ClientDestination& destination) { return &destination.GetService() == &GetIOService(); }

void SAMBridge::RunOnDestination(const std::shared_ptr<ClientDestination>& destination, std::function<void()> f) {
  // When the destination shares the loop, f runs at once, so the caller must be on the bridge's
  // thread then; otherwise f is posted and this returns without waiting for it.
  if (RunsOnBridge(*destination))
    f();
  else
    destination->Post(std::move(f));
}

// Stop

void SAMBridge::RunOnBridge(const std::function<void()>& f) {
  // Without a running loop a post would never be run and the wait never end. The same holds for a
  // call on the bridge's own thread, which would block the loop that has to run f. Capturing by
  // reference works because the wait outlasts f.
  if (!IsRunning()) {
    f();
    return;
  }
  std::promise<void> done;
  boost::asio::post(GetIOService(), [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

void SAMBridge::Stop() {
  if (m_IsStopped) return;
  m_IsStopped = true;
  Sessions sessions;
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    sessions.swap(m_Sessions);
  }
  RunOnBridge([&] {
    try {
      if (m_AcceptLoop) m_AcceptLoop->Stop();
    } catch (const std::exception& ex) {
      LogPrint(eLogError, "SAM: Runtime exception: ", ex.what());
    }
    for (auto& [name, session] : sessions) session->Close();
  });
  StopIOService();
  // These deletions come off the loop's thread, so Own's deleter posts them through the gate,
  // which is still open; the poll in ReleaseAfterStop runs them. Hence the gate is closed only
  // after it.
  sessions.clear();
  ReleaseAfterStop();
  // What came through the gate meanwhile runs before the loop goes.
  m_Gate->Close();
  GetIOService().restart();
  GetIOService().poll();
}

// With the thread gone, what still waits on the loop is let go here: the
// loop goes with the bridge, and the destinations that ran on it must be
// stopped and out of the client context before it does.
void SAMBridge::ReleaseAfterStop() {
  std::list<std::shared_ptr<SAMSocket> > sockets;
  {
    std::lock_guard<std::mutex> l(m_OpenSocketsMutex);
    // A copy, so that Terminate can remove its socket from the list without meeting the lock or
    // upsetting the iteration.
    sockets = m_OpenSockets;
  }
  for (auto& socket : sockets) socket->Terminate();
  // cancel only queues the callbacks, which erase from this set; they run in the poll below, after
  // the iteration over it.
  for (auto& timer : m_CleanupTimers) timer->cancel();
  boost::system::error_code ec;
  m_Acceptor->close(ec);
  m_DatagramSocket.close(ec);
  auto& service = GetIOService();
  // A stopped service runs nothing until restarted. poll then runs what is ready without waiting,
  // and the aborted callbacks drop the references they hold.
  service.restart();
  service.poll();
}

}  // namespace client
}  // namespace i2p
