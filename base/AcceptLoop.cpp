#include "base/AcceptLoop.h"

#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>

namespace i2p {
namespace util {

bool IsTransientAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    // what accept(2) asks to be retried like EAGAIN on TCP
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    // a connection refused by a firewall rule, reset or timed out meanwhile
    case EPERM:
    case ECONNRESET:
    case ETIMEDOUT:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<AcceptLoop> AcceptLoop::Create(std::shared_ptr<Acceptor> acceptor, AcceptHandler onAccept,
                                               ErrorHandler onError) {
  return std::shared_ptr<AcceptLoop>(new AcceptLoop(std::move(acceptor), std::move(onAccept), std::move(onError)));
}

AcceptLoop::AcceptLoop(std::shared_ptr<Acceptor> acceptor, AcceptHandler onAccept, ErrorHandler onError)
    : m_Acceptor(std::move(acceptor)),
      m_RetryTimer(m_Acceptor->get_executor()),
      m_OnAccept(std::move(onAccept)),
      m_OnError(std::move(onError)) {}

void AcceptLoop::Start() {
  if (m_Started || Ended()) return;
  m_Started = true;
  Accept();
}

void AcceptLoop::Stop() {
  m_Stopped = true;
  boost::system::error_code ec;
  m_Acceptor->close(ec);
  m_RetryTimer.cancel();
}

bool AcceptLoop::Ended() const { return m_Stopped || !m_Acceptor->is_open(); }

void AcceptLoop::Accept() {
  m_Acceptor->async_accept([self = shared_from_this()](const boost::system::error_code& ec, Socket socket) {
    self->HandleAccept(ec, std::move(socket));
  });
}

void AcceptLoop::HandleAccept(const boost::system::error_code& ec, Socket socket) {
  // the listener's own close
  if (ec == boost::asio::error::operation_aborted || Ended()) return;
  if (ec) {
    if (m_OnError) m_OnError(ec);
    if (Ended()) return;  // stopped by the handler (or its owner's end)
    if (IsTransientAcceptError(ec))
      Accept();
    else
      WaitAndAccept();
    return;
  }
  if (m_OnAccept) {
    try {
      m_OnAccept(std::move(socket));
    } catch (...) {
      // what runs the executor reports it; the listener goes on
      if (!Ended()) Accept();
      throw;
    }
  } else {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  // the handler may have stopped the loop
  if (!Ended()) Accept();
}

void AcceptLoop::WaitAndAccept() {
  m_RetryTimer.expires_after(ACCEPT_RETRY_INTERVAL);
  m_RetryTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->Ended()) return;
    self->Accept();
  });
}

}  // namespace util
}  // namespace i2p
