#include "client/I2PService.h"

#include <future>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "base/AcceptLoop.h"
#include "base/Timestamp.h"
#include "client/AddressBook.h"
#include "crypto/Signature.h"
#include "data/PrivateKeys.h"
#include "destination/Destination.h"

namespace i2p {
namespace client {

void I2PServiceHandler::Done(const std::shared_ptr<I2PServiceHandler>& self) {
  if (auto owner = m_Owner.lock()) owner->RemoveHandler(self);
}

namespace {

std::shared_ptr<ClientDestination> TransientDestination(const ServiceSources& sources, uint16_t sigType) {
  if (!sources.destinations) throw std::runtime_error("no destination for the service");
  return sources.destinations->MakeTransientDestination(sigType);
}

}  // namespace

I2PService::I2PService(std::shared_ptr<ClientDestination> localDestination)
    : m_Sources(GetDefaultServiceSources()),
      m_LocalDestination(localDestination
                             ? std::move(localDestination)
                             : TransientDestination(m_Sources, i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519)) {
  m_ReadyTimer = std::make_shared<boost::asio::steady_timer>(m_LocalDestination->GetService());
  m_LocalDestination->Acquire();
}

I2PService::I2PService(uint16_t sigType)
    : m_Sources(GetDefaultServiceSources()), m_LocalDestination(TransientDestination(m_Sources, sigType)) {
  m_ReadyTimer = std::make_shared<boost::asio::steady_timer>(m_LocalDestination->GetService());
  m_LocalDestination->Acquire();
}

I2PService::~I2PService() {
  ClearHandlers();
  if (m_LocalDestination) m_LocalDestination->Release();
  // A pending timer wait holds the service, so none is waiting here.
}

boost::asio::io_context& I2PService::GetService() { return m_LocalDestination->GetService(); }

void I2PService::SetLocalDestination(std::shared_ptr<ClientDestination> dest) {
  if (m_LocalDestination) m_LocalDestination->Release();
  if (dest) dest->Acquire();
  // The old destination, and the service its timer lives on, may go once
  // we let go of it: the timer goes first, while that service still exists.
  if (dest) m_ReadyTimer = std::make_shared<boost::asio::steady_timer>(dest->GetService());
  m_LocalDestination = std::move(dest);
}

void I2PService::AddHandler(std::shared_ptr<I2PServiceHandler> conn) {
  std::lock_guard<std::mutex> l(m_HandlersMutex);
  m_Handlers.insert(std::move(conn));
}

void I2PService::RemoveHandler(std::shared_ptr<I2PServiceHandler> conn) {
  std::lock_guard<std::mutex> l(m_HandlersMutex);
  m_Handlers.erase(conn);
}

size_t I2PService::GetNumHandlers() const {
  std::lock_guard<std::mutex> l(m_HandlersMutex);
  return m_Handlers.size();
}

void I2PService::ClearHandlers() {
  std::unordered_set<std::shared_ptr<I2PServiceHandler> > handlers;
  {
    std::lock_guard<std::mutex> l(m_HandlersMutex);
    handlers.swap(m_Handlers);
  }
  if (!m_LocalDestination) return;
  // Sockets, timers and streams belong to the destination's thread, so the
  // handlers end there; each one holds itself until it has.
  auto self = weak_from_this().lock();
  if (m_ConnectTimeout && self)
    m_LocalDestination->Post([timer = m_ReadyTimer] { timer->cancel(); });
  for (auto& h : handlers) m_LocalDestination->Post([h] { h->Terminate(); });
}

void I2PService::SetCloseIdleTime(uint64_t ms) {
  m_CloseIdleTime = ms && ms < MIN_CLOSE_IDLE_TIME ? MIN_CLOSE_IDLE_TIME : ms;
}

void I2PService::Start() {
  if (!m_CloseIdleTime) return;
  if (!m_LocalDestination || m_LocalDestination->GetRefCounter() > 1) {
    LogPrint(eLogError, "I2PService: i2cp.closeIdleTime can't be set for ", GetName(), " on shared destination");
    return;
  }
  auto self = shared_from_this();  // its timers hold the service
  // The posted task runs on this destination's service, so it is alive then;
  // a Stop before it runs makes it do nothing.
  auto* service = &m_LocalDestination->GetService();
  uint64_t generation;
  {
    std::lock_guard<std::mutex> l(m_IdleTimerMutex);
    generation = ++m_IdleTimerGeneration;
  }
  m_LocalDestination->Post([self, service, generation] { self->StartIdleTimer(*service, generation); });
}

void I2PService::Stop() {
  // Only a service that idles has a timer; the others let go of their
  // destination as soon as their owner lets go of them.
  if (!m_CloseIdleTime) return;
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard<std::mutex> l(m_IdleTimerMutex);
    ++m_IdleTimerGeneration;
    timer = std::move(m_IdleTimer);
  }
  // Cancelled on the thread of the destination it was made for, which a
  // reload may replace right after this; a wait still pending sees that
  // it is no longer the service's timer.
  if (timer && m_LocalDestination) m_LocalDestination->Post([timer] { timer->cancel(); });
}

namespace {

bool IsOn(boost::asio::steady_timer& timer, const boost::asio::io_context& service) {
  return &timer.get_executor().context() == &service;
}

}  // namespace

void I2PService::StartIdleTimer(boost::asio::io_context& service, uint64_t generation) {
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard<std::mutex> l(m_IdleTimerMutex);
    if (generation != m_IdleTimerGeneration) return;
    if (!m_IdleTimer || !IsOn(*m_IdleTimer, service))
      m_IdleTimer = std::make_shared<boost::asio::steady_timer>(service);
    timer = m_IdleTimer;
  }
  m_LastActivityTime = i2p::util::GetMonotonicMilliseconds();
  ScheduleIdleCheckTimer(timer);
}

