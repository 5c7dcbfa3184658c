/*
 * Binds a TCP port and, on one background thread, accepts connections just to close them. The
 * constructor binds, Start queues the first accept and runs the service, and the handler queues
 * the next accept, directly or through a one-second retry timer. Stop closes the acceptor and
 * joins the thread; the listener cannot be started again after that.
 */
#include "console/ListeningSocket.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "base/Log.h"
#include "base/Thread.h"

namespace i2p {
namespace http {

namespace {

// After a failed accept (out of descriptors, say) before the next try.
constexpr std::chrono::seconds ACCEPT_RETRY_INTERVAL{1};

}  // namespace

std::unique_ptr<boost::asio::ip::tcp::acceptor> BindAcceptor(boost::asio::io_context& service,
                                                              const std::string& address, int port) {
  auto addr = boost::asio::ip::make_address(address);  // throws on a bad address
  boost::asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(service);
  acceptor->open(ep.protocol());
  // Has to come before bind to take effect.
  acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor->bind(ep);
  acceptor->listen();
  return acceptor;
}

ClosingListener::ClosingListener(const std::string& address, int port, const char* threadName)
    : m_Acceptor(BindAcceptor(m_Service, address, port)), m_RetryTimer(m_Service), m_ThreadName(threadName) {}

ClosingListener::~ClosingListener() { Stop(); }

void ClosingListener::Start() {
  if (m_Thread || !m_Acceptor->is_open()) return;
  // Queued before the thread starts, since run returns at once when there is no work.
  Accept();
  m_Thread = std::make_unique<std::thread>([this] {
    i2p::util::SetThreadName(m_ThreadName);
    m_Service.run();
  });
}

void ClosingListener::Stop() {
  auto close = [this] {
    boost::system::error_code ec;
    m_Acceptor->close(ec);
    m_RetryTimer.cancel();
  };
  // Without the thread nothing would run a posted close, so it is done here.
  if (!m_Thread) {
    close();
    return;
  }
  // The acceptor belongs to the thread: closed there, its pending accept
  // ends and the thread runs out of work.
  boost::asio::post(m_Service, close);
  // Waits for the thread to end, so Stop must not be called from that thread itself.
  m_Thread->join();
  m_Thread.reset();
}

void ClosingListener::Accept() {
  m_Acceptor->async_accept([this](const boost::system::error_code& ec,
                                  boost::asio::ip::tcp::socket socket) {
    // An accept that finished just before the close reports no abort, so the open check ends the
    // chain there; otherwise retries would go on and Stop would hang in join.
    if (ec == boost::asio::error::operation_aborted || !m_Acceptor->is_open()) return;
    if (ec) {
      LogPrint(eLogError, m_ThreadName, ": Accept error: ", ec.message());
      m_RetryTimer.expires_after(ACCEPT_RETRY_INTERVAL);
      m_RetryTimer.async_wait([this](const boost::system::error_code& e) {
        if (!e) Accept();
      });
      return;
    }
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    Accept();
  });
}

}  // namespace http
}  // namespace i2p
