#ifndef BASE_ACCEPT_LOOP_H
#define BASE_ACCEPT_LOOP_H

// The accept loop of every local TCP listener: the client tunnels and
// proxies, the stand-ins of the console, the control interface and the
// protocol servers, and those servers once they are built.
//
// It accepts again after every error except the listener's own close (an
// aborted accept, or an acceptor no longer open). After an error of the one
// connection being accepted (IsTransientAcceptError: ECONNABORTED, EPROTO, a
// network error the kernel passes on) it reports and accepts again at once.
// After any other error, above all EMFILE and ENFILE (out of descriptors), it
// reports and waits ACCEPT_RETRY_INTERVAL, on a timer of the acceptor's
// executor, before the next accept: accepting at once would fail again at
// once, so the error is reported once per wait, not once per failed accept,
// and a connection that waits in the backlog meanwhile is served once
// descriptors are free again.
//
// Threads: Start, Stop and everything the loop does run on the thread of the
// acceptor's executor. Start and Stop may come from another thread only while
// that executor runs nothing (before its thread starts, after it ended); a
// listener whose thread runs posts them there.
//
// Ownership: the pending accept and the pending wait hold the loop (and so
// the acceptor), never the loop's owner; the handlers given to the loop
// should not hold the owner either. Stop closes the acceptor and cancels the
// wait, so that both end on the next turn of the executor and let the loop
// go; a stopped loop accepts nothing and cannot be started again. An owner
// stops its loop before it lets go of it (a loop left accepting lives on in
// its executor's queue). An exception out of the accept handler goes on to
// whatever runs the executor, and the loop accepts again all the same.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace i2p {
namespace util {

constexpr std::chrono::seconds ACCEPT_RETRY_INTERVAL{1};

// Whether an accept error belongs to the one connection being accepted (it
// was aborted or reset before it was taken, or the kernel passes on a network
// error of it), so that the next accept may well succeed at once.
bool IsTransientAcceptError(const boost::system::error_code& ec);

class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  using Acceptor = boost::asio::ip::tcp::acceptor;
  using Socket = boost::asio::ip::tcp::socket;
  // Gets each accepted socket (on the acceptor's executor).
  using AcceptHandler = std::function<void(Socket socket)>;
  // Gets each accept error the loop goes on after; the owner logs it in its
  // own words.
  using ErrorHandler = std::function<void(const boost::system::error_code& ec)>;

  // acceptor: open and listening.
  static std::shared_ptr<AcceptLoop> Create(std::shared_ptr<Acceptor> acceptor, AcceptHandler onAccept,
                                            ErrorHandler onError);
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // The first accept; nothing once started, stopped or closed.
  void Start();
  // Closes the acceptor and cancels a pending wait. Idempotent.
  void Stop();
  bool IsStopped() const { return m_Stopped; }

 private:
  AcceptLoop(std::shared_ptr<Acceptor> acceptor, AcceptHandler onAccept, ErrorHandler onError);

  void Accept();
  void HandleAccept(const boost::system::error_code& ec, Socket socket);
  void WaitAndAccept();
  bool Ended() const;

  std::shared_ptr<Acceptor> m_Acceptor;
  boost::asio::steady_timer m_RetryTimer;
  AcceptHandler m_OnAccept;
  ErrorHandler m_OnError;
  bool m_Started = false;
  bool m_Stopped = false;
};

}  // namespace util
}  // namespace i2p

#endif