std::shared_ptr<boost::asio::steady_timer> I2PService::GetIdleTimer() const {
  std::lock_guard<std::mutex> l(m_IdleTimerMutex);
  return m_IdleTimer;
}

// Runs on the thread of the timer's own service. A timer that is no longer
// the service's may still be set; its wait then ends in nothing.
void I2PService::ScheduleIdleCheckTimer(const std::shared_ptr<boost::asio::steady_timer>& timer) {
  if (!timer || !m_CloseIdleTime) return;
  timer->expires_after(std::chrono::milliseconds(m_CloseIdleTime / 2));
  // the timer rides along, so a Stop that drops it meanwhile leaves the wait valid
  timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& ec) {
    self->HandleIdleCheckTimer(ec, timer);
  });
}

void I2PService::HandleIdleCheckTimer(const boost::system::error_code& ec,
                                      const std::shared_ptr<boost::asio::steady_timer>& timer) {
  if (ec == boost::asio::error::operation_aborted || !timer || timer != GetIdleTimer()) return;
  if (i2p::util::GetMonotonicMilliseconds() > m_LastActivityTime + m_CloseIdleTime)
    m_LocalDestination->SetIsIdling(true);
  else
    ScheduleIdleCheckTimer(timer);
}

void I2PService::UpdateLastActivityTime() {
  if (!m_CloseIdleTime) return;
  m_LastActivityTime = i2p::util::GetMonotonicMilliseconds();
  if (m_LocalDestination->IsIdling()) Resume();
}

void I2PService::Resume() {
  if (!m_CloseIdleTime) return;
  auto ident = m_LocalDestination->GetIdentity();
  if (m_NewDestOnResume && ident) {
    auto oldHash = ident->GetIdentHash();
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(ident->GetSigningKeyType(), ident->GetCryptoKeyType(), true);
    m_LocalDestination->SetPrivateKeys(keys);
    if (m_Sources.destinations)
      m_Sources.destinations->ReplaceLocalDestinationHash(oldHash, keys.GetPublic()->GetIdentHash());
  }
  // A connection of the destination a reload replaced may get here on that
  // destination's thread: the timer is only touched on the current one's.
  auto* service = &m_LocalDestination->GetService();
  m_LocalDestination->Post([self = shared_from_this(), service] {
    auto timer = self->GetIdleTimer();
    if (timer && IsOn(*timer, *service)) self->ScheduleIdleCheckTimer(timer);
  });
  m_LocalDestination->SetIsIdling(false);
}

