#ifndef PROTOCOLS_BOB_BOB_PING_H
#define PROTOCOLS_BOB_BOB_PING_H

// One "ping" of a BOB session: a streaming ping to a destination whose
// lease set is known, answered by the first of its pong and its time-out.
// It settles once: the step that comes second does nothing, so one ping
// gives one reply. Both steps run on the working destination's thread,
// where its timer lives and its streaming endpoint calls pong handlers.
//
// The endpoint has one pong handler: a later ping through it takes the
// handler over, and this one's time-out then removes whatever handler is
// installed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "data/Tag.h"

namespace i2p {
namespace data {
class LeaseSet;
}
namespace stream {
class StreamingDestination;
}
namespace client {

class ClientDestination;

constexpr std::chrono::milliseconds BOB_PING_TIMEOUT{8000};

class BOBPing : public std::enable_shared_from_this<BOBPing> {
 public:
  // ok and the reply's text ("pong ..." or "timeout").
  using Reply = std::function<void(bool ok, const std::string& text)>;

  // The timer runs on destination's service; streaming is its endpoint.
  BOBPing(const std::shared_ptr<ClientDestination>& destination,
          std::shared_ptr<stream::StreamingDestination> streaming, Reply reply);

  // Arms the time-out, installs the pong handler and sends the ping.
  void Send(std::shared_ptr<const data::LeaseSet> leaseSet, std::chrono::milliseconds timeout = BOB_PING_TIMEOUT);
  // The two steps; from (the pong's sender) is null when the pong did not
  // come in a ratchet session.
  void HandlePong(const data::IdentHash* from);
  void HandleTimeout(const boost::system::error_code& ec);
  // Settles without a reply (the session went away).
  void Cancel();
  // The same from another thread: posted to the destination's.
  void CancelOnItsThread();
  bool IsSettled() const { return m_Settled; }

 private:
  // The first caller gets true.
  bool Settle();
  void ResetPongHandler();

  // Weakly: the endpoint holds the pong handler, which holds this ping.
  std::weak_ptr<ClientDestination> m_Destination;
  std::weak_ptr<stream::StreamingDestination> m_Streaming;
  boost::asio::steady_timer m_Timer;
  std::chrono::milliseconds m_Timeout{BOB_PING_TIMEOUT};
  uint64_t m_SendTime = 0;  // ms since the epoch, network time
  Reply m_Reply;
  bool m_Settled = false;
};

}  // namespace client
}  // namespace i2p

#endif
