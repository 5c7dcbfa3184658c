#ifndef TESTS_CLIENT_SERVICE_TEST_ACCESS_H
#define TESTS_CLIENT_SERVICE_TEST_ACCESS_H

#include <chrono>
#include <cstdint>

#include "client/I2PService.h"

namespace i2p {
namespace client {
// The idle check of a service, on its destination's thread.
class I2PServiceTestAccess {
 public:
  static std::chrono::steady_clock::duration NextIdleCheck(I2PService& s) {
    return s.GetIdleTimer()->expiry() - std::chrono::steady_clock::now();
  }
  // The I/O service the idle timer waits on; none without a timer.
  static const boost::asio::io_context* IdleTimerService(I2PService& s) {
    auto timer = s.GetIdleTimer();
    return timer ? &static_cast<boost::asio::io_context&>(timer->get_executor().context()) : nullptr;
  }
  static void LastActivity(I2PService& s, uint64_t ms) { s.m_LastActivityTime = ms; }
  static void IdleCheck(I2PService& s) { s.HandleIdleCheckTimer(boost::system::error_code(), s.GetIdleTimer()); }
};
}  // namespace client
}  // namespace i2p

#endif
