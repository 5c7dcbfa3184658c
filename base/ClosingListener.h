#ifndef BASE_CLOSING_LISTENER_H
#define BASE_CLOSING_LISTENER_H

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace i2p {
namespace util {

class AcceptLoop;

// A TCP acceptor bound to a text address and port; throws when the address
// does not parse or the port cannot be bound.
std::unique_ptr<boost::asio::ip::tcp::acceptor> BindAcceptor(boost::asio::io_context& service,
                                                              const std::string& address, int port);

// The stand-in of a service that is not built yet (the console, the control
// interface, the protocol servers): it holds the service's port, so that
// nothing else takes it, and closes every connection it accepts at once, so
// that a client learns there is nothing to talk to instead of waiting on a
// socket that no one reads. Its accept loop is the AcceptLoop of every local
// listener; errors are logged as threadName ": Accept error: " message.
class ClosingListener {
 public:
  // Binds (throws as BindAcceptor does); threadName names the thread that
  // accepts from Start on.
  ClosingListener(const std::string& address, int port, const char* threadName);
  ~ClosingListener();
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  // Start and Stop come from one thread (the owner's), not the listener's.
  void Start();
  // Closes the port and ends the thread; a stopped listener does not start
  // again.
  void Stop();

 private:
  boost::asio::io_context m_Service;
  std::shared_ptr<AcceptLoop> m_Loop;
  const char* m_ThreadName;
  std::unique_ptr<std::thread> m_Thread;
};

}  // namespace util
}  // namespace i2p

#endif
