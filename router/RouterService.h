#ifndef ROUTER_ROUTER_SERVICE_H
#define ROUTER_ROUTER_SERVICE_H

// The "Router" thread and its timers. Private to the router context's
// sources: it pulls in Boost.Asio.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/RunnableService.h"
#include "router/RouterContext.h"

namespace i2p {

class RouterContext::RouterService : public i2p::util::RunnableServiceWithWork {
 public:
  RouterService()
      : RunnableServiceWithWork("Router"),
        publishTimer(GetIOService()),
        congestionTimer(GetIOService()),
        cleanupTimer(GetIOService()) {}
  ~RouterService() override { Stop(); }

  void Start() { StartIOService(); }
  // At once: queued handlers are dropped.
  void Stop() { StopIOService(true); }
  boost::asio::io_context& GetService() { return GetIOService(); }

  template <typename Handler>
  void Post(Handler&& handler) {
    boost::asio::post(GetIOService(), std::forward<Handler>(handler));
  }

  boost::asio::steady_timer publishTimer, congestionTimer, cleanupTimer;
};

}  // namespace i2p

#endif
