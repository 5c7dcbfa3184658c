#ifndef TRANSPORT_TRANSPORTS_SERVICE_H
#define TRANSPORT_TRANSPORTS_SERVICE_H

// The manager's I/O service, its thread and its timers; private to the
// manager's source files.

#include <memory>
#include <thread>

#include <boost/asio.hpp>

#include "transport/Transports.h"

namespace i2p {
namespace transport {

struct Transports::Service {
  Service()
      : work(boost::asio::make_work_guard(io)),
        peerCleanupTimer(io),
        peerTestTimer(io),
        updateBandwidthTimer(io),
        banListCleanupTimer(io) {}

  void CancelTimers() {
    peerCleanupTimer.cancel();
    peerTestTimer.cancel();
    updateBandwidthTimer.cancel();
    banListCleanupTimer.cancel();
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  boost::asio::steady_timer peerCleanupTimer, peerTestTimer, updateBandwidthTimer, banListCleanupTimer;
  std::unique_ptr<std::thread> thread;
};

}  // namespace transport
}  // namespace i2p

#endif
