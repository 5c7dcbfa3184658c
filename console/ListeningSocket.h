#ifndef CONSOLE_LISTENING_SOCKET_H
#define CONSOLE_LISTENING_SOCKET_H

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace i2p {
namespace http {

// A TCP acceptor bound to a text address and port; throws when the address
// does not parse or the port cannot be bound.
std::unique_ptr<boost::asio::ip::tcp::acceptor> BindAcceptor(boost::asio::io_context& service,
                                                              const std::string& address, int port);

// The stand-in of a service that is not built yet: it holds the service's
// port, so that nothing else takes it, and closes every connection it
// accepts at once, so that a client learns there is nothing to talk to
// instead of waiting on a socket that no one reads.
class ClosingListener {
 public:
  // Binds (throws as BindAcceptor does); threadName names the thread that
  // accepts from Start on.
  ClosingListener(const std::string& address, int port, const char* threadName);
  ~ClosingListener();
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  void Start();
  void Stop();

 private:
  void Accept();

  boost::asio::io_context m_Service;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_Acceptor;
  boost::asio::steady_timer m_RetryTimer;
  const char* m_ThreadName;
  std::unique_ptr<std::thread> m_Thread;
};

}  // namespace http
}  // namespace i2p

#endif
