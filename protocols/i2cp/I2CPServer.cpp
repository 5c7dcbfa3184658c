/*
 * Listens for I2CP connections, starts a session on each accepted socket and keeps the table
 * through which sessions are found by id or identity. A session enters m_Connections on accept and
 * m_Sessions only when its CreateSession succeeds. The table is guarded by m_SessionsMutex, while
 * the connection list has no lock and is used on the server's thread, or when that thread is not
 * running. Stopping runs in a fixed order: the accept loop, the sessions, the service's thread,
 * and then the handlers still left over.
 */
#include "protocols/i2cp/I2CPServer.h"

#include <future>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/AcceptLoop.h"
#include "base/ClosingListener.h"
#include "base/Log.h"
#include "client/AddressBook.h"
#include "data/Identity.h"
#include "protocols/i2cp/I2CPDestination.h"

namespace i2p {
namespace client {

namespace {

I2CPServer::MessageHandlers MakeHandlers() {
  // Value-initialised, so a type not listed here has a null handler, which must be tested for
  // before a call.
  I2CPServer::MessageHandlers h{};
  h[I2CP_CREATE_SESSION_MESSAGE] = &I2CPSession::CreateSessionMessageHandler;
  h[I2CP_RECONFIGURE_SESSION_MESSAGE] = &I2CPSession::ReconfigureSessionMessageHandler;
  h[I2CP_DESTROY_SESSION_MESSAGE] = &I2CPSession::DestroySessionMessageHandler;
  h[I2CP_CREATE_LEASESET_MESSAGE] = &I2CPSession::CreateLeaseSetMessageHandler;
  h[I2CP_SEND_MESSAGE_MESSAGE] = &I2CPSession::SendMessageMessageHandler;
  h[I2CP_GET_BANDWIDTH_LIMITS_MESSAGE] = &I2CPSession::GetBandwidthLimitsMessageHandler;
  h[I2CP_GET_DATE_MESSAGE] = &I2CPSession::GetDateMessageHandler;
  h[I2CP_DEST_LOOKUP_MESSAGE] = &I2CPSession::DestLookupMessageHandler;
  h[I2CP_SEND_MESSAGE_EXPIRES_MESSAGE] = &I2CPSession::SendMessageExpiresMessageHandler;
  h[I2CP_HOST_LOOKUP_MESSAGE] = &I2CPSession::HostLookupMessageHandler;
  h[I2CP_CREATE_LEASESET2_MESSAGE] = &I2CPSession::CreateLeaseSet2MessageHandler;
  return h;
}

std::shared_ptr<I2CPSessionDestination> MakeI2CPDestination(boost::asio::io_context& service,
                                                            std::shared_ptr<I2CPSession> owner,
                                                            std::shared_ptr<const data::IdentityEx> identity,
                                                            bool singleThread, const util::Mapping& params) {
  // A single-thread server passes its own io_context, so the destination runs on the server's
  // thread; otherwise the destination is made without it and DeliverMessage has to hand work
  // across.
  if (singleThread)
    return std::make_shared<I2CPDestination>(service, std::move(owner), std::move(identity), true, true, params);
  return std::make_shared<RunnableI2CPDestination>(std::move(owner), std::move(identity), true, params);
}

}  // namespace

I2CPServer::I2CPServer(const std::string& address, uint16_t port, bool singleThread)
    : I2CPServer(address, port, singleThread, ServiceSources{}, nullptr) {
  // Set after the delegated constructor has made it true: ResolveName and
  // GetSharedLocalDestination then ask for the default sources at the time of each call instead of
  // using the empty ones passed here.
  m_HasSources = false;
}

I2CPServer::I2CPServer(const std::string& address, uint16_t port, bool singleThread, ServiceSources sources,
                       DestinationFactory factory)
    : RunnableService("I2CP"),
      m_IsSingleThread(singleThread),
      m_MessagesHandlers(MakeHandlers()),
      m_ServerThread(std::make_shared<I2CPServerThread>(GetIOService())),
      m_HasSources(true),
      m_Sources(sources),
      m_DestinationFactory(factory ? std::move(factory) : DestinationFactory(MakeI2CPDestination)) {
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor = util::BindAcceptor(GetIOService(), address, port);
  // The port is bound in the constructor, before Start. Asking the socket gives the real number
  // even when port is 0 and the system has picked one.
  m_LocalPort = acceptor->local_endpoint().port();
  m_AcceptLoop = util::AcceptLoop::Create(
      std::move(acceptor), [this](boost::asio::ip::tcp::socket socket) { HandleAccept(std::move(socket)); },
      [](const boost::system::error_code& ec) { LogPrint(eLogError, "I2CP: Accept error: ", ec.message()); });
}

I2CPServer::~I2CPServer() {
  if (IsRunning()) Stop();
  // never started: the loop holds its acceptor, which must close first
  m_AcceptLoop->Stop();
  TerminateSessions();
  m_ServerThread->Close();
}

void I2CPServer::Start() {
  // A second Start while running does nothing, so the loop is not started twice.
  if (IsRunning()) return;
  m_AcceptLoop->Start();
  StartIOService();
}

// Must not be called from the server's own thread while running: it waits for a task that only
// this thread can execute, and would wait forever.
void I2CPServer::Stop() {
  if (!IsRunning()) {
    m_AcceptLoop->Stop();
    TerminateSessions();
    return;
  }
  // On the server's thread, where the sessions live.
  std::promise<void> done;
  // done is captured by reference, which holds because this function does not go on before
  // set_value has been called.
  boost::asio::post(GetIOService(), [this, &done] {
    m_AcceptLoop->Stop();
    TerminateSessions();
    done.set_value();
  });
  done.get_future().wait();
  StopIOService();
  // What the stop left ready (aborted reads and writes, what destinations
  // posted) runs now and lets go of the sessions it holds.
  GetIOService().restart();
  // poll runs what is ready and returns without waiting for more; on a stopped io_context it would
  // run nothing, hence the restart before it.
  GetIOService().poll();
  m_ServerThread->Close();
}

void I2CPServer::TerminateSessions() {
  Sessions sessions;
  std::list<std::weak_ptr<I2CPSession> > connections;
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    // The table is emptied under the lock but the sessions are stopped after it is released: the
    // mutex is not recursive, and a Stop that came back through RemoveSession would deadlock.
    sessions.swap(m_Sessions);
  }
  connections.swap(m_Connections);
  for (auto& [id, session] : sessions) session->Stop();
  // Reaches the connections that never created a session. One that did is in both lists and is
  // stopped twice, so Stop has to bear a second call.
  for (auto& weak : connections)
    if (auto session = weak.lock()) session->Stop();
}

void I2CPServer::HandleAccept(boost::asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  // Fails when the peer has already gone; the socket is closed as it goes out of scope.
  if (ec) {
    LogPrint(eLogError, "I2CP: Incoming connection error ", ec.message());
    return;
  }
  LogPrint(eLogDebug, "I2CP: New connection from ", remote);
  auto session = std::make_shared<I2CPSession>(*this, std::make_shared<boost::asio::ip::tcp::socket>(std::move(socket)));
  // The list holds weak pointers, so it does not keep a closed session alive; the dead entries are
  // dropped here, which bounds its growth.
  m_Connections.remove_if([](const std::weak_ptr<I2CPSession>& w) { return w.expired(); });
  m_Connections.push_back(session);
  session->Start();
}

I2CPServer::Sessions I2CPServer::GetSessions() const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return m_Sessions;
}