bool I2PService::IsDestinationReady() {
  return m_StreamSource.isReady ? m_StreamSource.isReady() : m_LocalDestination->IsReady();
}

void I2PService::CreateStream(StreamRequestComplete streamRequestComplete, const std::string& name,
                              uint16_t port) {
  assert(streamRequestComplete);
  auto address = ResolveName(name);
  if (!address) {
    LogPrint(eLogWarning, "I2PService: Remote destination not found: ", name);
    streamRequestComplete(nullptr);
    return;
  }
  CreateStream(std::move(streamRequestComplete), std::move(address), port);
}

std::shared_ptr<const Address> I2PService::ResolveName(const std::string& name) const {
  return m_Sources.names ? m_Sources.names->ResolveName(name) : ResolveLiteralAddress(name);
}

void I2PService::CreateStream(StreamRequestComplete streamRequestComplete, const data::IdentHash& ident,
                              uint16_t port) {
  CreateStream(std::move(streamRequestComplete), std::make_shared<const Address>(ident), port);
}

void I2PService::CreateStream(StreamRequestComplete streamRequestComplete, std::shared_ptr<const Address> address,
                              uint16_t port) {
  assert(streamRequestComplete);
  if (m_ConnectTimeout && !IsDestinationReady()) {
    AddReadyCallback([self = shared_from_this(), cb = std::move(streamRequestComplete), address = std::move(address),
                      port](const boost::system::error_code& ec) mutable {
      if (ec) {
        LogPrint(eLogWarning, "I2PService::CreateStream() ", ec.message());
        cb(nullptr);
      } else {
        self->RequestStream(std::move(cb), std::move(address), port);
      }
    });
    return;
  }
  RequestStream(std::move(streamRequestComplete), std::move(address), port);
}

void I2PService::RequestStream(StreamRequestComplete streamRequestComplete, std::shared_ptr<const Address> address,
                               uint16_t port) {
  if (!address || !address->IsValid()) {
    streamRequestComplete(nullptr);
    return;
  }
  if (address->IsIdentHash()) {
    if (m_StreamSource.createStream)
      m_StreamSource.createStream(std::move(streamRequestComplete), address->identHash, port);
    else
      m_LocalDestination->CreateStream(std::move(streamRequestComplete), address->identHash, port);
    return;
  }
  if (m_StreamSource.createBlindedStream)
    m_StreamSource.createBlindedStream(std::move(streamRequestComplete), address->blindedPublicKey, port);
  else
    m_LocalDestination->CreateStream(std::move(streamRequestComplete), address->blindedPublicKey, port);
}

void I2PService::AddReadyCallback(ReadyCallback cb) {
  uint64_t now = i2p::util::GetMonotonicSeconds();
  uint64_t deadline = m_ConnectTimeout ? now + m_ConnectTimeout : 0;
  LogPrint(eLogDebug, "I2PService::AddReadyCallback() ", deadline, " ", now);
  m_ReadyCallbacks.emplace_back(std::move(cb), deadline);
  if (!m_ReadyTimerTriggered) TriggerReadyCheckTimer();
}

void I2PService::TriggerReadyCheckTimer() {
  m_ReadyTimer->expires_after(std::chrono::seconds(1));
  m_ReadyTimer->async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->HandleReadyCheckTimer(ec); });
  m_ReadyTimerTriggered = true;
}

