#ifndef CLIENT_ADDRESS_BOOK_TIMER_H
#define CLIENT_ADDRESS_BOOK_TIMER_H

// A timer of the address book on the shared local destination's I/O service
// (the cache clean-up and the subscription checks). Its handler runs on that
// thread while the book's Stop comes from another one: the handler runs under
// the timer's mutex, which is recursive so that a handler may set the timer
// again, and Cancel takes it too, so that once Cancel has returned no handler
// runs any more and one already queued finds the timer gone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

namespace i2p {
namespace client {

class ClientDestination;

class BookTimer : public std::enable_shared_from_this<BookTimer> {
 public:
  explicit BookTimer(std::shared_ptr<ClientDestination> destination);

  // Arms the timer afresh; a wait set earlier never runs its handler. Nothing
  // once cancelled.
  void Set(std::chrono::steady_clock::duration after, std::function<void()> handler);
  void Cancel();
  bool IsCancelled();
  // Empty once cancelled.
  std::shared_ptr<ClientDestination> GetDestination();
  // When the handler is due; the epoch when the timer is not set.
  std::chrono::steady_clock::time_point GetExpiry();

 private:
  std::recursive_mutex m_Mutex;
  std::shared_ptr<ClientDestination> m_Destination;  // keeps the service alive
  std::unique_ptr<boost::asio::steady_timer> m_Timer;
  uint64_t m_Generation = 0;  // of the last Set
  bool m_IsSet = false;
};

}  // namespace client
}  // namespace i2p

#endif