// Fails on a null session or an id already in the table, leaving the table unchanged;
// CreateSessionMessageHandler then gives up the destination it had stored.
bool I2CPServer::InsertSession(std::shared_ptr<I2CPSession> session) {
  if (!session) return false;
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto id = session->GetSessionID();
  if (!m_Sessions.emplace(id, session).second) {
    LogPrint(eLogError, "I2CP: Duplicate session id ", id);
    return false;
  }
  return true;
}

void I2CPServer::RemoveSession(uint16_t sessionID, const I2CPSession* session) {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto it = m_Sessions.find(sessionID);
  // The pointer is compared as well as the id, so a session whose insertion failed on a duplicate
  // id cannot remove the one that holds it.
  if (it != m_Sessions.end() && it->second.get() == session) m_Sessions.erase(it);
}

std::shared_ptr<I2CPSession> I2CPServer::FindSessionByIdentHash(const data::IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  // Goes through the table under the lock, as the key is the id and not the hash; a session whose
  // destination is null is passed over.
  for (const auto& [id, session] : m_Sessions) {
    auto dest = session->GetSessionDestination();
    if (dest && dest->GetIdentity()->GetIdentHash() == ident) return session;
  }
  return nullptr;
}

bool I2CPServer::IsSessionID(uint16_t sessionID) const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return m_Sessions.count(sessionID) > 0;
}

std::shared_ptr<I2CPSessionDestination> I2CPServer::MakeDestination(std::shared_ptr<I2CPSession> owner,
                                                                    std::shared_ptr<const data::IdentityEx> identity,
                                                                    const util::Mapping& params) {
  // The service is handed over in both modes; the factory decides from m_IsSingleThread whether to
  // use it.
  return m_DestinationFactory(GetIOService(), std::move(owner), std::move(identity), m_IsSingleThread, params);
}

std::shared_ptr<const Address> I2CPServer::ResolveName(const std::string& name) const {
  auto sources = m_HasSources ? m_Sources : GetDefaultServiceSources();
  // Null covers both a missing name source and an unknown name; HostLookupMessageHandler answers
  // both as not found.
  return sources.names ? sources.names->ResolveName(name) : nullptr;
}

std::shared_ptr<ClientDestination> I2CPServer::GetSharedLocalDestination() const {
  auto sources = m_HasSources ? m_Sources : GetDefaultServiceSources();
  return sources.destinations ? sources.destinations->GetSharedLocalDestination() : nullptr;
}

}  // namespace client
}  // namespace i2p