void I2PService::HandleReadyCheckTimer(const boost::system::error_code& ec) {
  if (ec || IsDestinationReady()) {
    auto callbacks = std::move(m_ReadyCallbacks);
    m_ReadyCallbacks.clear();
    for (auto& [cb, deadline] : callbacks) cb(ec);
  } else {
    uint64_t now = i2p::util::GetMonotonicSeconds();
    std::vector<ReadyCallback> expired;
    for (auto it = m_ReadyCallbacks.begin(); it != m_ReadyCallbacks.end();) {
      if (it->second && it->second <= now) {
        expired.push_back(std::move(it->first));
        it = m_ReadyCallbacks.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& cb : expired) cb(boost::asio::error::timed_out);
  }
  if (!ec && !m_ReadyCallbacks.empty())
    TriggerReadyCheckTimer();
  else
    m_ReadyTimerTriggered = false;
}

TCPIPAcceptor::TCPIPAcceptor(const std::string& address, uint16_t port,
                             std::shared_ptr<ClientDestination> localDestination)
    : I2PService(std::move(localDestination)),
      m_LocalEndpoint(boost::asio::ip::make_address(address), port) {}

TCPIPAcceptor::~TCPIPAcceptor() { TCPIPAcceptor::Stop(); }

void TCPIPAcceptor::Start() {
  I2PService::Start();
  auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(GetService());
  acceptor->open(m_LocalEndpoint.protocol());
  acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor->bind(m_LocalEndpoint);
  m_LocalEndpoint = acceptor->local_endpoint();
  acceptor->listen(TCP_ACCEPT_BACKLOG);
  // The loop's handlers hold the service weakly: a pending accept or wait
  // does not keep a service alive that no one else holds.
  std::weak_ptr<TCPIPAcceptor> weak = std::static_pointer_cast<TCPIPAcceptor>(shared_from_this());
  auto loop = i2p::util::AcceptLoop::Create(
      acceptor,
      [weak](boost::asio::ip::tcp::socket accepted) {
        auto socket = std::make_shared<boost::asio::ip::tcp::socket>(std::move(accepted));
        if (auto self = weak.lock()) {
          self->HandleAccept(socket);
        } else {
          boost::system::error_code ignored;
          socket->close(ignored);
        }
      },
      [weak](const boost::system::error_code& ec) {
        if (auto self = weak.lock())
          LogPrint(eLogError, "ServiceAcceptor: ", self->GetName(), " closing socket on accept because: ",
                   ec.message());
      });
  {
    std::lock_guard<std::mutex> l(m_AcceptorMutex);
    m_AcceptLoop = loop;
  }
  // the loop runs on the destination's thread
  GetLocalDestination()->Post([loop] { loop->Start(); });
}

void TCPIPAcceptor::Stop() {
  std::shared_ptr<i2p::util::AcceptLoop> loop;
  {
    std::lock_guard<std::mutex> l(m_AcceptorMutex);
    loop.swap(m_AcceptLoop);
  }
  StopAcceptLoop(GetLocalDestination(), std::move(loop));
  ClearHandlers();
  I2PService::Stop();
}

// The port is free when this returns, so that a service made again at once
// (a reload) can bind it. The loop and its acceptor belong to the
// destination's thread and are stopped there, unless that thread does not
// run; stopping also cancels a wait after an accept error.
void StopAcceptLoop(const std::shared_ptr<ClientDestination>& dest, std::shared_ptr<i2p::util::AcceptLoop> loop) {
  if (!loop) return;
  auto close = [loop] { loop->Stop(); };
  if (dest && !dest->GetService().get_executor().running_in_this_thread() && !dest->GetService().stopped()) {
    auto closed = std::make_shared<std::promise<void> >();
    auto done = closed->get_future();
    dest->Post([close, closed] {
      close();
      closed->set_value();
    });
    closed.reset();  // a post refused drops the promise: the future is ready then
    if (done.wait_for(ACCEPTOR_CLOSE_TIMEOUT) == std::future_status::ready) {
      try {
        done.get();
        return;
      } catch (std::future_error&) {
      }
    }
  }
  close();
}

void TCPIPAcceptor::HandleAccept(std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
  LogPrint(eLogDebug, "ServiceAcceptor: ", GetName(), " accepted");
  if (auto handler = CreateHandler(socket)) {
    AddHandler(handler);
    handler->Handle();
  } else {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
}

}  // namespace client
}  // namespace i2p
