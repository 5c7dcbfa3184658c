#include "base/ClosingListener.h"

#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "base/AcceptLoop.h"
#include "base/Log.h"
#include "base/Thread.h"

namespace i2p {
namespace util {

std::unique_ptr<boost::asio::ip::tcp::acceptor> BindAcceptor(boost::asio::io_context& service,
                                                              const std::string& address, int port) {
  auto addr = boost::asio::ip::make_address(address);  // throws on a bad address
  boost::asio::ip::tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(service);
  acceptor->open(ep.protocol());
  acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor->bind(ep);
  acceptor->listen();
  return acceptor;
}

ClosingListener::ClosingListener(const std::string& address, int port, const char* threadName)
    : m_ThreadName(threadName) {
  const char* name = m_ThreadName;
  m_Loop = AcceptLoop::Create(
      BindAcceptor(m_Service, address, port),
      [](AcceptLoop::Socket socket) {
        boost::system::error_code ignored;
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
      },
      [name](const boost::system::error_code& ec) { LogPrint(eLogError, name, ": Accept error: ", ec.message()); });
}

ClosingListener::~ClosingListener() { Stop(); }

void ClosingListener::Start() {
  if (m_Thread || m_Loop->IsStopped()) return;
  // the first accept is pending before the thread runs
  m_Loop->Start();
  m_Thread = std::make_unique<std::thread>([this] {
    SetThreadName(m_ThreadName);
    m_Service.run();
  });
}

void ClosingListener::Stop() {
  if (!m_Thread) {
    m_Loop->Stop();
    return;
  }
  // The loop belongs to the thread: stopped there, its pending accept or
  // wait ends and the thread runs out of work.
  boost::asio::post(m_Service, [loop = m_Loop] { loop->Stop(); });
  m_Thread->join();
  m_Thread.reset();
}

}  // namespace util
}  // namespace i2p
